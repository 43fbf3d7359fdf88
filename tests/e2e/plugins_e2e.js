#!/usr/bin/env node
// End-to-end test of the plugin page against the real program in browser-bridge mode, in headless
// Chromium, with copies of tools/test_plugin in its data root: an enabled process plugin, a disabled
// one, one that fails in init, and a window plugin.
//   consent -> all four listed with their states -> force-enable the disabled one -> running -> stop
//   -> starting the failing one shows its error beside it -> open launches the window plugin -> a
//   query shows the window plugin's note item and Enter on it reaches "/app/open-item".
//
// usage: node plugins_e2e.js <program> --test-plugin <test_plugin> [--screenshot <file>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const usage = "node plugins_e2e.js <program> --test-plugin <test_plugin> [--screenshot <file>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [testPlugin] } = lib.begin(usage, "--screenshot", ["--test-plugin"]);

const { tmp, dataRoot, drive } = lib.workspace("plugins");
const pluginsRoot = path.join(dataRoot, "plugins");
const noteItem = { type: "note", provider: "notes", title: "周会纪要 plugin", action: "open_note", payload: "n-42" };

// A plugin folder: the program copied in, its script and its plugin.json.
function addPlugin(id, record, script) {
  const dir = path.join(pluginsRoot, id);
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(testPlugin, path.join(dir, `${id}-plugin`));
  fs.chmodSync(path.join(dir, `${id}-plugin`), 0o755);
  fs.writeFileSync(path.join(dir, "test_plugin.json"), JSON.stringify({ record: path.join(dir, "record.jsonl"), ...script }));
  fs.writeFileSync(path.join(dir, "plugin.json"), JSON.stringify({ id, version: "1.0.0", config: {}, ...record }));
}
// A process plugin's init reply renames it; these keep their names.
const initAs = (id, name) => ({ methods: { init: [{ result: { id, name } }] } });
addPlugin("alpha", { name: "Alpha 进程插件", enabled: true }, initAs("alpha", "Alpha 进程插件"));
addPlugin("beta", { name: "Beta 停用插件", enabled: false }, initAs("beta", "Beta 停用插件"));
addPlugin("gamma", { name: "Gamma 故障插件", enabled: false }, { methods: { init: [{ error: "model missing" }] } });
addPlugin("notes", { name: "Notes 窗口插件", enabled: true, ui_mode: "window" }, { app: { search: { items: [noteItem] } } });

function records(id) {
  try {
    return fs
      .readFileSync(path.join(pluginsRoot, id, "record.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

const env = lib.programEnv(tmp, dataRoot, drive);

const steps = lib.steps();
const step = steps.step;

let started = null;

async function stateOf(page, id) {
  return page.getAttribute(`#plugin-list li[data-plugin-id="${id}"]`, "data-state");
}

async function waitState(page, id, state) {
  await page.waitForSelector(`#plugin-list li[data-plugin-id="${id}"][data-state="${state}"]`, { timeout: 15000 });
}

async function click(page, id, action) {
  await page.click(`#plugin-list li[data-plugin-id="${id}"] [data-action="${action}"]:not([disabled])`, { timeout: 10000 });
}

async function main() {
  started = lib.session(program, env, path.join(tmp, "program.log"));
  const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1100, height: 800 } });

  step("consent starts the plugin host");
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });

  step("every plugin is listed with its version and state");
  lib.check(!(await page.$("#tab-plugins[hidden]")), "the plugin tab is hidden");
  await page.click("#tab-plugins");
  await waitState(page, "alpha", "running");
  for (const [id, state] of [["beta", "unloaded"], ["gamma", "unloaded"], ["notes", "unloaded"]]) {
    lib.check((await stateOf(page, id)) === state, `${id}: ${await stateOf(page, id)}, expected ${state}`);
  }
  const alphaRow = await page.textContent('#plugin-list li[data-plugin-id="alpha"]');
  lib.check(alphaRow.includes("Alpha 进程插件") && alphaRow.includes("v1.0.0") && alphaRow.includes("运行中"),
            `alpha row: ${alphaRow}`);
  lib.check(!(await page.$('#plugin-list li[data-plugin-id="alpha"] [data-action="start"]')), "a running plugin offers start");
  lib.check(!!(await page.$('#plugin-list li[data-plugin-id="notes"] [data-action="open"]')), "the window plugin has no open");

  step("force-enable the disabled one: it runs; stop: it is loaded");
  await click(page, "beta", "force-enable");
  await waitState(page, "beta", "running");
  await click(page, "beta", "stop");
  await waitState(page, "beta", "loaded");

  step("starting the failing one shows its error beside it");
  await click(page, "gamma", "start");
  await page.waitForFunction(
    () => {
      const e = document.querySelector('#plugin-list li[data-plugin-id="gamma"] .plugin-error');
      return e && e.textContent.length > 0;
  },
    null,
    { timeout: 15000 },
  );
  const gammaError = await page.textContent('#plugin-list li[data-plugin-id="gamma"] .plugin-error');
  lib.check(gammaError === "插件加载失败，请尝试禁用后重新启用该插件", `gamma error: ${gammaError}`);

  step("open launches the window plugin");
  await click(page, "notes", "open");
  await waitState(page, "notes", "running");
  lib.check(await lib.waitFor(() => records("notes").some((r) => r.argv && r.argv.includes("--app-launch")), 10000), "no launch recorded");
  // Its endpoint is known once it answered "/health".
  lib.check(await lib.waitFor(() => records("notes").some((r) => r.http === "/health"), 10000), "endpoint never probed");
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("a query shows the plugin's item; Enter on it reaches /app/open-item");
  await page.click("#tab-search");
  await page.fill("#search-input", "");
  await page.focus("#search-input");
  await page.keyboard.type("周会", { delay: 30 });
  await page.waitForSelector("#result-list li.item", { timeout: 10000 });
  const itemText = await page.textContent("#result-list li.item");
  lib.check(itemText.includes("周会纪要"), `item row: ${itemText}`);
  await page.click("#result-list li.item");
  await page.focus("#search-input");
  await page.keyboard.press("Enter");
  const opened = await lib.waitFor(() => records("notes").find((r) => r.http === "/app/open-item"), 15000);
  lib.check(opened, "the window plugin got no /app/open-item");
  lib.check(opened.body === '{"payload":"n-42","type":"note"}', `open-item body: ${opened.body}`);

  lib.check(problems.errors.length === 0, `page errors: ${problems.errors.join("; ")}`);
  lib.check(problems.outside.length === 0, `requests outside: ${problems.outside.join("; ")}`);
  console.log("PASS");
}

lib.run(main, {
  tmp,
  steps,
  cleanup: async () => {
    if (started) await started.close();
  },
  lines: 60,
});
