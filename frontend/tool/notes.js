// 笔记: views (all, archived, trash, to-dos, calendar), tags, search, the editor with its refused
// saves and 「修复乱码」, flags, trash, text-file import with an encoding preview, long notes by page
// with an outline, and pasted pictures.
import { call } from "./bridge.js";
import { dateField, dueField, parseClock, parseDay, parseDue, timeField } from "./fields.js";

const PAGE_SIZE = 30000; // characters; longer notes are read page by page
const SAVE_DELAY_MS = 800;
const MEDIA_LINK = /!\[[^\]]*\]\(media\/([A-Za-z0-9._-]+)\)/g;

function bytesToBase64(bytes) {
  let bin = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) bin += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(bin);
}

export async function mount(root, { status, fail }) {
  const $ = (id) => root.querySelector(`#${id}`);
  const list = $("notes-list");
  const search = $("notes-search");
  const editor = $("note-editor");
  const title = $("note-title");
  const tags = $("note-tags");
  const content = $("note-content");
  const error = $("note-error");

  let view = "all";
  let tag = "";
  let notes = [];
  let current = null; // the note open in the editor
  let dirty = false;
  let paged = null; // {index, count} while a long note is read page by page
  let saveTimer = 0;
  let saving = Promise.resolve();

  function setError(text) {
    error.textContent = text || "";
    error.hidden = !text;
  }

  // ---- list ----

  async function refreshList() {
    if (view === "todos" || view === "calendar") return;
    try {
      notes = await call("NotesService", "List", search.value.trim(), tag, view);
    } catch (e) {
      fail(e, "读取笔记");
      return;
    }
    list.replaceChildren();
    for (const n of notes) {
      const li = document.createElement("li");
      li.className = "note-item" + (n.pinned ? " pinned" : "");
      li.dataset.id = n.id;
      li.tabIndex = -1;
      li.setAttribute("role", "option");
      li.setAttribute("aria-selected", current && current.id === n.id ? "true" : "false");
      const t = document.createElement("div");
      t.className = "title";
      t.textContent = n.title || "未命名笔记";
      const ex = document.createElement("div");
      ex.className = "meta";
      ex.textContent = n.excerpt;
      li.append(t, ex);
      list.append(li);
    }
    $("notes-empty").hidden = notes.length > 0;
    $("notes-trash-bar").hidden = view !== "trash" || notes.length === 0;
    refreshSide();
  }

  async function refreshSide() {
    try {
      const [allTags, stats] = await Promise.all([call("NotesService", "Tags"), call("NotesService", "Stats")]);
      const box = $("notes-tags");
      box.replaceChildren();
      for (const t of allTags) {
        const li = document.createElement("li");
        const b = document.createElement("button");
        b.type = "button";
        b.dataset.tag = t;
        b.textContent = `#${t}`;
        b.setAttribute("aria-pressed", t === tag ? "true" : "false");
        li.append(b);
        box.append(li);
      }
      $("notes-stats").textContent = `共 ${stats.total} 篇 · 归档 ${stats.archived} · 回收站 ${stats.trashed} · 待办 ${stats.todos}`;
    } catch {
      // the side panel is a convenience; the list shows the failure already
    }
  }

  list.addEventListener("click", (ev) => {
    const li = ev.target.closest("li.note-item");
    if (li) open(li.dataset.id);
  });
  list.addEventListener("keydown", (ev) => {
    const items = [...list.querySelectorAll("li.note-item")];
    let i = items.findIndex((li) => li.dataset.id === (current && current.id));
    if (ev.key === "ArrowDown") i = Math.min(items.length - 1, i + 1);
    else if (ev.key === "ArrowUp") i = Math.max(0, i - 1);
    else if (ev.key === "Enter" && i >= 0) {
      content.focus();
      ev.preventDefault();
      return;
    } else return;
    ev.preventDefault();
    if (items[i]) open(items[i].dataset.id);
  });

  // ---- editor ----

  async function flush() {
    clearTimeout(saveTimer);
    if (!current || !dirty || paged) return saving;
    const id = current.id;
    const body = { title: title.value, content: content.value, tags: tags.value };
    dirty = false;
    saving = saving.then(async () => {
      try {
        await call("NotesService", "Save", id, body.title, body.content, body.tags);
        setError("");
        status("已保存");
        refreshList();
      } catch (e) {
        // A refused save keeps the text in the editor and says why.
        dirty = true;
        setError(e && e.message ? e.message : String(e));
      }
    });
    return saving;
  }

  function scheduleSave() {
    dirty = true;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(flush, SAVE_DELAY_MS);
  }

  function showMedia() {
    const box = $("note-media");
    box.replaceChildren();
    for (const m of content.value.matchAll(MEDIA_LINK)) {
      const img = document.createElement("img");
      img.src = `/notes-media/${m[1]}`;
      img.alt = m[1];
      box.append(img);
    }
  }

  function showFlags() {
    const trashed = current && current.trashed;
    $("note-pin").setAttribute("aria-pressed", current && current.pinned ? "true" : "false");
    $("note-archive").setAttribute("aria-pressed", current && current.archived ? "true" : "false");
    $("note-trash").hidden = Boolean(trashed);
    $("note-restore").hidden = !trashed;
    $("note-delete").hidden = !trashed;
  }

  async function open(id) {
    await flush();
    let note;
    try {
      note = await call("NotesService", "Get", id);
    } catch (e) {
      fail(e, "打开笔记");
      return;
    }
    showView(view === "todos" || view === "calendar" ? "all" : view, false);
    current = note;
    dirty = false;
    setError("");
    editor.hidden = false;
    editor.dataset.noteId = note.id;
    title.value = note.title;
    tags.value = note.tags;
    paged = null;
    $("note-pages").hidden = true;
    content.readOnly = false;
    if ([...note.content].length > PAGE_SIZE) {
      await showPage(0);
      await loadOutline();
    } else {
      content.value = note.content;
    }
    showFlags();
    showMedia();
    list.querySelectorAll("li.note-item").forEach((li) => li.setAttribute("aria-selected", li.dataset.id === id ? "true" : "false"));
    showImport();
  }

  async function showPage(index) {
    try {
      const page = await call("NotesService", "Page", current.id, index);
      paged = { index: page.index, count: page.count };
      content.value = page.text;
      content.readOnly = true;
      $("note-pages").hidden = false;
      $("note-page-label").textContent = `第 ${page.index + 1} / ${page.count} 页（共 ${page.chars} 字，长笔记只读）`;
    } catch (e) {
      fail(e, "读取分页");
    }
  }

  async function loadOutline() {
    const sel = $("note-outline");
    sel.replaceChildren();
    try {
      for (const item of await call("NotesService", "Outline", current.id)) {
        const o = document.createElement("option");
        o.value = String(item.page);
        o.textContent = item.title;
        sel.append(o);
      }
    } catch (e) {
      fail(e, "读取目录");
    }
  }

  $("note-page-prev").addEventListener("click", () => paged && showPage(Math.max(0, paged.index - 1)));
  $("note-page-next").addEventListener("click", () => paged && showPage(paged.index + 1));
  $("note-outline").addEventListener("change", (ev) => paged && showPage(Number(ev.target.value)));

  title.addEventListener("input", scheduleSave);
  tags.addEventListener("input", scheduleSave);
  content.addEventListener("input", () => {
    scheduleSave();
    showMedia();
  });
  root.ownerDocument.addEventListener("keydown", (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && (ev.key === "s" || ev.key === "S")) {
      ev.preventDefault();
      dirty = dirty || Boolean(current);
      flush();
    } else if ((ev.ctrlKey || ev.metaKey) && (ev.key === "n" || ev.key === "N")) {
      ev.preventDefault();
      create();
    } else if (ev.key === "/" && !(ev.target instanceof HTMLInputElement) && !(ev.target instanceof HTMLTextAreaElement)) {
      ev.preventDefault();
      search.focus();
    }
  });
  $("note-save").addEventListener("click", () => {
    dirty = dirty || Boolean(current);
    flush();
  });

  // Pasted pictures go to the notes' media folder and are linked in the text.
  content.addEventListener("paste", async (ev) => {
    const files = [...(ev.clipboardData ? ev.clipboardData.files : [])].filter((f) => f.type.startsWith("image/"));
    if (files.length === 0 || !current || paged) return;
    ev.preventDefault();
    for (const f of files) {
      try {
        const bytes = new Uint8Array(await f.arrayBuffer());
        const ext = f.type === "image/jpeg" ? ".jpg" : f.type === "image/gif" ? ".gif" : f.type === "image/webp" ? ".webp" : ".png";
        const rel = await call("NotesService", "SaveMedia", `pasted${ext}`, bytesToBase64(bytes));
        const link = `![图片](${rel})`;
        const at = content.selectionStart;
        content.value = content.value.slice(0, at) + link + content.value.slice(content.selectionEnd);
        scheduleSave();
        showMedia();
      } catch (e) {
        fail(e, "粘贴图片");
      }
    }
  });

  async function setFlag(method, on, text) {
    if (!current) return;
    await flush();
    try {
      await call("NotesService", method, current.id, on);
      status(text);
      current = await call("NotesService", "Get", current.id);
      showFlags();
    } catch (e) {
      fail(e, text);
    }
    refreshList();
  }
  $("note-pin").addEventListener("click", () => setFlag("SetPinned", !current.pinned, current.pinned ? "已取消置顶" : "已置顶"));
  $("note-archive").addEventListener("click", () => setFlag("SetArchived", !current.archived, current.archived ? "已取消归档" : "已归档"));
  $("note-trash").addEventListener("click", () => setFlag("SetTrashed", true, "已移到回收站"));
  $("note-restore").addEventListener("click", () => setFlag("SetTrashed", false, "已恢复"));
  $("note-delete").addEventListener("click", async () => {
    if (!current || !window.confirm("永久删除这篇笔记？")) return;
    try {
      await call("NotesService", "DeleteForever", current.id);
      current = null;
      editor.hidden = true;
      status("已永久删除");
    } catch (e) {
      fail(e, "删除");
    }
    refreshList();
  });
  $("notes-empty-trash").addEventListener("click", async () => {
    if (!window.confirm("清空回收站？")) return;
    try {
      await call("NotesService", "EmptyTrash");
      current = null;
      editor.hidden = true;
      status("回收站已清空");
    } catch (e) {
      fail(e, "清空回收站");
    }
    refreshList();
  });

  $("note-fix-mojibake").addEventListener("click", async () => {
    if (!current) return;
    await flush();
    try {
      const r = await call("NotesService", "FixMojibake", current.id);
      if (r.changed > 0) {
        status(`已修复乱码（${r.changed} 处）`);
        dirty = false;
        await open(current.id);
      } else {
        status("没有发现可修复的乱码");
      }
    } catch (e) {
      fail(e, "修复乱码");
    }
  });

  async function create() {
    await flush();
    try {
      const note = await call("NotesService", "Create", "", "", tag);
      if (view !== "all") showView("all", false);
      await refreshList();
      await open(note.id);
      title.focus();
    } catch (e) {
      fail(e, "新建笔记");
    }
  }
  $("notes-new").addEventListener("click", create);

  // ---- import ----

  $("notes-import").addEventListener("click", () => $("notes-import-file").click());
  $("notes-import-file").addEventListener("change", async (ev) => {
    const file = ev.target.files && ev.target.files[0];
    ev.target.value = "";
    if (!file) return;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const r = await call("NotesService", "ImportText", file.name, bytesToBase64(bytes));
      status(`已导入，识别编码 ${r.encoding}${r.confident ? "" : "（不确定）"}`);
      showView("all", false);
      await refreshList();
      await open(r.note.id);
    } catch (e) {
      fail(e, "导入");
    }
  });

  async function showImport() {
    const panel = $("note-import");
    panel.hidden = true;
    if (!current) return;
    try {
      const info = await call("NotesService", "ImportInfo", current.id);
      if (!info.has_original) return;
      panel.hidden = false;
      $("note-import-file-name").textContent = info.filename;
      $("note-import-encoding").textContent = info.encoding + (info.confident ? "" : "（不确定）");
      // The choice starts where the text now stands, so that a preview first shows what was read.
      const choice = $("note-import-choice");
      const at = [...choice.options].find((o) => o.value.toUpperCase() === String(info.encoding).toUpperCase());
      if (at) choice.value = at.value;
      $("note-import-preview").textContent = "";
    } catch {
      // no import record
    }
  }
  $("note-import-preview-btn").addEventListener("click", async () => {
    try {
      const p = await call("NotesService", "PreviewImportDecode", current.id, $("note-import-choice").value);
      $("note-import-preview").textContent = p.preview;
    } catch (e) {
      fail(e, "预览");
    }
  });
  $("note-import-apply").addEventListener("click", async () => {
    try {
      const r = await call("NotesService", "RepairImportEncoding", current.id, $("note-import-choice").value);
      status(`已按 ${r.encoding} 重新导入`);
      dirty = false;
      await open(current.id);
      refreshList();
    } catch (e) {
      fail(e, "重新导入");
    }
  });

  // ---- views ----

  function showView(v, reload = true) {
    view = v;
    root.querySelectorAll("#notes-views button").forEach((b) => b.setAttribute("aria-pressed", b.dataset.view === v ? "true" : "false"));
    const special = v === "todos" || v === "calendar";
    $("notes-list-column").hidden = special;
    $("notes-todos").hidden = v !== "todos";
    $("notes-calendar").hidden = v !== "calendar";
    if (special) editor.hidden = true;
    if (!reload) return;
    if (v === "todos") refreshTodos();
    else if (v === "calendar") refreshCalendar();
    else refreshList();
  }
  $("notes-views").addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-view]");
    if (!b) return;
    await flush();
    showView(b.dataset.view);
  });
  $("notes-tags").addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-tag]");
    if (!b) return;
    tag = tag === b.dataset.tag ? "" : b.dataset.tag;
    refreshList();
  });
  let searchTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refreshList, 150);
  });

  // ---- to-dos ----

  async function refreshTodos() {
    const box = $("todo-list");
    try {
      const todos = await call("NotesService", "TodoList", $("todos-show-done").checked);
      box.replaceChildren();
      for (const t of todos) {
        const li = document.createElement("li");
        li.className = "todo-item";
        li.dataset.noteId = t.note_id;
        li.dataset.line = String(t.line);
        li.dataset.done = t.done ? "true" : "false";
        const label = document.createElement("label");
        label.className = "check";
        const cb = document.createElement("input");
        cb.type = "checkbox";
        cb.checked = t.done;
        cb.dataset.action = "toggle";
        const text = document.createElement("span");
        text.textContent = t.text;
        label.append(cb, text);
        const meta = document.createElement("div");
        meta.className = "meta";
        meta.textContent = `${t.note_title}${t.due ? " · 截止 " + t.due : ""}${t.priority ? " · " + t.priority : ""}`;
        const due = dueField(document.createElement("input"));
        due.value = t.due || "";
        due.dataset.action = "due";
        due.setAttribute("aria-label", "截止日期");
        li.append(label, meta, due);
        box.append(li);
      }
    } catch (e) {
      fail(e, "读取待办");
    }
  }
  $("todos-show-done").addEventListener("change", refreshTodos);
  $("todo-list").addEventListener("change", async (ev) => {
    const li = ev.target.closest("li.todo-item");
    if (!li) return;
    try {
      if (ev.target.dataset.action === "toggle") {
        await call("NotesService", "TodoToggle", li.dataset.noteId, Number(li.dataset.line));
      } else if (ev.target.dataset.action === "due") {
        // The store takes a day and a time; a day alone is due at 09:00.
        const due = parseDue(ev.target.value);
        if (due === null) {
          status("截止时间无法识别，请按 2026-12-24 或 2026-12-24 14:30 的形式填写", true);
          return;
        }
        await call("NotesService", "TodoSetDue", li.dataset.noteId, Number(li.dataset.line), due);
      }
    } catch (e) {
      fail(e, "更新待办");
    }
    refreshTodos();
  });

  // ---- calendar ----

  const today = new Date();
  let month = new Date(today.getFullYear(), today.getMonth(), 1);
  const ymd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

  async function refreshCalendar() {
    const last = new Date(month.getFullYear(), month.getMonth() + 1, 0);
    $("cal-month").textContent = `${month.getFullYear()} 年 ${month.getMonth() + 1} 月`;
    if (!$("event-date").value) $("event-date").value = ymd(today);
    const box = $("event-list");
    try {
      const events = await call("NotesService", "EventList", ymd(month), ymd(last));
      box.replaceChildren();
      for (const e of events) {
        const li = document.createElement("li");
        li.className = "event-item";
        li.dataset.id = e.id;
        const t = document.createElement("div");
        t.textContent = e.title;
        const meta = document.createElement("div");
        meta.className = "meta";
        meta.textContent = `${e.date} ${e.time}${e.end_time ? "–" + e.end_time : ""}`;
        const del = document.createElement("button");
        del.type = "button";
        del.dataset.action = "delete";
        del.textContent = "删除";
        li.append(t, meta, del);
        box.append(li);
      }
    } catch (e) {
      fail(e, "读取日程");
    }
  }
  $("cal-prev").addEventListener("click", () => {
    month = new Date(month.getFullYear(), month.getMonth() - 1, 1);
    refreshCalendar();
  });
  $("cal-next").addEventListener("click", () => {
    month = new Date(month.getFullYear(), month.getMonth() + 1, 1);
    refreshCalendar();
  });
  dateField($("event-date"));
  timeField($("event-time"));
  timeField($("event-end"));
  $("event-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const [date, start, end] = [parseDay($("event-date").value), parseClock($("event-time").value), parseClock($("event-end").value)];
    if (date === null || start === null || end === null) {
      status(date === null ? "日期无法识别，请按 2026-12-24 的形式填写" : "时间无法识别，请按 09:30 的形式填写", true);
      return;
    }
    try {
      await call("NotesService", "EventCreate", $("event-title").value, date, start, end, "", current ? current.id : "");
      $("event-title").value = "";
      status("日程已添加");
    } catch (e) {
      fail(e, "添加日程");
    }
    refreshCalendar();
  });
  $("event-list").addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-action=delete]");
    if (!b) return;
    try {
      await call("NotesService", "EventDelete", b.closest("li").dataset.id);
    } catch (e) {
      fail(e, "删除日程");
    }
    refreshCalendar();
  });

  await refreshList();

  return {
    flush,
    shown() {
      refreshList();
    },
    // The host opens a note it listed in its search.
    async openItem(item) {
      if (!item || !item.payload) return;
      if (item.type && item.type !== "note") return;
      await open(item.payload);
    },
  };
}
