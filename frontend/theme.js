// Themes: the program's current theme is a set of CSS custom properties ("--primary-color" ...),
// set on the root element through the CSSOM (so the page's content security policy stays as strict
// as it is) and mapped onto the page's own colours by theme.css. A theme with the layout "start"
// shows a full-window start page with a search box over the user's background picture, else over
// the theme's gradient.

import { call, describeError, hasService } from "./bridge.js";
import { $, el, showError } from "./ui.js";

const SERVICE = "ThemeService";
let applied = []; // the property names set by the last theme
let startPage = null;
const themesById = new Map(); // the listed themes, for an instant pick
let currentVars = {};

function applyVariables(id, vars) {
  const style = document.documentElement.style;
  for (const name of applied) style.removeProperty(name);
  applied = [];
  for (const [name, value] of Object.entries(vars || {})) {
    if (!name.startsWith("--") || typeof value !== "string") continue;
    style.setProperty(name, value);
    applied.push(name);
  }
  document.documentElement.dataset.theme = id || "baidu";
}

function buildStartPage() {
  const input = el("input", {
    type: "search",
    id: "start-search",
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "搜索文件名或路径…",
    "aria-label": "搜索文件",
  });
  const enter = el("button", { type: "button", id: "start-enter" }, "进入主界面");
  startPage = el(
    "section",
    { className: "start-page", id: "start-page", "aria-label": "起始页" },
    el("div", { className: "start-box" }, el("h2", { className: "start-title" }, "澜栖・青屿"), input, enter),
  );
  document.body.append(startPage);
  const leave = () => {
    startPage.hidden = true;
    $("search-input").focus();
  };
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    const query = input.value.trim();
    leave();
    if (!query) return;
    const main = $("search-input");
    main.value = query;
    main.dispatchEvent(new Event("input", { bubbles: true }));
  });
  enter.addEventListener("click", leave);
}

async function showLayout(theme) {
  const start = theme && theme.layout === "start";
  if (!start) {
    if (startPage) startPage.hidden = true;
    return;
  }
  if (!startPage) buildStartPage();
  let picture = "";
  try {
    picture = await call(SERVICE, "GetNovaBackground");
  } catch {
    picture = "";
  }
  // A data URL of the program's own file, or the theme's gradient.
  startPage.style.backgroundImage = picture.startsWith("data:image/") ? `url("${picture}")` : "var(--gradient-bg)";
  startPage.hidden = false;
  $("start-search").focus();
}

// A pick shows the listed theme's variables at once, then stores the choice; a refused choice puts the
// earlier theme back.
async function pick(id) {
  const before = { id: document.documentElement.dataset.theme, vars: currentVars };
  const listed = themesById.get(id);
  if (listed) applyVariables(id, listed.variables);
  try {
    const theme = await call(SERVICE, "ApplyTheme", id);
    if (!listed) applyVariables(theme.id, theme.variables);
    currentVars = theme.variables;
    await showLayout(theme);
  } catch (e) {
    applyVariables(before.id, before.vars);
    showError(describeError(e, "切换主题"));
  }
}

export async function initTheme(picker) {
  if (!hasService(SERVICE)) {
    if (picker) picker.disabled = true;
    return;
  }
  let current = null;
  try {
    current = await call(SERVICE, "GetCurrentTheme");
  } catch {
    current = null;
  }
  try {
    currentVars = await call(SERVICE, "GetCurrentVariables");
    applyVariables(current ? current.id : "baidu", currentVars);
  } catch (e) {
    showError(describeError(e, "读取主题"));
  }
  if (picker) {
    try {
      const themes = await call(SERVICE, "ListThemes");
      for (const t of themes) themesById.set(t.id, t);
      picker.replaceChildren(...themes.map((t) => el("option", { value: t.id }, t.name || t.id)));
      picker.value = current ? current.id : "baidu";
    } catch (e) {
      showError(describeError(e, "读取主题列表"));
    }
    picker.addEventListener("change", () => pick(picker.value));
  }
  await showLayout(current);
}
