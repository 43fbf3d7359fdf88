// Indexing: the folders to index, the run itself, the index status and the per-file progress
// that plugins report through "index:progress".

import { call, describeError, on } from "./bridge.js";
import { $, baseName, formatDuration, setStatus } from "./ui.js";
import { openDialog } from "./privacy.js";

const SERVICE = "IndexService";
const POLL_MS = 1000;
const CODE_NO_CONSENT = 6;

const STATUS_TEXT = {
  rebuilding: "正在建立索引…",
  recovering: "上次未正常退出，正在核对监控的文件夹…",
  loading: "正在建立全文索引…",
  idle: "索引就绪",
  initializing: "尚未建立索引",
};

const STAGE_TEXT = {
  queued: "排队中",
  parsing: "解析中",
  extracting: "提取文本",
  ocr: "文字识别",
  embedding: "向量化",
  indexing: "写入索引",
  done: "完成",
  completed: "完成",
  failed: "失败",
  error: "失败",
  skipped: "已跳过",
};

let box, stateEl, bar, detail, fileProgress, startBtn;
let running = false;
let pollTimer = 0;

function setState(state, text, progress) {
  box.dataset.state = state;
  stateEl.textContent = text;
  if (progress === null) {
    bar.removeAttribute("value"); // indeterminate while the walk runs
  } else if (progress !== undefined) {
    bar.value = progress;
  }
}

function showStatus(st) {
  if (!st) return;
  const label = STATUS_TEXT[st.rebuild_status] || st.rebuild_status || "未知状态";
  const files = Number(st.total_files) || 0;
  detail.textContent = `已索引文件：${files.toLocaleString("zh-CN")} 个`;
  if (running) return; // the run's own state wins while it lasts
  if (st.rebuild_status === "rebuilding") {
    // Someone else's run: the automatic first index after consent, or a rebuild.
    setState("busy", `${label}（完成后可索引其他文件夹）`, null);
  } else if (st.rebuild_status === "recovering") {
    // Changes lost by the last run are being found again; search may miss a few until it ends.
    setState("busy", label, null);
  } else if (box.dataset.state === "done" || box.dataset.state === "error") {
    // The last run's outcome stays until the next run.
  } else {
    setState(st.rebuild_status === "idle" ? "idle" : "waiting", label, Number(st.progress) || 0);
  }
}

// While an index or the full-text build runs, the status is read every second.
function followStatus(st) {
  const busy =
    running ||
    (st && (st.rebuild_status === "rebuilding" || st.rebuild_status === "loading" || st.rebuild_status === "recovering"));
  clearTimeout(pollTimer);
  pollTimer = busy ? setTimeout(refreshIndexStatus, POLL_MS) : 0;
}

export async function refreshIndexStatus() {
  let st = null;
  try {
    st = await call(SERVICE, "GetIndexStatus");
    showStatus(st);
  } catch (e) {
    if (!running) setState("error", describeError(e, "读取索引状态"), 0);
  }
  followStatus(st);
  return st;
}

async function chooseFolder() {
  try {
    const folder = await call(SERVICE, "SelectFolder");
    if (folder) appendPath($("index-path"), folder);
  } catch (e) {
    setStatus(`${describeError(e, "打开文件夹对话框")} 请直接在输入框中填写路径。`);
    $("index-path").focus();
  }
}

export function appendPath(field, folder) {
  const current = field.value.trim();
  const parts = current ? current.split(";").map((s) => s.trim()).filter(Boolean) : [];
  if (!parts.includes(folder)) parts.push(folder);
  field.value = parts.join(";");
}

async function startIndex() {
  if (running) return;
  const path = $("index-path").value.split(";").map((s) => s.trim()).filter(Boolean).join(";");
  if (!path) {
    setState("error", "请先填写或选择要索引的文件夹。", 0);
    $("index-path").focus();
    return;
  }
  running = true;
  startBtn.disabled = true;
  setState("indexing", "正在建立索引…", null);
  followStatus(null);
  try {
    const resp = await call(SERVICE, "ExecuteIndex", { scope: "path", path, strategy: "parallel", timeout: 3600 });
    running = false;
    if (resp && resp.code === 0) {
      const n = resp.data ? Number(resp.data.indexed_files) || 0 : 0;
      setState("done", `索引完成：共索引 ${n.toLocaleString("zh-CN")} 个文件，用时 ${formatDuration(resp.took)}`, 100);
      setStatus("索引完成");
    } else if (resp && resp.code === CODE_NO_CONSENT) {
      setState("error", resp.msg, 0);
      openDialog();
    } else {
      setState("error", `索引失败：${(resp && resp.msg) || "未知错误"}`, 0);
    }
  } catch (e) {
    running = false;
    setState("error", describeError(e, "开始索引"), 0);
  } finally {
    running = false;
    startBtn.disabled = false;
    refreshIndexStatus();
  }
}

function onProgress(ev) {
  // Only reports that carry a stage say where a file stands.
  if (!ev || !ev.stage) return;
  const stage = STAGE_TEXT[ev.stage] || ev.stage;
  const pct = Number(ev.percent) || 0;
  const pages = ev.page_total ? `（第 ${ev.page_current}/${ev.page_total} 页）` : "";
  const msg = ev.message ? ` · ${ev.message}` : "";
  fileProgress.textContent = `${baseName(ev.path) || ev.file_id || ""}：${stage} ${pct}%${pages}${msg}`;
}

export function initIndexing() {
  box = $("index-status");
  stateEl = $("index-state");
  bar = $("index-progress");
  detail = $("index-detail");
  fileProgress = $("index-file-progress");
  startBtn = $("index-start");

  $("index-choose").addEventListener("click", chooseFolder);
  startBtn.addEventListener("click", startIndex);
  $("index-path").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      startIndex();
    }
  });
  on("index:progress", onProgress);
  refreshIndexStatus();
}
