#!/usr/bin/env node
// End-to-end test of closing, themes and the help page against the real program in browser-bridge
// mode, in headless Chromium: a close request from the page shows the close dialog and cancel keeps the
// program; SIGTERM ends the program at once whatever the page does and whatever the close setting,
// with no page open too; "exit" with "remember my choice" ends it; picking "Nova" sets
// "--primary-color" to "#35e0c0" and survives a restart; the help page renders a table and code;
// hostile Markdown runs nothing and leaves no handler, frame, script or script link.
//
// usage: node window_e2e.js <program> [--screenshots <dir>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const { program, out: shotsAt, chromiumPath, playwright } = lib.begin("node window_e2e.js <program> [--screenshots <dir>]", "--screenshots");

const { tmp, dataRoot, drive } = lib.workspace("window");
fs.mkdirSync(dataRoot);
const env = lib.programEnv(tmp, dataRoot, drive);

const steps = lib.steps();
const step = steps.step;

let run = 0;
let browser = null;
const running = [];

// Starts the program and, unless `withPage` is false, opens its page and declines the privacy
// policy (the restricted mode starts nothing that reads files).
async function start(withPage = true, root = dataRoot) {
  run += 1;
  const app = lib.startProgram(program, { ...env, PELORA_DATA_ROOT: root }, path.join(tmp, `program-${run}.log`));
  running.push(app);
  const url = await app.bridgeURL(30000);
  if (!withPage) return { app };
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const problems = lib.watchPage(page);
  await page.goto(url);
  await page.waitForSelector("body[data-ready]", { timeout: 15000 });
  lib.check((await page.getAttribute("body", "data-ready")) === "true", "page did not get ready");
  if (await page.$("#consent-dialog[open]")) {
    await page.click("#consent-decline");
    await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
  }
  return { app, page, problems };
}

function exitedWithin(app, ms) {
  return lib.waitFor(() => app.child.exitCode !== null || app.child.signalCode !== null, ms);
}

// The close question as the window's close button asks it (the browser has no button of ours to
// press; SIGTERM never asks).
async function closeRequest(page) {
  await page.evaluate(() => window.pelora.call("WindowService", "BeginCloseConfirm"));
  await page.waitForSelector("#close-dialog[open]", { timeout: 5000 });
}

async function main() {
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: lib.CHROMIUM_ARGS });

  step("a close request shows the close dialog; cancel keeps the program");
  let { app, page, problems } = await start();
  await closeRequest(page);
  await page.click("#close-cancel");
  lib.check(!(await exitedWithin(app, 3500)), "the program ended although the page acknowledged and the user cancelled");
  lib.check(!(await page.$("#close-dialog[open]")), "the dialog stayed open after cancel");

  step("the theme picker: Nova sets --primary-color");
  await page.click("#tab-settings");
  await page.selectOption("#theme-picker", "nova");
  await page.waitForFunction(
    () => getComputedStyle(document.documentElement).getPropertyValue("--primary-color").trim() === "#35e0c0",
    null,
    { timeout: 5000 },
  );
  await page.waitForSelector("#start-page:not([hidden])", { timeout: 5000 });
  if (shotsAt) await page.screenshot({ path: path.join(shotsAt, "browser-start-page.png") });
  await page.click("#start-enter");

  step("the help page renders a table and code");
  await page.click("#tab-help");
  await page.waitForSelector("#help-doc table", { timeout: 10000 });
  await page.waitForSelector("#help-doc pre code", { timeout: 5000 });
  const cats = await page.$$eval("#help-categories button", (bs) => bs.map((b) => b.textContent));
  lib.check(cats.length === 8 && cats[0] === "安装与启动" && cats[7] === "故障排查", `categories: ${cats.join(",")}`);
  await page.click('#help-categories button[data-id="08-故障排查"]');
  await page.waitForFunction(() => document.getElementById("help-doc").dataset.doc === "08-故障排查/故障排查FAQ.md");
  const relative = await page.$$eval("#help-doc a", (as) => as.filter((a) => a.hasAttribute("href")).map((a) => a.href));
  lib.check(relative.every((h) => /^https?:/.test(h)), `links left: ${relative.join(" ")}`);
  if (shotsAt) await page.screenshot({ path: path.join(shotsAt, "browser-help.png") });

  step("hostile Markdown runs nothing");
  const hostile = [
    "# t",
    "<script>window.__pwned = 1</script>",
    '<img src=x onerror="window.__pwned = 2">',
    "![x](javascript:window.__pwned=3)",
    "[click](javascript:window.__pwned=4) [rel](../README.md) [web](https://example.org/a)",
    '<iframe src="https://example.org"></iframe>',
    '<a href="javascript:alert(1)" onclick="window.__pwned=5">a</a>',
    "[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
    "| a | b |\n|---|---|\n| 1 | 2 |",
  ].join("\n\n");
  const verdict = await page.evaluate(async (text) => {
    const m = await import("./help.js");
    const target = document.createElement("div");
    document.body.append(target);
    await m.renderMarkdown(text, target);
    for (const a of target.querySelectorAll("a")) a.click();
    await new Promise((r) => setTimeout(r, 300));
    const handlers = [...target.querySelectorAll("*")].flatMap((n) =>
      [...n.attributes].filter((a) => a.name.startsWith("on")).map((a) => a.name),
    );
    const hrefs = [...target.querySelectorAll("a[href]")].map((a) => a.getAttribute("href"));
    const out = {
      pwned: window.__pwned || 0,
      scripts: target.querySelectorAll("script").length,
      frames: target.querySelectorAll("iframe, frame, object, embed").length,
      images: target.querySelectorAll("img").length,
      handlers,
      hrefs,
      table: target.querySelectorAll("table").length,
    };
    target.remove();
    return out;
  }, hostile);
  lib.check(verdict.pwned === 0, `hostile Markdown ran: ${verdict.pwned}`);
  lib.check(verdict.scripts === 0 && verdict.frames === 0 && verdict.images === 0, `left: ${JSON.stringify(verdict)}`);
  lib.check(verdict.handlers.length === 0, `handlers left: ${verdict.handlers.join(",")}`);
  lib.check(verdict.hrefs.length === 1 && verdict.hrefs[0] === "https://example.org/a", `links: ${verdict.hrefs.join(" ")}`);
  lib.check(verdict.table === 1, "the table was not rendered");

  step("SIGTERM ends the program at once, without asking");
  // Checked first: once the program is gone, the page's event stream fails, as it must.
  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
  lib.check(problems.outside.length === 0, `requests outside the program: ${problems.outside.join(" ")}`);
  app.child.kill("SIGTERM");
  lib.check(await exitedWithin(app, 10000), "the program did not end at SIGTERM");
  lib.check(app.child.exitCode === 0, `exit code ${app.child.exitCode}`);
  lib.check(!(await page.$("#close-dialog[open]")), "SIGTERM asked the close question");
  await page.close();

  step('"exit" with "remember my choice" ends the program');
  ({ app, page, problems } = await start());
  await closeRequest(page);
  if (shotsAt) await page.screenshot({ path: path.join(shotsAt, "browser-close-dialog.png") });
  await page.check("#close-choice-exit");
  await page.check("#close-remember");
  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
  await page.click("#close-confirm");
  lib.check(await exitedWithin(app, 10000), "the program did not end after exit was chosen");
  lib.check(app.child.exitCode === 0, `exit code ${app.child.exitCode}`);
  await page.close();

  step("started again: the theme held");
  ({ app, page, problems } = await start());
  const primary = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--primary-color").trim());
  lib.check(primary === "#35e0c0", `--primary-color after a restart: ${primary}`);
  app.child.kill("SIGTERM");
  lib.check(await exitedWithin(app, 10000), "the program did not end at SIGTERM");
  lib.check(!(await page.$("#close-dialog[open]")), "the dialog showed at SIGTERM");
  await page.close();

  step("no page: SIGTERM ends the program without waiting for a page to answer");
  const freshRoot = path.join(tmp, "fresh-root");
  fs.mkdirSync(freshRoot);
  ({ app } = await start(false, freshRoot));
  app.child.kill("SIGTERM");
  lib.check(await exitedWithin(app, 10000), "the program did not end without a page");
  lib.check(app.child.exitCode === 0, `exit code ${app.child.exitCode}`);
  const logs = path.join(freshRoot, "logs");
  const log = fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), "utf8")).join("");
  lib.check(!log.includes("[OnBeforeClose]"), "SIGTERM went through the close question's watchdog");
  lib.check(log.includes("[Shutdown] Kernel shutdown completed"), "the shutdown steps did not run");
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (browser) await browser.close();
    for (const app of running) await app.stop().catch(() => {});
  },
  logFile: () => path.join(tmp, `program-${run}.log`),
});
