#!/usr/bin/env node
// End-to-end test of the home page's status strip against the real program in browser-bridge mode,
// in headless Chromium, with copies of tools/test_plugin in its data root: "alpha" runs, "delta" is
// enabled but fails its start.
//   consent -> the strip says "「Delta 故障插件」插件运行异常" -> its button opens the plugin page ->
//   alpha stopped there -> back home the urgent notice still leads, alpha's "not ready" notice follows.
//
// usage: node status_notices_e2e.js <program> --test-plugin <test_plugin> [--screenshot <file>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const usage = "node status_notices_e2e.js <program> --test-plugin <test_plugin> [--screenshot <file>]";
const { program, out: shotAt, chromiumPath, playwright, flags: [testPlugin] } = lib.begin(usage, "--screenshot", ["--test-plugin"]);

const { tmp, dataRoot, drive } = lib.workspace("notices");
const pluginsRoot = path.join(dataRoot, "plugins");

function addPlugin(id, record, script) {
  const dir = path.join(pluginsRoot, id);
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(testPlugin, path.join(dir, `${id}-plugin`));
  fs.chmodSync(path.join(dir, `${id}-plugin`), 0o755);
  fs.writeFileSync(path.join(dir, "test_plugin.json"), JSON.stringify({ record: path.join(dir, "record.jsonl"), ...script }));
  fs.writeFileSync(path.join(dir, "plugin.json"), JSON.stringify({ id, version: "1.0.0", config: {}, ...record }));
}
addPlugin("alpha", { name: "Alpha 进程插件", enabled: true }, { methods: { init: [{ result: { id: "alpha", name: "Alpha 进程插件" } }] } });
addPlugin("delta", { name: "Delta 故障插件", enabled: true }, {
  methods: { init: [{ result: { id: "delta", name: "Delta 故障插件" } }], start: [{ error: "port in use" }] },
});

const env = lib.programEnv(tmp, dataRoot, drive);
const steps = lib.steps();
const step = steps.step;

let started = null;

// The notices shown, in order: [{id, priority, title, action}].
async function shown(page) {
  return page.$$eval("#status-notice-list li", (lis) =>
    lis.map((li) => ({
      id: li.dataset.noticeId,
      priority: li.dataset.priority,
      title: li.querySelector(".status-notice-title").textContent,
      action: li.querySelector("button") ? li.querySelector("button").textContent : "",
    })),
  );
}

async function main() {
  started = lib.session(program, env, path.join(tmp, "program.log"));
  const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1100, height: 800 } });

  step("no notice before consent: nothing is wrong yet");
  lib.check(await page.$("#status-notices[hidden]"), "the strip is shown before any plugin ran");

  step("consent starts the plugin host");
  await page.waitForSelector("#consent-dialog[open]", { timeout: 5000 });
  await page.click("#consent-accept");
  await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });

  step("the next poll (10 s) shows the failed plugin on the home page");
  await page.waitForSelector('#status-notice-list li[data-notice-id="plugin-error:delta"]', { timeout: 25000 });
  let list = await shown(page);
  lib.check(list.length === 1, `notices: ${JSON.stringify(list)}`);
  lib.check(list[0].title === "「Delta 故障插件」插件运行异常", `title: ${list[0].title}`);
  lib.check(list[0].priority === "1" && list[0].action === "去插件页处理", `notice: ${JSON.stringify(list[0])}`);
  const text = await page.textContent("#status-notice-list li");
  lib.check(text.includes("插件进程出现异常，其提供的服务已停止响应。"), `message: ${text}`);
  lib.check(text.includes("依赖该插件的功能（如语义搜索、AI 助手）暂不可用。"), `impact: ${text}`);
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("its button opens the plugin page");
  await page.click('#status-notice-list li[data-notice-id="plugin-error:delta"] button');
  await page.waitForSelector("#panel-plugins:not([hidden])", { timeout: 5000 });
  lib.check((await page.getAttribute("#tab-plugins", "aria-selected")) === "true", "the plugin tab is not selected");
  await page.waitForSelector('#plugin-list li[data-plugin-id="delta"][data-state="error"]', { timeout: 15000 });

  step("alpha stopped on the plugin page: back home, the urgent notice leads, alpha's follows");
  await page.waitForSelector('#plugin-list li[data-plugin-id="alpha"][data-state="running"]', { timeout: 15000 });
  await page.click('#plugin-list li[data-plugin-id="alpha"] [data-action="stop"]:not([disabled])', { timeout: 10000 });
  await page.waitForSelector('#plugin-list li[data-plugin-id="alpha"][data-state="loaded"]', { timeout: 15000 });
  await page.click("#tab-search");
  await page.waitForSelector('#status-notice-list li[data-notice-id="plugin-not-ready:alpha"]', { timeout: 25000 });
  list = await shown(page);
  lib.check(
    list.map((n) => n.id).join(",") === "plugin-error:delta,plugin-not-ready:alpha",
    `order: ${JSON.stringify(list)}`,
  );
  lib.check(list[1].title === "「Alpha 进程插件」插件已加载但尚未就绪" && list[1].action === "去插件页查看",
            `not-ready notice: ${JSON.stringify(list[1])}`);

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
