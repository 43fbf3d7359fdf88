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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "foundation/log/logger.h"

namespace pelora::market {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kOutFlush = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- reading lines ----

// Every line the scans look at has this many readable bytes before and after it: their 16-byte
// loads reach past the line's ends, and what they see there only ever costs a closer look, never a
// missed match (each find is confirmed within the line).
constexpr size_t kPadBefore = 16;
constexpr size_t kPadAfter = 48;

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

  // The next line in *line (valid until the next call, padded as the scans need); false at the
  // end. Errors: the read's.
  Result<bool> Next(std::string_view* line) {
    for (;;) {
      if (NextBuffered(line)) return true;
      if (end_ - pos_ > kMaxLogLineBytes) return Fail(ErrLogLineTooLong);
      if (eof_) {
        if (pos_ == end_) return false;
        const char* base = data();
        size_t len = end_ - pos_;
        if (base[pos_ + len - 1] == '\r') --len;
        *line = std::string_view(base + pos_, len);
        pos_ = end_;
        return true;
      }
      TRY(fill());
    }
  }

  // The next line when the buffer already holds all of it (and it is not overlong); false when a
  // read is needed first. Lines handed out before stay valid until Next is called.
  bool NextBuffered(std::string_view* line) {
    const char* base = data();
    const void* nl = std::memchr(base + pos_, '\n', end_ - pos_);
    if (nl == nullptr) return false;
    const size_t at = static_cast<const char*>(nl) - base;
    size_t len = at - pos_;
    if (len > kMaxLogLineBytes) return false;  // Next reports it
    if (len > 0 && base[pos_ + len - 1] == '\r') --len;
    *line = std::string_view(base + pos_, len);
    pos_ = at + 1;
    return true;
  }

 private:
  explicit LineReader(int fd) : fd_(fd) { buf_.resize(kPadBefore + kReadChunk + kPadAfter); }

  char* data() { return buf_.data() + kPadBefore; }
  size_t capacity() const { return buf_.size() - kPadBefore - kPadAfter; }

  Status fill() {
    // Move the partial line to the front, grow when it fills the buffer, then read behind it.
    if (pos_ > 0) {
      std::memmove(data(), data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (capacity() - end_ < kReadChunk / 2) {
      buf_.resize(kPadBefore + std::min(capacity() * 2, kMaxLogLineBytes + kReadChunk + 1) + kPadAfter);
    }
    for (;;) {
      const ssize_t n = ::read(fd_, data() + end_, capacity() - end_);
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
  std::string buf_;  // kPadBefore bytes, the data, kPadAfter bytes
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// A copy of a line with the padding the scans need, for lines that come from elsewhere.
class PaddedLine {
 public:
  explicit PaddedLine(std::string_view line) {
    buf_.reserve(kPadBefore + line.size() + kPadAfter);
    buf_.assign(kPadBefore, '\0');
    buf_.append(line);
    buf_.append(kPadAfter, '\0');
  }
  std::string_view view() const {
    return std::string_view(buf_.data() + kPadBefore, buf_.size() - kPadBefore - kPadAfter);
  }

 private:
  std::string buf_;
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

// What the level scan finds: the marks the level rules and the stack test look for.
struct LevelScan {
  bool level_field = false;                                       // "level="
  bool error_mark = false, warn_mark = false, info_mark = false;  // "[错误]", "[警告]", "[信息]"
  bool stack = false;
  bool lower_panic = false;                                       // "panic"
  bool dotless_i = false;                                         // "ı", which upper-cases to "I"
  unsigned words = 0;                                             // bit w: kLevelWords[w] occurs, any case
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

// ---- candidate masks ----
//
// Both scans look at a line 16 bytes at a time: a mask tells where something they look for may
// begin, and only those places get a closer look. Most bytes of a line (CJK text, blanks, common
// words) start nothing, so a line costs a few vector operations per 16 bytes. Letter needles are
// found by a rare pair of their letters (any case), for example "rr" for "ERROR"; the close look
// then checks the whole needle where that pair puts it.

#if defined(__SSE2__)
struct Block {
  __m128i v;
  explicit Block(const char* p) : v(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) {}
  Block(__m128i x) : v(x) {}
  Block Fold() const { return Block(_mm_or_si128(v, _mm_set1_epi8(0x20))); }
  Block Eq(char c) const { return Block(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))); }
  Block And(char c) const { return Block(_mm_and_si128(v, _mm_set1_epi8(c))); }
  Block Digit() const {
    // '0'..'9' moved to -128..-119, the only bytes below -118 after the move.
    return Block(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '0'))), _mm_set1_epi8(-118)));
  }
  Block operator|(Block o) const { return Block(_mm_or_si128(v, o.v)); }
  Block operator&(Block o) const { return Block(_mm_and_si128(v, o.v)); }
  Block AndNot(Block o) const { return Block(_mm_andnot_si128(o.v, v)); }  // this & ~o
  uint32_t Bits() const { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
};
#else
// The same operations one byte at a time, where no vector unit is known.
struct Block {
  uint8_t b[16];
  Block() = default;
  explicit Block(const char* p) { std::memcpy(b, p, 16); }
  template <class F>
  Block Map(F f) const {
    Block r;
    for (int k = 0; k < 16; ++k) r.b[k] = f(b[k]);
    return r;
  }
  Block Fold() const { return Map([](uint8_t x) { return static_cast<uint8_t>(x | 0x20); }); }
  Block Eq(char c) const {
    return Map([c](uint8_t x) { return static_cast<uint8_t>(x == static_cast<uint8_t>(c) ? 0xFF : 0); });
  }
  Block And(char c) const { return Map([c](uint8_t x) { return static_cast<uint8_t>(x & static_cast<uint8_t>(c)); }); }
  Block Digit() const { return Map([](uint8_t x) { return static_cast<uint8_t>(x >= '0' && x <= '9' ? 0xFF : 0); }); }
  Block operator|(Block o) const {
    Block r;
    for (int k = 0; k < 16; ++k) r.b[k] = b[k] | o.b[k];
    return r;
  }
  Block operator&(Block o) const {
    Block r;
    for (int k = 0; k < 16; ++k) r.b[k] = b[k] & o.b[k];
    return r;
  }
  Block AndNot(Block o) const {
    Block r;
    for (int k = 0; k < 16; ++k) r.b[k] = b[k] & ~o.b[k];
    return r;
  }
  uint32_t Bits() const {
    uint32_t m = 0;
    for (int k = 0; k < 16; ++k) m |= (b[k] >> 7 & 1u) << k;
    return m;
  }
};
#endif

// Level scan: "[" before the lead byte of a three-byte character (the marks), "." (a source
// location), "ı", "0x" (frames), "l=" of "level=", and the pairs "fa" FATAL, "pa" PANIC and panic,
// "wa" WARN, "rr" ERROR, "cr" of "created by ", "nf" INFO and "eb" DEBUG.
uint32_t LevelCandidates(const char* q) {
  const Block v(q), v1(q + 1);
  const Block f = v.Fold(), f1 = v1.Fold();
  const Block marks = (v.Eq('[') & v1.And('\xF0').Eq('\xE0')) | v.Eq('.') | v.Eq('\xC4') | (v.Eq('0') & v1.Eq('x')) |
                      (v.Eq('l') & v1.Eq('='));
  const Block pairs = ((f.Eq('f') | f.Eq('p') | f.Eq('w')) & f1.Eq('a')) | ((f.Eq('r') | f.Eq('c')) & f1.Eq('r')) |
                      (f.Eq('n') & f1.Eq('f')) | (f.Eq('e') & f1.Eq('b'));
  return (marks | pairs).Bits();
}

// Redaction scan: the first digit of a run that reaches 10 bytes further (a mobile number or an
// identity-card number), a "." between digits, "@", ":\", "/h" and "/U" (user folders), and the
// pairs "za" authorization, "ke" key and token, "cr" secret, "sw" password and passwd, "yj" eyJ.
// `digits` holds the digit bits of this block (low 16) and of the next one (high 16), `before`
// (bit 0) whether the byte before the block is a digit of the line.
uint32_t RedactCandidates(const char* q, uint32_t digits, uint32_t before) {
  const Block v(q), v1(q + 1);
  const Block f = v.Fold(), f1 = v1.Fold();
  const Block marks = v.Eq('@') | (v.Eq(':') & v1.Eq('\\')) | (v.Eq('/') & (v1.Eq('h') | v1.Eq('U'))) |
                      (f.Eq('z') & f1.Eq('a')) | (f.Eq('k') & f1.Eq('e')) | (f.Eq('c') & f1.Eq('r')) |
                      (f.Eq('s') & f1.Eq('w')) | (f.Eq('y') & f1.Eq('j'));
  const uint32_t d = digits & 0xFFFF;
  const uint32_t prev = ((d << 1) | before) & 0xFFFF;
  const uint32_t run_start = d & ~prev & (digits >> 10);
  const uint32_t dot = v.Eq('.').Bits() & prev & (digits >> 1);
  return marks.Bits() | ((run_start | dot) & 0xFFFF);
}

// Calls visit(i) for each candidate i of the line, in order; candidates(q) answers the mask of the
// block at q and is called for the blocks in order. The line must be padded.
template <class Candidates, class Visit>
void ForEachCandidate(std::string_view line, Candidates&& candidates, Visit&& visit) {
  const char* p = line.data();
  const size_t n = line.size();
  for (size_t i = 0; i < n; i += 16) {
    uint32_t m = candidates(p + i);
    if (n - i < 16) m &= (1u << (n - i)) - 1;
    while (m != 0) {
      visit(i + static_cast<size_t>(__builtin_ctz(m)));
      m &= m - 1;
    }
  }
}

LevelScan ScanLevel(std::string_view line) {
  LevelScan s;
  const size_t n = line.size();
  if (n == 0) return s;
  s.stack = line[0] == '\t' || line.starts_with("backtrace:");
  ForEachCandidate(line, [](const char* q) { return LevelCandidates(q); }, [&](size_t i) {
    const char c = line[i];
    switch (c) {
      case '[':
        if (line.substr(i, 8) == "[错误]") s.error_mark = true;
        else if (line.substr(i, 8) == "[警告]") s.warn_mark = true;
        else if (line.substr(i, 8) == "[信息]") s.info_mark = true;
        return;
      case '.':
        if (!s.stack) {
          const std::string_view rest = line.substr(i + 1);
          const size_t skip = rest.starts_with("cpp:") ? 4 : rest.starts_with("h:") ? 2 : 0;
          if (skip > 0 && rest.size() > skip && IsDigit(rest[skip])) s.stack = true;
        }
        return;
      case '\xC4':
        if (i + 1 < n && line[i + 1] == '\xB1') s.dotless_i = true;
        return;
      case '0':
        if (!s.stack && i + 1 < n && line[i + 1] == 'x' && FrameAt(line, i)) s.stack = true;
        return;
      default:
        break;
    }
    if (c == 'l' && i >= 4 && line.substr(i - 4, 6) == "level=") s.level_field = true;
    switch (static_cast<char>(c | 0x20)) {
      case 'f':
        if (WordAt(line, i, "FATAL")) s.words |= 1u << 0;
        break;
      case 'p':
        if (WordAt(line, i, "PANIC")) {
          s.words |= 1u << 1;
          if (line.substr(i, 5) == "panic") s.lower_panic = true;
        }
        break;
      case 'r':
        if (i >= 1 && WordAt(line, i - 1, "ERROR")) s.words |= 1u << 2;
        break;
      case 'w':
        if (WordAt(line, i, "WARN")) s.words |= 1u << 3;
        break;
      case 'n':
        if (i >= 1 && WordAt(line, i - 1, "INFO")) s.words |= 1u << 4;
        break;
      case 'e':
        if (i >= 1 && WordAt(line, i - 1, "DEBUG")) s.words |= 1u << 5;
        break;
      case 'c':
        if (!s.stack && line.substr(i, 11) == "created by ") s.stack = true;
        break;
      default:
        break;
    }
  });
  return s;
}

// A credential-like name ending before `at` is one RedactSensitive acts on only when a quote (or
// none), blanks and ":" or "=" follow it.
bool SeparatorFollows(std::string_view line, size_t at) {
  const size_t n = line.size();
  if (at < n && (line[at] == '"' || line[at] == '\'')) ++at;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };  // RE2's \s
  while (at < n && blank(line[at])) ++at;
  return at < n && (line[at] == ':' || line[at] == '=');
}

bool NameAt(std::string_view line, size_t at, std::string_view lower_name) {
  return CaselessAt(line, at, lower_name) && SeparatorFollows(line, at + lower_name.size());
}

// The RedactStep bits that may change the line: each step runs only when the line holds what its
// patterns cannot match without.
unsigned ScanRedaction(std::string_view line) {
  unsigned steps = 0;
  const size_t n = line.size();
  if (n == 0) return 0;
  // The digit bits of the block and of the next one, each block's computed once.
  uint32_t digits = Block(line.data()).Digit().Bits();
  uint32_t before = 0;  // nothing before the line counts as a digit of it
  auto candidates = [&](const char* q) {
    const uint32_t next = Block(q + 16).Digit().Bits();
    const uint32_t m = RedactCandidates(q, digits | next << 16, before);
    before = digits >> 15;
    digits = next;
    return m;
  };
  ForEachCandidate(line, candidates, [&](size_t i) {
    const char c = line[i];
    if (IsDigit(c)) {
      if (i > 0 && IsDigit(line[i - 1])) return;
      size_t e = i + 1;
      while (e < n && IsDigit(line[e])) ++e;
      if (e - i >= 17) steps |= kRedactSensitive;  // an identity-card number
      if (e - i == 11 && c == '1' && line[i + 1] >= '3' && line[i + 1] <= '9') steps |= kRedactPhone;
      return;
    }
    switch (c) {
      case '.':
        if (i > 0 && i + 1 < n && IsDigit(line[i - 1]) && IsDigit(line[i + 1])) steps |= kRedactIPv4;
        return;
      case '@':
        steps |= kRedactEmail;
        return;
      case ':':
        if (i + 1 < n && line[i + 1] == '\\') steps |= kRedactWindowsUser;
        return;
      case '/':
        if (line.substr(i, 6) == "/home/" || line.substr(i, 7) == "/Users/") steps |= kRedactHome;
        return;
      default:
        break;
    }
    bool sensitive = false;
    switch (static_cast<char>(c | 0x20)) {
      case 'z':
        sensitive = i >= 7 && NameAt(line, i - 7, "authorization");
        break;
      case 'k':
        sensitive = NameAt(line, i, "key") || (i >= 2 && NameAt(line, i - 2, "token"));
        break;
      case 'c':
        sensitive = i >= 2 && NameAt(line, i - 2, "secret");
        break;
      case 's':
        sensitive = i >= 3 && (NameAt(line, i - 3, "password") || NameAt(line, i - 3, "passwd"));
        break;
      case 'y':
        sensitive = i >= 1 && line.substr(i - 1, 3) == "eyJ";  // a web token
        break;
      default:
        break;
    }
    if (sensitive) steps |= kRedactSensitive;
  });
  return steps;
}

// The level of a line and whether it belongs to a stack trace. The line must be padded.
struct LevelFacts {
  std::string_view level;
  bool stack = false;
};

LevelFacts LevelOf(std::string_view line) {
  const LevelScan s = ScanLevel(line);
  LevelFacts f;
  f.stack = s.stack;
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
    appendRedactedLogText(out, line, steps);
  } else {
    out.append(line);
  }
}

bool IsErrorLevel(std::string_view level) { return level == "ERROR" || level == "FATAL" || level == "PANIC"; }

bool IsKey(const LevelFacts& f) { return f.stack || levelRank(f.level) >= 30; }

using LevelSet = std::optional<std::set<std::string, std::less<>>>;

bool InWindow(std::string_view line, const LogFilterOptions& filter) {
  if (!filter.start && !filter.end) return true;
  if (auto ts = parseLineTimestamp(line)) {
    const int64_t k = ts->Key();
    if (filter.start && k < filter.start->Key()) return false;
    if (filter.end && k > filter.end->Key()) return false;
  }
  return true;
}

bool Keep(std::string_view line, const LevelFacts& f, const LevelSet& levels, const LogFilterOptions& filter) {
  return InWindow(line, filter) && (!levels || levels->count(f.level) > 0);
}

// Collects output in a buffer and hands it to the writer in large pieces. Unchanged lines that
// stand one after another in the reader's buffer, each followed by its "\n" there, are held as one
// run of that buffer and copied in one piece (or handed over directly when the run is large); the
// run must be ended before the reader reads again.
class Out {
 public:
  explicit Out(LogWriter& w) : w_(w) { buf_.reserve(kOutFlush + 4096); }
  Status Line(std::string_view s) {
    TRY(EndRun());
    buf_.append(s);
    buf_.push_back('\n');
    return MaybeFlush();
  }
  // The line redacted (copied as it is when no rule can change it), then "\n".
  Status RedactedLine(std::string_view line, unsigned steps) {
    if (steps == 0 && line.data()[line.size()] == '\n') {
      if (run_end_ != line.data()) {
        TRY(EndRun());
        run_begin_ = line.data();
      }
      run_end_ = line.data() + line.size() + 1;
      if (static_cast<size_t>(run_end_ - run_begin_) >= kOutFlush) return EndRun();
      return Ok();
    }
    TRY(EndRun());
    AppendRedacted(buf_, line, steps);
    buf_.push_back('\n');
    return MaybeFlush();
  }
  Status EndRun() {
    if (run_begin_ == nullptr) return Ok();
    const std::string_view run(run_begin_, static_cast<size_t>(run_end_ - run_begin_));
    run_begin_ = run_end_ = nullptr;
    if (buf_.empty() && run.size() >= kOutFlush) return w_.Write(run);
    buf_.append(run);
    return MaybeFlush();
  }
  Status Flush() {
    TRY(EndRun());
    if (buf_.empty()) return Ok();
    Status st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  Status MaybeFlush() {
    if (buf_.size() < kOutFlush) return Ok();
    Status st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

  LogWriter& w_;
  std::string buf_;
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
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

std::string_view parseLineLevel(std::string_view line) { return LevelOf(PaddedLine(line).view()).level; }

int levelRank(std::string_view name) {
  if (name == "FATAL" || name == "PANIC") return 50;
  if (name == "ERROR") return 40;
  if (name == "WARN" || name == "WARNING") return 30;
  if (name == "DEBUG" || name == "TRACE") return 10;
  return 20;
}

bool lineHasStack(std::string_view line) { return ScanLevel(PaddedLine(line).view()).stack; }

bool isKeyLine(std::string_view line) { return IsKey(LevelOf(PaddedLine(line).view())); }

bool shouldKeepLine(std::string_view line, const LevelSet& levels, const LogFilterOptions& filter) {
  const PaddedLine padded(line);
  return Keep(padded.view(), LevelOf(padded.view()), levels, filter);
}

Result<LogProcessResult> countKeptLines(const std::string& path, const LevelSet& levels,
                                        const LogFilterOptions& filter) {
  auto reader = TRY(LineReader::Open(path));
  LogProcessResult r;
  std::string_view line;
  while (TRY(reader->Next(&line))) {
    const LevelFacts f = LevelOf(line);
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
  // Without a level set and a cut, nothing here depends on a line's level.
  const bool need_level = levels.has_value() || r.Truncated;
  std::string_view line;
  auto fail = [&](Error e) -> Result<LogProcessResult> {
    (void)out.Flush();  // what was produced before the failure stays written; the first error is the one reported
    return Fail(std::move(e));
  };
  for (;;) {
    if (!reader->NextBuffered(&line)) {
      // The reader is about to move its buffer: the run of unchanged lines held in it goes out first.
      if (Status st = out.EndRun(); !st) return fail(st.error());
      auto more = reader->Next(&line);
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    if (!InWindow(line, filter)) continue;
    LevelFacts f;
    if (need_level) {
      f = LevelOf(line);
      if (levels && levels->count(f.level) == 0) continue;
    }
    if (!r.Truncated) {
      if (Status st = out.RedactedLine(line, ScanRedaction(line)); !st) return fail(st.error());
      continue;
    }
    const bool is_head = index < head;
    ++index;
    const bool key = IsKey(f);
    if (is_head) {
      if (!key) continue;
      if (Status st = out.RedactedLine(line, ScanRedaction(line)); !st) return fail(st.error());
      continue;
    }
    std::string red;
    AppendRedacted(red, line, ScanRedaction(line));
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
