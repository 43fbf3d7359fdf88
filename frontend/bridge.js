// The one door to the program: window.pelora, defined by "pelora-bridge.js". Every call goes
// through call() so that a missing service and a failed call read the same everywhere.

import { explain, rawText } from "./messages.js";

const api = window.pelora;
let known = null; // {service: [method, ...]} once services() answered

export class CallError extends Error {
  constructor(service, method, message, missing) {
    super(message);
    this.service = service;
    this.method = method;
    this.missing = missing; // the service (or the bridge itself) is not there
  }
}

export function bridgeAvailable() {
  return Boolean(api && typeof api.call === "function");
}

export function backend() {
  return api ? api.backend || "" : "";
}

// Learns which services are bound. Without an answer every service counts as present and a
// missing one shows up on its first call.
export async function loadServices() {
  if (!bridgeAvailable() || typeof api.services !== "function") return null;
  try {
    known = await api.services();
  } catch {
    known = null;
  }
  return known;
}

export function hasService(name) {
  if (!bridgeAvailable()) return false;
  return known === null || Object.prototype.hasOwnProperty.call(known, name);
}

export async function call(service, method, ...args) {
  if (!bridgeAvailable()) throw new CallError(service, method, "bridge not loaded", true);
  try {
    return await api.call(service, method, ...args);
  } catch (e) {
    const text = e && e.message ? e.message : String(e);
    const missing = text === `unknown service: ${service}` || text === `unknown method: ${service}.${method}`;
    throw new CallError(service, method, text, missing);
  }
}

export function on(name, handler) {
  if (!bridgeAvailable() || typeof api.on !== "function") return () => {};
  return api.on(name, handler);
}

// The user-facing text of a failed call; `what` names the action ("搜索", "开始索引"). The program's
// own text, when it is technical, is logged by the program and kept in `explainError`'s detail.
export function describeError(e, what) {
  return explainError(e, what).text;
}

// {text, detail} of a failed call: what the user reads, and the program's own text when it differs.
export function explainError(e, what) {
  if (e instanceof CallError) {
    if (!bridgeAvailable()) return { text: "无法连接程序后端：页面脚本未加载，请重新启动程序。", detail: e.message };
    if (e.missing) return { text: `${what}不可用：程序没有提供这项功能。`, detail: e.message };
  }
  return explain(rawText(e), what);
}
