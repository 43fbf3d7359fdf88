/*
 * Recognises tool-call JSON that stands in answer text, cuts it out, and tells from its opening
 * words whether a tool's result reports a failure. Finding and stripping both hand leakedCandidate
 * to FindLeakedSpans, so they judge candidates alike. That predicate combines a strict test, which
 * parses the JSON, with a loose one that searches the raw text. The functions keep no state
 * between calls.
 */
#include "assistant/tool_calls.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::array<std::string_view, 10> kToolVerbs = {"execute", "search", "read",  "create", "rename",
                                                         "copy",    "move",   "delete", "mkdir", "open"};

// Several entries are only the start of a longer message, so lengthening one narrows what
// isToolFailureResult catches.
constexpr std::array<std::string_view, 13> kFailurePrefixes = {
    "参数解析失败", "未找到与",     "读取文件失败",         "创建文件失败", "删除文件失败", "读取目录失败", "列目录失败",
    "技能执行失败", "技能执行超时", "技能执行响应解析失败", "调用技能",     "未知工具",     "错误："};

constexpr std::string_view kFence = "```";

// The inner text of a fenced block: without its fences, trimmed, and without a language tag line.
std::string_view blockInner(std::string_view block) {
  // "```json\n{...}\n```" loses its closing fence, then its opening one, and last the "json" line,
  // leaving "{...}". The size checks keep a block shorter than a fence from wrapping size() - 3.
  std::string_view inner = block;
  if (inner.size() > 2 && inner.substr(inner.size() - 3) == kFence) inner.remove_suffix(3);
  if (inner.size() > 2 && inner.substr(0, 3) == kFence) inner.remove_prefix(3);
  inner = text::TrimSpace(inner);
  if (!inner.empty() && inner.front() != '{') {
    const size_t nl = inner.find('\n');
    if (nl != std::string_view::npos) inner = text::TrimSpace(inner.substr(nl + 1));
  }
  return inner;
}

// A kObject candidate must parse; the other kinds may also pass on the text search, which accepts
// JSON that is cut off.
bool leakedCandidate(std::string_view candidate, CandidateKind kind) {
  switch (kind) {
    case CandidateKind::kObject:
      return isLeakedToolCallJSON(candidate);
    case CandidateKind::kOpenObject:
      return isLeakedToolCallJSON(candidate) || looksLikeToolCallPrefix(candidate);
    case CandidateKind::kBlock: {
      const std::string_view inner = blockInner(candidate);
      return isLeakedToolCallJSON(inner) || looksLikeToolCallPrefix(inner);
    }
  }
  return false;
}

}  // namespace

bool isLeakedToolCallJSON(std::string_view candidate) {
  const std::string_view t = text::TrimSpace(candidate);
  if (t.empty() || t.front() != '{') return false;
  auto parsed = json::Parse(t);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& v = *parsed;
  if (v.contains("tool_calls")) return true;
  // The verb is trimmed and lower-cased, so {"action":" Read"} counts. An unlisted verb is not
  // final: "name" together with "arguments" still decides, while either alone is not enough.
  if (auto it = v.find("action"); it != v.end() && it->is_string()) {
    const std::string verb = text::ToLower(text::TrimSpace(it->get<std::string>()));
    if (std::find(kToolVerbs.begin(), kToolVerbs.end(), verb) != kToolVerbs.end()) return true;
  }
  return v.contains("name") && v.contains("arguments");
}

// Needs no valid JSON: `{"action":"read","path":"/a` is accepted. The match is case-sensitive, and
// the verb may stand anywhere in the text, not just as the value of "action".
bool looksLikeToolCallPrefix(std::string_view t) {
  if (t.find("\"tool_calls\"") != std::string_view::npos) return true;
  if (t.find("\"action\"") == std::string_view::npos) return false;
  for (std::string_view verb : kToolVerbs) {
    // With the quotes included, "read" is not found inside a word such as "thread".
    std::string quoted;
    quoted.reserve(verb.size() + 2);
    quoted.push_back('"');
    quoted.append(verb);
    quoted.push_back('"');
    if (t.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<LeakedSpan> findLeakedToolCallSpans(std::string_view answer) {
  return FindLeakedSpans(answer, leakedCandidate);
}

StrippedAnswer stripLeakedToolCalls(std::string_view s) {
  StrippedAnswer out;
  const std::vector<LeakedSpan> spans = FindLeakedSpans(s, leakedCandidate);
  if (spans.empty()) {
    out.text.assign(s);
    return out;
  }
  out.removed = true;
  size_t kept = 0;
  // Relies on spans in ascending order without overlap, since `kept` only moves forward. For
  // "ab{..}cd" with the span 2 to 6, "ab" is appended, `kept` becomes 6, and the tail "cd" follows
  // after the loop.
  for (const LeakedSpan& span : spans) {
    out.text.append(s.substr(kept, span.begin - kept));
    kept = span.end;
  }
  out.text.append(s.substr(kept));
  return out;
}

bool isToolFailureResult(std::string_view result) {
  // A blank result counts as a failure. The prefixes are compared with the untrimmed result, so a
  // message must start at its first byte.
  if (text::TrimSpace(result).empty()) return true;
  return std::any_of(kFailurePrefixes.begin(), kFailurePrefixes.end(),
                     [&](std::string_view p) { return text::HasPrefix(result, p); });
}

}  // namespace pelora::assistant
