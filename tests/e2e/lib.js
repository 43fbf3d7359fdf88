// Helpers shared by the e2e test and the e2e benchmark: finding Chromium and playwright-core,
// starting the program and reading its bridge address, a test file opener, small waits.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn } = require("child_process");

const PLAYWRIGHT_DIR = process.env.PELORA_PLAYWRIGHT || path.resolve(__dirname, "../../third_party/playwright-core");
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const BRIDGE_PREFIX = "[Shell] Browser bridge: ";

function chromiumPath() {
  const p = process.env.PELORA_CHROMIUM || "/usr/bin/chromium";
  return fs.existsSync(p) ? p : "";
}

function loadPlaywright() {
  try {
    return require(PLAYWRIGHT_DIR);
  } catch {
    return null;
  }
}

// A desktop entry that is the default handler of the test files' types and appends each path it
// is given to `logFile`; the child sees it through XDG_DATA_HOME and XDG_CONFIG_HOME.
function makeTestOpener(root, logFile) {
  const dataHome = path.join(root, "xdg-data");
  const configHome = path.join(root, "xdg-config");
  fs.mkdirSync(path.join(dataHome, "applications"), { recursive: true });
  fs.mkdirSync(configHome, { recursive: true });
  const script = path.join(root, "test-opener.sh");
  fs.writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${logFile.replace(/'/g, "'\\''")}'; done\n`, { mode: 0o755 });
  const types = ["text/plain", "text/markdown", "application/pdf", "image/jpeg", "inode/directory"];
  fs.writeFileSync(
    path.join(dataHome, "applications", "pelora-test-opener.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Pelora Test Opener",
      `Exec="${script}" %f`,
      `MimeType=${types.join(";")};`,
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  fs.writeFileSync(
    path.join(configHome, "mimeapps.list"),
    ["[Default Applications]", ...types.map((t) => `${t}=pelora-test-opener.desktop`), ""].join("\n"),
  );
  return { dataHome, configHome };
}

// Starts the program (or a .js stand-in) with `env`; its output goes to `logPath`.
function startProgram(program, env, logPath) {
  const isScript = program.endsWith(".js");
  const child = spawn(isScript ? process.execPath : program, isScript ? [program] : [], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const log = fs.createWriteStream(logPath);
  let exited = null;
  let address = null;
  const waiters = [];
  let buf = "";
  child.stdout.on("data", (chunk) => {
    log.write(chunk);
    buf += chunk.toString("utf8");
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!address && line.startsWith(BRIDGE_PREFIX)) {
        address = line.slice(BRIDGE_PREFIX.length).trim();
        for (const w of waiters.splice(0)) w();
      }
    }
  });
  child.stderr.on("data", (chunk) => log.write(chunk));
  child.on("exit", (code, signal) => {
    exited = { code, signal };
    for (const w of waiters.splice(0)) w();
  });
  child.on("error", (e) => {
    exited = { code: -1, signal: null, error: e };
    for (const w of waiters.splice(0)) w();
  });

  return {
    child,
    bridgeURL(timeoutMs) {
      return new Promise((resolve, reject) => {
        const done = () => {
          clearTimeout(timer);
          if (address) resolve(address);
          else reject(new Error(`program ended before printing its bridge address: ${JSON.stringify(exited)}`));
        };
        const timer = setTimeout(() => reject(new Error(`no "${BRIDGE_PREFIX}" line within ${timeoutMs} ms`)), timeoutMs);
        if (address || exited) done();
        else waiters.push(done);
      });
    },
    async stop() {
      if (!exited) {
        // The first signal is a close request that an open page may answer with its dialog; a
        // second one ends the program whatever the page does.
        child.kill("SIGTERM");
        if (!(await waitFor(() => exited, 3000))) child.kill("SIGTERM");
        const ended = await waitFor(() => exited, 15000);
        if (!ended) {
          child.kill("SIGKILL");
          await waitFor(() => exited, 5000);
        }
      }
      await new Promise((r) => log.end(r));
      return exited;
    },
  };
}

// The program started on `env` with its page open in headless Chromium: `open` waits for the
// bridge, opens the page and waits until it is ready; `close` ends the browser and then the program,
// whatever of them was started (call it in a finally).
function session(program, env, logPath) {
  const app = startProgram(program, env, logPath);
  let browser = null;
  return {
    app,
    // `args`: more Chromium switches; `onPage(page)`: runs before the page is loaded (handlers of
    // dialogs and the like).
    async open({ chromiumPath, playwright, viewport, locale, args = [], onPage = null }) {
      const url = await app.bridgeURL(30000);
      browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: [...CHROMIUM_ARGS, ...args] });
      const page = await browser.newPage(locale ? { viewport, locale } : { viewport });
      const problems = watchPage(page);
      if (onPage) onPage(page);
      await page.goto(url);
      await page.waitForSelector("body[data-ready]", { timeout: 15000 });
      return { page, problems, url, browser };
    },
    async close() {
      if (browser) await browser.close().catch(() => {});
      return app.stop();
    },
  };
}

// Agrees to the privacy notice a fresh data root shows first.
async function acceptConsent(page) {
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
}

// Collects page errors and any request that leaves the program's own address.
function watchPage(page) {
  const out = { errors: [], outside: [] };
  page.on("pageerror", (e) => out.errors.push(String(e && e.message ? e.message : e)));
  page.on("console", (m) => {
    if (m.type() === "error") out.errors.push(`console: ${m.text()}`);
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    // data: and blob: URLs are the page's own bytes; chrome: and chrome-extension: are the browser's
    // built-in PDF viewer. None of them leaves the machine.
    if (["data:", "blob:", "chrome:", "chrome-extension:"].includes(u.protocol)) return;
    if (u.hostname !== "127.0.0.1" && u.hostname !== "localhost") out.outside.push(r.url());
  });
  return out;
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

// Polls `fn` every 50 ms until it returns a truthy value or `timeoutMs` passes (then null).
async function waitFor(fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Exits with 77 (skipped), saying why.
function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}

// What every test script starts with: the program from its first argument (exit 2 with `usage` when
// missing), the value after `outFlag` ("" when absent), Chromium with playwright-core (skipped when
// either is missing), and in `flags` the value after each flag of `required`, in that order (exit 2
// with `usage` when one is missing).
function begin(usage, outFlag, required = []) {
  const args = process.argv.slice(2);
  const valueOf = (flag) => (args.includes(flag) ? args[args.indexOf(flag) + 1] || "" : "");
  const usageError = () => {
    console.error(`usage: ${usage}`);
    process.exit(2);
  };
  const program = args[0];
  if (!program) usageError();
  const out = valueOf(outFlag);
  const chromium = chromiumPath();
  if (!chromium) skip("chromium not found (/usr/bin/chromium)");
  const playwright = loadPlaywright();
  if (!playwright) skip(`playwright-core not found at ${PLAYWRIGHT_DIR}`);
  const flags = required.map(valueOf);
  if (flags.some((v) => !v)) usageError();
  return { program, out, chromiumPath: chromium, playwright, flags };
}

// A fresh folder "pelora-<name>-e2e-*" for one run: `tmp`, the program's data root inside it (the
// path only) and an empty folder given to the program as its only drive.
function workspace(name) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `pelora-${name}-e2e-`));
  const drive = path.join(tmp, "empty-drive");
  fs.mkdirSync(drive);
  return { tmp, dataRoot: path.join(tmp, "data-root"), drive };
}

function tail(file, lines) {
  return fs.readFileSync(file, "utf8").split("\n").slice(-lines).join("\n");
}

// The environment of the program under test in browser-bridge mode: its data root and drives, its
// cache inside the test's folder, no fixed bridge port, and no session bus, so nothing outside the
// test may be asked to show a folder or receive a file. `extra` adds or replaces variables.
function programEnv(tmp, dataRoot, drives, extra = {}) {
  const env = {
    ...process.env,
    PELORA_SHELL: "browser",
    PELORA_DATA_ROOT: dataRoot,
    PELORA_DRIVES: drives,
    XDG_CACHE_HOME: path.join(tmp, "cache"),
    ...extra,
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.PELORA_BRIDGE_PORT;
  return env;
}

// The named steps of a test: step(name) prints it; last() names the step a failure happened in.
function steps() {
  const names = [];
  return {
    step(name) {
      names.push(name);
      console.log(`-- ${name}`);
    },
    last() {
      return names[names.length - 1];
    },
  };
}

// Runs `main` and ends the process. Both ways `cleanup` runs first (closing the browser, stopping
// programs). Success removes `tmp` unless PELORA_E2E_KEEP is set; a failure names the step, keeps
// `tmp` and prints the last `lines` lines of the program's log (`logFile()`).
function run(main, { tmp, steps: named, cleanup = async () => {}, logFile = () => path.join(tmp, "program.log"), lines = 40 }) {
  main()
    .then(async () => {
      await cleanup().catch(() => {});
      if (!process.env.PELORA_E2E_KEEP) fs.rmSync(tmp, { recursive: true, force: true });
      process.exit(0);
    })
    .catch(async (e) => {
      console.error(`FAIL at "${named.last()}": ${e && e.stack ? e.stack : e}`);
      await cleanup().catch(() => {});
      console.error(`program output kept in ${tmp}`);
      try {
        console.error(tail(logFile(), lines));
      } catch {}
      process.exit(1);
    });
}

// ---- zip packages for fixtures ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip of stored entries [{name, data}] (data a Buffer or text). With `unixModes` each entry carries
// a Unix mode (its `mode`, else 0644), so a packaged program stays executable.
function storedZip(entries, { unixModes = false } = {}) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const { name, data: raw, mode } of entries) {
    const n = Buffer.from(name, "utf8");
    const data = Buffer.isBuffer(raw) ? raw : Buffer.from(raw, "utf8");
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    locals.push(local, n, data);
    const cd = Buffer.alloc(46);
    cd.writeUInt32LE(0x02014b50, 0);
    cd.writeUInt16LE(unixModes ? (3 << 8) | 20 : 20, 4);
    cd.writeUInt16LE(20, 6);
    cd.writeUInt16LE(0x0800, 8);
    cd.writeUInt32LE(crc, 16);
    cd.writeUInt32LE(data.length, 20);
    cd.writeUInt32LE(data.length, 24);
    cd.writeUInt16LE(n.length, 28);
    if (unixModes) cd.writeUInt32LE(((0o100000 | (mode || 0o644)) << 16) >>> 0, 38);
    cd.writeUInt32LE(offset, 42);
    central.push(cd, n);
    offset += 30 + n.length + data.length;
  }
  const cdBuf = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cdBuf.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cdBuf, end]);
}

module.exports = {
  programEnv,
  steps,
  run,
  skip,
  begin,
  workspace,
  BRIDGE_PREFIX,
  PLAYWRIGHT_DIR,
  CHROMIUM_ARGS,
  chromiumPath,
  loadPlaywright,
  makeTestOpener,
  startProgram,
  session,
  acceptConsent,
  watchPage,
  check,
  waitFor,
  tail,
  crc32,
  storedZip,
};
