// Reading a long document by parts for the read_file tool: a table of contents built from what the
// document offers (chapter heading lines, else the document's own outline, else fixed windows of the
// text, else nothing for a short text), and the text of one chapter, outline entry, PDF page or
// window, cut to 12,000 characters. ChapterReading (chapter_reading.h) puts these together; the
// steps are here so that each can be checked alone.
//
// Everything is pure except OutlineCache (one lock, safe for concurrent use) and
// readFullTextForChapter (reads a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/extract/outline.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::assistant {

// One chapter or outline entry: its number, the byte offset where its heading line begins, its title
// and its level (1 for heading lines).
struct chapterMark {
  int64_t num = 0;
  size_t start = 0;
  std::string title;
  int level = 1;
  bool operator==(const chapterMark&) const = default;
};

// One window of a text without structure: byte range, character offset of its start and a title.
struct windowSpan {
  int num = 0;
  size_t start = 0;
  size_t end = 0;
  size_t startRunes = 0;
  std::string title;
};

struct chapterIndex {
  std::string kind = "short";  // "regex", "outline", "page", "window", "short"
  std::vector<chapterMark> marks;
  std::vector<documents::OutlineEntry> outline;
  std::vector<windowSpan> windows;
};

inline constexpr size_t kChapterListLimit = 300;
inline constexpr size_t kChapterBodyChars = 12'000;
inline constexpr size_t kChapterPreviewChars = 1'500;
inline constexpr int64_t kChapterFullTextMaxBytes = 16'777'216;

// A Chinese or decimal numeral: ASCII and full-width digits as a decimal number; otherwise Chinese
// numerals (零〇一二两三四五六七八九, 十百千万) read left to right, above 0. Nothing for a blank text, a
// mix of kinds, another character or a number that does not fit 64 bits.
std::optional<int64_t> cnNumToInt(std::string_view s);

// The chapter argument: -1 for "list" (any case), "目录" or "章节目录"; a numeral; or the number of
// "第N章" (节, 回, 卷). Nothing when rejected.
std::optional<int64_t> parseChapterQuery(std::string_view arg);

// The chapter heading lines of the text (第…章/节/回/卷 with a number, "Chapter N"), first mark of each
// number in text order; lines over 60 characters and the number 0 are no headings.
std::vector<chapterMark> scanChapterMarks(std::string_view text);

struct MarkText {
  std::string body;
  size_t count = 0;
  bool found = false;
};
// The text of the first mark numbered `num`, up to the next mark (or the end), trimmed.
MarkText extractMarkText(std::string_view text, const std::vector<chapterMark>& marks, int64_t num);

// One line per mark ("%s%d. %s\n", two blanks per level above 1), cut after `limit` lines.
std::string listMarkHeadings(const std::vector<chapterMark>& marks, size_t limit);

// Marks for the outline entries whose title occurs in the text (numbers from 1, titles of fewer than
// two characters and titles not found take none).
std::vector<chapterMark> outlineToMarks(std::string_view text, const std::vector<documents::OutlineEntry>& outline);

// `pos` moved forward by `n` characters, stopping at the end.
size_t advanceRunes(std::string_view text, size_t pos, size_t n);

// Windows of 6,000 characters every 5,200 (at most 600) over a text of more than 9,000 characters;
// none for a shorter one.
std::vector<windowSpan> windowIndex(std::string_view text);

// The first trimmed line that is not empty and not only ASCII digits, cut to `limit` characters plus
// "…"; "(空白窗口)" when there is none.
std::string firstMeaningfulLineIn(std::string_view text, size_t limit);

// The list of one index kind ("" for "short").
std::string renderChapterList(std::string_view text, size_t limit, std::string_view kind,
                              const std::vector<chapterMark>& marks,
                              const std::vector<documents::OutlineEntry>& outline,
                              const std::vector<windowSpan>& windows);

// At most 12,000 characters; a longer text cut there with a note.
std::string truncateChapterBody(std::string_view text);

// The whole text of a plain file of `size` bytes: "文件过大 (%d bytes)，无法整文读取做章节定位" over
// 16 MiB; bytes that are not UTF-8 are decoded as GBK.
Result<std::string> readFullTextForChapter(const std::string& path, int64_t size);

// The text of window `n`, or the not-found text.
std::string readWindowForChapter(std::string_view text, const std::vector<windowSpan>& windows, int64_t n,
                                 std::string_view label);

using OutlineStatus = std::function<void(const std::string& line)>;

// The outlines of the last 8 documents, by path as given, valid while size and modification time
// are unchanged. The lock is held for look-up and store only: two callers may extract at once.
class OutlineCache {
 public:
  explicit OutlineCache(size_t capacity = 8) : capacity_(capacity) {}
  // The cached outline, else "提取文档大纲目录…" to `status` and a fresh extraction; none on failure.
  std::vector<documents::OutlineEntry> Get(const Context& ctx, const std::string& path, std::string_view ext,
                                           int64_t size, int64_t mtime_ns, const OutlineStatus& status);
  // The cache the engine uses.
  static OutlineCache& Process();

 private:
  struct Entry {
    std::vector<documents::OutlineEntry> entries;
    int64_t size = 0;
    int64_t mtime = 0;
  };
  size_t capacity_;
  pelora::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
};

// The index of a document: heading lines; else (office and PDF) its outline, as pages for a PDF; else
// windows; else "short".
chapterIndex buildChapterIndex(const Context& ctx, const std::string& path, std::string_view ext, std::string_view text,
                               const OutlineStatus& status, int64_t size, int64_t mtime_ns, OutlineCache& outlines);

}  // namespace pelora::assistant
