// The architecture-assistant mode: questions about the program's own design. This header holds the
// detection (an architecture keyword and a project signal), the excerpt records a turn carries as
// its enrichment, and the material section those excerpts make in the system prompt.
//
// Pure functions and plain records; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::assistant::archassist {

// True when the question, as written (letter case counting), holds one of the 16 architecture
// keywords ("架构", "插件", "性能", ...); false when it is blank.
bool IsArchKeyword(std::string_view question);

// True when the trimmed, lower-cased question holds one of the 15 project signals ("本项目",
// "我们的", "tolvane", ...); false when it is blank.
bool HasProjectSignal(std::string_view question);

// An architecture question: IsArchKeyword and HasProjectSignal both hold.
bool IsArchQuery(std::string_view question);

// One excerpt of a design document.
struct DocExcerpt {
  std::string SourceID;  // "doc:docs/<path>" or "repo:<name>"
  std::string Path;
  std::string Title;
  std::string Content;
  double Score = 0;
  int64_t ModTime = 0;  // Unix seconds
};

// The excerpts of one turn, in rank order; made only when there is at least one.
struct Enrichment {
  std::vector<DocExcerpt> Excerpts;
};

// The material section of the architecture prompt: "" for no excerpts; otherwise the material header
// line, the count line, a blank line, then per excerpt "[i] <source id>", its text and a blank line.
std::string FormatExcerptSection(const std::vector<DocExcerpt>& excerpts);

}  // namespace pelora::assistant::archassist
