#!/usr/bin/env node
// End-to-end test of the log upload page against the real program in browser-bridge mode, in
// headless Chromium, with tools/fake_market as the market (app_config.json points at it):
//   after consent the "日志上传" page lists the two log files of the data root, ticking them shows the
//   size estimate, and the upload reaches the fake market and shows "上传成功" with the upload id;
//   the market received the manifest of both files, and the bundle holds neither e-mail address nor
//   user name of the logs. In an English browser the date fields read dates written year first in
//   several ways, show them as 2024-05-01, refuse 05/01/2024, and the upload carries the range; no
//   page shows a date or time in the browser's English form.
//
// usage: node logs_e2e.js <program> --fake-market <fake_market> [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const zlib = require("zlib");
const { spawn } = require("child_process");
const lib = require("./lib");

const usage = "node logs_e2e.js <program> --fake-market <fake_market> [--screenshot <png>]";
const { program, out: screenshotAt, chromiumPath, playwright, flags: [fakeMarket] } = lib.begin(usage, "--screenshot", ["--fake-market"]);

const { tmp, dataRoot, drive } = lib.workspace("logs");
const uploads = path.join(tmp, "uploads");
for (const d of [path.join(dataRoot, "logs"), path.join(dataRoot, "data"), uploads]) fs.mkdirSync(d, { recursive: true });

const LOGS = {
  // Not "app-*.log": the program moves those older than 7 days into its archive at start.
  "session-2024-05-06.log":
    "[2024-05-06 10:00:00] user li.si@example.com signed in\n[2024-05-06 10:00:01] [错误] open /home/lisi/a.txt failed\n",
  "worker-2024-05-05.log": "[2024-05-05 09:00:00] [警告] queue slow\n",
};
const old = new Date("2024-05-06T12:00:00");
for (const [name, body] of Object.entries(LOGS)) {
  const p = path.join(dataRoot, "logs", name);
  fs.writeFileSync(p, body);
  fs.utimesSync(p, old, old);
}

const env = lib.programEnv(tmp, dataRoot, drive);

const steps = lib.steps();
const step = steps.step;

// tools/fake_market with one upload route; resolves with its port.
function startMarket() {
  const script = path.join(tmp, "market.json");
  const ack = { success: true, data: { upload_uid: "e2e-upload-7", accepted_files: 2, rejected_files: [] } };
  fs.writeFileSync(script, JSON.stringify({ routes: [{ method: "POST", path: "/api/logs/upload", body_json: ack }] }));
  const child = spawn(fakeMarket, ["--script", script, "--log", path.join(tmp, "market.jsonl"), "--uploads", uploads], {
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

// The entries of a zip written by the program (Deflate or stored), by name.
function readZip(file) {
  const b = fs.readFileSync(file);
  const out = {};
  let p = 0;
  while (b.readUInt32LE(p) === 0x04034b50) {
    const method = b.readUInt16LE(p + 8);
    const flags = b.readUInt16LE(p + 6);
    let size = b.readUInt32LE(p + 18);
    const nameLen = b.readUInt16LE(p + 26);
    const extraLen = b.readUInt16LE(p + 28);
    const name = b.slice(p + 30, p + 30 + nameLen).toString("utf8");
    const start = p + 30 + nameLen + extraLen;
    if (flags & 8) throw new Error("zip entry with a data descriptor");
    const data = b.slice(start, start + size);
    out[name] = method === 8 ? zlib.inflateRawSync(data).toString("utf8") : data.toString("utf8");
    p = start + size;
  }
  return out;
}

async function main() {
  step("start tools/fake_market and point app_config.json at it");
  const market = await startMarket();
  fs.writeFileSync(
    path.join(dataRoot, "data", "app_config.json"),
    JSON.stringify({ version: 1, migrated: false, marketplace_url: `http://127.0.0.1:${market.port}`, plugins: {}, api_keys: {} }),
  );

  step("start the program");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    // An English browser: its own date fields would show 05/01/2024.
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1024, height: 900 }, locale: "en-US" });
    lib.check((await page.getAttribute("body", "data-ready")) === "true", "page did not get ready");

    step("consent dialog: agree");
    await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
    await page.click("#consent-accept");
    await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });

    step("the log page lists the two logs");
    await page.click("#tab-logs");
    for (const name of Object.keys(LOGS)) {
      await page.waitForSelector(`#log-main-list input[data-log-id="main::::${name}"]`, { timeout: 10000 });
    }
    const listed = await page.$$eval("#log-main-list .log-name", (ns) => ns.map((n) => n.textContent));
    lib.check(Object.keys(LOGS).every((n) => listed.includes(n)), `listed: ${listed.join(", ")}`);
    lib.check(await page.isHidden("#log-warning"), "a warning before anything was chosen");

    step("an English browser: the date fields read and show dates year first");
    lib.check((await page.evaluate(() => navigator.language)) === "en-US", "the browser is not English");
    const typed = async (id, text) => {
      await page.fill(`#${id}`, text);
      await page.press(`#${id}`, "Tab");
      return page.$eval(`#${id}`, (n) => [n.value, n.getAttribute("aria-invalid") || ""]);
    };
    for (const [text, shown] of [
      ["2024/5/1", "2024-05-01"],
      ["2024.05.01", "2024-05-01"],
      ["20240501", "2024-05-01"],
      ["2024年5月1日", "2024-05-01"],
      [" 2024-5-1 ", "2024-05-01"],
    ]) {
      const [value, invalid] = await typed("log-since", text);
      lib.check(value === shown && !invalid, `"${text}" shows as "${value}" (invalid: ${invalid})`);
    }
    for (const text of ["05/01/2024", "2024-02-30", "2024-13-01", "昨天"]) {
      const [value, invalid] = await typed("log-until", text);
      lib.check(invalid === "true" && value === text, `"${text}" was taken as "${value}"`);
    }
    await page.check(`#log-main-list input[data-log-id="main::::${Object.keys(LOGS)[0]}"]`);
    await page.waitForFunction(() => document.getElementById("log-estimate").textContent.includes("结束日期无法识别"), null, {
      timeout: 10000,
    });
    const [until] = await typed("log-until", "2024年5月6日");
    lib.check(until === "2024-05-06", `until shows "${until}"`);
    const placeholder = await page.getAttribute("#log-since", "placeholder");
    lib.check(placeholder.includes("2026-12-24"), `placeholder: ${placeholder}`);

    step("ticking them shows the estimate");
    for (const name of Object.keys(LOGS)) await page.check(`#log-main-list input[data-log-id="main::::${name}"]`);
    await page.waitForFunction(() => /^预计上传 .*（2 个文件/.test(document.getElementById("log-estimate").textContent), null, {
      timeout: 10000,
    });
    console.log(`   ${await page.textContent("#log-estimate")}`);

    step("upload to the fake market");
    await page.fill("#log-desc", "搜索后窗口卡住");
    await page.click("#log-upload");
    await page.waitForSelector('#log-result[data-state="ok"], #log-result[data-state="error"]', { timeout: 30000 });
    const result = await page.textContent("#log-result");
    lib.check(result.includes("上传成功") && result.includes("e2e-upload-7"), `result: ${result}`);

    step("the market received the bundle, redacted");
    const reqs = fs
      .readFileSync(path.join(tmp, "market.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
    const upload = reqs.filter((r) => r.path === "/api/logs/upload");
    lib.check(upload.length === 1, `${upload.length} uploads`);
    const manifest = JSON.parse(upload[0].multipart[0].content);
    lib.check(manifest.user_desc === "搜索后窗口卡住" && manifest.files.length === 2, `manifest: ${upload[0].multipart[0].content}`);
    const ranges = manifest.files.map((f) => f.date_range);
    lib.check(ranges.every((r) => r === "2024-05-01 ~ 2024-05-06"), `date ranges: ${ranges.join(", ")}`);
    const entries = readZip(upload[0].multipart[1].saved);
    const all = Object.values(entries).join("\n");
    lib.check(Object.keys(entries).length === 3 && all.includes("<email>"), `entries: ${Object.keys(entries).join(", ")}`);
    lib.check(!all.includes("li.si@example.com") && !all.includes("lisi"), "personal data left in the bundle");

    step("no page shows a date or time in the browser's English form");
    const tabs = await page.$$eval(".tabs [role=tab]", (ts) => ts.filter((t) => !t.hidden).map((t) => t.id));
    for (const tab of tabs) {
      await page.click(`#${tab}`);
      await page.waitForTimeout(300);
      const seen = await page.evaluate(() => {
        const panel = document.querySelector("main > .panel:not([hidden])");
        const fields = [...panel.querySelectorAll("input, textarea")].map((n) => `${n.value} ${n.placeholder || ""}`);
        return {
          text: `${panel.innerText} ${fields.join(" ")}`,
          native: panel.querySelectorAll("input[type=date], input[type=time], input[type=datetime-local], input[type=month], input[type=week]").length,
        };
      });
      const english = /\b\d{1,2}\/\d{1,2}\/\d{2,4}\b|\b[AP]M\b|\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\.? \d/.exec(seen.text);
      lib.check(!english, `${tab} shows "${english && english[0]}"`);
      lib.check(seen.native === 0, `${tab} has ${seen.native} date fields of the browser's own`);
    }
    await page.click("#tab-logs");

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

lib.run(main, {
  tmp,
  steps,
});
