// The tool window's page: asks the program which tool it is, mounts that tool's page and wires the
// window's events (shown, hidden, before-close) and the items the host hands over.
import { call, on, loadServices, describeError } from "./bridge.js";

const PAGES = {
  clipboard: "./clipboard.js",
  notes: "./notes.js",
  nav: "./nav.js",
  screenshot: "./screenshot.js",
};

const statusLine = document.getElementById("tool-status");
let statusTimer = 0;

// Shows a short message in the header; errors stay until the next message.
export function status(text, isError = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle("error", isError);
  clearTimeout(statusTimer);
  if (text && !isError) statusTimer = setTimeout(() => (statusLine.textContent = ""), 4000);
}

export function fail(e, what) {
  status(describeError(e, what), true);
}

async function main() {
  await loadServices();
  let info;
  try {
    info = await call("ToolService", "Info");
  } catch (e) {
    fail(e, "读取工具信息");
    return;
  }
  document.title = info.title;
  document.getElementById("tool-title").textContent = info.title;
  document.body.dataset.kind = info.internal_id;
  const module = PAGES[info.internal_id];
  if (!module) {
    status(`不支持的工具：${info.internal_id}`, true);
    return;
  }
  const root = document.getElementById(`page-${info.internal_id}`);
  root.hidden = false;
  const page = await (await import(module)).mount(root, { status, fail });

  on("dovrin:window-shown", () => page.shown && page.shown());
  on("dovrin:window-hidden", () => page.hidden && page.hidden());
  on("dovrin:before-close", async () => {
    try {
      if (page.flush) await page.flush();
    } finally {
      call("ToolService", "ReadyToClose").catch(() => {});
    }
  });
  // The item also waits in the program until taken, so a page that loads late still gets it.
  const takePending = async (fallback) => {
    let item = null;
    try {
      item = await call("ToolService", "ConsumePendingOpenItem");
    } catch {
      item = null;
    }
    item = item || fallback;
    if (item && page.openItem) await page.openItem(item);
  };
  on("app:open-item", (item) => takePending(item));
  await takePending(null);
  document.body.dataset.ready = "1";
}

main().catch((e) => fail(e, "加载页面"));
