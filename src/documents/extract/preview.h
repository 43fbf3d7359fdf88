// Document text within a budget: what the assistant reads of a local document without letting a
// large or slow one hold up its answer. PDFs stream page by page and stop cleanly at the budget or
// the cap, keeping the pages read; other formats run the full extractor on the bounded executor,
// raced against a timer, and give the whole (capped) text or nothing.
//
// Safe for concurrent use. A call for a file whose extraction is still running (same path, size and
// modification time) waits on that run instead of starting another, so repeated asks of one slow
// file never pile up workers; an abandoned run finishes on its own and its result is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/executor.h"

namespace pelora::documents {

struct DocumentPreview {
  std::string text;
  // True when the whole document was processed (also when its text was cut at the cap).
  bool complete = false;
  Status err;
};

// The text of `path` within `budget`, at most `max_bytes` (0 or below: 16 MiB), ending on a whole
// character. A ".pdf" (any case) streams: the pages read so far, complete false when the budget or
// the cap stopped it; no text at all gives ErrNoExtractableText (complete true) or, when the budget
// ran out first, "document extraction exceeded 20s" (complete false); a stream failure comes back
// with complete false. Other formats: the extractor's text or failure with complete true, or, when
// the budget runs out first, empty text, complete false and "document extraction exceeded 20s".
DocumentPreview ExtractDocumentPreview(const std::string& path, Duration budget, long long max_bytes);

// The extractions in flight, keyed by file version.
struct PreviewRuns;

// What ExtractDocumentPreview runs on; the defaults are the program's.
struct PreviewEnv {
  Clock* clock = nullptr;        // real when null
  Executor* executor = nullptr;  // SharedExecutor() when null
  // The full extraction of a non-PDF file (extractDocTextFileWithOCR without a recogniser when empty).
  std::function<Result<std::string>(const std::string&)> extract;
  // The runs in flight, shared by the calls that should join each other (one process-wide set when
  // null).
  std::shared_ptr<PreviewRuns> runs;
  // The pdftotext program for the PDF stream ("" = the located one).
  std::string pdf_tool;
};
DocumentPreview ExtractDocumentPreviewWith(const std::string& path, Duration budget, long long max_bytes,
                                           const PreviewEnv& env);
std::shared_ptr<PreviewRuns> NewPreviewRuns();

}  // namespace pelora::documents
