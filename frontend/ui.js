// Small shared helpers: the status line, the error bar, formatting and element creation.

const statusEl = () => document.getElementById("app-status");
const errorBox = () => document.getElementById("app-error");

export function $(id) {
  return document.getElementById(id);
}

// The status line says what just happened ("已打开 …"): it stands over the page's lower left corner,
// one line long, and goes after a few seconds, so a message never moves or wraps anything else.
// `detail`, the program's own technical text, shows when the pointer rests on it.
const STATUS_MS = 6000;
let statusTimer = 0;

export function setStatus(text, detail = "") {
  const node = statusEl();
  clearTimeout(statusTimer);
  node.textContent = text || "";
  node.title = detail ? `${text}\n${detail}` : text || "";
  node.hidden = !text;
  if (text) statusTimer = setTimeout(() => setStatus(""), STATUS_MS);
}

export function showError(text) {
  $("app-error-text").textContent = text;
  errorBox().hidden = false;
}

export function clearError() {
  errorBox().hidden = true;
  $("app-error-text").textContent = "";
}

// el("li", {className: "row", id: "r1"}, child, "text", ...)
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k in node && !k.startsWith("aria") && k !== "role") node[k] = v;
      else node.setAttribute(k, v === true ? "" : String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : String(c));
  }
  return node;
}

const units = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes) {
  let n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${n >= 100 ? n.toFixed(0) : n.toFixed(1)} ${units[i]}`;
}

const pad = (n) => String(n).padStart(2, "0");

// Milliseconds since the epoch as local "YYYY-MM-DD HH:MM"; "" for 0.
export function formatDate(ms) {
  if (!ms) return "";
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Date fields are text fields the page reads and writes itself, year first ("2026-12-24"): a
// browser's own date field shows its dates in the browser's locale (12/24/2026 in an English
// browser) whatever the page's language.
// `text` as "YYYY-MM-DD": "" for an empty field, null for a text that is no day of the calendar.
// Reads 2026-12-24, 2026/12/24, 2026.12.24, 2026年12月24日 and 20261224, with one-digit months and days.
export function parseDay(text) {
  const t = String(text || "").trim();
  if (!t) return "";
  const m = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?$/.exec(t) || /^(\d{4})(\d{2})(\d{2})$/.exec(t);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = new Date(y, mo - 1, d);
  if (day.getFullYear() !== y || day.getMonth() !== mo - 1 || day.getDate() !== d) return null;
  return `${y}-${pad(mo)}-${pad(d)}`;
}

// Makes `input` (a text field) a date field: it says how to write a date, and on leaving it shows
// the day it read in the one form, or marks the field as unreadable.
export function dateField(input) {
  input.type = "text";
  input.inputMode = "numeric";
  input.autocomplete = "off";
  input.placeholder = "年-月-日，如 2026-12-24";
  input.addEventListener("change", () => {
    const day = parseDay(input.value);
    if (day) input.value = day;
    if (day === null) input.setAttribute("aria-invalid", "true");
    else input.removeAttribute("aria-invalid");
  });
}

export function formatDuration(ms) {
  ms = Number(ms) || 0;
  if (ms < 1000) return `${ms} 毫秒`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} 秒`;
  return `${Math.floor(s / 60)} 分 ${Math.round(s % 60)} 秒`;
}

// The folder that holds `path` (either separator).
export function folderOf(path) {
  const p = String(path || "");
  const i = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  if (i < 0) return "";
  if (i === 0) return p[0];
  return p.slice(0, i);
}

export function baseName(path) {
  const p = String(path || "");
  const i = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return i < 0 ? p : p.slice(i + 1);
}

// Switches to a tab by its panel name ("search", "index", "notify").
export function showTab(name) {
  document.dispatchEvent(new CustomEvent("pelora:show-tab", { detail: name }));
}
