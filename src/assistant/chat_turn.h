// The parts of one chat turn that stand apart from the engine: the check of the messages, the pacer
// that spreads a complete answer out into pieces for the reader, and the architecture tools the turn
// uses to repair an architecture answer (implemented by the architecture-assistant mode).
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

#include "assistant/archassist/arch_detect.h"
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

// What the architecture mode gives the turn (its builder lives with the mode's document search).
// Implementations are safe for concurrent use.
class ArchReplyTools {
 public:
  virtual ~ArchReplyTools() = default;
  // The excerpts for an architecture question; nullopt when no development documents are found or
  // nothing matches.
  virtual std::optional<archassist::Enrichment> BuildEnrichment(std::string_view question) = 0;
  // The answer's arch_context block read: its fields (opaque to the turn) and the answer with the
  // block replaced by a marker; an error when the block is missing or unreadable.
  struct Parsed {
    std::string fields;
    std::string marked;
  };
  virtual Result<Parsed> ParseArchContextJSON(std::string_view answer) = 0;
  // A plain reply with the block removed and a closing note.
  virtual std::string DegradeReply(std::string_view answer) = 0;
  // The fields validated and rendered as Markdown in place of the marker.
  virtual std::string RenderInto(const Parsed& parsed) = 0;
  // The citations checked against the excerpts' source ids (in excerpt order).
  struct RefCheckResult {
    std::string answer;
    std::vector<std::string> cited_ids;
    std::vector<std::string> fixes;
  };
  virtual RefCheckResult RefCheck(std::string_view answer, const std::vector<std::string>& source_ids) = 0;
  // The references of the cited excerpts.
  virtual std::vector<foundation::Reference> BuildArchReferences(const std::vector<archassist::DocExcerpt>& excerpts,
                                                                 const std::vector<std::string>& cited_ids) = 0;
};

}  // namespace pelora::assistant
