#!/usr/bin/env node
// End-to-end test of the assistant's screen against the real program in browser-bridge mode, in
// headless Chromium. The chat model is tools/fake_provider answering from a script; the semantic
// plugin "vector" is a copy of tools/test_plugin that forwards "/chat/tools" to it.
//   consent -> the file is indexed -> the question waits for the "ai" consent (Escape cancels it)
//   -> status lines, several chunks -> "[来源1]" opens the file (Ctrl: its folder) through the test
//   opener, the source is listed and the file shows in the search results as "AI 引用" -> 👍 is
//   counted -> raw HTML and a javascript: link in an answer stay inert -> a "create_file" plan is
//   refused in its dialog and leaves no file -> "停止" stops the text -> nothing left loopback.
//
// usage: node chat_e2e.js <program> --test-plugin <test_plugin> --fake-provider <fake_provider>
//        [--screenshot <file>]
// Exits 77 (skipped) when chromium, playwright-core or gio is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawnSync } = require("child_process");
const fx = require("./chat_fixture");
const lib = fx.lib;

const usage = "node chat_e2e.js <program> --test-plugin <test_plugin> --fake-provider <fake_provider> [--screenshot <file>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [testPlugin, fakeProvider] } = lib.begin(usage, "--screenshot", ["--test-plugin", "--fake-provider"]);
if (spawnSync("gio", ["--version"]).status !== 0) lib.skip("gio (libglib2.0-bin) not found");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelora-chat-e2e-"));
const dataRoot = path.join(tmp, "data-root");
const home = path.join(tmp, "home");
const docs = path.join(home, "文档");
fs.mkdirSync(docs, { recursive: true });
const report = path.join(docs, "w12-notes.txt");
fs.writeFileSync(report, "本周完成了检索模块的重构，并修复了三个缺陷。\n");
const planned = path.join(home, "新建笔记.txt");
const openedLog = path.join(tmp, "opened.log");
const xdg = lib.makeTestOpener(tmp, openedLog);

const ASK_CITE = "这周的工作进展如何？";
const ASK_HTML = "给我一个格式示例";
const ASK_CREATE = "帮我新建一个文件";
const ASK_LONG = "写一篇长篇说明";
const citedAnswer =
  "根据第十二周的笔记，本周完成了检索模块的重构[来源1]。此外还修复了三个缺陷，相关测试已经全部通过。" +
  "下周计划继续优化索引速度。同时补充使用文档与示例。";
const htmlAnswer =
  '格式示例：<img src=x onerror="window.__pwned=1"> 以及 <script>window.__pwned=2</script>\n\n' +
  "还有 [点我](javascript:window.__pwned=3) 和 [官网](https://example.com/)。";
const longAnswer = Array.from({ length: 80 }, (_, i) => `第${i + 1}段：这是一段较长的说明文字。`).join("");

const toolCall = (id, name, args) => ({
  finish_reason: "tool_calls",
  tool_calls: [{ id, type: "function", function: { name, arguments: JSON.stringify(args) } }],
});
const stop = (reply) => ({ finish_reason: "stop", reply });
const script = {
  rules: [
    { match: ASK_CITE, replies: [toolCall("call-1", "read_file", { file_path: report }), stop(citedAnswer)] },
    { match: ASK_HTML, replies: [stop(htmlAnswer)] },
    {
      match: ASK_CREATE,
      replies: [toolCall("call-2", "create_file", { file_path: planned, content: "不该出现的内容" }), stop("好的，文件没有创建。")],
    },
    { match: ASK_LONG, replies: [stop(longAnswer)] },
  ],
};

const steps = lib.steps();
const step = steps.step;
let started = null;
let provider = null;

function opened() {
  try {
    return fs.readFileSync(openedLog, "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

async function main() {
  provider = await fx.startProvider(fakeProvider, script, tmp);
  fx.addVectorPlugin(dataRoot, testPlugin, provider.port);
  const env = lib.programEnv(tmp, dataRoot, home, { HOME: home, XDG_DATA_HOME: xdg.dataHome, XDG_CONFIG_HOME: xdg.configHome });
  started = lib.session(program, env, path.join(tmp, "program.log"));
  let dialogs = 0;
  const onPage = (p) =>
    p.on("dialog", (d) => {
      dialogs++;
      d.dismiss().catch(() => {});
    });
  const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1100, height: 800 }, onPage });

  step("consent; the plugin answers; the file is indexed");
  await fx.consent(page);
  await fx.waitVector(page);
  await page.waitForFunction(
    async (want) => {
      const r = await window.pelora.call("SearchService", "Search", { query: "w12-notes", limit: 10, trace_id: "e2e" });
      return r && r.data && Array.isArray(r.data.files) && r.data.files.some((f) => f.path === want);
    },
    report,
    { timeout: 120000, polling: 500 },
  );

  step("the remap the page applies to a finished answer's labels");
  const remapped = await page.evaluate(async () => {
    const { applyRemap } = await import("./chat.js");
    return [
      applyRemap("甲[来源2]乙[来源3]丙[来源1]丁[来源9]", [-1, 0, 1]),
      applyRemap("甲[来源 3]乙[来源2]", [-1, 0, 1]),
      applyRemap("甲[来源2][2]", null),
      applyRemap("[来源1][来源2]", [1, 0]),
    ];
  });
  const wanted = ["甲[来源1]乙[来源2]丙[来源1]丁[来源9]", "甲[来源2]乙[来源1]", "甲[来源2][2]", "[来源2][来源1]"];
  lib.check(JSON.stringify(remapped) === JSON.stringify(wanted), `remapped: ${JSON.stringify(remapped)}`);

  step("the question is in the search box (searched locally, the file is not found)");
  await page.focus("#search-input");
  await page.keyboard.type(ASK_CITE, { delay: 10 });
  await page.waitForFunction((q) => document.getElementById("result-list").dataset.query === q, ASK_CITE, { timeout: 10000 });
  lib.check(!(await page.$(`#result-list li.row[data-path="${report}"]`)), "the question's own search found the file");

  step("the 助手 tab; the question waits for the ai consent, Escape cancels it");
  lib.check(!(await page.$("#tab-chat[hidden]")), "the 助手 tab is hidden");
  await page.click("#tab-chat");
  lib.check(await page.evaluate(() => document.activeElement.id === "chat-input"), "focus is not in the chat box");
  await fx.ask(page, ASK_CITE);
  await page.waitForSelector("#chat-consent-dialog[open]", { timeout: 5000 });
  lib.check(await page.evaluate(() => document.activeElement.id === "chat-consent-accept"), "consent dialog: focus not on accept");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#chat-consent-dialog:not([open])", { state: "attached", timeout: 5000 });
  lib.check((await page.inputValue("#chat-input")) === ASK_CITE, "the question left the box");
  lib.check(!(await page.$("#chat-log article")), "a question was sent without consent");
  lib.check((await page.evaluate(() => window.pelora.call("PrivacyService", "GetStatus"))).ai_consented === false, "ai consent stored");

  step("consent given: status lines, then several chunks");
  // Everything the page shows while the answer comes is recorded as it happens.
  await page.evaluate(() => {
    window.__seen = { statuses: [], chunks: 0, busy: false };
    const log = document.getElementById("chat-log");
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "attributes" && log.getAttribute("aria-busy") === "true") window.__seen.busy = true;
        // Each status is the text node that came with its record: the element's own text may have
        // moved on by the time a busy page runs the observer.
        if (r.target.classList && r.target.classList.contains("chat-turn-status")) {
          for (const n of r.addedNodes) window.__seen.statuses.push(n.textContent);
        }
        if (r.target.classList && r.target.classList.contains("chat-live")) {
          for (const n of r.addedNodes) if (n.nodeType === Node.TEXT_NODE) window.__seen.chunks++;
        }
      }
    }).observe(log, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-busy"] });
  });
  await page.keyboard.press("Enter");
  await page.waitForSelector("#chat-consent-dialog[open]", { timeout: 5000 });
  await page.click("#chat-consent-accept");
  lib.check((await fx.lastAnswerEnded(page)) === "done", "the cited answer did not end with done");
  const seen = await page.evaluate(() => window.__seen);
  console.log(`   statuses: ${seen.statuses.join(" | ")}; chunks: ${seen.chunks}`);
  lib.check(seen.busy, "aria-busy was never set while the turn ran");
  lib.check(seen.statuses.some((s) => s.includes("read_file")), "no status named the read_file tool");
  lib.check(seen.chunks >= 3, `only ${seen.chunks} chunks`);
  lib.check((await page.evaluate(() => window.pelora.call("PrivacyService", "GetStatus"))).ai_consented === true, "ai consent not stored");
  const shown = await page.textContent("#chat-log article.chat-answer .chat-markdown");
  lib.check(shown === citedAnswer, `answer shown: ${shown}`);
  const toolRound = fx.providerRequests(tmp).find((r) => r.body.includes('"role":"tool"'));
  lib.check(toolRound && toolRound.body.includes("[来源1]") && toolRound.body.includes("检索模块的重构"),
            "the model never got the file's text as source 1");

  step("[来源1] opens the file, Ctrl opens its folder; the source is listed");
  const cite = await page.$("#chat-log .chat-markdown button.chat-cite");
  lib.check(cite && (await cite.textContent()) === "[来源1]", "no [来源1] button");
  lib.check((await cite.getAttribute("data-path")) === report, `cite opens ${await cite.getAttribute("data-path")}`);
  await cite.click();
  lib.check(await lib.waitFor(() => opened().includes(report), 10000), `opened: ${opened().join(", ")}`);
  await cite.click({ modifiers: ["Control"] });
  lib.check(await lib.waitFor(() => opened().includes(docs), 10000), `folder not opened: ${opened().join(", ")}`);
  const sources = await page.textContent("#chat-log .chat-sources");
  lib.check(sources.includes("w12-notes.txt") && sources.includes(docs), `sources: ${sources}`);

  step("the cited file is in the search results as AI 引用");
  await page.click("#tab-search");
  await page.waitForFunction(
    (want) => {
      const row = document.querySelector(`#result-list li.row[data-path="${CSS.escape(want)}"]`);
      return row && row.textContent.includes("AI 引用");
    },
    report,
    { timeout: 10000 },
  );
  // The same query asked again (here by a new sort; the index growing does the same) keeps the
  // cited file: the answer sends its sources once.
  await page.evaluate(() => {
    window.__reshown = false;
    new MutationObserver(() => { window.__reshown = true; })
      .observe(document.getElementById("search-info"), { childList: true, subtree: true, characterData: true });
  });
  await page.selectOption("#sort-by", "name");
  await page.waitForFunction(() => window.__reshown && !document.getElementById("result-list").hasAttribute("aria-busy"), null, { timeout: 10000 });
  const kept = await page.evaluate((want) => {
    const row = document.querySelector(`#result-list li.row[data-path="${CSS.escape(want)}"]`);
    return !!row && row.textContent.includes("AI 引用");
  }, report);
  lib.check(kept, "the cited file left the list when the query was asked again");
  await page.selectOption("#sort-by", "relevance");
  await page.click("#tab-chat");

  step("👍 is counted");
  await page.click('#chat-log .chat-feedback[data-action="like"]');
  const feedbackFile = path.join(dataRoot, "data", "ai_feedback.json");
  lib.check(
    await lib.waitFor(() => {
      try {
        return JSON.parse(fs.readFileSync(feedbackFile, "utf8")).likes === 1;
      } catch {
        return false;
      }
    }, 5000),
    "ai_feedback.json has no like",
  );

  step("raw HTML and a javascript: link stay inert");
  await fx.ask(page, ASK_HTML);
  lib.check((await fx.lastAnswerEnded(page)) === "done", "the HTML answer did not end with done");
  const inert = await page.evaluate(() => {
    const all = document.querySelectorAll("#chat-log article.chat-answer");
    const a = all[all.length - 1];
    return {
      text: a.querySelector(".chat-markdown").textContent,
      img: a.querySelectorAll("img").length,
      script: a.querySelectorAll("script").length,
      js: [...a.querySelectorAll("a")].filter((x) => !/^https?:/.test(x.href)).length,
      https: [...a.querySelectorAll("a")].map((x) => `${x.href} ${x.target} ${x.rel}`),
      pwned: window.__pwned,
    };
  });
  await page.waitForTimeout(300);
  lib.check(inert.img === 0 && inert.script === 0 && inert.js === 0, `markup made it: ${JSON.stringify(inert)}`);
  lib.check(inert.text.includes("<img src=x onerror=") && inert.text.includes("<script>") && inert.text.includes("[点我](javascript:"),
            `the markup is not shown as text: ${inert.text}`);
  lib.check(inert.https.length === 1 && inert.https[0] === "https://example.com/ _blank noopener noreferrer", `links: ${inert.https}`);
  lib.check((await page.evaluate(() => window.__pwned)) === undefined && dialogs === 0, "answer code ran");

  step("a create_file plan is refused in its dialog (Escape) and leaves no file");
  await fx.ask(page, ASK_CREATE);
  await page.waitForSelector("#chat-plan-dialog[open]", { timeout: 15000 });
  const planText = await page.textContent("#chat-plan-dialog");
  lib.check(planText.includes("create_file") && planText.includes("新建笔记.txt"), `plan dialog: ${planText}`);
  lib.check(/\d+ 秒后未确认将自动取消/.test(await page.textContent("#chat-plan-countdown")), "no countdown");
  lib.check(await page.evaluate(() => document.activeElement.id === "chat-plan-reject"), "plan dialog: focus not on 拒绝");
  await page.keyboard.press("Tab");
  lib.check(await page.evaluate(() => document.getElementById("chat-plan-dialog").contains(document.activeElement)),
            "focus left the plan dialog");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#chat-plan-dialog:not([open])", { state: "attached", timeout: 5000 });
  lib.check((await fx.lastAnswerEnded(page)) === "done", "the plan's turn did not end with done");
  const refusedRound = fx.providerRequests(tmp).filter((r) => r.body.includes("call-2")).pop();
  lib.check(refusedRound && refusedRound.body.includes("用户已拒绝执行该操作"), "the model was not told of the refusal");
  lib.check(!fs.existsSync(planned), "the refused plan created the file");

  step("停止 stops the text");
  await fx.ask(page, ASK_LONG);
  await page.waitForFunction(
    () => {
      const all = document.querySelectorAll("#chat-log article.chat-answer");
      const live = all[all.length - 1].querySelector(".chat-live");
      return live && live.textContent.length > 0;
    },
    null,
    { timeout: 15000 },
  );
  lib.check((await page.getAttribute("#chat-log", "aria-busy")) === "true", "chat log not busy while the turn runs");
  await page.click("#chat-stop");
  const lengthAt = async () =>
    page.evaluate(() => {
      const all = document.querySelectorAll("#chat-log article.chat-answer");
      return all[all.length - 1].querySelector(".chat-live").textContent.length;
    });
  const stoppedAt = await lengthAt();
  await page.waitForTimeout(1500);
  const later = await lengthAt();
  lib.check(later === stoppedAt && stoppedAt < longAnswer.length, `text went on after stop: ${stoppedAt} -> ${later}`);
  lib.check((await fx.lastAnswerEnded(page)) === "stopped", "the stopped answer is not marked stopped");
  lib.check((await page.getAttribute("#chat-log", "aria-busy")) === "false", "chat log still busy");
  lib.check(!(await page.$eval("#chat-send", (b) => b.disabled)), "send stays disabled after stop");
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join("; ")}`);
  lib.check(problems.outside.length === 0, `requests outside: ${problems.outside.join("; ")}`);
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (started) await started.close();
    if (provider) provider.stop();
  },
  lines: 60,
});
