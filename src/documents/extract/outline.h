// Document outlines: a short flat table of contents (at most 400 entries) of a PDF, a Word (.docx)
// or a PowerPoint (.pptx) document, for the assistant's chapter reading. A PDF outline is the first
// meaningful line of each page with running headers and footers removed; a Word outline its heading
// paragraphs; a PowerPoint outline the first text of each slide.
//
// Stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/extract/pdf_text.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::documents {

struct OutlineEntry {
  int Level = 0;      // 1 for PDF pages and slides, 1 to 9 for Word headings
  std::string Title;  // at most 60 characters, or 60 followed by "…"
  int Page = 0;       // the PDF page or slide number; 0 for Word headings
};

// The outline of `path`, read by `ext` (any case): ".pdf", ".docx", ".pptx"; another extension
// gives "outline: unsupported ext <ext>". Too few entries give the "... too sparse (%d)" errors.
// `pdf` adjusts the PDF page stream (its clock and tool; the range, budget and cap are fixed).
Result<std::vector<OutlineEntry>> ExtractOutline(const Context& ctx, const std::string& path, std::string_view ext,
                                                 const PageStreamOptions& pdf = {});

// The steps, for the assistant and the tests.
std::string shortenTitle(std::string_view title);
std::optional<std::string> pdfFirstMeaningfulLine(std::string_view page_text);
int headingLevelFromStyle(std::string_view style);

}  // namespace pelora::documents
