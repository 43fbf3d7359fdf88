// Watched folders and the watcher's live change log: the last 100 entries, newest on top; an entry
// that arrives within 300 ms of the one before is left out.

import { call, describeError, on } from "./bridge.js";
import { $, el, setStatus } from "./ui.js";
import { appendPath } from "./indexing.js";

const SERVICE = "WatcherService";
const MAX_ENTRIES = 100;
const MIN_GAP_MS = 300;

const EVENT_TEXT = {
  created: "创建",
  modified: "修改",
  deleted: "删除",
  renamed: "重命名",
  WATCH: "添加监控",
  UNWATCH: "移除监控",
  START: "启动",
  STOP: "停止",
  POPULATE: "挂载子目录",
  CREATE_DIR: "新目录",
  BACKFILL: "补推",
  FILTERED: "已过滤",
  ERROR: "错误",
  DEBUG: "调试",
};

let logEl, stateEl;
let entries = []; // oldest first, at most MAX_ENTRIES
let lastAccepted = -Infinity;
let started = false;

function entryNode(e) {
  const event = String(e.event || "");
  return el(
    "li",
    null,
    el("span", { className: "time" }, e.time || ""),
    el("span", { className: `event ${event}` }, EVENT_TEXT[event] || event),
    el("span", { className: "path" }, e.path || "", e.message ? el("small", null, e.message) : null),
  );
}

function renderAll() {
  const frag = document.createDocumentFragment();
  for (let i = entries.length - 1; i >= 0; i--) frag.append(entryNode(entries[i]));
  if (!entries.length) frag.append(el("li", { className: "empty" }, "暂无变更记录"));
  logEl.replaceChildren(frag);
}

function onChange(entry) {
  if (!entry || typeof entry !== "object") return;
  const now = performance.now();
  if (now - lastAccepted < MIN_GAP_MS) return;
  lastAccepted = now;
  entries.push(entry);
  const empty = logEl.querySelector("li.empty");
  if (empty) empty.remove();
  logEl.prepend(entryNode(entry));
  if (entries.length > MAX_ENTRIES) {
    entries.splice(0, entries.length - MAX_ENTRIES);
    while (logEl.children.length > MAX_ENTRIES) logEl.lastElementChild.remove();
  }
}

export async function refreshLog() {
  try {
    const logs = await call(SERVICE, "GetWatcherLogs");
    entries = Array.isArray(logs) ? logs.slice(-MAX_ENTRIES) : [];
    renderAll();
  } catch (e) {
    stateEl.textContent = describeError(e, "读取监控日志");
  }
}

async function chooseFolder() {
  try {
    const folder = await call(SERVICE, "SelectFolderWithTitle", "选择要监控的文件夹");
    if (folder) appendPath($("watch-path"), folder);
  } catch (e) {
    stateEl.textContent = `${describeError(e, "打开文件夹对话框")} 请直接在输入框中填写路径。`;
    $("watch-path").focus();
  }
}

async function startWatcher() {
  await call(SERVICE, "Start");
  started = true;
}

async function addWatch() {
  const roots = $("watch-path").value.split(";").map((s) => s.trim()).filter(Boolean);
  if (!roots.length) {
    stateEl.textContent = "请先填写或选择要监控的文件夹。";
    $("watch-path").focus();
    return;
  }
  const btn = $("watch-add");
  btn.disabled = true;
  try {
    for (const root of roots) await call(SERVICE, "AddWatch", root);
    // A folder added while the watcher is stopped is only watched from the next start.
    if (!started) await startWatcher();
    stateEl.textContent = `正在监控：${roots.join("；")}`;
    setStatus("已添加监控目录");
  } catch (e) {
    stateEl.textContent = describeError(e, "添加监控");
  } finally {
    btn.disabled = false;
  }
}

async function start() {
  try {
    await startWatcher();
    stateEl.textContent = "监控已启动";
  } catch (e) {
    stateEl.textContent = describeError(e, "启动监控");
  }
}

async function stop() {
  try {
    await call(SERVICE, "Stop");
    started = false;
    stateEl.textContent = "监控已停止";
  } catch (e) {
    stateEl.textContent = describeError(e, "停止监控");
  }
}

export function initWatcher() {
  logEl = $("watch-log");
  stateEl = $("watch-state");
  $("watch-choose").addEventListener("click", chooseFolder);
  $("watch-add").addEventListener("click", addWatch);
  $("watch-path").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      addWatch();
    }
  });
  $("watch-start").addEventListener("click", start);
  $("watch-stop").addEventListener("click", stop);
  $("watch-refresh").addEventListener("click", refreshLog);
  on("watcher:change", onChange);
  renderAll();
  refreshLog();
}
