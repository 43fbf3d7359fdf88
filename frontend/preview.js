// The preview pane beside the result list: a "预览" toggle (Alt+P) opens it, it follows the selected
// result, Escape closes it, and only the newest selection's answer is shown.
//
// No document may run code in the page: document text is only ever set with textContent; images
// come from data: URLs (or the program's own "/localmedia/"); PDFs are shown from blob: URLs in a
// frame; Markdown is turned into DOM nodes by the small renderer below, which keeps raw HTML as text
// and makes links of http and https addresses only.

import { call, explainError } from "./bridge.js";
import { $, el, formatSize } from "./ui.js";
import { detailNode, explain } from "./messages.js";

const SERVICE = "PreviewService";
const FOLLOW_MS = 90; // a held arrow key asks only for the row it stops on

let pane, body, title, badge, toggle;
let open = false;
let seq = 0;
let timer = 0;
let wanted = null; // {path} of the newest selection
let shownKey = ""; // the target whose preview is shown or on its way; "" when none
let blobURL = "";

// ---- Opening and following ----

function setOpen(on, focusBack = true) {
  open = on;
  pane.hidden = !on;
  document.body.classList.toggle("preview-open", on);
  toggle.setAttribute("aria-pressed", on ? "true" : "false");
  if (on) {
    load();
  } else {
    seq++; // answers on their way are stale now
    clearTimeout(timer);
    timer = 0;
    delete pane.dataset.loading;
    pane.removeAttribute("aria-busy");
    clearBody();
    if (focusBack) toggle.focus();
  }
}

function targetKey(w) {
  if (!w) return "";
  if (w.note) return `note:${w.note}`;
  if (w.kb) return `kb:${w.kb}|${w.doc || ""}`;
  return w.path ? `file:${w.path}` : "";
}

// Called by the result list whenever its selection changes, and whenever the list is drawn again.
// `target` is a file's path, a note ({ note: id }) or a knowledge document ({ kb, doc }), or null
// for a row with nothing to preview. The same target drawn again keeps its preview as the user left
// it (an outline stays open, a text stays scrolled).
export function followSelection(target, label = "") {
  const t = typeof target === "string" ? { path: target } : target;
  wanted = t && (t.path || t.note || t.kb) ? { ...t, label } : { path: null, label };
  if (!open) return;
  clearTimeout(timer);
  timer = 0;
  const key = targetKey(wanted);
  if (key && key === shownKey) {
    if (!pane.dataset.loading) pane.removeAttribute("aria-busy");
    return;
  }
  pane.setAttribute("aria-busy", "true");
  timer = setTimeout(() => {
    timer = 0;
    load();
  }, FOLLOW_MS);
}

function fetchPreview(w) {
  if (w.note) return call(SERVICE, "GetNotePreview", w.note);
  if (w.kb) return call(SERVICE, "GetKnowledgePreview", w.kb, w.doc || "");
  return call(SERVICE, "GetPreviewData", w.path);
}

async function load() {
  const mine = ++seq;
  const w = wanted;
  if (!w || !(w.path || w.note || w.kb)) {
    clearBody();
    pane.removeAttribute("aria-busy");
    title.textContent = w && w.label ? w.label : "";
    body.append(el("p", { className: "muted" }, w && w.label ? "此结果不支持预览" : "选择一个文件以预览"));
    return;
  }
  const key = targetKey(w);
  shownKey = key;
  pane.setAttribute("aria-busy", "true");
  pane.dataset.loading = "true";
  let data;
  try {
    data = await fetchPreview(w);
  } catch (e) {
    if (mine !== seq) return;
    delete pane.dataset.loading;
    pane.removeAttribute("aria-busy");
    const why = explainError(e, "预览");
    showPreviewData({ can_preview: false, error: why.text }, w.path || "");
    shownKey = key;
    return;
  }
  if (mine !== seq) return;
  delete pane.dataset.loading;
  pane.removeAttribute("aria-busy");
  showPreviewData(data || {}, w.path || "");
  shownKey = key;
}

function clearBody() {
  if (blobURL) URL.revokeObjectURL(blobURL);
  blobURL = "";
  shownKey = "";
  body.replaceChildren();
  badge.textContent = "";
  badge.hidden = true;
  title.textContent = "";
  pane.dataset.category = "";
  pane.dataset.state = "";
}

// ---- Showing one PreviewData ----

// Renders `data` into the pane; `path` is the file's own path ("" for documents that are not files).
export function showPreviewData(data, path = "") {
  clearBody();
  title.textContent = data.name || "";
  title.title = path || data.name || "";
  if (!data.can_preview) {
    pane.dataset.state = "error";
    const { text, detail } = explain(data.error || "无法预览此文件");
    body.append(el("p", { className: "preview-error", role: "alert" }, text, detail ? detailNode(detail) : null));
    return;
  }
  const category = String(data.category || "");
  pane.dataset.category = category;
  pane.dataset.state = "shown";
  const mime = String(data.mime_type || "");
  switch (category) {
    case "image":
      showImage(data);
      break;
    case "pdf":
      showPdf(data, path);
      break;
    case "adobe":
      if (mime === "application/pdf") showPdf(data, path);
      else showImage(data);
      break;
    case "text":
    case "office":
      showText(data, category);
      break;
    case "mindmap":
      showMindmap(data);
      break;
    case "markdown":
      setBadge("Markdown");
      body.append(renderMarkdown(String(data.content || ""), String(data.media_base_dir || "")));
      break;
    default:
      pane.dataset.state = "error";
      body.append(el("p", { className: "preview-error", role: "alert" }, "不支持的预览类型"));
  }
  if (data.size) setBadge(badge.textContent ? `${badge.textContent} · ${formatSize(data.size)}` : formatSize(data.size));
}

function setBadge(text) {
  badge.textContent = text;
  badge.hidden = !text;
}

// Only image types may reach an <img> through a data: URL.
function imageMime(mime) {
  return /^image\/[a-z0-9.+-]+$/i.test(mime) ? mime : "application/octet-stream";
}

function showImage(data) {
  const img = el("img", { className: "preview-image", alt: data.name || "图片预览" });
  img.src = `data:${imageMime(String(data.mime_type || ""))};base64,${String(data.content || "")}`;
  img.addEventListener("error", () => {
    img.replaceWith(el("p", { className: "preview-error", role: "alert" }, "图片无法显示（文件可能已损坏或格式不受支持）"));
  });
  body.append(img);
}

function base64Bytes(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function openFileButton(path) {
  const btn = el("button", { type: "button", className: "preview-open-file" }, "打开文件");
  btn.addEventListener("click", async () => {
    try {
      await call("SearchService", "OpenFile", path);
    } catch (e) {
      const { text, detail } = explainError(e, "打开");
      btn.after(el("p", { className: "preview-error", role: "alert" }, text, detail ? detailNode(detail) : null));
    }
  });
  return btn;
}

function showPdf(data, path) {
  setBadge("PDF");
  let bytes;
  try {
    bytes = base64Bytes(String(data.content || ""));
  } catch {
    body.append(el("p", { className: "preview-error", role: "alert" }, "PDF 数据无效"));
    return;
  }
  // The blob carries the PDF type, so the engine never reads it as a page of its own.
  blobURL = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
  if (navigator.pdfViewerEnabled === false) {
    body.append(el("p", { className: "muted" }, "当前环境无法直接显示 PDF。"));
    if (path) body.append(openFileButton(path));
    return;
  }
  const frame = el("iframe", { className: "preview-pdf", title: `PDF 预览：${data.name || ""}` });
  watchPdfViewer(frame);
  frame.src = blobURL;
  body.append(frame);
  if (path) body.append(el("div", { className: "preview-actions" }, openFileButton(path)));
}

// WebKitGTK shows a PDF in a small page of its own inside the frame: a body and the viewer's frame,
// sized by style attributes. That page is the blob's, so it keeps this page's content policy, which
// refuses style attributes: the viewer would stay at a frame's default 300×150. The same sizes set
// through the style object are not markup and pass. The page gives no load event, so the frame is
// looked at until the viewer is there; Chromium's viewer has no such page and is left as it is.
const PDF_FIT_TRIES = 100;
const PDF_FIT_EVERY_MS = 50;

function fitPdfViewer(frame) {
  let doc;
  try {
    doc = frame.contentDocument;
  } catch {
    return false;
  }
  if (!doc || !doc.body) return false;
  const viewer = doc.body.querySelector(":scope > iframe, :scope > embed, :scope > object");
  if (!viewer) return false;
  Object.assign(doc.documentElement.style, { height: "100%", overflow: "hidden" });
  Object.assign(doc.body.style, { margin: "0", height: "100%", overflow: "hidden" });
  Object.assign(viewer.style, { display: "block", width: "100%", height: "100%", border: "0" });
  frame.dataset.fitted = "true";
  return true;
}

function watchPdfViewer(frame) {
  let tries = 0;
  const look = () => {
    if (!frame.isConnected || fitPdfViewer(frame) || ++tries >= PDF_FIT_TRIES) return;
    setTimeout(look, PDF_FIT_EVERY_MS);
  };
  frame.addEventListener("load", look);
  setTimeout(look, 0);
}

const OFFICE_BADGES = {
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "Word 文档",
  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet": "Excel 表格",
  "application/vnd.openxmlformats-officedocument.presentationml.presentation": "PowerPoint 演示文稿",
};

// Long texts are laid out a piece at a time: a 10 MiB document can hold tens of millions of
// characters, which the engine cannot lay out in one go without stalling the page. The first
// screens show at once, the rest of the first piece follows while the page is idle, and each
// "显示更多" adds one more piece.
const TEXT_PIECE = 100000;
const TEXT_FIRST = 20000;
const TEXT_IDLE = 20000;
// Within a piece the text goes in as many short text nodes: the engine lays out one text node of a
// hundred thousand characters (an office document's text has no line breaks) over a second, the
// same characters in short nodes in a few tens of milliseconds. Adjacent nodes flow as one text.
const TEXT_NODE = 1000;

const whenIdle =
  typeof requestIdleCallback === "function" ? (fn) => requestIdleCallback(fn, { timeout: 200 }) : (fn) => setTimeout(fn, 16);

// Appends text.slice(from, to) to `pre` as short text nodes, never splitting a surrogate pair.
function appendText(pre, text, from, to) {
  const frag = document.createDocumentFragment();
  for (let i = from; i < to; ) {
    let end = Math.min(to, i + TEXT_NODE);
    const last = text.charCodeAt(end - 1);
    if (end < to && last >= 0xd800 && last <= 0xdbff) end++;
    frag.append(document.createTextNode(text.slice(i, end)));
    i = end;
  }
  pre.append(frag);
}

// What a text file is, by its MIME type, in the words the office badges use.
const TEXT_BADGES = {
  "text/plain": "纯文本",
  "text/csv": "CSV 表格",
  "application/json": "JSON 数据",
  "text/xml": "XML 文档",
  "text/html": "HTML 网页源码",
  "text/css": "CSS 样式表",
  "text/javascript": "JavaScript 源代码",
  "text/typescript": "TypeScript 源代码",
  "text/markdown": "Markdown 文档",
  "text/x-shellscript": "Shell 脚本",
  "text/x-bat": "批处理脚本",
  "text/x-powershell": "PowerShell 脚本",
  "text/x-python": "Python 源代码",
  "text/x-go": "Go 源代码",
  "text/x-java": "Java 源代码",
  "text/x-c": "C 源代码",
  "text/x-c++": "C++ 源代码",
  "text/x-rust": "Rust 源代码",
  "text/x-sql": "SQL 脚本",
  "text/yaml": "YAML 配置",
};

export function textBadge(mime) {
  return TEXT_BADGES[String(mime || "").split(";")[0].trim().toLowerCase()] || "文本";
}

function showText(data, category) {
  const mime = String(data.mime_type || "");
  const label = category === "office" ? OFFICE_BADGES[mime] || "Office 文档" : textBadge(mime);
  const lines = Number(data.text_lines) || 0;
  setBadge(lines ? `${label} · ${lines} 行` : label);
  const text = String(data.content || "");
  const pre = el("pre", { className: "preview-text", tabIndex: 0, "aria-label": `${data.name || ""} 的内容` });
  let shown = 0;
  let more = null;
  const showTo = (to) => {
    // Never split a surrogate pair between two pieces either.
    if (to < text.length && text.charCodeAt(to - 1) >= 0xd800 && text.charCodeAt(to - 1) <= 0xdbff) to++;
    appendText(pre, text, shown, to);
    shown = to;
    if (!more) return;
    if (shown >= text.length) more.remove();
    else more.textContent = `显示更多（还有 ${(text.length - shown).toLocaleString()} 字）`;
  };
  showTo(Math.min(text.length, TEXT_FIRST));
  body.append(pre);
  if (shown >= text.length) return;
  more = el("button", { type: "button", className: "preview-more" });
  more.addEventListener("click", () => showTo(Math.min(text.length, shown + TEXT_PIECE)));
  showTo(shown);
  body.append(more);
  // Stops once the first piece is in, or when the pane has moved on to another preview.
  const fill = () => {
    if (!pre.isConnected || shown >= Math.min(text.length, TEXT_PIECE)) return;
    showTo(Math.min(text.length, TEXT_PIECE, shown + TEXT_IDLE));
    whenIdle(fill);
  };
  whenIdle(fill);
}

// ---- Mind maps: each level is drawn when it is opened ----

function showMindmap(data) {
  setBadge("思维导图");
  let root;
  try {
    root = JSON.parse(String(data.content || ""));
  } catch {
    body.append(el("p", { className: "preview-error", role: "alert" }, "思维导图数据无效"));
    return;
  }
  const tree = el("ul", { className: "mind-tree", role: "tree", "aria-label": data.name || "思维导图" });
  tree.append(mindItem(root, 1, true));
  body.append(tree);
}

function mindItem(node, level, expand) {
  const kids = node && Array.isArray(node.children) ? node.children : [];
  const li = el("li", { role: "treeitem", "aria-level": level });
  const label = el("span", { className: "mind-title" });
  label.textContent = node && typeof node.title === "string" && node.title ? node.title : "（无标题）";
  if (!kids.length) {
    li.append(label);
    return li;
  }
  const btn = el("button", { type: "button", className: "mind-toggle", "aria-label": "展开" }, "▸");
  li.setAttribute("aria-expanded", "false");
  li.append(btn, label);
  let group = null;
  const setExpanded = (on) => {
    li.setAttribute("aria-expanded", on ? "true" : "false");
    btn.textContent = on ? "▾" : "▸";
    btn.setAttribute("aria-label", on ? "收起" : "展开");
    if (on && !group) {
      group = el("ul", { role: "group" });
      for (const k of kids) group.append(mindItem(k, level + 1, false));
      li.append(group);
    }
    if (group) group.hidden = !on;
  };
  btn.addEventListener("click", () => setExpanded(li.getAttribute("aria-expanded") !== "true"));
  if (expand) setExpanded(true);
  return li;
}

// ---- Markdown: a small renderer that builds DOM nodes and never parses HTML ----

function isHttpURL(s) {
  try {
    const u = new URL(s);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

// base64url of the path's bytes, without padding, as "/localmedia/" expects: its UTF-8, except that a
// lone U+DC80..U+DCFF stands for a byte of a name that is not UTF-8 and goes as that byte.
function base64url(text) {
  const utf8 = new TextEncoder();
  let bin = "";
  let run = "";
  const flush = () => {
    for (const b of utf8.encode(run)) bin += String.fromCharCode(b);
    run = "";
  };
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c >= 0xdc80 && c <= 0xdcff) {
      flush();
      bin += String.fromCharCode(c - 0xdc00);
    } else {
      run += ch;
    }
  }
  flush();
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The folder's separator style, the segments, ".." resolved; null when the path leaves the folder.
function underBase(base, src) {
  const sep = base.includes("\\") && !base.includes("/") ? "\\" : "/";
  const split = (p) => p.split(/[\\/]+/).filter((s) => s !== "" && s !== ".");
  const isAbs = (p) => p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p);
  const baseParts = split(base);
  const parts = isAbs(src) ? split(src) : baseParts.concat(split(src));
  const out = [];
  for (const p of parts) {
    if (p === "..") {
      if (!out.length) return null;
      out.pop();
    } else {
      out.push(p);
    }
  }
  if (out.length <= baseParts.length) return null;
  for (let i = 0; i < baseParts.length; i++) if (out[i] !== baseParts[i]) return null;
  const lead = base.startsWith("/") ? "/" : "";
  return lead + out.join(sep);
}

function imageSource(src, mediaBase) {
  if (/^data:image\/(png|jpe?g|gif|webp|bmp);base64,/i.test(src)) return src;
  // Nothing is fetched from elsewhere: any other scheme (a drive letter is not one) shows as text.
  const drive = /^[A-Za-z]:[\\/]/.test(src);
  if (!mediaBase || (!drive && /^[a-z][a-z0-9+.-]*:/i.test(src))) return null;
  let decoded;
  try {
    decoded = decodeURIComponent(src);
  } catch {
    return null;
  }
  const abs = underBase(mediaBase, decoded);
  return abs ? `/localmedia/${base64url(abs)}` : null;
}

// Inline spans: `code`, **strong**, *em*, [text](url), ![alt](src); everything else is text.
function renderInline(text, mediaBase) {
  const frag = document.createDocumentFragment();
  const re = /(`+)([\s\S]*?)\1|!\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)|\[([^\]]+)\]\(([^)\s]*)(?:\s+"[^"]*")?\)|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*/g;
  let last = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) frag.append(document.createTextNode(text.slice(last, m.index)));
    last = re.lastIndex;
    if (m[1]) {
      frag.append(el("code", null, m[2]));
    } else if (m[4] !== undefined) {
      const src = imageSource(m[4], mediaBase);
      if (src) {
        const img = el("img", { className: "md-image", alt: m[3] || "" });
        img.src = src;
        frag.append(img);
      } else {
        frag.append(el("span", { className: "md-image-missing" }, `[图片：${m[3] || m[4]}]`));
      }
    } else if (m[5] !== undefined) {
      if (isHttpURL(m[6])) {
        const a = el("a", { href: m[6], target: "_blank", rel: "noopener noreferrer" });
        a.append(renderInline(m[5], mediaBase));
        frag.append(a);
      } else {
        frag.append(document.createTextNode(m[0]));
      }
    } else if (m[7] !== undefined || m[8] !== undefined) {
      const s = el("strong");
      s.append(renderInline(m[7] !== undefined ? m[7] : m[8], mediaBase));
      frag.append(s);
    } else if (m[9] !== undefined) {
      const e = el("em");
      e.append(renderInline(m[9], mediaBase));
      frag.append(e);
    }
  }
  if (last < text.length) frag.append(document.createTextNode(text.slice(last)));
  return frag;
}

export function renderMarkdown(src, mediaBase = "") {
  const root = el("div", { className: "markdown" });
  const lines = src.replace(/\r\n?/g, "\n").split("\n");
  let i = 0;
  let para = [];
  const flush = () => {
    if (!para.length) return;
    const p = el("p");
    p.append(renderInline(para.join("\n"), mediaBase));
    root.append(p);
    para = [];
  };
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if ((m = /^\s*(```|~~~)(.*)$/.exec(line))) {
      flush();
      const fence = m[1];
      const code = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence)) code.push(lines[i++]);
      i++;
      const pre = el("pre", { className: "md-code" });
      pre.append(el("code", null, code.join("\n")));
      root.append(pre);
      continue;
    }
    if ((m = /^(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line))) {
      flush();
      const h = el(`h${Math.min(m[1].length + 2, 6)}`, { className: "md-heading" });
      h.append(renderInline(m[2], mediaBase));
      root.append(h);
      i++;
      continue;
    }
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      flush();
      root.append(el("hr"));
      i++;
      continue;
    }
    if (/^\s*>/.test(line)) {
      flush();
      const quoted = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) quoted.push(lines[i++].replace(/^\s*>\s?/, ""));
      const bq = el("blockquote");
      bq.append(renderMarkdown(quoted.join("\n"), mediaBase));
      root.append(bq);
      continue;
    }
    if ((m = /^\s*([-*+]|\d+[.)])\s+/.exec(line))) {
      flush();
      const ordered = /\d/.test(m[1]);
      const list = el(ordered ? "ol" : "ul");
      while (i < lines.length && (m = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(lines[i]))) {
        const li = el("li");
        li.append(renderInline(m[2], mediaBase));
        list.append(li);
        i++;
      }
      root.append(list);
      continue;
    }
    if (!line.trim()) {
      flush();
      i++;
      continue;
    }
    para.push(line);
    i++;
  }
  flush();
  return root;
}

// ---- Set-up ----

export function initPreview() {
  pane = $("preview-pane");
  body = $("preview-body");
  title = $("preview-title");
  badge = $("preview-badge");
  toggle = $("preview-toggle");
  toggle.addEventListener("click", () => setOpen(!open));
  $("preview-close").addEventListener("click", () => setOpen(false));
  // Alt+P types nothing in a text field, so the shortcut never takes a character from the query.
  document.addEventListener("keydown", (ev) => {
    if (ev.altKey && !ev.ctrlKey && !ev.metaKey && (ev.key === "p" || ev.key === "P" || ev.code === "KeyP")) {
      if ($("panel-search").hidden) return;
      ev.preventDefault();
      setOpen(!open, false);
    } else if (ev.key === "Escape" && open && !ev.defaultPrevented) {
      const inPane = pane.contains(document.activeElement);
      setOpen(false, inPane);
    }
  });
}
