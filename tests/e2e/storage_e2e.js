#!/usr/bin/env node
// End-to-end test of the storage panel of the index settings against the real program in browser-bridge
// mode, in headless Chromium: the panel shows the healthy line and the store's size; a snapshot is
// taken and listed; Escape on the restore confirmation schedules nothing; a confirmed restore shows as
// pending (and its marker is on disk); cancelling it clears both.
//
// usage: node storage_e2e.js <program> [--screenshot <file>]
// Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("./lib");

const { program, out: shotAt, chromiumPath, playwright } = lib.begin("node storage_e2e.js <program> [--screenshot <file>]", "--screenshot");

const { tmp, dataRoot, drive } = lib.workspace("storage");
fs.mkdirSync(dataRoot);
const env = lib.programEnv(tmp, dataRoot, drive);
const marker = path.join(dataRoot, "data", "app-restore-pending.json");

const steps = lib.steps();
const step = steps.step;

let started = null;

async function text(page, sel) {
  return (await page.textContent(sel)) || "";
}

async function main() {
  started = lib.session(program, env, path.join(tmp, "program.log"));
  const { page, problems } = await started.open({ chromiumPath, playwright, viewport: { width: 1024, height: 900 } });
  if (await page.$("#consent-dialog[open]")) {
    await page.click("#consent-decline");
    await page.waitForSelector("#consent-dialog:not([open])", { state: "attached", timeout: 5000 });
  }

  step("the panel shows the store's health");
  await page.click("#tab-index");
  await page.waitForSelector("#storage-panel[data-loaded]", { timeout: 10000 });
  lib.check((await text(page, "#storage-warnings")).includes("插件数据与搜索投影一致"), "no healthy line");
  lib.check((await text(page, "#storage-summary")).includes("app.db"), "the store's path is not shown");
  lib.check((await text(page, "#storage-snapshots")).includes("暂无快照"), "snapshots listed before any was taken");

  step("a snapshot is taken and listed");
  await page.click("#storage-snapshot");
  await page.waitForSelector("#storage-snapshots li button", { timeout: 10000 });
  const name = await text(page, "#storage-snapshots li .name");
  lib.check(/^app-pre-migrate-\d{8}-\d{6}\.db$/.test(name), `snapshot name: ${name}`);
  lib.check((await text(page, "#storage-state")).includes(name), "the state line does not name the snapshot");

  step("Escape on the confirmation schedules nothing");
  await page.click("#storage-snapshots li button");
  await page.waitForSelector("#storage-restore-dialog[open]", { timeout: 5000 });
  const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
  lib.check(focused === "storage-restore-cancel", `focus in the dialog: ${focused}`);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#storage-restore-dialog:not([open])", { state: "attached", timeout: 5000 });
  lib.check(!fs.existsSync(marker), "a restore was scheduled by Escape");

  step("a confirmed restore shows as pending");
  await page.click("#storage-snapshots li button");
  await page.waitForSelector("#storage-restore-dialog[open]", { timeout: 5000 });
  await page.click("#storage-restore-confirm");
  await page.waitForSelector("#storage-pending:not([hidden])", { timeout: 10000 });
  lib.check((await text(page, "#storage-pending")).includes(name), "the pending restore does not name the snapshot");
  lib.check(JSON.parse(fs.readFileSync(marker, "utf8")).snapshot.endsWith(name), "the marker does not name the snapshot");
  if (shotAt) await page.screenshot({ path: shotAt, fullPage: true });

  step("cancelling clears it");
  await page.click("#storage-cancel");
  await page.waitForSelector("#storage-pending[hidden]", { state: "attached", timeout: 10000 });
  lib.check(!fs.existsSync(marker), "the marker is still on disk");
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
});
