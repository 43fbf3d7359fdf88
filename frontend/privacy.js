// The consent dialog and the restricted-mode banner. Nothing that reads the user's files runs
// before the user agrees; the program enforces that, this page only asks and shows the state.

import { call, describeError, hasService } from "./bridge.js";
import { $, el, showError, setStatus } from "./ui.js";

const SERVICE = "PrivacyService";
let status = null;
let busy = false;
let absent = false;

export function consentState() {
  if (!status) return "unknown";
  if (status.global_consented) return "consented";
  return status.declined ? "declined" : "pending";
}

function announce() {
  document.dispatchEvent(new CustomEvent("pelora:consent", { detail: consentState() }));
}

function renderBanner() {
  const banner = $("privacy-banner");
  const open = $("privacy-banner-open");
  if (absent) {
    $("privacy-banner-text").textContent = "隐私服务不可用：程序未提供服务 PrivacyService，无法确认隐私政策的同意状态。";
    open.hidden = true;
    banner.hidden = false;
    return;
  }
  if (status && !status.global_consented) {
    $("privacy-banner-text").textContent = status.declined
      ? "受限模式：你未同意隐私政策，索引与目录监控不可用。"
      : "尚未同意隐私政策，索引与目录监控暂不可用。";
    open.hidden = false;
    banner.hidden = false;
    return;
  }
  banner.hidden = true;
}

function renderPolicy() {
  const holder = $("consent-policy");
  holder.replaceChildren();
  if (!status) return;
  const version = status.policy_version || "1.0";
  holder.append(`隐私政策版本 ${version}`);
  if (status.policy_url) {
    const link = el("a", { href: status.policy_url, target: "_blank", rel: "noopener noreferrer", id: "consent-policy-link" }, "阅读完整隐私政策");
    // The page opens in the system browser, outside this window: the dialog says so, since nothing
    // here changes and the page may not load without a network.
    link.addEventListener("click", () => {
      let note = $("consent-policy-note");
      if (!note) {
        note = el("p", { className: "muted", id: "consent-policy-note", role: "status" });
        holder.after(note);
      }
      note.textContent = "完整隐私政策已在系统浏览器中打开。如果浏览器没有打开或页面无法访问（例如没有联网），以上就是它的要点，可以稍后再看。";
    });
    holder.append("：", link);
  }
}

export function openDialog() {
  const dialog = $("consent-dialog");
  renderPolicy();
  if (!dialog.open) dialog.showModal();
  $("consent-accept").focus();
}

function closeDialog() {
  const dialog = $("consent-dialog");
  if (dialog.open) dialog.close();
}

async function refresh() {
  status = await call(SERVICE, "GetStatus");
  renderBanner();
  return status;
}

async function accept() {
  if (busy) return;
  busy = true;
  try {
    const version = (status && status.policy_version) || "1.0";
    await call(SERVICE, "AcceptAgreement", version);
    closeDialog();
    await refresh();
    setStatus("已同意隐私政策");
    announce();
  } catch (e) {
    showError(describeError(e, "同意隐私政策"));
  } finally {
    busy = false;
  }
}

async function decline() {
  if (busy) return;
  busy = true;
  try {
    await call(SERVICE, "DeclineAgreement");
    closeDialog();
    await refresh();
    setStatus("已进入受限模式");
    announce();
  } catch (e) {
    showError(describeError(e, "拒绝隐私政策"));
  } finally {
    busy = false;
  }
}

export async function initPrivacy() {
  const dialog = $("consent-dialog");
  // Escape must not dismiss the question unanswered.
  dialog.addEventListener("cancel", (ev) => ev.preventDefault());
  $("consent-accept").addEventListener("click", accept);
  $("consent-decline").addEventListener("click", decline);
  $("privacy-banner-open").addEventListener("click", openDialog);

  if (!hasService(SERVICE)) {
    absent = true;
    renderBanner();
    return "unknown";
  }
  try {
    await refresh();
  } catch (e) {
    if (e.missing) {
      absent = true;
      renderBanner();
    } else {
      showError(describeError(e, "读取隐私政策状态"));
    }
    return "unknown";
  }
  if (!status.global_consented && !status.declined) openDialog();
  announce();
  return consentState();
}
