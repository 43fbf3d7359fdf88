#!/usr/bin/env node
// End-to-end test of file names that are not valid UTF-8 (legal on Linux), against the real program
// in browser-bridge mode in headless Chromium: a file named with Latin-1 bytes, in a folder whose
// name holds another such byte, is indexed, found (its path comes back to the page as \udcXX for each
// such byte and shows as U+FFFD), previewed (the pane shows its text), opened with Enter (the
// desktop's handler, a test .desktop entry, records exactly the file's bytes) and its folder opened
// with Ctrl+Enter (the folder's exact bytes).
//
// usage: node byte_names_e2e.js <program>
// Exits 77 (skipped) when chromium, playwright-core or gio is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawnSync } = require("child_process");
const lib = require("./lib");

const { program, chromiumPath, playwright } = lib.begin("node byte_names_e2e.js <program>", "--screenshot");
if (spawnSync("gio", ["--version"]).status !== 0) lib.skip("gio (libglib2.0-bin) not found");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelora-bytes-e2e-"));
const dataRoot = path.join(tmp, "data-root");
const files = path.join(tmp, "files");
const openedLog = path.join(tmp, "opened.log");
fs.mkdirSync(dataRoot);
fs.mkdirSync(files);

// The folder "sub\xFE" and in it "bytnam r\xE9sum\xE9.txt": the bytes on disk, and the same path as
// the page holds it (each byte that is not UTF-8 as the lone surrogate U+DC00 + byte).
const folderBytes = Buffer.concat([Buffer.from(files + "/sub"), Buffer.from([0xfe])]);
const fileBytes = Buffer.concat([folderBytes, Buffer.from("/bytnam r"), Buffer.from([0xe9]), Buffer.from("sum"), Buffer.from([0xe9]), Buffer.from(".txt")]);
const folderPage = files + "/sub\udcfe";
const filePage = folderPage + "/bytnam r\udce9sum\udce9.txt";
const nameShown = "bytnam r\ufffdsum\ufffd.txt";
const body = "第一行 bytes preview body\n";
fs.mkdirSync(folderBytes);
fs.writeFileSync(fileBytes, body);
// A neighbour whose name is plain, so that the query finds more than one row.
fs.writeFileSync(path.join(files, "bytnam plain.txt"), "plain\n");

const xdg = lib.makeTestOpener(tmp, openedLog);
const env = lib.programEnv(tmp, dataRoot, files, { XDG_DATA_HOME: xdg.dataHome, XDG_CONFIG_HOME: xdg.configHome });

const steps = lib.steps();
const step = steps.step;

// The lines the test opener recorded, as bytes.
function openedLines() {
  let raw;
  try {
    raw = fs.readFileSync(openedLog);
  } catch {
    return [];
  }
  const lines = [];
  for (let at = 0; at < raw.length; ) {
    let end = raw.indexOf(0x0a, at);
    if (end < 0) end = raw.length;
    if (end > at) lines.push(raw.subarray(at, end));
    at = end + 1;
  }
  return lines;
}

const hex = (b) => Buffer.from(b).toString("hex");

async function main() {
  step("start the program");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1280, height: 800 } });

    step("consent, and the first index of the folder");
    await lib.acceptConsent(page);
    let found = [];
    for (let i = 0; ; i++) {
      found = await page.evaluate(async () => {
        const r = await window.pelora.call("SearchService", "Search", {
          query: "bytnam",
          filters: {},
          sort_by: "relevance",
          sort_order: "",
          limit: 50,
          offset: 0,
        });
        return r && r.data && Array.isArray(r.data.files) ? r.data.files.map((f) => ({ path: f.path, name: f.name })) : [];
      });
      if (found.length >= 2) break;
      lib.check(i < 600, `only ${found.length} test files searchable after 60 s`);
      await page.waitForTimeout(100);
    }

    step("the result carries the real bytes, shown as U+FFFD");
    const hit = found.find((f) => f.path !== path.join(files, "bytnam plain.txt"));
    lib.check(hit && hit.path === filePage, `path in the result: ${JSON.stringify(hit)}, expected ${JSON.stringify(filePage)}`);
    await page.fill("#search-input", "bytnam");
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "bytnam", null, { timeout: 10000 });
    const row = await page.evaluate((p) => {
      const li = [...document.querySelectorAll("#result-list li.row")].find((e) => e.dataset.path === p);
      return li ? { text: li.textContent, index: [...li.parentNode.children].indexOf(li) } : null;
    }, filePage);
    lib.check(row !== null, "no row holds the path");
    // What a reader sees: the bytes show as the replacement character.
    const shown = await page.evaluate((p) => {
      const li = [...document.querySelectorAll("#result-list li.row")].find((e) => e.dataset.path === p);
      return li.innerText.replace(/[\ud800-\udfff]/g, "\ufffd");
    }, filePage);
    lib.check(shown.includes(nameShown), `row shows ${JSON.stringify(shown)}`);
    console.log(`   ${JSON.stringify(hit.path)}`);

    step("preview shows the file's text");
    await page.focus("#search-input");
    await page.keyboard.press("Alt+p");
    await page.waitForSelector("#preview-pane:not([hidden])", { timeout: 5000 });
    await page.evaluate((p) => {
      [...document.querySelectorAll("#result-list li.row")].find((e) => e.dataset.path === p).click();
    }, filePage);
    await page.waitForFunction(
      () => {
        const pane = document.getElementById("preview-pane");
        return ["shown", "error"].includes(pane.dataset.state) && /bytes preview body|文件/.test(document.getElementById("preview-body").textContent);
      },
      null,
      { timeout: 10000 },
    );
    const preview = await page.evaluate(() => ({
      state: document.getElementById("preview-pane").dataset.state,
      text: document.getElementById("preview-body").textContent,
    }));
    lib.check(preview.state === "shown" && preview.text.includes("第一行 bytes preview body"), `preview: ${JSON.stringify(preview)}`);

    step("Enter opens the file with its exact bytes");
    const selected = await page.evaluate(() => (document.querySelector("#result-list li.row[aria-selected=true]") || { dataset: {} }).dataset.path);
    lib.check(selected === filePage, `selected row is ${JSON.stringify(selected)}`);
    await page.focus("#search-input");
    await page.keyboard.press("Enter");
    const opened = await lib.waitFor(() => {
      const lines = openedLines();
      return lines.some((l) => l.equals(fileBytes)) ? lines : null;
    }, 10000);
    lib.check(opened, `opener recorded ${openedLines().map(hex).join(" ")}, expected ${hex(fileBytes)}`);

    step("Ctrl+Enter opens its folder with the folder's exact bytes");
    await page.keyboard.press("Control+Enter");
    const folder = await lib.waitFor(() => (openedLines().some((l) => l.equals(folderBytes)) ? true : null), 10000);
    lib.check(folder, `opener recorded ${openedLines().map(hex).join(" ")}, expected ${hex(folderBytes)}`);

    step("a call with the path straight from the page opens the same bytes");
    fs.writeFileSync(openedLog, "");
    const answer = await page.evaluate((p) => window.pelora.call("SearchService", "OpenFile", p).then(() => "ok", (e) => String(e)), filePage);
    lib.check(answer === "ok", `OpenFile: ${answer}`);
    const again = await lib.waitFor(() => (openedLines().some((l) => l.equals(fileBytes)) ? true : null), 10000);
    lib.check(again, `opener recorded ${openedLines().map(hex).join(" ")}`);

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
