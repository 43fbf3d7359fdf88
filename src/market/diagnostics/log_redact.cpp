// Redaction of one log line before it leaves the machine.
//
// The e-mail and IPv4 patterns are compiled once and run only when the line holds a literal they
// cannot match without. The user-folder and mobile-number rules are scans that give exactly what
// their patterns give (tests/market/log_filter_test.cpp holds them against the patterns).
#include <re2/re2.h>

#include <cstring>

#include "foundation/log/logger.h"
#include "market/diagnostics/log_filter.h"

namespace pelora::market {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Patterns {
  RE2 email;
  RE2 ipv4;

  static RE2::Options Opts() {
    // Byte semantics: a name is cut only where the patterns say, whatever bytes the line holds.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : email(R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", Opts()),
        ipv4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})", Opts()) {}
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

// "${1}<user>" for every match of "(/(?:home|Users)/)[^/\r\n:]+": the scan gives what the pattern
// gives (leftmost, non-overlapping, the name as long as it goes).
std::string maskHome(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t p = text.find('/'); p != std::string_view::npos && p < text.size(); p = text.find('/', p + 1)) {
    size_t prefix = 0;
    if (text.substr(p, 6) == "/home/") prefix = 6;
    else if (text.substr(p, 7) == "/Users/") prefix = 7;
    if (prefix == 0) continue;
    size_t e = p + prefix;
    while (e < text.size() && text[e] != '/' && text[e] != '\r' && text[e] != '\n' && text[e] != ':') ++e;
    if (e == p + prefix) continue;  // no name
    out.append(text.substr(copied, p + prefix - copied));
    out.append("<user>");
    copied = e;
    p = e - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// "${1}<user>" for every match of "(?i)([A-Za-z]:\\Users\\)[^\\/\r\n:]+", found the same way.
std::string maskWindowsUser(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t c = text.find(":\\"); c != std::string_view::npos; c = text.find(":\\", c + 1)) {
    if (c == 0 || c < copied + 1 || !IsAlpha(text[c - 1])) continue;
    const size_t p = c - 1;
    if (text.size() < p + 9 || !HasCaseless(text.substr(p + 3, 5), "users") || text[p + 8] != '\\') continue;
    size_t e = p + 9;
    while (e < text.size() && text[e] != '\\' && text[e] != '/' && text[e] != '\r' && text[e] != '\n' && text[e] != ':') ++e;
    if (e == p + 9) continue;
    out.append(text.substr(copied, p + 9 - copied));
    out.append("<user>");
    copied = e;
    c = e - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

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

std::string maskPhone(std::string_view text) {
  // Within a run of digits the pattern "1[3-9]\d{9}" can only match untouched by another digit when
  // the run is exactly those eleven digits.
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (!IsDigit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j - i == 11 && text[i] == '1' && text[i + 1] >= '3' && text[i + 1] <= '9') {
      if (out.empty()) out.reserve(text.size());
      out.append(text.substr(copied, i - copied));
      out.append("<phone>");
      copied = j;
    }
    i = j;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string maskIPv4(std::string_view text) {
  if (!HasDigitDotDigit(text)) return std::string(text);
  const RE2& re = ThePatterns().ipv4;
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t b = static_cast<size_t>(m.data() - text.data());
    const size_t e = b + m.size();
    std::string_view ip = text.substr(b, e - b);
    if (wordDotBoundaryOK(text, b, e) && netmaskIP(ip)) {
      out.append(text.substr(copied, b - copied));
      out.append(ip.substr(0, ip.rfind('.') + 1));
      out.push_back('*');
      copied = e;
    }
    pos = e > b ? e : e + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string redactLogText(std::string_view text) { return redactLogTextSteps(text, kRedactAll); }

std::string redactLogTextSteps(std::string_view text, unsigned steps) {
  if (text.empty()) return std::string();
  std::string s = (steps & kRedactSensitive) ? foundation::RedactSensitive(text) : std::string(text);
  const Patterns& p = ThePatterns();
  if (steps & kRedactWindowsUser) s = maskWindowsUser(s);
  if (steps & kRedactHome) s = maskHome(s);
  if ((steps & kRedactEmail) && s.find('@') != std::string::npos) RE2::GlobalReplace(&s, p.email, "<email>");
  if (steps & kRedactPhone) s = maskPhone(s);
  if (steps & kRedactIPv4) s = maskIPv4(s);
  return s;
}

}  // namespace pelora::market
