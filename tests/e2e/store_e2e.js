#!/usr/bin/env node
// End-to-end test of the plugin store against the real program in browser-bridge mode, in headless
// Chromium, with tools/fake_market as the maker's market (app_config.json points at it and pins the
// test's signing key) serving packages of tools/test_plugin:
//   the store waits for consent -> consent -> cards and the notice bar -> log in -> install the lite
//   variant: the card reads installed and the plugin page shows it loaded -> installing the full
//   variant shows the variant text -> an upgrade whose package carries another version shows its
//   warning and keeps the user's "vector_storage" -> uninstall keeping data -> reinstall -> restore
//   brings the data back -> a tampered package shows the install failure text and changes nothing
//   -> no request of the page leaves 127.0.0.1.
//
// usage: node store_e2e.js <program> --fake-market <fake_market> --test-plugin <test_plugin>
//        [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const lib = require("./lib");

const usage = "node store_e2e.js <program> --fake-market <fake_market> --test-plugin <test_plugin> [--screenshot <png>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [fakeMarket, testPlugin] } = lib.begin(usage, "--screenshot", ["--fake-market", "--test-plugin"]);

const { tmp, dataRoot, drive } = lib.workspace("store");
fs.mkdirSync(path.join(dataRoot, "data"), { recursive: true });
// The market token is stored protected under a key of the test, never the machine's.
const env = lib.programEnv(tmp, dataRoot, drive, {
  PELORA_SECRET_KEY_FILE: path.join(tmp, "key", "secret.key"),
  XDG_DATA_HOME: path.join(tmp, "xdg-data"),
  XDG_CONFIG_HOME: path.join(tmp, "xdg-config"),
});
const steps = lib.steps();
const step = steps.step;
const plugins = path.join(dataRoot, "plugins");

function pluginPackage(file, manifest) {
  fs.writeFileSync(
    file,
    lib.storedZip(
      [
        { name: "plugin.json", data: Buffer.from(JSON.stringify(manifest)) },
        { name: `${manifest.id}-plugin`, data: fs.readFileSync(testPlugin), mode: 0o755 },
        { name: "test_plugin.json", data: Buffer.from("{}") },
      ],
      { unixModes: true },
    ),
  );
  return file;
}

function envelope(data) {
  return { success: true, data };
}

function startMarket(script) {
  const file = path.join(tmp, "market.json");
  fs.writeFileSync(file, JSON.stringify(script));
  const child = spawn(fakeMarket, ["--script", file, "--log", path.join(tmp, "market.jsonl")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let buf = "";
    child.stdout.on("data", (c) => {
      buf += c.toString("utf8");
      const m = /PORT (\d+)/.exec(buf);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on("exit", () => reject(new Error("fake_market ended before it listened")));
  });
}

let browser = null;
let app = null;
let market = null;

const cardSel = (id, variant) => `#store-list li[data-store-id="${id}"][data-variant="${variant}"]`;

async function noteOf(page, id, variant) {
  return page.textContent(`${cardSel(id, variant)} .store-note`);
}

async function waitNote(page, id, variant, kind) {
  await page.waitForSelector(`${cardSel(id, variant)} .store-note-${kind}`, { timeout: 60000 });
  return noteOf(page, id, variant);
}

async function main() {
  step("signed packages of tools/test_plugin served by tools/fake_market");
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const keyFile = path.join(tmp, "market-key.pem");
  fs.writeFileSync(keyFile, privateKey.export({ type: "pkcs8", format: "pem" }));
  const fingerprint = crypto.createHash("sha256").update(publicKey.export({ type: "spki", format: "der" })).digest("hex");
  const manifest = { id: "12", name: "墨砚", version: "1.0.0", binary: "12-plugin", variant: "lite" };
  const lite = pluginPackage(path.join(tmp, "p12-lite.zip"), manifest);
  const bad = pluginPackage(path.join(tmp, "p13.zip"), { id: "13", name: "坏包", version: "1.0.0", binary: "13-plugin" });
  const row = (id, name, variant, latest) => ({
    id, name, description: "<script>alert(1)</script>测试插件", author: "澜栖", category_name: "工具效率", icon: "",
    latestVersion: latest, variant, price_type: "free", is_official: 1, file_size: 2048,
  });
  market = await startMarket({
    routes: [
      { path: "/api/plugins/public-key", body_json: envelope({ algorithm: "Ed25519", publicKey: publicKey.export({ type: "spki", format: "pem" }), fingerprint: "fp" }) },
      { path: "/api/plugins", body_json: envelope({ list: [row(12, "墨砚", "lite", "1.1.0"), row(12, "墨砚", "full", "1.1.0"), row(13, "坏包", "full", "1.0.0")], total: 3 }) },
      { path: "/api/plugins/12", body_json: envelope({ id: 12, name: "墨砚", version: "1.1.0", author: "澜栖", category: "工具效率" }) },
      { path: "/api/plugins/13", body_json: envelope({ id: 13, name: "坏包", version: "1.0.0" }) },
      { path: "/api/health", body_json: envelope({ service: "fake-market", version: "1.0.0", apiVersion: "1" }) },
      { method: "POST", path: "/api/auth/login", body_json: envelope({ id: 1, username: "tester", token: "tok-e2e" }) },
      { path: "/api/home/overview", body_json: envelope({ noticeBarEnabled: true, notices: [{ id: 1, content: "<b>维护通知</b>", link: "https://example.invalid/n", display_platform: "desktop" }], ads: [] }) },
    ],
    packages: [
      // The first install, then an upgrade whose package says another version than the market,
      // then every later download (the reinstall).
      { id: "12", version: "1.0.0", file: lite, private_key: keyFile, variant: "lite", uses: 1 },
      { id: "12", version: "1.1.0", file: lite, private_key: keyFile, variant: "lite", uses: 1 },
      { id: "12", version: "1.0.0", file: lite, private_key: keyFile, variant: "lite" },
      { id: "13", version: "1.0.0", file: bad, private_key: keyFile, signature: "AAAA" },
    ],
  });
  fs.writeFileSync(
    path.join(dataRoot, "data", "app_config.json"),
    JSON.stringify({
      version: 1,
      migrated: false,
      marketplace_url: `http://127.0.0.1:${market.port}/`,
      marketplace_key_fingerprint: fingerprint,
      plugins: {},
      api_keys: {},
    }),
  );

  step("start the program; the store waits for consent");
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: lib.CHROMIUM_ARGS });
  app = lib.startProgram(program, env, path.join(tmp, "program.log"));
  const url = await app.bridgeURL(30000);
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  const problems = lib.watchPage(page);
  await page.goto(url);
  await page.waitForSelector("body[data-ready]", { timeout: 15000 });
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  lib.check(!(await page.$("#tab-store[hidden]")), "the store tab is hidden");
  await page.evaluate(() => document.getElementById("consent-dialog").close());
  await page.click("#tab-store");
  await page.waitForSelector("#store-consent:not([hidden])", { timeout: 5000 });
  const before = fs.existsSync(path.join(tmp, "market.jsonl")) ? fs.readFileSync(path.join(tmp, "market.jsonl"), "utf8") : "";
  lib.check(before.trim() === "", `the market was asked before consent: ${before}`);

  step("consent: health, cards and the notice bar");
  await page.evaluate(() => document.getElementById("privacy-banner-open").click());
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
  await page.click("#tab-store");
  await page.waitForSelector(cardSel("12", "lite"), { timeout: 20000 });
  const health = await page.textContent("#store-health");
  lib.check(health === "商城服务正常", `health: ${health}`);
  const liteText = await page.textContent(cardSel("12", "lite"));
  lib.check(liteText.includes("墨砚") && liteText.includes("轻量版") && liteText.includes("未安装") && liteText.includes("官方"),
            `lite card: ${liteText}`);
  lib.check(liteText.includes("<script>alert(1)</script>测试插件"), "the market's text was not shown as text");
  lib.check((await page.$$("#store-list script")).length === 0, "market text became markup");
  await page.click("#tab-search");
  await page.waitForSelector("#home-notices:not([hidden])", { timeout: 10000 });
  lib.check((await page.textContent("#home-notices")) === "<b>维护通知</b>", "the notice is not shown as text");
  await page.click("#tab-store");

  step("log in");
  await page.fill("#store-user", "tester");
  await page.fill("#store-pass", "secret-pass");
  await page.click("#store-login");
  await page.waitForFunction(() => document.getElementById("store-account-state").textContent === "已登录：tester", null, { timeout: 10000 });
  lib.check((await page.inputValue("#store-pass")) === "", "the password stayed on the page");

  step("install the lite variant: installed, and loaded on the plugin page");
  await page.click(`${cardSel("12", "lite")} [data-action="install"]:not([disabled])`);
  const installed = await waitNote(page, "12", "lite", "info");
  lib.check(installed === "安装完成", `install note: ${installed}`);
  await page.waitForSelector(`${cardSel("12", "lite")}[data-installed="true"]`, { timeout: 10000 });
  const reqs = fs.readFileSync(path.join(tmp, "market.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const download = reqs.find((r) => r.path === "/api/plugins/12/download");
  lib.check(download && download.target === "/api/plugins/12/download?variant=lite", `download: ${JSON.stringify(download)}`);
  lib.check(download.headers.authorization === "Bearer tok-e2e", "the download carried no login");
  await page.click("#tab-plugins");
  await page.waitForSelector('#plugin-list li[data-plugin-id="12"][data-state="loaded"]', { timeout: 15000 });

  step("installing the full variant shows the variant text");
  await page.click("#tab-store");
  await page.click(`${cardSel("12", "full")} [data-action="install"]:not([disabled])`);
  const variantText = await waitNote(page, "12", "full", "error");
  lib.check(variantText === "本地已安装该插件的轻量版，请先卸载当前版本后再安装全量版", `variant text: ${variantText}`);

  step("an upgrade with another version warns and keeps the user's vector_storage");
  fs.mkdirSync(path.join(plugins, "12", "vector_storage"), { recursive: true });
  fs.writeFileSync(path.join(plugins, "12", "vector_storage", "index.bin"), "user data");
  await page.click(`${cardSel("12", "lite")} [data-action="upgrade"]:not([disabled])`);
  const warning = await waitNote(page, "12", "lite", "warning");
  lib.check(
    warning === "安装包内实际版本为 v1.0.0，与商城标记的 v1.1.0 不一致（安装包可能未重新打包），请联系插件作者更新",
    `upgrade warning: ${warning}`,
  );
  lib.check(fs.readFileSync(path.join(plugins, "12", "vector_storage", "index.bin"), "utf8") === "user data", "vector_storage lost");
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("uninstall keeping data");
  await page.click("#tab-plugins");
  await page.click('#plugin-list li[data-plugin-id="12"] [data-action="uninstall"]:not([disabled])');
  await page.waitForSelector('#plugin-list li[data-plugin-id="12"] [data-action="keep-data"]', { timeout: 10000 });
  lib.check(await page.isChecked('#plugin-list li[data-plugin-id="12"] [data-action="keep-data"]'), "keep data is not offered checked");
  await page.click('#plugin-list li[data-plugin-id="12"] [data-action="uninstall-confirm"]:not([disabled])');
  await page.waitForSelector('#plugin-list li[data-plugin-id="12"]', { state: "detached", timeout: 20000 });
  lib.check(!fs.existsSync(path.join(plugins, "12")), "the plugin folder remains");
  const retired = fs.readdirSync(path.join(plugins, "_retired"));
  lib.check(retired.length === 1 && retired[0].startsWith("12_"), `retired: ${retired}`);

  step("reinstall, then restore the kept data");
  await page.click("#tab-store");
  await page.click("#store-refresh");
  await page.waitForSelector(`${cardSel("12", "lite")}[data-installed="false"] [data-action="install"]:not([disabled])`, { timeout: 10000 });
  await page.click(`${cardSel("12", "lite")} [data-action="install"]:not([disabled])`);
  await page.waitForSelector(`${cardSel("12", "lite")} [data-action="restore"]`, { timeout: 60000 });
  const offerText = await page.textContent(`${cardSel("12", "lite")} .store-offer`);
  lib.check(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/.test(offerText) && offerText.includes("vector_storage"), `offer: ${offerText}`);
  await page.click(`${cardSel("12", "lite")} [data-action="restore"]:not([disabled])`);
  await waitNote(page, "12", "lite", "info");
  lib.check(fs.readFileSync(path.join(plugins, "12", "vector_storage", "index.bin"), "utf8") === "user data", "the data did not come back");

  step("a tampered package shows the install failure text and changes nothing");
  await page.click(`${cardSel("13", "full")} [data-action="install"]:not([disabled])`);
  const tampered = await waitNote(page, "13", "full", "error");
  lib.check(tampered === "插件安装失败，请稍后重试；若持续失败，请到插件管理页查看详情或联系插件提供方", `tampered: ${tampered}`);
  lib.check(!fs.existsSync(path.join(plugins, "13")), "a folder of the tampered package exists");
  const downloads = path.join(dataRoot, "marketplace", "downloads");
  lib.check(!fs.existsSync(downloads) || fs.readdirSync(downloads).length === 0, "a downloaded package was left behind");

  step("nothing left 127.0.0.1");
  lib.check(problems.outside.length === 0, `requests left the machine: ${problems.outside.join(", ")}`);
  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
    if (market) market.child.stdin.end();
  },
});
