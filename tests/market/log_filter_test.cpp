// The log filter over real files: what is kept, what is cut, what is redacted, and the files it
// refuses.
#include "market/diagnostics/log_filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "runtime/error.h"
#include "support/temp_dir.h"

namespace pelora::market {
namespace {

using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Runs the log filter over small and very large files in temporary directories and checks text,
// counts and errors against results written out by hand. Process is the usual way in: it calls
// processLogFileTo with a StringWriter and returns the result together with the collected text.
// Other tests call the line-level functions directly, against tables or RE2 patterns. The last
// ones cover the limits: an overlong line, the cap on held bytes, a file that grows during the
// run, and paths that are not regular files.
class StringWriter : public LogWriter {
 public:
  Status Write(std::string_view data) override {
    text.append(data);
    return Ok();
  }
  std::string text;
};

// Counts bytes and lines, keeping only the lines that are short.
class CountingWriter : public LogWriter {
 public:
  Status Write(std::string_view data) override {
    // Only the two totals grow, so an output of many MiB takes no memory here.
    bytes += data.size();
    for (char c : data) lines += c == '\n';
    return Ok();
  }
  size_t bytes = 0;
  size_t lines = 0;
};

// The text has to end in a line feed, as the filter's output does. Without one, find gives npos, e
// + 1 wraps to 0 and the loop starts over. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// When `result` holds an error, `out` holds whatever was written before it.
struct Run {
  Result<LogProcessResult> result;
  std::string out;
};

Run Process(const std::string& path, int64_t limit = kDefaultKeepLines, const LogFilterOptions& filter = {},
            const ProcessLogOptions& options = {}) {
  StringWriter w;
  auto r = processLogFileTo(path, w, limit, filter, options);
  return {std::move(r), std::move(w.text)};
}

// Has no level mark or level word, so it rates as INFO and is not a key line: in the head of a cut
// file it is dropped.
std::string InfoLine(int i) { return fmt::format("[2024-05-06 10:00:00] line {}", i); }

TEST(LogFilterTest, KeepLimitCutsToTheTailKeepingHeadKeyLines) {
  TempDir dir;
  // Exactly the limit: written whole.
  std::string whole;
  // Exactly 20000 lines, since a cut needs more than the limit and not just as many.
  for (int i = 0; i < 20000; ++i) whole += InfoLine(i) + "\n";
  WriteFile(dir / "a.log", whole);
  auto a = Process((dir / "a.log").string());
  ASSERT_TRUE(a.result) << a.result.error().Text();
  EXPECT_EQ(a.out, whole);
  EXPECT_FALSE(a.result->Truncated);
  EXPECT_EQ(a.result->KeptLines, 20000);

  // One more, whose first line is a warning: it stays, before the separator.
  const std::string warn = "[2024-05-06 09:00:00] [警告] disk nearly full";
  WriteFile(dir / "b.log", warn + "\n" + whole);
  auto b = Process((dir / "b.log").string());
  ASSERT_TRUE(b.result);
  EXPECT_TRUE(b.result->Truncated);
  // Counts the lines that passed the filter, not those left after the cut.
  EXPECT_EQ(b.result->KeptLines, 20001);
  EXPECT_EQ(b.result->WarnLines, 1);
  auto lines = Lines(b.out);
  // The warning, the separator, 20000 tail lines and the notice.
  ASSERT_EQ(lines.size(), 20003u);
  EXPECT_EQ(lines[0], warn);
  EXPECT_EQ(lines[1], kTailSeparator);
  EXPECT_EQ(lines[2], InfoLine(0));
  EXPECT_EQ(lines[20001], InfoLine(19999));
  EXPECT_EQ(lines[20002], "[系统提示] 日志已截断，仅保留最近 20000 行及关键错误行");

  // One more, whose first line is info: dropped.
  WriteFile(dir / "c.log", "[2024-05-06 09:00:00] starting\n" + whole);
  auto c = Process((dir / "c.log").string());
  ASSERT_TRUE(c.result);
  lines = Lines(c.out);
  // One less than before: the info line in the head leaves no trace above the separator.
  ASSERT_EQ(lines.size(), 20002u);
  EXPECT_EQ(lines[0], kTailSeparator);
  EXPECT_EQ(lines[1], InfoLine(0));
}

TEST(LogFilterTest, LevelsAndDateWindow) {
  TempDir dir;
  WriteFile(dir / "x.log",
            "time=1 level=fatal msg=boom\n"
            "time=2 level=error msg=bad\n"
            "[2024-05-06 10:00:00] [错误] failed\n"
            "[2024-05-06 10:00:01] plain\n"
            "no stamp at all\n"
            "2024-13-01 10:00:00 month thirteen\n"
            "[2024-05-01 10:00:00] too early\n"
            "[2024-05-09 00:00:00] too late\n");
  LogFilterOptions errors;
  // Blanks and case are evened out before the comparison.
  errors.levels = {" error "};
  auto e = Process((dir / "x.log").string(), kDefaultKeepLines, errors);
  ASSERT_TRUE(e.result);
  // Levels are compared by name, not by severity, so the fatal line is not included when errors
  // are asked for.
  EXPECT_EQ(e.out, "time=2 level=error msg=bad\n[2024-05-06 10:00:00] [错误] failed\n");
  EXPECT_EQ(e.result->ErrorLines, 2);

  LogFilterOptions blank;
  // A level of blanks matches no line, and it does not count as "no filter" either.
  blank.levels = {"  "};
  auto none = Process((dir / "x.log").string(), kDefaultKeepLines, blank);
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.result->KeptLines, 0);

  LogFilterOptions window;
  window.start = LocalTime{2024, 5, 6, 0, 0, 0};
  // The last second of the day, because the bound is inclusive. The line stamped 2024-05-09
  // 00:00:00 comes one second later and is dropped.
  window.end = LocalTime{2024, 5, 8, 23, 59, 59};
  auto w = Process((dir / "x.log").string(), kDefaultKeepLines, window);
  ASSERT_TRUE(w.result);
  // Lines without a stamp stay, and so does the one with month 13, whose stamp cannot be placed in
  // time.
  EXPECT_EQ(w.out,
            "time=1 level=fatal msg=boom\ntime=2 level=error msg=bad\n[2024-05-06 10:00:00] [错误] failed\n"
            "[2024-05-06 10:00:01] plain\nno stamp at all\n2024-13-01 10:00:00 month thirteen\n");
  // The fatal line counts as an error here, next to level=error and the marked line.
  EXPECT_EQ(w.result->ErrorLines, 3);
}

TEST(LogFilterTest, LineFacts) {
  struct Case {
    std::string line;
    std::string level;
    bool stack;
  };
  // The pairs show which rule wins. A mark beats a word in the text, and a stack marker makes an
  // unmarked line an ERROR. A frame number needs "0x" right behind it, and a source location needs
  // a digit after the colon.
  const std::vector<Case> cases = {
      {"level=\"warning\" x", "WARN", false},
      {"level=trace x", "DEBUG", false},
      {"[2024-01-01 00:00:00] [警告] x", "WARN", false},
      {"[信息] an error word", "INFO", false},
      {"\tat frame", "ERROR", true},
      {"backtrace:", "ERROR", true},
      {"./tolvane-pelora(+0x1a2b3)[0x55d0c0ffee00]", "ERROR", true},
      {"    #3 0x7f00aa in Foo src/x.cpp:12", "ERROR", true},
      {"created by main", "ERROR", true},
      {"kernel.h:9 declared", "ERROR", true},
      {"a panic here", "ERROR", false},
      {"Info then Warning", "WARN", false},
      {"debug and fatal", "FATAL", false},
      {"just text 0x10 and #1", "INFO", false},
      {"file.h: no digit", "INFO", false},
      {"PAN\u0131C in the kernel", "PANIC", false},  // a dotless i upper-cases to I
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLineLevel(c.line), c.level) << c.line;
    EXPECT_EQ(lineHasStack(c.line), c.stack) << c.line;
  }
  // The form is right but the day does not exist, so there is no time stamp.
  EXPECT_FALSE(parseLineTimestamp("2024-02-30 10:00:00"));
  EXPECT_FALSE(parseLineTimestamp("2024-01-01 25:00:00"));
  // The stamp may stand inside other text and use "T" as its separator; 29 February is valid
  // because 2024 is a leap year.
  EXPECT_EQ(parseLineTimestamp("x 2024-02-29T23:59:59 y"), (LocalTime{2024, 2, 29, 23, 59, 59}));
}

TEST(LogFilterTest, CRLFBecomesLF) {
  TempDir dir;
  // The last line has a CR but no line feed. The CR still goes, and the output gets the line feed.
  WriteFile(dir / "w.log", "one\r\ntwo\r\nthree\r");
  auto r = Process((dir / "w.log").string());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
}

TEST(LogFilterTest, RedactionTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Most rules appear with a near miss beside them. A phone number has eleven digits and no digit
  // next to it, so the twelve-digit numbers stay. An address loses its last part, unless a dot or
  // letter touches it or a part is above 255.
  const std::vector<Case> cases = {
      {"call 13812345678 now", "call <phone> now"},
      {"id 913812345678", "id 913812345678"},
      {"id 138123456789", "id 138123456789"},
      {"tel:13812345678.", "tel:<phone>."},
      {"peer 192.168.1.20 up", "peer 192.168.1.* up"},
      {"peer 192.168.001.20 up", "peer 192.168.001.* up"},
      {"peer 192.168.1.20. up", "peer 192.168.1.20. up"},
      {"version v1.2.3.4 ok", "version v1.2.3.4 ok"},
      {"five 1.2.3.4.5 parts", "five 1.2.3.4.5 parts"},
      {"big 10.0.0.256 part", "big 10.0.0.256 part"},
      {"mail zhang.san@example.com today", "mail <email> today"},
      {R"(open c:\users\zhangsan\AppData\x.log)", R"(open c:\users\<user>\AppData\x.log)"},
      {"/home/alice/x", "/home/<user>/x"},
      {"/Users/bob/Library", "/Users/<user>/Library"},
      {"token=abcd1234secret", "token=[****]"},
      {"jwt eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl end", "jwt [JWT_****] end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLogText(c.in), c.want) << c.in;
  // The file's lines come out the same way.
  TempDir dir;
  std::string in, want;
  for (const auto& c : cases) {
    // The empty text is checked by the direct call above and would only add a bare line feed to
    // the file.
    if (c.in.empty()) continue;
    in += c.in + "\n";
    want += c.want + "\n";
  }
  // Three rules have to work on one line, each leaving the text of the others alone.
  WriteFile(dir / "r.log", in + "login alice@corp.cn from 10.1.2.3 with token=s3cr3tvalue\n");
  auto r = Process((dir / "r.log").string());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, want + "login <email> from 10.1.2.* with token=[****]\n");
}

// Lines that skip the redaction steps (nothing in them could change) come out as the full
// redaction would give them: random lines made of fragments near every rule's edge.
TEST(LogFilterTest, FileOutputEqualsLineRedaction) {
  // Joined without gaps, these form matches and near misses: "1381234567" and "8" make a phone
  // number, and a further "9" spoils it. None holds a CR or line feed, so each built line stays
  // one line in the file.
  const std::vector<std::string> parts = {
      "1381234567", "8", "9", "13812345678", ".", "192", "168", "1", "255", "256", "@", "a.b", "x@y.cn", "/home/",
      "/Users/", "bob", "c:\\", "Users\\", "USERS\\", "eyJ", "abcdefghij", "token", "=", ":", " ", "Key",
      "passwd", "secret", "AUTHORIZATION", "12345678901234567", "X", "v", "_", "张三", "\t", "level=warn",
  };
  std::mt19937 rng(11);
  std::string in, want;
  // Stays well below the default limit, so nothing is cut and each line can be compared.
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) line += parts[rng() % parts.size()];
    in += line + "\n";
    // Shows only that the file path and the direct call agree. Whether the redaction itself is
    // right is for the table above.
    want += redactLogText(line) + "\n";
  }
  TempDir dir;
  WriteFile(dir / "f.log", in);
  auto r = Process((dir / "f.log").string());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, want);
}

// The scans that stand in for patterns give what the patterns give (RE2 here, byte semantics).
TEST(LogFilterTest, ScansMatchTheirPatterns) {
  RE2::Options o;
  // Matches bytes, not characters, so the offsets below fit the std::string positions.
  o.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 windows(R"((?i)([A-Za-z]:\\Users\\)[^\\/\r\n:]+)", o);
  const RE2 home(R"((/(?:home|Users)/)[^/\r\n:]+)", o);
  const RE2 phone(R"(1[3-9]\d{9})", o);
  const RE2 stamp(R"((\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2}))", o);
  const std::vector<std::string> parts = {"C:\\", "c:\\", "x", "Users\\", "uSERS\\", "\\", "/", "home/", "/home/",
                                          "/Users/", ":", "\r", "bob", "张", "1", "3", "9", "0", "13812345678", "2024-",
                                          "05-06", " ", "T", "10:11:12", "-", "12"};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) t += parts[rng() % parts.size()];
    // Each step works on its own copy of the original, so one replacement cannot hide a fault in
    // the other.
    std::string w = t, h = t;
    RE2::GlobalReplace(&w, windows, R"(\1<user>)");
    RE2::GlobalReplace(&h, home, R"(\1<user>)");
    // The flag runs this one step alone, without the others changing the text first.
    EXPECT_EQ(redactLogTextSteps(t, kRedactWindowsUser), w) << t;
    EXPECT_EQ(redactLogTextSteps(t, kRedactHome), h) << t;
    // Phone: each match not touched by a digit on either side.
    std::string want;
    re2::StringPiece in(t), m;
    // `copied` is where the unwritten text starts. A touched match does not move it, so its digits
    // are carried over unchanged with the next piece.
    size_t pos = 0, copied = 0;
    while (phone.Match(in, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t b = m.data() - t.data(), e = b + m.size();
      // The pattern alone would find eleven digits inside a longer number; a digit on either side
      // rules the match out.
      const bool touched = (b > 0 && std::isdigit(static_cast<unsigned char>(t[b - 1]))) ||
                           (e < t.size() && std::isdigit(static_cast<unsigned char>(t[e])));
      if (!touched) {
        want += t.substr(copied, b - copied) + "<phone>";
        copied = e;
      }
      // A match is eleven bytes long, so the search moves forward each time, also behind a refused
      // one.
      pos = e;
    }
    want += t.substr(copied);
    EXPECT_EQ(maskPhone(t), want) << t;
    // Time stamp: the first match, valid or not.
    re2::StringPiece first;
    const bool has = stamp.Match(in, 0, t.size(), RE2::UNANCHORED, &first, 1);
    auto ts = parseLineTimestamp(t);
    // A time stamp may only come from the first match of the pattern, so its date has to be the
    // one found there.
    if (ts) {
      ASSERT_TRUE(has) << t;
      EXPECT_EQ(fmt::format("{:04d}-{:02d}-{:02d}", ts->Year, ts->Month, ts->Day), std::string(first.substr(0, 10)))
          << t;
    } else if (has) {
      // Fixed positions in "2024-05-06 10:11:12": month at 5, day at 8, hour at 11, minute at 14,
      // second at 17.
      const std::string f(first);
      const int month = std::stoi(f.substr(5, 2)), day = std::stoi(f.substr(8, 2)), hour = std::stoi(f.substr(11, 2));
      // If the pattern matched but no time came back, some field must be out of range. For
      // February any day above 28 is accepted as a reason, without working out leap years.
      EXPECT_TRUE(month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || std::stoi(f.substr(14, 2)) > 59 ||
                  std::stoi(f.substr(17, 2)) > 59 || (day > 28 && month == 2))
          << t;
    }
  }
}

TEST(LogFilterTest, OverlongLineEndsTheRunWithTheReadersError) {
  TempDir dir;
  // One line of 9 MiB is over the reader's limit. The 1 MiB lines of the next test pass, so the
  // limit lies between the two.
  WriteFile(dir / "long.log", "first\n" + std::string(9u << 20, 'a') + "\nlast\n");
  auto r = Process((dir / "long.log").string());
  // The whole run fails; the line is not skipped to go on with "last".
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(Is(r.result.error(), ErrLogLineTooLong));
}

TEST(LogFilterTest, HeldTailIsCappedAndItsOldestKeyLinesStay) {
  TempDir dir;
  const std::string path = (dir / "big.log").string();
  {
    // The inner block closes the stream, so all data is in the file before the filter opens it.
    std::ofstream f(path, std::ios::binary);
    const std::string body(1u << 20, 'x');
    for (int i = 0; i < 300; ++i) {
      // Line 150 is a warning that falls out of the held tail.
      f << (i == 150 ? "WARN " : "info ") << fmt::format("{:03d} ", i) << body << "\n";
    }
  }
  CountingWriter w;
  // 300 lines with a limit of 200 leave a head of 100, so the warning at 150 starts out in the
  // tail. It is pushed out by the byte cap, not by the line limit.
  auto r = processLogFileTo(path, w, 200, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Truncated);
  // The cap changes what is written, not what is counted.
  EXPECT_EQ(r->KeptLines, 300);
  // At most 64 MiB of the tail held: 63 whole lines, the warning, the separator and the notice.
  EXPECT_LE(w.lines, 66u);
  EXPECT_GE(w.lines, 60u);
  // 64 MiB for the held tail and 2 MiB of room for the warning of about 1 MiB and the two short
  // lines.
  EXPECT_LE(w.bytes, (64u << 20) + (2u << 20));
}

TEST(LogFilterTest, FileGrowingBetweenThePasses) {
  TempDir dir;
  const std::string path = (dir / "g.log").string();
  WriteFile(path, "a\nb\nc\n");
  ProcessLogOptions o;
  // Runs after the counting pass and before the writing pass. The temporary stream closes at the
  // end of the statement, so the new lines are on disk for the second reading.
  o.between_passes = [&] { std::ofstream(path, std::ios::app) << "d\ne\n"; };
  // Three lines are counted against a limit of 2, so the head is one line. That number is fixed
  // before the file grows.
  auto r = Process(path, 2, {}, o);
  ASSERT_TRUE(r.result);
  // Comes from the first pass: "d" and "e" are written but not counted.
  EXPECT_EQ(r.result->KeptLines, 3);
  // "a" was the head (dropped); every line found on the second reading follows the separator.
  EXPECT_EQ(r.out, fmt::format("{}\nb\nc\nd\ne\n[系统提示] 日志已截断，仅保留最近 2 行及关键错误行\n", kTailSeparator));
}

TEST(LogFilterTest, FifoAndLinkAreRefused) {
  TempDir dir;
  const std::string fifo = (dir / "x.log").string();
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever. The test
  // expects an error to come back instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = Process(fifo);
  ASSERT_FALSE(f.result);
  EXPECT_TRUE(f.result.error().Text().starts_with("打开日志文件失败: ")) << f.result.error().Text();

  WriteFile(dir / "secret.txt", "not a log\n");
  // The target is an ordinary readable file, so the refusal comes from the link itself.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "l.log");
  auto l = Process((dir / "l.log").string());
  ASSERT_FALSE(l.result);
  EXPECT_TRUE(l.result.error().Text().starts_with("打开日志文件失败: "));

  // A missing file gives the same message prefix as a refused one.
  auto missing = Process((dir / "none.log").string());
  ASSERT_FALSE(missing.result);
  EXPECT_TRUE(missing.result.error().Text().starts_with("打开日志文件失败: "));
}

}  // namespace
}  // namespace pelora::market
