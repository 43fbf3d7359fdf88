// Search as the user types: debounced requests, stale answers dropped, a keyboard-driven result
// list, late results ("search:results-augment") merged into the list they belong to.

import { call, explainError, hasService, on } from "./bridge.js";
import { $, el, formatDate, formatSize, folderOf, setStatus } from "./ui.js";
import { followSelection, initPreview } from "./preview.js";
import { consentState, openDialog } from "./privacy.js";
import { explain, detailNode } from "./messages.js";
import { askAssistant } from "./chat.js";

const SERVICE = "SearchService";
const DEBOUNCE_MS = 120;
const LIMIT = 200; // rows asked for and rendered
const PAGE = 10;
const LATE_MAX = 50; // late rows kept beyond the answer's own

const TYPE_GROUPS = {
  doc: [".doc", ".docx", ".pdf", ".txt", ".md", ".rtf", ".odt", ".wps"],
  sheet: [".xls", ".xlsx", ".csv", ".ods", ".et"],
  slide: [".ppt", ".pptx", ".odp", ".dps"],
  image: [".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".svg", ".tif", ".tiff", ".heic"],
  audio: [".mp3", ".wav", ".flac", ".aac", ".m4a", ".ogg", ".wma"],
  video: [".mp4", ".mkv", ".avi", ".mov", ".wmv", ".flv", ".webm"],
  archive: [".zip", ".rar", ".7z", ".tar", ".gz", ".bz2", ".xz"],
};

// The trace id of a search the page forces to run locally when the service hands a question to the
// assistant.
const LOCAL_FALLBACK_TRACE = "ui-ai-fallback";

const AUGMENT_TAGS = { semantic: "语义", ai_ref: "AI 引用", knowledge: "知识库" };
// A row that is not a file is labelled by the tool that gave it, under the tool's own name, else by
// its kind; a plugin's id never reaches the user.
const PROVIDER_TAGS = {
  clipboard: "剪贴板",
  screenshot: "截图",
  colorpicker: "拾色器",
  ocr: "文字识别",
  bookmarks: "网址收藏",
  nav: "网址导航",
  notes: "笔记",
};
const TYPE_TAGS = { url: "网址", note: "笔记", knowledge: "知识库", file: "文件" };

function itemTag(it) {
  return it._tag || PROVIDER_TAGS[it.provider] || TYPE_TAGS[it.type] || "插件";
}

let input, list, info, sortBy, sortOrder, typeFilter, openFileBtn, openFolderBtn;

let seq = 0;             // number of the newest request
let timer = 0;           // pending debounce
let inflight = null;     // promise of the newest request
let wantedQuery = "";    // the query of the newest request
let shownQuery = null;   // the query whose answer is on screen
let files = [];          // FileInfo rows on screen, with ._tag for late ones
let items = [];          // SearchItem rows on screen
let rows = [];           // files then items, as rendered: {kind, data}
let selected = -1;
let stashed = [];        // augments that came before their own answer
let merged = [];         // augments merged into the answer on screen, kept for the same query asked again

function buildRequest(query) {
  const group = TYPE_GROUPS[typeFilter.value];
  const req = {
    query,
    filters: group ? { file_types: group } : {},
    sort_by: sortBy.value,
    sort_order: sortBy.value === "relevance" ? "" : sortOrder.value,
    limit: LIMIT,
    offset: 0,
  };
  return req;
}

function schedule() {
  clearTimeout(timer);
  const query = input.value.trim();
  if (!query) {
    seq++; // any answer still on its way is stale now
    timer = 0;
    inflight = null;
    wantedQuery = "";
    showEmpty();
    return;
  }
  timer = setTimeout(() => {
    timer = 0;
    inflight = runSearch(query);
  }, DEBOUNCE_MS);
}

// Runs a pending search at once; answers when the newest search has been shown.
function flush() {
  if (timer) {
    clearTimeout(timer);
    timer = 0;
    const query = input.value.trim();
    if (query) inflight = runSearch(query);
  }
  return inflight || Promise.resolve();
}

// `keep`: the key of the row to keep selected when the same query is asked again.
async function runSearch(query, keep = null) {
  const mine = ++seq;
  wantedQuery = query;
  list.setAttribute("aria-busy", "true");
  let resp;
  let local = false;
  try {
    resp = await call(SERVICE, "Search", buildRequest(query));
    // The service hands questions to the assistant and answers no files: the page searches the
    // files at once instead of showing nothing, and offers the assistant beside them.
    if (mine === seq && resp && resp.code === 0 && handedToAssistant(resp.data)) {
      local = true;
      resp = await call(SERVICE, "Search", { ...buildRequest(query), trace_id: LOCAL_FALLBACK_TRACE });
    }
  } catch (e) {
    if (mine !== seq) return;
    list.removeAttribute("aria-busy");
    showFailure(query, explainError(e, "搜索"));
    return;
  }
  if (mine !== seq) return;
  list.removeAttribute("aria-busy");
  if (!resp || resp.code !== 0) {
    showFailure(query, explain((resp && resp.msg) || "", "搜索"));
    return;
  }
  showResult(query, resp.data || {}, resp.took, local, keep);
}

function handedToAssistant(result) {
  if (!result || (result.intent !== "question" && result.intent !== "ai")) return false;
  const none = (v) => !Array.isArray(v) || v.length === 0;
  return none(result.files) && none(result.items);
}

function showEmpty() {
  shownQuery = "";
  files = [];
  items = [];
  stashed = [];
  merged = [];
  info.replaceChildren();
  render(null);
  list.dataset.query = "";
}

// `why`: {text, detail} of the failure.
function showFailure(query, why) {
  shownQuery = query;
  files = [];
  items = [];
  merged = [];
  info.replaceChildren(el("span", { className: "err" }, why.text));
  if (why.detail) info.append(" ", detailNode(why.detail));
  render(null, true);
  list.dataset.query = query;
  list.dataset.state = "error";
}

// Why a search finds nothing when the index cannot hold anything yet: no consent, or the first index
// still being built. Empty when the index is there.
function emptyReason() {
  const consent = consentState();
  if (consent === "declined") return "受限模式：你未同意隐私政策，程序没有建立文件索引，所以搜索不到文件。同意隐私政策后即可搜索。";
  if (consent === "pending") return "尚未同意隐私政策，文件索引还没有建立，所以搜索不到文件。同意隐私政策后即可搜索。";
  if (indexState.building) {
    const n = indexState.files ? `，已收录 ${indexState.files.toLocaleString("zh-CN")} 个文件` : "";
    return `正在建立文件索引${n}。建好后会自动重新搜索，不用重新输入。`;
  }
  return "";
}

function consentButton() {
  const b = el("button", { type: "button", className: "link-button", id: "search-consent" }, "查看隐私政策");
  b.addEventListener("click", openDialog);
  return b;
}

function assistantButton(query) {
  const b = el("button", { type: "button", className: "link-button", id: "search-ask-ai" }, "问 AI 助手");
  b.title = `把「${query}」作为问题交给 AI 助手`;
  b.addEventListener("click", () => askAssistant(query));
  return b;
}

// `local`: the service took the query for a question and the page searched the files instead.
function showResult(query, result, took, local = false, keep = null) {
  // The same query asked again (the index grew, a plugin finished a file, the sort changed) keeps
  // what came late for it: an answer's cited files are sent once and would vanish otherwise.
  const late = (query === shownQuery ? merged : []).concat(stashed.filter((a) => a.query === query));
  shownQuery = query;
  files = Array.isArray(result.files) ? result.files.slice(0, LIMIT) : [];
  items = Array.isArray(result.items) ? result.items.slice() : [];
  stashed = [];
  merged = [];
  // The line speaks of this answer alone, as it did when the late rows first came in under it:
  // counting them here would put "found 1" beside the service's own "nothing found" note.
  const found = files.length;
  const foundItems = items.length;
  for (const a of late) mergeAugment(a, false);

  const parts = [];
  // The service's total counts the file hits alone, some of them beyond the rows asked for; the
  // other results are all listed.
  const fileTotal = Math.max(Number(result.total) || 0, found);
  const total = fileTotal + foundItems;
  const why = found === 0 && foundItems === 0 ? emptyReason() : "";
  if (why) {
    parts.push(el("span", { className: "note", id: "search-empty-reason" }, why));
    if (consentState() === "declined" || consentState() === "pending") parts.push(" ", consentButton());
  } else if (found === 0 && foundItems === 0) {
    parts.push(el("span", null, "没有找到匹配的文件。"));
  } else {
    let text = `找到 ${result.total_is_estimate ? "约 " : ""}${total} 个结果`;
    if (fileTotal > found && found >= LIMIT) text += `，显示前 ${found + foundItems} 个`;
    parts.push(el("span", null, text));
  }
  const ms = result.took !== undefined ? result.took : took;
  if (ms !== undefined) parts.push(el("span", null, ` · 用时 ${ms} 毫秒`));
  if (result.hybrid_info) parts.push(el("span", null, ` · ${result.hybrid_info}`));
  if (result.timeout) parts.push(el("span", { className: "warn" }, " · 搜索超时，结果可能不完整"));
  if (result.error_message) {
    const { text, detail } = explain(result.error_message);
    parts.push(el("span", { className: "warn" }, ` · ${text}`));
    if (detail) parts.push(" ", detailNode(detail));
  }
  // A query that reads like a question may be meant for the assistant: offered, quietly, beside
  // the files it matched.
  if (local && hasService("AIService")) parts.push(" ", assistantButton(query));
  info.replaceChildren(...parts);

  render(keep);
  list.dataset.query = query;
  list.dataset.state = "done";
  list.dataset.search = local ? "local-fallback" : "";
}

function mergeAugment(payload, rerender = true) {
  merged.push(payload);
  const keep = rows[selected] ? rowKey(rows[selected]) : null;
  const tag = AUGMENT_TAGS[payload.source] || payload.source || "补充";
  let added = 0;
  if (Array.isArray(payload.files)) {
    const seen = new Set(files.map((f) => f.path));
    for (const f of payload.files) {
      if (!f || !f.path || seen.has(f.path)) continue;
      seen.add(f.path);
      files.push({ ...f, _tag: tag });
      added++;
    }
  }
  if (Array.isArray(payload.items)) {
    const seen = new Set(items.map((it) => `${it.type}|${it.title}|${it.payload}`));
    for (const it of payload.items) {
      if (!it) continue;
      const key = `${it.type}|${it.title}|${it.payload}`;
      if (seen.has(key)) continue;
      seen.add(key);
      items.push({ ...it, _tag: tag });
      added++;
    }
  }
  if (added && rerender) {
    render(keep);
    setStatus(`补充了 ${added} 条${tag}结果`);
  }
}

function onAugment(payload) {
  if (!payload || typeof payload !== "object") return;
  if (payload.query === shownQuery && shownQuery) {
    mergeAugment(payload);
  } else if (payload.query === wantedQuery) {
    stashed.push(payload);
  }
}

function rowKey(r) {
  return r.kind === "file" ? `f:${r.data.path}` : `i:${r.data.type}|${r.data.title}|${r.data.payload}`;
}

function fileRow(f, i) {
  const name = el("span", { className: "name" }, el("span", { title: f.name || f.path }, f.name || f.path));
  if (f._tag) name.append(el("span", { className: "tag" }, f._tag));
  if (f.is_offline) name.append(el("span", { className: "tag offline" }, "离线"));
  const folder = folderOf(f.path);
  return el(
    "li",
    {
      id: `res-${i}`,
      className: f.is_directory ? "row dir" : "row",
      role: "option",
      "aria-selected": "false",
      "data-index": i,
      "data-path": f.path,
    },
    name,
    el("span", { className: "folder", title: folder }, folder),
    el("span", { className: "size" }, f.is_directory ? "" : formatSize(f.size)),
    el("span", { className: "date" }, formatDate(f.modified_time)),
  );
}

function itemRow(it, i) {
  const name = el("span", { className: "name" }, el("span", { title: it.title }, it.title || it.payload || ""));
  const tag = itemTag(it);
  name.append(el("span", { className: "tag" }, tag));
  return el(
    "li",
    { id: `res-${i}`, className: "row item", role: "option", "aria-selected": "false", "data-index": i },
    name,
    el("span", { className: "folder", title: it.subtitle || "" }, it.subtitle || ""),
    el("span", { className: "size" }, ""),
    el("span", { className: "date" }, ""),
  );
}

// Rebuilds the list in one DOM write; `keepKey` keeps the selection on the same row.
function render(keepKey, failed = false) {
  rows = [];
  for (const f of files) rows.push({ kind: "file", data: f });
  for (const it of items) rows.push({ kind: "item", data: it });
  // The answer itself is capped at LIMIT rows; the few late rows always come on top of that.
  if (rows.length > LIMIT + LATE_MAX) rows.length = LIMIT + LATE_MAX;

  const frag = document.createDocumentFragment();
  let firstItem = true;
  rows.forEach((r, i) => {
    if (r.kind === "item" && firstItem) {
      firstItem = false;
      frag.append(el("li", { className: "group", role: "presentation" }, "其他结果"));
    }
    frag.append(r.kind === "file" ? fileRow(r.data, i) : itemRow(r.data, i));
  });
  if (rows.length === 0 && shownQuery && !failed) {
    frag.append(el("li", { className: "empty", role: "presentation" }, emptyReason() ? "暂时搜索不到文件" : "无结果"));
  }
  list.replaceChildren(frag);
  input.setAttribute("aria-expanded", rows.length ? "true" : "false");

  let next = rows.length ? 0 : -1;
  if (keepKey) {
    const at = rows.findIndex((r) => rowKey(r) === keepKey);
    if (at >= 0) next = at;
  }
  selected = -1;
  select(next, false);
}

function select(i, scroll = true) {
  if (selected >= 0) {
    const old = document.getElementById(`res-${selected}`);
    if (old) old.setAttribute("aria-selected", "false");
  }
  selected = i >= 0 && i < rows.length ? i : -1;
  const row = selected >= 0 ? document.getElementById(`res-${selected}`) : null;
  if (row) {
    row.setAttribute("aria-selected", "true");
    input.setAttribute("aria-activedescendant", row.id);
    list.setAttribute("aria-activedescendant", row.id);
    if (scroll) row.scrollIntoView({ block: "nearest" });
  } else {
    input.removeAttribute("aria-activedescendant");
    list.removeAttribute("aria-activedescendant");
  }
  const r = rows[selected];
  openFileBtn.disabled = !r;
  openFolderBtn.disabled = !r || r.kind !== "file";
  // The preview pane follows the selection: files, notes and knowledge documents; folders and other
  // plugin items have nothing to show.
  followSelection(previewTarget(r), r ? r.data.name || r.data.title || "" : "");
}

function previewTarget(r) {
  if (!r) return null;
  if (r.kind === "file") return r.data.is_directory ? null : r.data.path;
  const payload = String(r.data.payload || "");
  if (r.data.action === "open_note" && payload) return { note: payload };
  if (r.data.action === "open_knowledge") {
    // "<knowledge base>|<document>", as the knowledge results carry them.
    const bar = payload.indexOf("|");
    if (bar > 0 && bar < payload.length - 1) return { kb: payload.slice(0, bar), doc: payload.slice(bar + 1) };
  }
  return null;
}

async function openSelected(inFolder) {
  const r = rows[selected];
  if (!r) return;
  try {
    if (r.kind === "item") {
      await call(SERVICE, "ActivateSearchItem", stripTag(r.data));
      setStatus(`已打开 ${r.data.title || ""}`);
    } else if (inFolder) {
      await call(SERVICE, "OpenFolder", r.data.path);
      setStatus(`已打开文件夹 ${folderOf(r.data.path)}`);
    } else {
      await call(SERVICE, "OpenFile", r.data.path);
      setStatus(`已打开 ${r.data.name || r.data.path}`);
    }
  } catch (e) {
    const { text, detail } = explainError(e, inFolder ? "打开文件夹" : "打开");
    setStatus(text, detail);
  }
}

function stripTag(obj) {
  const { _tag, ...rest } = obj;
  return rest;
}

function onKey(ev) {
  switch (ev.key) {
    case "ArrowDown":
      ev.preventDefault();
      if (rows.length) select(Math.min(selected + 1, rows.length - 1));
      break;
    case "ArrowUp":
      ev.preventDefault();
      if (rows.length) select(Math.max(selected - 1, 0));
      break;
    case "PageDown":
      ev.preventDefault();
      if (rows.length) select(Math.min(selected + PAGE, rows.length - 1));
      break;
    case "PageUp":
      ev.preventDefault();
      if (rows.length) select(Math.max(selected - PAGE, 0));
      break;
    case "Home":
    case "End":
      if (ev.currentTarget !== list) return;
      ev.preventDefault();
      if (rows.length) select(ev.key === "Home" ? 0 : rows.length - 1);
      break;
    case "Enter": {
      ev.preventDefault();
      const inFolder = ev.ctrlKey || ev.metaKey;
      // An Enter typed right after the query acts on that query's answer, not an older one.
      if (ev.currentTarget === input && (timer || shownQuery !== input.value.trim())) {
        flush().then(() => openSelected(inFolder));
      } else {
        openSelected(inFolder);
      }
      break;
    }
    default:
  }
}

function rowIndexOf(target) {
  const li = target.closest("li.row");
  return li ? Number(li.dataset.index) : -1;
}

// ---- The index under the search: a query typed before the first index was built is asked again
// once it is built, so its files appear without retyping. ----

const INDEX_POLL_MS = 1000;
const INDEX_WAIT_MS = 3000; // consent given, the first index not begun yet
const indexState = { building: false, files: 0, seen: "", timer: 0 };

function rerunShown() {
  const query = input.value.trim();
  if (!query || timer) return; // nothing asked, or a search is about to run anyway
  const keep = rows[selected] ? rowKey(rows[selected]) : null;
  inflight = runSearch(query, keep);
}

async function followIndex() {
  clearTimeout(indexState.timer);
  indexState.timer = 0;
  if (consentState() !== "consented" || !hasService("IndexService")) return;
  let st;
  try {
    st = await call("IndexService", "GetIndexStatus");
  } catch {
    indexState.timer = setTimeout(followIndex, INDEX_WAIT_MS);
    return;
  }
  const status = String((st && st.rebuild_status) || "");
  const count = Number(st && st.total_files) || 0;
  const wasBuilding = indexState.building;
  const grew = count > indexState.files;
  indexState.building = status === "rebuilding" || status === "loading" || status === "initializing";
  indexState.files = count;
  indexState.seen = status;
  if (wasBuilding && !indexState.building) {
    setStatus(`文件索引已建好：共 ${count.toLocaleString("zh-CN")} 个文件`);
    rerunShown();
  } else if (indexState.building && grew && shownQuery && rows.length === 0) {
    // Files arrive while the index is built: a query that found nothing yet is asked again.
    rerunShown();
  } else if (indexState.building && shownQuery && rows.length === 0) {
    showEmptyReasonAgain();
  }
  if (indexState.building) indexState.timer = setTimeout(followIndex, status === "initializing" ? INDEX_WAIT_MS : INDEX_POLL_MS);
}

// The count in the "正在建立文件索引" line moves while the index is built.
function showEmptyReasonAgain() {
  const line = document.getElementById("search-empty-reason");
  if (line) line.textContent = emptyReason();
}

function onIndexProgress(ev) {
  // A plugin finished a file: what it extracted may match the query on screen.
  if (!ev || !["done", "completed"].includes(ev.stage) || !shownQuery) return;
  clearTimeout(onIndexProgress.timer);
  onIndexProgress.timer = setTimeout(rerunShown, 1000);
}

export function initSearch() {
  input = $("search-input");
  list = $("result-list");
  info = $("search-info");
  sortBy = $("sort-by");
  sortOrder = $("sort-order");
  typeFilter = $("type-filter");
  openFileBtn = $("open-file");
  openFolderBtn = $("open-folder");

  input.addEventListener("input", schedule);
  input.addEventListener("keydown", onKey);
  list.addEventListener("keydown", onKey);
  list.addEventListener("click", (ev) => {
    const i = rowIndexOf(ev.target);
    if (i >= 0) select(i, false);
  });
  list.addEventListener("dblclick", (ev) => {
    const i = rowIndexOf(ev.target);
    if (i >= 0) {
      select(i, false);
      openSelected(false);
    }
  });
  const rerun = () => {
    sortOrder.disabled = sortBy.value === "relevance";
    if (input.value.trim()) {
      clearTimeout(timer);
      timer = 0;
      inflight = runSearch(input.value.trim());
    }
  };
  sortBy.addEventListener("change", rerun);
  sortOrder.addEventListener("change", rerun);
  typeFilter.addEventListener("change", rerun);
  openFileBtn.addEventListener("click", () => openSelected(false));
  openFolderBtn.addEventListener("click", () => openSelected(true));

  on("search:results-augment", onAugment);
  on("index:progress", onIndexProgress);
  let consent = "unknown";
  document.addEventListener("pelora:consent", (ev) => {
    const before = consent;
    consent = ev.detail;
    if (consent === "consented") {
      // Consent given just now starts the first index; until it reports, it counts as being built.
      if (before === "pending" || before === "declined") indexState.building = true;
      followIndex();
    }
    if (shownQuery) rerunShown();
  });
  initPreview();
  showEmpty();
}
