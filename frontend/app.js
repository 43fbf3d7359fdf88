// Entry of the page: learns which services the program binds, asks for consent, and wires the
// search, indexing, watcher and notification views.

import { backend, bridgeAvailable, loadServices } from "./bridge.js";
import { $, clearError, setStatus, showError } from "./ui.js";
import { initPrivacy } from "./privacy.js";
import { initSearch } from "./search.js";
import { initIndexing, refreshIndexStatus } from "./indexing.js";
import { initWatcher, refreshLog } from "./watcher.js";
import { initNotifications } from "./notifications.js";
import { initClosing, initCloseSetting } from "./closing.js";
import { initTheme } from "./theme.js";
import { loadHelp } from "./help.js";
import { initLogs, refreshLogSources } from "./logs.js";
import { initStorage, refreshStorage } from "./storage.js";
import { initPlugins, setPluginsShown } from "./plugins.js";
import { focusChat, initChat } from "./chat.js";
import { initStatusNotices } from "./status_notices.js";
import { initModelSettings } from "./model_settings.js";
import { initUpdate, refreshUpdate } from "./update.js";
import { initStore, setStoreShown } from "./store.js";

const TABS = ["search", "chat", "index", "notify", "plugins", "store", "settings", "logs", "update", "help"];

function showTab(name) {
  for (const t of TABS) {
    const tab = $(`tab-${t}`);
    const on = t === name;
    tab.setAttribute("aria-selected", on ? "true" : "false");
    tab.tabIndex = on ? 0 : -1;
    $(`panel-${t}`).hidden = !on;
  }
  if (name === "search") $("search-input").focus();
  if (name === "chat") focusChat();
  if (name === "index") {
    refreshIndexStatus();
    refreshStorage();
  }
  if (name === "help") loadHelp();
  if (name === "logs") refreshLogSources();
  if (name === "update") refreshUpdate();
  setPluginsShown(name === "plugins");
  setStoreShown(name === "store");
}

function initTabs() {
  const list = document.querySelector(".tabs");
  list.addEventListener("click", (ev) => {
    const tab = ev.target.closest('[role="tab"]');
    if (tab) showTab(tab.id.slice(4));
  });
  // Arrow keys move between the visible tabs.
  list.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
    const visible = TABS.filter((t) => !$(`tab-${t}`).hidden);
    const at = visible.indexOf(document.activeElement.id.slice(4));
    if (at < 0) return;
    const next = visible[(at + (ev.key === "ArrowRight" ? 1 : visible.length - 1)) % visible.length];
    showTab(next);
    $(`tab-${next}`).focus();
    ev.preventDefault();
  });
  document.addEventListener("pelora:show-tab", (ev) => showTab(ev.detail));
}

async function main() {
  initTabs();
  $("app-error-close").addEventListener("click", clearError);
  if (!bridgeAvailable()) {
    showError("无法连接程序后端：页面脚本未加载，搜索与索引不可用。请重新启动程序。");
    document.body.dataset.ready = "error";
    return;
  }
  await loadServices();
  initSearch();
  initIndexing();
  initWatcher();
  initNotifications();
  initLogs();
  initUpdate();
  initStorage();
  initPlugins();
  initStore();
  initChat();
  initStatusNotices();
  initClosing();
  initCloseSetting($("close-behavior"));
  document.addEventListener("pelora:consent", (ev) => {
    if (ev.detail === "consented") {
      refreshIndexStatus();
      refreshLog();
    }
    if (!$("consent-dialog").open) $("search-input").focus();
  });
  // The theme, the model settings and the consent question read unrelated state: asked for at once,
  // the page is ready after the slowest of them rather than after all of them in turn.
  await Promise.all([
    initTheme($("theme-picker")),
    // The model settings are one section of the settings page; their failure leaves the rest working.
    initModelSettings().catch((e) => showError(`模型设置加载失败：${e && e.message ? e.message : String(e)}`)),
    initPrivacy(),
  ]);
  setStatus(backend() === "browser" ? "浏览器模式" : "");
  document.body.dataset.ready = "true";
  if (!$("consent-dialog").open) $("search-input").focus();
}

main().catch((e) => {
  showError(`页面初始化失败：${e && e.message ? e.message : String(e)}`);
  document.body.dataset.ready = "error";
});
