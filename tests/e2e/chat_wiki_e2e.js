#!/usr/bin/env node
// End-to-end test of keeping answers in a knowledge base, against the real program in browser-bridge
// mode, in headless Chromium. The semantic plugin "vector" is a copy of tools/test_plugin with an
// in-memory knowledge base; the chat model is tools/fake_provider answering from a script.
//   the model's open_ui "knowledge.create" opens the creation view ("kb:open-create"), Escape closes
//   it; no knowledge base: "存入知识库" -> need_kb -> the creation view (the plugin's error shown as it
//   is, then a name) makes one -> save again -> created; a similar second answer -> the conflict
//   dialog (Escape cancels) -> 追加 -> updated, the document holds both answers around "---".
//
// usage: node chat_wiki_e2e.js <program> --test-plugin <test_plugin> --fake-provider <fake_provider>
//        [--screenshot <file>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const fx = require("./chat_fixture");
const lib = fx.lib;

const usage = "node chat_wiki_e2e.js <program> --test-plugin <test_plugin> --fake-provider <fake_provider> [--screenshot <file>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [testPlugin, fakeProvider] } = lib.begin(usage, "--screenshot", ["--test-plugin", "--fake-provider"]);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelora-wiki-e2e-"));
const dataRoot = path.join(tmp, "data-root");
const home = path.join(tmp, "home");
fs.mkdirSync(home, { recursive: true });

const ASK_OPEN = "打开新建知识库的界面";
const ASK_FIRST = "整理第一份周报";
const ASK_SECOND = "整理第二份周报";
const body =
  "本周完成了检索模块的重构，修复了三个缺陷，索引速度提升了两成。" +
  "下周计划继续优化语义搜索的召回率，并补充使用文档与示例，同时准备版本发布。";
const firstAnswer = `## 周报\n${body}`;
const secondAnswer = `## 周报\n${body}另外补充了测试。`;
const script = {
  rules: [
    {
      match: ASK_OPEN,
      replies: [
        {
          finish_reason: "tool_calls",
          tool_calls: [{ id: "ui-1", type: "function", function: { name: "open_ui", arguments: '{"action":"knowledge.create"}' } }],
        },
        { finish_reason: "stop", reply: "已为你打开新建知识库的界面。" },
      ],
    },
    { match: ASK_FIRST, replies: [{ finish_reason: "stop", reply: firstAnswer }] },
    { match: ASK_SECOND, replies: [{ finish_reason: "stop", reply: secondAnswer }] },
  ],
};

const steps = lib.steps();
const step = steps.step;
let started = null;
let provider = null;

const lastNote = (page) =>
  page.evaluate(() => {
    const all = document.querySelectorAll("#chat-log article.chat-answer");
    return all[all.length - 1].querySelector(".chat-action-note").textContent;
  });

async function waitNote(page, re, timeout = 15000) {
  await page.waitForFunction(
    (src) => {
      const all = document.querySelectorAll("#chat-log article.chat-answer");
      const note = all[all.length - 1].querySelector(".chat-action-note");
      return note && new RegExp(src).test(note.textContent);
    },
    re.source,
    { timeout },
  );
  return lastNote(page);
}

const hook = (page, event, payload) =>
  page.evaluate(
    async ([e, p]) => JSON.parse(await window.pelora.call("PluginService", "TriggerHook", "vector", e, JSON.stringify(p))),
    [event, payload],
  );

async function main() {
  provider = await fx.startProvider(fakeProvider, script, tmp);
  fx.addVectorPlugin(dataRoot, testPlugin, provider.port);
  const env = lib.programEnv(tmp, dataRoot, home, { HOME: home });
  started = lib.session(program, env, path.join(tmp, "program.log"));
  const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1100, height: 800 } });

  step("consent; the plugin answers with no knowledge base");
  await fx.consent(page);
  await fx.waitVector(page);
  lib.check((await hook(page, "rag.list_kb", {})).kbs.length === 0, "a knowledge base exists already");

  step("the model asks for the creation view: it opens, Escape closes it");
  await page.click("#tab-chat");
  await fx.ask(page, ASK_OPEN);
  await page.waitForSelector("#chat-consent-dialog[open]", { timeout: 5000 });
  await page.click("#chat-consent-accept");
  await page.waitForSelector("#kb-create-dialog[open]", { timeout: 15000 });
  lib.check(await page.evaluate(() => document.activeElement.id === "kb-create-name"), "focus not in the name field");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#kb-create-dialog:not([open])", { state: "attached", timeout: 5000 });
  lib.check((await fx.lastAnswerEnded(page)) === "done", "the open_ui answer did not end with done");
  lib.check((await hook(page, "rag.list_kb", {})).kbs.length === 0, "Escape created a knowledge base");

  step("an answer; 存入知识库 finds no knowledge base and opens the creation view");
  await fx.ask(page, ASK_FIRST);
  lib.check((await fx.lastAnswerEnded(page)) === "done", "the first answer did not end with done");
  const saveLast = () =>
    page.evaluate(() => {
      const all = document.querySelectorAll("#chat-log article.chat-answer");
      all[all.length - 1].querySelector(".chat-save").click();
    });
  await saveLast();
  await page.waitForSelector("#kb-create-dialog[open]", { timeout: 15000 });
  lib.check(/还没有知识库/.test(await lastNote(page)), `note: ${await lastNote(page)}`);
  lib.check(await page.evaluate(() => document.activeElement.id === "kb-create-name"), "focus not in the name field");

  step("the plugin's error is shown as it is; a name makes the knowledge base");
  await page.click("#kb-create-submit");
  await page.waitForSelector("#kb-create-error:not([hidden])", { timeout: 10000 });
  const refused = await page.textContent("#kb-create-error");
  lib.check(refused === "知识库名称不能为空", `error shown: ${refused}`);
  await page.fill("#kb-create-name", "工作笔记");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#kb-create-dialog:not([open])", { state: "attached", timeout: 10000 });
  lib.check(/已新建知识库「工作笔记」/.test(await lastNote(page)), `note: ${await lastNote(page)}`);
  const kbs = (await hook(page, "rag.list_kb", {})).kbs;
  lib.check(kbs.length === 1 && kbs[0].name === "工作笔记", `knowledge bases: ${JSON.stringify(kbs)}`);

  step("save again: created");
  await saveLast();
  const created = await waitNote(page, /已存入知识库/);
  lib.check(created === "已存入知识库「工作笔记」：周报", `note: ${created}`);

  step("a similar answer: conflict; Escape cancels; 追加 updates");
  await fx.ask(page, ASK_SECOND);
  lib.check((await fx.lastAnswerEnded(page)) === "done", "the second answer did not end with done");
  await saveLast();
  await page.waitForSelector("#wiki-conflict-dialog[open]", { timeout: 15000 });
  const conflict = await page.textContent("#wiki-conflict-body");
  lib.check(conflict.includes("「周报」") && conflict.includes("工作笔记") && /相似度 \d+%/.test(conflict), `conflict: ${conflict}`);
  lib.check(await page.evaluate(() => document.getElementById("wiki-conflict-dialog").contains(document.activeElement)),
            "focus is not in the conflict dialog");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#wiki-conflict-dialog:not([open])", { state: "attached", timeout: 5000 });
  lib.check((await waitNote(page, /取消/)) === "已取消存入", "Escape did not cancel");
  await saveLast();
  await page.waitForSelector("#wiki-conflict-dialog[open]", { timeout: 15000 });
  await page.click("#wiki-conflict-append");
  const updated = await waitNote(page, /已更新/);
  lib.check(updated === "已更新知识库「工作笔记」中的文档：周报", `note: ${updated}`);
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("the document holds both answers around the separator");
  const found = await hook(page, "rag.search_all", { query: "周报", top_k: 5, min_score: 0 });
  lib.check(found.chunks.length === 1, `documents: ${JSON.stringify(found.chunks)}`);
  const doc = await hook(page, "rag.get_document_content", { kb_id: found.chunks[0].kb_id, doc_id: found.chunks[0].doc_id });
  lib.check(doc.content === `${firstAnswer}\n\n---\n\n${secondAnswer}`, `document: ${JSON.stringify(doc.content)}`);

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
