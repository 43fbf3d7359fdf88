/*
 * Turns durations, strings and wall-clock times into text. Durations are built from the last
 * character to the first, because dividing by ten yields the lowest digit first, and the finished
 * buffer is reversed once. Quoting walks the input rune by rune and copies each one raw or escapes
 * it. Timestamps are split into whole seconds, broken down by the C library, and a fraction that
 * is printed apart; a failed breakdown gives an empty string instead of an error. Nothing is kept
 * between calls.
 */
#include "runtime/format.h"

#include <unicode/uchar.h>

#include <ctime>

#include <fmt/format.h>

#include "runtime/text.h"

namespace pelora::format {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the fraction of v/10^prec into `out` (built backwards), dropping trailing zeros, and
// answers the integer part.
uint64_t AppendFracReversed(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Once a non-zero digit is seen, later zeros count: 1050 with prec 3 skips the last 0, then
    // pushes 5, 0 and the point, which reads ".05" when reversed, and 1 is returned.
    print = print || digit != 0;
    if (print) out.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

void AppendIntReversed(std::string& out, uint64_t v) {
  // The loop below writes nothing for zero, yet "2m0s" and "0.5" style output needs the digit.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  while (v > 0) {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// Printable for Quote: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t c) {
  // Latin-1 is settled without ICU; the no-break space (0xA0) and the soft hyphen (0xAD) count as
  // not printable, so Quote escapes them.
  if (c <= 0xFF) {
    if (c >= 0x20 && c <= 0x7E) return true;
    if (c >= 0xA1 && c <= 0xFF) return c != 0xAD;
    return false;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` nibbles, highest first and zero-padded; bits above them are dropped, so
// the caller picks a width that holds `v`.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

// Flooring, not truncating, keeps times before 1970 in the right second: half a second before the
// epoch belongs to second -1. localtime_r fills the caller's `tm`, so threads share no result
// buffer.
bool LocalTm(WallTime t, std::tm& tm) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  return localtime_r(&secs, &tm) != nullptr;
}

}  // namespace

// Below one second a single unit is chosen and `prec` is the number of decimal digits between it
// and a nanosecond: 1500 gives prec 3 and "1.5µs". From one second up, 62500000000 leaves 62 after
// the fraction, then 62 % 60 = 2 and 62 / 60 = 1, giving "1m2.5s". Hours are not split into days.
std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;  // two's complement magnitude, correct for the minimum value too

  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  std::string r;  // built backwards
  if (u < kSecond) {
    int prec = 0;
    // Returns before a sub-second unit is picked, which would otherwise make it "0ns".
    if (u == 0) return "0s";
    r.push_back('s');
    if (u < kMicro) {
      prec = 0;
      r.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      r.append("\xB5\xC2");  // "µ" (U+00B5), reversed
    } else {
      prec = 6;
      r.push_back('m');
    }
    u = AppendFracReversed(r, u, prec);
    AppendIntReversed(r, u);
  } else {
    r.push_back('s');
    u = AppendFracReversed(r, u, 9);
    AppendIntReversed(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      AppendIntReversed(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        AppendIntReversed(r, u);
      }
    }
  }
  if (neg) r.push_back('-');
  return std::string(r.rbegin(), r.rend());
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [c, n] = text::DecodeRune(s);
    // Size 1 tells an undecodable byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied as a printable symbol.
    if (n == 1 && c == text::kReplacementChar) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view raw = s.substr(0, n);
    // `raw` still points into the caller's text, so moving `s` on before the branches is fine and
    // every path below makes progress.
    s.remove_prefix(n);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.append(raw);
      continue;
    }
    if (IsPrint(c)) {
      out.append(raw);
      continue;
    }
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < ' ' || c == 0x7F) {
          out.append("\\x");
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          AppendHex(out, c, 4);
        } else {
          out.append("\\U");
          AppendHex(out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatRFC3339Local(WallTime t) {
  std::tm tm{};
  if (!LocalTm(t, tm)) return {};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Seconds east of UTC; 19800 gives 19800 / 3600 = 5 and 330 % 60 = 30, so "+05:30".
  long off = tm.tm_gmtoff;
  if (off / 60 == 0) {
    out.push_back('Z');
    return out;
  }
  // The sign is taken first so that the divisions below work on a positive offset and neither
  // field prints its own minus.
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  return out;
}

std::string FormatRFC3339NanoLocal(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = FormatRFC3339Local(WallTime(std::chrono::duration_cast<WallTime::duration>(secs.time_since_epoch())));
  // The date and time take 19 characters, so the fraction goes in right before the zone. The size
  // check also catches the empty string of a failed conversion, on which insert would throw.
  if (nanos == 0 || out.size() < 19) return out;
  std::string frac = fmt::format(".{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  out.insert(19, frac);
  return out;
}

std::string FormatRFC3339NanoUTC(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return {};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out.push_back('Z');
  return out;
}

std::string FormatLocal(WallTime t, const char* format) {
  std::tm tm{};
  if (!LocalTm(t, tm)) return {};
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit in `buf`, so an overlong result
  // comes back empty, not cut short.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string LocalDate(WallTime t) { return FormatLocal(t, "%Y-%m-%d"); }

}  // namespace pelora::format
