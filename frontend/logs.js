// The log upload page: the program's and the plugins' log files to tick, the filter and the
// description, the size estimate with its warning, the upload and its answer.

import { call, hasService } from "./bridge.js";
import { $, dateField, el, formatSize, parseDay } from "./ui.js";

const SERVICE = "LogUploadService";
// The levels as the program filters them, with the names the user reads.
const LEVELS = [
  ["FATAL", "致命"],
  ["ERROR", "错误"],
  ["WARN", "警告"],
  ["INFO", "信息"],
  ["DEBUG", "调试"],
];
const ESTIMATE_DELAY_MS = 250;

let estimateSeq = 0;
let estimateTimer = 0;
let busy = false;

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

function chosenIds() {
  return [...document.querySelectorAll("#panel-logs input[data-log-id]:checked")].map((c) => c.dataset.logId);
}

// What is wrong with the date range as typed, or "".
function datesProblem() {
  if (parseDay($("log-since").value) === null) return "起始日期无法识别，请按 2026-12-24 的形式填写。";
  if (parseDay($("log-until").value) === null) return "结束日期无法识别，请按 2026-12-24 的形式填写。";
  return "";
}

function request() {
  const conn = navigator.connection;
  return {
    ids: chosenIds(),
    since: parseDay($("log-since").value) || "",
    until: parseDay($("log-until").value) || "",
    levels: [...document.querySelectorAll("#log-levels input:checked")].map((c) => c.value),
    user_desc: $("log-desc").value,
    repro_steps: $("log-steps").value,
    contact: $("log-contact").value,
    collect_env: $("log-collect-env").checked,
    locale: navigator.language || "",
    screen: `${window.screen.width}x${window.screen.height}`,
    network: conn && conn.effectiveType ? String(conn.effectiveType) : "",
  };
}

function sourceRow(s) {
  const box = el("input", { type: "checkbox" });
  box.dataset.logId = s.id;
  const label = s.log_type === "plugin" ? `${s.plugin_name || s.plugin_id} · ${s.file_name}` : s.file_name;
  return el(
    "li",
    { className: "log-source" },
    el("label", null, box, " ", el("span", { className: "log-name" }, label)),
    el("span", { className: "muted num" }, formatSize(s.size_bytes)),
    el("span", { className: "muted" }, s.mod_time || ""),
  );
}

function fillList(listEl, sources, emptyText) {
  listEl.replaceChildren();
  if (!sources || sources.length === 0) {
    listEl.append(el("li", { className: "muted" }, emptyText));
    return;
  }
  for (const s of sources) listEl.append(sourceRow(s));
}

export async function refreshLogSources() {
  if (!hasService(SERVICE)) return;
  const state = $("log-list-state");
  try {
    const list = await call(SERVICE, "ListLogSources");
    fillList($("log-main-list"), list.main, "没有程序日志");
    fillList($("log-plugin-list"), list.plugins, "没有插件日志");
    state.textContent = "";
  } catch (e) {
    state.textContent = errorText(e);
  }
  scheduleEstimate();
}

function scheduleEstimate() {
  clearTimeout(estimateTimer);
  estimateTimer = setTimeout(runEstimate, ESTIMATE_DELAY_MS);
}

async function runEstimate() {
  const seq = ++estimateSeq;
  const out = $("log-estimate");
  const warn = $("log-warning");
  const req = request();
  if (req.ids.length === 0) {
    out.textContent = "请选择要上传的日志文件";
    warn.textContent = "";
    warn.hidden = true;
    return;
  }
  const dates = datesProblem();
  if (dates) {
    out.textContent = dates;
    warn.hidden = true;
    return;
  }
  out.textContent = "正在估算大小…";
  try {
    const est = await call(SERVICE, "EstimateBundleSize", req);
    if (seq !== estimateSeq) return; // a newer choice is being estimated
    const cut = est.truncated ? "，部分日志将截断" : "";
    out.textContent = `预计上传 ${formatSize(est.estimated_bytes)}（${est.file_count} 个文件，原始 ${formatSize(est.raw_bytes)}${cut}）`;
    out.dataset.bytes = String(est.estimated_bytes);
    warn.textContent = est.warn_message || "";
    warn.hidden = !est.warn_message;
    warn.dataset.kind = est.over_anon_limit ? "over" : est.gray_zone ? "gray" : est.has_plugin_logs ? "plugin" : "";
  } catch (e) {
    if (seq !== estimateSeq) return;
    out.textContent = errorText(e);
    warn.hidden = true;
  }
}

function showResult(r) {
  const box = $("log-result");
  box.replaceChildren();
  box.dataset.state = "ok";
  box.append(el("p", { className: "ok" }, r.message || "上传成功"));
  box.append(el("p", null, "上传编号：", el("code", { id: "log-upload-uid" }, r.upload_uid || "")));
  box.append(el("p", null, `已接收 ${r.accepted_files} 个文件，日志包 ${formatSize(r.bundle_bytes)}${r.truncated ? "（含截断）" : ""}`));
  const rejected = r.rejected_files || [];
  if (rejected.length > 0) {
    const list = el("ul", { className: "log-rejected" });
    for (const f of rejected) list.append(el("li", null, `${f.name}：${f.reason}`));
    box.append(el("p", null, `未接收 ${rejected.length} 个文件：`), list);
  }
}

async function upload() {
  if (busy) return;
  const box = $("log-result");
  const button = $("log-upload");
  const dates = datesProblem();
  if (dates) {
    box.dataset.state = "error";
    box.replaceChildren(el("p", { className: "error", role: "alert" }, dates));
    return;
  }
  busy = true;
  button.disabled = true;
  box.dataset.state = "busy";
  box.replaceChildren(el("p", { className: "muted" }, "正在打包并上传…"));
  try {
    showResult(await call(SERVICE, "UploadLogs", request()));
  } catch (e) {
    box.dataset.state = "error";
    box.replaceChildren(el("p", { className: "error", role: "alert" }, errorText(e)));
  } finally {
    busy = false;
    button.disabled = false;
  }
}

async function openDir() {
  try {
    await call(SERVICE, "OpenLogDirectory");
  } catch (e) {
    $("log-list-state").textContent = errorText(e);
  }
}

export function initLogs() {
  const tab = $("tab-logs");
  if (!hasService(SERVICE)) {
    tab.hidden = true;
    return;
  }
  tab.hidden = false;
  dateField($("log-since"));
  dateField($("log-until"));
  const levels = $("log-levels");
  for (const [value, name] of LEVELS) {
    levels.append(el("label", null, el("input", { type: "checkbox", value }), ` ${name}`));
  }
  $("panel-logs").addEventListener("change", (ev) => {
    if (ev.target.closest("#log-main-list, #log-plugin-list, #log-levels") || ev.target.classList.contains("date-field")) {
      scheduleEstimate();
    }
  });
  $("log-upload").addEventListener("click", upload);
  $("log-open-dir").addEventListener("click", openDir);
  $("log-refresh").addEventListener("click", refreshLogSources);
}
