#include "assistant/tool_calls.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"
#include "foundation/runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::array<std::string_view, 10> kToolVerbs = {"execute", "search", "read",  "create", "rename",
                                                         "copy",    "move",   "delete", "mkdir", "open"};

constexpr std::array<std::string_view, 12> kFailurePrefixes = {
    "参数解析失败", "未找到与", "读取文件失败", "创建文件失败",         "删除文件失败", "读取目录失败",
    "技能执行失败", "技能执行超时", "技能执行响应解析失败", "调用技能", "未知工具",     "错误："};

bool isLeakedCall(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  if (v.contains("tool_calls")) return true;
  if (v.contains("name") && v.contains("arguments")) return true;
  auto it = v.find("action");
  if (it != v.end() && it->is_string()) {
    const std::string verb = text::ToLower(text::TrimSpace(it->get<std::string>()));
    return std::find(kToolVerbs.begin(), kToolVerbs.end(), verb) != kToolVerbs.end();
  }
  return false;
}

// The end (one past the closing brace) of the balanced JSON object that starts at `from` ("{"),
// honouring strings and escapes; nullopt when it never closes.
std::optional<size_t> objectEnd(std::string_view s, size_t from) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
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
  return std::nullopt;
}

bool isLeakedText(std::string_view candidate) {
  auto parsed = json::Parse(text::TrimSpace(candidate));
  if (!parsed) return false;
  if (parsed->is_array()) {
    return !parsed->empty() && std::all_of(parsed->begin(), parsed->end(), isLeakedCall);
  }
  return isLeakedCall(*parsed);
}

// Fenced blocks whose whole content is a leaked call are removed with their fences.
std::string stripFences(std::string_view s, bool& removed) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t open = s.find("```", pos);
    if (open == std::string_view::npos) break;
    const size_t line_end = s.find('\n', open + 3);
    if (line_end == std::string_view::npos) break;
    const size_t close = s.find("```", line_end + 1);
    if (close == std::string_view::npos) break;
    const std::string_view body = s.substr(line_end + 1, close - line_end - 1);
    if (isLeakedText(body)) {
      out.append(s.substr(pos, open - pos));
      removed = true;
    } else {
      out.append(s.substr(pos, close + 3 - pos));
    }
    pos = close + 3;
  }
  out.append(s.substr(std::min(pos, s.size())));
  return out;
}

std::string stripObjects(std::string_view s, bool& removed) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t open = s.find('{', pos);
    if (open == std::string_view::npos) break;
    const auto end = objectEnd(s, open);
    if (!end) break;
    out.append(s.substr(pos, open - pos));
    const std::string_view obj = s.substr(open, *end - open);
    if (isLeakedText(obj)) {
      removed = true;
    } else {
      out.append(obj);
    }
    pos = *end;
  }
  out.append(s.substr(std::min(pos, s.size())));
  return out;
}

}  // namespace

StrippedAnswer stripLeakedToolCalls(std::string_view answer) {
  bool removed = false;
  std::string s = stripFences(answer, removed);
  s = stripObjects(s, removed);
  if (!removed) return {std::string(answer), false};
  return {std::string(text::TrimSpace(s)), true};
}

bool isToolFailureResult(std::string_view result) {
  if (text::TrimSpace(result).empty()) return true;
  return std::any_of(kFailurePrefixes.begin(), kFailurePrefixes.end(),
                     [&](std::string_view p) { return text::HasPrefix(result, p); });
}

}  // namespace pelora::assistant
