// What the architecture-assistant mode gives a chat turn: the excerpts for an architecture
// question and the repair of the answer (its arch_context block read, rendered or degraded, its
// citations checked). The chat turn holds one; the mode's ArchAssistTools (arch_reply.h) implements
// it, and the turn's tests put a scripted one in its place.
//
// Implementations are safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/archassist/arch_detect.h"
#include "foundation/model/chunk.h"
#include "runtime/error.h"

namespace pelora::assistant::archassist {

class ArchReplyTools {
 public:
  virtual ~ArchReplyTools() = default;
  // The excerpts for an architecture question; nullopt when no development documents are found or
  // nothing matches.
  virtual std::optional<Enrichment> BuildEnrichment(std::string_view question) = 0;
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
  virtual std::vector<foundation::Reference> BuildArchReferences(const std::vector<DocExcerpt>& excerpts,
                                                                 const std::vector<std::string>& cited_ids) = 0;
};

}  // namespace pelora::assistant::archassist
