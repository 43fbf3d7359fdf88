// Reading what the model sends back: tool-call JSON that the model wrote into its answer text instead
// of calling the tool, and the tool results that count as failures.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace pelora::assistant {

struct StrippedAnswer {
  std::string text;      // the answer without the leaked objects (trimmed when anything was removed)
  bool removed = false;  // whether anything was removed
};

// Removes the tool-call JSON objects the model wrote into `answer`, bare or as a fenced block's
// content: an object with the key "tool_calls", or with an "action" that (trimmed, lower-cased) is
// a tool verb ("execute", "search", "read", "create", "rename", "copy", "move", "delete", "mkdir",
// "open"), or with both "name" and "arguments". Nothing removed: the text comes back byte for byte.
StrippedAnswer stripLeakedToolCalls(std::string_view answer);

// True for a blank tool result or one that begins with a failure prefix ("参数解析失败", "未找到与",
// "读取文件失败", ..., "未知工具", "错误：").
bool isToolFailureResult(std::string_view result);

}  // namespace pelora::assistant
