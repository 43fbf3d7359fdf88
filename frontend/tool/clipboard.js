// 剪贴板: the history of copies, pinned first; search, kind filter, copy back, pin, delete, clear,
// and the settings that the store applies.
import { call } from "./bridge.js";
import { formatStamp, whileLoading } from "./fields.js";

const REFRESH_MS = 1500;

export async function mount(root, { status, fail }) {
  const $ = (id) => root.querySelector(`#${id}`);
  const list = $("clip-list");
  const search = $("clip-search");
  const kind = $("clip-kind");
  let items = [];
  let selected = -1;
  let visible = true;
  let lastKey = "";

  function render() {
    const key = JSON.stringify(items.map((i) => [i.id, i.pinned, i.created_at]));
    if (key === lastKey) return markSelected();
    lastKey = key;
    list.replaceChildren();
    items.forEach((item, index) => {
      const li = document.createElement("li");
      li.className = "clip-item" + (item.pinned ? " pinned" : "");
      li.dataset.id = String(item.id);
      li.dataset.kind = item.kind;
      li.dataset.pinned = item.pinned ? "true" : "false";
      li.setAttribute("role", "option");
      if (item.kind === "image") {
        if (typeof item.image === "string" && item.image.startsWith("data:image/")) {
          const img = document.createElement("img");
          img.src = item.image;
          img.alt = "剪贴板图片";
          li.append(img);
        } else {
          const p = document.createElement("div");
          p.className = "content";
          p.textContent = "[图片不可用]";
          li.append(p);
        }
      } else {
        const p = document.createElement("div");
        p.className = "content";
        p.textContent = item.content;
        li.append(p);
      }
      const meta = document.createElement("div");
      meta.className = "meta";
      meta.textContent = [item.pinned ? "已置顶" : "", formatStamp(item.created_at)].filter(Boolean).join(" · ");
      li.append(meta);
      const actions = document.createElement("div");
      actions.className = "actions";
      for (const [action, label] of [
        ["copy", "复制"],
        ["pin", item.pinned ? "取消置顶" : "置顶"],
        ["delete", "删除"],
      ]) {
        const b = document.createElement("button");
        b.type = "button";
        b.dataset.action = action;
        b.textContent = label;
        actions.append(b);
      }
      li.append(actions);
      li.addEventListener("click", () => {
        selected = index;
        markSelected();
      });
      list.append(li);
    });
    $("clip-empty").hidden = items.length > 0;
    markSelected();
  }

  function markSelected() {
    if (selected >= items.length) selected = items.length - 1;
    list.querySelectorAll("li").forEach((li, i) => li.setAttribute("aria-selected", i === selected ? "true" : "false"));
  }

  async function refresh() {
    try {
      items = await call("ClipboardService", "List", kind.value, search.value.trim(), 200);
      render();
    } catch (e) {
      fail(e, "读取剪贴板历史");
    }
  }

  async function act(action, item) {
    if (!item) return;
    try {
      if (action === "copy") {
        await call("ClipboardService", "Copy", item.id);
        status("已复制");
      } else if (action === "pin") {
        await call("ClipboardService", "Pin", item.id, !item.pinned);
        status(item.pinned ? "已取消置顶" : "已置顶");
      } else if (action === "delete") {
        await call("ClipboardService", "Delete", item.id);
        status("已删除");
      }
    } catch (e) {
      fail(e, "操作");
    }
    await refresh();
  }

  list.addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-action]");
    if (!b) return;
    const id = Number(b.closest("li").dataset.id);
    act(b.dataset.action, items.find((i) => i.id === id));
  });

  let searchTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refresh, 150);
  });
  kind.addEventListener("change", refresh);

  root.ownerDocument.addEventListener("keydown", (ev) => {
    if (ev.target instanceof HTMLInputElement && ev.target !== search) return;
    if (ev.target instanceof HTMLSelectElement) return;
    if (ev.key === "/" && ev.target !== search) {
      ev.preventDefault();
      search.focus();
    } else if (ev.key === "ArrowDown") {
      ev.preventDefault();
      selected = Math.min(items.length - 1, selected + 1);
      markSelected();
    } else if (ev.key === "ArrowUp") {
      ev.preventDefault();
      selected = Math.max(0, selected - 1);
      markSelected();
    } else if (ev.key === "Enter" && selected >= 0) {
      ev.preventDefault();
      act("copy", items[selected]);
    } else if (ev.key === "Delete" && selected >= 0 && ev.target !== search) {
      ev.preventDefault();
      act("delete", items[selected]);
    } else if ((ev.key === "p" || ev.key === "P") && selected >= 0 && ev.target !== search) {
      ev.preventDefault();
      act("pin", items[selected]);
    }
  });

  $("clip-clear").addEventListener("click", async () => {
    const what = kind.value === "image" ? "图片" : kind.value === "text" ? "文本" : "全部";
    if (!window.confirm(`确定清空${what}记录（含置顶）？`)) return;
    try {
      await call("ClipboardService", "Clear", kind.value);
      status("已清空");
    } catch (e) {
      fail(e, "清空");
    }
    refresh();
  });

  // Settings.
  const panel = $("clip-settings");
  const toggle = $("clip-settings-toggle");
  function showSettings(s) {
    $("clip-max-keep").value = String(s.max_keep);
    $("clip-clean-days").value = String(s.clean_days);
    $("clip-ocr-search").checked = Boolean(s.ocr_search);
  }
  toggle.addEventListener("click", async () => {
    panel.hidden = !panel.hidden;
    toggle.setAttribute("aria-expanded", panel.hidden ? "false" : "true");
    if (!panel.hidden) {
      try {
        await whileLoading(panel, async () => showSettings(await call("ClipboardService", "GetSettings")));
      } catch (e) {
        fail(e, "读取设置");
      }
    }
  });
  $("clip-settings-save").addEventListener("click", async () => {
    try {
      const saved = await call("ClipboardService", "SaveSettings", {
        max_keep: Number($("clip-max-keep").value),
        clean_days: Math.trunc(Number($("clip-clean-days").value) || 0),
        ocr_search: $("clip-ocr-search").checked,
      });
      showSettings(saved);
      status("设置已保存");
    } catch (e) {
      fail(e, "保存设置");
    }
    refresh();
  });

  // New copies show up while the window is visible.
  setInterval(() => {
    if (visible && !root.ownerDocument.hidden) refresh();
  }, REFRESH_MS);
  await refresh();

  return {
    shown() {
      visible = true;
      refresh();
    },
    hidden() {
      visible = false;
    },
  };
}
