// In-app toasts ("notification:toast") and the notification list, reloaded on
// "notification:updated".

import { call, describeError, hasService, on } from "./bridge.js";
import { $, el, formatDate, showTab } from "./ui.js";

const SERVICE = "NotificationService";
const TOAST_MS = 6000;
const STRONG_TOAST_MS = 12000;
const MAX_TOASTS = 4;

// Where a notification's link leads inside this page.
const LINK_TABS = { "settings.index": "index" };

let listEl, stateEl, badge, tab;
let reloadTimer = 0;

function linkTab(link) {
  if (!link) return null;
  if (LINK_TABS[link]) return LINK_TABS[link];
  return link.startsWith("settings.") ? "index" : null;
}

function showToast(t) {
  if (!t || typeof t !== "object") return;
  const holder = $("toasts");
  const node = el("div", { className: t.strong ? "toast strong" : "toast", role: t.strong ? "alert" : "status" });
  const close = el("button", { type: "button", className: "close", "aria-label": "关闭通知" }, "×");
  node.append(el("span", { className: "title" }, t.title || ""), close);
  if (t.content) node.append(el("span", { className: "content" }, t.content));
  const target = linkTab(t.link);
  if (target) {
    const go = el("button", { type: "button", className: "link" }, "查看");
    go.addEventListener("click", () => {
      showTab(target);
      node.remove();
    });
    node.append(go);
  }
  const timer = setTimeout(() => node.remove(), t.strong ? STRONG_TOAST_MS : TOAST_MS);
  close.addEventListener("click", () => {
    clearTimeout(timer);
    node.remove();
  });
  holder.append(node);
  while (holder.children.length > MAX_TOASTS) holder.firstElementChild.remove();
}

// Who sent a notification, as the user knows them; a plugin's source is "plugin:" and its id.
const SOURCES = { system: "系统", official: "官方", todo: "待办" };

export function sourceText(source) {
  const s = String(source || "");
  if (SOURCES[s]) return SOURCES[s];
  if (s.startsWith("plugin:")) return `插件 ${s.slice("plugin:".length)}`;
  return s ? `插件 ${s}` : "";
}

function notificationNode(n) {
  const read = el("button", { type: "button" }, "标为已读");
  const remove = el("button", { type: "button" }, "删除");
  read.disabled = Boolean(n.read);
  read.addEventListener("click", () => act("MarkNotificationRead", n.id, "标为已读"));
  remove.addEventListener("click", () => act("DismissNotification", n.id, "删除通知"));
  const meta = [formatDate(n.updated_at || n.created_at), sourceText(n.source), n.occurrences > 1 ? `${n.occurrences} 次` : ""]
    .filter(Boolean)
    .join(" · ");
  const buttons = el("div", { className: "buttons" }, read, remove);
  const target = linkTab(n.link);
  if (target) {
    const go = el("button", { type: "button" }, "查看");
    go.addEventListener("click", () => showTab(target));
    buttons.prepend(go);
  }
  return el(
    "li",
    { className: n.read ? "" : "unread" },
    el("div", { className: "title" }, n.title || ""),
    n.content ? el("div", null, n.content) : null,
    n.progress ? el("progress", { max: 100, value: n.progress, "aria-label": "进度" }) : null,
    el("div", { className: "meta" }, meta),
    buttons,
  );
}

async function act(method, id, what) {
  try {
    await call(SERVICE, method, id);
    scheduleReload();
  } catch (e) {
    stateEl.textContent = describeError(e, what);
  }
}

export async function reload() {
  try {
    const list = await call(SERVICE, "GetNotifications");
    const all = Array.isArray(list) ? list : [];
    const unread = all.filter((n) => !n.read).length;
    badge.hidden = unread === 0;
    badge.textContent = String(unread);
    badge.setAttribute("aria-label", `${unread} 条未读`);
    const frag = document.createDocumentFragment();
    for (const n of all) frag.append(notificationNode(n));
    if (!all.length) frag.append(el("li", { className: "empty" }, "暂无通知"));
    listEl.replaceChildren(frag);
    stateEl.textContent = unread ? `${unread} 条未读` : "";
    // Nothing unread: the button would do nothing.
    $("notify-read-all").disabled = unread === 0;
  } catch (e) {
    stateEl.textContent = describeError(e, "读取通知");
    if (e.missing) tab.hidden = true;
  }
}

function scheduleReload() {
  clearTimeout(reloadTimer);
  reloadTimer = setTimeout(reload, 100);
}

export function initNotifications() {
  listEl = $("notify-list");
  stateEl = $("notify-state");
  badge = $("notify-badge");
  tab = $("tab-notify");
  on("notification:toast", showToast);
  if (!hasService(SERVICE)) return;
  tab.hidden = false;
  $("notify-read-all").addEventListener("click", async () => {
    try {
      await call(SERVICE, "MarkAllNotificationsRead");
      scheduleReload();
    } catch (e) {
      stateEl.textContent = describeError(e, "全部标为已读");
    }
  });
  on("notification:updated", scheduleReload);
  reload();
}
