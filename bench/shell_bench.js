// Cold start to first paint through the browser bridge: the program is started on a prepared data
// root, the address it prints is opened in an already running headless Chromium, and the time from
// the start of the process to the page's first contentful paint is printed. The program is then
// asked to end (SIGTERM, again after 3 s, SIGKILL after 10 s).
//
//   node shell_bench.js <tolvane-pelora> <data root>
//
// Exits 77 when Chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");

// Chromium, its arguments and playwright-core are found the way the e2e suite finds them.
const lib = require(path.resolve(__dirname, "../tests/e2e/lib.js"));
const { PLAYWRIGHT_DIR, CHROMIUM_ARGS } = lib;
const CHROMIUM = process.env.PELORA_CHROMIUM || "/usr/bin/chromium";
const PREFIX = lib.BRIDGE_PREFIX;

async function main() {
  const [program, root] = process.argv.slice(2);
  if (!program || !root) throw new Error("usage: shell_bench.js <tolvane-pelora> <data root>");
  if (!fs.existsSync(CHROMIUM)) process.exit(77);
  let playwright;
  try {
    playwright = require(PLAYWRIGHT_DIR);
  } catch {
    process.exit(77);
  }
  const browser = await playwright.chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  const page = await browser.newPage();
  await page.goto("about:blank");

  const env = { ...process.env, PELORA_DATA_ROOT: root, PELORA_SHELL: "browser", PELORA_BRIDGE_PORT: "" };
  delete env.DISPLAY;
  const t0 = Date.now();
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "ignore"] });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  try {
    const address = await new Promise((resolve, reject) => {
      let buf = "";
      const timer = setTimeout(() => reject(new Error("no bridge address within 60 s")), 60000);
      child.stdout.on("data", (chunk) => {
        buf += chunk.toString("utf8");
        const line = buf.split("\n").find((l) => l.startsWith(PREFIX));
        if (line) {
          clearTimeout(timer);
          resolve(line.slice(PREFIX.length).trim());
        }
      });
      child.on("exit", () => reject(new Error("the program ended before printing its address")));
    });
    const tAddress = Date.now();
    await page.goto(address, { waitUntil: "commit" });
    await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0, null, {
      timeout: 60000,
      polling: 5,
    });
    const paintAt = await page.evaluate(
      () => performance.timeOrigin + performance.getEntriesByName("first-contentful-paint")[0].startTime,
    );
    console.log(`shell_cold_start_bridge_address: ${tAddress - t0} ms`);
    console.log(`shell_cold_start_first_paint: ${Math.round(paintAt - t0)} ms`);
  } finally {
    await browser.close();
    child.kill("SIGTERM");
    const again = setTimeout(() => child.kill("SIGTERM"), 3000);
    const hard = setTimeout(() => child.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(again);
    clearTimeout(hard);
  }
}

main().catch((err) => {
  console.error(`shell_bench.js: ${err.stack || err}`);
  process.exit(1);
});
