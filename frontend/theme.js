// Themes: the program's current theme is a set of CSS custom properties ("--primary-color" ...),
// set on the root element through the CSSOM (so the page's content security policy stays as strict
// as it is) and mapped onto the page's own colours by theme.css. A theme with the layout "start"
// shows a full-window start page with a search box over the user's background picture, else over
// the theme's gradient.

import { call, describeError, hasService } from "./bridge.js";
import { $, el, showError, showTab } from "./ui.js";

const SERVICE = "ThemeService";
let applied = []; // the property names set by the last theme
let startPage = null;
const themesById = new Map(); // the listed themes, for an instant pick
let held = { id: "baidu", vars: {} }; // the theme the program holds
let picks = 0; // picks so far; only the latest one's answer changes the page
let storing = Promise.resolve(); // the stores of earlier picks, in pick order

// The text colour that reads on `color` (a theme's "#rrggbb" primary colour): white on a dark one,
// near-black on a light one such as Nova's bright teal, where white text can hardly be read.
function textOn(color) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(color || "").trim());
  if (!m) return "";
  const lin = (h) => {
    const c = parseInt(h, 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const l = 0.2126 * lin(m[1]) + 0.7152 * lin(m[2]) + 0.0722 * lin(m[3]);
  // The one of the two with the higher contrast ratio against the colour.
  return 1.05 / (l + 0.05) >= (l + 0.05) / 0.0625 ? "#ffffff" : "#0b1416";
}

// Only what changed is written: each write invalidates the page's style, and a pick must reach the
// next frame.
function setVariables(vars) {
  const style = document.documentElement.style;
  const next = new Set();
  const on = textOn(vars && vars["--primary-color"]);
  if (on) vars = { ...vars, "--on-primary": on };
  for (const [name, value] of Object.entries(vars || {})) {
    if (!name.startsWith("--") || typeof value !== "string") continue;
    if (style.getPropertyValue(name) !== value) style.setProperty(name, value);
    next.add(name);
  }
  for (const name of applied) if (!next.has(name)) style.removeProperty(name);
  applied = [...next];
}

// The theme's id on the root, which selects its colour scheme (light for "baidu").
function markTheme(id) {
  const root = document.documentElement;
  const theme = id || "baidu";
  if (root.dataset.theme !== theme) root.dataset.theme = theme;
}

function applyVariables(id, vars) {
  setVariables(vars);
  markTheme(id);
}

// Runs `fn` once the frame after now has been drawn, so that nothing of it delays that frame; a page
// that draws no frames (hidden) runs it after 100 ms.
function afterFrame(fn) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, 100);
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
  // Leaving the start page always lands on the search page, whatever page was shown before.
  const leave = () => {
    startPage.hidden = true;
    showTab("search");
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
  // Shown at once on the theme's gradient; the picture comes in behind it. Showing it only once the
  // picture has come would bring it back after a quick Enter had already left it.
  startPage.style.backgroundImage = "var(--gradient-bg)";
  startPage.hidden = false;
  $("start-search").focus();
  let picture = "";
  try {
    picture = await call(SERVICE, "GetNovaBackground");
  } catch {
    picture = "";
  }
  // A data URL of the program's own file, or the theme's gradient.
  if (picture.startsWith("data:image/")) startPage.style.backgroundImage = `url("${picture}")`;
}

// A pick shows the listed theme's variables at once; the colour scheme and the stored choice (and
// the layout) follow once that frame is drawn, the stores one after the other so the last pick is
// the one stored. A refused choice of the latest pick puts back the theme the program holds.
function pick(id) {
  const seq = ++picks;
  const listed = themesById.get(id);
  if (listed) setVariables(listed.variables);
  afterFrame(() => {
    if (listed && seq === picks) markTheme(id);
    storing = storing.then(async () => {
      try {
        const theme = await call(SERVICE, "ApplyTheme", id);
        held = { id: theme.id, vars: theme.variables };
        if (seq !== picks) return;
        if (!listed) applyVariables(theme.id, theme.variables);
        await showLayout(theme);
      } catch (e) {
        if (seq !== picks) return;
        applyVariables(held.id, held.vars);
        showError(describeError(e, "切换主题"));
      }
    });
  });
}

export async function initTheme(picker) {
  if (!hasService(SERVICE)) {
    if (picker) picker.disabled = true;
    return;
  }
  // The three answers do not depend on each other: asked for at once, used in this order.
  const [chosen, variables, listed] = await Promise.allSettled([
    call(SERVICE, "GetCurrentTheme"),
    call(SERVICE, "GetCurrentVariables"),
    picker ? call(SERVICE, "ListThemes") : Promise.resolve(null),
  ]);
  const current = chosen.status === "fulfilled" ? chosen.value : null;
  try {
    if (variables.status === "rejected") throw variables.reason;
    held = { id: current ? current.id : "baidu", vars: variables.value };
    applyVariables(held.id, held.vars);
  } catch (e) {
    showError(describeError(e, "读取主题"));
  }
  if (picker) {
    try {
      if (listed.status === "rejected") throw listed.reason;
      const themes = listed.value;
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
