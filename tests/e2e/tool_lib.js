// What the tool program's e2e tests share: laying the tool plugins out in a data root from the
// build's plugins folder, starting a tool by itself, and reading a tool's browser-bridge address from
// "runtime_cache/bridge.url" (the tool never prints it).
"use strict";

const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const lib = require("./lib");

const KINDS = ["clipboard", "notes", "nav"];

// Copies the build's plugin folders of `kinds` ("clipboard", "notes" and "nav" unless told; program
// and plugin.json) into `pluginsRoot`.
function layOutTools(buildPlugins, pluginsRoot, kinds = KINDS) {
  for (const id of kinds) {
    const from = path.join(buildPlugins, id);
    const to = path.join(pluginsRoot, id);
    fs.mkdirSync(to, { recursive: true });
    fs.copyFileSync(path.join(from, `${id}-plugin`), path.join(to, `${id}-plugin`));
    fs.chmodSync(path.join(to, `${id}-plugin`), 0o755);
    fs.copyFileSync(path.join(from, "plugin.json"), path.join(to, "plugin.json"));
  }
}

function bridgeURLFile(pluginDir) {
  return path.join(pluginDir, "runtime_cache", "bridge.url");
}

// Waits until the tool in `pluginDir` has written its bridge address; answers it.
async function readBridgeURL(pluginDir, timeoutMs, alive = () => true) {
  const file = bridgeURLFile(pluginDir);
  const got = await lib.waitFor(() => {
    if (!alive()) return "dead";
    try {
      const text = fs.readFileSync(file, "utf8").trim();
      return text.startsWith("http://127.0.0.1:") ? text : null;
    } catch {
      return null;
    }
  }, timeoutMs);
  if (!got || got === "dead") throw new Error(`no bridge address in ${file}`);
  return got;
}

// Starts a tool program by itself (no arguments); its output goes to `logPath`.
function startTool(program, env, logPath) {
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const log = fs.createWriteStream(logPath);
  let exited = null;
  let stdout = "";
  child.stdout.on("data", (c) => {
    stdout += c.toString("utf8");
    log.write(c);
  });
  child.stderr.on("data", (c) => log.write(c));
  child.on("exit", (code, signal) => {
    exited = { code, signal };
  });
  return {
    child,
    exited: () => exited,
    stdout: () => stdout,
    async stop() {
      if (!exited) {
        child.kill("SIGTERM");
        if (!(await lib.waitFor(() => exited, 4000))) child.kill("SIGTERM");
        if (!(await lib.waitFor(() => exited, 10000))) {
          child.kill("SIGKILL");
          await lib.waitFor(() => exited, 5000);
        }
      }
      await new Promise((r) => log.end(r));
      return exited;
    },
  };
}

// Whether a process with this pid still runs (a zombie counts as ended).
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

// The pids of running processes whose program is one of `programs` (absolute paths).
function processesOf(programs) {
  const out = [];
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${d}/exe`);
      if (programs.includes(exe) && alive(Number(d))) out.push(Number(d));
    } catch {}
  }
  return out;
}

// A desktop entry that takes web addresses (http, https) and appends each to `logFile`; the program
// sees it through XDG_DATA_HOME and XDG_CONFIG_HOME.
function makeURLOpener(root, logFile) {
  const dataHome = path.join(root, "xdg-data");
  const configHome = path.join(root, "xdg-config");
  fs.mkdirSync(path.join(dataHome, "applications"), { recursive: true });
  fs.mkdirSync(configHome, { recursive: true });
  const script = path.join(root, "url-opener.sh");
  fs.writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${logFile.replace(/'/g, "'\\''")}'; done\n`, { mode: 0o755 });
  const types = ["x-scheme-handler/http", "x-scheme-handler/https"];
  fs.writeFileSync(
    path.join(dataHome, "applications", "pelora-url-opener.desktop"),
    ["[Desktop Entry]", "Type=Application", "Name=Pelora URL Opener", `Exec="${script}" %u`, `MimeType=${types.join(";")};`, "NoDisplay=true", ""].join("\n"),
  );
  fs.writeFileSync(
    path.join(configHome, "mimeapps.list"),
    ["[Default Applications]", ...types.map((t) => `${t}=pelora-url-opener.desktop`), ""].join("\n"),
  );
  return { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome };
}

module.exports = { KINDS, layOutTools, bridgeURLFile, readBridgeURL, startTool, processesOf, alive, makeURLOpener };
