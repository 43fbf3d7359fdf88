#!/usr/bin/env node
// End-to-end test of the preview pane against the real program in browser-bridge mode, in headless
// Chromium through playwright-core. A folder holds a .docx whose paragraph is an <img onerror> tag,
// an .html file with a script, a Chinese .txt, a PNG, a PDF, an OPML outline, an oversized and an
// unknown file; each is searched, selected and previewed. The markup must show as text and never
// become elements, no script may run (window.__x stays undefined), the too-large and unsupported
// messages show, a hostile Markdown preview renders inert, no request leaves the machine, and a
// screenshot is saved.
//
// usage: node preview_e2e.js <program> [--screenshot <png>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const lib = require("./lib");

const { program, out: screenshotAt, chromiumPath, playwright } = lib.begin("node preview_e2e.js <program> [--screenshot <png>]", "--screenshot");

// ---- fixtures ----

function xmlEscape(s) {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

const HOSTILE_TAG = `<img src=x onerror="window.__x=1">`;
const docx = lib.storedZip(
  [
  ["[Content_Types].xml", `<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>`],
  [
    "word/document.xml",
    `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>` +
      `<w:p><w:r><w:t>${xmlEscape(HOSTILE_TAG)}</w:t></w:r></w:p><w:p><w:r><w:t>合同正文</w:t></w:r></w:p></w:body></w:document>`,
  ],
].map(([name, data]) => ({ name, data })),
);

// A one-page PDF with a correct cross-reference table.
function pdf() {
  const objs = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    null,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const stream = "BT /F1 18 Tf 20 40 Td (Preview PDF) Tj ET";
  objs[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// A 4x4 PNG, its chunks with their CRCs.
function png() {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(lib.crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4, 0);
  ihdr.writeUInt32BE(4, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < 4; y++) rows.push(Buffer.from([0, ...Array(4).fill([92, 184, 255]).flat()]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", require("zlib").deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelora-preview-e2e-"));
const dataRoot = path.join(tmp, "data-root");
const files = path.join(tmp, "预览文件");
fs.mkdirSync(dataRoot);
fs.mkdirSync(files);
const F = {
  docx: "pvw合同.docx",
  html: "pvwpage.html",
  txt: "pvw中文说明.txt",
  png: "pvwlogo.png",
  pdf: "pvwmanual.pdf",
  opml: "pvwplan.opml",
  big: "pvwhuge.txt",
  unknown: "pvwdata.xyz",
};
fs.writeFileSync(path.join(files, F.docx), docx);
fs.writeFileSync(path.join(files, F.html), `<html><body><script>window.__x=2</script><b id="inj">粗体</b></body></html>\n`);
fs.writeFileSync(path.join(files, F.txt), "第一行：你好，世界\n第二行：预览测试\n第三行\n");
fs.writeFileSync(path.join(files, F.png), png());
fs.writeFileSync(path.join(files, F.pdf), pdf());
fs.writeFileSync(
  path.join(files, F.opml),
  `<?xml version="1.0"?><opml version="2.0"><body><outline text="计划"><outline text="第一阶段"><outline text="细节一"/></outline>` +
    `<outline text="第二阶段"/></outline></body></opml>`,
);
fs.writeFileSync(path.join(files, F.big), "");
fs.truncateSync(path.join(files, F.big), 3 * 1048576);
fs.writeFileSync(path.join(files, F.unknown), "unknown bytes");
// A knowledge document's own images lie under its media folder.
const mediaDir = path.join(tmp, "kb-media");
fs.mkdirSync(path.join(mediaDir, "img"), { recursive: true });
fs.writeFileSync(path.join(mediaDir, "img", "a.png"), png());

const env = lib.programEnv(tmp, dataRoot, files, { XDG_DATA_HOME: path.join(tmp, "xdg-data"), XDG_CONFIG_HOME: path.join(tmp, "xdg-config") });

const steps = lib.steps();
const step = steps.step;

// Searches `query`, selects the row of `name` and waits for the pane to show it.
async function previewFile(page, query, name) {
  await page.fill("#search-input", query);
  await page.waitForFunction((q) => document.getElementById("result-list").dataset.query === q, query, { timeout: 10000 });
  const full = path.join(files, name);
  await page.click(`#result-list li.row[data-path="${full.replace(/"/g, '\\"')}"]`);
  await page.waitForFunction(
    (n) => {
      const pane = document.getElementById("preview-pane");
      return document.getElementById("preview-title").textContent === n && ["shown", "error"].includes(pane.dataset.state);
  },
    name,
    { timeout: 10000 },
  );
  return page.evaluate(() => ({
    state: document.getElementById("preview-pane").dataset.state,
    category: document.getElementById("preview-pane").dataset.category,
    badge: document.getElementById("preview-badge").textContent,
    text: document.getElementById("preview-body").textContent,
  }));
}

async function noInjection(page, what) {
  const found = await page.evaluate(() => ({
    x: typeof window.__x,
    imgX: document.querySelectorAll('img[src="x"]').length,
    inj: document.querySelectorAll("#inj").length,
    scripts: document.querySelectorAll("#preview-pane script").length,
  }));
  lib.check(found.x === "undefined" && !found.imgX && !found.inj && !found.scripts, `${what}: injected ${JSON.stringify(found)}`);
}

async function main() {
  step("start the program");
  const started = lib.session(program, env, path.join(tmp, "program.log"));
  try {
    const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1280, height: 800 } });

    step("consent, and the first index of the folder");
    await lib.acceptConsent(page);
    await page.fill("#search-input", "pvw");
    // The automatic first index covers the test's folder (PELORA_DRIVES); wait until it is searchable.
    for (let i = 0; ; i++) {
      const n = await page.evaluate(async () => {
        const r = await window.pelora.call("SearchService", "Search", {
          query: "pvw",
          filters: {},
          sort_by: "relevance",
          sort_order: "",
          limit: 50,
          offset: 0,
        });
        return r && r.data && Array.isArray(r.data.files) ? r.data.files.length : 0;
      });
      if (n >= Object.keys(F).length) break;
      lib.check(i < 600, `only ${n} test files searchable after 60 s`);
      await page.waitForTimeout(100);
    }

    step("Alt+P opens the pane without typing into the query");
    await page.fill("#search-input", "pvw中文说明");
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "pvw中文说明", null, { timeout: 10000 });
    await page.focus("#search-input");
    await page.keyboard.press("Alt+p");
    await page.waitForSelector("#preview-pane:not([hidden])", { timeout: 5000 });
    lib.check((await page.inputValue("#search-input")) === "pvw中文说明", "the shortcut typed into the query");
    lib.check((await page.getAttribute("#preview-toggle", "aria-pressed")) === "true", "toggle not pressed");

    step("a Chinese text file");
    let shown = await previewFile(page, "pvw中文说明", F.txt);
    lib.check(shown.category === "text" && /第二行：预览测试/.test(shown.text) && /4 行/.test(shown.badge), `txt: ${JSON.stringify(shown)}`);
    // A text file's kind is named in words, as office files' are, never by its MIME type.
    lib.check(/^纯文本 · /.test(shown.badge), `txt badge: ${shown.badge}`);

    step("a docx whose paragraph is an <img onerror> tag shows it as text");
    shown = await previewFile(page, "pvw合同", F.docx);
    lib.check(shown.category === "office" && shown.text.includes(HOSTILE_TAG) && /Word 文档/.test(shown.badge), `docx: ${JSON.stringify(shown)}`);
    await noInjection(page, "docx");

    step("an .html file with a script shows as text");
    shown = await previewFile(page, "pvwpage", F.html);
    lib.check(shown.category === "text" && shown.text.includes("<script>window.__x=2</script>"), `html: ${JSON.stringify(shown)}`);
    lib.check(/^HTML 网页源码/.test(shown.badge) && !/\//.test(shown.badge), `html badge: ${shown.badge}`);
    await noInjection(page, "html");

    step("a PNG from a data: URL");
    shown = await previewFile(page, "pvwlogo", F.png);
    const img = await page.$eval("#preview-body img.preview-image", (i) => ({ src: i.src.slice(0, 22), ok: i.complete && i.naturalWidth > 0 }));
    lib.check(shown.category === "image" && img.src === "data:image/png;base64," && img.ok, `png: ${JSON.stringify(img)}`);

    step("a PDF in a frame on a blob: URL, or the offer to open it");
    shown = await previewFile(page, "pvwmanual", F.pdf);
    const pdfView = await page.evaluate(() => ({
      frame: (document.querySelector("#preview-body iframe.preview-pdf") || {}).src || "",
      open: !!document.querySelector("#preview-body .preview-open-file"),
      viewer: navigator.pdfViewerEnabled,
    }));
    lib.check(shown.category === "pdf" && (pdfView.frame.startsWith("blob:") || (!pdfView.viewer && pdfView.open)), `pdf: ${JSON.stringify(pdfView)}`);
    console.log(`   ${pdfView.frame ? "frame " + pdfView.frame.slice(0, 5) : "打开文件 offered"}`);

    step("an OPML outline as a tree whose levels open on demand");
    shown = await previewFile(page, "pvwplan", F.opml);
    let tree = await page.evaluate(() => [...document.querySelectorAll("#preview-body [role=treeitem]")].map((li) => li.getAttribute("aria-level")));
    lib.check(shown.category === "mindmap" && tree.join() === "1,2,2", `opml first levels: ${tree}`);
    await page.click("#preview-body [role=treeitem][aria-level='2'] .mind-toggle");
    const openCount = () => page.evaluate(() => document.querySelectorAll("#preview-body [role=treeitem]").length);
    lib.check((await openCount()) === 4, `the outline did not open: ${await openCount()} items`);
    // The same selection drawn again (the row clicked again, the list drawn anew by the same query
    // sorted otherwise, a late answer for it) leaves the outline as the user opened it.
    await page.click(`#result-list li.row[data-path="${path.join(files, F.opml).replace(/"/g, '\\"')}"]`);
    await page.selectOption("#sort-by", "name");
    await page.waitForFunction(() => !document.getElementById("result-list").hasAttribute("aria-busy"), null, { timeout: 10000 });
    await page.selectOption("#sort-by", "relevance");
    await page.waitForFunction(() => !document.getElementById("result-list").hasAttribute("aria-busy"), null, { timeout: 10000 });
    // A sentinel ordered after any preview the redraws could have asked for: a timer of the pane's
    // follow delay set now fires after the pane's own, and a preview call made then is answered after
    // the pane's; the pane is then drawn before the page is read.
    await page.evaluate(
      (p) =>
        new Promise((r) => setTimeout(r, 90))
          .then(() => window.pelora.call("PreviewService", "GetPreviewData", p))
          .then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
      path.join(files, F.opml),
    );
    await page.waitForFunction(() => document.getElementById("preview-pane").getAttribute("aria-busy") !== "true", null, { timeout: 10000 });
    const kept = await page.evaluate(() => ({
      items: document.querySelectorAll("#preview-body [role=treeitem]").length,
      busy: document.getElementById("preview-pane").getAttribute("aria-busy"),
      title: document.getElementById("preview-title").textContent,
    }));
    lib.check(kept.items === 4 && kept.busy !== "true" && kept.title === F.opml, `the outline folded when its selection was drawn again: ${JSON.stringify(kept)}`);
    tree = await page.evaluate(() => [...document.querySelectorAll("#preview-body [role=treeitem]")].map((li) => li.querySelector(".mind-title").textContent));
    lib.check(tree.join() === "计划,第一阶段,细节一,第二阶段", `opml opened: ${tree}`);

    step("the too-large and unsupported messages");
    shown = await previewFile(page, "pvwhuge", F.big);
    lib.check(shown.state === "error" && shown.text === "文件过大（3.0MB），最大支持 2.0MB", `big: ${JSON.stringify(shown)}`);
    shown = await previewFile(page, "pvwdata", F.unknown);
    lib.check(shown.state === "error" && shown.text === "不支持的文件类型", `unknown: ${JSON.stringify(shown)}`);

    step("the newest selection wins");
    await page.fill("#search-input", "pvw");
    await page.waitForFunction(() => document.getElementById("result-list").dataset.query === "pvw", null, { timeout: 10000 });
    await page.focus("#result-list");
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
    const want = await page.$eval("#result-list li.row[aria-selected=true]", (li) => li.querySelector(".name span").textContent);
    await page.waitForFunction((n) => document.getElementById("preview-title").textContent === n, want, { timeout: 10000 });
    await page.waitForTimeout(300);
    lib.check((await page.textContent("#preview-title")) === want, "an older answer replaced the newest");

    step("a hostile Markdown preview renders inert");
    // The folder's pictures are shown only once a preview named it (here: a document inside it).
    fs.writeFileSync(path.join(mediaDir, "note.md"), "# note\n");
    await page.evaluate((p) => window.pelora.call("PreviewService", "GetPreviewData", p), path.join(mediaDir, "note.md"));
    await page.evaluate(async (mediaDir) => {
      const m = await import(new URL("preview.js", location.href).href);
      m.showPreviewData({
        can_preview: true,
        category: "markdown",
        mime_type: "text/markdown;charset=utf-8",
        name: "恶意笔记",
        size: 1,
        media_base_dir: mediaDir,
        content: [
          "# 标题 <script>window.__x=3</script>",
          `<img src=x onerror="window.__x=4">`,
          "[点我](javascript:window.__x=5) [data](data:text/html,<script>window.__x=6</script>) [好链接](https://example.com/ok)",
          "![外部图片](http://example.com/a.png) ![越界](../../etc/passwd) ![本地](img/a.png)",
          "**<b>粗体</b>** `<i>code</i>`",
          "```",
          "<iframe src=javascript:window.__x=7></iframe>",
          "```",
        ].join("\n"),
      });
    }, mediaDir);
    await page.waitForTimeout(500);
    const md = await page.evaluate(() => {
      const body = document.getElementById("preview-body");
      return {
        x: typeof window.__x,
        elements: [...body.querySelectorAll("script, iframe, b, i, img[src='x']")].length,
        links: [...body.querySelectorAll("a")].map((a) => a.href),
        images: [...body.querySelectorAll("img")].map((i) => i.getAttribute("src")),
        imageShown: [...body.querySelectorAll("img")].every((i) => i.complete && i.naturalWidth > 0),
        text: body.textContent,
      };
    });
    lib.check(md.x === "undefined" && md.elements === 0, `markdown made elements: ${JSON.stringify(md)}`);
    lib.check(md.links.join() === "https://example.com/ok", `markdown links: ${md.links}`);
    lib.check(md.images.length === 1 && md.images[0].startsWith("/localmedia/"), `markdown images: ${md.images}`);
    lib.check(md.imageShown, "the media folder's image did not load");
    lib.check(md.text.includes("<script>window.__x=3</script>") && md.text.includes("<b>粗体</b>"), "markup not shown as text");

    step("a long one-line text shows its first screens at once, the first piece when idle, more on request");
    const long = await page.evaluate(async () => {
      const m = await import(new URL("preview.js", location.href).href);
      // One line of 250,001 characters with a surrogate pair across every text node's end.
      let content = "";
      for (let i = 0; content.length < 250001; i++) content += i % 997 === 0 ? "😀" : i % 3 ? "季" : "a ";
      content = content.slice(0, 250001);
      m.showPreviewData({ can_preview: true, category: "office", name: "长文档.docx", size: 1,
        mime_type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document", text_lines: 1, content });
      const pre = () => document.querySelector("#preview-body pre.preview-text");
      const first = pre().textContent.length;
      await new Promise((r) => {
        const t0 = Date.now();
        const poll = () => (pre().textContent.length >= 100000 || Date.now() - t0 > 10000 ? r() : setTimeout(poll, 20));
        poll();
      });
      const filled = pre().textContent;
      const more = document.querySelector("#preview-body .preview-more");
      const label = more ? more.textContent : "";
      more.click();
      const clicked = pre().textContent;
      return { first, filled: filled.length, label, clicked: clicked.length, same: content.startsWith(clicked), lone: /[\ud800-\udbff](?![\udc00-\udfff])/.test(clicked) };
    });
    lib.check(long.first >= 20000 && long.first < 21000, `first screens: ${JSON.stringify(long)}`);
    lib.check(long.filled >= 100000 && long.filled < 100002 && /^显示更多（还有 150,00[01] 字）$/.test(long.label), `idle fill: ${JSON.stringify(long)}`);
    lib.check(long.clicked >= 200000 && long.clicked < 200003 && long.same && !long.lone, `more: ${JSON.stringify(long)}`);

    step("Escape closes the pane");
    await page.focus("#result-list");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#preview-pane", { state: "hidden", timeout: 5000 });
    await page.click("#preview-toggle");
    await page.waitForSelector("#preview-pane:not([hidden])", { timeout: 5000 });
    await previewFile(page, "pvw合同", F.docx);

    if (screenshotAt) {
      step(`screenshot ${screenshotAt}`);
      fs.mkdirSync(path.dirname(screenshotAt), { recursive: true });
      await page.screenshot({ path: screenshotAt });
    }

    await noInjection(page, "end");
    lib.check(problems.outside.length === 0, `requests outside the program: ${problems.outside.join(" ")}`);
    lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
    console.log("PASS");
  } finally {
    await started.close();
  }
}

lib.run(main, {
  tmp,
  steps,
});
