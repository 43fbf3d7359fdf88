#!/usr/bin/env node
// The bound preview call to the text shown in the pane, in headless Chromium against the real program
// in browser-bridge mode: for a 1.5 MiB Chinese text file and the benchmark's 10 MiB .docx, the time
// from the page's PreviewService.GetPreviewData call to the next frame after the pane shows the text;
// then the docx call split into its stages, beside the page's floor for an answer of its size.
//
// usage: node preview_bench.js <program> <folder> [--rounds R]
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const lib = require(path.resolve(__dirname, "../tests/e2e/lib.js"));

const args = process.argv.slice(2);
const [program, folder] = args;
const rounds = args.includes("--rounds") ? Number(args[args.indexOf("--rounds") + 1]) : 20;

function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
}

// The same call split into its stages, the call made with fetch and decoded as the bridge script
// does: the answer's first byte (the service, its JSON and the bridge), the rest of the body arriving
// and decoded, JSON.parse, showPreviewData, the next frame. Beside them the floors of any JSON answer
// of this size: the page decoding and parsing the answer's bytes already in memory, and the engine
// taking the same answer in from the bridge without looking at it.
async function stages(page, file, rounds) {
  const runs = [];
  for (let i = 0; i < rounds + 2; i++) {
    const r = await page.evaluate(async (p) => {
      const m = await import(new URL("preview.js", location.href).href);
      const token = new URLSearchParams(location.search).get("token");
      const headers = { "Content-Type": "application/json" };
      if (token) headers["X-Pelora-Token"] = token;
      const body = JSON.stringify({ service: "PreviewService", method: "GetPreviewData", args: [p] });
      const t0 = performance.now();
      const resp = await fetch("/__pelora/call", { method: "POST", credentials: "same-origin", cache: "no-store", headers, body });
      const t1 = performance.now();
      const text = new TextDecoder().decode(await resp.arrayBuffer());
      const t2 = performance.now();
      const data = JSON.parse(text).result;
      const t3 = performance.now();
      m.showPreviewData(data, p);
      const t4 = performance.now();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t5 = performance.now();
      const bytes = new TextEncoder().encode(text);
      const f0 = performance.now();
      JSON.parse(new TextDecoder().decode(bytes));
      const floor = performance.now() - f0;
      const drain = await fetch("/__pelora/call", { method: "POST", credentials: "same-origin", cache: "no-store", headers, body });
      const r0 = performance.now();
      const reader = drain.body.getReader();
      while (!(await reader.read()).done) {}
      const receive = performance.now() - r0;
      return { first_byte: t1 - t0, body: t2 - t1, parse: t3 - t2, show: t4 - t3, frame: t5 - t4, floor, receive, mib: bytes.length / 1048576 };
    }, file);
    if (i >= 2) runs.push(r);
  }
  console.log(`pane_docx_10MiB_answer: ${runs[0].mib.toFixed(1)} MiB`);
  for (const k of ["first_byte", "body", "parse", "show", "frame"]) {
    console.log(`pane_docx_10MiB_stage_${k}_p50: ${percentile(runs.map((r) => r[k]), 0.5).toFixed(1)} ms`);
  }
  console.log(`floor_page_decode_parse_answer_p50: ${percentile(runs.map((r) => r.floor), 0.5).toFixed(1)} ms`);
  console.log(`floor_page_decode_parse_answer_p95: ${percentile(runs.map((r) => r.floor), 0.95).toFixed(1)} ms`);
  console.log(`floor_page_receive_answer_p50: ${percentile(runs.map((r) => r.receive), 0.5).toFixed(1)} ms`);
  console.log(`floor_page_receive_answer_p95: ${percentile(runs.map((r) => r.receive), 0.95).toFixed(1)} ms`);
}

async function main() {
  const chromium = lib.chromiumPath();
  const playwright = lib.loadPlaywright();
  if (!chromium || !playwright) {
    console.log("pane_skipped: 1 (chromium or playwright-core missing)");
    return 0;
  }
  const text = path.join(folder, "说明文档.txt");
  let body = "";
  for (let i = 0; body.length < 520000; i++) body += `第${i}行：季度报告 quarterly report 预览面板测试文本。\n`;
  fs.writeFileSync(text, body);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "preview-bench-"));
  const env = {
    ...process.env,
    PELORA_SHELL: "browser",
    PELORA_DATA_ROOT: path.join(tmp, "root"),
    PELORA_DRIVES: path.join(tmp, "empty"),
    XDG_CONFIG_HOME: path.join(tmp, "config"),
  };
  fs.mkdirSync(env.PELORA_DRIVES, { recursive: true });
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.PELORA_BRIDGE_PORT;
  const app = lib.startProgram(program, env, path.join(tmp, "program.log"));
  let browser;
  try {
    const url = await app.bridgeURL(30000);
    browser = await playwright.chromium.launch({ executablePath: chromium, args: lib.CHROMIUM_ARGS });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    await page.waitForSelector("body[data-ready]", { timeout: 15000 });
    await page.evaluate(() => document.getElementById("preview-toggle").click());
    for (const [name, file] of [["pane_text_1_5MiB", text], ["pane_docx_10MiB", path.join(folder, "mixed.docx")]]) {
      const ms = [];
      for (let i = 0; i < rounds + 2; i++) {
        const t = await page.evaluate(async (p) => {
          const m = await import(new URL("preview.js", location.href).href);
          const t0 = performance.now();
          const data = await window.pelora.call("PreviewService", "GetPreviewData", p);
          m.showPreviewData(data, p);
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const pre = document.querySelector("#preview-body pre");
          return pre && pre.textContent.length > 1000 ? performance.now() - t0 : -1;
        }, file);
        if (t < 0) throw new Error(`${name}: the pane shows no text`);
        if (i >= 2) ms.push(t); // the first calls warm the page and the program
      }
      console.log(`${name}_p50: ${percentile(ms, 0.5).toFixed(1)} ms`);
      console.log(`${name}_p95: ${percentile(ms, 0.95).toFixed(1)} ms`);
    }
    await stages(page, path.join(folder, "mixed.docx"), rounds);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await app.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return 0;
}

main()
  .then((code) => process.exit(code))
  .catch((e) => {
    console.error(`preview_bench.js: ${e && e.stack ? e.stack : e}`);
    process.exit(1);
  });
