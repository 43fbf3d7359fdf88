// What the assistant's e2e tests share: the stand-in chat model (tools/fake_provider answering
// "/chat/tools" from a script), the semantic plugin "vector" (a copy of tools/test_plugin that
// forwards "/chat/tools" to it and keeps an in-memory knowledge base), and small page helpers.
"use strict";

const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const lib = require("./lib");

// Starts the provider with `script` ({rules: [...]}) written to `dir`; resolves with {port, stop}.
function startProvider(fakeProvider, script, dir) {
  const scriptFile = path.join(dir, "provider-script.json");
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(fakeProvider, ["--script", scriptFile, "--log", path.join(dir, "provider.jsonl")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error("fake_provider printed no port")), 10000);
    child.on("exit", (code) => reject(new Error(`fake_provider ended: ${code}`)));
    child.stdout.on("data", (d) => {
      buf += d.toString("utf8");
      const m = /PORT (\d+)/.exec(buf);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        port: Number(m[1]),
        stop() {
          child.stdin.end();
        },
      });
    });
  });
}

// The requests the provider got, in order.
function providerRequests(dir) {
  try {
    return fs
      .readFileSync(path.join(dir, "provider.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// The plugin folder "vector" under `dataRoot`/plugins: the program copied in, its script and manifest.
function addVectorPlugin(dataRoot, testPlugin, providerPort, kb = {}) {
  const dir = path.join(dataRoot, "plugins", "vector");
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(testPlugin, path.join(dir, "vector-plugin"));
  fs.chmodSync(path.join(dir, "vector-plugin"), 0o755);
  const script = {
    record: path.join(dir, "record.jsonl"),
    health: { forward: { "/chat/tools": providerPort } },
    kb,
    methods: { init: [{ result: { id: "vector", name: "语义搜索（测试）" } }] },
  };
  fs.writeFileSync(path.join(dir, "test_plugin.json"), JSON.stringify(script));
  fs.writeFileSync(
    path.join(dir, "plugin.json"),
    JSON.stringify({ id: "vector", name: "语义搜索（测试）", version: "1.0.0", enabled: true, config: {} }),
  );
  return dir;
}

// Consents to the privacy policy in the dialog the page opens at start.
async function consent(page) {
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
}

// Waits until the semantic plugin answers its knowledge-base hooks.
async function waitVector(page, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const ok = await page.evaluate(async () => {
      try {
        const reply = await window.pelora.call("PluginService", "TriggerHook", "vector", "rag.list_kb", "{}");
        return Array.isArray(JSON.parse(reply).kbs);
      } catch {
        return false;
      }
    });
    if (ok) return;
    if (Date.now() > end) throw new Error("the plugin vector never answered rag.list_kb");
    await page.waitForTimeout(300);
  }
}

// Types `question` into the chat box and sends it with Enter.
async function ask(page, question) {
  await page.focus("#chat-input");
  await page.fill("#chat-input", question);
  await page.keyboard.press("Enter");
}

// The last answer on screen once it ended (its data-state), within `timeoutMs`.
async function lastAnswerEnded(page, timeoutMs = 30000) {
  await page.waitForFunction(
    () => {
      const all = document.querySelectorAll("#chat-log article.chat-answer");
      const last = all[all.length - 1];
      return last && last.dataset.state;
    },
    null,
    { timeout: timeoutMs },
  );
  return page.evaluate(() => {
    const all = document.querySelectorAll("#chat-log article.chat-answer");
    return all[all.length - 1].dataset.state;
  });
}

module.exports = { startProvider, providerRequests, addVectorPlugin, consent, waitVector, ask, lastAnswerEnded, lib };
