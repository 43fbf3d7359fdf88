#include "assistant/leaked_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace pelora::assistant {

namespace {

constexpr std::string_view kFence = "```";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the "{" at `at` opens a JSON object: the next non-blank byte is a double quote.
bool opensObject(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (!isBlank(s[i])) return s[i] == '"';
  }
  return false;
}

// Where the object opened at `from` closes (one past its "}"), honouring strings and escapes;
// npos when it never does.
size_t objectEnd(std::string_view s, size_t from) {
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  const char* p = s.data();
  for (size_t i = from; i < s.size(); ++i) {
    const char c = p[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where the block opened at `from` (its first fence) closes: one past the next run of three
// backticks; npos when it never does.
size_t blockEnd(std::string_view s, size_t from) {
  const size_t r = s.find(kFence, from + 3);
  return r == std::string_view::npos ? r : r + 3;
}

// The next "{" or "`" at or after a position. Each byte's next hit is remembered until passed, so a
// text with many of one and none of the other is still scanned once.
class CandidateScanner {
 public:
  explicit CandidateScanner(std::string_view s) : s_(s), brace_(find('{', 0)), tick_(find('`', 0)) {}
  size_t Next(size_t pos) {
    if (brace_ < pos) brace_ = find('{', pos);
    if (tick_ < pos) tick_ = find('`', pos);
    return std::min(brace_, tick_);
  }

 private:
  size_t find(char c, size_t pos) const {
    if (pos >= s_.size()) return std::string_view::npos;
    const void* hit = std::memchr(s_.data() + pos, c, s_.size() - pos);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) : std::string_view::npos;
  }
  std::string_view s_;
  size_t brace_;
  size_t tick_;
};

}  // namespace

std::vector<LeakedSpan> FindLeakedSpans(std::string_view s, CandidateTest test) {
  std::vector<LeakedSpan> spans;
  CandidateScanner scan(s);
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = scan.Next(pos);
    if (at == std::string_view::npos) break;
    if (s[at] == '`') {
      if (s.substr(at, 3) != kFence) {
        pos = at + 1;
        continue;
      }
      const size_t end = blockEnd(s, at);
      const size_t stop = end == std::string_view::npos ? s.size() : end;
      if (test(s.substr(at, stop - at), CandidateKind::kBlock)) spans.push_back({at, stop});
      pos = stop;
      continue;
    }
    if (!opensObject(s, at)) {
      pos = at + 1;
      continue;
    }
    const size_t end = objectEnd(s, at);
    if (end == std::string_view::npos) {
      // Never closed: it runs to the end of the answer.
      if (test(s.substr(at), CandidateKind::kOpenObject)) spans.push_back({at, s.size()});
      break;
    }
    if (test(s.substr(at, end - at), CandidateKind::kObject)) spans.push_back({at, end});
    pos = end;
  }
  return spans;
}

}  // namespace pelora::assistant
