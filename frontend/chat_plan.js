// The confirmation dialog of "ai-action-plan": the assistant waits until the user allows or refuses
// the file changes it planned. Each action shows its tool, summary, risk and arguments; a countdown
// shows the time left. The answer goes back through RespondActionPlan; Escape refuses. Plans that
// arrive while one is shown wait their turn.

import { call, describeError, on } from "./bridge.js";
import { $, el, setStatus } from "./ui.js";

const AI = "AIService";
const RISK_TEXT = { high: "高风险", medium: "中风险", low: "低风险" };

let dialog;
let queue = []; // plans not shown yet
let shown = null; // {plan, deadline, timer, answered}
let returnFocus = null;

function argsText(args) {
  if (args === undefined || args === null) return "";
  if (typeof args === "string") {
    try {
      return JSON.stringify(JSON.parse(args), null, 2);
    } catch {
      return args;
    }
  }
  return JSON.stringify(args, null, 2);
}

function render(plan) {
  $("chat-plan-query").textContent = plan.query ? `问题：${plan.query}` : "";
  const list = $("chat-plan-actions");
  list.replaceChildren();
  for (const a of Array.isArray(plan.actions) ? plan.actions : []) {
    const risk = String(a.risk || "");
    const li = el(
      "li",
      { className: "chat-plan-action" },
      el("p", null, el("code", { className: "chat-plan-tool" }, String(a.tool || "")), " ",
         el("span", { className: `chat-plan-risk risk-${risk}` }, RISK_TEXT[risk] || risk)),
      el("p", { className: "chat-plan-summary" }, String(a.summary || "")),
    );
    const args = argsText(a.args);
    if (args) li.append(el("pre", { className: "chat-plan-args", "aria-label": "参数" }, args));
    list.append(li);
  }
}

function tick() {
  if (!shown) return;
  const left = Math.max(0, Math.ceil((shown.deadline - Date.now()) / 1000));
  $("chat-plan-countdown").textContent = `${left} 秒后未确认将自动取消`;
  if (left <= 0) finish(null);
}

function showNext() {
  if (shown || !queue.length) return;
  const plan = queue.shift();
  const seconds = Number(plan.timeout_sec) > 0 ? Number(plan.timeout_sec) : 0;
  shown = { plan, deadline: seconds ? Date.now() + seconds * 1000 : Infinity, timer: 0 };
  render(plan);
  $("chat-plan-countdown").textContent = "";
  if (seconds) {
    tick();
    shown.timer = setInterval(tick, 1000);
  }
  if (!dialog.open) {
    returnFocus = document.activeElement;
    dialog.showModal();
  }
  $("chat-plan-reject").focus();
}

// `approved` true or false answers the plan; null closes it unanswered (its time is up).
async function finish(approved) {
  const s = shown;
  if (!s) return;
  shown = null;
  clearInterval(s.timer);
  if (!queue.length && dialog.open) {
    dialog.close();
    if (returnFocus && returnFocus.isConnected) returnFocus.focus();
  }
  if (approved === null) {
    setStatus("操作确认已超时，未执行");
  } else {
    try {
      await call(AI, "RespondActionPlan", String(s.plan.id || ""), approved);
      setStatus(approved ? "已允许执行" : "已拒绝执行");
    } catch (e) {
      setStatus(describeError(e, "确认操作"));
    }
  }
  showNext();
}

// Refuses the plan on screen and every waiting one (the turn that asked was stopped).
export function refusePendingPlans() {
  const waiting = queue;
  queue = [];
  for (const p of waiting) call(AI, "RespondActionPlan", String(p.id || ""), false).catch(() => {});
  if (shown) finish(false);
}

export function initChatPlans() {
  dialog = $("chat-plan-dialog");
  dialog.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    finish(false);
  });
  $("chat-plan-approve").addEventListener("click", () => finish(true));
  $("chat-plan-reject").addEventListener("click", () => finish(false));
  on("ai-action-plan", (plan) => {
    if (!plan || typeof plan !== "object" || !plan.id) return;
    queue.push(plan);
    showNext();
  });
}
