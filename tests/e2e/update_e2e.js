#!/usr/bin/env node
// End-to-end test of the "关于与更新" page against the real program in browser-bridge mode, in
// headless Chromium, with tools/fake_market as the maker's update service (app_config.json points at
// it and pins the update key): the check shows the new version and its release notes, the download
// runs with progress and ends in "更新已就绪，可重启安装" with the install button offered, and the
// package is staged in the data directory. Installing is not clicked: it would replace the program
// under test.
//
// usage: node update_e2e.js <program> --fake-market <fake_market> [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const lib = require("./lib");

const usage = "node update_e2e.js <program> --fake-market <fake_market> [--screenshot <png>]";
const { program, out: screenshotAt, chromiumPath, playwright, flags: [fakeMarket] } = lib.begin(usage, "--screenshot", ["--fake-market"]);

const { tmp, dataRoot, drive } = lib.workspace("update");
fs.mkdirSync(path.join(dataRoot, "data"), { recursive: true });
const env = lib.programEnv(tmp, dataRoot, drive);
const steps = lib.steps();
const step = steps.step;

function startMarket(software) {
  const script = path.join(tmp, "market.json");
  fs.writeFileSync(script, JSON.stringify({ software }));
  const child = spawn(fakeMarket, ["--script", script, "--log", path.join(tmp, "market.jsonl")], {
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

async function main() {
  step("a signed update package served by tools/fake_market");
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const keyFile = path.join(tmp, "update-key.pem");
  fs.writeFileSync(keyFile, privateKey.export({ type: "pkcs8", format: "pem" }));
  const zipFile = path.join(tmp, "update.zip");
  fs.writeFileSync(
    zipFile,
    lib.storedZip([
      { name: "pkg/tolvane-pelora", data: Buffer.from("#!/bin/sh\necho new\n") },
      { name: "pkg/themes/version.txt", data: Buffer.from("v0.9.49") },
      { name: "pkg/themes/big.bin", data: crypto.randomBytes(8 << 20) },
      { name: "pkg/README.txt", data: Buffer.from("not installed") },
    ]),
  );
  const market = await startMarket([
    {
      id: "1",
      latest_version: "v0.9.49",
      release_notes: "修复搜索卡顿\n新增关于与更新页面",
      file: zipFile,
      private_key: keyFile,
      pace_ms: 150,
    },
  ]);
  fs.writeFileSync(
    path.join(dataRoot, "data", "app_config.json"),
    JSON.stringify({
      version: 1,
      migrated: false,
      marketplace_url: `http://127.0.0.1:${market.port}`,
      update_public_key: publicKey.export({ type: "spki", format: "pem" }),
      plugins: {},
      api_keys: {},
    }),
  );

  step("start the program");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1024, height: 900 } });
    lib.check((await page.getAttribute("body", "data-ready")) === "true", "page did not get ready");
    if (await page.isVisible("#consent-dialog[open]")) {
      await page.click("#consent-accept");
      await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
    }

    step("check: the new version and its release notes");
    await page.click("#tab-update");
    lib.check((await page.textContent("#update-version")) === "v0.9.48", "version not shown");
    await page.click("#update-check");
    await page.waitForSelector('#update-result[data-state="available"], #update-result[data-state="error"]', {
      timeout: 15000,
    });
    const result = await page.textContent("#update-result");
    lib.check(result === "发现新版本 v0.9.49", `check: ${result}`);
    lib.check((await page.textContent("#update-notes")) === "修复搜索卡顿\n新增关于与更新页面", "release notes");

    step("download: progress, then ready to install");
    const seen = new Set();
    await page.click("#update-download");
    for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
      const phase = await page.getAttribute("#panel-update", "data-phase");
      seen.add(phase);
      if (phase === "downloading" && !(await page.isHidden("#update-progress"))) seen.add("bar");
      if (phase === "ready" || phase === "error") break;
    }
    const message = await page.textContent("#update-message");
    lib.check(message === "更新已就绪，可重启安装", `message: ${message}`);
    lib.check(seen.has("downloading") && seen.has("bar"), `phases seen: ${[...seen].join(", ")}`);
    lib.check(await page.isVisible("#update-install"), "install button not offered");
    lib.check(await page.isHidden("#update-cancel"), "cancel still offered");
    const staging = path.join(dataRoot, "data", "updates", "staging");
    lib.check(fs.readFileSync(path.join(staging, "themes", "version.txt"), "utf8") === "v0.9.49", "not staged");
    lib.check(!fs.existsSync(path.join(staging, "README.txt")), "README staged");

    const reqs = fs
      .readFileSync(path.join(tmp, "market.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
    lib.check(reqs.filter((r) => r.path === "/api/software/1/download").length === 1, "one download");

    if (screenshotAt) {
      step(`screenshot ${screenshotAt}`);
      fs.mkdirSync(path.dirname(screenshotAt), { recursive: true });
      await page.screenshot({ path: screenshotAt, fullPage: true });
    }
    lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
    lib.check(problems.outside.length === 0, `requests outside the program: ${problems.outside.join(" ")}`);
    console.log("PASS");
  } finally {
    await started.close();
    market.child.stdin.end();
  }
}

lib.run(main, { tmp, steps });
