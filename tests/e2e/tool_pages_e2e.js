#!/usr/bin/env node
// End-to-end test of the tool pages (clipboard, notes, navigation) in headless Chromium, each tool
// started by itself from a plugins folder laid out like the build's, in browser-bridge mode. Run under
// xvfb-run so that the clipboard tool watches a real clipboard, with xclip as the other program.
//   clipboard: an xclip copy is listed with its time year first on the 24-hour clock, pinned to the
//              top and copied back; a hostile copy stays text
//   notes: create, a garbled save refused with its text, 「修复乱码」, a GBK file imported and
//          re-decoded, a to-do ticked, its due date and an event typed in an English browser and
//          shown year first on the 24-hour clock, a hostile title inert
//   nav: a site added, found and opened, bookmarks picked through the page's own button and imported
//        with the model (tools/fake_provider), the sidebar within its width, a hostile title inert
// Screenshots of each page go to the folder after --screenshots.
//
// usage: node tool_pages_e2e.js <build plugins folder> --fake-provider <fake_provider> [--screenshots <dir>]
// Exits 77 (skipped) when chromium, playwright-core, a display or xclip is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn, execFileSync } = require("child_process");
const lib = require("./lib");
const tools = require("./tool_lib");

const usage = "node tool_pages_e2e.js <build plugins folder> --fake-provider <fake_provider> [--screenshots <dir>]";
const { program: buildPlugins, out: shotDir, chromiumPath, playwright, flags: [fakeProvider] } = lib.begin(usage, "--screenshots", ["--fake-provider"]);
if (!process.env.DISPLAY) lib.skip("no display: run under xvfb-run");
try {
  execFileSync("xclip", ["-version"], { stdio: "ignore" });
} catch {
  lib.skip("xclip not found");
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelora-tool-pages-e2e-"));
const root = path.join(tmp, "root");
const pluginsRoot = path.join(root, "plugins");
tools.layOutTools(buildPlugins, pluginsRoot, [...tools.KINDS, "screenshot"]);
const runDir = path.join(tmp, "run");
fs.mkdirSync(runDir, { mode: 0o700 });
const opened = path.join(tmp, "opened.log");
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const steps = lib.steps();
const step = steps.step;
let browser = null;
let current = null; // the running tool
let provider = null;
const extraChildren = [];

function env() {
  const e = lib.programEnv(tmp, path.join(tmp, "unused-data-root"), tmp, {
    XDG_RUNTIME_DIR: runDir,
    ...tools.makeURLOpener(tmp, opened),
  });
  delete e.PELORA_DATA_ROOT;
  delete e.PELORA_DRIVES;
  return e;
}

async function openTool(id) {
  const dir = path.join(pluginsRoot, id);
  current = tools.startTool(path.join(dir, `${id}-plugin`), env(), path.join(tmp, `${id}.log`));
  const url = await tools.readBridgeURL(dir, 20000, () => !current.exited());
  lib.check(!current.stdout().includes("token="), "the bridge address reached standard output");
  const mode = fs.statSync(tools.bridgeURLFile(dir)).mode & 0o777;
  lib.check(mode === 0o600, `bridge.url mode ${mode.toString(8)}`);
  // An English browser: its own date and time fields would show 01/05/2026 and 09:30 AM.
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 }, locale: "en-US" });
  page.on("dialog", (d) => d.accept());
  const problems = lib.watchPage(page);
  await page.goto(url);
  await page.waitForSelector("body[data-ready]", { timeout: 15000 });
  lib.check((await page.getAttribute("body", "data-kind")) === id, `page kind ${await page.getAttribute("body", "data-kind")}`);
  return { page, problems };
}

async function closeTool({ page, problems }, shot) {
  if (shotDir) await page.screenshot({ path: path.join(shotDir, shot), fullPage: true });
  lib.check(!(await page.evaluate(() => window.__pwned)), "a hostile text ran as markup");
  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join("; ")}`);
  lib.check(problems.outside.length === 0, `requests outside: ${problems.outside.join("; ")}`);
  await page.close();
  const end = await current.stop();
  lib.check(end && end.code === 0, `tool ended with ${JSON.stringify(end)}`);
  current = null;
}

// Puts `text` on the clipboard as another program (xclip in the foreground, ended by us).
function xclipCopy(text) {
  const child = spawn("xclip", ["-quiet", "-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  extraChildren.push(child);
  child.stdin.end(text);
  return child;
}

function xclipPaste() {
  return execFileSync("xclip", ["-o", "-selection", "clipboard"], { timeout: 5000 }).toString("utf8");
}

async function clipboardPage() {
  step("clipboard: an xclip copy is listed");
  const t = await openTool("clipboard");
  const { page } = t;
  const copied = "e2e 剪贴板文本 " + Date.now();
  xclipCopy(copied);
  await page.waitForFunction((s) => [...document.querySelectorAll("#clip-list li .content")].some((e) => e.textContent === s),
                             copied, { timeout: 15000 });
  xclipCopy("second copy");
  await page.waitForFunction(() => [...document.querySelectorAll("#clip-list li .content")].some((e) => e.textContent === "second copy"),
                             null, { timeout: 15000 });

  step("clipboard: each entry's time is shown year first on the 24-hour clock");
  const shownTimes = await page.$$eval("#clip-list li .meta", (ms) => ms.map((m) => m.textContent));
  for (const text of shownTimes) {
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(text);
    // The copies were made a moment ago, in the local time of this machine.
    const at = m && new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])).getTime();
    lib.check(m && Math.abs(Date.now() - at) < 5 * 60000, `an entry's time reads ${JSON.stringify(text)}`);
  }

  step("clipboard: stored times of every form read as the local time they name");
  const pad = (n) => String(n).padStart(2, "0");
  const local = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const stamps = [
    // [stored text, the instant it names as this machine reads it, or "" for no time]
    ["2026-12-26T09:04:57.314011276Z", local(new Date("2026-12-26T09:04:57.314Z"))],
    ["2026-12-26T09:04:57+08:00", local(new Date("2026-12-26T09:04:57+08:00"))],
    ["2026-12-31T23:59:59.5-05:00", local(new Date("2026-12-31T23:59:59.500-05:00"))],
    ["2026-12-26T09:04:57", "2026-12-26 09:04"],
    ["2026-12-26 09:04", "2026-12-26 09:04"],
    ["2026-02-30T09:04:57Z", ""],
    ["1766739897314", ""],
    ["", ""],
  ];
  const read = await page.evaluate(async (texts) => {
    const { formatStamp } = await import("./fields.js");
    return texts.map(formatStamp);
  }, stamps.map(([text]) => text));
  stamps.forEach(([text, want], i) => lib.check(read[i] === want, `${JSON.stringify(text)} reads ${JSON.stringify(read[i])}, not ${JSON.stringify(want)}`));

  step("clipboard: pinned comes first");
  const item = page.locator("#clip-list li", { hasText: copied });
  await item.locator("[data-action=pin]").click();
  await page.waitForFunction((s) => {
    const first = document.querySelector("#clip-list li");
    return first && first.dataset.pinned === "true" && first.textContent.includes(s);
  }, copied, { timeout: 10000 });
  const pinnedMeta = await page.textContent("#clip-list li:first-child .meta");
  lib.check(/^已置顶 · \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/.test(pinnedMeta), `the pinned entry's line reads ${JSON.stringify(pinnedMeta)}`);

  step("clipboard: Enter copies the selected entry back");
  await page.locator("#clip-list li").first().click();
  await page.keyboard.press("Enter");
  lib.check(await lib.waitFor(() => {
    try {
      return xclipPaste() === copied;
    } catch {
      return false;
    }
  }, 10000), `the clipboard holds ${JSON.stringify((() => { try { return xclipPaste(); } catch (e) { return String(e); } })())}`);

  step("clipboard: a hostile copy stays text");
  xclipCopy(HOSTILE);
  await page.waitForFunction((s) => [...document.querySelectorAll("#clip-list li .content")].some((e) => e.textContent === s),
                             HOSTILE, { timeout: 15000 });
  lib.check((await page.$$("#clip-list li .content img")).length === 0, "the hostile copy became an element");

  step("clipboard: settings saved");
  // The stored settings answer only after the user has begun to pick (as on a busy machine): the
  // answer must not undo the pick, and the save must store what was picked.
  let release;
  const held = new Promise((r) => (release = r));
  const lateSettings = async (route) => {
    if ((route.request().postData() || "").includes("GetSettings")) await held;
    await route.continue();
  };
  await page.route("**/__pelora/call", lateSettings);
  const answered = page.waitForResponse((r) => r.url().includes("/__pelora/call") && (r.request().postData() || "").includes("GetSettings"));
  await page.click("#clip-settings-toggle");
  const picking = page.selectOption("#clip-max-keep", "200");
  await page.waitForFunction(() => {
    const s = document.getElementById("clip-max-keep");
    return s.disabled || s.value === "200";
  }, null, { timeout: 5000 });
  release();
  await (await answered).finished();
  await picking;
  await page.fill("#clip-clean-days", "30");
  await page.click("#clip-settings-save");
  await page.waitForFunction(() => document.getElementById("tool-status").textContent === "设置已保存", null, { timeout: 5000 });
  await page.unroute("**/__pelora/call", lateSettings);
  const saved = JSON.parse(fs.readFileSync(path.join(pluginsRoot, "clipboard", "plugin_config", "clipboard.json"), "utf8"));
  lib.check(saved.max_keep === 200 && saved.clean_days === 30, `clipboard.json: ${JSON.stringify(saved)}`);
  await closeTool(t, "tool-clipboard.png");
}

// The GBK bytes of "中文测试，笔记。" and a line end, ten times.
function gbkFile() {
  const line = Buffer.from([0xd6, 0xd0, 0xce, 0xc4, 0xb2, 0xe2, 0xca, 0xd4, 0xa3, 0xac, 0xb1, 0xca, 0xbc, 0xc7, 0xa1, 0xa3, 0x0a]);
  return Buffer.concat(Array(10).fill(line));
}

async function notesPage() {
  const t = await openTool("notes");
  const { page } = t;
  const noteText = async () => page.inputValue("#note-content");
  // A new note, once the editor shows it (the click only starts its creation).
  const newNote = async () => {
    const before = await page.getAttribute("#note-editor", "data-note-id");
    await page.click("#notes-new");
    await page.waitForFunction((old) => {
      const e = document.getElementById("note-editor");
      return !e.hidden && e.dataset.noteId && e.dataset.noteId !== old;
    }, before, { timeout: 5000 });
  };

  step("notes: create and save");
  await newNote();
  await page.fill("#note-title", "周会纪要 e2e");
  await page.fill("#note-content", "本周进展良好。\n- [ ] 买牛奶\n");
  await page.keyboard.press("Control+s");
  await page.waitForSelector("#notes-list li.note-item >> text=周会纪要 e2e", { timeout: 5000 });

  step("notes: a garbled save is refused with its text");
  await page.fill("#note-content", "好".repeat(40) + "\uFFFD".repeat(40));
  await page.click("#note-save");
  await page.waitForSelector("#note-error:not([hidden])", { timeout: 5000 });
  const refusal = await page.textContent("#note-error");
  lib.check(refusal.startsWith("正文疑似乱码"), `refusal: ${refusal}`);
  await page.fill("#note-content", "本周进展良好。\n- [ ] 买牛奶\n");
  await page.click("#note-save");
  await page.waitForSelector("#note-error[hidden]", { state: "attached", timeout: 5000 });

  step("notes: 「修复乱码」 repairs a misread text");
  const misread = new TextDecoder("gb18030").decode(Buffer.from("中文"));
  await newNote();
  await page.fill("#note-title", "乱码笔记");
  await page.fill("#note-content", `title\n${misread}`);
  await page.click("#note-save");
  await page.waitForSelector("#notes-list li.note-item >> text=乱码笔记", { timeout: 5000 });
  await page.click("#note-fix-mojibake");
  await page.waitForFunction(() => document.getElementById("note-content").value === "title\n中文", null, { timeout: 5000 });

  step("notes: a GBK file is imported and re-decoded");
  await page.setInputFiles("#notes-import-file", { name: "会议记录.txt", mimeType: "text/plain", buffer: gbkFile() });
  await page.waitForSelector("#note-import:not([hidden])", { timeout: 10000 });
  lib.check((await noteText()).startsWith("中文测试，笔记。\n"), `imported text: ${JSON.stringify((await noteText()).slice(0, 40))}`);
  lib.check((await page.inputValue("#note-title")) === "会议记录", `imported title ${await page.inputValue("#note-title")}`);
  const encoding = await page.textContent("#note-import-encoding");
  lib.check(/GB18030|GBK/.test(encoding), `detected encoding ${encoding}`);
  const startChoice = await page.inputValue("#note-import-choice");
  lib.check(encoding.startsWith(startChoice), `换用编码 starts at ${startChoice}, the text was read as ${encoding}`);
  await page.selectOption("#note-import-choice", "UTF-8");
  await page.click("#note-import-preview-btn");
  await page.waitForFunction(() => document.getElementById("note-import-preview").textContent.includes("\uFFFD"), null, { timeout: 5000 });
  await page.selectOption("#note-import-choice", "GBK");
  await page.click("#note-import-apply");
  await page.waitForFunction(() => document.getElementById("tool-status").textContent.startsWith("已按 GBK 重新导入"), null, { timeout: 5000 });
  await page.waitForFunction(() => document.getElementById("note-import-encoding").textContent.startsWith("GBK"), null, { timeout: 5000 });
  lib.check((await page.inputValue("#note-import-choice")) === "GBK", `after the re-import: ${await page.inputValue("#note-import-choice")}`);
  lib.check((await noteText()).startsWith("中文测试，笔记。"), "re-decoded text");

  step("notes: the to-do is listed and ticked");
  await page.click('#notes-views [data-view="todos"]');
  await page.waitForSelector("#todo-list li.todo-item >> text=买牛奶", { timeout: 5000 });
  // The list is drawn again after the toggle (a done item leaves it), so the box is clicked, not checked.
  await page.click('#todo-list li.todo-item[data-done="false"] input[data-action="toggle"]');
  await page.waitForSelector('#todo-list li.todo-item[data-done="false"]', { state: "detached", timeout: 5000 });
  await page.click("#todos-show-done");
  await page.waitForSelector('#todo-list li.todo-item[data-done="true"]', { timeout: 5000 });

  step("notes: a to-do's due date and an event are read and shown year first, on the 24-hour clock");
  const due = '#todo-list li.todo-item[data-done="true"] input[data-action="due"]';
  await page.fill(due, "2026/1/5");
  await page.press(due, "Tab");
  // A day alone is due at 09:00, the store's own default.
  await page.waitForSelector('#todo-list li.todo-item[data-done="true"] .meta >> text=截止 2026-01-05 09:00', { timeout: 5000 });
  lib.check((await page.inputValue(due)) === "2026-01-05 09:00", `due shows ${await page.inputValue(due)}`);
  await page.fill(due, "2026年1月6日 14:30");
  await page.press(due, "Tab");
  await page.waitForSelector('#todo-list li.todo-item[data-done="true"] .meta >> text=截止 2026-01-06 14:30', { timeout: 5000 });
  await page.fill(due, "01/05/2026");
  await page.press(due, "Tab");
  await page.waitForFunction(() => document.getElementById("tool-status").textContent.includes("截止时间无法识别"), null, { timeout: 5000 });
  await page.click('#notes-views [data-view="calendar"]');
  const now = new Date();
  const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
  await page.waitForFunction((d) => document.getElementById("event-date").value === d, today, { timeout: 5000 });
  await page.fill("#event-title", "评审会");
  await page.fill("#event-date", today.replace(/-/g, "/"));
  await page.fill("#event-time", "9:30");
  await page.fill("#event-end", "10：00");
  await page.press("#event-end", "Tab");
  lib.check((await page.inputValue("#event-time")) === "09:30" && (await page.inputValue("#event-end")) === "10:00", "times not shown as 09:30 and 10:00");
  await page.click("#event-create");
  await page.waitForSelector(`#event-list .event-item .meta >> text=${today} 09:30–10:00`, { timeout: 5000 });
  const native = await page.$$eval("input", (ns) => ns.filter((n) => ["date", "time", "datetime-local", "month", "week"].includes(n.type)).length);
  lib.check(native === 0, `${native} date or time fields of the browser's own`);

  step("notes: a hostile title stays text");
  await page.click('#notes-views [data-view="all"]');
  await page.waitForSelector("#notes-list-column:not([hidden])", { timeout: 5000 });
  await newNote();
  await page.fill("#note-title", HOSTILE);
  await page.click("#note-save");
  await page.waitForFunction((s) => [...document.querySelectorAll("#notes-list li .title")].some((e) => e.textContent === s), HOSTILE,
                             { timeout: 5000 });
  lib.check((await page.$$("#notes-list img")).length === 0, "the hostile title became an element");
  await closeTool(t, "tool-notes.png");
}

function bookmarksHTML() {
  return [
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>",
    "<DL><p>",
    "<DT><H3>开发资料</H3>",
    "<DL><p>",
    '<DT><A HREF="https://github.com/example/repo">示例仓库</A>',
    '<DT><A HREF="https://docs.example.org/guide">使用指南</A>',
    "</DL><p>",
    "</DL><p>",
    "",
  ].join("\n");
}

async function startProvider() {
  const child = spawn(fakeProvider, ["--mode", "echo", "--log", path.join(tmp, "provider.jsonl")], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error("fake_provider printed no port")), 10000);
    child.stdout.on("data", (c) => {
      buf += c.toString("utf8");
      const m = /PORT (\d+)/.exec(buf);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  return { child, port, stop: () => child.stdin.end() };
}

async function navPage() {
  provider = await startProvider();
  fs.mkdirSync(path.join(root, "data"), { recursive: true });
  fs.writeFileSync(
    path.join(root, "data", "app_config.json"),
    JSON.stringify({
      llms: [{ id: "fake", name: "测试模型", api_key: "sk-e2e", base_url: `http://127.0.0.1:${provider.port}/v1`, model: "echo-model" }],
      default_llm_id: "fake",
    }),
  );
  const t = await openTool("nav");
  const { page } = t;

  step("nav: a site is added");
  await page.click("#nav-add");
  lib.check(!(await page.isVisible("#site-url-fixed")), "a new site's form says its address cannot change");
  await page.fill("#site-url", "https://example.com/docs");
  await page.fill("#site-title", "示例文档");
  await page.fill("#site-desc", "项目说明");
  await page.click("#site-save");
  await page.waitForSelector("#nav-sites li.site >> text=示例文档", { timeout: 5000 });

  step("nav: a saved site's address is shown as fixed in its form");
  await page.click("#nav-sites li.site >> text=示例文档 >> xpath=ancestor::li >> [data-action=edit]");
  await page.waitForFunction(() => document.getElementById("site-title").value === "示例文档", null, { timeout: 5000 });
  lib.check(await page.$eval("#site-url", (n) => n.readOnly), "a saved site's address can be typed over");
  lib.check((await page.isVisible("#site-url-fixed")) && (await page.textContent("#site-url-fixed")) === "网址保存后不能修改；要换网址，请删除后重新添加",
            "the form does not say that a saved site's address cannot change");
  await page.click("#site-cancel");

  step("nav: search finds it and Enter opens it");
  await page.fill("#nav-search", "示例");
  await page.waitForFunction(() => document.querySelectorAll("#nav-sites li.site").length === 1, null, { timeout: 5000 });
  await page.focus("#nav-search");
  await page.keyboard.press("Enter");
  lib.check(await lib.waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").includes("https://example.com/docs"), 10000),
            "the address was not handed to the browser");
  await page.fill("#nav-search", "");

  step("nav: bookmarks imported with the model");
  await page.click("#nav-settings-toggle");
  await page.waitForSelector("#nav-model option >> text=测试模型", { state: "attached", timeout: 5000 });
  // The file is picked through the page's own button: the browser's file field would show its
  // button and its "no file" text in the browser's language.
  lib.check(!(await page.isVisible("#nav-import-file")), "the browser's file field is shown");
  lib.check((await page.textContent("#nav-import-file-name")) === "未选择文件", `before a pick: ${await page.textContent("#nav-import-file-name")}`);
  const [chooser] = await Promise.all([page.waitForEvent("filechooser", { timeout: 5000 }), page.click("#nav-import-pick")]);
  await chooser.setFiles({ name: "bookmarks.html", mimeType: "text/html", buffer: Buffer.from(bookmarksHTML()) });
  await page.waitForFunction(() => document.getElementById("nav-import-file-name").textContent === "bookmarks.html", null, { timeout: 5000 });
  await page.check("#nav-import-ai");
  await page.click("#nav-import");
  await page.waitForSelector('#nav-import-result[data-imported="2"]', { timeout: 20000 });
  const requests = fs.readFileSync(path.join(tmp, "provider.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  lib.check(requests.length >= 1 && requests[0].authorization === "Bearer sk-e2e", `provider requests: ${requests.length}`);
  lib.check(requests[0].body.includes("示例仓库"), "the bookmark titles did not reach the model");
  await page.waitForSelector("#nav-sites li.site >> text=示例仓库", { timeout: 5000 });

  step("nav: the chosen model is shown again when the settings are reopened");
  await page.selectOption("#nav-model", "fake");
  const llmFile = path.join(pluginsRoot, "nav", "plugin_config", "llm.json");
  lib.check(await lib.waitFor(() => fs.existsSync(llmFile) && JSON.parse(fs.readFileSync(llmFile, "utf8")).llm_id === "fake", 5000),
            "the choice was not saved");
  await page.click("#nav-settings-toggle");
  await page.click("#nav-settings-toggle");
  await page.waitForFunction(() => !document.getElementById("nav-model").disabled, null, { timeout: 5000 });
  const shownModel = await page.$eval("#nav-model", (n) => n.options[n.selectedIndex].textContent);
  lib.check(shownModel.startsWith("测试模型"), `the reopened settings show ${shownModel}`);

  step("nav: the sidebar holds its categories and the new category's field");
  await page.click("#nav-categories button.cat >> text=开发资料");
  await page.waitForSelector("#nav-categories li .cat-actions [data-action=cat-rename]", { timeout: 5000 });
  const sidebar = await page.$eval("#page-nav .sidebar", (n) => [n.scrollWidth, n.clientWidth]);
  lib.check(sidebar[0] <= sidebar[1] + 1, `the sidebar scrolls sideways: ${sidebar}`);

  step("nav: a hostile title stays text");
  await page.click("#nav-add");
  await page.fill("#site-url", "https://hostile.example");
  await page.fill("#site-title", HOSTILE);
  await page.click("#site-save");
  await page.waitForFunction((s) => [...document.querySelectorAll("#nav-sites li .title span")].some((e) => e.textContent === s), HOSTILE,
                             { timeout: 5000 });
  await closeTool(t, "tool-nav.png");
}

// The shortcut saved in a form the user may type and registered at launch: the line names the one
// in force, canonical; one that the launch could not register reads as not in force.
async function screenshotPage() {
  const configDir = path.join(pluginsRoot, "screenshot", "plugin_config");
  fs.mkdirSync(configDir, { recursive: true });
  const hotkeyFile = path.join(configDir, "hotkey.json");
  const cases = [
    { saved: "alt + ctrl + F7", line: "快捷键已生效：Ctrl+Alt+F7" },
    { saved: "Ctrl+Tab", line: "快捷键未启用" },
  ];
  for (const c of cases) {
    step(`screenshot: saved ${c.saved}, the line reads ${c.line}`);
    fs.writeFileSync(hotkeyFile, JSON.stringify({ enabled: true, accelerator: c.saved }));
    const t = await openTool("screenshot");
    await t.page.waitForFunction(() => document.getElementById("shot-hotkey-active").textContent !== "", null, { timeout: 5000 });
    const line = await t.page.textContent("#shot-hotkey-active");
    lib.check(line === c.line, `after loading: ${line}`);
    lib.check((await t.page.inputValue("#shot-accel")) === c.saved, "the field shows what is saved");
    await closeTool(t, "tool-screenshot.png");
  }
}

async function main() {
  if (shotDir) fs.mkdirSync(shotDir, { recursive: true });
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: lib.CHROMIUM_ARGS });
  await clipboardPage();
  await notesPage();
  await navPage();
  await screenshotPage();
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (browser) await browser.close();
    if (current) await current.stop();
    if (provider) provider.stop();
    for (const c of extraChildren) {
      if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
    }
  },
  logFile: () => {
    const logs = fs.readdirSync(tmp).filter((f) => f.endsWith(".log") && f !== "opened.log");
    return logs.length ? path.join(tmp, logs.sort((a, b) => fs.statSync(path.join(tmp, b)).mtimeMs - fs.statSync(path.join(tmp, a)).mtimeMs)[0]) : path.join(tmp, "none");
  },
  lines: 60,
});
