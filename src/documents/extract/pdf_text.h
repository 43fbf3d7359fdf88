// PDF text: a page stream that hands the text of one page after another to a callback and stops at
// the end of a page range, a time budget or a byte cap. Pages go in batches of 50 to the external
// pdftotext (when present and allowed); a batch the tool fails on, times out on or splits into the
// wrong number of pages is read page by page with poppler instead, and a page poppler faults on is
// skipped.
//
// Streams share nothing but the tool's location (looked up once per process); any number may run
// at once. The callback runs on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/extract/reader_table.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::documents {

// Zero means the default everywhere.
struct PageStreamOptions {
  int From = 0;        // first page, from 1; 0 or below: 1
  int To = 0;          // last page; 0, below 0 or past the end: the last page
  int Resume = 0;      // when above 0, the page to start from instead of From
  int BatchSize = 0;   // pages per batch; 0 or below: 50
  Duration Budget{0};  // time budget of the whole stream; 0 or below: none
  long long MaxBytes = 0;  // cap on the emitted text; 0 or below: 16 MiB
  bool AllowCLI = false;   // whether pdftotext may be used
  // The clock of the budget (the real clock when null) and the pdftotext program ("" = the one
  // located for this process). The tool's own 60 s limit and the context run on real time.
  Clock* clock = nullptr;
  std::string tool;
};

struct PageStreamResult {
  int FirstPage = 0;  // first page emitted, 0 when none
  int NextPage = 0;   // where a later stream would continue
  int Pages = 0;      // pages emitted
  long long Bytes = 0;
  bool Complete = false;  // every page up to the end of the range was processed
  bool UsedCLI = false;   // at least one batch came from pdftotext
};

// Called with the page number and its untrimmed text; an error ends the stream.
using PageEmitFunc = std::function<Status(int page, std::string_view text)>;

struct PageChunk {
  int PageNum = 0;
  std::string Text;
};

// The stream over `path`. Fails with errNotPDF ("not a pdf document: <name>") for another
// extension, "page emit func is nil", "open pdf: ...", ErrNoExtractableText for a document without
// pages, "emit page %d: %w" when the callback fails. A budget or cap ending the stream is no error
// (Complete tells). `ctx` bounds only the runs of pdftotext. Blank pages are neither emitted nor
// counted.
Result<PageStreamResult> ExtractPagesIncremental(const Context& ctx, const std::string& path,
                                                 const PageEmitFunc& emit, const PageStreamOptions& opts);

// The pages from..to as chunks, read with poppler only, and whether the range was finished.
struct PageChunks {
  std::vector<PageChunk> chunks;
  bool complete = false;
};
Result<PageChunks> ExtractPDFPages(const std::string& path, int from, int to, Duration budget,
                                   Clock& clock = RealClock());

// Whether pdftotext was found (looked up once, on the first call, for the life of the process).
bool PDFCLIAvailable();
// The text of pages from..to from pdftotext, each page ended by a form feed. errPDFToolUnavailable,
// errInvalidPageRange (": from=%d to=%d"), "pdftotext timeout after 1m0s", "pdftotext failed: %w".
Result<std::string> ExtractPDFRangeCLI(const Context& ctx, const std::string& path, int from, int to);

// The text of all pages of a PDF (16 MiB cap, tool allowed), pages joined with nothing between.
Result<std::string> extractPdfText(const std::string& path);
// The PDF branch of the dispatch: that text when it has 20 characters or more, else the scanned
// document path (image text when a recogniser and the reader are there), else the stream's failure
// or ErrNoExtractableText.
Result<std::string> extractPdfTextWithOCR(const std::string& path, const ImageRecognizer& ocr);

// Where pdftotext is: "tools/pdftotext", "bin/pdftotext", "pdftotext" in `exe_dir` (the first
// regular file), else the first "pdftotext" on `path_env` (a PATH value); "" when none.
std::string locatePDFCLI(std::string_view exe_dir, std::string_view path_env);
// Runs `tool` on pages from..to under `limit` and `ctx`; the child is killed and reaped when either
// ends first.
Result<std::string> runPdfToText(const Context& ctx, const std::string& tool, const std::string& path, int from,
                                 int to, Duration limit);

// Where poppler's diagnostics go (the program's logger); they are dropped until this is called.
void SetPDFMessageSink(std::function<void(std::string_view)> sink);

}  // namespace pelora::documents
