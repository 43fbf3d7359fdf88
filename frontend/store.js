// The plugin store page: the market's health, the market account, and one card per market plugin
// with its install or upgrade button; after an install the package's warning and the offer to bring
// back data kept at an earlier uninstall. Also the start page's notices and advertisements on the
// search page. Nothing here talks to the market before privacy consent. Market texts are shown as
// text, never as markup; remote icons only over https.

import { call, hasService } from "./bridge.js";
import { consentState } from "./privacy.js";
import { $, el, formatSize } from "./ui.js";
import { detailNode, explain, rawText, showExplained } from "./messages.js";

const STORE = "PluginStoreService";
const INSTALL = "PluginInstallService";
const VARIANT_TEXT = { full: "全量版", lite: "轻量版" };

let busy = false; // one market call at a time: every button waits while it runs
let shown = false;
const notes = new Map(); // card key -> {kind: "error" | "warning" | "info", text}
const offers = new Map(); // card key -> retired entries offered for restore
let lastCards = [];
let reachable = true; // the market's health as last asked

// A market plugin may have a card per variant: notes and offers belong to one card.
function cardKey(c) {
  return `${c.id}:${c.variant || "full"}`;
}


function consented() {
  return consentState() === "consented";
}

function setBusy(on) {
  busy = on;
  $("panel-store").setAttribute("aria-busy", on ? "true" : "false");
  for (const b of $("panel-store").querySelectorAll("button, input")) b.disabled = on;
}

async function run(fn) {
  if (busy) return;
  setBusy(true);
  try {
    await fn();
  } finally {
    setBusy(false);
  }
}

function openLink(url) {
  if (!url) return;
  call(STORE, "OpenStoreInBrowser", url).catch((e) => {
    showExplained($("store-health"), rawText(e), "打开网页");
  });
}

// ---- account ----

async function refreshAccount() {
  const s = (await call(STORE, "GetStoreLoginStatus")) || {};
  $("store-account-state").textContent = s.loggedIn ? `已登录：${s.username}` : "未登录";
  $("store-logout").hidden = !s.loggedIn;
  $("store-login-form").hidden = Boolean(s.loggedIn);
}

function accountAction(method) {
  return () =>
    run(async () => {
      const user = $("store-user").value.trim();
      const pass = $("store-pass");
      const nick = $("store-nick").value.trim();
      $("store-account-error").textContent = "";
      try {
        if (method === "StoreLogin") await call(STORE, method, user, pass.value);
        else if (method === "StoreRegister") await call(STORE, method, user, pass.value, nick);
        else await call(STORE, method);
      } catch (e) {
        showExplained($("store-account-error"), rawText(e));
      } finally {
        pass.value = ""; // the password is never kept on the page
      }
      await refreshAccount();
    });
}

// ---- cards ----

function versionLine(c) {
  const parts = [`v${c.version}`];
  if (c.latest_version && c.latest_version !== c.version) parts.push(`最新 v${c.latest_version}`);
  return parts.join(" · ");
}

function priceText(c) {
  if (c.price_type === "free" || !c.price) return "免费";
  const now = `¥${c.price}`;
  return c.original_price && c.original_price !== c.price ? `${now}（原价 ¥${c.original_price}）` : now;
}

function icon(c) {
  if (c.icon_url && c.icon_url.startsWith("https://")) {
    return el("img", { className: "store-icon", src: c.icon_url, alt: "", width: 40, height: 40 });
  }
  const text = c.icon && !c.icon.includes("/") ? c.icon : "📦";
  return el("span", { className: "store-icon", "aria-hidden": "true" }, text);
}

function badges(c) {
  const out = [];
  if (c.is_official) out.push("官方");
  if (c.is_recommend) out.push("推荐");
  if (c.is_hot) out.push("热门");
  if (c.is_top) out.push("置顶");
  if (c.is_builtin) out.push("内置");
  return out.map((b) => el("span", { className: "store-badge" }, b));
}

function stateText(c) {
  if (c.installed) return "已安装";
  if (c.installed_variant) return `已安装${VARIANT_TEXT[c.installed_variant] || c.installed_variant}`;
  return "未安装";
}

async function afterInstall(c) {
  const warning = await call(STORE, "ConsumeInstallWarning", c.id);
  notes.set(cardKey(c), warning ? { kind: "warning", text: warning } : { kind: "info", text: "安装完成" });
  if (hasService(INSTALL)) {
    const retired = (await call(INSTALL, "CheckRetiredData", c.id).catch(() => [])) || [];
    if (retired.length > 0) offers.set(cardKey(c), retired);
  }
}

function install(c, method) {
  return () =>
    run(async () => {
      notes.delete(cardKey(c));
      offers.delete(cardKey(c));
      try {
        await call(STORE, method, c.id, c.variant || "full");
        await afterInstall(c);
      } catch (e) {
        notes.set(cardKey(c), { kind: "error", ...explain(rawText(e)) });
      }
      await loadCatalog();
    });
}

function retiredAction(c, method) {
  return () =>
    run(async () => {
      try {
        await call(INSTALL, method, c.id);
        offers.delete(cardKey(c));
        notes.set(cardKey(c), { kind: "info", text: method === "RestoreRetiredData" ? "已恢复保留的数据" : "已丢弃保留的数据" });
      } catch (e) {
        notes.set(cardKey(c), { kind: "error", ...explain(rawText(e)) });
      }
      renderCards(lastCards);
    });
}

function offer(c) {
  const entries = offers.get(cardKey(c));
  if (!entries) return null;
  const lines = entries.map((r) => el("li", {}, `${r.retired_at || r.dir}：${(r.items || []).join("、")}`));
  const restore = el("button", { type: "button" }, "恢复数据");
  restore.dataset.action = "restore";
  restore.addEventListener("click", retiredAction(c, "RestoreRetiredData"));
  const discard = el("button", { type: "button" }, "丢弃数据");
  discard.dataset.action = "discard";
  discard.addEventListener("click", retiredAction(c, "DiscardRetiredData"));
  return el(
    "div",
    { className: "store-offer" },
    el("p", {}, "发现此前卸载时保留的插件数据，是否恢复？"),
    el("ul", {}, ...lines),
    restore,
    " ",
    discard,
  );
}

function card(c) {
  const buttons = [];
  if (!c.installed) {
    const b = el("button", { type: "button", className: "primary" }, "安装");
    b.dataset.action = "install";
    b.addEventListener("click", install(c, "InstallFromStore"));
    buttons.push(b);
  } else if (c.latest_version && c.latest_version !== c.version) {
    const b = el("button", { type: "button", className: "primary" }, "升级");
    b.dataset.action = "upgrade";
    b.addEventListener("click", install(c, "UpgradeFromStore"));
    buttons.push(b);
  }
  const note = notes.get(cardKey(c));
  const meta = [c.author, c.category, versionLine(c)];
  if (c.file_size) meta.push(formatSize(c.file_size));
  const li = el(
    "li",
    { className: "store-card" },
    icon(c),
    el(
      "div",
      { className: "store-body" },
      el("div", { className: "store-title" }, el("strong", {}, c.name), " ", el("span", { className: "store-variant" }, c.variant_name || ""), ...badges(c)),
      el("div", { className: "store-meta muted" }, meta.filter(Boolean).join(" · ")),
      el("div", { className: "store-desc" }, c.description || ""),
      el("div", { className: "store-state" }, el("span", { className: "store-installed" }, stateText(c)), " · ", priceText(c)),
      el("div", { className: "store-actions" }, ...buttons),
      el(
        "div",
        { className: `store-note store-note-${note ? note.kind : "none"}`, role: "status" },
        note ? note.text : "",
        note && note.detail ? detailNode(note.detail) : null,
      ),
      offer(c),
    ),
  );
  li.dataset.storeId = c.id;
  li.dataset.variant = c.variant || "full";
  li.dataset.installed = c.installed ? "true" : "false";
  return li;
}

function renderCards(cards) {
  lastCards = cards;
  const list = $("store-list");
  list.replaceChildren(...cards.map(card));
  let empty = "";
  if (cards.length === 0) empty = reachable ? "商城里暂时没有可安装的插件。" : "连上插件商城后，这里会列出可安装的插件。";
  $("store-list-state").textContent = empty;
  if (busy) setBusy(true);
}

async function loadCatalog() {
  const cards = (await call(STORE, "GetStoreCatalog")) || [];
  renderCards(cards);
  $("panel-store").dataset.loaded = "true";
}

export async function refreshStore() {
  if (!hasService(STORE)) return;
  const gate = $("store-consent");
  if (!consented()) {
    gate.hidden = false;
    $("store-content").hidden = true;
    return;
  }
  gate.hidden = true;
  $("store-content").hidden = false;
  try {
    const h = (await call(STORE, "CheckMarketplaceHealth")) || {};
    reachable = Boolean(h.reachable);
    showExplained($("store-health"), h.message || (h.reachable ? "商城连接正常" : "无法连接插件商城"));
    $("store-health").dataset.reachable = h.reachable ? "true" : "false";
    await refreshAccount();
    await loadCatalog();
  } catch (e) {
    showExplained($("store-list-state"), rawText(e), "读取插件商城");
  }
}

export function setStoreShown(on) {
  shown = on;
  if (on) refreshStore();
}

// ---- the search page's notices and advertisements ----

async function loadOverview() {
  const box = $("home-notices");
  if (!hasService(STORE) || !consented()) {
    box.hidden = true;
    return;
  }
  let o = null;
  try {
    o = await call(STORE, "GetHomeOverview");
  } catch {
    o = null;
  }
  box.replaceChildren();
  if (!o || !o.noticeBarEnabled) {
    box.hidden = true;
    return;
  }
  const item = (text, link, kind) => {
    if (!link) return el("li", { className: kind }, text);
    const a = el("a", { href: "#", className: kind }, text);
    a.addEventListener("click", (ev) => {
      ev.preventDefault();
      openLink(link);
    });
    return el("li", {}, a);
  };
  for (const n of o.notices || []) box.append(item(n.content, n.link, "home-notice"));
  for (const a of o.ads || []) box.append(item(a.text, a.link, "home-ad"));
  box.hidden = box.children.length === 0;
}

export function initStore() {
  const present = hasService(STORE);
  $("tab-store").hidden = !present;
  if (!present) return;
  $("store-refresh").addEventListener("click", () => run(refreshStore));
  $("store-login").addEventListener("click", accountAction("StoreLogin"));
  $("store-register").addEventListener("click", accountAction("StoreRegister"));
  $("store-logout").addEventListener("click", accountAction("StoreLogout"));
  document.addEventListener("pelora:consent", () => {
    loadOverview();
    if (shown) refreshStore();
  });
}
