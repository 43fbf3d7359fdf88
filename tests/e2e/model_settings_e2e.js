#!/usr/bin/env node
// End-to-end test of the AI model settings against the real program in browser-bridge mode, in
// headless Chromium, with tools/fake_provider as the provider:
//   a "custom" model added at the fake -> listed with its masked key, the key field empty on edit,
//   app_config.json holding "dpapi:" and no clear key -> its test succeeds with a latency -> a wrong
//   key at a refusing fake shows the provider's message -> the default survives a reload -> an OCR
//   test sends its picture to the fake -> deleting empties the list. A copy of tools/test_plugin
//   runs as the semantic plugin "vector" and records the reload notices it receives.
//
// usage: node model_settings_e2e.js <program> --fake-provider <fake_provider> --test-plugin <test_plugin>
//        [--screenshot <file>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const lib = require("./lib");

const usage =
  "node model_settings_e2e.js <program> --fake-provider <fake_provider> --test-plugin <test_plugin> [--screenshot <file>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [fakeExe, testPlugin] } = lib.begin(usage, "--screenshot", ["--fake-provider", "--test-plugin"]);

const { tmp, dataRoot, drive } = lib.workspace("models");
// The semantic plugin "vector": a test_plugin copy that takes the reload hook and records requests.
const vectorDir = path.join(dataRoot, "plugins", "vector");
fs.mkdirSync(vectorDir, { recursive: true });
fs.copyFileSync(testPlugin, path.join(vectorDir, "vector-plugin"));
fs.chmodSync(path.join(vectorDir, "vector-plugin"), 0o755);
fs.writeFileSync(
  path.join(vectorDir, "test_plugin.json"),
  JSON.stringify({
    record: path.join(vectorDir, "record.jsonl"),
    hooks: ["vector.llm_config"],
    methods: { init: [{ result: { id: "vector", name: "语义搜索（测试）" } }] },
  }),
);
fs.writeFileSync(
  path.join(vectorDir, "plugin.json"),
  JSON.stringify({ id: "vector", name: "语义搜索（测试）", version: "1.0.0", enabled: true, config: {} }),
);

// The payloads of the "vector.llm_config" calls the plugin received, as sent.
function reloadNotices() {
  const file = path.join(vectorDir, "record.jsonl");
  if (!fs.existsSync(file)) return [];
  const out = [];
  const strings = (v, acc) => {
    if (typeof v === "string") acc.push(v);
    else if (v && typeof v === "object") for (const x of Object.values(v)) strings(x, acc);
    return acc;
  };
  for (const line of fs.readFileSync(file, "utf8").split("\n").filter(Boolean)) {
    const rec = JSON.parse(line);
    if (!rec.request || !rec.request.includes("vector.llm_config")) continue;
    const all = strings(JSON.parse(rec.request), []);
    out.push(...all.filter((s) => s.startsWith("{")));
  }
  return out;
}

const env = lib.programEnv(tmp, dataRoot, drive, { PELORA_SECRET_KEY_FILE: path.join(tmp, "key", "secret.key") });
const steps = lib.steps();
const step = steps.step;
const KEY = "sk-e2e-0123456789abcdef";

// tools/fake_provider with `extra`; resolves once it printed its port.
function startFake(name, extra) {
  const log = path.join(tmp, `${name}.jsonl`);
  const child = spawn(fakeExe, ["--log", log, ...extra], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        resolve({
          child,
          base: `http://127.0.0.1:${m[1]}/v1`,
          requests: () =>
            fs.existsSync(log)
              ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
              : [],
          stop: () => child.stdin.end(),
        });
      }
    });
    child.on("error", reject);
  });
}

let started = null;
const fakes = [];

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    } else if (e.name === name) {
      return p;
    }
  }
  return "";
}

async function openSettings(page) {
  await page.click("#tab-settings");
  await page.waitForSelector("#model-settings:not([hidden])", { timeout: 10000 });
}

async function main() {
  const good = await startFake("good", ["--mode", "fixed", "--content", "pong"]);
  const refusing = await startFake("refusing", ["--status", "401", "--error", "Incorrect API key provided"]);
  fakes.push(good, refusing);
  started = lib.session(program, env, path.join(tmp, "program.log"));
  const { page, problems } = await started.open({
    chromiumPath,
    playwright,
    viewport: { width: 1100, height: 1400 },
    onPage: (p) => p.on("dialog", (d) => d.accept()),
  });
  step("consent");
  const ready = await page.getAttribute("body", "data-ready");
  lib.check(ready === "true", `page not ready (${ready}): ${await page.textContent("#app-error-text")}`);
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });

  step("the semantic plugin runs");
  let state = "";
  for (const end = Date.now() + 30000; state !== "running" && Date.now() < end; ) {
    state = await page.evaluate(async () => {
      try {
        return (await window.pelora.call("PluginInstallService", "GetPluginStatus", "vector")).state;
      } catch (e) {
        return String(e && e.message);
      }
    });
    if (state !== "running") await page.waitForTimeout(200);
  }
  lib.check(state === "running", `vector plugin state: ${state}`);

  step("the settings tab shows the version and an empty model list");
  await openSettings(page);
  lib.check((await page.textContent("#app-version")) === "v0.9.48", "version");
  await page.waitForSelector("#llm-list li.muted", { timeout: 5000 });

  step("a custom model at the fake is listed with its key masked");
  await page.click("#llm-add");
  await page.selectOption("#llm-provider", "custom");
  await page.fill("#llm-name", "测试模型");
  await page.fill("#llm-base-url", good.base);
  await page.fill("#llm-model", "m1");
  await page.fill("#llm-key", KEY);
  await page.click("#llm-save");
  await page.waitForSelector("#llm-list li[data-llm-id]", { timeout: 10000 });
  lib.check((await page.textContent("#llm-list li .model-key")) === "sk-e****cdef", "masked key");
  lib.check((await page.getAttribute("#llm-list li", "data-default")) === "true", "first model is the default");
  const cfg = fs.readFileSync(findFile(dataRoot, "app_config.json"), "utf8");
  lib.check(cfg.includes('"dpapi:'), "app_config.json holds no protected key");
  lib.check(!cfg.includes(KEY), "app_config.json holds the clear key");

  step("the plugin received the 19-byte reload notice");
  await lib.waitFor(() => reloadNotices().length >= 1, 10000);
  const notices = reloadNotices();
  lib.check(notices.length === 1 && notices[0] === '{"action":"reload"}', `notices: ${JSON.stringify(notices)}`);
  lib.check(Buffer.byteLength(notices[0]) === 19, "notice length");

  step("editing shows an empty key field with the masked key as hint");
  await page.click('#llm-list li [data-action="edit"]');
  lib.check((await page.inputValue("#llm-key")) === "", "key field not empty");
  lib.check((await page.getAttribute("#llm-key", "placeholder")) === "sk-e****cdef", "key placeholder");
  await page.click("#llm-cancel");

  step("the listed model's test succeeds with a latency and the reply");
  await page.click('#llm-list li [data-action="test"]');
  await page.waitForSelector("#llm-list li .model-test-result.ok", { timeout: 35000 });
  const ok = await page.textContent("#llm-list li .model-test-result");
  lib.check(/^连接成功 · \d+ ms · pong$/.test(ok), `test result: ${ok}`);
  lib.check(good.requests().length === 1 && good.requests()[0].authorization === `Bearer ${KEY}`, "request at the fake");

  step("a wrong key shows the provider's message unchanged");
  await page.click("#llm-add");
  await page.selectOption("#llm-provider", "custom");
  await page.fill("#llm-base-url", refusing.base);
  await page.fill("#llm-model", "m1");
  await page.fill("#llm-key", "sk-wrong");
  await page.click("#llm-test");
  await page.waitForSelector("#llm-form-result.failed", { timeout: 35000 });
  const refused = await page.textContent("#llm-form-result");
  lib.check(refused === "Incorrect API key provided", `refusal: ${refused}`);
  await page.click("#llm-cancel");

  step("the default survives a reload");
  await page.reload();
  await page.waitForSelector("body[data-ready]", { timeout: 15000 });
  await openSettings(page);
  await page.waitForSelector('#llm-list li[data-default="true"]', { timeout: 10000 });

  step("an OCR test sends its picture to the fake");
  await page.selectOption("#ocr-provider", "custom");
  await page.fill("#ocr-base-url", good.base);
  await page.fill("#ocr-model", "ocr-1");
  await page.fill("#ocr-key", "sk-ocr-0000000000000000");
  await page.click("#ocr-test");
  await page.waitForSelector("#ocr-result.ok", { timeout: 35000 });
  const last = good.requests().at(-1);
  const body = JSON.parse(last.body);
  lib.check(body.model === "ocr-1", "OCR model");
  lib.check(body.messages[0].content[1].image_url.url.startsWith("data:image/png;base64,"), "OCR picture");
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("deleting the model empties the list");
  await page.click('#llm-list li [data-action="delete"]');
  await page.waitForSelector("#llm-list li.muted", { timeout: 10000 });

  const log = fs.readFileSync(path.join(tmp, "program.log"), "utf8");
  lib.check(!log.includes(KEY), "the key reached the program's output");
  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join("; ")}`);
  lib.check(problems.outside.length === 0, `requests outside: ${problems.outside.join("; ")}`);
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (started) await started.close();
    for (const f of fakes) f.stop();
  },
  lines: 60,
});
