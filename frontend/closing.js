// The close dialog: the program asks before the window closes while the user has not chosen a close
// behaviour. The program quits by itself when this page does not acknowledge the request within 2 s,
// so the acknowledgement goes out first, before anything is drawn.

import { call, describeError, hasService, on } from "./bridge.js";
import { el, showError } from "./ui.js";

const SERVICE = "WindowService";
let dialog = null;

function build() {
  const exit = el("input", { type: "radio", name: "close-choice", value: "exit", id: "close-choice-exit", checked: true });
  const tray = el("input", { type: "radio", name: "close-choice", value: "tray", id: "close-choice-tray" });
  const remember = el("input", { type: "checkbox", id: "close-remember" });
  dialog = el(
    "dialog",
    { className: "close-dialog", id: "close-dialog", "aria-labelledby": "close-title" },
    el("h2", { id: "close-title" }, "关闭澜栖・青屿"),
    el("p", null, "关闭主界面时要做什么？"),
    el("p", null, el("label", null, exit, " 退出程序")),
    el("p", null, el("label", null, tray, " 隐藏到托盘，在后台继续运行")),
    el("p", null, el("label", null, remember, " 记住我的选择")),
    el(
      "div",
      { className: "dialog-actions" },
      el("button", { type: "button", id: "close-cancel" }, "取消"),
      el("button", { type: "button", id: "close-confirm", className: "primary" }, "确定"),
    ),
  );
  document.body.append(dialog);
  dialog.querySelector("#close-cancel").addEventListener("click", () => dialog.close());
  dialog.addEventListener("cancel", () => dialog.close());
  dialog.querySelector("#close-confirm").addEventListener("click", confirm);
}

async function confirm() {
  const choice = dialog.querySelector('input[name="close-choice"]:checked').value;
  const remember = dialog.querySelector("#close-remember").checked;
  dialog.close();
  try {
    if (remember) await call(SERVICE, "SetCloseBehavior", choice);
    if (choice === "exit") await call(SERVICE, "QuitApp");
    else await call(SERVICE, "MinimizeToTray");
  } catch (e) {
    showError(describeError(e, "关闭窗口"));
  }
}

async function onCloseRequested() {
  // First the answer: without it the program takes this page for dead and quits.
  call(SERVICE, "AckCloseRequest").catch(() => {});
  if (!dialog) build();
  dialog.querySelector("#close-choice-exit").checked = true;
  dialog.querySelector("#close-remember").checked = false;
  if (!dialog.open) dialog.showModal();
  dialog.querySelector("#close-confirm").focus();
}

// The close behaviour as a setting: a select with "" (ask), "exit" and "tray".
export async function initCloseSetting(select) {
  if (!hasService(SERVICE)) {
    select.disabled = true;
    return;
  }
  try {
    select.value = (await call(SERVICE, "GetCloseBehavior")) || "";
  } catch (e) {
    showError(describeError(e, "读取关闭行为"));
  }
  select.addEventListener("change", async () => {
    try {
      await call(SERVICE, "SetCloseBehavior", select.value);
    } catch (e) {
      showError(describeError(e, "保存关闭行为"));
    }
  });
}

export function initClosing() {
  if (!hasService(SERVICE)) return;
  on("window:close-requested", onCloseRequested);
}
