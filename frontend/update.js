// The "关于与更新" page: the program's version, the update check with its release notes, the
// download with its progress (from "update:progress"), cancelling it, and the install step.

import { call, hasService, on } from "./bridge.js";
import { $, formatSize } from "./ui.js";

const SERVICE = "UpdateService";

let downloadURL = "";
let busy = false;

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

function showError(text) {
  const box = $("update-error");
  box.textContent = text || "";
  box.hidden = !text;
}

// Shows one update state: the progress bar while downloading or extracting, the buttons that fit.
function render(p) {
  const phase = (p && p.phase) || "idle";
  const panel = $("panel-update");
  panel.dataset.phase = phase;
  const bar = $("update-progress");
  const working = phase === "downloading" || phase === "extracting";
  bar.hidden = !working;
  bar.value = Math.max(0, Math.min(100, Number(p.percent) || 0));
  let line = p.message || "";
  if (phase === "downloading" && (p.downloaded > 0 || p.total > 0)) {
    const of = p.total > 0 ? ` / ${formatSize(p.total)}（${bar.value.toFixed(0)}%）` : "";
    line = `正在下载 ${formatSize(p.downloaded)}${of}`;
  }
  $("update-message").textContent = line;
  $("update-message").dataset.kind = phase === "error" ? "error" : "";
  $("update-cancel").hidden = phase !== "downloading";
  $("update-install").hidden = phase !== "ready";
  $("update-download").disabled = busy || working || phase === "applying" || !downloadURL;
  $("update-check").disabled = busy || phase === "applying";
}

async function refreshState() {
  try {
    render(await call(SERVICE, "GetUpdateState"));
  } catch (e) {
    showError(errorText(e));
  }
}

async function check() {
  busy = true;
  showError("");
  $("update-check").disabled = true;
  const result = $("update-result");
  result.dataset.state = "busy";
  result.textContent = "正在检查更新…";
  try {
    const r = await call(SERVICE, "CheckForUpdate");
    $("update-version").textContent = r.current_version || "";
    if (r.error_message) {
      result.dataset.state = "error";
      result.textContent = r.error_message;
      downloadURL = "";
    } else if (r.has_update) {
      result.dataset.state = "available";
      result.textContent = `发现新版本 ${r.latest_version}`;
      downloadURL = r.download_url;
    } else {
      result.dataset.state = "latest";
      result.textContent = "当前已是最新版本";
      downloadURL = "";
    }
    $("update-notes").textContent = r.has_update ? r.release_notes || "" : "";
    $("update-notes-box").hidden = !(r.has_update && r.release_notes);
    $("update-download").hidden = !r.has_update;
  } catch (e) {
    result.dataset.state = "error";
    result.textContent = errorText(e);
  } finally {
    busy = false;
    await refreshState();
  }
}

async function act(method, ...args) {
  showError("");
  try {
    await call(SERVICE, method, ...args);
  } catch (e) {
    showError(errorText(e));
  }
  await refreshState();
}

async function loadVersion() {
  if (!hasService("ConfigService")) return;
  try {
    const v = await call("ConfigService", "GetVersion");
    if (typeof v === "string" && v) $("update-version").textContent = v;
  } catch {
    // the version shows after the first check
  }
}

export function refreshUpdate() {
  if (!hasService(SERVICE)) return;
  refreshState();
}

export function initUpdate() {
  const tab = $("tab-update");
  if (!hasService(SERVICE)) {
    tab.hidden = true;
    return;
  }
  tab.hidden = false;
  $("update-check").addEventListener("click", check);
  $("update-download").addEventListener("click", () => act("DownloadUpdate", downloadURL));
  $("update-cancel").addEventListener("click", () => act("CancelDownload"));
  $("update-install").addEventListener("click", () => act("ApplyUpdate"));
  on("update:progress", (p) => render(p || {}));
  loadVersion();
}
