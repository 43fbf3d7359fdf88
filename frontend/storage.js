// The storage panel of the index settings: the health of the plugins' data store (app.db) and its
// search projection, the plugins' older local databases, snapshots, and a restore scheduled for the
// next start. Everything is reloaded after each change.

import { call, describeError, hasService } from "./bridge.js";
import { $, el, formatSize } from "./ui.js";

const SERVICE = "DataMaintenanceService";

const STATES = { ok: "正常", missing: "不存在", migrated: "已迁移", locked: "被占用", corrupt: "读取失败" };

let busy = false;
let pendingName = "";

function setState(text) {
  $("storage-state").textContent = text;
}

function cell(text, num) {
  return el("td", num ? { className: "num" } : null, text === undefined || text === null ? "" : String(text));
}

function renderAudit(report) {
  const r = report || {};
  const when = r.generated_at ? `，检查于 ${r.generated_at.replace("T", " ").slice(0, 19)}` : "";
  $("storage-summary").textContent = `主库 ${r.db_path || ""} 大小 ${formatSize(r.db_bytes)}${when}`;
  const warnings = Array.isArray(r.warnings) ? r.warnings : [];
  $("storage-warnings").replaceChildren(
    ...(warnings.length
      ? warnings.map((w) => el("li", { className: "warn" }, w))
      : [el("li", { className: "ok" }, "插件数据与搜索投影一致，未发现问题。")]),
  );
  const health = Array.isArray(r.index_health) ? r.index_health : [];
  $("storage-health").replaceChildren(
    ...(health.length
      ? health.map((h) =>
          el("tr", null, cell(h.plugin_id), cell(h.expected, true), cell(h.indexed, true), cell(h.missing, true), cell(h.extra, true)),
        )
      : [el("tr", null, el("td", { colSpan: 5, className: "muted" }, "暂无插件数据"))]),
  );
  const sources = Array.isArray(r.sources) ? r.sources : [];
  $("storage-sources").replaceChildren(
    ...(sources.length
      ? sources.map((s) =>
          el(
            "tr",
            { title: s.note || "" },
            cell(`${s.label}（${s.plugin_id}）`),
            cell(s.path),
            cell(STATES[s.state] || s.state),
            cell(s.legacy_rows, true),
            cell(s.main_rows, true),
            cell(s.missing, true),
          ),
        )
      : [el("tr", null, el("td", { colSpan: 6, className: "muted" }, "未发现插件本地库"))]),
  );
}

function renderSnapshots(list) {
  const snaps = Array.isArray(list) ? list : [];
  const holder = $("storage-snapshots");
  if (!snaps.length) {
    holder.replaceChildren(el("li", { className: "muted" }, "暂无快照"));
    return;
  }
  holder.replaceChildren(
    ...snaps.map((s) => {
      const restore = el("button", { type: "button", "aria-label": `回滚到快照 ${s.name}` }, "回滚到此快照");
      restore.addEventListener("click", () => askRestore(s.name));
      return el("li", null, el("span", { className: "name" }, s.name), el("span", { className: "muted" }, formatSize(s.size)), restore);
    }),
  );
}

function renderPending(p) {
  const box = $("storage-pending");
  if (!p) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const cancel = el("button", { type: "button", id: "storage-cancel" }, "取消回滚");
  cancel.addEventListener("click", () => run("取消回滚", () => call(SERVICE, "CancelStorageRestore"), "已取消回滚"));
  box.replaceChildren(`已排队：下次启动时回滚到 ${p.snapshot}`, cancel);
  box.hidden = false;
}

export async function refreshStorage() {
  if (!hasService(SERVICE) || $("storage-panel").hidden) return;
  const [audit, snaps, pending] = await Promise.allSettled([
    call(SERVICE, "AuditStorage"),
    call(SERVICE, "ListStorageSnapshots"),
    call(SERVICE, "PendingStorageRestore"),
  ]);
  const errors = [];
  if (audit.status === "fulfilled") renderAudit(audit.value);
  else errors.push(describeError(audit.reason, "检查存储"));
  if (snaps.status === "fulfilled") renderSnapshots(snaps.value);
  else errors.push(describeError(snaps.reason, "读取快照"));
  if (pending.status === "fulfilled") renderPending(pending.value);
  else errors.push(describeError(pending.reason, "读取回滚计划"));
  if (errors.length) setState(errors.join(" "));
  $("storage-panel").dataset.loaded = "true";
}

// Runs one change with the buttons held, then reloads the three views.
async function run(what, fn, done) {
  if (busy) return;
  busy = true;
  const buttons = $("storage-panel").querySelectorAll("button");
  for (const b of buttons) b.disabled = true;
  setState(`${what}中…`);
  try {
    const out = await fn();
    setState(typeof done === "function" ? done(out) : done);
  } catch (e) {
    setState(describeError(e, what));
  } finally {
    busy = false;
    await refreshStorage();
    for (const b of $("storage-panel").querySelectorAll("button")) b.disabled = false;
  }
}

function askRestore(name) {
  pendingName = name;
  $("storage-restore-body").textContent = `下次启动程序时，插件数据将回滚到快照 ${name}；当前数据会保留一份副本。确定吗？`;
  $("storage-restore-dialog").showModal();
  $("storage-restore-cancel").focus();
}

export function initStorage() {
  if (!hasService(SERVICE)) return;
  $("storage-panel").hidden = false;
  $("storage-refresh").addEventListener("click", () => run("刷新", async () => {}, ""));
  $("storage-snapshot").addEventListener("click", () =>
    run("创建快照", () => call(SERVICE, "CreateStorageSnapshot"), (s) => `已创建快照 ${s && s.name ? s.name : ""}`),
  );
  $("storage-rebuild").addEventListener("click", () =>
    run("重建搜索投影", () => call(SERVICE, "RebuildStorageSearchIndex"), (n) => `已重建 ${Number(n) || 0} 条搜索投影`),
  );
  const dialog = $("storage-restore-dialog");
  $("storage-restore-cancel").addEventListener("click", () => dialog.close());
  $("storage-restore-confirm").addEventListener("click", () => {
    dialog.close();
    const name = pendingName;
    run("排队回滚", () => call(SERVICE, "ScheduleStorageRestore", name), "已排队，重启程序后生效");
  });
}
