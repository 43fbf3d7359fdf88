#!/usr/bin/env node
// Start-up and keystroke-to-results time in the browser: the real program in browser-bridge mode
// over a data root that e2e_bench built, the front end in headless Chromium.
//
// Start (measured over --starts separate starts of the program, each stopped before the next; the
// figures are medians, the first start only warms the page cache and is left out):
//   e2e_program_start_to_bridge: spawning the program -> its bridge address read from its output;
//   e2e_page_ready:              page.goto -> body[data-ready] (the page has asked for everything
//                                it shows at first);
//   e2e_start_to_first_paint:    spawning the program -> the page's first contentful paint (its
//                                "first-contentful-paint" entry, moved onto the bench's clock
//                                through both clocks' wall-time origins);
//   e2e_start_to_page_ready:     spawning the program -> body[data-ready], on the same clock;
//   e2e_goto_to_first_paint:     page.goto -> first contentful paint.
// Chromium is launched and its tab opened before the program is spawned: that launch is the
// bench's cost, not the program's, so it is printed on its own (e2e_chromium_launch) and counted in
// none of the figures above. The bridge calls the page makes before it is ready, with the time from
// the request to its answer's headers, and the bytes of script and style it loads are printed as
// "#" lines of the last start.
//
// Queries (skipped with --start-only), typed as a fast typist types them (40 ms between keys). For
// each query it measures, inside the page:
//   keystroke_to_results: the last keystroke's input event -> the next frame after the answer is in
//                         the list (includes the front end's 120 ms debounce);
//   request_to_results:   the page's Search call -> that same frame (debounce excluded).
// Beside them: the program's resident memory (VmRSS) while idle before the first query and again
// after the rounds, and when the program's log says its in-memory file table is ready. A program
// whose store holds files loads the table at start and logs when the load ends; the queries wait
// for it (up to 120 s), so they measure the answers a user gets once it is there. A program that
// loads it only at the first search logs its line with the first search that finds it ready.
//
// usage: node e2e_bench.js <program> <data-root> [--rounds R] [--starts S] [--start-only] [--label L]
//   --label L is appended to the start figures' names (e2e_bench passes "_empty_root").
"use strict";

const path = require("path");
const fs = require("fs");
const lib = require(path.resolve(__dirname, "../tests/e2e/lib.js"));

const args = process.argv.slice(2);
const [program, dataRoot] = args;
const rounds = args.includes("--rounds") ? Number(args[args.indexOf("--rounds") + 1]) : 5;
const starts = args.includes("--starts") ? Math.max(1, Number(args[args.indexOf("--starts") + 1])) : 4;
const startOnly = args.includes("--start-only");
const label = args.includes("--label") ? args[args.indexOf("--label") + 1] : "";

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

// Wall-clock milliseconds with sub-millisecond steps: the clock both the bench and the page's
// performance entries are put on.
const wallNow = () => performance.timeOrigin + performance.now();

// Installed in every page before its own scripts: the bridge calls it makes (from the request to
// the answer's headers, on the page's clock) and the moment body[data-ready] is set.
function traceStart() {
  const t = (window.__startTrace = { calls: [], readyAt: -1 });
  const origFetch = window.fetch;
  window.fetch = function (url, init) {
    const u = String(url);
    let name = "";
    if (u.includes("/__pelora/services")) name = "services";
    else if (u.includes("/__pelora/call") && init && typeof init.body === "string") {
      try {
        const b = JSON.parse(init.body);
        name = `${b.service}.${b.method}`;
      } catch {}
    }
    if (!name) return origFetch.apply(this, arguments);
    const rec = { name, start: performance.now(), end: -1 };
    t.calls.push(rec);
    return origFetch.apply(this, arguments).then(
      (r) => ((rec.end = performance.now()), r),
      (e) => {
        rec.end = performance.now();
        throw e;
      },
    );
  };
  new MutationObserver((_, mo) => {
    if (document.body && document.body.dataset.ready !== undefined) {
      t.readyAt = performance.now();
      mo.disconnect();
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-ready"] });
}

// One start: spawns the program, opens its page in a fresh tab of `browser` and waits for
// body[data-ready]. The program is left running; the caller stops it.
async function startOnce(browser, env, logPath, onOutput) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  await page.addInitScript(traceStart);
  const t0 = wallNow();
  const app = lib.startProgram(program, env, logPath);
  if (onOutput) {
    app.child.stdout.on("data", onOutput);
    app.child.stderr.on("data", onOutput);
  }
  try {
    const url = await app.bridgeURL(120000);
    const bridgeAt = wallNow();
    await page.goto(url);
    await page.waitForSelector("body[data-ready]", { timeout: 60000 });
    const readyAt = wallNow();
    // The paint entries may be queued a frame after the attribute is set.
    const seen = await page.evaluate(async () => {
      for (let i = 0; i < 100 && !performance.getEntriesByName("first-contentful-paint").length; i++) {
        await new Promise((r) => setTimeout(r, 20));
      }
      const at = (name) => {
        const e = performance.getEntriesByName(name)[0];
        return e ? e.startTime : -1;
      };
      const nav = performance.getEntriesByType("navigation")[0];
      const assets = performance.getEntriesByType("resource").filter((r) => !r.name.includes("/__pelora/"));
      return {
        origin: performance.timeOrigin,
        fcp: at("first-contentful-paint"),
        fp: at("first-paint"),
        ready: window.__startTrace.readyAt,
        domContentLoaded: nav ? nav.domContentLoadedEventEnd : -1,
        load: nav ? nav.loadEventEnd : -1,
        htmlBytes: nav ? nav.encodedBodySize : -1,
        calls: window.__startTrace.calls,
        assets: assets.map((r) => ({ name: r.name.replace(/^.*\//, "").replace(/\?.*$/, ""), type: r.initiatorType, bytes: r.encodedBodySize, start: r.startTime, end: r.responseEnd })),
      };
    });
    const toWall = (ms) => (ms >= 0 ? seen.origin + ms : -1);
    return {
      app,
      page,
      t0,
      startToBridge: bridgeAt - t0,
      pageReady: readyAt - bridgeAt,
      startToFirstPaint: seen.fcp >= 0 ? toWall(seen.fcp) - t0 : -1,
      startToPageReady: seen.ready >= 0 ? toWall(seen.ready) - t0 : readyAt - t0,
      gotoToFirstPaint: seen.fcp >= 0 ? toWall(seen.fcp) - bridgeAt : -1,
      seen,
    };
  } catch (e) {
    await page.close().catch(() => {});
    await app.stop();
    throw e;
  }
}

// The bridge calls and the assets of one start, as "#" lines on the page's clock (ms after its
// navigation began).
function printStartTrace(s) {
  const ms = (v) => (v >= 0 ? v.toFixed(1) : "-");
  console.log(`# start trace${label}: first paint ${ms(s.seen.fp)} ms, first contentful paint ${ms(s.seen.fcp)} ms, DOMContentLoaded ${ms(s.seen.domContentLoaded)} ms, data-ready ${ms(s.seen.ready)} ms after navigation start`);
  const byType = new Map();
  for (const a of s.seen.assets) byType.set(a.type, (byType.get(a.type) || 0) + Math.max(0, a.bytes));
  const sizes = [...byType].map(([t, b]) => `${t} ${(b / 1024).toFixed(1)} KiB`).join(", ");
  console.log(`# start trace${label}: page ${(s.seen.htmlBytes / 1024).toFixed(1)} KiB; ${s.seen.assets.length} assets: ${sizes}`);
  for (const c of s.seen.calls) {
    const before = s.seen.ready < 0 || c.start <= s.seen.ready ? "before ready" : "after ready";
    console.log(`# start trace${label}: call ${c.name} at ${ms(c.start)} ms, answered in ${ms(c.end >= 0 ? c.end - c.start : -1)} ms (${before})`);
  }
}

async function main() {
  const chromium = lib.chromiumPath();
  const playwright = lib.loadPlaywright();
  if (!program || !dataRoot) {
    console.error("usage: node e2e_bench.js <program> <data-root> [--rounds R] [--starts S] [--start-only] [--label L]");
    return 2;
  }
  if (!chromium || !playwright) {
    print("e2e_bench_skipped", 1, "(chromium or playwright-core missing)");
    return 0;
  }
  const logPath = path.join(dataRoot, "e2e_bench_program.log");
  const env = { ...process.env, PELORA_SHELL: "browser", PELORA_DATA_ROOT: dataRoot };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // The line the program logs when its file table's load ends, seen as it is written.
  const table = { at: 0, line: "", loading: false };
  const watchTable = (chunk) => {
    if (table.at) return;
    const text = chunk.toString("utf8");
    if (text.includes("[Search] loading the file table")) table.loading = true;
    let i = text.indexOf("[Search] file table loaded");
    if (i < 0) i = text.indexOf("[Search] file table ready");
    if (i < 0) return;
    table.at = wallNow();
    table.line = text.slice(i, text.indexOf("\n", i) < 0 ? undefined : text.indexOf("\n", i)).trim();
  };
  let browser;
  let app;
  try {
    const launchAt = wallNow();
    browser = await playwright.chromium.launch({ executablePath: chromium, args: lib.CHROMIUM_ARGS });
    await (await browser.newPage()).close();
    print("e2e_chromium_launch", wallNow() - launchAt, "ms (not counted in the figures below)");

    // Starts before the last one are stopped at once; the first only warms the page cache.
    const measured = [];
    let last;
    for (let n = 0; n <= starts; n++) {
      const isLast = n === starts;
      const s = await startOnce(browser, env, logPath, isLast ? watchTable : null);
      if (n > 0) measured.push(s);
      if (isLast) {
        last = s;
        break;
      }
      await s.page.close().catch(() => {});
      await s.app.stop();
    }
    app = last.app;
    const page = last.page;
    const t0 = last.t0;
    const median = (key) => percentile(measured.map((m) => m[key]), 0.5);
    print(`e2e_program_start_to_bridge${label}`, median("startToBridge"), "ms");
    print(`e2e_page_ready${label}`, median("pageReady"), "ms");
    print(`e2e_start_to_first_paint${label}`, median("startToFirstPaint"), "ms");
    print(`e2e_start_to_page_ready${label}`, median("startToPageReady"), "ms");
    print(`e2e_goto_to_first_paint${label}`, median("gotoToFirstPaint"), "ms");
    const spread = (key) => measured.map((m) => m[key].toFixed(0)).join(" ");
    console.log(`# starts${label}: ${measured.length}; start_to_first_paint each: ${spread("startToFirstPaint")} ms; start_to_bridge each: ${spread("startToBridge")} ms`);
    printStartTrace(last);
    if (startOnly) {
      // A store that holds files starts loading its table with the program; its line tells when the
      // load ended. An empty store loads nothing until the first search.
      for (let n = 0; table.loading && !table.at && n < 120; n++) await sleep(1000);
      if (table.at) print(`e2e_table_ready_after_start${label}`, table.at - t0, "ms");
      return 0;
    }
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
    const firstQueryAt = wallNow();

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
    if (app) await app.stop();
  }
}

main().then((code) => process.exit(code));
