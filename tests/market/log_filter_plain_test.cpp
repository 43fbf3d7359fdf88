// The log filter against a plain form of its rules: the whole file in memory, split into lines,
// each line judged and redacted on its own with the patterns themselves (RE2). The filter reads in
// buffers, scans 16 bytes at a time, skips redaction steps that cannot apply and copies runs of
// unchanged lines in one piece; over a table of files (redaction cases, cuts, level sets, date
// windows, CR LF, invalid UTF-8, lines across the reader's buffer edges) both must give the same
// bytes and the same counts.
#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "foundation/log/logger.h"
#include "market/diagnostics/log_filter.h"
#include "support/temp_dir.h"

namespace pelora::market {
namespace {

using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Restates the log filter in its simplest form and runs it beside the real one. PlainProcess
// splits and filters the text with PlainLevel, PlainInWindow and PlainStack, cuts it, and redacts
// what stays with PlainRedact. ExpectSame writes a text to a file, sends it through both sides
// once per entry of Variants and compares bytes and counts. The patterns match Latin-1, one byte
// per character, so offsets are byte offsets and broken UTF-8 cannot stop a match. A rule changed
// in the filter has to be changed here as well.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct PlainPatterns {
  RE2 stamp{R"((\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2}))", Latin1()};
  // The flag makes the whole pattern ignore case. Group 1 keeps the drive and "Users\", and the
  // user name runs up to the next separator, colon or line end.
  RE2 windows{R"((?i)([A-Za-z]:\\Users\\)[^\\/\r\n:]+)", Latin1()};
  // Unlike the Windows pattern this one minds case: "/users/" is not matched.
  RE2 home{R"((/(?:home|Users)/)[^/\r\n:]+)", Latin1()};
  RE2 email{R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", Latin1()};
  // RE2 has no lookaround, so the digits next to a match are checked in PlainRedact.
  RE2 phone{R"(1[3-9]\d{9})", Latin1()};
  // Takes numbers up to 999; PlainRedact turns down parts above 255 and unsuitable neighbours.
  RE2 ipv4{R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})", Latin1()};
  // The stack markers of the logs this program writes: crash frames, sanitizer frames, source
  // locations and "created by ".
  RE2 stack{R"(\(.*\+0x.*\)\[0x|#\d+ 0x|\.(?:cpp|h):\d|created by )", Latin1()};
};

// Compiled once, on first use, because compiling the patterns for each of the many random lines
// would be slow.
const PlainPatterns& P() {
  static const PlainPatterns p;
  return p;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Every match of `re` in `text` replaced by what `replace` makes of it, or left when it says no.
template <class F>
std::string ReplaceMatches(const std::string& text, const RE2& re, F replace) {
  // `copied` marks the start of the text not yet written out and `pos` the place where the search
  // goes on. A refused match moves only `pos`, so its text goes out unchanged with the next piece
  // or with the rest at the end.
  std::string out;
  re2::StringPiece in(text), m;
  size_t pos = 0, copied = 0;
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into `text`, so the pointer difference is its byte offset. The text must
    // stay untouched during the loop.
    const size_t b = m.data() - text.data(), e = b + m.size();
    std::string with;
    if (replace(text, b, e, &with)) {
      out += text.substr(copied, b - copied) + with;
      copied = e;
    }
    // The search goes on behind a refused match as well, not inside it. An empty match steps one
    // byte further, or the loop would never end.
    pos = e > b ? e : e + 1;
  }
  return out + text.substr(copied);
}

// The steps run in a fixed order and each one sees the output of the one before. Where a text fits
// two rules, the earlier one wins, so the order is part of the expected result.
std::string PlainRedact(std::string_view line) {
  if (line.empty()) return "";
  std::string s = foundation::RedactSensitive(line);
  RE2::GlobalReplace(&s, P().windows, R"(\1<user>)");
  RE2::GlobalReplace(&s, P().home, R"(\1<user>)");
  RE2::GlobalReplace(&s, P().email, "<email>");
  s = ReplaceMatches(s, P().phone, [](const std::string& t, size_t b, size_t e, std::string* with) {
    // Eleven digits inside a longer number are no phone number: in "913812345678" the match starts
    // at offset 1, the 9 before it refuses it, and the number stays.
    if ((b > 0 && Digit(t[b - 1])) || (e < t.size() && Digit(t[e]))) return false;
    *with = "<phone>";
    return true;
  });
  s = ReplaceMatches(s, P().ipv4, [](const std::string& t, size_t b, size_t e, std::string* with) {
    auto bad = [](char c) { return c == '.' || c == '_' || Digit(c) || std::isalpha(static_cast<unsigned char>(c)); };
    if ((b > 0 && bad(t[b - 1])) || (e < t.size() && bad(t[e]))) return false;
    const std::string ip = t.substr(b, e - b);
    size_t p = 0;
    for (int k = 0; k < 4; ++k) {
      const size_t q = std::min(ip.find('.', p), ip.size());
      if (std::stoi(ip.substr(p, q - p)) > 255) return false;
      p = q + 1;
    }
    *with = ip.substr(0, ip.rfind('.') + 1) + "*";
    return true;
  });
  return s;
}

// The tab and "backtrace:" count only at the start of the line, the pattern anywhere in it.
bool PlainStack(std::string_view line) {
  return line.starts_with('\t') || line.starts_with("backtrace:") ||
         RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), P().stack);
}

// The first rule that applies decides: the logger's own parser, the Chinese marks, stack lines and
// lower-case "panic", then level words in any case. So a line marked [信息] stays INFO even if it
// mentions an error.
std::string PlainLevel(std::string_view line) {
  if (auto lv = foundation::ParseLogLevel(line)) {
    // Indexed by the parsed value, so the names have to follow the numbering of the logger's
    // levels.
    static const char* kNames[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
    return kNames[*lv];
  }
  auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
  if (has("[错误]")) return "ERROR";
  if (has("[警告]")) return "WARN";
  if (has("[信息]")) return "INFO";
  // Lower-case "panic" gives ERROR here. Other spellings such as "Panic" get past this line and
  // become PANIC in the word search.
  if (PlainStack(line) || has("panic")) return "ERROR";
  // Upper case as the runtime makes it: ASCII letters, and the dotless "ı" becomes "I".
  std::string upper;
  for (size_t i = 0; i < line.size(); ++i) {
    // The letter is two bytes long, so the second is skipped: "PAN", C4 B1, "C" becomes "PANIC".
    // At the last byte substr gives a shorter piece, which simply does not compare equal.
    if (line.substr(i, 2) == "\xC4\xB1") {
      upper += 'I';
      ++i;
    } else {
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    }
  }
  // The order of this list decides, not the position in the line: "debug and fatal" is FATAL. A
  // word also counts inside a longer one, as in "warning".
  for (const char* w : {"FATAL", "PANIC", "ERROR", "WARN", "INFO", "DEBUG"}) {
    if (upper.find(w) != std::string::npos) return w;
  }
  return "INFO";
}

// Only the comparison with 30 in PlainProcess uses the rank: WARN and above make a key line. INFO
// and unknown names share 20.
int PlainRank(const std::string& level) {
  if (level == "FATAL" || level == "PANIC") return 50;
  if (level == "ERROR") return 40;
  if (level == "WARN") return 30;
  if (level == "DEBUG") return 10;
  return 20;
}

bool PlainInWindow(const std::string& line, const LogFilterOptions& f) {
  if (!f.start && !f.end) return true;
  int y, mo, d, h, mi, s;
  // Only the first stamp in the line is looked at. A line without one cannot be placed in time and
  // is kept.
  if (!RE2::PartialMatch(line, P().stamp, &y, &mo, &d, &h, &mi, &s)) return true;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before kDays is indexed with mo - 1. An impossible date is treated like a missing
  // one, and the line stays.
  if (mo < 1 || mo > 12) return true;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 || s > 59) return true;
  const LocalTime t{y, mo, d, h, mi, s};
  // Both bounds are inclusive: a line stamped exactly at the start or the end stays.
  if (f.start && t.Key() < f.start->Key()) return false;
  if (f.end && t.Key() > f.end->Key()) return false;
  return true;
}

struct Plain {
  LogProcessResult counts;
  std::string out;
};

// The whole run in order: split, tidy the wanted levels, filter and count, then cut. `limit`
// counts kept lines, `tail_cap` the redacted bytes of the tail.
Plain PlainProcess(const std::string& text, int64_t limit, const LogFilterOptions& filter, size_t tail_cap) {
  std::vector<std::string> lines;
  // A final line feed does not open another, empty line: "a\n" is one line, and so is "a".
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    const bool last = e == std::string::npos;
    if (last) e = text.size();
    std::string line = text.substr(p, e - p);
    // Takes off one CR at most; a line ending in two keeps the first.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    p = e + 1;
  }
  std::vector<std::string> levels;
  for (std::string l : filter.levels) {
    const size_t b = l.find_first_not_of(" \t\r\n\f\v");
    // A blank level turns into "", which equals no level. The list is still not empty, so such a
    // filter keeps nothing instead of everything.
    l = b == std::string::npos ? "" : l.substr(b, l.find_last_not_of(" \t\r\n\f\v") - b + 1);
    for (char& c : l) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    levels.push_back(l);
  }
  // Points into `lines`, which is complete by now and must not grow while these are in use.
  struct Kept {
    const std::string* line;
    bool key;
  };
  std::vector<Kept> kept;
  Plain r;
  for (const std::string& line : lines) {
    const std::string level = PlainLevel(line);
    if (!PlainInWindow(line, filter)) continue;
    if (!levels.empty() && std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
    const bool stack = PlainStack(line);
    // A stack line is a key line whatever its level, even under an [信息] mark.
    kept.push_back({&line, stack || PlainRank(level) >= 30});
    // These counts cover every line that passes the filter, including those the cut drops later.
    ++r.counts.KeptLines;
    if (level == "ERROR" || level == "FATAL" || level == "PANIC") ++r.counts.ErrorLines;
    if (level == "WARN") ++r.counts.WarnLines;
    r.counts.HasStack = r.counts.HasStack || stack;
  }
  // Nothing kept means empty output, without separator or notice.
  if (kept.empty()) return Plain{};
  // Zero or less asks for the default, not for an empty result.
  if (limit <= 0) limit = kDefaultKeepLines;
  r.counts.Truncated = static_cast<int64_t>(kept.size()) > limit;
  if (!r.counts.Truncated) {
    for (const Kept& k : kept) r.out += PlainRedact(*k.line) + "\n";
    return r;
  }
  // The number of oldest kept lines in front of the tail: 10 kept with a limit of 3 leave a head
  // of 7.
  const size_t head = kept.size() - static_cast<size_t>(limit);
  std::vector<std::pair<std::string, bool>> tail;
  size_t tail_bytes = 0, oldest = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i < head) {
      if (kept[i].key) r.out += PlainRedact(*kept[i].line) + "\n";
      continue;
    }
    // Redacted before it is measured, so the cap counts output bytes, without the line feeds.
    tail.emplace_back(PlainRedact(*kept[i].line), kept[i].key);
    tail_bytes += tail.back().first.size();
    // Over the cap, the oldest held lines leave first. Key lines among them are written above the
    // separator like those of the head, and the others are lost. A single line larger than the cap
    // leaves as well, and the second condition ends the loop.
    while (tail_bytes > tail_cap && oldest < tail.size()) {
      tail_bytes -= tail[oldest].first.size();
      if (tail[oldest].second) r.out += tail[oldest].first + "\n";
      ++oldest;
    }
  }
  r.out += std::string(kTailSeparator) + "\n";
  for (size_t i = oldest; i < tail.size(); ++i) r.out += tail[i].first + "\n";
  // Names the limit asked for, even if the byte cap has left fewer lines.
  r.out += fmt::format("[系统提示] 日志已截断，仅保留最近 {} 行及关键错误行\n", limit);
  return r;
}

// Never fails, so an error from a run comes from the filter and not from the writer.
class StringWriter : public LogWriter {
 public:
  Status Write(std::string_view data) override {
    text.append(data);
    return Ok();
  }
  std::string text;
};

// Fragments near the edge of every rule: the level words and marks, the stack markers, the
// redaction literals with and without what must follow them, digits around the phone and
// identity-card lengths, and bytes that are not UTF-8.
const std::vector<std::string> kFragments = {
    "1381234567", "8", "9", "13812345678", "12345678901234567", "1", "3", ".", "192", "168", "255", "256",
    "@", "a.b", "x@y.cn", "/home/", "/Users/", "/h", "/U", "bob", "c:\\", "Users\\", "USERS\\", ":", "\\",
    "eyJ", "eyj", "EYJ", "abcdefghij", "token", "TOKENS", "=", " ", "\t", "'", "\"", "Key", "passwd", "PassWord",
    "secret", "AUTHORIZATION", "level=", "level=warn", "level=\"fatal\"", "error", "ERROR", "Err", "rr", "INFO",
    "nf", "debug", "eb", "fatal", "fa", "panic", "PANIC", "warn", "wa", "[错误]", "[警告]", "[信息]", "[", "\xE9",
    "\xC4", "\xB1", "\xC4\xB1", "created by ", "cr", "0x", "(", "+0x", ")[0x", "#12 0x", ".cpp:1", ".h:", "backtrace:",
    "2024-05-06 10:00:00", "2024-13-01 10:00:00", "\xff\xfe", "张三", "x", "_", "v",
    // A credential name counts only before a quote, blanks and ":" or "=".
    "token\t=", "key \"=", "secret' :", "PASSWORD\f:", "authorization\r=", "passwd\n:",
};

// Fragments are joined without a gap, and that makes the edge cases: "1381234567" and "8" give a
// phone number, and one more "9" gives twelve digits that must stay.
std::string RandomLine(std::mt19937& rng, int max_parts) {
  std::string line;
  const int n = 1 + static_cast<int>(rng() % max_parts);
  for (int k = 0; k < n; ++k) line += kFragments[rng() % kFragments.size()];
  return line;
}

struct Variant {
  std::string name;
  int64_t limit;
  LogFilterOptions filter;
  size_t tail_cap = kTailCapBytes;
};

// The limits grow with the file so that each kind of cut is reached. They are held at 1 or more
// because 0 would select the default limit. The levels carry stray blanks and mixed case on
// purpose.
std::vector<Variant> Variants(int64_t lines) {
  LogFilterOptions warn, errors, blank, window;
  warn.levels = {"warn"};
  errors.levels = {" error", "FATAL ", "panic"};
  blank.levels = {" "};
  window.start = LocalTime{2024, 5, 6, 0, 0, 0};
  window.end = LocalTime{2024, 5, 6, 23, 59, 59};
  return {
      {"whole", 0, {}},
      {"cut to a third", std::max<int64_t>(1, lines / 3), {}},
      {"cut to one", 1, {}},
      {"cut, small tail cap", std::max<int64_t>(1, lines / 2), {}, 200},
      {"warn only", 0, warn},
      {"errors, cut", std::max<int64_t>(1, lines / 10), errors},
      {"blank level", 0, blank},
      {"date window, cut", std::max<int64_t>(1, lines / 4), window},
  };
}

void ExpectSame(const std::string& file_text, const std::string& label) {
  TempDir dir;
  WriteFile(dir / "t.log", file_text);
  // May be one too high for a text that ends in a line feed, which does no harm as it only scales
  // the limits.
  const int64_t lines = static_cast<int64_t>(std::count(file_text.begin(), file_text.end(), '\n')) + 1;
  for (const Variant& v : Variants(lines)) {
    SCOPED_TRACE(label + ", " + v.name);
    const Plain want = PlainProcess(file_text, v.limit, v.filter, v.tail_cap);
    StringWriter w;
    ProcessLogOptions o;
    o.tail_cap_bytes = v.tail_cap;
    auto got = processLogFileTo((dir / "t.log").string(), w, v.limit, v.filter, o);
    // A failed assertion leaves only this function; the calling test goes on with its next text.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->KeptLines, want.counts.KeptLines);
    EXPECT_EQ(got->ErrorLines, want.counts.ErrorLines);
    EXPECT_EQ(got->WarnLines, want.counts.WarnLines);
    EXPECT_EQ(got->HasStack, want.counts.HasStack);
    EXPECT_EQ(got->Truncated, want.counts.Truncated);
    if (w.text != want.out) {
      // The first differing line says more than two large texts.
      size_t at = 0;
      while (at < w.text.size() && at < want.out.size() && w.text[at] == want.out[at]) ++at;
      // Starts one byte before the difference, so that if the difference is itself a line feed,
      // the line it ends is shown.
      const size_t from = want.out.rfind('\n', at == 0 ? 0 : at - 1);
      const size_t b = from == std::string::npos ? 0 : from + 1;
      ADD_FAILURE() << "outputs differ at byte " << at << "\nwant: " << want.out.substr(b, 200)
                    << "\ngot:  " << w.text.substr(b, 200);
    }
  }
}

TEST(LogFilterPlainTest, TableOfFiles) {
  const std::string lines =
      "[2024-05-06 10:00:00] [警告] disk nearly full on /home/alice/data\n"
      "[2024-05-06 10:00:01] user zhang.san@example.com from 192.168.001.20 called 13812345678\n"
      "[2024-05-06 10:00:02] id 913812345678 v1.2.3.4 1.2.3.4.5 10.0.0.256 peer 10.0.0.1. done\n"
      "[2024-05-07 10:00:03] [错误] token=abcd1234secret and tokens=12 key: \"value1234\"\n"
      "time=1 level=fatal msg=boom Authorization: Bearer abcdef0123456789\n"
      "key\t= 'abcd1234' secret :x1234567 password\"  : \"abcdefg\" TOKEN\t\t=zzzzzz tokens=1 mykey=abcdef\n"
      "\tat frame 3\n"
      "./tolvane-pelora(+0x1a2b3)[0x55d0c0ffee00]\n"
      "    #3 0x7f00aa in Foo src/x.cpp:12\n"
      "created by main.run\n"
      "open C:\\Users\\lisi\\Desktop\\a.pdf and c:\\users\\wang\\x\n"
      "jwt eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl end, card 11010519491231002X\n"
      "PAN\xC4\xB1" "C in the kernel, broken \xE9\x94 and \xff bytes, [\xE8\xAD\xA6 half a mark\n"
      "2024-13-01 10:00:00 month thirteen with Info and Debug\n"
      "\n"
      "plain line without anything\n";
  std::string crlf;
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ExpectSame(lines, "lines");
  ExpectSame(crlf, "CR LF");
  ExpectSame(lines.substr(0, lines.size() - 1), "no final line feed");
  // Without the final line feed the text still ends in CR, so adding one makes two. One is
  // stripped as a line end, the other stays in the line.
  ExpectSame(crlf.substr(0, crlf.size() - 1) + "\r", "final CR without line feed");
  ExpectSame("\r\n\r\n\n", "empty lines");
  ExpectSame("x", "one byte");
}

TEST(LogFilterPlainTest, RandomLines) {
  std::mt19937 rng(17);
  for (int file = 0; file < 6; ++file) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      // Some fragments hold a CR or a line feed of their own, so a credential name can be torn
      // from its ":" and the file has more lines than the loop adds. Odd files get the longer
      // lines.
      text += RandomLine(rng, file % 2 == 0 ? 8 : 40);
      text += rng() % 5 == 0 ? "\r\n" : "\n";
    }
    ExpectSame(text, fmt::format("random file {}", file));
  }
}

// Lines of every length around the 16-byte blocks of the scan, and lines that cross the reader's
// 64 KiB reads (and one that makes it grow), with marks and numbers right at their ends.
TEST(LogFilterPlainTest, LinesAcrossBufferEdges) {
  std::mt19937 rng(23);
  std::string text;
  const std::vector<std::string> ends = {"13812345678", "192.168.1.20", "[警告]", "ERROR", "x@y.cn", "/home/bob",
                                         "token=abcd", "a.cpp:7", "eyJ", "12345678901234567"};
  // Lengths 0 to 69 move each ending through all positions of a 16-byte block, more than four
  // blocks far.
  for (int len = 0; len < 70; ++len) {
    for (const std::string& end : ends) text += std::string(len, 'z') + end + (len % 3 == 0 ? "\r\n" : "\n");
  }
  // Up to and past the first read, then lines of random length, then one long line.
  while (text.size() < 65536 - 40) text += RandomLine(rng, 6) + "\n";
  // The text has just come within 40 bytes of the 64 KiB mark, so this line is placed to run over
  // it with a phone number, an address and a level mark.
  text += "split 13812345678 across the edge 192.168.7.8 of the first read [错误] done\r\n";
  while (text.size() < 300000) {
    text += RandomLine(rng, 1 + static_cast<int>(rng() % 60)) + (rng() % 7 == 0 ? "\r\n" : "\n");
  }
  // Longer than a whole read, with the parts to redact only after 100000 plain bytes.
  text += std::string(100000, 'a') + " 13812345678 user@example.org\n";
  // Gets no line feed, so the end of the file has to close the line.
  text += RandomLine(rng, 10);
  ExpectSame(text, "buffer edges");
}

// The line-level steps give what the plain rules give.
TEST(LogFilterPlainTest, LineStepsMatchThePlainRules) {
  std::mt19937 rng(29);
  for (int i = 0; i < 20000; ++i) {
    const std::string line = RandomLine(rng, 12);
    // The text goes in as one line even if a fragment brought a line feed along, so both sides
    // have to treat such bytes alike.
    ASSERT_EQ(parseLineLevel(line), PlainLevel(line)) << line;
    ASSERT_EQ(lineHasStack(line), PlainStack(line)) << line;
    ASSERT_EQ(redactLogText(line), PlainRedact(line)) << line;
  }
}

}  // namespace
}  // namespace pelora::market
