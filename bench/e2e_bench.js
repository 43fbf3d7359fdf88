#!/usr/bin/env node
// Keystroke-to-results time in the browser: the real program in browser-bridge mode over a data
// root that e2e_bench built, the front end in headless Chromium, queries typed as a fast typist
// types them (40 ms between keys). For each query it measures, inside the page:
//   keystroke_to_results: the last keystroke's input event -> the next frame after the answer is in
//                         the list (includes the front end's 120 ms debounce);
//   request_to_results:   the page's Search call -> that same frame (debounce excluded).
// Beside them: the program's resident memory (VmRSS) while idle before the first query and again
// after the rounds, and when the program's log says its in-memory file table is ready. A program
// whose store holds files loads the table at start and logs when the load ends; the queries wait
// for it (up to 120 s), so they measure the answers a user gets once it is there. A program that
// loads it only at the first search logs its line with the first search that finds it ready.
//
// usage: node e2e_bench.js <program> <data-root> [--rounds R]
"use strict";

const path = require("path");
const fs = require("fs");
const lib = require(path.resolve(__dirname, "../tests/e2e/lib.js"));

const args = process.argv.slice(2);
const [program, dataRoot] = args;
const rounds = args.includes("--rounds") ? Number(args[args.indexOf("--rounds") + 1]) : 5;

const QUERIES = [
  ["one_word", "report"],
  ["one_word", "invoice"],
  ["one_word", "roadmap"],
  ["two_words", "team plan"],
  ["two_words", "年度 总结"],
  ["han_2_4", "合同"],
  ["han_2_4", "会议纪要"],
  ["han_2_4", "季度报告"],
  ["miss", "zzqxv"],
];

function percentile(v, p) {
  if (!v.length) return 0;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
}

// The program's resident memory in MB from /proc/<pid>/status: the whole (VmRSS), its own heap and
// stacks (RssAnon) and pages of mapped files such as the full-text index (RssFile); -1 when unread.
function resident(pid) {
  const out = { VmRSS: -1, RssAnon: -1, RssFile: -1 };
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    for (const key of Object.keys(out)) {
      const m = new RegExp(`^${key}:\\s+(\\d+)\\s+kB`, "m").exec(status);
      if (m) out[key] = Number(m[1]) / 1024;
    }
  } catch {}
  return out;
}

function printResident(name, pid) {
  const r = resident(pid);
  print(name, r.VmRSS, "MB");
  print(`${name}_anon`, r.RssAnon, "MB");
  print(`${name}_file`, r.RssFile, "MB");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function print(name, value, unit) {
  console.log(`${name}: ${typeof value === "number" ? value.toFixed(1) : value} ${unit}`);
}

async function main() {
  const chromium = lib.chromiumPath();
  const playwright = lib.loadPlaywright();
  if (!program || !dataRoot) {
    console.error("usage: node e2e_bench.js <program> <data-root> [--rounds R]");
    return 2;
  }
  if (!chromium || !playwright) {
    print("e2e_bench_skipped", 1, "(chromium or playwright-core missing)");
    return 0;
  }
  const logPath = path.join(dataRoot, "e2e_bench_program.log");
  const env = { ...process.env, PELORA_SHELL: "browser", PELORA_DATA_ROOT: dataRoot };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const t0 = Date.now();
  const app = lib.startProgram(program, env, logPath);
  // The line the program logs when its file table's load ends, seen as it is written.
  const table = { at: 0, line: "" };
  const watchTable = (chunk) => {
    if (table.at) return;
    const text = chunk.toString("utf8");
    let i = text.indexOf("[Search] file table loaded");
    if (i < 0) i = text.indexOf("[Search] file table ready");
    if (i < 0) return;
    table.at = Date.now();
    table.line = text.slice(i, text.indexOf("\n", i) < 0 ? undefined : text.indexOf("\n", i)).trim();
  };
  app.child.stdout.on("data", watchTable);
  app.child.stderr.on("data", watchTable);
  let browser;
  try {
    const url = await app.bridgeURL(120000);
    print("e2e_program_start_to_bridge", Date.now() - t0, "ms");
    browser = await playwright.chromium.launch({ executablePath: chromium, args: lib.CHROMIUM_ARGS });
    const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
    const loadStart = Date.now();
    await page.goto(url);
    await page.waitForSelector("body[data-ready]", { timeout: 60000 });
    print("e2e_page_ready", Date.now() - loadStart, "ms");
    // Declining keeps the program from indexing this machine's drives while we measure.
    if (await page.$("#consent-dialog[open]")) await page.click("#consent-decline");
    await page.click("#tab-search");
    // Idle before any query: what the program holds with the index open and the page shown, and
    // once its file table has loaded.
    await sleep(2000);
    printResident("e2e_rss_idle_before_queries", app.child.pid);
    for (let n = 0; !table.at && n < 120; n++) await sleep(1000);
    if (table.at) {
      await sleep(2000);
      printResident("e2e_rss_idle_table_loaded", app.child.pid);
    }
    const firstQueryAt = Date.now();

    const patched = await page.evaluate(() => {
      const b = (window.__bench = { lastInput: 0, sent: 0, took: -1, answered: 0 });
      document.addEventListener("input", () => (b.lastInput = performance.now()), true);
      b.expect = (q) =>
        new Promise((resolve) => {
          const list = document.getElementById("result-list");
          const mo = new MutationObserver(() => {
            if (list.dataset.query !== q) return;
            mo.disconnect();
            requestAnimationFrame(() =>
              setTimeout(() => {
                const now = performance.now();
                resolve({
                  key: now - b.lastInput,
                  req: b.sent ? now - b.sent : -1,
                  took: b.took >= 0 ? b.took : -1,
                  page: b.answered ? now - b.answered : -1,
                  rows: list.querySelectorAll("li.row").length,
                  state: list.dataset.state,
                });
              }, 0),
            );
          });
          mo.observe(list, { attributes: true, attributeFilter: ["data-query"] });
        });
      const api = window.pelora;
      const orig = api.call;
      try {
        api.call = function (service, method, ...rest) {
          if (service !== "SearchService" || method !== "Search") return orig.call(this, service, method, ...rest);
          b.sent = performance.now();
          b.took = -1;
          return orig.call(this, service, method, ...rest).then((r) => {
            b.answered = performance.now();
            b.took = r ? Number(r.took) : -1;
            return r;
          });
        };
      } catch {}
      if (api.call === orig) {
        // A frozen window.pelora: the browser bridge's requests are seen at fetch instead.
        const origFetch = window.fetch;
        window.fetch = function (url, init) {
          const search = String(url).endsWith("/__pelora/call") && init && /"method":"Search"/.test(String(init.body));
          if (!search) return origFetch.call(this, url, init);
          b.sent = performance.now();
          b.took = -1;
          return origFetch.call(this, url, init).then((resp) => {
            b.answered = performance.now();
            resp
              .clone()
              .json()
              .then((j) => (b.took = j && j.result ? Number(j.result.took) : -1))
              .catch(() => {});
            return resp;
          });
        };
        return true;
      }
      return api.call !== orig;
    });

    const byClass = new Map();
    const all = { key: [], req: [], took: [], overhead: [], page: [] };
    const rowsSeen = new Map();
    for (let r = -1; r < rounds; r++) {
      for (const [cls, q] of QUERIES) {
        await page.fill("#search-input", "");
        await page.waitForTimeout(150);
        await page.focus("#search-input");
        const result = page.evaluate((query) => window.__bench.expect(query), q);
        await page.evaluate(() => (window.__bench.answered = 0));
        await page.keyboard.type(q, { delay: 40 });
        const m = await result;
        if (r < 0) continue; // warm-up round
        if (!byClass.has(cls)) byClass.set(cls, { key: [], req: [] });
        byClass.get(cls).key.push(m.key);
        all.key.push(m.key);
        if (m.req >= 0) {
          byClass.get(cls).req.push(m.req);
          all.req.push(m.req);
          if (m.page >= 0) all.page.push(m.page);
          if (m.took >= 0) {
            all.took.push(m.took);
            all.overhead.push(m.req - m.took);
          }
        }
        rowsSeen.set(q, `${m.rows}${m.state === "error" ? " (error)" : ""}`);
      }
    }
    // Idle after the rounds, the table loaded: its line comes with a search, so search until it does
    // (the load may outlast the rounds).
    for (let n = 0; !table.at && n < 120; n++) {
      await page.fill("#search-input", n % 2 ? "report" : "invoice");
      await sleep(1000);
    }
    await page.fill("#search-input", "");
    await sleep(2000);
    printResident("e2e_rss_idle_after_queries", app.child.pid);
    if (table.at) {
      print("e2e_table_ready_after_start", table.at - t0, "ms");
      if (table.at > firstQueryAt) print("e2e_table_ready_after_first_query", table.at - firstQueryAt, "ms");
      const loaded = /file table loaded: (\d+) files in (\d+) ms/.exec(table.line);
      if (loaded) print("e2e_table_load", Number(loaded[2]), "ms");
      const ms = /(\d+) ms after the first search/.exec(table.line);
      if (ms) print("e2e_table_ready_after_first_store_search", Number(ms[1]), "ms");
    } else {
      print("e2e_table_ready", "never", "(no line in the program's log)");
    }
    for (const [cls, v] of byClass) {
      print(`e2e_keystroke_to_results_${cls}_p50`, percentile(v.key, 0.5), "ms");
      print(`e2e_keystroke_to_results_${cls}_p95`, percentile(v.key, 0.95), "ms");
      if (v.req.length) print(`e2e_request_to_results_${cls}_p95`, percentile(v.req, 0.95), "ms");
    }
    print("e2e_keystroke_to_results_p50", percentile(all.key, 0.5), "ms");
    print("e2e_keystroke_to_results_p95", percentile(all.key, 0.95), "ms");
    print("e2e_keystroke_to_results_p99", percentile(all.key, 0.99), "ms");
    if (patched && all.req.length) {
      print("e2e_request_to_results_p50", percentile(all.req, 0.5), "ms");
      print("e2e_request_to_results_p95", percentile(all.req, 0.95), "ms");
      print("e2e_request_to_results_p99", percentile(all.req, 0.99), "ms");
    }
    if (all.took.length) {
      // The program's own time for Search (the Response's took), and what the bridge, the page's
      // rendering and the next frame add to it.
      print("e2e_service_took_p50", percentile(all.took, 0.5), "ms");
      print("e2e_service_took_p95", percentile(all.took, 0.95), "ms");
      print("e2e_bridge_and_render_p50", percentile(all.overhead, 0.5), "ms");
      print("e2e_bridge_and_render_p95", percentile(all.overhead, 0.95), "ms");
    }
    if (all.page.length) {
      // From the answer's arrival in the page (its headers, at the browser bridge) to the frame
      // after the list shows it: body, JSON, rendering the rows, the frame.
      print("e2e_page_render_p50", percentile(all.page, 0.5), "ms");
      print("e2e_page_render_p95", percentile(all.page, 0.95), "ms");
    }
    print("e2e_samples", all.key.length, "queries");
    for (const [q, n] of rowsSeen) console.log(`# ${q}: ${n} rows shown`);
    return 0;
  } catch (e) {
    console.error(`e2e_bench: ${e && e.stack ? e.stack : e}`);
    try {
      console.error(lib.tail(logPath, 30));
    } catch {}
    return 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    await app.stop();
  }
}

main().then((code) => process.exit(code));
