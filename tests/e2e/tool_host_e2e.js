#!/usr/bin/env node
// End-to-end test of the tool program under the real plugin host: the desktop program in
// browser-bridge mode over a data root whose plugins folder is laid out from the build ("clipboard",
// "notes", "nav"), in headless Chromium.
//   consent -> the plugin page opens "nav" and "notes" (launched with their endpoints ready) -> a
//   site and a note (in a knowledge base) put in through the tools' own pages -> a query lists both
//   -> Enter on the note opens it in the notes page -> the host's note preview reads "/app/note", and
//   the preview pane shows the selected note ->
//   stopping the notes plugin sends "/app/quit" and the tool ends by itself -> once the program has
//   stopped no tool process is left.
//
// usage: node tool_host_e2e.js <program> --plugins <build plugins folder> [--screenshot <file>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const lib = require("./lib");
const tools = require("./tool_lib");

const usage = "node tool_host_e2e.js <program> --plugins <build plugins folder> [--screenshot <file>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [buildPlugins] } = lib.begin(usage, "--screenshot", ["--plugins"]);

const { tmp, dataRoot, drive } = lib.workspace("tool-host");
const pluginsRoot = path.join(dataRoot, "plugins");
tools.layOutTools(buildPlugins, pluginsRoot);
const toolPrograms = tools.KINDS.map((id) => path.join(pluginsRoot, id, `${id}-plugin`));
const runDir = path.join(tmp, "run");
fs.mkdirSync(runDir, { mode: 0o700 });
const env = lib.programEnv(tmp, dataRoot, drive, { XDG_RUNTIME_DIR: runDir });

const steps = lib.steps();
const step = steps.step;
let browser = null;
let app = null;

// A bound call on a tool's own bridge.
async function toolCall(base, service, method, ...callArgs) {
  const u = new URL(base);
  const resp = await fetch(`${u.origin}/__pelora/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Pelora-Token": u.searchParams.get("token") },
    body: JSON.stringify({ service, method, args: callArgs }),
  });
  const body = await resp.json();
  if (!body.ok) throw new Error(`${service}.${method}: ${body.error}`);
  return body.result;
}

async function waitState(page, id, state) {
  await page.waitForSelector(`#plugin-list li[data-plugin-id="${id}"][data-state="${state}"]`, { timeout: 20000 });
}

function logText(dir) {
  try {
    return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), "utf8")).join("\n");
  } catch {
    return "";
  }
}

async function main() {
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: lib.CHROMIUM_ARGS });
  app = lib.startProgram(program, env, path.join(tmp, "program.log"));
  const url = await app.bridgeURL(30000);
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  const problems = lib.watchPage(page);
  await page.goto(url);
  await page.waitForSelector("body[data-ready]", { timeout: 15000 });

  step("consent starts the plugin host; the tools are listed as window plugins");
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
  await page.click("#tab-plugins");
  for (const id of tools.KINDS) {
    await page.waitForSelector(`#plugin-list li[data-plugin-id="${id}"] [data-action="open"]`, { timeout: 15000 });
  }

  step("the host launches nav and notes; their endpoints answer");
  for (const id of ["nav", "notes"]) {
    await page.click(`#plugin-list li[data-plugin-id="${id}"] [data-action="open"]:not([disabled])`, { timeout: 10000 });
    await waitState(page, id, "running");
  }
  const navURL = await tools.readBridgeURL(path.join(pluginsRoot, "nav"), 20000);
  const notesURL = await tools.readBridgeURL(path.join(pluginsRoot, "notes"), 20000);
  for (const id of ["nav", "notes"]) {
    const port = JSON.parse(fs.readFileSync(path.join(pluginsRoot, id, "runtime_cache", "mgmt.port"), "utf8"));
    lib.check(Number.isInteger(port.port) && /^[0-9a-f]{32}$/.test(port.token), `${id} mgmt.port: ${JSON.stringify(port)}`);
    const ready = await lib.waitFor(() => logText(path.join(dataRoot, "logs")).includes(`[AppPlugin] ${id} mgmt endpoint ready`), 15000);
    lib.check(ready, `${id}: the host never saw its endpoint ready`);
  }
  // The launch carried the host's arguments and no token on the command line (the token travels in
  // the environment, which the tool clears before it starts anything).
  const launched = tools.processesOf(toolPrograms);
  lib.check(launched.length === 2, `tool processes: ${launched.length}`);
  for (const pid of launched) {
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    lib.check(argv.includes("--app-launch") && argv.some((a) => a.startsWith("--parent-rpc=")), `argv: ${argv.join(" ")}`);
    lib.check(!argv.some((a) => a.startsWith("--session-token")), `a token on the command line: ${argv.join(" ")}`);
  }

  step("a site and a knowledge-base note are put in through the tools");
  const cat = await toolCall(navURL, "NavService", "AddCategory", "常用");
  await toolCall(navURL, "NavService", "AddSite", cat, "周会网站", "https://meeting.example.com/", "");
  const note = await toolCall(notesURL, "NotesService", "Create", "周会纪要 工具", "本周进展：发布工具插件。", "");
  // The tool may still hold its write lock for the note just made (its own history and checkpoint):
  // the shell waits for it as the tool's own connection does instead of failing at once.
  execFileSync("sqlite3", ["-cmd", ".timeout 10000",
                           path.join(pluginsRoot, "notes", "runtime_cache", "notes", "notes.db"),
                           `UPDATE notes SET kb_state = 1, kb_id = 'kb1' WHERE id = '${note.id}'`]);

  step("the notes page is open; a query lists the site and the note");
  const notesPage = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const notesProblems = lib.watchPage(notesPage);
  await notesPage.goto(notesURL);
  await notesPage.waitForSelector("body[data-ready]", { timeout: 15000 });
  await page.click("#tab-search");
  await page.fill("#search-input", "");
  await page.focus("#search-input");
  await page.keyboard.type("周会", { delay: 30 });
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll("#result-list li.item")].map((li) => li.textContent);
    return rows.some((t) => t.includes("周会网站")) && rows.some((t) => t.includes("周会纪要 工具"));
  }, null, { timeout: 15000 });
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("the tools' rows carry the tools' names, and the count line counts every row listed");
  const shown = await page.evaluate(() => ({
    info: document.getElementById("search-info").textContent,
    rows: document.querySelectorAll("#result-list li.row").length,
    tags: Object.fromEntries([...document.querySelectorAll("#result-list li.item")].map((li) => [
      li.querySelector(".name > span").textContent, li.querySelector(".tag")?.textContent])),
  }));
  lib.check(shown.info.startsWith(`找到 ${shown.rows} 个结果`), `with ${shown.rows} rows listed: ${shown.info}`);
  lib.check(shown.tags["周会网站"] === "网址导航" && shown.tags["周会纪要 工具"] === "笔记", `badges: ${JSON.stringify(shown.tags)}`);

  step("Enter on the note opens it in the notes page");
  await page.locator("#result-list li.item", { hasText: "周会纪要 工具" }).click();
  await page.focus("#search-input");
  await page.keyboard.press("Enter");
  await notesPage.waitForSelector(`#note-editor[data-note-id="${note.id}"]:not([hidden])`, { timeout: 15000 });
  lib.check((await notesPage.inputValue("#note-title")) === "周会纪要 工具", "the opened note's title");

  step("the host's note preview reads /app/note");
  const preview = await page.evaluate((id) => window.pelora.call("PreviewService", "GetNotePreview", id), note.id);
  lib.check(JSON.stringify(preview).includes("发布工具插件"), `note preview: ${JSON.stringify(preview).slice(0, 300)}`);

  step("the preview pane shows the selected note");
  await page.locator("#result-list li.item", { hasText: "周会纪要 工具" }).click();
  await page.focus("#search-input");
  await page.keyboard.press("Alt+P");
  await page.waitForFunction(() => (document.getElementById("preview-body")?.textContent || "").includes("发布工具插件"),
                             null, { timeout: 15000 });

  step("stopping notes sends /app/quit and the tool ends by itself");
  const notesPid = launched.find((pid) => fs.readlinkSync(`/proc/${pid}/exe`).endsWith("/notes/notes-plugin"));
  await page.click("#tab-plugins");
  await page.click('#plugin-list li[data-plugin-id="notes"] [data-action="stop"]:not([disabled])', { timeout: 10000 });
  lib.check(await lib.waitFor(() => !tools.alive(notesPid), 15000), "the notes tool did not end");
  lib.check(await lib.waitFor(() => logText(path.join(dataRoot, "logs")).includes("[AppPlugin] notes window closed (process exited)"), 10000),
            "the host did not see the notes tool close by itself");
  lib.check(logText(path.join(pluginsRoot, "notes", "runtime_cache", "logs")).includes("[Dovrin] Host shutting down"), "the runtime did not close");
  lib.check(!fs.existsSync(path.join(pluginsRoot, "notes", "runtime_cache", "mgmt.port")), "mgmt.port left behind");

  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join("; ")}`);
  lib.check(notesProblems.errors.length === 0, `notes page errors: ${notesProblems.errors.join("; ")}`);
  lib.check(problems.outside.length + notesProblems.outside.length === 0, "requests outside");

  step("no tool process is left once the program has stopped");
  await notesPage.close();
  await app.stop();
  app = null;
  lib.check(await lib.waitFor(() => tools.processesOf(toolPrograms).length === 0, 15000),
            `tool processes left: ${tools.processesOf(toolPrograms).join(" ")}`);
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  },
  lines: 80,
});
