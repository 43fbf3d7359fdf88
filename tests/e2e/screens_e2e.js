#!/usr/bin/env node
// Every page as a new user meets it in an English browser, against the real program in
// browser-bridge mode from a fresh data root, in headless Chromium, with no market reachable:
//   the first start asks for consent; after it the first index is built and a query shows its files;
//   then every page in both themes at 1024 × 768 and 800 × 600: shown, the tab labels on one line
//   and the header within the window, nothing wider than the window, primary buttons whose labels
//   can be read, and no English text of a library or the browser (a word of lower-case English
//   outside file names, code, paths and the closed detail lines).
//
// usage: node screens_e2e.js <program> [--screenshots <dir>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const usage = "node screens_e2e.js <program> [--screenshots <dir>]";
const { program, out: shotsAt, chromiumPath, playwright } = lib.begin(usage, "--screenshots");

const { tmp, dataRoot, drive } = lib.workspace("screens");
for (let i = 1; i <= 12; i++) fs.writeFileSync(path.join(drive, `invoice 2026-${String(i).padStart(2, "0")}.txt`), "text\n");
fs.writeFileSync(path.join(drive, "meeting notes.md"), "# notes\n");
fs.mkdirSync(path.join(dataRoot, "data"), { recursive: true });
// An address where nothing listens: the market cannot be reached.
fs.writeFileSync(
  path.join(dataRoot, "data", "app_config.json"),
  JSON.stringify({ version: 1, migrated: false, marketplace_url: "http://127.0.0.1:9/", plugins: {}, api_keys: {} }),
);
const env = lib.programEnv(tmp, dataRoot, drive);

const steps = lib.steps();
const step = steps.step;
let started = null;

async function shot(page, name) {
  if (!shotsAt) return;
  fs.mkdirSync(shotsAt, { recursive: true });
  await page.screenshot({ path: path.join(shotsAt, name) });
}

// What the page on screen shows that a user should not meet, as a list of texts ([] when none).
function faults() {
  const tabs = [...document.querySelectorAll(".tabs [role=tab]")].filter((t) => !t.hidden);
  const nav = document.querySelector(".tabs");
  const panel = document.querySelector("main > .panel:not([hidden])");
  const out = [];
  const lineCount = (node) => {
    const tops = [];
    const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      if (!t.textContent.trim()) continue;
      const r = document.createRange();
      r.selectNodeContents(t);
      for (const q of r.getClientRects()) if (q.width > 0 && !tops.some((y) => Math.abs(y - q.top) < 4)) tops.push(q.top);
    }
    return tops.length;
  };
  for (const t of tabs) if (lineCount(t) !== 1) out.push(`tab label on ${lineCount(t)} lines: ${t.textContent}`);
  if (nav.scrollWidth > nav.clientWidth + 1) out.push("the tabs do not fit the header");
  if (!panel) return [...out, "no page shown"];
  if (panel.scrollWidth > panel.clientWidth + 1 || document.documentElement.scrollWidth > innerWidth + 1) out.push("the page scrolls sideways");
  for (const n of panel.querySelectorAll("*")) {
    if (!n.offsetParent || n.closest(".result-list, pre, code, table, .help-doc")) continue;
    const r = n.getBoundingClientRect();
    if (r.width > 0 && (r.right > innerWidth + 1 || r.left < -1)) out.push(`wider than the window: ${n.tagName}#${n.id} ${Math.round(r.right)}`);
  }
  const lum = (c) => {
    const v = c.match(/[\d.]+/g).slice(0, 3).map((x) => {
      const f = Number(x) / 255;
      return f <= 0.03928 ? f / 12.92 : ((f + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
  };
  for (const b of panel.querySelectorAll("button.primary")) {
    if (!b.offsetParent || b.disabled) continue;
    const st = getComputedStyle(b);
    const [a, z] = [lum(st.color), lum(st.backgroundColor)];
    const ratio = (Math.max(a, z) + 0.05) / (Math.min(a, z) + 0.05);
    if (ratio < 3) out.push(`primary button "${b.textContent}" reads at ${ratio.toFixed(1)}:1`);
  }
  // Visible text outside what is the user's own or technical by nature: file names and paths, code,
  // the help's code samples, the closed detail lines.
  const skip = ".result-list, .log-name, .log-list, code, pre, kbd, .tech-detail, .watch-log, .model-name, .model-key, .muted.path";
  const words = [];
  // Paths and file names are the user's own: left out before the words are read.
  const plain = (text) => text.replace(/\S*[/\\]\S*/g, " ").replace(/\S+\.[A-Za-z0-9]{1,5}\b/g, " ");
  const walk = document.createTreeWalker(panel, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    const host = t.parentElement;
    if (!host || !host.offsetParent || host.closest(skip) || host.closest("details:not([open]) > :not(summary)")) continue;
    for (const w of plain(t.textContent).match(/\b[a-z]{3,}(?: [a-z]{2,})*\b/g) || []) words.push(w);
  }
  for (const f of panel.querySelectorAll("input, textarea")) {
    if (f.offsetParent && f.placeholder) for (const w of plain(f.placeholder).match(/\b[a-z]{3,}\b/g) || []) words.push(`${w} (placeholder)`);
  }
  // Words a user may meet: units, a command line, file types and the program's own name.
  const allowed = new Set(["tolvane", "pelora", "txt", "pdf", "png", "jpg", "docx", "xlsx", "pptx", "md", "tar", "gz", "opt", "usr"]);
  for (const w of words) if (!w.split(" ").every((x) => allowed.has(x))) out.push(`English text: "${w}"`);
  return out;
}

async function showTab(page, tab) {
  await page.click(`#${tab}`);
  await page.waitForFunction(
    (id) => {
      const panel = document.getElementById(document.getElementById(id).getAttribute("aria-controls"));
      return panel && !panel.hidden && !panel.querySelector("[aria-busy=true]");
    },
    tab,
    { timeout: 10000 },
  );
  await page.waitForTimeout(150);
}

async function main() {
  started = lib.session(program, env, path.join(tmp, "program.log"));
  const { page, problems } = await started.open({
    chromiumPath,
    playwright,
    viewport: { width: 1024, height: 768 },
    locale: "en-US",
    args: ["--lang=en-US"],
    onPage: (p) => p.on("dialog", (d) => d.dismiss()),
  });

  step("the first start asks for consent");
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await shot(page, "screens-consent.png");
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });

  step("the first index is built and a query shows its files");
  await page.fill("#search-input", "invoice 2026");
  await page.waitForFunction(() => document.querySelectorAll("#result-list li.row").length === 12, null, { timeout: 60000 });

  for (const theme of ["baidu", "nova"]) {
    step(`theme ${theme}`);
    await showTab(page, "tab-settings");
    await page.selectOption("#theme-picker", theme);
    await page.waitForFunction((id) => document.documentElement.dataset.theme === id, theme, { timeout: 5000 });
    if (theme === "nova") {
      await page.waitForSelector("#start-page:not([hidden])", { timeout: 5000 });
      await shot(page, "screens-nova-start.png");
      await page.click("#start-enter");
      await page.waitForSelector("#start-page[hidden]", { state: "attached", timeout: 5000 });
    }
    for (const [width, height] of [[1024, 768], [800, 600]]) {
      await page.setViewportSize({ width, height });
      const tabs = await page.$$eval(".tabs [role=tab]", (ts) => ts.filter((t) => !t.hidden).map((t) => t.id));
      for (const tab of tabs) {
        step(`${theme} ${width}: ${tab}`);
        await showTab(page, tab);
        await shot(page, `screens-${theme}-${tab.slice(4)}-${width}.png`);
        const found = await page.evaluate(faults);
        lib.check(found.length === 0, `${tab} in ${theme} at ${width} px: ${found.join(" | ")}`);
      }
    }
  }
  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join(" | ")}`);
  lib.check(problems.outside.length === 0, `requests outside the program: ${problems.outside.join(" ")}`);
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (started) await started.close();
  },
});
