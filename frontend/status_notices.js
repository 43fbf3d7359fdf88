// The home page's status strip: while something in the program is wrong or worth knowing (a plugin
// failed or is not ready, the semantic index failed, resources are strained, models are downloading,
// the vector store has grown large), the notices of StatusNoticeService stand above the search
// results, most urgent first, each with what happened, what it affects and, where one can act, a
// button that opens the index page or the plugin page. Asked again every 10 s; a failed ask keeps
// the notices shown last.

import { call, hasService } from "./bridge.js";
import { $, el, showTab } from "./ui.js";

const SERVICE = "StatusNoticeService";
const POLL_MS = 10000;
const PAGES = { plugin: "plugins", index: "index" };

let seq = 0;

function text(v) {
  return typeof v === "string" ? v : "";
}

// Most urgent first; equal priorities keep the order the program gave.
function ordered(list) {
  return list
    .map((n, i) => ({ n, i }))
    .sort((a, b) => (Number(a.n.priority) || 3) - (Number(b.n.priority) || 3) || a.i - b.i)
    .map((x) => x.n);
}

function notice(n) {
  const priority = Number(n.priority) || 3;
  const page = PAGES[text(n.action)];
  const li = el(
    "li",
    { className: `status-notice priority-${priority}` },
    el("strong", { className: "status-notice-title" }, text(n.title)),
    el("span", { className: "status-notice-message" }, text(n.message)),
    el("span", { className: "status-notice-impact muted" }, text(n.impact)),
  );
  li.dataset.noticeId = text(n.id);
  li.dataset.priority = String(priority);
  if (page) {
    const b = el("button", { type: "button", className: "status-notice-action" }, text(n.actionLabel) || "查看");
    b.dataset.action = text(n.action);
    b.addEventListener("click", () => showTab(page));
    li.append(b);
  }
  return li;
}

function render(list) {
  const strip = $("status-notices");
  const items = ordered(list.filter((n) => n && typeof n === "object"));
  $("status-notice-list").replaceChildren(...items.map(notice));
  strip.hidden = items.length === 0;
  // Urgent notices are announced at once, the others politely.
  strip.setAttribute("aria-live", items.some((n) => Number(n.priority) === 1) ? "assertive" : "polite");
  strip.dataset.loaded = "true";
}

export async function refreshStatusNotices() {
  if (!hasService(SERVICE)) return;
  const mine = ++seq;
  try {
    const list = await call(SERVICE, "GetSystemStatusNotices");
    if (mine === seq) render(Array.isArray(list) ? list : []);
  } catch {
    // Nothing here is worth an error bar: the next ask tries again.
  }
}

export function initStatusNotices() {
  if (!hasService(SERVICE)) return;
  refreshStatusNotices();
  setInterval(refreshStatusNotices, POLL_MS);
}
