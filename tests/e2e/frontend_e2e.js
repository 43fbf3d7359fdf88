#!/usr/bin/env node
// End-to-end test of the front end against the real program in browser-bridge mode, driven by
// headless Chromium through playwright-core:
//   consent -> index a folder of real files (Chinese and English names) -> progress reaches done
//   -> typing a query shows the expected file first -> a query taken for a question is searched
//   locally (trace id "ui-ai-fallback") and the page says so -> a file created in the watched folder shows
//   in the live log within 2 s -> Enter on a result opens it, Ctrl+Enter its folder, through the
//   desktop's default handler, which is a test .desktop entry that records what it was asked to open.
//
// usage: node frontend_e2e.js <program> [--screenshot <png>]
// <program> is the tolvane-pelora binary (or the dev stub backend, a .js file).
// Exits 77 (skipped) when chromium, playwright-core or gio is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn, spawnSync } = require("child_process");
const lib = require("./lib");

const { program, out: screenshotAt, chromiumPath, playwright } = lib.begin("node frontend_e2e.js <program> [--screenshot <png>]", "--screenshot");
if (spawnSync("gio", ["--version"]).status !== 0) lib.skip("gio (libglib2.0-bin) not found");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelora-e2e-"));
const dataRoot = path.join(tmp, "data-root");
const files = path.join(tmp, "用户文件");
const openedLog = path.join(tmp, "opened.log");
fs.mkdirSync(dataRoot);

// Real files, Chinese and English names, a few folders deep. The expected hits have distractors
// that match only part of the query or only through their folder.
const tree = {
  "季度报告-2026.txt": "第一季度销售额与利润。\n",
  "季度总结.docx": "docx",
  "年度报告 草稿.md": "# 年度报告\n",
  "invoice_march.pdf": "%PDF-1.4 test\n",
  "old-invoices/readme.txt": "archive of old invoices\n",
  "会议纪要/2026-03 产品评审.txt": "评审记录\n",
  "会议纪要/weekly sync notes.txt": "notes\n",
  "照片/假期/海边.jpg": "jpg",
  "projects/pelora/design/架构说明 v2.md": "架构\n",
  "projects/pelora/src/main.cpp": "int main() {}\n",
  "地图/中华人民共和国地图.txt": "地图\n",
};
for (const [rel, body] of Object.entries(tree)) {
  const p = path.join(files, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, body);
}
const expectedChinese = path.join(files, "季度报告-2026.txt");
const expectedEnglish = path.join(files, "invoice_march.pdf");
const expectedQuestion = path.join(files, "地图/中华人民共和国地图.txt");

const xdg = lib.makeTestOpener(tmp, openedLog);

// The program's drives are the test's folder alone: what else lies on this machine, and how long
// indexing it takes, must not change what the test sees.
const env = lib.programEnv(tmp, dataRoot, files, { XDG_DATA_HOME: xdg.dataHome, XDG_CONFIG_HOME: xdg.configHome });

const steps = lib.steps();
const step = steps.step;

async function main() {
  step("start the program");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1024, height: 768 } });
    lib.check((await page.getAttribute("body", "data-ready")) === "true", "page did not get ready");

    step("consent dialog: agree");
    await lib.acceptConsent(page);
    const status = await page.evaluate(() => window.pelora.call("PrivacyService", "GetStatus"));
    lib.check(status.global_consented === true && status.restricted === false, `consent not stored: ${JSON.stringify(status)}`);

    step("index the folder");
    await page.click("#tab-index");
    await page.fill("#index-path", files);
    // Consent starts the automatic first index of the local drives; a run asked for while it goes
    // on is refused ("索引正在构建中"), so the test does what a user would: waits and asks again.
    for (let attempt = 1; ; attempt++) {
      await page.waitForFunction(() => !["busy", "indexing"].includes(document.getElementById("index-status").dataset.state), null, {
        timeout: 300000,
      });
      await page.click("#index-start");
      await page.waitForFunction(() => ["done", "error"].includes(document.getElementById("index-status").dataset.state), null, {
        timeout: 300000,
      });
      if ((await page.getAttribute("#index-status", "data-state")) === "done") break;
      const why = await page.textContent("#index-state");
      lib.check(/索引正在构建中/.test(why) && attempt < 10, `index failed: ${why}`);
      console.log(`   ${why}; waiting for the running index`);
      await page.waitForTimeout(1000);
    }
    const progress = await page.$eval("#index-progress", (e) => e.value);
    const stateText = await page.textContent("#index-state");
    lib.check(progress === 100, `progress is ${progress}, not 100`);
    lib.check(/索引完成/.test(stateText), `state text: ${stateText}`);
    console.log(`   ${stateText}`);

    step("watch the folder; a new file shows in the live log within 2 s");
    await page.fill("#watch-path", files);
    await page.click("#watch-add");
    await page.waitForFunction(() => /正在监控/.test(document.getElementById("watch-state").textContent), null, { timeout: 15000 });
    // Let the entries of adding and starting pass the watcher's 200 ms throttle and ours.
    await page.waitForTimeout(1500);
    const newName = "新建笔记 new-note.txt";
    const created = Date.now();
    fs.writeFileSync(path.join(files, newName), "刚刚创建\n");
    await page.waitForFunction(
      (name) => [...document.querySelectorAll("#watch-log li .path")].some((e) => e.textContent.includes(name)),
      newName,
      { timeout: 2000 },
    );
    console.log(`   shown after ${Date.now() - created} ms`);

    step("typing a query shows the expected file first");
    await page.click("#tab-search");
    for (const [query, expected] of [["季度报告", expectedChinese], ["invoice", expectedEnglish]]) {
      await page.fill("#search-input", "");
      await page.focus("#search-input");
      await page.keyboard.type(query, { delay: 40 });
      await page.waitForFunction((q) => document.getElementById("result-list").dataset.query === q, query, { timeout: 10000 });
      const first = await page.$eval("#result-list li.row", (li) => ({
        path: li.dataset.path,
        selected: li.getAttribute("aria-selected"),
        size: li.querySelector(".size").textContent,
        date: li.querySelector(".date").textContent,
      }));
      lib.check(first.path === expected, `query ${query}: first is ${first.path}, expected ${expected}`);
      lib.check(first.selected === "true" && first.size && first.date, `first row incomplete: ${JSON.stringify(first)}`);
      console.log(`   ${query} -> ${first.path} (${first.size}, ${first.date})`);
    }

    step("type filter and sort go into the request");
    await page.selectOption("#type-filter", "image");
    await page.waitForSelector("#result-list li.empty", { timeout: 10000 });
    await page.selectOption("#type-filter", "doc");
    await page.waitForSelector("#result-list li.row", { timeout: 10000 });
    const docRows = await page.$$eval("#result-list li.row", (l) => l.map((li) => li.dataset.path));
    lib.check(docRows.includes(expectedEnglish) && docRows.every((p) => /\.(pdf|txt|md|docx?)$/.test(p)), `doc filter rows: ${docRows}`);
    await page.selectOption("#type-filter", "");
    await page.fill("#search-input", "txt");
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "txt", null, { timeout: 10000 });
    await page.selectOption("#sort-by", "size");
    await page.selectOption("#sort-order", "asc");
    await page.waitForFunction(
      () => {
        const sizes = [...document.querySelectorAll("#result-list li.row")].map((li) => li.querySelector(".size").textContent);
        const bytes = sizes.map((t) => parseFloat(t) * (t.endsWith("KB") ? 1024 : 1));
        return bytes.length > 2 && bytes.every((b, i) => i === 0 || bytes[i - 1] <= b);
      },
      null,
      { timeout: 10000 },
    );
    await page.selectOption("#sort-by", "relevance");

    step("a query the service takes for a question is searched locally at once");
    await page.fill("#search-input", "");
    await page.focus("#search-input");
    await page.keyboard.type("中华人民共和国地图", { delay: 40 });
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "中华人民共和国地图", null, {
      timeout: 10000,
    });
    const fallback = await page.evaluate(() => ({
      search: document.getElementById("result-list").dataset.search,
      first: (document.querySelector("#result-list li.row") || { dataset: {} }).dataset.path,
      info: document.getElementById("search-info").textContent,
      ask: (document.getElementById("search-ask-ai") || {}).textContent || "",
    }));
    lib.check(fallback.search === "local-fallback", `not searched locally: ${JSON.stringify(fallback)}`);
    lib.check(fallback.first === expectedQuestion, `first is ${fallback.first}, expected ${expectedQuestion}`);
    // The files are the answer; the assistant is offered beside them, without a word that it is missing.
    lib.check(!/不可用|已改为/.test(fallback.info), `the result line calls the assistant broken: ${fallback.info}`);
    lib.check(fallback.ask === "问 AI 助手", `the assistant is not offered: ${JSON.stringify(fallback)}`);
    console.log(`   ${fallback.info}`);

    step("keyboard: arrows move the selection, Enter opens the selected file");
    await page.fill("#search-input", "");
    await page.keyboard.type("季度", { delay: 40 });
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "季度", null, { timeout: 10000 });
    const rows = await page.$$eval("#result-list li.row", (l) => l.map((li) => li.dataset.path));
    lib.check(rows.length >= 2, `expected at least 2 rows for 季度, got ${rows.length}`);
    await page.keyboard.press("ArrowDown");
    lib.check((await page.getAttribute("#result-list li.row:nth-child(2)", "aria-selected")) === "true", "ArrowDown did not select row 2");
    await page.keyboard.press("ArrowUp");
    await page.fill("#search-input", "");
    await page.keyboard.type("季度报告", { delay: 40 });
    await page.keyboard.press("Enter");
    const opened = await lib.waitFor(() => {
      try {
        return fs.readFileSync(openedLog, "utf8").split("\n").filter(Boolean);
      } catch {
        return null;
      }
    }, 10000);
    lib.check(opened && opened.includes(expectedChinese), `opener recorded ${JSON.stringify(opened)}, expected ${expectedChinese}`);
    console.log(`   opened ${opened[0]}`);

    step("Ctrl+Enter opens the folder that holds the selected file");
    await page.keyboard.press("Control+Enter");
    const folderOpened = await lib.waitFor(() => {
      const lines = fs.readFileSync(openedLog, "utf8").split("\n").filter(Boolean);
      return lines.includes(files) ? lines : null;
    }, 10000);
    lib.check(folderOpened, `opener did not record the folder ${files}: ${fs.readFileSync(openedLog, "utf8")}`);

    if (screenshotAt) {
      step(`screenshot ${screenshotAt}`);
      await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "季度报告");
      fs.mkdirSync(path.dirname(screenshotAt), { recursive: true });
      await page.screenshot({ path: screenshotAt });
    }

    lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
    lib.check(problems.outside.length === 0, `requests outside the program: ${problems.outside.join(" ")}`);
    console.log("PASS");
  } finally {
    await started.close();
  }
}

lib.run(main, {
  tmp,
  steps,
});
