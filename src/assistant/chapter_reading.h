// The read_file tool's reading of an office document, or of any file with a chapter argument: the
// beginning, the table of contents (chapter "list") or one chapter, outline entry, PDF page or
// window, put together from the steps of read_chapter.h. Office and PDF texts come through the
// retrieval's document cache; the file read is submitted to the turn's citations, so a successful
// text begins with "[来源%d] 文件 %s"; a failed read is written to the file audit.
//
// Thread use: safe for concurrent use (it holds no state of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assistant/engine_options.h"
#include "assistant/file_audit.h"
#include "assistant/retrieval.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace pelora::assistant {

class ChapterReading {
 public:
  // All three outlive this object.
  ChapterReading(const AIServiceOptions& options, Clock& clock, Retrieval& retrieval, FileOpAudit& audit)
      : options_(options), clock_(clock), retrieval_(retrieval), audit_(audit) {}

  // Never fails: every outcome is a text for the model.
  std::string readDocumentWithChapter(const Context& ctx, const std::string& path, const std::string& chapter,
                                      const StatusCallback& status);
  // One PDF page as read by chapter (page from 1), or the text saying why not.
  std::string readPDFPageForChapter(const std::string& path, int64_t page, std::string_view label);

 private:
  const AIServiceOptions& options_;
  Clock& clock_;
  Retrieval& retrieval_;
  FileOpAudit& audit_;
};

}  // namespace pelora::assistant
