#!/usr/bin/env node
// After an unclean stop the index page says that the watched folders are being checked, against the
// real program in browser-bridge mode, in headless Chromium. A first run is given consent and a
// watched folder, then killed with SIGKILL; while it is down thousands of files appear in the folder.
// The next start compares the folder with the disk at once: the index page shows "上次未正常退出，
// 正在核对监控的文件夹…" as busy, follows the check by itself and leaves that text once it is done.
//
// usage: node recovering_e2e.js <program> [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const usage = "node recovering_e2e.js <program> [--screenshot <png>]";
const { program, out: shotAt, chromiumPath, playwright } = lib.begin(usage, "--screenshot");

const { tmp, dataRoot, drive } = lib.workspace("recovering");
const watched = path.join(tmp, "watched");
fs.mkdirSync(path.join(watched, "before"), { recursive: true });
for (let i = 0; i < 50; i++) fs.writeFileSync(path.join(watched, "before", `kept-${i}.txt`), "x");

const env = lib.programEnv(tmp, dataRoot, drive);
const steps = lib.steps();
const step = steps.step;
const RECOVERING = "上次未正常退出，正在核对监控的文件夹…";

let browser = null;
let app = null;
let logName = "first.log";

async function openPage(url) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  const problems = lib.watchPage(page);
  await page.goto(url);
  await page.waitForSelector("body[data-ready]", { timeout: 15000 });
  return { page, problems };
}

const indexState = (page) =>
  page.evaluate(() => ({
    text: document.getElementById("index-state").textContent,
    state: document.getElementById("index-status").dataset.state,
  }));

async function main() {
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: lib.CHROMIUM_ARGS });

  step("a first run: consent and a watched folder");
  app = lib.startProgram(program, env, path.join(tmp, logName));
  const first = await openPage(await app.bridgeURL(30000));
  await first.page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await first.page.click("#consent-accept");
  await first.page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
  await first.page.evaluate((root) => window.pelora.call("WatcherService", "AddWatch", root), watched);
  await first.page.evaluate(() => window.pelora.call("WatcherService", "Start"));
  const marker = path.join(dataRoot, "data", ".running");
  lib.check(await lib.waitFor(() => fs.existsSync(marker), 10000), "the running program left no run marker");
  await first.page.close();

  step("the program is killed, and files appear while it is down");
  app.child.kill("SIGKILL");
  const ended = await app.stop();
  lib.check(ended && ended.signal === "SIGKILL", `the first run ended as ${JSON.stringify(ended)}`);
  lib.check(fs.existsSync(marker), "a killed run keeps its run marker");
  for (let d = 0; d < 300; d++) {
    const dir = path.join(watched, `down-${d}`);
    fs.mkdirSync(dir);
    for (let i = 0; i < 100; i++) fs.writeFileSync(path.join(dir, `made-${d}-${i}.txt`), "y");
  }

  step("the next start: the index page says the watched folders are being checked");
  logName = "second.log";
  app = lib.startProgram(program, env, path.join(tmp, logName));
  const second = await openPage(await app.bridgeURL(30000));
  await second.page.click("#tab-index");
  await second.page.waitForSelector("#panel-index:not([hidden])", { timeout: 5000 });
  await second.page.waitForFunction(
    (text) => document.getElementById("index-state").textContent === text,
    RECOVERING,
    { timeout: 30000, polling: 50 },
  );
  const during = await indexState(second.page);
  lib.check(during.state === "busy", `while checking the box is ${during.state}`);
  if (shotAt) await second.page.screenshot({ path: shotAt, fullPage: true });

  step("the page follows the check by itself and leaves the text once it is done");
  await second.page.waitForFunction(
    (text) => document.getElementById("index-state").textContent !== text,
    RECOVERING,
    { timeout: 240000, polling: 200 },
  );
  const after = await indexState(second.page);
  lib.check(after.state !== "busy", `after the check: ${JSON.stringify(after)}`);
  const logs = path.join(dataRoot, "logs");
  const log = fs.readdirSync(logs).filter((f) => f.endsWith(".log")).map((f) => fs.readFileSync(path.join(logs, f), "utf8")).join("");
  lib.check(log.includes("上次运行未正常退出"), "the log does not say that the last run did not end cleanly");

  lib.check(second.problems.errors.length === 0, `page errors: ${second.problems.errors.join("; ")}`);
  lib.check(second.problems.outside.length === 0, `requests outside: ${second.problems.outside.join("; ")}`);
  lib.check(first.problems.errors.length === 0, `page errors in the first run: ${first.problems.errors.join("; ")}`);
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  },
  logFile: () => path.join(tmp, logName),
  lines: 60,
});
