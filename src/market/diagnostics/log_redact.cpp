// Redaction of one log line before it leaves the machine.
//
// The e-mail pattern is compiled once and runs only when the line holds an "@". The user-folder,
// mobile-number and IPv4 rules are scans that give exactly what their patterns give
// (tests/market/log_filter_test.cpp and log_filter_plain_test.cpp hold them against the patterns).
#include <re2/re2.h>

#include <cstring>
#include <utility>

#include "foundation/log/logger.h"
#include "market/diagnostics/log_filter.h"

namespace pelora::market {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Patterns {
  RE2 email;

  static RE2::Options Opts() {
    // Byte semantics: a name is cut only where the patterns say, whatever bytes the line holds.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : email(R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", Opts()) {}
};

const Patterns& ThePatterns() {
  static const Patterns p;
  return p;
}

bool HasCaseless(std::string_view s, std::string_view lower_needle) {
  if (s.size() < lower_needle.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < lower_needle.size()) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_needle[k]) break;
      ++k;
    }
    if (k == lower_needle.size()) return true;
  }
  return false;
}

// A digit, a dot and a digit in a row: no IPv4 address without one.
bool HasDigitDotDigit(std::string_view s) {
  for (size_t p = s.find('.', 1); p != std::string_view::npos && p + 1 < s.size(); p = s.find('.', p + 1)) {
    if (IsDigit(s[p - 1]) && IsDigit(s[p + 1])) return true;
  }
  return false;
}

// Each step below appends the text with its matches replaced to *out and answers true, or answers
// false and leaves *out as it was when nothing matched: a line no step changes is never copied.

// "${1}<user>" for every match of "(/(?:home|Users)/)[^/\r\n:]+": the scan gives what the pattern
// gives (leftmost, non-overlapping, the name as long as it goes).
bool maskHomeTo(std::string_view text, std::string* out) {
  size_t copied = 0;
  bool changed = false;
  for (size_t p = text.find('/'); p != std::string_view::npos && p < text.size(); p = text.find('/', p + 1)) {
    size_t prefix = 0;
    if (text.substr(p, 6) == "/home/") prefix = 6;
    else if (text.substr(p, 7) == "/Users/") prefix = 7;
    if (prefix == 0) continue;
    size_t e = p + prefix;
    while (e < text.size() && text[e] != '/' && text[e] != '\r' && text[e] != '\n' && text[e] != ':') ++e;
    if (e == p + prefix) continue;  // no name
    changed = true;
    out->append(text.substr(copied, p + prefix - copied));
    out->append("<user>");
    copied = e;
    p = e - 1;
  }
  if (!changed) return false;
  out->append(text.substr(copied));
  return true;
}

// "${1}<user>" for every match of "(?i)([A-Za-z]:\\Users\\)[^\\/\r\n:]+", found the same way.
bool maskWindowsUserTo(std::string_view text, std::string* out) {
  size_t copied = 0;
  bool changed = false;
  for (size_t c = text.find(":\\"); c != std::string_view::npos; c = text.find(":\\", c + 1)) {
    if (c == 0 || c < copied + 1 || !IsAlpha(text[c - 1])) continue;
    const size_t p = c - 1;
    if (text.size() < p + 9 || !HasCaseless(text.substr(p + 3, 5), "users") || text[p + 8] != '\\') continue;
    size_t e = p + 9;
    while (e < text.size() && text[e] != '\\' && text[e] != '/' && text[e] != '\r' && text[e] != '\n' && text[e] != ':') ++e;
    if (e == p + 9) continue;
    changed = true;
    out->append(text.substr(copied, p + 9 - copied));
    out->append("<user>");
    copied = e;
    c = e - 1;
  }
  if (!changed) return false;
  out->append(text.substr(copied));
  return true;
}

// Every match of the e-mail pattern becomes "<email>" (as GlobalReplace would do it).
bool maskEmailTo(std::string_view text, std::string* out) {
  if (text.find('@') == std::string_view::npos) return false;
  const RE2& re = ThePatterns().email;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t copied = 0, pos = 0;
  bool changed = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t b = static_cast<size_t>(m.data() - text.data());
    const size_t e = b + m.size();
    changed = true;
    out->append(text.substr(copied, b - copied));
    out->append("<email>");
    copied = e;
    pos = e > b ? e : e + 1;
  }
  if (!changed) return false;
  out->append(text.substr(copied));
  return true;
}

bool maskPhoneTo(std::string_view text, std::string* out) {
  // Within a run of digits the pattern "1[3-9]\d{9}" can only match untouched by another digit when
  // the run is exactly those eleven digits.
  size_t copied = 0;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    if (!IsDigit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j - i == 11 && text[i] == '1' && text[i + 1] >= '3' && text[i + 1] <= '9') {
      changed = true;
      out->append(text.substr(copied, i - copied));
      out->append("<phone>");
      copied = j;
    }
    i = j;
  }
  if (!changed) return false;
  out->append(text.substr(copied));
  return true;
}

bool maskIPv4To(std::string_view text, std::string* out);

}  // namespace

bool wordDotBoundaryOK(std::string_view text, size_t begin, size_t end) {
  auto bad = [](char c) { return c == '.' || c == '_' || IsDigit(c) || IsAlpha(c); };
  if (begin > 0 && bad(text[begin - 1])) return false;
  if (end < text.size() && bad(text[end])) return false;
  return true;
}

bool netmaskIP(std::string_view ip) {
  int parts = 0;
  size_t i = 0;
  while (i <= ip.size()) {
    size_t j = ip.find('.', i);
    if (j == std::string_view::npos) j = ip.size();
    std::string_view part = ip.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

namespace {

// The next match of "\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}" at or after `from`, as the pattern finds it
// (leftmost start; there each of the first three numbers is its whole run of digits, which must be 1
// to 3 long and followed by "."; the last takes up to 3 digits).
bool NextIPv4(std::string_view t, size_t from, size_t* begin, size_t* end) {
  const size_t n = t.size();
  for (size_t s = from; s < n; ++s) {
    if (!IsDigit(t[s])) continue;
    size_t p = s;
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      size_t r = p;
      while (r < n && r - p < 4 && IsDigit(t[r])) ++r;
      ok = r > p && r - p <= 3 && r < n && t[r] == '.';
      p = r + 1;
    }
    if (!ok || p >= n || !IsDigit(t[p])) continue;
    size_t r = p;
    while (r < n && r - p < 3 && IsDigit(t[r])) ++r;
    *begin = s;
    *end = r;
    return true;
  }
  return false;
}

// maskIPv4 appending to *out; false (and *out untouched) when nothing is masked.
bool maskIPv4To(std::string_view text, std::string* out) {
  if (!HasDigitDotDigit(text)) return false;
  size_t copied = 0, pos = 0, b = 0, e = 0;
  bool changed = false;
  while (NextIPv4(text, pos, &b, &e)) {
    const std::string_view ip = text.substr(b, e - b);
    if (wordDotBoundaryOK(text, b, e) && netmaskIP(ip)) {
      if (!changed) out->reserve(out->size() + text.size());
      changed = true;
      out->append(text.substr(copied, b - copied));
      out->append(ip.substr(0, ip.rfind('.') + 1));
      out->push_back('*');
      copied = e;
    }
    pos = e;
  }
  if (!changed) return false;
  out->append(text.substr(copied));
  return true;
}

}  // namespace

std::string maskPhone(std::string_view text) {
  std::string out;
  if (!maskPhoneTo(text, &out)) return std::string(text);
  return out;
}

std::string maskIPv4(std::string_view text) {
  std::string out;
  if (!maskIPv4To(text, &out)) return std::string(text);
  return out;
}

std::string redactLogText(std::string_view text) { return redactLogTextSteps(text, kRedactAll); }

void appendRedactedLogText(std::string& out, std::string_view text, unsigned steps) {
  using Step = bool (*)(std::string_view, std::string*);
  // The steps after RedactSensitive, in their order.
  static constexpr std::pair<unsigned, Step> kSteps[] = {
      {kRedactWindowsUser, maskWindowsUserTo}, {kRedactHome, maskHomeTo}, {kRedactEmail, maskEmailTo},
      {kRedactPhone, maskPhoneTo},             {kRedactIPv4, maskIPv4To},
  };
  if (text.empty()) return;
  std::string owned;  // the text so far when a step changed it
  std::string_view cur = text;
  if (steps & kRedactSensitive) {
    owned = foundation::RedactSensitive(text);
    cur = owned;
  }
  unsigned left = steps & ~static_cast<unsigned>(kRedactSensitive);
  for (const auto& [bit, step] : kSteps) {
    if (!(left & bit)) continue;
    left &= ~bit;
    if (left == 0) {
      // The last step writes straight to `out`.
      if (!step(cur, &out)) out.append(cur);
      return;
    }
    std::string next;
    if (step(cur, &next)) {
      owned = std::move(next);
      cur = owned;
    }
  }
  out.append(cur);
}

std::string redactLogTextSteps(std::string_view text, unsigned steps) {
  std::string out;
  appendRedactedLogText(out, text, steps);
  return out;
}

}  // namespace pelora::market
