// The assistant's screen: one conversation, sent whole with each question; the turn's status lines,
// its answer typed out piece by piece, then rendered once as Markdown with its "[来源N]" labels as
// buttons that open the cited files, the sources listed below, feedback and "存入知识库".
//
// Events of a turn are told apart by "streamId". The program may send a turn's first events before
// ChatStream's answer reaches the page, so events of an id not known yet wait until it is.
// Model text never becomes markup: chunks are text nodes, the finished answer goes through the
// DOM-building renderer of the preview pane (raw HTML stays text, links only http and https).

import { call, describeError, explainError, hasService, on } from "./bridge.js";
import { $, baseName, el, folderOf, setStatus, showTab } from "./ui.js";
import { detailNode, explain } from "./messages.js";
import { consentState, openDialog } from "./privacy.js";
import { renderMarkdown } from "./preview.js";
import { initChatPlans, refusePendingPlans } from "./chat_plan.js";
import { initChatWiki, saveAnswer } from "./chat_wiki.js";

const AI = "AIService";
const PRIVACY = "PrivacyService";
const EARLY_MAX = 200; // events kept for ids not known yet

const LABEL = /\[来源\s*(\d+)\]/g;

let log, input, sendBtn, stopBtn, statusLine;
let conversation = []; // {role, content}, oldest first
let turn = null; // the running turn: {id, stopped, text, v2, entry parts}
let early = []; // [{name, payload}] of ids not known yet
let aiConsented = null; // null until asked

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

// ---- Sending ----

async function ensureConsent() {
  if (aiConsented) return true;
  if (!hasService(PRIVACY)) return true; // the program decides; nothing to ask here
  try {
    const status = await call(PRIVACY, "GetStatus");
    aiConsented = Boolean(status && status.ai_consented);
  } catch {
    aiConsented = false;
  }
  if (aiConsented) return true;
  const agreed = await askConsent();
  if (!agreed) return false;
  try {
    await call(PRIVACY, "ConsentFeature", "ai");
    aiConsented = true;
    return true;
  } catch (e) {
    setChatStatus(describeError(e, "同意使用 AI 助手"));
    return false;
  }
}

function askConsent() {
  const dialog = $("chat-consent-dialog");
  return new Promise((resolve) => {
    const done = (value) => {
      dialog.removeEventListener("close", onClose);
      accept.removeEventListener("click", onAccept);
      cancel.removeEventListener("click", onCancel);
      if (dialog.open) dialog.close();
      input.focus();
      resolve(value);
    };
    const accept = $("chat-consent-accept");
    const cancel = $("chat-consent-cancel");
    const onAccept = () => done(true);
    const onCancel = () => done(false);
    const onClose = () => done(false); // Escape
    accept.addEventListener("click", onAccept);
    cancel.addEventListener("click", onCancel);
    dialog.addEventListener("close", onClose);
    dialog.showModal();
    accept.focus();
  });
}

async function send() {
  if (turn) return;
  const question = input.value;
  if (!question.trim()) {
    setChatStatus("请输入要询问的问题");
    return;
  }
  // The turn is taken before the consent question, so a second Enter cannot send twice.
  turn = { id: "", stopped: false, text: "", v2: false, pending: true };
  setBusy(true);
  if (!(await ensureConsent())) {
    turn = null;
    setBusy(false);
    setChatStatus("未同意使用 AI 助手，问题没有发送");
    return;
  }
  input.value = "";
  conversation.push({ role: "user", content: question });
  const intro = $("chat-intro");
  if (intro) intro.remove();
  addQuestion(question);
  openAnswer(turn);
  setChatStatus("正在提问…");
  const mine = turn;
  let id;
  try {
    id = await call(AI, "ChatStream", { messages: conversation });
  } catch (e) {
    if (turn !== mine) return;
    failTurn(mine, explainError(e, "提问"));
    return;
  }
  if (turn !== mine) return;
  mine.id = String(id || "");
  mine.pending = false;
  mine.entry.dataset.streamId = mine.id;
  if (mine.stopped) {
    cancelStream(mine.id);
    return;
  }
  const held = early.filter((e) => e.payload.streamId === mine.id);
  early = [];
  for (const e of held) handle(mine, e.name, e.payload);
}

function cancelStream(id) {
  if (!id) return;
  call(AI, "CancelChatStream", id).catch(() => {});
}

function stop() {
  const t = turn;
  if (!t || !t.parts) return;
  t.stopped = true;
  cancelStream(t.id);
  // A plan the turn waits on is refused: the stopped turn must change nothing.
  refusePendingPlans();
  t.parts.status.hidden = true;
  t.parts.body.append(el("p", { className: "chat-note" }, "已停止"));
  conversation.pop(); // the question got no answer
  endTurn(t, "stopped");
  setChatStatus("已停止回答");
}

// ---- Events ----

function route(name, payload) {
  if (!payload || typeof payload !== "object") return;
  const id = String(payload.streamId || "");
  if (!id) return;
  if (turn && turn.id === id) {
    handle(turn, name, payload);
  } else if (turn && turn.pending) {
    early.push({ name, payload });
    if (early.length > EARLY_MAX) early.shift();
  }
}

function handle(t, name, p) {
  if (t !== turn || t.stopped) return;
  switch (name) {
    case "ai-stream-status":
      if (!t.v2) showStatus(t, String(p.status || ""));
      break;
    case "ai-stream-status-v2":
      t.v2 = true;
      showStatus(t, String(p.message || ""));
      break;
    case "ai-stream-chunk": {
      const piece = String(p.content || "");
      const follow = atBottom();
      t.text += piece;
      t.parts.live.append(document.createTextNode(piece));
      t.parts.live.hidden = false;
      if (follow) log.scrollTop = log.scrollHeight;
      break;
    }
    case "ai-stream-done":
      finishTurn(t, p);
      break;
    case "ai-stream-error":
      failTurn(t, String(p.error || ""));
      break;
    default:
  }
}

function showStatus(t, text) {
  if (!text) return;
  t.parts.status.textContent = text;
  t.parts.status.hidden = false;
  setChatStatus(text);
}

// ---- The conversation on screen ----

// Whether the log shows its end: new text then keeps it in view, unless the user scrolled up to read.
function atBottom() {
  return log.scrollHeight - log.scrollTop - log.clientHeight < 40;
}

function addQuestion(text) {
  const q = el("div", { className: "chat-question" }, el("span", { className: "visually-hidden" }, "我："));
  q.append(el("p", { className: "chat-question-text" }, text));
  log.append(q);
  q.scrollIntoView({ block: "nearest" });
}

function openAnswer(t) {
  const entry = el("article", { className: "chat-answer", "aria-busy": "true", "aria-label": "助手的回答" });
  const status = el("p", { className: "chat-turn-status", hidden: true });
  const live = el("div", { className: "chat-live", hidden: true });
  const body = el("div", { className: "chat-body" }, status, live);
  entry.append(body);
  t.entry = entry;
  t.parts = { status, live, body };
  log.append(entry);
  entry.scrollIntoView({ block: "nearest" });
}

function endTurn(t, state) {
  t.entry.dataset.state = state;
  t.entry.setAttribute("aria-busy", "false");
  if (turn === t) turn = null;
  setBusy(false);
}

// The turn's error as the program words it, its technical cause in plain words, the cause as the
// program gave it one click away. `why` is the error's text, or its {text, detail} already explained.
function failTurn(t, why) {
  t.parts.status.hidden = true;
  const { text, detail } = typeof why === "string" ? explain(why) : why;
  const box = el("div", { className: "chat-error", role: "alert" }, el("p", { className: "chat-error-text" }, text));
  if (detail) box.append(detailNode(detail));
  t.parts.body.append(box);
  conversation.pop();
  endTurn(t, "error");
  setChatStatus("回答失败");
}

// "[来源N]" of the shown answer renumbered as the turn's final selection says.
export function applyRemap(text, remap) {
  if (!Array.isArray(remap)) return text;
  return text.replace(LABEL, (label, n) => {
    const k = Number(n);
    if (k >= 1 && k <= remap.length && Number(remap[k - 1]) >= 0) return `[来源${Number(remap[k - 1]) + 1}]`;
    return label;
  });
}

async function openSource(path, inFolder) {
  try {
    await call("SearchService", inFolder ? "OpenFolder" : "OpenFile", path);
    setStatus(inFolder ? `已打开文件夹 ${folderOf(path)}` : `已打开 ${baseName(path)}`);
  } catch (e) {
    const { text, detail } = explainError(e, inFolder ? "打开文件夹" : "打开");
    setStatus(text, detail);
  }
}

function sourceButton(label, ref, className) {
  const path = String(ref.source_file || "");
  const b = el(
    "button",
    { type: "button", className, title: `${path}（Ctrl+单击打开所在文件夹）`, "aria-label": `${label}：打开 ${baseName(path)}` },
    label,
  );
  b.dataset.path = path;
  b.addEventListener("click", (ev) => openSource(path, ev.ctrlKey || ev.metaKey));
  b.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      openSource(path, true);
    }
  });
  return b;
}

// Replaces each "[来源N]" in the rendered text (outside code and links) by a button when N names a
// reference with a file.
function linkCitations(root, byNumber) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement && n.parentElement.closest("code, pre, a")) continue;
    LABEL.lastIndex = 0;
    if (LABEL.test(n.data)) nodes.push(n);
  }
  for (const node of nodes) {
    const frag = document.createDocumentFragment();
    const text = node.data;
    let last = 0;
    LABEL.lastIndex = 0;
    for (let m = LABEL.exec(text); m; m = LABEL.exec(text)) {
      const ref = byNumber.get(Number(m[1]));
      if (!ref) continue;
      if (m.index > last) frag.append(text.slice(last, m.index));
      frag.append(sourceButton(`[来源${Number(m[1])}]`, ref, "chat-cite"));
      last = LABEL.lastIndex;
    }
    if (last === 0) continue;
    if (last < text.length) frag.append(text.slice(last));
    node.replaceWith(frag);
  }
}

function finishTurn(t, p) {
  const refs = Array.isArray(p.references) ? p.references.filter((r) => r && typeof r === "object") : [];
  const answer = applyRemap(t.text, p.referenceRemap);
  const byNumber = new Map();
  for (const r of refs) {
    if (Number.isInteger(r.index) && r.source_file) byNumber.set(r.index + 1, r);
  }
  const follow = atBottom();
  const md = renderMarkdown(answer);
  md.classList.add("chat-markdown");
  linkCitations(md, byNumber);
  t.parts.status.hidden = true;
  t.parts.live.replaceWith(md);

  if (byNumber.size) {
    const list = el("ol", { className: "chat-sources", "aria-label": "引用来源" });
    for (const [n, r] of [...byNumber.entries()].sort((a, b) => a[0] - b[0])) {
      const li = el("li");
      li.append(sourceButton(`[来源${n}] ${baseName(r.source_file)}`, r, "chat-source"));
      li.append(el("span", { className: "muted chat-source-folder" }, folderOf(r.source_file)));
      list.append(li);
    }
    t.parts.body.append(el("h3", { className: "chat-sources-title" }, "来源"), list);
  }
  t.parts.body.append(answerActions(answer));
  if (follow) log.scrollTop = log.scrollHeight;
  conversation.push({ role: "assistant", content: answer });
  endTurn(t, "done");
  setChatStatus("回答完成");
}

function answerActions(answer) {
  const note = el("p", { className: "chat-action-note", role: "status", "aria-live": "polite" });
  const like = el("button", { type: "button", className: "chat-feedback", "aria-label": "有帮助", title: "有帮助" }, "👍");
  const dislike = el("button", { type: "button", className: "chat-feedback", "aria-label": "没有帮助", title: "没有帮助" }, "👎");
  like.dataset.action = "like";
  dislike.dataset.action = "dislike";
  const feedback = async (action) => {
    like.disabled = true;
    dislike.disabled = true;
    try {
      await call(AI, "RecordAnswerFeedback", action);
      note.textContent = "感谢反馈";
      (action === "like" ? like : dislike).setAttribute("aria-pressed", "true");
    } catch (e) {
      note.textContent = errorText(e);
      like.disabled = false;
      dislike.disabled = false;
    }
  };
  like.addEventListener("click", () => feedback("like"));
  dislike.addEventListener("click", () => feedback("dislike"));
  const save = el("button", { type: "button", className: "chat-save" }, "存入知识库");
  save.addEventListener("click", () => saveAnswer(answer, note, save));
  return el("div", { className: "chat-actions" }, like, dislike, save, note);
}

// ---- State of the form ----

function setChatStatus(text) {
  statusLine.textContent = text;
}

function setBusy(on) {
  log.setAttribute("aria-busy", on ? "true" : "false");
  sendBtn.disabled = on;
  stopBtn.disabled = !on;
  $("panel-chat").dataset.busy = on ? "true" : "false";
  // The stop button is only reachable while there is something to stop; keep focus in the form.
  if (!on && document.activeElement === stopBtn) input.focus();
}

export function focusChat() {
  if (!input) return;
  input.focus();
  renderIntro();
}

// A question from the search page: the assistant's screen with the question ready to send.
export function askAssistant(question) {
  if (!input) return;
  showTab("chat");
  if (!turn) input.value = question;
  input.focus();
}

// ---- What the screen says before the first question ----

const SEMANTIC = "vector";
let introSeq = 0;

// Where the semantic plugin stands: "consent" (plugins wait for the privacy policy), "missing",
// "stopped", "ready", or "unknown" when the program cannot say.
async function semanticState() {
  if (consentState() !== "consented") return { state: "consent", name: "" };
  if (!hasService("PluginInstallService")) return { state: "unknown", name: "" };
  let rows;
  try {
    rows = (await call("PluginInstallService", "ListPlugins")) || [];
  } catch {
    return { state: "unknown", name: "" };
  }
  const row = rows.find((r) => r && r.Plugin && r.Plugin.id === SEMANTIC);
  if (!row) return { state: "missing", name: "" };
  const name = row.Plugin.name || "";
  let port = 0;
  try {
    port = hasService("PluginService") ? Number(await call("PluginService", "GetVectorPluginHealthPort")) || 0 : 0;
  } catch {
    port = 0;
  }
  return { state: row.State === 2 && port > 0 ? "ready" : "stopped", name };
}

function goButton(label, action) {
  const b = el("button", { type: "button" }, label);
  b.addEventListener("click", action);
  return b;
}

const WITHOUT_PLUGIN = "不装插件也能用：文件名与路径搜索、文件预览、索引与目录监控。";

function introContent({ state, name }) {
  const plugin = `「${name || "墨渊阁"}」`;
  switch (state) {
    case "consent":
      return [
        el("h3", null, "AI 助手在同意隐私政策后才能使用"),
        el("p", null, "助手要用到插件，插件只在你同意隐私政策后才会运行。"),
        el("p", { className: "muted" }, WITHOUT_PLUGIN.replace("不装插件也能用", "同意之前也能用")),
        el("div", { className: "chat-intro-actions" }, goButton("查看隐私政策", openDialog)),
      ];
    case "missing":
      return [
        el("h3", null, "AI 助手需要「墨渊阁」语义搜索插件"),
        el("p", null, "助手通过「墨渊阁」插件连接你设置的大模型：先在本机检索相关文件，再回答问题并注明来源。这台电脑还没有安装这个插件。"),
        el("ol", null, el("li", null, "在「插件商城」安装「墨渊阁」，它会自动启动；"), el("li", null, "在「设置 → AI 模型」中添加一个对话模型并测试连接。")),
        el("p", { className: "muted" }, WITHOUT_PLUGIN),
        el(
          "div",
          { className: "chat-intro-actions" },
          goButton("打开插件商城", () => showTab("store")),
          goButton("去搜索文件", () => showTab("search")),
        ),
      ];
    case "stopped":
      return [
        el("h3", null, `语义搜索插件${plugin}没有在运行`),
        el("p", null, `助手通过${plugin}回答问题。插件已经安装，但现在没有运行或还没准备好，请在「插件」页启动它。`),
        el("p", { className: "muted" }, WITHOUT_PLUGIN),
        el("div", { className: "chat-intro-actions" }, goButton("打开插件页", () => showTab("plugins"))),
      ];
    case "ready":
      return [
        el("h3", null, "向 AI 助手提问"),
        el("p", null, "助手先在本机检索与问题相关的文件，再回答并注明来源；要新建或删除文件时，会先请你确认。"),
      ];
    default:
      return [
        el("h3", null, "向 AI 助手提问"),
        el("p", null, "助手需要「墨渊阁」语义搜索插件（在「插件商城」安装）和一个对话模型（在「设置 → AI 模型」中添加）。"),
        el("p", { className: "muted" }, WITHOUT_PLUGIN),
      ];
  }
}

async function renderIntro() {
  if (!log) return;
  const mine = ++introSeq;
  const found = await semanticState();
  if (mine !== introSeq) return;
  let intro = $("chat-intro");
  if (conversation.length > 0 || turn) {
    if (intro) intro.remove();
    return;
  }
  if (!intro) {
    intro = el("section", { className: "chat-intro", id: "chat-intro", "aria-label": "使用说明" });
    log.prepend(intro);
  }
  intro.dataset.state = found.state;
  intro.replaceChildren(...introContent(found));
}

export function initChat() {
  const tab = $("tab-chat");
  tab.hidden = !hasService(AI);
  initChatWiki();
  if (!hasService(AI)) return;
  log = $("chat-log");
  input = $("chat-input");
  sendBtn = $("chat-send");
  stopBtn = $("chat-stop");
  statusLine = $("chat-state");
  sendBtn.addEventListener("click", send);
  stopBtn.addEventListener("click", stop);
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || ev.shiftKey || ev.isComposing || ev.keyCode === 229) return;
    ev.preventDefault();
    send();
  });
  for (const name of ["ai-stream-start", "ai-stream-status", "ai-stream-status-v2", "ai-stream-chunk", "ai-stream-done", "ai-stream-error"]) {
    on(name, (payload) => route(name, payload));
  }
  initChatPlans();
  setBusy(false);
  renderIntro();
  document.addEventListener("pelora:consent", renderIntro);
}
