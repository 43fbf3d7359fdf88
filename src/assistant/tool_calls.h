// Reading what the model sends back: tool-call JSON that the model wrote into its answer text instead
// of calling the tool, and the tool results that count as failures.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/leaked_filter.h"

namespace pelora::assistant {

struct StrippedAnswer {
  std::string text;      // the answer without the removed spans; every other byte kept as it was
  bool removed = false;  // whether anything was removed
};

// One pass over an answer. Bare JSON objects and fenced blocks (three backticks up to the next three)
// are taken as candidates; a candidate that is a tool call (isLeakedToolCallJSON, and for blocks and
// objects left open at the end also looksLikeToolCallPrefix) is dropped whole, any other is kept byte
// for byte. A "{" opens an object only when the next non-blank byte is a double quote (a JSON key):
// any other "{" is prose, so a lone brace never swallows the rest of the answer. A "}" never starts
// anything. Text without "{" and "```" comes back unchanged.
StrippedAnswer stripLeakedToolCalls(std::string_view answer);
// The spans stripLeakedToolCalls removes.
std::vector<LeakedSpan> findLeakedToolCallSpans(std::string_view answer);

// Whether a complete text is a tool-call object: trimmed, it starts with "{", parses as an object and
// has "tool_calls", or an "action" text that (trimmed, lower-cased) is a tool verb ("execute",
// "search", "read", "create", "rename", "copy", "move", "delete", "mkdir", "open"), or both "name" and
// "arguments".
bool isLeakedToolCallJSON(std::string_view text);

// Whether a text, complete or not, has the marks of a tool call: "\"tool_calls\"", or "\"action\""
// together with a tool verb in double quotes.
bool looksLikeToolCallPrefix(std::string_view text);

// True for a blank tool result or one that begins with a failure prefix ("参数解析失败", "未找到与",
// "读取文件失败", "创建文件失败", "删除文件失败", "读取目录失败", "列目录失败", "技能执行失败", "技能执行超时",
// "技能执行响应解析失败", "调用技能", "未知工具", "错误：").
bool isToolFailureResult(std::string_view result);

}  // namespace pelora::assistant
