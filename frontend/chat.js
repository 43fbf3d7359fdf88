// The assistant's screen: one conversation, sent whole with each question; the turn's status lines,
// its answer typed out piece by piece, then rendered once as Markdown with its "[来源N]" labels as
// buttons that open the cited files, the sources listed below, feedback and "存入知识库".
//
// Events of a turn are told apart by "streamId". The program may send a turn's first events before
// ChatStream's answer reaches the page, so events of an id not known yet wait until it is.
// Model text never becomes markup: chunks are text nodes, the finished answer goes through the
// DOM-building renderer of the preview pane (raw HTML stays text, links only http and https).

import { call, describeError, hasService, on } from "./bridge.js";
import { $, baseName, el, folderOf, setStatus } from "./ui.js";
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
  addQuestion(question);
  openAnswer(turn);
  setChatStatus("正在提问…");
  const mine = turn;
  let id;
  try {
    id = await call(AI, "ChatStream", { messages: conversation });
  } catch (e) {
    if (turn !== mine) return;
    failTurn(mine, describeError(e, "提问"));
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

function failTurn(t, text) {
  t.parts.status.hidden = true;
  t.parts.body.append(el("p", { className: "chat-error", role: "alert" }, text));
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
    setStatus(describeError(e, inFolder ? "打开文件夹" : "打开"));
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
  if (input) input.focus();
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
}
