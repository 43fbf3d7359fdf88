// 截图: a shot of the primary display on "截图" or the global shortcut ("shot:trigger"), the newest
// shot shown; the shortcut recorded from a key press, saved, then applied.
import { call, on } from "./bridge.js";

const DEFAULT_ACCELERATOR = "Ctrl+Alt+A";

// The accelerator of a key press ("Ctrl+Shift+A"), or "" while only modifiers are held.
function acceleratorOf(ev) {
  let key = "";
  if (/^Key[A-Z]$/.test(ev.code)) key = ev.code.slice(3);
  else if (/^Digit[0-9]$/.test(ev.code)) key = ev.code.slice(5);
  else if (/^F([1-9]|1[0-2])$/.test(ev.key)) key = ev.key;
  else if (ev.code === "Space") key = "Space";
  else if (ev.key === "PrintScreen") key = "PrintScreen";
  if (!key) return "";
  const mods = [];
  if (ev.ctrlKey) mods.push("Ctrl");
  if (ev.shiftKey) mods.push("Shift");
  if (ev.altKey) mods.push("Alt");
  if (ev.metaKey) mods.push("Win");
  return [...mods, key].join("+");
}

export async function mount(root, { status }) {
  const $ = (id) => root.querySelector(`#${id}`);
  const image = $("shot-image");
  const name = $("shot-name");
  const empty = $("shot-empty");
  const error = $("shot-error");
  const accel = $("shot-accel");
  const enabled = $("shot-hotkey-enabled");
  const active = $("shot-hotkey-active");

  function showError(e) {
    error.textContent = e && e.message ? e.message : String(e);
    error.hidden = false;
  }
  function clearError() {
    error.textContent = "";
    error.hidden = true;
  }

  function showShot(shot) {
    const ok = shot && typeof shot.image === "string" && shot.image.startsWith("data:image/png;base64,");
    image.hidden = !ok;
    empty.hidden = !!ok;
    if (!ok) return;
    image.src = shot.image;
    name.textContent = shot.path;
    root.dataset.shot = shot.name;
  }

  let capturing = null;
  async function capture() {
    if (capturing) return capturing;
    capturing = (async () => {
      clearError();
      try {
        showShot(await call("ScreenshotService", "Capture"));
        status("已截图");
      } catch (e) {
        showError(e);
      } finally {
        capturing = null;
      }
    })();
    return capturing;
  }

  function showActive(h) {
    active.textContent = h && h.enabled ? `快捷键已生效：${h.accelerator}` : "快捷键未启用";
  }

  $("shot-capture").addEventListener("click", () => capture());
  on("shot:trigger", () => capture());

  accel.addEventListener("keydown", (ev) => {
    if (ev.key === "Tab") return;
    ev.preventDefault();
    const text = acceleratorOf(ev);
    if (text) accel.value = text;
  });

  $("shot-hotkey-save").addEventListener("click", async () => {
    clearError();
    try {
      const h = await call("ScreenshotService", "SaveHotkey", enabled.checked, accel.value);
      showActive(h);
      status("快捷键已保存");
    } catch (e) {
      showActive(null);
      showError(e);
    }
  });

  try {
    const h = await call("ScreenshotService", "GetHotkey");
    accel.value = h.accelerator || DEFAULT_ACCELERATOR;
    enabled.checked = !!h.enabled;
  } catch (e) {
    accel.value = DEFAULT_ACCELERATOR;
    showError(e);
  }
  // The line speaks of the shortcut registered at launch, which a refused registration leaves unset
  // whatever the file holds.
  try {
    showActive(await call("ScreenshotService", "ActiveHotkey"));
  } catch (e) {
    showActive(null);
    showError(e);
  }
  try {
    showShot(await call("ScreenshotService", "Latest"));
  } catch (e) {
    showError(e);
  }
  return {};
}
