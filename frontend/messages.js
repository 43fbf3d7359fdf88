// What a failed call tells the user. The program's services answer with their own texts: Chinese
// sentences meant for the user, sometimes followed by a technical cause (an HTTP library's English,
// an address, an internal error chain). The page shows what happened and what to do in Chinese; the
// text as the program gave it stays one click away in a "详情" line, and in the program's log.

import { el } from "./ui.js";

const URL_RE = /\b(?:https?|ftp):\/\/\S+/i;
// What is left out before a text is judged: quoted names, and tokens that are paths or file names
// (they hold a "/", "\\", "." or "_"), which a message may carry for the user to recognise.
const NAMES = /「[^」]*」|“[^”]*”|"[^"]*"|[^\s，。；：:（）()、]*[./\\_][^\s，。；：:（）()、]*/g;
// Technical text: an address, an HTTP status, or a lower-case English word (a library's or the
// program's internal message: "resolve host", "not found"). Product names are capitalised ("Function
// Calling", "Qdrant", "API Key") and stay.
const TECHNICAL = /\b[a-z]{3,}\b|HTTP \d{3}/;

// A text the user can read as it stands.
export function isPlain(text) {
  const t = String(text || "");
  return !URL_RE.test(t) && !TECHNICAL.test(t.replace(NAMES, " "));
}

// The Chinese lead of a "什么失败: cause" text: everything before the first ": " or "：" that a
// technical cause follows, when that lead is itself plain ("获取插件信息失败").
function plainLead(text) {
  const m = /^([^:：]*?[\u4e00-\u9fff][^:：]*?)\s*[:：]\s*(.+)$/s.exec(text);
  if (!m || !isPlain(m[1]) || isPlain(m[2])) return "";
  return m[1].trim();
}

// The Chinese tail of a "technical context: 中文原因" text ("keyword search failed: 查询过长…").
function plainTail(text) {
  const parts = text.split(/(?<=[:：])\s*/);
  for (let i = 1; i < parts.length; i++) {
    const rest = parts.slice(i).join("");
    if (/[\u4e00-\u9fff]/.test(rest) && isPlain(rest)) return rest.trim();
  }
  return "";
}

const NETWORK = /resolve host|could ?n[o']t connect|connection refused|failed to connect|timed? ?out|timeout|network is unreachable|no route to host|ssl|tls|certificate|empty reply|connection reset|recv failure|send failure/i;

// The cause inside the assistant's "AI 助手暂不可用：%s。（搜索功能不受影响）", in words a person can act on.
function assistantCause(cause) {
  if (/plugin \S+ not found|plugin not found/i.test(cause)) return "没有安装语义搜索插件「墨渊阁」，请在「插件商城」安装";
  if (/health port|not a remote plugin|not alive|not running|hook not found/i.test(cause)) {
    return "语义搜索插件「墨渊阁」没有在运行，请在「插件」页启动它";
  }
  if (/circuit|cooldown|熔断/i.test(cause)) return "插件多次调用失败，正在冷却，请稍后再试";
  if (/timeout|timed out|deadline/i.test(cause)) return "等待语义搜索插件回答超时，请稍后再试";
  if (NETWORK.test(cause)) return "连接语义搜索插件失败，请在「插件」页确认它正在运行";
  if (/chat\/tools error|chat error|plugin error/i.test(cause)) return "大模型服务返回了错误，请在「设置 → AI 模型」中检查模型与密钥";
  if (/http status (\d+)/i.test(cause)) return "语义搜索插件返回了错误";
  return "语义搜索插件处理失败";
}

// Rules in order; the first whose pattern matches gives the text shown. `what` names the action.
const RULES = [
  {
    test: /^AI 助手暂不可用：(.*)。（搜索功能不受影响）$/s,
    text: (m) => (isPlain(m[1]) ? null : `AI 助手暂不可用：${assistantCause(m[1])}。（搜索功能不受影响）`),
  },
  {
    test: /^商城服务不可达[:：]\s*(.*)$/s,
    text: (m) =>
      /HTTP \d{3}|success|解析/.test(m[1]) && !NETWORK.test(m[1])
        ? "插件商城暂时无法使用（商城服务出错）。请稍后点「刷新」重试；已安装的插件不受影响。"
        : "无法连接插件商城。请检查网络连接后点「刷新」重试；已安装的插件不受影响。",
  },
  {
    test: /^商城(登录|注册)请求失败[:：]/,
    text: (m) => `${m[1]}失败：无法连接插件商城，请检查网络连接后重试。`,
  },
  {
    test: /^(?:解析|读取)(登录|注册)(?:响应|数据)失败[:：]/,
    text: (m) => `${m[1]}失败：插件商城的回答无法识别，请稍后重试。`,
  },
  {
    test: /^file access denied/i,
    text: (_m, what) =>
      `${what || "打开"}失败：系统没有可以打开这类文件的程序，或没有打开它的权限。可以先「打开所在文件夹」，再选择用哪个程序打开。`,
  },
  {
    test: /query too long: at most (\d+) words and (\d+) characters/i,
    text: (m, what) => `${what || "搜索"}失败：查询过长：最多 ${m[1]} 个词、${m[2]} 个字符，请缩短后再搜索`,
  },
  { test: /^image too large/i, text: () => "图片太大：背景图片最大 20 MB，请换一张小一些的图片。" },
  {
    test: /^unsupported image type/i,
    text: () => "不支持这种图片格式：请选择 JPG、PNG、BMP、GIF 或 WebP 图片。",
  },
  { test: /^background image not found/i, text: () => "找不到这张图片，它可能已被移动或删除。" },
  { test: /^(?:current )?theme not found/i, text: (_m, what) => `${what || "切换主题"}失败：没有这个主题，它可能已被删除。` },
  { test: /^config service not available/i, text: (_m, what) => `${what || "保存设置"}失败：设置服务不可用，请重新启动程序。` },
  { test: /^plugin (?:\S+ )?(?:not found|info not available)/i, text: (_m, what) => `${what || "操作"}失败：找不到这个插件，它可能已被卸载。` },
  // The browser mode has no system dialogs: retrying cannot help, the field can be typed in.
  { test: /^dialogs are not available/i, text: (_m, what) => `${what || "操作"}失败：浏览器模式下没有系统对话框。` },
  {
    test: /^hook event .* is not in the whitelist/i,
    text: (_m, what) => `${what || "操作"}失败：插件不接受这个请求。`,
  },
];

// {text, detail}: `text` is what the user reads, `detail` the program's own text when it differs.
// `what` names the action that failed ("搜索", "登录"), used when the text says nothing plainer.
export function explain(raw, what = "") {
  const original = String(raw === undefined || raw === null ? "" : raw).trim();
  if (!original) return { text: what ? `${what}失败，请稍后重试。` : "出现未知错误，请稍后重试。", detail: "" };
  for (const rule of RULES) {
    const m = rule.test.exec(original);
    if (!m) continue;
    const text = rule.text(m, what);
    if (text) return { text, detail: text === original ? "" : original };
    break;
  }
  if (isPlain(original)) return { text: what ? `${what}失败：${original}` : original, detail: "" };
  const tail = plainTail(original);
  if (tail) return { text: what ? `${what}失败：${tail}` : tail, detail: original };
  const lead = plainLead(original);
  if (lead) {
    const hint = NETWORK.test(original) ? "请检查网络连接后重试。" : "";
    return { text: `${lead.replace(/[。.]$/, "")}。${hint}`, detail: original };
  }
  const hint = NETWORK.test(original) ? "网络连接出现问题，请检查后重试。" : "请稍后重试；如果一再出现，可在「日志上传」中把日志发给开发者。";
  return { text: what ? `${what}失败：${hint}` : `出现错误：${hint}`, detail: original };
}

// The text of an error value (a rejected call, a thrown Error, a text).
export function rawText(e) {
  if (e === undefined || e === null) return "";
  if (typeof e === "string") return e;
  return e.message ? String(e.message) : String(e);
}

// A "详情" line holding the program's own text, closed until the user opens it.
export function detailNode(detail) {
  const box = el("details", { className: "tech-detail" }, el("summary", null, "详情"));
  box.append(el("code", null, detail));
  return box;
}

// Fills `node` with the explained text of `raw` and, when it differs, its "详情" line.
export function showExplained(node, raw, what = "") {
  const { text, detail } = explain(raw, what);
  node.replaceChildren(el("span", { className: "msg-text" }, text));
  if (detail) node.append(" ", detailNode(detail));
  node.dataset.detail = detail;
  return text;
}
