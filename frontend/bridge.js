// The one door to the program: window.pelora, defined by "pelora-bridge.js". Every call goes
// through call() so that a missing service and a failed call read the same everywhere.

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

// The user-facing text of a failed call; `what` names the action ("搜索", "开始索引").
export function describeError(e, what) {
  if (e instanceof CallError) {
    if (!bridgeAvailable()) return "无法连接程序后端：pelora-bridge.js 未加载。";
    if (e.missing) {
      if (e.message.startsWith("unknown method:")) {
        return `${what}不可用：服务 ${e.service} 没有方法 ${e.method}。`;
      }
      return `${what}不可用：程序未提供服务 ${e.service}。`;
    }
    return `${what}失败：${e.message}`;
  }
  return `${what}失败：${e && e.message ? e.message : String(e)}`;
}
