// "office_read": the text of an office document for the assistant. The document text extraction is
// tried first; when it yields nothing, the file is scanned as an Office Open XML package and the text
// runs of its body, headers, footers, notes, shared strings, worksheets, slides and speaker notes are
// taken, one per line.
//
// Stateless; safe for concurrent use. Cancellation is honoured before the skill starts and between
// package entries, not inside the extraction.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "assistant/skills/skill.h"

namespace pelora::assistant::skills {

struct OfficeScanLimits {
  size_t per_part = 16u << 20;  // the most read of one package part
  size_t total = 64u << 20;     // the scan stops once more than this was read in all
};

class OfficeReadSkill final : public Skill {
 public:
  explicit OfficeReadSkill(OfficeScanLimits limits = {}) : limits_(limits) {}
  std::string Name() const override { return "office_read"; }

  // The document's text, trimmed. Errors: "文件路径为空", ctx's error, "无法访问文件: ...",
  // "是目录，不是可读文档", and documents::ErrNoExtractableText ("no extractable text") when neither the
  // extraction nor the package scan finds text (also for a file that is no zip archive).
  Result<std::string> Execute(const Context& ctx, std::string_view path) override;

 private:
  OfficeScanLimits limits_;
};

// The package scan alone: the text runs of the package parts, in archive order, joined with line
// feeds. Errors: the archive's opening error, ctx's error between entries, ErrNoExtractableText.
Result<std::string> scanOOXMLText(const Context& ctx, const std::string& path, const OfficeScanLimits& limits = {});

// The text with XML character references decoded: the five named ones and decimal and hexadecimal
// numeric ones; anything else stays as written.
std::string decodeCharacterReferences(std::string_view s);

}  // namespace pelora::assistant::skills
