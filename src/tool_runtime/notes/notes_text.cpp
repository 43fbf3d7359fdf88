// The pure text pieces of the notes store: excerpts, titles, tags, replacement-character statistics,
// pages, to-do markers, calendar dates and times, media names.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "runtime/format.h"
#include "runtime/text.h"
#include "tool_runtime/notes/notes_internal.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/textdecode/utf8_fast.h"

namespace pelora::tool_runtime::notes {
namespace {

// The set is matched byte by byte, so it may hold only ASCII characters; the result is a view into
// the caller's text.
std::string_view trimLeftAny(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// After an erase the search goes on at the same position, so "****" loses both pairs of "**".
// `what` must not be empty, because an empty match would never move on.
void eraseAll(std::string& s, std::string_view what) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) s.erase(pos, what.size());
}

// The first `n` characters of `s`.
std::string_view cutChars(std::string_view s, size_t n) {
  size_t i = 0, c = 0;
  while (i < s.size() && c < n) {
    // Steps by whole characters so that a cut never splits one; the minimum of 1 keeps the loop
    // moving whatever width the decoder reports.
    i += std::max<size_t>(1, text::DecodeRune(s.substr(i)).second);
    ++c;
  }
  return s.substr(0, i);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and has no overflow check; the callers here test allDigits first and pass at
// most four digits.
int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, since it indexes the table; IsRealDate tests the month before it calls this.
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Hour of one or two digits 0..23 and two-digit minutes (and seconds when `with_seconds`).
bool parseClock(std::string_view s, bool with_seconds, int* hour, int* minute) {
  const size_t colon = s.find(':');
  // The colon at index 1 or 2 means one or two hour digits: "9:05" has it at 1.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  std::string_view h = s.substr(0, colon), rest = s.substr(colon + 1);
  if (!allDigits(h) || toInt(h) > 23) return false;
  std::string_view m = rest.substr(0, 2);
  if (rest.size() < 2 || !allDigits(m) || toInt(m) > 59) return false;
  rest.remove_prefix(2);
  if (with_seconds) {
    // What is left must be exactly ":SS". The seconds are checked but not handed back.
    if (rest.size() != 3 || rest[0] != ':' || !allDigits(rest.substr(1)) || toInt(rest.substr(1)) > 59) return false;
  } else if (!rest.empty()) {
    return false;
  }
  *hour = toInt(h);
  *minute = toInt(m);
  return true;
}

}  // namespace

// The exact length of 10 comes first because the fixed indexes after it rely on it. "2023-02-29"
// fails, as 2023 is no leap year and daysIn gives 28.
bool IsRealDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return false;
  const int mi = toInt(m), di = toInt(d);
  return mi >= 1 && mi <= 12 && di >= 1 && di <= daysIn(toInt(y), mi);
}

bool IsPlainFileName(std::string_view id) {
  if (text::TrimSpace(id).empty() || id == "." || id == "..") return false;
  return id.find_first_of("\\/:") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Joins the lines with single spaces after taking off their Markdown marks: "## Plan" and "-
// **buy** milk" give "Plan buy milk". Fence lines are dropped, but the lines between them stay.
std::string MakeExcerpt(std::string_view body, size_t limit) {
  std::string out;
  size_t out_chars = 0;
  size_t pos = 0;
  // `<=` lets an empty body pass through once; after the last line `pos` is size + 1, which ends
  // the loop.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = text::TrimSpace(body.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.starts_with("```")) continue;
    std::string s(trimLeftAny(line, "#>-*+ \t"));
    eraseAll(s, "`");
    eraseAll(s, "**");
    eraseAll(s, "*");
    if (!s.empty()) {
      out += s;
      out += ' ';
      out_chars += text::RuneCount(s) + 1;
    }
    // Enough characters are collected, so the rest of a long note need not be read.
    if (out_chars >= limit) break;
  }
  std::string_view t = text::TrimSpace(out);
  // The ellipsis comes on top of the limit, so a cut excerpt has up to limit + 1 characters.
  if (text::RuneCount(t) > limit) return std::string(cutChars(t, limit)) + "…";
  return std::string(t);
}

std::string CleanTitleText(std::string_view line) {
  std::string_view s = text::TrimSpace(trimLeftAny(text::TrimSpace(line), "# \t"));
  // Trimmed again because the cut at 40 characters can leave a space at the end.
  return std::string(text::TrimSpace(cutChars(s, 40)));
}

bool HasLetterRune(std::string_view s) {
  for (char32_t c : text::DecodeUtf8(s)) {
    if (text::IsLetter(c)) return true;
  }
  return false;
}

std::string DeriveTitle(std::string_view body, std::string_view fallback) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (text::TrimSpace(line).empty()) continue;
    std::string t = CleanTitleText(line);
    // The test sees the cleaned, cut title, so a line like "---" is passed over, and so is one
    // whose first letter comes after the cut.
    if (HasLetterRune(t)) return t;
  }
  if (!fallback.empty()) return std::string(fallback);
  return std::string(kUntitled);
}

// Keeps the first of equal tags, in the order of the text: "a, b；a" gives "a,b". The comma and the
// space after it enclose an empty piece, which flush drops.
std::string NormalizeTags(std::string_view tags) {
  if (text::TrimSpace(tags).empty()) return {};
  // Separators are strings, not chars, because the full-width ones take several bytes. Stepping by
  // single bytes is still right, as a UTF-8 character never matches from the middle of another.
  static constexpr std::string_view kSeps[] = {"\t", " ", ",", ";", "、", "，", "；"};
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0, i = 0;
  auto flush = [&](size_t end) {
    std::string piece(text::TrimSpace(tags.substr(start, end - start)));
    if (!piece.empty() && seen.insert(piece).second) out.push_back(std::move(piece));
  };
  while (i < tags.size()) {
    size_t hit = 0;
    for (std::string_view sep : kSeps) {
      if (tags.substr(i, sep.size()) == sep) {
        hit = sep.size();
        break;
      }
    }
    if (hit) {
      flush(i);
      i += hit;
      start = i;
    } else {
      ++i;
    }
  }
  // The last tag has no separator after it and would be lost without this call.
  flush(tags.size());
  return text::Join(out, ",");
}

BadStats TextBadStats(std::string_view s) {
  BadStats st;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    const char32_t c = textdecode::NextRune(s, i, &n);
    i += n;
    ++st.chars;
    // A replacement character that really stands in the text counts the same as one the decoder
    // puts in for broken bytes.
    if (c == text::kReplacementChar) ++st.bad;
  }
  // A percentage: 1 bad character in 4 gives 25. Empty text keeps the default ratio and avoids a
  // division by zero.
  if (st.chars > 0) st.ratio = 100.0 * static_cast<double>(st.bad) / static_cast<double>(st.chars);
  return st;
}

// Cuts the text into adjoining pages of at most `size` characters, without gaps or overlaps, and
// also returns the total character count. Byte and character positions advance together, so that
// callers get both.
std::pair<std::vector<PageRange>, int64_t> NotePageRanges(std::string_view s, int64_t size) {
  if (size < 1) size = kPageSize;
  std::vector<PageRange> pages;
  int64_t start_b = 0, start_c = 0;
  int64_t lb_b = -1, lb_c = -1;
  int64_t c = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (b >= 0x80) textdecode::NextRune(s, i, &len);
    if (b == '\n') {
      lb_b = static_cast<int64_t>(i) + 1;
      // `lb_c` is the index of the line feed itself while `lb_b` is the byte after it; hence the +
      // 1 on the character side below.
      lb_c = c;
    }
    i += len;
    ++c;
    if (c - start_c == size) {
      PageRange p{start_b, 0, start_c, 0};
      // Prefers to end a page after its last line feed, if that lies beyond the middle. With size
      // 10 and a line feed at index 7 the page ends at 8, and the two characters already read open
      // the next page; with the feed at index 3 it ends at 10.
      if (lb_c >= 0 && lb_c > start_c + size / 2) {
        p.end_byte = lb_b;
        p.end_char = lb_c + 1;
      } else {
        p.end_byte = static_cast<int64_t>(i);
        p.end_char = c;
      }
      pages.push_back(p);
      start_b = p.end_byte;
      start_c = p.end_char;
      // Characters carried into the next page come after the last line feed, so they hold none and
      // the reset loses nothing.
      lb_b = lb_c = -1;
    }
  }
  // Adds the remainder, or one empty page for empty text, so the list is never empty.
  if (c > start_c || pages.empty()) pages.push_back({start_b, static_cast<int64_t>(n), start_c, c});
  return {std::move(pages), c};
}

const RE2& TodoDuePattern() {
  // Compiled once, on first use. Group 1 is the date and group 2 the optional time; only digits
  // are matched, not whether the day exists.
  static const RE2 re(R"(@(\d{4}-\d{2}-\d{2})(?:[ T](\d{2}:\d{2}))?)");
  return re;
}
const RE2& OutlineHeadingPattern() {
  // Matches a Chinese chapter heading at the start, or one to six "#" where the space before the
  // text is optional.
  static const RE2 re(R"(^(第[0-9一二三四五六七八九十百千万零两]+[章节回卷篇]|#{1,6}\s*\S))");
  return re;
}

namespace {
// The bounds check lets callers probe positions past the end of the text.
bool digitsAt(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return false;
  for (size_t k = at; k < at + n; ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
  }
  return true;
}
bool charAt(std::string_view t, size_t at, char c) { return at < t.size() && t[at] == c; }
}  // namespace

// The markers are scanned by hand, the way TodoDuePattern and "!(高|中|低)" would find them left to
// right without overlaps: a to-do list reads every line of every note, and the expressions were a
// third of its time.
std::string TodoDueOf(std::string_view t) {
  std::string_view last_day, last_time;
  bool any = false;
  for (size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at)) {
    // "@" YYYY-MM-DD, then optionally " " or "T" and HH:MM.
    if (!(digitsAt(t, at + 1, 4) && charAt(t, at + 5, '-') && digitsAt(t, at + 6, 2) && charAt(t, at + 8, '-') &&
          digitsAt(t, at + 9, 2))) {
      // Steps over the "@" alone, so that the marker in "@@2024-05-01" is still found.
      ++at;
      continue;
    }
    any = true;
    last_day = t.substr(at + 1, 10);
    // Cleared so that an earlier marker's time does not stick to a later date: "@2024-05-01 10:30
    // @2024-05-02" gives "2024-05-02 09:00".
    last_time = {};
    at += 11;
    if ((charAt(t, at, ' ') || charAt(t, at, 'T')) && digitsAt(t, at + 1, 2) && charAt(t, at + 3, ':') &&
        digitsAt(t, at + 4, 2)) {
      last_time = t.substr(at + 1, 5);
      at += 6;
    }
  }
  // Only the last marker counts: if its day does not exist the result is empty, even when an
  // earlier marker was valid.
  if (!any || !IsRealDate(last_day)) return {};
  return std::string(last_day) + " " + (last_time.empty() ? std::string("09:00") : std::string(last_time));
}

std::string TodoPriorityOf(std::string_view t) {
  std::string_view last;
  for (size_t at = t.find('!'); at != std::string_view::npos; at = t.find('!', at)) {
    // Each level character takes three bytes in UTF-8; with the "!" that makes the step of 4
    // below. The last marker wins.
    const std::string_view level = t.substr(at + 1, 3);
    if (level == "高" || level == "中" || level == "低") {
      last = level;
      at += 4;
    } else {
      ++at;
    }
  }
  return std::string(last);
}

Result<std::string> NormalizeEventDate(std::string_view in) {
  std::string_view t = text::TrimSpace(in);
  if (t.empty()) return Fail("日期不能为空");
  if (!IsRealDate(t)) return Failf("日期格式应为 YYYY-MM-DD：{}", t);
  return std::string(t);
}

Result<std::string> NormalizeEventTime(std::string_view in) {
  std::string_view t = text::TrimSpace(in);
  // Blank input is valid here and means no time, whereas NormalizeEventDate refuses it.
  if (t.empty()) return std::string();
  int h = 0, m = 0;
  // Seconds are accepted but dropped: "9:05:30" becomes "09:05".
  if (parseClock(t, false, &h, &m) || parseClock(t, true, &h, &m)) return fmt::format("{:02d}:{:02d}", h, m);
  return Failf("时间格式应为 HH:MM：{}", t);
}

Result<std::string> NormalizeDue(std::string_view in) {
  std::string_view t = text::TrimSpace(in);
  if (t.empty()) return std::string();
  const size_t sp = t.find(' ');
  int h = 0, m = 0;
  // Needs exactly one space between the parts, and no seconds: "2024-05-01 9:05" becomes
  // "2024-05-01 09:05", while a second space would end up in the hour and fail.
  if (sp == std::string_view::npos || !IsRealDate(t.substr(0, sp)) || !parseClock(t.substr(sp + 1), false, &h, &m)) {
    return Failf("parsing time {} as \"YYYY-MM-DD HH:MM\": not a date and time of that form", format::Quote(t));
  }
  return fmt::format("{} {:02d}:{:02d}", t.substr(0, sp), h, m);
}

std::string_view LastElement(std::string_view name) {
  const size_t sep = name.find_last_of("\\/");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

std::string_view ExtOf(std::string_view name) {
  // Taking the last element first keeps a dot in a folder name out: "a.b/c" has no extension. The
  // result includes the dot.
  std::string_view last = LastElement(name);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::string SafeMediaExt(std::string_view file_name) {
  std::string ext = text::ToLower(ExtOf(file_name));
  // With the dot counted, this allows one to five characters after it; no extension and a lone dot
  // both end here.
  if (ext.size() < 2 || ext.size() > 6) return ".bin";
  for (size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ".bin";
  }
  return ext;
}

std::string SafeFilename(std::string_view name) {
  std::string_view t = text::TrimSpace(name);
  if (t.empty()) return std::string(kUntitled);
  std::string out(t);
  for (char& c : out) {
    // Replacing single bytes cannot damage a longer UTF-8 character, as its bytes are never ASCII.
    // "a/b:c" becomes "a_b_c".
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return std::string(cutChars(out, 60));
}

}  // namespace pelora::tool_runtime::notes
