// The plugin page: every installed plugin with its version and state, the actions its state allows
// (load, start, stop, force-enable, uninstall; open and the resident switch for window plugins), a
// failed call's text beside its plugin, and a reload after each action and every few seconds while
// the page is shown.

import { call, hasService } from "./bridge.js";
import { $, el, showTab } from "./ui.js";
import { detailNode, explain, rawText, showExplained } from "./messages.js";

const INSTALL = "PluginInstallService";
const PLUGIN = "PluginService";
const RELOAD_MS = 3000;
const STATES = ["unloaded", "loaded", "running", "error"];
const STATE_TEXT = { unloaded: "未加载", loaded: "已加载", running: "运行中", error: "出错" };

let busy = false; // one call at a time: every button waits while it runs
let timer = 0;
let seq = 0;
const errors = new Map(); // plugin id -> the text of its last failed call
const confirmUninstall = new Map(); // plugin id -> whether it holds data worth keeping, while its uninstall awaits a second click


function stateOf(row) {
  return STATES[row.State] || "unknown";
}

async function act(id, fn) {
  if (busy) return;
  busy = true;
  errors.delete(id);
  render.last && render(render.last.rows, render.last.apps);
  try {
    await fn();
  } catch (e) {
    errors.set(id, explain(rawText(e)));
  } finally {
    busy = false;
    await refreshPlugins();
  }
}

function button(label, action, id, fn) {
  const b = el("button", { type: "button", disabled: busy }, label);
  b.dataset.action = action;
  b.addEventListener("click", () => act(id, fn));
  return b;
}

function actions(row, app) {
  const id = row.Plugin.id;
  const state = stateOf(row);
  const enabled = Boolean(row.Info && row.Info.enabled);
  const out = [];
  if (state === "unloaded" || state === "error") {
    out.push(button("加载", "load", id, () => call(INSTALL, "LoadPluginForConfig", id)));
  }
  if (state !== "running") out.push(button("启动", "start", id, () => call(INSTALL, "StartLoadedPlugin", id)));
  if (state === "running") out.push(button("停止", "stop", id, () => call(INSTALL, "StopLoadedPlugin", id)));
  if (!enabled && state !== "running") {
    out.push(button("强制启用", "force-enable", id, () => call(INSTALL, "ForceEnablePlugin", id)));
  }
  if (app && hasService(PLUGIN)) {
    out.push(button("打开", "open", id, () => call(PLUGIN, "LaunchAppPlugin", id)));
    const box = el("input", { type: "checkbox", checked: Boolean(app.resident), disabled: busy });
    box.dataset.action = "resident";
    box.addEventListener("change", () => act(id, () => call(PLUGIN, "SetAppPluginResident", id, box.checked)));
    out.push(el("label", { className: "plugin-resident" }, box, " 常驻后台"));
  }
  if (confirmUninstall.has(id)) {
    // With costly data (vector stores, models) the user chooses whether to keep it for a reinstall.
    const keep = el("input", { type: "checkbox", checked: true, disabled: busy });
    keep.dataset.action = "keep-data";
    if (confirmUninstall.get(id)) out.push(el("label", { className: "plugin-keep" }, keep, " 保留插件数据（重新安装后可恢复）"));
    out.push(
      button("确认卸载", "uninstall-confirm", id, () => {
        const retirable = confirmUninstall.get(id);
        confirmUninstall.delete(id);
        return call(INSTALL, "UninstallPlugin", id, Boolean(retirable && keep.checked));
      }),
    );
  } else {
    const b = el("button", { type: "button", disabled: busy }, "卸载");
    b.dataset.action = "uninstall";
    b.addEventListener("click", async () => {
      let retirable = false;
      try {
        retirable = Boolean(await call(INSTALL, "HasRetirableData", id));
      } catch {
        retirable = false;
      }
      confirmUninstall.set(id, retirable);
      render(render.last.rows, render.last.apps);
    });
    out.push(b);
  }
  return out;
}

function render(rows, apps) {
  render.last = { rows, apps };
  const list = $("plugin-list");
  list.replaceChildren();
  const state = $("plugin-list-state");
  state.replaceChildren();
  if (rows.length === 0) {
    // The assistant and search by meaning come from plugins: an empty list says where to get them.
    const store = el("button", { type: "button", className: "link-button", id: "plugin-open-store" }, "打开插件商城");
    store.addEventListener("click", () => showTab("store"));
    state.append("还没有安装插件。AI 助手和按意思搜索（语义搜索）由「墨渊阁」等插件提供，可以在「插件商城」安装。", " ", store);
  }
  const byId = new Map(apps.map((a) => [a.id, a]));
  for (const row of rows) {
    const id = row.Plugin.id;
    const state = stateOf(row);
    const app = byId.get(id);
    const li = el(
      "li",
      { className: "plugin-row" },
      el("span", { className: "plugin-name" }, row.Plugin.name || id),
      el("span", { className: "plugin-version muted" }, row.Plugin.version ? `v${row.Plugin.version}` : ""),
      el("span", { className: `plugin-state state-${state}` }, STATE_TEXT[state] || state),
      el("span", { className: "plugin-kind muted" }, app ? "窗口插件" : ""),
      el("span", { className: "plugin-actions" }, ...actions(row, app)),
      el(
        "span",
        { className: "plugin-error", role: "alert" },
        errors.has(id) ? errors.get(id).text : "",
        errors.has(id) && errors.get(id).detail ? detailNode(errors.get(id).detail) : null,
      ),
    );
    li.dataset.pluginId = id;
    li.dataset.state = state;
    li.setAttribute("aria-busy", busy ? "true" : "false");
    list.append(li);
  }
  $("panel-plugins").dataset.loaded = "true";
}

export async function refreshPlugins() {
  if (!hasService(INSTALL)) return;
  const mine = ++seq;
  try {
    const rows = (await call(INSTALL, "ListPlugins")) || [];
    const apps = hasService(PLUGIN) ? (await call(PLUGIN, "ListAppPlugins")) || [] : [];
    if (mine !== seq || busy) return; // a newer reload or an action under way wins
    render(rows, apps);
  } catch (e) {
    if (mine === seq) showExplained($("plugin-list-state"), rawText(e), "读取插件列表");
  }
}

// Called when the page is shown or hidden: the list reloads every few seconds only while shown.
export function setPluginsShown(shown) {
  clearInterval(timer);
  timer = 0;
  if (!shown || !hasService(INSTALL)) return;
  refreshPlugins();
  timer = setInterval(refreshPlugins, RELOAD_MS);
}

export function initPlugins() {
  $("tab-plugins").hidden = !hasService(INSTALL);
  if (!hasService(INSTALL)) return;
  $("plugin-refresh").addEventListener("click", refreshPlugins);
}
