// The help page: the built-in manual's categories, and a category's first document rendered from
// Markdown by markdown-it with raw HTML off. The rendered page is cleaned before it is shown: only
// http(s) links stay (opened in the system browser), relative and other links are emptied, and
// nothing that could run or load content is kept.

import { call, describeError, hasService } from "./bridge.js";
import { $, el } from "./ui.js";

const SERVICE = "FAQService";
let renderer = null;
let loaded = false;

function loadMarkdownIt() {
  if (renderer !== null) return Promise.resolve(renderer);
  return new Promise((resolve) => {
    const done = () => {
      renderer = typeof window.markdownit === "function" ? window.markdownit({ html: false, linkify: false }) : false;
      resolve(renderer);
    };
    const script = document.createElement("script");
    script.src = "vendor/markdown-it.min.js";
    script.onload = done;
    script.onerror = done;
    document.head.append(script);
  });
}

const DROP = "script, iframe, frame, frameset, object, embed, style, link, meta, base, form, svg, math";

// Cleans a rendered document in place.
function clean(root) {
  for (const node of root.querySelectorAll(DROP)) node.remove();
  for (const node of root.querySelectorAll("*")) {
    for (const attr of [...node.attributes]) {
      const name = attr.name.toLowerCase();
      if (name.startsWith("on") || name === "style" || name === "srcset" || name === "formaction") {
        node.removeAttribute(attr.name);
      }
    }
  }
  for (const a of root.querySelectorAll("a")) {
    const href = a.getAttribute("href") || "";
    if (/^https?:\/\//i.test(href)) {
      a.target = "_blank";
      a.rel = "noopener noreferrer";
    } else {
      a.removeAttribute("href");
    }
  }
  // The manual has no pictures of its own; a picture from elsewhere is not loaded.
  for (const img of root.querySelectorAll("img")) {
    const src = img.getAttribute("src") || "";
    if (!src.startsWith("data:image/")) img.replaceWith(img.getAttribute("alt") || "");
  }
}

export async function renderMarkdown(text, target) {
  const md = await loadMarkdownIt();
  target.replaceChildren();
  if (!md) {
    target.append(el("pre", null, text));
    return;
  }
  // Parsed into a separate document, where nothing runs, then cleaned and moved in.
  const doc = new DOMParser().parseFromString(`<body>${md.render(text)}</body>`, "text/html");
  clean(doc.body);
  target.append(...[...doc.body.childNodes].map((n) => document.importNode(n, true)));
}

async function openCategory(cat, button) {
  for (const b of $("help-categories").querySelectorAll("button")) b.removeAttribute("aria-current");
  button.setAttribute("aria-current", "true");
  const target = $("help-doc");
  const first = cat.docs && cat.docs[0];
  if (!first) {
    target.replaceChildren(el("p", { className: "muted" }, "该分类暂无文档。"));
    return;
  }
  try {
    await renderMarkdown(await call(SERVICE, "GetFAQContent", first.path), target);
    target.dataset.doc = first.path;
  } catch (e) {
    target.replaceChildren(el("p", { className: "muted" }, describeError(e, "读取帮助文档")));
  }
}

// Two categories are named after optional plugins; the list says what they are.
const CATEGORY_HINTS = { 墨渊阁: "语义搜索与 AI 助手插件", 星河画匣: "媒体库插件" };

export async function loadHelp() {
  if (loaded || !hasService(SERVICE)) return;
  loaded = true;
  const list = $("help-categories");
  try {
    const cats = await call(SERVICE, "ListFAQCategories");
    list.replaceChildren();
    for (const cat of cats) {
      const hint = CATEGORY_HINTS[cat.name];
      const button = el("button", { type: "button", "data-id": cat.id }, cat.name, hint ? el("small", { className: "help-hint" }, hint) : null);
      button.addEventListener("click", () => openCategory(cat, button));
      list.append(el("li", null, button));
    }
    const first = list.querySelector("button");
    if (first) first.click();
  } catch (e) {
    loaded = false;
    $("help-doc").replaceChildren(el("p", { className: "muted" }, describeError(e, "读取帮助目录")));
  }
}
