#!/usr/bin/env node
// The first run as a new user meets it, against the real program in browser-bridge mode from a fresh
// data root, in headless Chromium through playwright-core. The user declines the privacy policy and
// searches: the page says that consent is needed, not that nothing was found. The user then agrees
// from the search page; the first index of the folder runs, and the query still in the box shows its
// files without being typed again, with a word that the index was built. Every text of the search
// page is Chinese and carries no address.
//
// usage: node first_run_e2e.js <program> [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const { program, out: screenshotAt, chromiumPath, playwright } = lib.begin("node first_run_e2e.js <program> [--screenshot <png>]", "--screenshot");

const { tmp, dataRoot } = lib.workspace("first-run");
const files = path.join(tmp, "home");
fs.mkdirSync(path.join(files, "Documents"), { recursive: true });
const NAMES = ["frun invoice 2026.txt", "frun meeting notes.md", "frun invoice (1).txt"];
for (const n of NAMES) fs.writeFileSync(path.join(files, "Documents", n), `${n}\n`);
// Enough other files that the first index takes a moment and is seen being built.
for (let d = 0; d < 20; d++) {
  const dir = path.join(files, `other-${d}`);
  fs.mkdirSync(dir);
  for (let i = 0; i < 100; i++) fs.writeFileSync(path.join(dir, `note-${d}-${i}.txt`), "x");
}

const env = lib.programEnv(tmp, dataRoot, files);
const steps = lib.steps();
const step = steps.step;

// What the search page shows: the line above the list, its rows and the list's state.
function searchView(page) {
  return page.evaluate(() => ({
    info: document.getElementById("search-info").textContent,
    rows: [...document.querySelectorAll("#result-list li.row")].map((li) => li.dataset.path || ""),
    empty: (document.querySelector("#result-list li.empty") || {}).textContent || "",
    query: document.getElementById("result-list").dataset.query || "",
    input: document.getElementById("search-input").value,
    status: document.getElementById("app-status").textContent,
  }));
}

function plainChinese(text, what) {
  lib.check(!/https?:\/\/|\b[a-z]{4,}\b/.test(text), `${what} is not a text for the user: ${text}`);
}

async function main() {
  step("start the program on a fresh data root");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1024, height: 768 } });

    step("decline: restricted mode");
    await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
    await page.click("#consent-decline");
    await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });

    step("a search in restricted mode says that consent is needed");
    await page.fill("#search-input", "frun invoice");
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "frun invoice", null, { timeout: 10000 });
    let v = await searchView(page);
    lib.check(v.rows.length === 0, `results before any index: ${v.rows}`);
    lib.check(/受限模式/.test(v.info) && /同意隐私政策/.test(v.info), `restricted search: ${JSON.stringify(v)}`);
    lib.check(!/没有找到匹配的文件/.test(v.info) && v.empty !== "无结果", `restricted search says nothing was found: ${JSON.stringify(v)}`);
    plainChinese(v.info, "the restricted line");

    step("consent from the search page starts the first index");
    await page.click("#search-consent");
    await lib.acceptConsent(page);

    step("the query in the box shows its files once the index is built, without retyping");
    const shown = await page
      .waitForFunction(
        (n) => document.querySelectorAll("#result-list li.row").length >= n,
        2,
        { timeout: 90000, polling: 100 },
      )
      .then(() => true, () => false);
    v = await searchView(page);
    lib.check(shown, `no results after the first index: ${JSON.stringify(v)}`);
    lib.check(v.input === "frun invoice" && v.query === "frun invoice", `the query changed: ${JSON.stringify(v)}`);
    const found = v.rows.map((p) => path.basename(p)).sort();
    lib.check(found.join("|") === ["frun invoice (1).txt", "frun invoice 2026.txt"].join("|"), `results: ${found}`);
    lib.check(/找到 2 个结果/.test(v.info), `result line: ${v.info}`);

    step("the page says that the index was built");
    const said = await page
      .waitForFunction(() => /文件索引已建好/.test(document.getElementById("app-status").textContent), null, { timeout: 30000 })
      .then(() => true, () => false);
    lib.check(said, `no word on the built index: ${JSON.stringify(await searchView(page))}`);

    step("with nothing unread, 全部标为已读 cannot be pressed");
    await page.click("#tab-notify");
    await page.waitForSelector("#notify-read-all:disabled", { timeout: 10000 });

    step("an index run from the index page: its notification names the sender in Chinese");
    await page.click("#tab-index");
    await page.fill("#index-path", path.join(files, "Documents"));
    await page.click("#index-start");
    await page.click("#tab-notify");
    const note = await page
      .waitForFunction(
        () => {
          const li = [...document.querySelectorAll("#notify-list li")].find((n) => /索引构建完成/.test(n.textContent));
          return li ? li.querySelector(".meta").textContent : "";
        },
        null,
        { timeout: 30000 },
      )
      .then((h) => h.jsonValue(), () => "");
    lib.check(/系统/.test(note) && !/system/.test(note), `notification: ${note}`);
    await page.waitForSelector("#notify-read-all:enabled", { timeout: 10000 });
    await page.click("#notify-read-all");
    await page.waitForSelector("#notify-read-all:disabled", { timeout: 10000 });
    await page.click("#tab-search");

    step("a file-name query is searched as such, with no word that the assistant is broken");
    for (const q of ["frun meeting notes", "frun invoice (1)"]) {
      await page.fill("#search-input", q);
      await page.waitForFunction((want) => document.getElementById("result-list").dataset.query === want, q, { timeout: 10000 });
      v = await searchView(page);
      lib.check(v.rows.length >= 1, `${q}: ${JSON.stringify(v)}`);
      lib.check(!/不可用|提问/.test(v.info), `${q}: the result line calls the assistant broken: ${v.info}`);
    }

    if (screenshotAt) {
      step(`screenshot ${screenshotAt}`);
      fs.mkdirSync(path.dirname(screenshotAt), { recursive: true });
      await page.screenshot({ path: screenshotAt });
    }
    lib.check(problems.outside.length === 0, `requests outside the program: ${problems.outside.join(" ")}`);
    lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
    console.log("PASS");
  } finally {
    await started.close();
  }
}

lib.run(main, { tmp, steps });
