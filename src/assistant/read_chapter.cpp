// Reading a long document by parts: the index (heading lines, outline, pages, windows), the list and
// the text of one part.
#include "assistant/read_chapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "documents/extract/extract.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/pdf_text.h"
#include "runtime/text.h"
#include "runtime/json.h"

namespace pelora::assistant {

namespace {

// "　" is the ideographic space; RE2's \s is ASCII white space (line feeds included).
const RE2& headingPattern() {
  // Groups 1 and 2 belong to the 第N章 form, groups 3 and 4 to the "Chapter N" form, so a caller has
  // to look at both number groups. With (?m), ^ matches at the start of each line and not just of
  // the text.
  static const RE2 re(
      "(?m)^[\\s　]*第[\\s　]*([0-9０-９〇零一二三四五六七八九十百千万]+)[\\s　]*[章节回卷][\\s　]*[:：.、·\\-—~～]?[\\s　]*([^\\n]*)"
      "|^[\\s　]*[Cc]hapter[\\s　]+([0-9]+)[\\s　]*[:：.、·\\-—~～]?[\\s　]*([^\\n]*)");
  return re;
}

// Unlike the heading pattern this one has no line anchor, so the chapter may stand anywhere in the
// argument, and it captures just the number.
constexpr std::string_view kChapterArgPattern = "第[\\s　]*([0-9０-９〇零一二三四五六七八九十百千万]+)[\\s　]*[章节回卷]";

// Computes acc * mul + add. After a false result acc may hold a wrapped value, so callers have to
// give up instead of going on with it.
bool mulAdd(int64_t& acc, int64_t mul, int64_t add) {
  int64_t m = 0;
  if (__builtin_mul_overflow(acc, mul, &m)) return false;
  return !__builtin_add_overflow(m, add, &acc);
}

// The first `n` characters of `s` and whether it was longer.
std::pair<std::string_view, bool> firstRunes(std::string_view s, size_t n) {
  // The cut is a byte offset on a character boundary, so a multi-byte character is not split. The
  // returned view points into `s` and lives no longer than it.
  const size_t end = advanceRunes(s, 0, n);
  return {s.substr(0, end), end < s.size()};
}

std::string lower(std::string_view s) { return text::ToLower(s); }

}  // namespace

// ---------------------------------------------------------------- numbers and arguments

std::optional<int64_t> cnNumToInt(std::string_view in) {
  const std::string_view s = text::TrimSpace(in);
  if (s.empty()) return std::nullopt;
  // Work on code points, since Chinese numerals and full-width digits take several bytes each in
  // UTF-8.
  const std::u32string cs = text::DecodeUtf8(s);
  const bool all_digits = std::all_of(cs.begin(), cs.end(), [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９');
  });
  if (all_digits) {
    int64_t v = 0;
    for (char32_t c : cs) {
      // Full-width digits lie far above U+0039, so one comparison tells the two ranges apart: both
      // "3" and "３" give 3. This branch can return 0, unlike the Chinese one below.
      const int64_t d = c <= U'9' ? c - U'0' : c - U'０';
      if (!mulAdd(v, 10, d)) return std::nullopt;
    }
    return v;
  }
  // `v` collects the digits not yet given a unit, `t` the sum of the finished parts. For 一百二十三: 一
  // sets v=1, 百 makes t=100, 二 and 十 make t=120, 三 leaves v=3, and the result is 123.
  int64_t v = 0;
  int64_t t = 0;
  for (char32_t c : cs) {
    int64_t digit = -1;
    int64_t mult = 0;
    switch (c) {
      case U'零': case U'〇': digit = 0; break;
      case U'一': digit = 1; break;
      case U'二': case U'两': digit = 2; break;
      case U'三': digit = 3; break;
      case U'四': digit = 4; break;
      case U'五': digit = 5; break;
      case U'六': digit = 6; break;
      case U'七': digit = 7; break;
      case U'八': digit = 8; break;
      case U'九': digit = 9; break;
      case U'十': mult = 10; break;
      case U'百': mult = 100; break;
      case U'千': mult = 1000; break;
      case U'万': mult = 10000; break;
      default: return std::nullopt;
    }
    if (digit >= 0) {
      // Digits in a row are read by position, so 二〇二四 gives 2024. A 零 used as filler leaves v at
      // 0, so 一百零五 is 100 + 5.
      if (!mulAdd(v, 10, digit)) return std::nullopt;
      continue;
    }
    if (mult == 10000) {
      // 万 scales all that was read before it, not just the last digit. In 十二万三千, t=10 and v=2 are
      // added to 12 and become 120000; 三千 then adds 3000, giving 123000.
      int64_t sum = 0;
      if (__builtin_add_overflow(t, v, &sum)) return std::nullopt;
      t = sum;
      if (!mulAdd(t, 10000, 0)) return std::nullopt;
    } else {
      int64_t part = 0;
      // A unit without a digit before it counts once, so 十二 is 10 + 2.
      if (__builtin_mul_overflow(mult, v == 0 ? 1 : v, &part)) return std::nullopt;
      if (__builtin_add_overflow(t, part, &t)) return std::nullopt;
    }
    v = 0;
  }
  int64_t r = 0;
  // Digits left without a unit are the ones place. A result of 0, as from 零, is refused.
  if (__builtin_add_overflow(t, v, &r) || r <= 0) return std::nullopt;
  return r;
}

std::optional<int64_t> parseChapterQuery(std::string_view arg) {
  const std::string_view s = text::TrimSpace(arg);
  if (s.empty()) return std::nullopt;
  // -1 cannot be mistaken for a chapter, because cnNumToInt has no way to return a negative
  // number.
  if (text::EqualFold(s, "list") || s == "目录" || s == "章节目录") return -1;
  // The bare numeral is tried on the whole argument first. "第十二章" fails there at 第 and reaches the
  // pattern below, which extracts 十二 and gives 12.
  if (auto n = cnNumToInt(s)) return n;
  const RE2 re{std::string(kChapterArgPattern)};
  std::string num;
  if (RE2::PartialMatch(s, re, &num)) {
    if (auto n = cnNumToInt(num)) return n;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- heading lines

std::vector<chapterMark> scanChapterMarks(std::string_view text) {
  const RE2& re = headingPattern();
  std::vector<chapterMark> out;
  // Numbers below 4096 are checked for repeats by index; larger ones, rare in real headings, go
  // through a linear search.
  std::vector<bool> seen_small(4096, false);
  std::vector<int64_t> seen_large;
  re2::StringPiece groups[5];
  size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 5)) {
    const size_t mstart = static_cast<size_t>(groups[0].data() - text.data());
    const size_t mend = mstart + groups[0].size();
    // Resume after the match; the other branch guarantees progress if a match were ever empty.
    pos = mend > mstart ? mend : mstart + 1;
    // RE2 leaves the data pointer null for a group that took no part, which shows which
    // alternative matched.
    const re2::StringPiece num = groups[1].data() ? groups[1] : groups[3];
    if (!num.data()) continue;
    // The leading white space of the pattern may run over blank lines before the heading: the
    // heading line is the one that holds the number.
    const size_t num_at = static_cast<size_t>(num.data() - text.data());
    // For "\n\n第3章" the match starts at 0 and the number at byte 5. The last line feed before it
    // is at 1, so the heading line starts at 2.
    size_t line_start = mstart;
    if (const size_t nl = text.substr(mstart, num_at - mstart).rfind('\n'); nl != std::string_view::npos) {
      line_start = mstart + nl + 1;
    }
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text::TrimSpace(text.substr(line_start, line_end - line_start));
    // A long line is more likely a sentence of the text that opens with a chapter reference. It is
    // skipped before its number is recorded, so a later short heading can still take that number.
    if (text::RuneCount(line) > 60) continue;
    const auto n = cnNumToInt(std::string_view(num.data(), num.size()));
    if (!n || *n <= 0) continue;
    if (*n < static_cast<int64_t>(seen_small.size())) {
      // The first accepted line keeps the number. Chapters that restart their numbering in a
      // second volume therefore get no second mark.
      if (seen_small[static_cast<size_t>(*n)]) continue;
      seen_small[static_cast<size_t>(*n)] = true;
    } else {
      if (std::find(seen_large.begin(), seen_large.end(), *n) != seen_large.end()) continue;
      seen_large.push_back(*n);
    }
    // The title is the whole trimmed line, number included. Starts increase from mark to mark,
    // which extractMarkText relies on to find where a part ends.
    out.push_back({*n, line_start, std::string(line), 1});
  }
  return out;
}

MarkText extractMarkText(std::string_view text, const std::vector<chapterMark>& marks, int64_t num) {
  MarkText out;
  // Set before the search, so the caller learns how many marks exist even when the number is not
  // found.
  out.count = marks.size();
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].num != num) continue;
    // Offsets are clamped to the text, so marks made from a longer text cannot push substr out of
    // range.
    const size_t start = std::min(marks[i].start, text.size());
    size_t end = text.size();
    // The next mark in the list ends this part, whatever its number or level. An outline entry
    // directly followed by a sub-entry thus yields just the text before that sub-entry.
    if (i + 1 < marks.size() && marks[i + 1].start > start) end = std::min(marks[i + 1].start, text.size());
    out.body = std::string(text::TrimSpace(text.substr(start, end - start)));
    out.found = true;
    return out;
  }
  return out;
}

std::string listMarkHeadings(const std::vector<chapterMark>& marks, size_t limit) {
  std::string out;
  for (size_t i = 0; i < marks.size(); ++i) {
    // The note appears only if something is left out: with a limit of 300, exactly 300 marks are
    // listed without it.
    if (i >= limit) {
      out += fmt::format("…（超过 {} 条已截断，共 {} 项）\n", limit, marks.size());
      break;
    }
    const chapterMark& m = marks[i];
    // Level 1 gets no indent and level 3 gets four blanks. The guard also keeps a level of 0 or
    // less from turning into a huge unsigned length.
    const std::string indent(m.level > 1 ? static_cast<size_t>(m.level - 1) * 2 : 0, ' ');
    out += fmt::format("{}{}. {}\n", indent, m.num, m.title.empty() ? "(未命名)" : m.title);
  }
  return out;
}

std::vector<chapterMark> outlineToMarks(std::string_view text, const std::vector<documents::OutlineEntry>& outline) {
  std::vector<chapterMark> out;
  size_t cursor = 0;
  int64_t num = 0;
  for (const auto& e : outline) {
    const std::string_view title = text::TrimSpace(e.Title);
    // A one-character title would match almost anywhere in the text, so it cannot locate a
    // heading.
    if (text::RuneCount(title) < 2) continue;
    size_t at = text.rfind(title);
    if (at == std::string_view::npos) continue;
    if (at < cursor) {
      at = text.find(title, cursor);
      if (at == std::string_view::npos) continue;
    }
    // The number is raised only when a mark is made, so skipped entries leave no gaps. These
    // numbers are positions in the resulting list and may differ from numbers printed in the
    // titles.
    out.push_back({++num, at, std::string(title), e.Level});
    // Moving past the title keeps later marks from starting inside or before this one.
    cursor = at + title.size();
  }
  return out;
}

// ---------------------------------------------------------------- windows

size_t advanceRunes(std::string_view text, size_t pos, size_t n) {
  while (n > 0 && pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      // Four bytes suffice, as that is the longest UTF-8 sequence. Counting a zero length as one
      // byte keeps the loop moving.
      const size_t len = text::DecodeRune(text.substr(pos, 4)).second;
      pos += len == 0 ? 1 : len;
    }
    --n;
  }
  return std::min(pos, text.size());
}

std::string firstMeaningfulLineIn(std::string_view t, size_t limit) {
  size_t at = 0;
  // The comparison includes the end, so an empty text is examined once; `at` then becomes size + 1
  // and the loop stops.
  while (at <= t.size()) {
    size_t nl = t.find('\n', at);
    if (nl == std::string_view::npos) nl = t.size();
    const std::string_view line = text::TrimSpace(t.substr(at, nl - at));
    // A line of digits alone is typically a page number and says nothing as a title. "12" is
    // passed over, while "12." is accepted.
    const bool meaningful =
        !line.empty() && std::any_of(line.begin(), line.end(), [](char c) { return c < '0' || c > '9'; });
    if (meaningful) {
      auto [head, longer] = firstRunes(line, limit);
      return longer ? std::string(head) + "…" : std::string(line);
    }
    at = nl + 1;
  }
  return "(空白窗口)";
}

std::vector<windowSpan> windowIndex(std::string_view text) {
  // Neighbouring windows share 6000 - 5200 = 800 characters, so a passage cut at the end of one
  // can be read whole in the next. A text of 10,000 characters gives two windows: 0 to 6000 and
  // 5200 to 10,000.
  constexpr size_t kSize = 6000, kStep = 5200, kMaxWindows = 600, kMinChars = 9000;
  std::vector<windowSpan> out;
  // Only whether the text is longer than the threshold matters: stop counting there.
  if (advanceRunes(text, 0, kMinChars) >= text.size()) return out;
  size_t pos = 0, runes = 0;
  while (out.size() < kMaxWindows) {
    const size_t end = advanceRunes(text, pos, kSize);
    windowSpan w;
    w.num = static_cast<int>(out.size()) + 1;
    w.start = pos;
    w.end = end;
    w.startRunes = runes;
    w.title = firstMeaningfulLineIn(text.substr(pos, end - pos), 40);
    out.push_back(std::move(w));
    // Stop as soon as a window reaches the end; another step would only repeat part of the
    // overlap.
    if (end >= text.size()) break;
    pos = advanceRunes(text, pos, kStep);
    // Adding the full step is exact: the loop gets here only if more than 6000 characters followed
    // `pos`, so the 5200 were all there.
    runes += kStep;
  }
  return out;
}

// ---------------------------------------------------------------- list and parts

std::string renderChapterList(std::string_view text, size_t limit, std::string_view kind,
                              const std::vector<chapterMark>& marks,
                              const std::vector<documents::OutlineEntry>& outline,
                              const std::vector<windowSpan>& windows) {
  // Both kinds are stored as marks, so one renderer serves them. The other kinds read their own
  // vector, and `kind` has to match the one that was filled.
  if (kind == "regex" || kind == "outline") return listMarkHeadings(marks, limit);
  std::string out;
  if (kind == "page") {
    for (size_t i = 0; i < outline.size(); ++i) {
      if (i >= limit) {
        out += fmt::format("…（超过 {} 条已截断，共 {} 页）\n", limit, outline.size());
        break;
      }
      // Lists the page and not the entry's position, because the page number is what the caller
      // passes back as the chapter argument.
      out += fmt::format("p{}: {}\n", outline[i].Page, outline[i].Title);
    }
    out += "（chapter 参数直接传页码，如 \"12\" 即读取第 12 页全文）";
    return out;
  }
  if (kind == "window") {
    for (size_t i = 0; i < windows.size(); ++i) {
      if (i >= limit) {
        out += fmt::format("…（超过 {} 条已截断，共 {} 个窗口）\n", limit, windows.size());
        break;
      }
      const windowSpan& w = windows[i];
      const size_t chars = text::RuneCount(text.substr(w.start, w.end - w.start));
      // Shown positions count from 1 and include both ends: a window starting at character offset
      // 5200 with 4800 characters reads 5201-10000.
      out += fmt::format("{}. 窗口（第 {}-{} 字）：{}\n", w.num, w.startRunes + 1, w.startRunes + chars, w.title);
    }
    out += "（chapter 参数传窗口号，如 \"3\" 即读取第 3 个窗口全文）";
    return out;
  }
  return "";
}

std::string truncateChapterBody(std::string_view t) {
  auto [head, longer] = firstRunes(t, kChapterBodyChars);
  // A text of exactly kChapterBodyChars characters is returned whole and without the note.
  if (!longer) return std::string(t);
  return fmt::format("{}\n...(超过 {} 字，已截断；如需后续内容可分次读取或指定更小范围)", head, kChapterBodyChars);
}

Result<std::string> readFullTextForChapter(const std::string& path, int64_t size) {
  // Refuses on the size the caller reports, before opening the file or allocating the buffer.
  if (size > kChapterFullTextMaxBytes) return Failf("文件过大 ({} bytes)，无法整文读取做章节定位", size);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  // Never more than the limit, even when the file grew since it was examined.
  std::string data;
  // The one byte beyond the limit is what reveals an oversized file: if it gets filled, the check
  // after the read fails the call.
  data.resize(static_cast<size_t>(kChapterFullTextMaxBytes) + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Only bad() means a read error. A file shorter than the buffer sets the end-of-file and fail
  // bits, which is the normal case here.
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  data.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<int64_t>(data.size()) > kChapterFullTextMaxBytes) {
    return Failf("文件过大 ({} bytes)，无法整文读取做章节定位", data.size());
  }
  // UTF-8 is tested first because valid UTF-8 can often be decoded as GBK too, giving wrong
  // characters. If the GBK decoding yields nothing, the raw bytes are returned, so callers may
  // still receive text that is not UTF-8.
  if (text::IsValidUtf8(data)) return data;
  std::string decoded = documents::decodeGBK(data);
  return decoded.empty() ? data : decoded;
}

std::string readWindowForChapter(std::string_view text, const std::vector<windowSpan>& windows, int64_t n,
                                 std::string_view label) {
  // Window numbers start at 1. The error names the count and the list command, so the model can
  // correct its next call.
  if (n < 1 || n > static_cast<int64_t>(windows.size())) {
    return fmt::format("{}：未找到窗口 {}（共 {} 个窗口）。可用 chapter=\"list\" 查看窗口地图。", label, n, windows.size());
  }
  const windowSpan& w = windows[static_cast<size_t>(n - 1)];
  const std::string_view raw = text.substr(w.start, w.end - w.start);
  // The character range describes the window before trimming, so it agrees with the list even when
  // white space is removed from the body.
  return fmt::format("{} 窗口 {} 全文（约第 {}-{} 字）：\n{}", label, n, w.startRunes + 1,
                     w.startRunes + text::RuneCount(raw), truncateChapterBody(text::TrimSpace(raw)));
}

// ---------------------------------------------------------------- outlines

OutlineCache& OutlineCache::Process() {
  static OutlineCache cache;
  return cache;
}

std::vector<documents::OutlineEntry> OutlineCache::Get(const Context& ctx, const std::string& path,
                                                       std::string_view ext, int64_t size, int64_t mtime_ns,
                                                       const OutlineStatus& status) {
  {
    // This scope ends before the extraction, so a slow document does not block callers asking for
    // others.
    pelora::MutexLock lk(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime_ns) return it->second.entries;
  }
  if (status) status("提取文档大纲目录…");
  auto outline = documents::ExtractOutline(ctx, path, ext);
  // Failures and empty outlines are not stored, so the next call for that document tries again.
  if (!outline || outline->empty()) return {};
  pelora::MutexLock lk(mu_);
  // Only a new path joins the queue. A changed document has its entry replaced but keeps its
  // place, and hits do not move it either: eviction follows first insertion, not use.
  if (!entries_.contains(path)) {
    order_.push_back(path);
    while (order_.size() > capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  entries_[path] = Entry{*outline, size, mtime_ns};
  return *outline;
}

chapterIndex buildChapterIndex(const Context& ctx, const std::string& path, std::string_view ext, std::string_view text,
                               const OutlineStatus& status, int64_t size, int64_t mtime_ns, OutlineCache& outlines) {
  chapterIndex idx;
  idx.marks = scanChapterMarks(text);
  // A single heading gives nothing to choose between, so at least two are needed; the outline test
  // below follows the same rule.
  if (idx.marks.size() > 1) {
    idx.kind = "regex";
    return idx;
  }
  // Drop a lone mark so that the index carries data just for the kind finally chosen.
  idx.marks.clear();
  if (documents::IsOfficeDocExt(ext)) {
    std::vector<documents::OutlineEntry> outline = outlines.Get(ctx, path, ext, size, mtime_ns, status);
    if (outline.size() > 1) {
      // PDF entries are addressed by page, so their titles need not be found in the extracted
      // text. Other documents need a text offset for each entry, which outlineToMarks looks up.
      if (lower(ext) == ".pdf") {
        idx.kind = "page";
        idx.outline = std::move(outline);
        return idx;
      }
      idx.marks = outlineToMarks(text, outline);
      if (idx.marks.size() > 1) {
        idx.kind = "outline";
        return idx;
      }
      idx.marks.clear();
    }
  }
  idx.windows = windowIndex(text);
  // No windows means at most 9000 characters, a length that needs no parts.
  idx.kind = idx.windows.empty() ? "short" : "window";
  return idx;
}

}  // namespace pelora::assistant
