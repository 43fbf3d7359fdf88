#!/usr/bin/env node
// A stand-in for the program's browser bridge, for working on the page while the real program is
// not built: it serves frontend/, a bridge script with the same window.pelora API, and a handful
// of services over the real file system (walk, substring search, fs.watch, `gio open`). Not
// shipped; the e2e test runs against it when given this file instead of the program.
"use strict";

const http = require("http");
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const { spawn } = require("child_process");

const FRONTEND = path.resolve(process.env.STUB_FRONTEND || path.join(__dirname, "../../../frontend"));
const DATA_ROOT = process.env.PELORA_DATA_ROOT || fs.mkdtempSync("/tmp/pelora-stub-");
const TOKEN = crypto.randomBytes(16).toString("hex");
const CONSENT_FILE = path.join(DATA_ROOT, "stub-consent.json");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// ---- state ----
let consent = { version: "", declined_at: 0 };
try {
  consent = JSON.parse(fs.readFileSync(CONSENT_FILE, "utf8"));
} catch {}
const records = new Map(); // path -> FileInfo
let indexing = false;
const watchers = new Map(); // root -> fs.FSWatcher
let watcherRunning = false;
const logs = [];
let lastSent = 0;
const notifications = [];
const clients = new Set();

function saveConsent() {
  fs.writeFileSync(CONSENT_FILE, JSON.stringify(consent));
}

function emit(name, ...args) {
  const line = `data: ${JSON.stringify({ name, args })}\n\n`;
  for (const res of clients) res.write(line);
}

function hhmmss() {
  const d = new Date();
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

function logEntry(event, p, message) {
  const e = { time: hhmmss(), event, path: p, message };
  logs.push(e);
  if (logs.length > 100) logs.shift();
  const now = Date.now();
  if (now - lastSent >= 200) {
    lastSent = now;
    emit("watcher:change", e);
  }
}

function fileInfo(p, st) {
  return {
    path: p,
    name: path.basename(p),
    size: st.isDirectory() ? 0 : st.size,
    modified_time: Math.round(st.mtimeMs),
    created_time: Math.round(st.birthtimeMs || st.ctimeMs),
    extension: st.isDirectory() ? "" : path.extname(p).toLowerCase(),
    is_directory: st.isDirectory(),
    from: "keyword",
  };
}

function walk(root, out) {
  let entries;
  try {
    entries = fs.readdirSync(root, { withFileTypes: true });
  } catch {
    return;
  }
  for (const e of entries) {
    const p = path.join(root, e.name);
    try {
      const st = fs.statSync(p);
      out.set(p, fileInfo(p, st));
      if (st.isDirectory()) walk(p, out);
    } catch {}
  }
}

const consented = () => Boolean(consent.version);
const NO_INDEX_CONSENT = "尚未同意隐私政策，索引/扫描功能不可用，请先在设置中同意隐私政策";
const NO_WATCH_CONSENT = "尚未同意隐私政策，目录监控不可用，请先在设置中同意隐私政策";

function pushNotification(title, content) {
  const n = {
    id: `${Date.now()}-${crypto.randomBytes(6).toString("hex")}`,
    source: "system", category: "system", priority: 2, lifecycle: "once",
    title, content, link: "settings.index", created_at: Date.now(), read: false,
  };
  notifications.unshift(n);
  emit("notification:updated", null);
  emit("notification:toast", { id: n.id, title, content, priority: 2, category: "system", level: "info", strong: false, link: n.link });
}

function watchRoot(root) {
  if (watchers.has(root)) return;
  const w = fs.watch(root, { recursive: true }, (type, name) => {
    if (!name) return;
    const p = path.join(root, name.toString());
    fs.stat(p, (err, st) => {
      if (err) {
        records.delete(p);
        logEntry("deleted", p, "文件已删除");
      } else {
        const known = records.has(p);
        records.set(p, fileInfo(p, st));
        logEntry(known ? "modified" : "created", p, known ? "文件已修改" : "文件已创建");
      }
    });
  });
  watchers.set(root, w);
  logEntry("WATCH", root, "添加监控目录");
}

const services = {
  PrivacyService: {
    GetStatus: () => ({
      global_consented: consented(), ai_consented: false, store_consented: false,
      policy_version: "1.0", policy_url: "", declined: consent.declined_at > 0 && !consented(),
      restricted: !consented(),
    }),
    AcceptAgreement: (v) => {
      consent = { version: v || "1.0", declined_at: 0 };
      saveConsent();
      return null;
    },
    DeclineAgreement: () => {
      consent.declined_at = Date.now();
      saveConsent();
      return null;
    },
  },
  IndexService: {
    ExecuteIndex: async (req) => {
      if (!consented()) return { code: 6, msg: NO_INDEX_CONSENT, data: null, took: 0 };
      if (indexing) return { code: 1, msg: "索引正在构建中，请稍后再试", data: null, took: 0 };
      indexing = true;
      const t0 = Date.now();
      const roots = String(req.path || "").split(";").map((s) => s.trim()).filter(Boolean);
      const before = records.size;
      for (const r of roots) walk(r, records);
      await new Promise((r) => setTimeout(r, 400));
      indexing = false;
      const n = records.size - before;
      pushNotification("索引构建完成", `本次索引 ${n} 个文件`);
      return { code: 0, msg: "success", data: { success: true, indexed_files: n, indexed_drives: 0, failed_drives: [], duration: 0 }, took: Date.now() - t0 };
    },
    GetIndexStatus: () => ({
      is_built: records.size > 0, total_files: records.size,
      rebuild_status: indexing ? "rebuilding" : records.size ? "idle" : "initializing",
      progress: indexing ? 0 : records.size ? 100 : 0,
    }),
    SelectFolder: () => {
      throw new Error("folder dialog not available");
    },
  },
  SearchService: {
    Search: async (req) => {
      // Like the program's intent router, long queries go to the assistant unless a trace id is set.
      if (!req.trace_id && [...String(req.query || "").trim()].length > 8) {
        return { code: 0, msg: "success", data: { files: [], total: 0, file_count: 0, took: 0, intent: "ai" }, took: 0 };
      }
      const q = String(req.query || "").toLowerCase();
      const types = (req.filters && req.filters.file_types) || [];
      let files = [...records.values()].filter(
        (f) => (f.name.toLowerCase().includes(q) || f.path.toLowerCase().includes(q)) && (!types.length || types.includes(f.extension)),
      );
      files.sort((a, b) => (a.name.toLowerCase().startsWith(q) ? 0 : 1) - (b.name.toLowerCase().startsWith(q) ? 0 : 1) || a.name.length - b.name.length);
      const key = { name: (f) => f.name, size: (f) => f.size, modified_time: (f) => f.modified_time }[req.sort_by];
      if (key) {
        const dir = req.sort_order === "asc" ? 1 : -1;
        files.sort((a, b) => (key(a) < key(b) ? -dir : key(a) > key(b) ? dir : 0));
      }
      const total = files.length;
      files = files.slice(0, req.limit || 50);
      // Late results, as the knowledge base and semantic search deliver them.
      if (process.env.STUB_AUGMENT && files.length) {
        const query = req.query;
        setTimeout(() => {
          emit("search:results-augment", { query, source: "knowledge", items: [{ type: "kb", provider: "vector", title: `知识库文档：${query}`, subtitle: "来自知识库", action: "open", payload: "kb-1" }] });
          emit("search:results-augment", { query, source: "semantic", files: [{ ...files[0], path: files[0].path + ".semantic", name: "语义相近-" + files[0].name, from: "semantic" }] });
        }, 300);
      }
      return { code: 0, msg: "success", data: { files, total, file_count: total, took: 1 }, took: 1 };
    },
    OpenFile: (p) => {
      const child = spawn("gio", ["open", p], { stdio: "ignore" });
      child.on("error", () => {});
      return null;
    },
    OpenFolder: (p) => {
      const child = spawn("gio", ["open", path.dirname(p)], { stdio: "ignore" });
      child.on("error", () => {});
      return null;
    },
  },
  WatcherService: {
    Start: () => {
      if (!consented()) throw new Error(NO_WATCH_CONSENT);
      watcherRunning = true;
      logEntry("START", "", "监控服务已启动");
      return null;
    },
    Stop: () => {
      for (const w of watchers.values()) w.close();
      watchers.clear();
      watcherRunning = false;
      logEntry("STOP", "", "监控服务已停止");
      return null;
    },
    AddWatch: (root) => {
      if (!consented()) throw new Error(NO_WATCH_CONSENT);
      if (!fs.existsSync(root)) throw new Error(`lstat ${root}: no such file or directory`);
      watchRoot(root);
      return null;
    },
    GetWatcherLogs: () => logs,
    SelectFolderWithTitle: () => {
      throw new Error("folder dialog not available");
    },
  },
  NotificationService: {
    GetNotifications: () => notifications,
    MarkNotificationRead: (id) => {
      for (const n of notifications) if (n.id === id) n.read = true;
      emit("notification:updated", null);
      return null;
    },
    MarkAllNotificationsRead: () => {
      for (const n of notifications) n.read = true;
      emit("notification:updated", null);
      return null;
    },
    DismissNotification: (id) => {
      const i = notifications.findIndex((n) => n.id === id);
      if (i >= 0) notifications.splice(i, 1);
      emit("notification:updated", null);
      return null;
    },
  },
};

// STUB_DROP=IndexService,WatcherService leaves services out, to see how the page copes.
for (const name of (process.env.STUB_DROP || "").split(",").filter(Boolean)) delete services[name];

const BRIDGE = `(() => {
  const handlers = new Map();
  const es = new EventSource("/__pelora/events");
  es.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    for (const h of handlers.get(ev.name) || []) { try { h(...ev.args); } catch (e) { console.error(e); } }
  };
  window.pelora = {
    backend: "browser",
    async call(service, method, ...args) {
      const r = await fetch("/__pelora/call", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ service, method, args }) });
      const body = await r.json();
      if (!body.ok) throw new Error(body.error);
      return body.result;
    },
    on(name, handler) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return () => { const l = handlers.get(name); const i = l.indexOf(handler); if (i >= 0) l.splice(i, 1); };
    },
    async services() { const r = await fetch("/__pelora/services"); return r.json(); },
  };
})();`;

function authorised(req) {
  const url = new URL(req.url, "http://x");
  if (url.searchParams.get("token") === TOKEN) return true;
  return (req.headers.cookie || "").includes(`pelora_token=${TOKEN}`);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  if (!authorised(req)) {
    res.writeHead(403).end();
    return;
  }
  if (url.searchParams.get("token")) {
    res.setHeader("Set-Cookie", `pelora_token=${TOKEN}; HttpOnly; SameSite=Strict; Path=/`);
  }
  if (url.pathname === "/__pelora/call" && req.method === "POST") {
    let body = "";
    for await (const chunk of req) body += chunk;
    let reply;
    try {
      const { service, method, args } = JSON.parse(body);
      const svc = services[service];
      if (!svc) throw new Error(`unknown service: ${service}`);
      const fn = svc[method];
      if (!fn) throw new Error(`unknown method: ${service}.${method}`);
      const result = await fn(...(args || []));
      reply = { ok: true, result: result === undefined ? null : result };
    } catch (e) {
      reply = { ok: false, error: e.message };
    }
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(reply));
    return;
  }
  if (url.pathname === "/__pelora/services") {
    const d = {};
    for (const [k, v] of Object.entries(services)) d[k] = Object.keys(v).sort();
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(d));
    return;
  }
  if (url.pathname === "/__pelora/events") {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.write(": hello\n\n");
    clients.add(res);
    req.on("close", () => clients.delete(res));
    return;
  }
  if (url.pathname === "/pelora-bridge.js") {
    res.writeHead(200, { "Content-Type": TYPES[".js"] }).end(BRIDGE);
    return;
  }
  const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
  const file = path.join(FRONTEND, rel);
  if (!file.startsWith(FRONTEND + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
});

server.listen(Number(process.env.PELORA_BRIDGE_PORT || 0), "127.0.0.1", () => {
  const { port } = server.address();
  process.stdout.write(`[Shell] Browser bridge: http://127.0.0.1:${port}/?token=${TOKEN}\n`);
});
process.on("SIGTERM", () => process.exit(0));
