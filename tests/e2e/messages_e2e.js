#!/usr/bin/env node
// What a failed call tells the user, against the real program in browser-bridge mode with no market
// reachable, in headless Chromium through playwright-core. First the page's own wording of the
// failure texts the bound services answer with (their English causes, addresses and error chains),
// case by case: each becomes a Chinese sentence without an address or a library's words, and the
// program's own text stays in its detail. Then the real failures a new user meets: the store and its
// log-in with the market unreachable, an overlong query, a file no program is registered for, a
// question to the assistant without the semantic plugin, an empty plugin page; and every bound
// method's refusal of wrong arguments.
//
// usage: node messages_e2e.js <program> [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const net = require("net");
const path = require("path");
const lib = require("./lib");

const { program, out: screenshotAt, chromiumPath, playwright } = lib.begin("node messages_e2e.js <program> [--screenshot <png>]", "--screenshot");

const { tmp, dataRoot } = lib.workspace("messages");
const files = path.join(tmp, "home");
fs.mkdirSync(files, { recursive: true });
fs.writeFileSync(path.join(files, "msgtest-data.qqzz"), "bytes no program opens");
// No desktop entry and no default application: nothing is registered for any type.
const env = lib.programEnv(tmp, dataRoot, files, {
  XDG_DATA_HOME: path.join(tmp, "xdg-data"),
  XDG_CONFIG_HOME: path.join(tmp, "xdg-config"),
  XDG_DATA_DIRS: path.join(tmp, "xdg-none"),
});
const steps = lib.steps();
const step = steps.step;

// The texts as the services answer them (action named where the page names one).
const CASES = [
  ["商城服务不可达: GET https://market.example.invalid/api/health: Couldn't resolve host name (Could not resolve host: market.example.invalid)", ""],
  ["商城服务不可达: GET http://127.0.0.1:9/api/health: Couldn't connect to server (Failed to connect to 127.0.0.1 port 9: Connection refused)", ""],
  ["商城服务不可达: HTTP 502", ""],
  ["商城登录请求失败: Post \"https://market.example.invalid/api/auth/login\": Couldn't resolve host name", "登录"],
  ["解析登录响应失败: unexpected end of input", "登录"],
  ["file access denied", "打开"],
  ["file access denied: no application is registered for text/x-unknown", "打开"],
  ["keyword search failed: query too long: at most 32 words and 512 characters", "搜索"],
  ["query too long: at most 32 words and 512 characters", "搜索"],
  ["AI 助手暂不可用：HTTP chat/tools call failed: plugin vector not found: plugin not found: vector。（搜索功能不受影响）", "提问"],
  ["AI 助手暂不可用：plugin stream chat timeout after 2m0s。（搜索功能不受影响）", "提问"],
  ["AI 助手暂不可用：vector health port not available。（搜索功能不受影响）", "提问"],
  ["创建下载目录失败: mkdir /home/u/.cache/x: permission denied", "安装"],
  ["解压文件 a/b.dll 失败: write /tmp/x/b.dll: no space left on device", "安装"],
  ["打开 zip 内文件 plugin.json 失败: zip: not a valid zip file", "安装"],
  ["want an object, got \"abc\"", "保存设置"],
  ["want 2 arguments, got 0", "启动插件"],
  ["invalid arguments for StartPlugin: want a string", "启动插件"],
  ["reply larger than 67108864 bytes", "预览"],
  ["unknown method: Frobnicate", "操作"],
  ["plugin vector not found", "启动插件"],
  ["plugin info not available", "启动插件"],
  ["theme not found", "切换主题"],
  ["image too large", "设置背景"],
  ["unsupported image type: image/x-icon", "设置背景"],
  ["context deadline exceeded", "检查更新"],
  ["update check: Get \"https://update.example.invalid/api/software/check?installed=1\": Timeout was reached", "检查更新"],
  ["open /data/logs/app.log: no such file or directory", "读取日志"],
  ["sqlite: database is locked", "保存"],
  ["dialogs are not available in the browser bridge", "打开文件夹对话框"],
  ["", "搜索"],
];

// A text a person reads: Chinese, no address, no lower-case English word outside the names it
// quotes (a path or a file name may be shown for the user to recognise).
function userText(text) {
  const t = String(text || "").replace(/「[^」]*」|[^\s，。；：:（）()、]*[./\\_][^\s，。；：:（）()、]*/g, " ");
  return /[\u4e00-\u9fff]/.test(text) && !/\b(?:https?|ftp):\/\//i.test(text) && !/\b[a-z]{3,}\b/.test(t) && !/HTTP \d{3}/.test(t);
}

function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function main() {
  step("a market address where nothing listens");
  fs.mkdirSync(path.join(dataRoot, "data"), { recursive: true });
  const port = await closedPort();
  fs.writeFileSync(
    path.join(dataRoot, "data", "app_config.json"),
    JSON.stringify({ version: 1, migrated: false, marketplace_url: `http://127.0.0.1:${port}/`, plugins: {}, api_keys: {} }),
  );

  step("start the program");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1024, height: 768 } });

    step("the services' failure texts as the page words them");
    const worded = await page.evaluate(async (cases) => {
      const m = await import("./messages.js");
      return cases.map(([raw, what]) => ({ raw, what, ...m.explain(raw, what) }));
    }, CASES);
    const bad = worded.filter((w) => !userText(w.text) || (w.detail && w.detail !== w.raw) || (!w.detail && w.text !== w.raw && !userText(w.raw) && w.raw));
    lib.check(bad.length === 0, `not a text for the user:\n${bad.map((b) => JSON.stringify(b)).join("\n")}`);
    const byRaw = new Map(worded.map((w) => [w.raw, w.text]));
    lib.check(/没有安装语义搜索插件「墨渊阁」/.test(byRaw.get(CASES[9][0])), `assistant: ${byRaw.get(CASES[9][0])}`);
    lib.check(/系统没有可以打开这类文件的程序/.test(byRaw.get("file access denied")), `open: ${byRaw.get("file access denied")}`);
    lib.check(/^搜索失败：查询过长/.test(byRaw.get(CASES[7][0])), `query: ${byRaw.get(CASES[7][0])}`);
    lib.check(/无法连接插件商城/.test(byRaw.get(CASES[0][0])), `store: ${byRaw.get(CASES[0][0])}`);

    step("every bound method's refusal of wrong arguments, as the page words it");
    // Arguments are checked before a method runs, so a call with too many of them fails on every
    // method without doing anything.
    const refused = await page.evaluate(async () => {
      const b = await import("./bridge.js");
      const services = (await window.pelora.services()) || {};
      const out = [];
      for (const [service, methods] of Object.entries(services)) {
        for (const method of methods) {
          try {
            await b.call(service, method, ...Array.from({ length: 17 }, () => null));
            out.push({ service, method, answered: true });
          } catch (e) {
            out.push({ service, method, raw: e.message, ...b.explainError(e, "操作") });
          }
        }
      }
      return out;
    });
    lib.check(refused.length >= 50, `only ${refused.length} bound methods`);
    const answered = refused.filter((r) => r.answered).map((r) => `${r.service}.${r.method}`);
    lib.check(answered.length === 0, `methods that ran with 17 arguments: ${answered.join(" ")}`);
    const unreadable = refused.filter((r) => !userText(r.text) || !r.detail);
    lib.check(unreadable.length === 0, `not a text for the user:\n${unreadable.map((r) => JSON.stringify(r)).join("\n")}`);
    console.log(`   ${refused.length} methods of ${new Set(refused.map((r) => r.service)).size} services`);

    step("consent");
    await lib.acceptConsent(page);

    step("the store tab with no market reachable");
    await page.click("#tab-store");
    await page.waitForFunction(() => document.getElementById("store-health").dataset.reachable === "false", null, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById("store-list-state").textContent.trim() !== "", null, { timeout: 30000 });
    const store = await page.evaluate(() => ({
      health: document.querySelector("#store-health .msg-text").textContent,
      detail: document.getElementById("store-health").dataset.detail || "",
      state: document.getElementById("store-list-state").textContent,
    }));
    lib.check(userText(store.health) && /无法连接插件商城/.test(store.health), `store health: ${JSON.stringify(store)}`);
    lib.check(store.detail.includes(`127.0.0.1:${port}`), `the cause is not kept in the detail: ${JSON.stringify(store)}`);
    lib.check(userText(store.state), `store list: ${JSON.stringify(store)}`);

    step("log in with no market reachable");
    await page.fill("#store-user", "tester");
    await page.fill("#store-pass", "secret");
    await page.click("#store-login");
    await page.waitForFunction(() => document.getElementById("store-account-error").textContent.trim() !== "", null, { timeout: 30000 });
    const login = await page.evaluate(() => (document.querySelector("#store-account-error .msg-text") || {}).textContent || "");
    lib.check(userText(login), `log-in: ${login}`);

    step("an overlong query");
    await page.click("#tab-search");
    const long = Array.from({ length: 40 }, (_, i) => `w${i}`).join(" ");
    await page.fill("#search-input", long);
    await page.waitForFunction((q) => document.getElementById("result-list").dataset.query === q, long, { timeout: 10000 });
    const info = await page.evaluate(() => document.querySelector("#search-info .err, #search-info .warn, #search-info")?.textContent || "");
    lib.check(/查询过长/.test(info) && userText(info.replace(/详情.*$/s, "")), `overlong query: ${info}`);

    step("a file no program is registered for");
    for (let i = 0; ; i++) {
      const n = await page.evaluate(async () => {
        const r = await window.pelora.call("SearchService", "Search", { query: "msgtest", filters: {}, sort_by: "relevance", sort_order: "", limit: 10, offset: 0 });
        return r && r.data && Array.isArray(r.data.files) ? r.data.files.length : 0;
      });
      if (n >= 1) break;
      lib.check(i < 600, "the test file not searchable after 60 s");
      await page.waitForTimeout(100);
    }
    await page.fill("#search-input", "msgtest");
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "msgtest" && document.querySelector("#result-list li.row"), null, { timeout: 10000 });
    await page.click("#open-file");
    await page.waitForFunction(() => /打开失败/.test(document.getElementById("app-status").textContent), null, { timeout: 10000 });
    const opened = await page.evaluate(() => ({ text: document.getElementById("app-status").textContent, title: document.getElementById("app-status").title }));
    lib.check(userText(opened.text) && /系统没有可以打开这类文件的程序/.test(opened.text), `open: ${JSON.stringify(opened)}`);

    step("choosing a folder where the browser mode has no dialog");
    await page.click("#tab-index");
    // The first index's own status line may still come and take the line: chosen again until the
    // answer stays on it.
    // The text is taken when it is seen: read afterwards, the index's line may have taken it again.
    let chosen = null;
    for (let i = 0; i < 10 && chosen === null; i++) {
      await page.click("#index-choose");
      chosen = await page
        .waitForFunction(() => {
          const t = document.getElementById("app-status").textContent;
          return /打开文件夹对话框失败/.test(t) ? t : null;
        }, null, { timeout: 2000 })
        .then((h) => h.jsonValue(), () => null);
    }
    lib.check(chosen !== null, "no answer to the folder choice");
    lib.check(userText(chosen) && /浏览器模式下没有系统对话框/.test(chosen) && /直接在输入框中填写路径/.test(chosen) && !/稍后重试/.test(chosen),
              `folder choice: ${chosen}`);

    step("the plugin page with nothing installed");
    await page.click("#tab-plugins");
    await page.waitForFunction(() => /插件商城/.test(document.getElementById("plugin-list-state").textContent), null, { timeout: 10000 });
    const plugins = await page.textContent("#plugin-list-state");
    lib.check(/AI 助手/.test(plugins) && /语义搜索/.test(plugins), `plugins page: ${plugins}`);

    step("the assistant without the semantic plugin");
    await page.click("#tab-chat");
    await page.waitForSelector("#chat-intro[data-state='missing']", { timeout: 10000 });
    const intro = await page.textContent("#chat-intro");
    lib.check(/墨渊阁/.test(intro) && /插件商城/.test(intro) && /不装插件也能用/.test(intro), `assistant hint: ${intro}`);
    await page.fill("#chat-input", "这个月的发票在哪里");
    await page.click("#chat-send");
    // The first question asks once for the assistant's own consent.
    await page.waitForSelector("#chat-consent-dialog[open], .chat-error", { timeout: 10000 });
    if (await page.$("#chat-consent-dialog[open]")) await page.click("#chat-consent-accept");
    await page.waitForSelector(".chat-error", { timeout: 150000 });
    const turn = await page.evaluate(() => ({
      text: document.querySelector(".chat-error .chat-error-text").textContent,
      detail: (document.querySelector(".chat-error details code") || {}).textContent || "",
    }));
    lib.check(userText(turn.text) && /^AI 助手暂不可用：/.test(turn.text), `assistant turn: ${JSON.stringify(turn)}`);

    if (screenshotAt) {
      step(`screenshot ${screenshotAt}`);
      fs.mkdirSync(path.dirname(screenshotAt), { recursive: true });
      await page.screenshot({ path: screenshotAt });
    }
    lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
    console.log("PASS");
  } finally {
    await started.close();
  }
}

lib.run(main, { tmp, steps });
