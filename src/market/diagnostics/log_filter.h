// Log filtering, truncation and redaction: the one routine every log file goes through before it
// leaves the machine in a diagnostic bundle, or is measured for one.
//
// ProcessLogFileTo keeps the lines inside the user's date window and level choice, cuts a long
// result down to its most recent `keep_limit` lines while keeping every warning, error and
// stack-trace line of the part it cuts, redacts every line it writes (tokens, credentials, identity
// cards, user names in paths, e-mail addresses, mobile numbers, the host part of IPv4 addresses)
// and counts what it kept.
//
// The file is read twice: the first pass only counts, the second streams the head straight to the
// writer and holds at most the tail in memory (and never more than `tail_cap_bytes` of it: beyond
// that, its oldest lines are treated like head lines). Only regular files are read; they are opened
// without following a symbolic link and without waiting on a FIFO.
//
// Every function here is pure or works on its own arguments; all are safe for concurrent use (the
// patterns are compiled once, on first use).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::market {

// A local wall-clock time, as the log lines write it. Compared as wall-clock time (the lines carry
// no zone).
struct LocalTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  // Seconds since 0001-01-01 00:00:00 on the proleptic Gregorian calendar; orders like the time.
  int64_t Key() const;
  bool operator==(const LocalTime&) const = default;
};

// The filter of one run: lines stamped before `start` or after `end` are dropped (a line without a
// stamp passes), and with a level list only lines whose level it names pass.
struct LogFilterOptions {
  std::optional<LocalTime> start;
  std::optional<LocalTime> end;
  std::vector<std::string> levels;
};

// Receives the processed text. A failure ends the run with it.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status Write(std::string_view data) = 0;
};

struct LogProcessResult {
  int64_t KeptLines = 0;    // kept lines of the first pass, before any cut
  int64_t ErrorLines = 0;   // kept lines at "ERROR", "FATAL" or "PANIC"
  int64_t WarnLines = 0;    // kept lines at "WARN"
  bool HasStack = false;    // a kept line belongs to a stack trace
  bool Truncated = false;   // the output was cut
};

inline constexpr int64_t kDefaultKeepLines = 20000;
inline constexpr size_t kMaxLogLineBytes = 8u << 20;       // a longer line ends the run
inline constexpr size_t kTailCapBytes = 64u << 20;         // the most of the tail held in memory
inline constexpr std::string_view kTailSeparator = "---------- 以下为最近的日志尾部 ----------";

// Error of a line longer than kMaxLogLineBytes (the reader's error).
inline const Error ErrLogLineTooLong = Error::New("bufio.Scanner: token too long");

struct ProcessLogOptions {
  size_t tail_cap_bytes = kTailCapBytes;
  // Runs between the two passes (tests change the file there).
  std::function<void()> between_passes;
};

// The whole routine. `keep_limit` of 0 or less means kDefaultKeepLines. With a cut, the kept head
// lines that are key lines come first, then kTailSeparator, the tail, and the notice
// "[系统提示] 日志已截断，仅保留最近 <limit> 行及关键错误行"; every line ends with "\n" (CR LF comes out as
// LF). Nothing is written when no line is kept.
// Errors: "打开日志文件失败: <cause>" (also for a file that is not a regular file or is a symbolic link);
// read failures (ErrLogLineTooLong among them) and the writer's failures unchanged; what was
// written until then stays written.
Result<LogProcessResult> processLogFileTo(const std::string& path, LogWriter& out, int64_t keep_limit,
                                          const LogFilterOptions& filter, const ProcessLogOptions& options = {});

// ---- the steps, for tests and for the bundle ----

// The set of trimmed, upper-cased names; nullopt for an empty list (every level passes).
std::optional<std::set<std::string, std::less<>>> buildLevelSet(const std::vector<std::string>& levels);
// The first pass: counts without writing.
Result<LogProcessResult> countKeptLines(const std::string& path,
                                        const std::optional<std::set<std::string, std::less<>>>& levels,
                                        const LogFilterOptions& filter);
// The first "YYYY-MM-DD[ T]HH:MM:SS" of the line, when its numbers form a valid date and time.
std::optional<LocalTime> parseLineTimestamp(std::string_view line);
// "PANIC", "FATAL", "ERROR", "WARN", "INFO" or "DEBUG".
std::string_view parseLineLevel(std::string_view line);
// 50 fatal/panic, 40 error, 30 warn/warning, 10 debug/trace, 20 anything else.
int levelRank(std::string_view upper_name);
// A stack-trace line: begins with a tab or "backtrace:"; or holds a crash frame ("(...+0x...)[0x"),
// a sanitizer frame ("#<n> 0x"), a source location (".cpp:" or ".h:" and a digit) or "created by ".
bool lineHasStack(std::string_view line);
// Level rank at least that of "WARN", or a stack-trace line.
bool isKeyLine(std::string_view line);
bool shouldKeepLine(std::string_view line, const std::optional<std::set<std::string, std::less<>>>& levels,
                    const LogFilterOptions& filter);

// Redaction of one line, in this order: RedactSensitive; "X:\Users\<name>" (any case) and
// "/home/<name>", "/Users/<name>" keep the folder part, the name becomes "<user>"; e-mail addresses
// become "<email>"; 11-digit mobile numbers touched by no other digit become "<phone>"; IPv4
// addresses with parts up to 255, touched by no dot, digit, letter or "_", keep their first three
// parts and end in ".*".
std::string redactLogText(std::string_view text);
// The steps of redactLogText, as bits.
enum RedactStep : unsigned {
  kRedactSensitive = 1,    // RedactSensitive
  kRedactWindowsUser = 2,
  kRedactHome = 4,
  kRedactEmail = 8,
  kRedactPhone = 16,
  kRedactIPv4 = 32,
  kRedactAll = 63,
};
// redactLogText running only the steps in `steps`: a caller leaves out only steps that cannot
// change the text (the literal each needs is absent), so the result is redactLogText's.
std::string redactLogTextSteps(std::string_view text, unsigned steps);
// redactLogTextSteps appended to `out` (a line no step changes is copied once, straight from `text`).
void appendRedactedLogText(std::string& out, std::string_view text, unsigned steps);
std::string maskPhone(std::string_view text);
std::string maskIPv4(std::string_view text);
// The four dot-separated parts each read as a number not above 255.
bool netmaskIP(std::string_view ip);
// The character before and the one after [begin, end) of `text` (where present) are none of ".",
// an ASCII digit, an ASCII letter and "_".
bool wordDotBoundaryOK(std::string_view text, size_t begin, size_t end);

}  // namespace pelora::market
