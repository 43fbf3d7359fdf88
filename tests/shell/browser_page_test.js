// The browser bridge in a real browser: tools/bridge_probe is started, headless Chromium (driven by
// playwright-core) opens its probe page with the token, the page makes bound calls, receives events,
// and requests without the token are refused.
//
//   node browser_page_test.js <bridge_probe> [--bench <calls>]
//
// Exits 77 (skipped) when Chromium or playwright-core is missing. With --bench it prints the round
// trip of an empty bound call from the page and the events per second the page receives.
"use strict";

const fs = require("fs");
const path = require("path");
const assert = require("assert");
const { spawn } = require("child_process");

// Chromium, its arguments and playwright-core are found the way the e2e suite finds them.
const lib = require(path.resolve(__dirname, "../e2e/lib.js"));
const { PLAYWRIGHT_DIR, CHROMIUM_ARGS } = lib;
const CHROMIUM = process.env.PELORA_CHROMIUM || "/usr/bin/chromium";
const PREFIX = lib.BRIDGE_PREFIX;

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}

function startProbe(program) {
  const child = spawn(program, [], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, PELORA_BRIDGE_PORT: "" } });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const address = new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error("no bridge address within 20 s")), 20000);
    child.stdout.on("data", (chunk) => {
      buf += chunk.toString("utf8");
      for (const line of buf.split("\n")) {
        if (line.startsWith(PREFIX)) {
          clearTimeout(timer);
          resolve(line.slice(PREFIX.length).trim());
        }
      }
    });
    child.on("exit", () => reject(new Error("bridge_probe ended before printing its address")));
  });
  return { child, address, exited };
}

async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 10000 });
  } catch (err) {
    throw new Error(`timed out waiting for ${what}: ${err.message}`);
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const program = process.argv[2];
  const benchAt = process.argv.indexOf("--bench");
  const benchCalls = benchAt > 0 ? Number(process.argv[benchAt + 1] || 2000) : 0;
  if (!program || !fs.existsSync(program)) throw new Error(`usage: browser_page_test.js <bridge_probe>; got ${program}`);
  if (!fs.existsSync(CHROMIUM)) skip(`no Chromium at ${CHROMIUM}`);
  let playwright;
  try {
    playwright = require(PLAYWRIGHT_DIR);
  } catch (err) {
    skip(`no playwright-core at ${PLAYWRIGHT_DIR}`);
  }

  const probe = startProbe(program);
  let browser;
  try {
    const address = new URL(await probe.address);
    const token = address.searchParams.get("token");
    assert.match(token, /^[0-9a-f]{32}$/);
    const origin = address.origin;
    assert.strictEqual(address.hostname, "127.0.0.1");

    // Without the token, nothing is served: not the page, not an asset, not a call.
    for (const [method, p] of [
      ["GET", "/probe.html"],
      ["GET", "/"],
      ["GET", "/pelora-bridge.js"],
      ["GET", "/__pelora/services"],
      ["POST", "/__pelora/call"],
    ]) {
      const resp = await fetch(origin + p, {
        method,
        body: method === "POST" ? JSON.stringify({ service: "Probe", method: "Echo", args: [1] }) : undefined,
      });
      assert.strictEqual(resp.status, 403, `${method} ${p} without the token`);
      assert.strictEqual(await resp.text(), "", `${method} ${p} has no body`);
    }

    browser = await playwright.chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
    const context = await browser.newContext();
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (err) => pageErrors.push(err.message));

    const resp = await page.goto(`${origin}/probe.html?token=${token}`);
    assert.strictEqual(resp.status(), 200);
    await waitFor(page, () => document.getElementById("status").textContent === "ready", null, "the probe page");
    assert.strictEqual(await page.evaluate(() => window.pelora.backend), "browser");

    // A bound call round-trips, with its arguments and result as JSON.
    const echoed = await page.evaluate(() => window.pelora.call("Probe", "Echo", 1, "二", { a: [true, null] }));
    assert.deepStrictEqual(echoed, [1, "二", { a: [true, null] }]);
    assert.strictEqual(await page.evaluate(() => window.pelora.call("Probe", "Empty")), null);
    const rejected = await page.evaluate(() =>
      window.pelora.call("Nope", "X").then(
        () => "resolved",
        (err) => err.message,
      ),
    );
    assert.strictEqual(rejected, "unknown service: Nope");
    const services = await page.evaluate(() => window.pelora.services());
    assert.deepStrictEqual(services, { Probe: ["Burst", "Echo", "Emit", "Empty", "Quit"] });

    // The token now lives in an HttpOnly cookie the page's script cannot read, and later requests
    // without the query parameter work with it (the embedded front end among them).
    assert.ok(!(await page.evaluate(() => document.cookie)).includes("pelora_token"));
    const cookies = await context.cookies();
    const cookie = cookies.find((c) => c.name === "pelora_token");
    assert.ok(cookie && cookie.value === token && cookie.httpOnly && cookie.sameSite === "Strict");
    const index = await page.evaluate(() => fetch("/").then((r) => r.status));
    assert.strictEqual(index, 200);

    // An event emitted by the program reaches the page's handler.
    await page.evaluate(() => window.pelora.call("Probe", "Emit", "probe:event", { n: 1, text: "事件" }));
    await waitFor(page, () => window.probeEvents.length >= 1, null, "the event");
    assert.deepStrictEqual(await page.evaluate(() => window.probeEvents), [{ n: 1, text: "事件" }]);

    // Events from two threads arrive complete and each thread's in order.
    const burst = 300;
    await page.evaluate(() => {
      window.burst = [];
      window.pelora.on("burst", (v) => window.burst.push(v));
    });
    await page.evaluate((n) => window.pelora.call("Probe", "Burst", "burst", n), burst);
    await waitFor(page, (n) => window.burst.length >= 2 * n, burst, "the burst");
    const order = await page.evaluate(() => {
      const next = { a: 0, b: 0 };
      for (const v of window.burst) {
        if (v.i !== next[v.from]) return `out of order: ${JSON.stringify(v)} after ${next[v.from]}`;
        next[v.from]++;
      }
      return next;
    });
    assert.deepStrictEqual(order, { a: burst, b: burst });

    // A page with no cookie and no token is refused, even from the same browser.
    const stranger = await browser.newContext();
    for (const p of ["/probe.html", "/__pelora/services"]) {
      const refused = await stranger.request.get(origin + p);
      assert.strictEqual(refused.status(), 403, `${p} from a browser context without the cookie`);
    }
    await stranger.close();

    if (benchCalls > 0) {
      const times = await page.evaluate(async (n) => {
        for (let i = 0; i < 200; i++) await window.pelora.call("Probe", "Empty");
        const out = [];
        for (let i = 0; i < n; i++) {
          const t0 = performance.now();
          await window.pelora.call("Probe", "Empty");
          out.push(performance.now() - t0);
        }
        return out;
      }, benchCalls);
      times.sort((a, b) => a - b);
      console.log(`shell_browser_page_call_p50: ${percentile(times, 50).toFixed(3)} ms`);
      console.log(`shell_browser_page_call_p95: ${percentile(times, 95).toFixed(3)} ms`);
      const events = 20000;
      await page.evaluate(() => {
        window.flood = 0;
        window.pelora.on("flood", () => window.flood++);
      });
      const t0 = Date.now();
      await page.evaluate((n) => window.pelora.call("Probe", "Burst", "flood", n / 2), events);
      await page.waitForFunction((n) => window.flood >= n, events, { timeout: 60000, polling: 10 });
      const secs = (Date.now() - t0) / 1000;
      console.log(`shell_browser_page_events_per_second: ${Math.round(events / secs)} events/s`);
    }

    assert.deepStrictEqual(pageErrors, []);
    await page.evaluate(() => window.pelora.call("Probe", "Quit").catch(() => null));
    const end = await Promise.race([probe.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    assert.ok(end && end.code === 0, `bridge_probe ends with code 0 after Quit: ${JSON.stringify(end)}`);
    console.log("PASS: browser bridge page test");
  } finally {
    if (browser) await browser.close();
    if (probe.child.exitCode === null && probe.child.signalCode === null) probe.child.kill("SIGKILL");
  }
}

main().catch((err) => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exit(1);
});
