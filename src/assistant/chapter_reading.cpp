/*
 * Turns a document path and an optional chapter argument into a text for the model, refusals and
 * read errors included. The path is checked first, then the text is loaded and the file gets its
 * source number, and last a chapter index is built whose kind decides how a number is read. PDF
 * pages take a path of their own: they are extracted again from the file by page number, not cut
 * from the loaded text.
 */
#include "assistant/chapter_reading.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/citations.h"
#include "assistant/material.h"
#include "assistant/read_chapter.h"
#include "documents/extract/extract.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/pdf_text.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

// The first `n` characters of `s` and whether it was longer.
std::pair<std::string_view, bool> firstRunes(std::string_view s, size_t n) {
  // The cut is a byte offset into `s`, so comparing it with the size tells whether anything is
  // left without counting the rest.
  const size_t end = advanceRunes(s, 0, n);
  return {s.substr(0, end), end < s.size()};
}

}  // namespace

std::string ChapterReading::readPDFPageForChapter(const std::string& path, int64_t page, std::string_view label) {
  if (page <= 0) return fmt::format("{}：页码必须为正整数（可用 chapter=\"list\" 查看页目录）。", label);
  // A page beyond the int range is clamped, since the cast would otherwise turn it into another
  // number. The messages still show the page that was asked for.
  const int p = page > INT32_MAX ? INT32_MAX : static_cast<int>(page);
  auto pages = documents::ExtractPDFPages(path, p, p, options_.retrieval.pdf_page_budget, clock_);
  if (!pages) {
    audit_.ReadFailed(path, pages.error().Text());
    return fmt::format("{}：读取第 {} 页失败：{}。可用 chapter=\"list\" 查看页目录核对页码。", label, page,
                       pages.error().Text());
  }
  // Blank chunks are dropped, so a page holding nothing but white space joins to an empty text and
  // gets the scanned or blank page message.
  std::vector<std::string> parts;
  for (const auto& c : pages->chunks) {
    const std::string_view t = text::TrimSpace(c.Text);
    if (!t.empty()) parts.emplace_back(t);
  }
  const std::string joined = text::Join(parts, "\n");
  if (joined.empty()) return fmt::format("{}：第 {} 页无可提取文本（可能是扫描页/空白页）。", label, page);
  return fmt::format("{} 第 {} 页全文：\n{}", label, page, truncateChapterBody(joined));
}

std::string ChapterReading::readDocumentWithChapter(const Context& ctx, const std::string& path, const std::string& chapter,
                                               const StatusCallback& status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("读取文件失败: stat {}: {}", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return "读取文件失败: 是目录";
  // Opening a FIFO or a device would hang the turn or read without end.
  if (!S_ISREG(st.st_mode)) return "读取文件失败: 不是可读的普通文件";
  const int64_t size = st.st_size;
  // Whole nanoseconds: 2 s and 5 ns give 2,000,000,005. Size and time go to both the text loader
  // and the index, so the two work from the same look at the file.
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Searching for either character keeps a dot in a directory name from counting: "/a.b/notes"
  // stops at the slash and has no extension, while "/a/x.PDF" gives ".pdf".
  const size_t dot = path.find_last_of("./");
  const std::string ext = dot != std::string::npos && path[dot] == '.' ? text::ToLower(path.substr(dot)) : "";

  Result<std::string> loaded = documents::IsOfficeDocExt(ext) ? retrieval_.loadDocumentText(ctx, path, size, mtime_ns, status)
                                                              : readFullTextForChapter(path, size);
  if (!loaded) {
    // A document without a text layer gets its fixed message and no audit entry; the other load
    // errors are audited.
    if (Is(loaded.error(), ErrNoTextLayer())) return std::string(kNoTextMessage);
    audit_.ReadFailed(path, loaded.error().Text());
    return fmt::format("读取文件失败: {}", loaded.error().Text());
  }
  const std::string_view body = text::TrimSpace(*loaded);
  // Checked before the file is submitted below, so a file without usable text takes up no source
  // number.
  if (body.empty() || text::HasPrefix(body, "[二进制文件")) return "读取文件失败: 无法提取到正文文本";

  foundation::Reference ref;
  ref.SourceFile = path;
  // One reference in gives one number out, so front() is valid. A file already submitted in this
  // turn gets its earlier number back, and confidence 0 leaves the turn's average as it was.
  const int n = submitTurnRefs(ctx, {ref}, 0).front();
  const std::string label = fmt::format("[来源{}] 文件 {}", n, path);

  const chapterIndex idx = buildChapterIndex(ctx, path, ext, body, status, size, mtime_ns, OutlineCache::Process());

  const std::string_view arg = text::TrimSpace(chapter);
  if (arg.empty()) {
    auto [head, longer] = firstRunes(body, kChapterPreviewChars);
    if (!longer) return label + " 的内容：\n" + std::string(body);
    return label +
           " 的内容（已截取开头部分，可用 chapter=\"list\" 查看章节目录/大纲/页目录/窗口地图，或 chapter=\"N\" 读取指定部分）：\n" +
           std::string(head) + "\n...(内容较长，已截断)";
  }
  const auto q = parseChapterQuery(arg);
  if (!q) {
    return fmt::format("{}：无法从 {} 解析章节号。可传 \"list\" 获取目录，或传 \"N\"（如 10）读取指定章节/页/窗口", label,
                       json::Dump(nlohmann::json(std::string(arg))));
  }
  // -1 is the query's value for the table of contents; other numbers go on to the readers below.
  if (*q == -1) {
    if (idx.kind == "short") {
      return fmt::format("{}：全文共 {} 字，未识别到章节标题或结构化大纲，文档较短可直接读取全文。", label,
                         text::RuneCount(body));
    }
    std::string list = renderChapterList(body, kChapterListLimit, idx.kind, idx.marks, idx.outline, idx.windows);
    while (!list.empty() && list.back() == '\n') list.pop_back();
    return label + " 的章节目录：\n" + list;
  }
  const int64_t num = *q;
  // Zero and negative numbers are passed on as they are; the page reader turns them away itself.
  if (idx.kind == "page") return readPDFPageForChapter(path, num, label);
  if (idx.kind == "window") return readWindowForChapter(body, idx.windows, num, label);
  if (idx.kind == "regex" || idx.kind == "outline") {
    const bool regex = idx.kind == "regex";
    // The count is used whether or not the entry is found: the failure texts name it too, so the
    // model can see the size of the table it missed.
    MarkText part = extractMarkText(body, idx.marks, num);
    if (part.found) {
      const std::string heading = regex ? fmt::format("第 {} 章", num) : fmt::format("大纲条目 {}", num);
      return fmt::format("{} {}全文（目录共 {} 项）：\n{}", label, heading, part.count, truncateChapterBody(part.body));
    }
    if (regex) {
      return fmt::format("{}：未找到第 {} 章（识别到共 {} 章）。可用 chapter=\"list\" 查看章节目录核对章号。", label, num,
                         part.count);
    }
    return fmt::format("{}：未找到大纲条目 {}（大纲共 {} 项）。可用 chapter=\"list\" 查看目录核对编号。", label, num,
                       part.count);
  }
  // Reached with a number when the index is of kind "short", which has no entries to choose from.
  return label + "：未识别到章节结构。";
}

}  // namespace pelora::assistant
