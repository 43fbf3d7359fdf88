// Filtering and truncation of one log file (redaction lives in log_redact.cpp).
#include "market/diagnostics/log_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "foundation/log/logger.h"

namespace pelora::market {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kOutFlush = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- reading lines ----

// Reads a regular file line by line: a line ends at "\n"; a "\r" before it, or at the very end of
// the file, is dropped. A line longer than kMaxLogLineBytes fails with ErrLogLineTooLong.
class LineReader {
 public:
  static Result<std::unique_ptr<LineReader>> Open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked before any read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Failf("打开日志文件失败: open {}: {}", path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Failf("打开日志文件失败: open {}: not a regular file", path);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // a regular file never blocks anyway
    return std::unique_ptr<LineReader>(new LineReader(fd));
  }
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line in *line (valid until the next call); false at the end. Errors: the read's.
  Result<bool> Next(std::string_view* line) {
    for (;;) {
      const char* base = buf_.data();
      if (const void* nl = std::memchr(base + pos_, '\n', end_ - pos_)) {
        const size_t at = static_cast<const char*>(nl) - base;
        size_t len = at - pos_;
        if (len > kMaxLogLineBytes) return Fail(ErrLogLineTooLong);
        if (len > 0 && base[pos_ + len - 1] == '\r') --len;
        *line = std::string_view(base + pos_, len);
        pos_ = at + 1;
        return true;
      }
      if (eof_) {
        if (pos_ == end_) return false;
        size_t len = end_ - pos_;
        if (base[pos_ + len - 1] == '\r') --len;
        *line = std::string_view(base + pos_, len);
        pos_ = end_;
        return true;
      }
      if (end_ - pos_ > kMaxLogLineBytes) return Fail(ErrLogLineTooLong);
      TRY(fill());
    }
  }

 private:
  explicit LineReader(int fd) : fd_(fd) { buf_.resize(kReadChunk); }

  Status fill() {
    // Move the partial line to the front, grow when it fills the buffer, then read behind it.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < kReadChunk / 2) buf_.resize(std::min(buf_.size() * 2, kMaxLogLineBytes + kReadChunk + 1));
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("read log file: {}", std::strerror(errno));
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return Ok();
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// ---- levels ----

// Finds which of FATAL, PANIC, ERROR, WARN, INFO, DEBUG occur in the line, letters of any case
// (a dotless "ı" counts as "I", as upper-casing makes it one), and answers the first of them in
// that order.
std::string_view FirstLevelWord(std::string_view line) {
  static constexpr std::string_view kWords[] = {"FATAL", "PANIC", "ERROR", "WARN", "INFO", "DEBUG"};
  std::string folded;
  if (line.find("\xC4\xB1") != std::string_view::npos) {
    folded.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\xC4' && i + 1 < line.size() && line[i + 1] == '\xB1') {
        folded += 'I';
        ++i;
      } else {
        folded += line[i];
      }
    }
    line = folded;
  }
  unsigned found = 0;
  const size_t n = line.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(line[i] & ~0x20);  // ASCII upper case (other bytes never match)
    int w = -1;
    switch (c) {
      case 'F': w = 0; break;
      case 'P': w = 1; break;
      case 'E': w = 2; break;
      case 'W': w = 3; break;
      case 'I': w = 4; break;
      case 'D': w = 5; break;
      default: continue;
    }
    const std::string_view word = kWords[w];
    if (i + word.size() > n) continue;
    bool ok = true;
    for (size_t k = 1; k < word.size(); ++k) {
      const char d = line[i + k];
      if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) || static_cast<char>(d & ~0x20) != word[k]) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    found |= 1u << w;
    if (w == 0) break;  // FATAL wins over everything
  }
  for (int w = 0; w < 6; ++w) {
    if (found & (1u << w)) return kWords[w];
  }
  return "INFO";
}

// What one pass over a line finds: the marks the level rules and the stack test look for, and
// whether any redaction rule could change the line (each rule needs a literal found here).
struct LineScan {
  bool level_field = false;                                // "level="
  bool error_mark = false, warn_mark = false, info_mark = false;  // "[错误]", "[警告]", "[信息]"
  bool stack = false;
  bool lower_panic = false;                                // "panic"
  bool dotless_i = false;                                  // "ı", which upper-cases to "I"
  unsigned words = 0;                                      // bit w: kLevelWords[w] occurs, any case
  unsigned redact = 0;                                     // RedactStep bits that may apply
};

constexpr std::string_view kLevelWords[] = {"FATAL", "PANIC", "ERROR", "WARN", "INFO", "DEBUG"};

bool IsAlphaByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `word` (upper case) at `at`, letters of any case.
bool WordAt(std::string_view line, size_t at, std::string_view word) {
  if (at + word.size() > line.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    const char d = line[at + k];
    if (!IsAlphaByte(d) || static_cast<char>(d & ~0x20) != word[k]) return false;
  }
  return true;
}

// `lower` (lower case) at `at`, letters of any case.
bool CaselessAt(std::string_view line, size_t at, std::string_view lower) {
  if (at + lower.size() > line.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    char d = line[at + k];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (d != lower[k]) return false;
  }
  return true;
}

bool FrameAt(std::string_view line, size_t p) {
  // `p` is the "0" of "0x": "(...+0x...)[0x" of the crash log, "#<n> 0x" of a sanitizer report.
  if (p >= 2 && line[p - 1] == '[' && line[p - 2] == ')') {
    const size_t plus = line.rfind("+0x", p - 2);
    if (plus != std::string_view::npos && line.rfind('(', plus) != std::string_view::npos) return true;
  }
  if (p >= 3 && line[p - 1] == ' ' && IsDigit(line[p - 2])) {
    size_t q = p - 2;
    while (q > 0 && IsDigit(line[q - 1])) --q;
    if (q > 0 && line[q - 1] == '#') return true;
  }
  return false;
}

// Byte classes of the scan: most bytes of a line (CJK text, blanks, most letters) start nothing the
// scan looks for and are passed over by one table look-up.
enum : uint8_t { kBoring = 0, kDigitByte, kLetterByte, kMarkByte };

struct ScanTables {
  uint8_t cls[256] = {};
  uint32_t second[26] = {};  // per first letter (lower case): the second letters a needle may have
  ScanTables() {
    for (int c = '0'; c <= '9'; ++c) cls[c] = kDigitByte;
    for (unsigned char c : std::string_view("[.x@:/\xC4")) cls[c] = kMarkByte;
    auto pair = [&](char a, char b) {
      second[a - 'a'] |= 1u << (b - 'a');
      cls[static_cast<unsigned char>(a)] = kLetterByte;
      cls[static_cast<unsigned char>(a - 'a' + 'A')] = kLetterByte;
    };
    // FATAL PANIC ERROR WARN INFO DEBUG panic passw authorization key secret token eyJ created level=
    pair('f', 'a'); pair('p', 'a'); pair('e', 'r'); pair('w', 'a'); pair('i', 'n'); pair('d', 'e');
    pair('a', 'u'); pair('k', 'e'); pair('s', 'e'); pair('t', 'o'); pair('e', 'y'); pair('c', 'r'); pair('l', 'e');
    cls[static_cast<unsigned char>('x')] = kMarkByte;  // "0x" frames (never a needle's first letter)
  }
};

const ScanTables& Tables() {
  static const ScanTables t;
  return t;
}

LineScan ScanLine(std::string_view line) {
  LineScan s;
  const size_t n = line.size();
  if (n == 0) return s;
  const ScanTables& t = Tables();
  s.stack = line[0] == '\t' || line.starts_with("backtrace:");
  for (size_t i = 0; i < n; ++i) {
    const char c = line[i];
    const uint8_t cls = t.cls[static_cast<unsigned char>(c)];
    if (cls == kBoring) continue;
    if (cls == kDigitByte) {
      // A whole run: an identity-card number (17 digits and more) or an 11-digit mobile number.
      const size_t b = i;
      while (i + 1 < n && IsDigit(line[i + 1])) ++i;
      const size_t run = i - b + 1;
      if (run >= 17) s.redact |= kRedactSensitive;
      if (run == 11 && line[b] == '1' && line[b + 1] >= '3' && line[b + 1] <= '9') s.redact |= kRedactPhone;
      continue;
    }
    if (cls == kMarkByte) {
      switch (c) {
        case '[':
          if (line.substr(i, 8) == "[错误]") s.error_mark = true;
          else if (line.substr(i, 8) == "[警告]") s.warn_mark = true;
          else if (line.substr(i, 8) == "[信息]") s.info_mark = true;
          break;
        case '.':
          if (i > 0 && i + 1 < n && IsDigit(line[i - 1]) && IsDigit(line[i + 1])) s.redact |= kRedactIPv4;
          if (!s.stack) {
            std::string_view rest = line.substr(i + 1);
            const size_t skip = rest.starts_with("cpp:") ? 4 : rest.starts_with("h:") ? 2 : 0;
            if (skip > 0 && rest.size() > skip && IsDigit(rest[skip])) s.stack = true;
          }
          break;
        case 'x':
          if (!s.stack && i > 0 && line[i - 1] == '0' && FrameAt(line, i - 1)) s.stack = true;
          break;
        case '@':
          s.redact |= kRedactEmail;
          break;
        case ':':
          if (i + 1 < n && line[i + 1] == '\\') s.redact |= kRedactWindowsUser;
          break;
        case '/':
          if (line.substr(i, 6) == "/home/" || line.substr(i, 7) == "/Users/") s.redact |= kRedactHome;
          break;
        case '\xC4':
          if (i + 1 < n && line[i + 1] == '\xB1') s.dotless_i = true;
          break;
        default:
          break;
      }
      continue;
    }
    // A letter that may begin a needle: only when the next letter fits too.
    if (i + 1 >= n || !IsAlphaByte(line[i + 1])) continue;
    const int first = (c | 0x20) - 'a';
    const int second = (line[i + 1] | 0x20) - 'a';
    if (!((t.second[first] >> second) & 1u)) continue;
    switch (static_cast<char>(c & ~0x20)) {
      case 'A':
        if (CaselessAt(line, i, "authorization")) s.redact |= kRedactSensitive;
        break;
      case 'C':
        if (!s.stack && line.substr(i, 11) == "created by ") s.stack = true;
        break;
      case 'D':
        if (WordAt(line, i, "DEBUG")) s.words |= 1u << 5;
        break;
      case 'E':
        if (WordAt(line, i, "ERROR")) s.words |= 1u << 2;
        if (line.substr(i, 3) == "eyJ") s.redact |= kRedactSensitive;  // a web token
        break;
      case 'F':
        if (WordAt(line, i, "FATAL")) s.words |= 1u << 0;
        break;
      case 'I':
        if (WordAt(line, i, "INFO")) s.words |= 1u << 4;
        break;
      case 'K':
        if (CaselessAt(line, i, "key")) s.redact |= kRedactSensitive;
        break;
      case 'L':
        if (line.substr(i, 6) == "level=") s.level_field = true;
        break;
      case 'P':
        if (WordAt(line, i, "PANIC")) {
          s.words |= 1u << 1;
          if (line.substr(i, 5) == "panic") s.lower_panic = true;
        }
        if (CaselessAt(line, i, "passw")) s.redact |= kRedactSensitive;
        break;
      case 'S':
        if (CaselessAt(line, i, "secret")) s.redact |= kRedactSensitive;
        break;
      case 'T':
        if (CaselessAt(line, i, "token")) s.redact |= kRedactSensitive;
        break;
      case 'W':
        if (WordAt(line, i, "WARN")) s.words |= 1u << 3;
        break;
      default:
        break;
    }
  }
  return s;
}

// Line-level facts computed once per line.
struct LineFacts {
  std::string_view level;
  bool stack = false;
  unsigned redact = 0;  // the redaction steps that may change the line
};

LineFacts Facts(std::string_view line) {
  const LineScan s = ScanLine(line);
  LineFacts f;
  f.stack = s.stack;
  f.redact = s.redact;
  if (s.level_field) {
    if (auto lv = foundation::ParseLogLevel(line)) {
      static constexpr std::string_view kNames[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
      f.level = kNames[*lv < 0 || *lv > 5 ? 5 : *lv];
      return f;
    }
  }
  if (s.error_mark) {
    f.level = "ERROR";
  } else if (s.warn_mark) {
    f.level = "WARN";
  } else if (s.info_mark) {
    f.level = "INFO";
  } else if (s.stack || s.lower_panic) {
    f.level = "ERROR";
  } else if (s.dotless_i) {
    f.level = FirstLevelWord(line);
  } else {
    f.level = "INFO";
    for (int w = 0; w < 6; ++w) {
      if (s.words & (1u << w)) {
        f.level = kLevelWords[w];
        break;
      }
    }
  }
  return f;
}

// The line redacted, appended to `out`; lines no rule can change are copied as they are.
void AppendRedacted(std::string& out, std::string_view line, unsigned steps) {
  if (steps != 0) {
    out += redactLogTextSteps(line, steps);
  } else {
    out.append(line);
  }
}

bool IsErrorLevel(std::string_view level) { return level == "ERROR" || level == "FATAL" || level == "PANIC"; }

using LevelSet = std::optional<std::set<std::string, std::less<>>>;

bool Keep(std::string_view line, const LineFacts& f, const LevelSet& levels, const LogFilterOptions& filter) {
  if (filter.start || filter.end) {
    if (auto ts = parseLineTimestamp(line)) {
      const int64_t k = ts->Key();
      if (filter.start && k < filter.start->Key()) return false;
      if (filter.end && k > filter.end->Key()) return false;
    }
  }
  return !levels || levels->count(f.level) > 0;
}

// Collects output in a buffer and hands it to the writer in large pieces.
class Out {
 public:
  explicit Out(LogWriter& w) : w_(w) { buf_.reserve(kOutFlush + 4096); }
  Status Line(std::string_view s) {
    buf_.append(s);
    buf_.push_back('\n');
    if (buf_.size() >= kOutFlush) return Flush();
    return Ok();
  }
  // The line redacted (copied as it is when no rule can change it), then "\n".
  Status RedactedLine(std::string_view line, unsigned steps) {
    AppendRedacted(buf_, line, steps);
    buf_.push_back('\n');
    if (buf_.size() >= kOutFlush) return Flush();
    return Ok();
  }
  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  LogWriter& w_;
  std::string buf_;
};

}  // namespace

int64_t LocalTime::Key() const {
  // Days from civil (Howard Hinnant's algorithm), then seconds.
  const int64_t y = Year - (Month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (Month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + Day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe;
  return days * 86400 + Hour * 3600 + Minute * 60 + Second;
}

std::optional<std::set<std::string, std::less<>>> buildLevelSet(const std::vector<std::string>& levels) {
  if (levels.empty()) return std::nullopt;
  std::set<std::string, std::less<>> set;
  for (const std::string& l : levels) {
    size_t b = 0, e = l.size();
    while (b < e && std::isspace(static_cast<unsigned char>(l[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(l[e - 1]))) --e;
    std::string name = l.substr(b, e - b);
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    set.insert(std::move(name));
  }
  return set;
}

std::optional<LocalTime> parseLineTimestamp(std::string_view line) {
  // The leftmost match of "\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}": its first "-" sits 4 bytes in, so
  // trying each "-" from the left tries the starts from the left.
  const size_t n = line.size();
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = 0; i < len; ++i) v = v * 10 + (line[at + i] - '0');
    return v;
  };
  auto digits = [&](size_t at, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (!IsDigit(line[at + i])) return false;
    }
    return true;
  };
  for (size_t p = line.find('-', 4); p != std::string_view::npos && p + 15 <= n; p = line.find('-', p + 1)) {
    const size_t s = p - 4;
    if (!digits(s, 4) || !digits(s + 5, 2) || line[s + 7] != '-' || !digits(s + 8, 2) ||
        (line[s + 10] != ' ' && line[s + 10] != 'T') || !digits(s + 11, 2) || line[s + 13] != ':' ||
        !digits(s + 14, 2) || line[s + 16] != ':' || !digits(s + 17, 2)) {
      continue;
    }
    LocalTime t{num(s, 4), num(s + 5, 2), num(s + 8, 2), num(s + 11, 2), num(s + 14, 2), num(s + 17, 2)};
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.Month < 1 || t.Month > 12) return std::nullopt;
    const bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
    const int dim = kDays[t.Month - 1] + (t.Month == 2 && leap ? 1 : 0);
    if (t.Day < 1 || t.Day > dim || t.Hour > 23 || t.Minute > 59 || t.Second > 59) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::string_view parseLineLevel(std::string_view line) { return Facts(line).level; }

int levelRank(std::string_view name) {
  if (name == "FATAL" || name == "PANIC") return 50;
  if (name == "ERROR") return 40;
  if (name == "WARN" || name == "WARNING") return 30;
  if (name == "DEBUG" || name == "TRACE") return 10;
  return 20;
}

bool lineHasStack(std::string_view line) { return ScanLine(line).stack; }

bool isKeyLine(std::string_view line) {
  const LineFacts f = Facts(line);
  return f.stack || levelRank(f.level) >= 30;
}

bool shouldKeepLine(std::string_view line, const LevelSet& levels, const LogFilterOptions& filter) {
  return Keep(line, Facts(line), levels, filter);
}

Result<LogProcessResult> countKeptLines(const std::string& path, const LevelSet& levels,
                                        const LogFilterOptions& filter) {
  auto reader = TRY(LineReader::Open(path));
  LogProcessResult r;
  std::string_view line;
  while (TRY(reader->Next(&line))) {
    const LineFacts f = Facts(line);
    if (!Keep(line, f, levels, filter)) continue;
    ++r.KeptLines;
    if (IsErrorLevel(f.level)) {
      ++r.ErrorLines;
    } else if (f.level == "WARN") {
      ++r.WarnLines;
    }
    r.HasStack = r.HasStack || f.stack;
  }
  return r;
}

Result<LogProcessResult> processLogFileTo(const std::string& path, LogWriter& writer, int64_t keep_limit,
                                          const LogFilterOptions& filter, const ProcessLogOptions& options) {
  if (keep_limit <= 0) keep_limit = kDefaultKeepLines;
  const LevelSet levels = buildLevelSet(filter.levels);
  LogProcessResult r = TRY(countKeptLines(path, levels, filter));
  if (r.KeptLines == 0) return LogProcessResult{};
  r.Truncated = r.KeptLines > keep_limit;
  const int64_t head = r.Truncated ? r.KeptLines - keep_limit : 0;
  if (options.between_passes) options.between_passes();

  auto reader = TRY(LineReader::Open(path));
  Out out(writer);
  // The tail held back: redacted text and whether the line, as read, is a key line.
  std::deque<std::pair<std::string, bool>> tail;
  size_t tail_bytes = 0;
  int64_t index = 0;
  std::string_view line;
  auto fail = [&](Error e) -> Result<LogProcessResult> {
    (void)out.Flush();  // what was produced before the failure stays written; the first error is the one reported
    return Fail(std::move(e));
  };
  for (;;) {
    auto more = reader->Next(&line);
    if (!more) return fail(more.error());
    if (!*more) break;
    const LineFacts f = Facts(line);
    if (!Keep(line, f, levels, filter)) continue;
    const bool is_head = r.Truncated && index < head;
    ++index;
    const bool key = f.stack || levelRank(f.level) >= 30;
    if (!r.Truncated) {
      if (Status st = out.RedactedLine(line, f.redact); !st) return fail(st.error());
      continue;
    }
    if (is_head) {
      if (!key) continue;
      if (Status st = out.RedactedLine(line, f.redact); !st) return fail(st.error());
      continue;
    }
    std::string red;
    AppendRedacted(red, line, f.redact);
    tail_bytes += red.size();
    tail.emplace_back(std::move(red), key);
    // Past the cap the oldest held lines become head lines: key lines written, the rest dropped.
    while (tail_bytes > options.tail_cap_bytes && !tail.empty()) {
      auto& [text, was_key] = tail.front();
      tail_bytes -= text.size();
      if (was_key) {
        if (Status st = out.Line(text); !st) return fail(st.error());
      }
      tail.pop_front();
    }
  }
  if (r.Truncated) {
    if (Status st = out.Line(kTailSeparator); !st) return fail(st.error());
    for (const auto& [text, key] : tail) {
      if (Status st = out.Line(text); !st) return fail(st.error());
    }
    const std::string notice = fmt::format("[系统提示] 日志已截断，仅保留最近 {} 行及关键错误行", keep_limit);
    if (Status st = out.Line(notice); !st) return fail(st.error());
  }
  if (Status st = out.Flush(); !st) return Fail(st.error());
  return r;
}

}  // namespace pelora::market
