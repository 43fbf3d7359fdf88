// The repair of an architecture answer: the model ends it with a fenced arch_context block of
// structured conclusions; this reads and checks the block, renders it as a short Markdown section in
// its place, renumbers the "[n]" citations against the excerpts actually cited, drops the model's own
// source list, and degrades an answer without a usable block to plain text. Code and links in the
// answer are never touched.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/archassist/arch_tools.h"
#include "runtime/error.h"

namespace pelora::assistant::archassist {

struct ArchEvidence {
  std::string SourceID;  // "source_id"
  std::string LineHint;  // "line_hint"
  std::string Quote;     // "quote"
};

struct ArchContextField {
  std::string Field;   // "history_decision", "existing_pain", "constraint", "version_diff", "pending_confirm"
  std::string Value;
  std::string Origin;  // "explicit" or "inferred"
  double Confidence = 0;
  std::vector<ArchEvidence> Evidence;
  bool Missing = false;
};

// Stands for the removed block inside the answer.
inline constexpr std::string_view kArchContextPlaceholder = "\n<!--ARCH_CONTEXT-->\n";

struct ParsedArchContext {
  std::vector<ArchContextField> fields;
  std::string marked;  // the answer with the block replaced by the placeholder (unchanged when not found)
  std::optional<Error> error;
};
// The first arch_context block: "arch_context block not found" when its opening, the line break after
// it or its closing line is missing; a decoding error of its JSON ({"fields": [...]}).
ParsedArchContext ParseArchContextJSON(std::string_view answer);
// Decodes the JSON text of a block.
Result<std::vector<ArchContextField>> DecodeArchFields(std::string_view json_text);

// Confidence clamped to 0..1; a field that is not "explicit" with at least 0.8 becomes "inferred" with
// at most 0.6.
std::vector<ArchContextField> ValidateFields(std::vector<ArchContextField> fields);

// The section "#### 架构上下文（本地资料）" with the pending items and one line per conclusion; "" for no
// fields.
std::string RenderContextMarkdown(const std::vector<ArchContextField>& fields);

// The section in place of the placeholder, else appended after a line break (when not empty).
std::string ApplyRendered(std::string_view marked, std::string_view section);

// Every arch_context block removed; an unfinished one cuts the answer at its opening.
std::string stripArchContextBlocks(std::string_view answer);

// Code blocks, inline code and Markdown links replaced by placeholders (NUL, index, NUL), and the
// function that puts them back.
std::pair<std::string, std::function<std::string(std::string)>> protectSegments(std::string_view answer);

// The answer as plain text: blocks, number citations and the model's source list removed, general-
// knowledge marks as "（通用知识）", and the closing note that everything is unconfirmed.
std::string DegradeReply(std::string_view answer);

struct RefCheckOutcome {
  std::string answer;
  std::vector<std::string> cited_ids;  // in the order of their new numbers
  std::vector<std::string> notes;
};
// The citations renumbered in the order the excerpts are first cited, invalid and repeated ones
// dropped, the model's source list removed; notes say what changed.
RefCheckOutcome RefCheck(std::string_view answer, const std::vector<std::string>& source_ids);

// The turn's architecture tools over this mode: the enrichment from the given roots (the process's
// when none are given) and the repair above.
class ArchAssistTools final : public ArchReplyTools {
 public:
  ArchAssistTools() = default;
  ArchAssistTools(std::string docs_root, std::string repo_root)
      : roots_set_(true), docs_(std::move(docs_root)), repo_(std::move(repo_root)) {}

  std::optional<Enrichment> BuildEnrichment(std::string_view question) override;
  Result<Parsed> ParseArchContextJSON(std::string_view answer) override;
  std::string DegradeReply(std::string_view answer) override;
  std::string RenderInto(const Parsed& parsed) override;
  RefCheckResult RefCheck(std::string_view answer, const std::vector<std::string>& source_ids) override;
  std::vector<foundation::Reference> BuildArchReferences(const std::vector<DocExcerpt>& excerpts,
                                                         const std::vector<std::string>& cited_ids) override;

 private:
  bool roots_set_ = false;
  std::string docs_;
  std::string repo_;
};

}  // namespace pelora::assistant::archassist
