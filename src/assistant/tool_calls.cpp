#include "assistant/tool_calls.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"
#include "foundation/runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::array<std::string_view, 10> kToolVerbs = {"execute", "search", "read",  "create", "rename",
                                                         "copy",    "move",   "delete", "mkdir", "open"};

constexpr std::array<std::string_view, 13> kFailurePrefixes = {
    "参数解析失败", "未找到与",     "读取文件失败",         "创建文件失败", "删除文件失败", "读取目录失败", "列目录失败",
    "技能执行失败", "技能执行超时", "技能执行响应解析失败", "调用技能",     "未知工具",     "错误："};

constexpr std::string_view kFence = "```";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the "{" at `at` opens a JSON object: the next non-blank byte is a double quote.
bool opensObject(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (!isBlank(s[i])) return s[i] == '"';
  }
  return false;
}

// The inner text of a fenced block: without its fences, trimmed, and without a language tag line.
std::string_view blockInner(std::string_view block) {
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

bool leakedBlock(std::string_view block) {
  const std::string_view inner = blockInner(block);
  return isLeakedToolCallJSON(inner) || looksLikeToolCallPrefix(inner);
}

// Where the object opened at `from` closes (one past its "}"), honouring strings and escapes;
// npos when it never does.
size_t objectEnd(std::string_view s, size_t from) {
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  const char* p = s.data();
  for (size_t i = from; i < s.size(); ++i) {
    const char c = p[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where the block opened at `from` (its first fence) closes: one past the next run of three
// backticks; npos when it never does.
size_t blockEnd(std::string_view s, size_t from) {
  const size_t r = s.find(kFence, from + 3);
  return r == std::string_view::npos ? r : r + 3;
}

// The next "{" or "`" at or after a position. Each byte's next hit is remembered until passed, so a
// text with many of one and none of the other is still scanned once.
class CandidateScanner {
 public:
  explicit CandidateScanner(std::string_view s) : s_(s), brace_(find('{', 0)), tick_(find('`', 0)) {}
  size_t Next(size_t pos) {
    if (brace_ < pos) brace_ = find('{', pos);
    if (tick_ < pos) tick_ = find('`', pos);
    return std::min(brace_, tick_);
  }

 private:
  size_t find(char c, size_t pos) const {
    if (pos >= s_.size()) return std::string_view::npos;
    const void* hit = std::memchr(s_.data() + pos, c, s_.size() - pos);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) : std::string_view::npos;
  }
  std::string_view s_;
  size_t brace_;
  size_t tick_;
};

}  // namespace

bool isLeakedToolCallJSON(std::string_view candidate) {
  const std::string_view t = text::TrimSpace(candidate);
  if (t.empty() || t.front() != '{') return false;
  auto parsed = json::Parse(t);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& v = *parsed;
  if (v.contains("tool_calls")) return true;
  if (auto it = v.find("action"); it != v.end() && it->is_string()) {
    const std::string verb = text::ToLower(text::TrimSpace(it->get<std::string>()));
    if (std::find(kToolVerbs.begin(), kToolVerbs.end(), verb) != kToolVerbs.end()) return true;
  }
  return v.contains("name") && v.contains("arguments");
}

bool looksLikeToolCallPrefix(std::string_view t) {
  if (t.find("\"tool_calls\"") != std::string_view::npos) return true;
  if (t.find("\"action\"") == std::string_view::npos) return false;
  for (std::string_view verb : kToolVerbs) {
    std::string quoted;
    quoted.reserve(verb.size() + 2);
    quoted.push_back('"');
    quoted.append(verb);
    quoted.push_back('"');
    if (t.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

StrippedAnswer stripLeakedToolCalls(std::string_view s) {
  StrippedAnswer out;
  size_t pos = 0;       // next byte not yet decided
  size_t copied = 0;    // bytes before this are in the output (or dropped)
  auto keepUpTo = [&](size_t end) {
    if (end > copied) out.text.append(s.substr(copied, end - copied));
    copied = end;
  };
  CandidateScanner scan(s);
  while (pos < s.size()) {
    const size_t at = scan.Next(pos);
    if (at == std::string_view::npos) break;
    if (s[at] == '`') {
      if (s.substr(at, 3) != kFence) {
        pos = at + 1;
        continue;
      }
      const size_t end = blockEnd(s, at);
      const size_t stop = end == std::string_view::npos ? s.size() : end;
      if (leakedBlock(s.substr(at, stop - at))) {
        keepUpTo(at);
        copied = stop;
        out.removed = true;
      }
      pos = stop;
      continue;
    }
    if (!opensObject(s, at)) {
      pos = at + 1;
      continue;
    }
    const size_t end = objectEnd(s, at);
    if (end == std::string_view::npos) {
      // Never closed: dropped only when what was captured looks like a call.
      const std::string_view rest = s.substr(at);
      if (isLeakedToolCallJSON(rest) || looksLikeToolCallPrefix(rest)) {
        keepUpTo(at);
        copied = s.size();
        out.removed = true;
      }
      pos = s.size();
      break;
    }
    if (isLeakedToolCallJSON(s.substr(at, end - at))) {
      keepUpTo(at);
      copied = end;
      out.removed = true;
    }
    pos = end;
  }
  if (!out.removed) {
    out.text.assign(s);
    return out;
  }
  keepUpTo(s.size());
  return out;
}

bool isToolFailureResult(std::string_view result) {
  if (text::TrimSpace(result).empty()) return true;
  return std::any_of(kFailurePrefixes.begin(), kFailurePrefixes.end(),
                     [&](std::string_view p) { return text::HasPrefix(result, p); });
}

}  // namespace pelora::assistant
