// The theme picker in headless Chromium against the program in bridge mode: the time from a pick in
// the picker to the first frame drawn with the new "--primary-color" (the page's handling of the
// pick, the frame; the ApplyTheme call that stores it follows that frame and is waited for before the
// next figure), and beside it the floor: the page setting the same variables itself,
// without a call, to the first frame. Prints "name: value unit" lines.
//
//   node theme_bench.js <tolvane-pelora> <data root>
// Exits 77 when Chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");

const lib = require(path.resolve(__dirname, "../tests/e2e/lib.js"));

const ROUNDS = 100;

async function main() {
  const [program, root] = process.argv.slice(2);
  if (!program || !root) throw new Error("usage: theme_bench.js <tolvane-pelora> <data root>");
  const chromium = lib.chromiumPath();
  const playwright = lib.loadPlaywright();
  if (!chromium || !playwright) process.exit(77);
  fs.mkdirSync(root, { recursive: true });
  const env = { ...process.env, PELORA_SHELL: "browser", PELORA_DATA_ROOT: root, PELORA_DRIVES: root };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const app = lib.startProgram(program, env, path.join(root, "program.log"));
  let browser;
  try {
    const url = await app.bridgeURL(30000);
    browser = await playwright.chromium.launch({ executablePath: chromium, args: lib.CHROMIUM_ARGS });
    const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
    await page.goto(url);
    await page.waitForSelector("body[data-ready]", { timeout: 15000 });
    if (await page.$("#consent-dialog[open]")) await page.click("#consent-decline");
    await page.click("#tab-settings");
    const figures = await page.evaluate(async (rounds) => {
      const root = document.documentElement;
      const picker = document.getElementById("theme-picker");
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const primary = () => getComputedStyle(root).getPropertyValue("--primary-color").trim();
      // The first frame at which the root's colour is `want`.
      const until = async (want) => {
        for (;;) {
          await frame();
          if (primary() === want) return performance.now();
        }
      };
      // The page stores a pick after the frame that shows it; the floor waits until that is done
      // (no call in flight for three frames), so the two never share a frame.
      let inflight = 0;
      const fetchNow = window.fetch;
      window.fetch = async (...a) => {
        inflight++;
        try {
          return await fetchNow(...a);
        } finally {
          inflight--;
        }
      };
      const settle = async () => {
        for (let quiet = 0, n = 0; quiet < 3 && n < 600; n++) {
          await frame();
          quiet = inflight === 0 ? quiet + 1 : 0;
        }
      };
      // Both figures start in a frame with nothing left to draw: the frame after one that drew the
      // last change, so neither pays for the drawing of what came before it.
      const idle = async () => {
        await frame();
        await frame();
      };
      const want = { baidu: "#1677ff", nova: "#35e0c0" };
      const vars = {};
      for (const id of ["baidu", "nova"]) vars[id] = (await window.pelora.call("ThemeService", "ApplyTheme", id)).variables;
      const pick = [];
      const floor = [];
      for (let i = 0; i < rounds; i++) {
        const id = i % 2 ? "baidu" : "nova";
        await idle();
        let t0 = performance.now();
        picker.value = id;
        picker.dispatchEvent(new Event("change"));
        pick.push((await until(want[id])) - t0);
        await settle();
        const start = document.getElementById("start-page");
        if (start) start.hidden = true;
        await idle();
        const other = id === "nova" ? "baidu" : "nova";
        t0 = performance.now();
        for (const [k, v] of Object.entries(vars[other])) root.style.setProperty(k, v);
        floor.push((await until(want[other])) - t0);
        for (const [k, v] of Object.entries(vars[id])) root.style.setProperty(k, v);
      }
      // Every pick was stored: the program holds the last one.
      const last = (rounds - 1) % 2 ? "baidu" : "nova";
      const held = (await window.pelora.call("ThemeService", "GetCurrentTheme")).id;
      if (held !== last) throw new Error(`the program holds ${held} after a pick of ${last}`);
      return { pick, floor };
    }, ROUNDS);
    const pct = (v, p) => {
      const s = [...v].sort((a, b) => a - b);
      return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
    };
    for (const [name, v] of [["theme_pick_first_frame", figures.pick], ["theme_floor_no_call_first_frame", figures.floor]]) {
      console.log(`${name}_p50: ${pct(v, 50).toFixed(2)} ms`);
      console.log(`${name}_p95: ${pct(v, 95).toFixed(2)} ms`);
    }
  } finally {
    if (browser) await browser.close().catch(() => {});
    await app.stop();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
