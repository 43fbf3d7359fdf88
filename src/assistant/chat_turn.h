// The parts of one chat turn that stand apart from the engine: the check of the messages, the pacer
// that spreads a complete answer out into pieces for the reader; the architecture tools the turn uses
// to repair an architecture answer are the architecture-assistant mode's (archassist/arch_tools.h).
//
// StreamBuffer belongs to one delivery and is not shared; the rest is pure or an interface whose
// implementations are safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/archassist/arch_tools.h"
#include "foundation/model/chunk.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::assistant {

// Receives one piece of an answer.
using AnswerCallback = std::function<void(const std::string& piece)>;

// "对话消息不能为空" for no messages; "发送内容不能为空，请输入要询问的问题" when the last one is blank.
Status validateChatMessages(const std::vector<foundation::ChatMessage>& messages);

// The answer pacer: text is taken a character at a time; the first piece goes out once 50 bytes are
// held, each later one at a line feed, ".", "!", "。", "！", "？" or at 120 bytes; after each piece it
// pauses (80 ms) on `clock`, less when `ctx` ends. Once `ctx` ends nothing more is delivered.
class StreamBuffer {
 public:
  struct Limits {
    size_t first_piece = 50;
    size_t piece = 120;
    Duration pause = milliseconds(80);
  };
  StreamBuffer(AnswerCallback out, const Context& ctx, Clock& clock, Limits limits);
  StreamBuffer(AnswerCallback out, const Context& ctx, Clock& clock) : StreamBuffer(std::move(out), ctx, clock, Limits{}) {}
  void Write(std::string_view text);
  void Flush();

 private:
  void deliver();

  std::string buf_;
  AnswerCallback out_;
  Context ctx_;
  Clock& clock_;
  Limits limits_;
  bool first_sent_ = false;
};

// The architecture mode's tools as the turn takes them (archassist/arch_tools.h).
using archassist::ArchReplyTools;

}  // namespace pelora::assistant
