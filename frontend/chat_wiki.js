// Keeping an answer in a knowledge base ("存入知识库"), the choice when a similar document exists
// (覆盖, 追加, 另存为新文档, 取消) and the knowledge-base creation view, which "kb:open-create" and
// an answer without any knowledge base open.
//
// A failed save is never repeated by the page: a write that timed out may still have landed in the
// plugin, and saving again with no mode brings it back as a similar document for the user to decide.

import { call, describeError, hasService, on } from "./bridge.js";
import { $, setStatus } from "./ui.js";

const AI = "AIService";
const PLUGIN = "PluginService";
const SEMANTIC_PLUGIN = "vector";

const TIMEOUT_HINT = "（写入超时，文档可能已经保存；再次存入时会先检查知识库中是否已有这篇文档。）";

let createNote = null; // where the creation view reports back to, besides the status line

function errorText(e) {
  if (e && e.missing) return describeError(e, "存入知识库");
  return e && e.message ? e.message : String(e);
}

function timedOut(text) {
  return text.includes("知识库响应超时") || text.includes("hook execution timeout");
}

function kbLabel(r) {
  return r.kbName || r.kbId || "";
}

// Opens `dialog` modally; resolves with the value of the button pressed, or null on Escape.
function choose(dialog, buttons) {
  const back = document.activeElement;
  return new Promise((resolve) => {
    const cleanup = [];
    const done = (value) => {
      for (const off of cleanup) off();
      if (dialog.open) dialog.close();
      if (back && back.isConnected) back.focus();
      resolve(value);
    };
    for (const [button, value] of buttons) {
      const h = () => done(value);
      button.addEventListener("click", h);
      cleanup.push(() => button.removeEventListener("click", h));
    }
    const onCancel = (ev) => {
      ev.preventDefault();
      done(null);
    };
    dialog.addEventListener("cancel", onCancel);
    cleanup.push(() => dialog.removeEventListener("cancel", onCancel));
    dialog.showModal();
    buttons[buttons.length - 1][0].focus();
  });
}

async function askConflict(r) {
  const existing = r.existing || r;
  const score = Number(existing.score || r.score) || 0;
  $("wiki-conflict-doc").textContent = existing.title || r.title || "";
  $("wiki-conflict-kb").textContent = kbLabel(r);
  $("wiki-conflict-score").textContent = `${Math.round(score * 100)}%`;
  const dialog = $("wiki-conflict-dialog");
  dialog.dataset.docId = r.docId || "";
  return choose(dialog, [
    [$("wiki-conflict-overwrite"), "overwrite"],
    [$("wiki-conflict-append"), "append"],
    [$("wiki-conflict-new"), "new"],
    [$("wiki-conflict-cancel"), null],
  ]);
}

async function show(r, content, note) {
  const status = r && r.status;
  switch (status) {
    case "created":
      note.textContent = `已存入知识库「${kbLabel(r)}」：${r.title || ""}`;
      return;
    case "updated":
      note.textContent = `已更新知识库「${kbLabel(r)}」中的文档：${r.title || ""}`;
      return;
    case "need_kb":
      note.textContent = "还没有知识库：请先新建一个知识库，再存入这条回答。";
      openCreate(note);
      return;
    case "conflict": {
      note.textContent = "知识库中已有相似文档，请选择处理方式。";
      const mode = await askConflict(r);
      if (!mode) {
        note.textContent = "已取消存入";
        return;
      }
      note.textContent = "正在存入知识库…";
      // The similar document lives in its own knowledge base: overwrite and append must reach it there.
      const next = await call(AI, "SinkWiki", { content, mode, docId: r.docId || "", kbId: r.kbId || "" });
      await show(next, content, note);
      return;
    }
    default:
      note.textContent = `知识库返回了未知的结果：${status || ""}`;
  }
}

export async function saveAnswer(content, note, button) {
  button.disabled = true;
  note.textContent = "正在存入知识库…";
  try {
    const r = await call(AI, "SinkWiki", { content });
    await show(r, content, note);
  } catch (e) {
    const text = errorText(e);
    note.textContent = timedOut(text) ? `${text}${TIMEOUT_HINT}` : text;
  } finally {
    button.disabled = false;
  }
}

// ---- The knowledge-base creation view ----

function setCreateError(text) {
  const p = $("kb-create-error");
  p.textContent = text;
  p.hidden = !text;
}

export function openCreate(note = null) {
  const dialog = $("kb-create-dialog");
  createNote = note;
  setCreateError("");
  $("kb-create-name").value = "";
  if (!dialog.open) {
    openCreate.back = document.activeElement;
    dialog.showModal();
  }
  $("kb-create-name").focus();
}

function closeCreate() {
  const dialog = $("kb-create-dialog");
  if (dialog.open) dialog.close();
  const back = openCreate.back;
  openCreate.back = null;
  if (back && back.isConnected) back.focus();
}

async function submitCreate() {
  const submit = $("kb-create-submit");
  if (submit.disabled) return;
  // The plugin judges the name; its refusal is shown as it is.
  const name = $("kb-create-name").value.trim();
  submit.disabled = true;
  setCreateError("");
  let reply;
  try {
    reply = await call(PLUGIN, "TriggerHook", SEMANTIC_PLUGIN, "rag.create_kb", JSON.stringify({ name }));
  } catch (e) {
    submit.disabled = false;
    setCreateError(describeError(e, "新建知识库"));
    return;
  }
  submit.disabled = false;
  let parsed = null;
  try {
    parsed = typeof reply === "string" ? JSON.parse(reply) : reply;
  } catch {
    parsed = null;
  }
  if (!parsed || typeof parsed !== "object") {
    setCreateError("新建知识库失败：插件的回复无法识别");
    return;
  }
  if (parsed.error) {
    setCreateError(String(parsed.error));
    return;
  }
  const done = `已新建知识库「${name}」`;
  if (createNote) createNote.textContent = `${done}，可以再次存入。`;
  createNote = null;
  setStatus(done);
  closeCreate();
}

export function initChatWiki() {
  const dialog = $("kb-create-dialog");
  dialog.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    closeCreate();
  });
  $("kb-create-cancel").addEventListener("click", closeCreate);
  $("kb-create-submit").addEventListener("click", submitCreate);
  $("kb-create-name").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.isComposing) {
      ev.preventDefault();
      submitCreate();
    }
  });
  if (hasService(PLUGIN)) on("kb:open-create", () => openCreate());
}
