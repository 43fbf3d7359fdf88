// The escapes of a JSON string, read in one place for every reader of JSON text in the program.
//
// ReadEscape reads one escape (\" \\ \/ \b \f \n \r \t \uXXXX, and a surrogate pair written as two
// \u escapes) and gives its character; what a half of a pair standing alone means is the caller's
// to decide, as readers differ there: the plugin RPC's quick reader gives such a string up to the
// JSON library, the page's reader turns \udc80..\udcff back into bytes (see json_bytes.h).
//
// Pure inline functions, for the readers' inner loops; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelora::json {

// What one escape reads as.
struct Escape {
  // Whether the escape is well formed. When not, `end` is the index of the byte the reading stopped
  // at (the one an error message names).
  bool ok = false;
  // The character; a surrogate (D800..DFFF) when the escape is half a pair standing alone: a low
  // half, or a high half not followed by a \u escape of a low half.
  char32_t cp = 0;
  // Past the escape, past both halves of a pair.
  size_t end = 0;
};

inline constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

namespace escape_detail {

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i]; -1 when they are not (also when the text ends before them).
inline int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace escape_detail

// The escape whose backslash is at s[at]. A pair's low half is looked for only within `s`: a caller
// that knows where the string ends passes the text up to there.
//   - An unknown letter after the backslash, or none: not ok, stopped past the letter (or at it).
//   - \u with fewer than four hex digits: not ok, stopped at the first digit's place.
//   - A high half followed by \u and fewer than four hex digits: not ok, stopped at those digits.
inline Escape ReadEscape(std::string_view s, size_t at) {
  if (at + 1 >= s.size()) return {false, 0, at + 1};
  char32_t plain = 0;
  switch (s[at + 1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return {false, 0, at + 2};
  }
  if (plain != 0) return {true, plain, at + 2};
  const int32_t cp = escape_detail::Hex4(s, at + 2);
  if (cp < 0) return {false, 0, at + 2};
  const size_t past = at + 6;
  if (cp < 0xD800 || cp > 0xDBFF) return {true, static_cast<char32_t>(cp), past};
  if (past + 6 > s.size() || s[past] != '\\' || s[past + 1] != 'u') return {true, static_cast<char32_t>(cp), past};
  const int32_t low = escape_detail::Hex4(s, past + 2);
  if (low < 0) return {false, 0, past + 2};
  if (low < 0xDC00 || low > 0xDFFF) return {true, static_cast<char32_t>(cp), past};  // the next escape stands alone
  return {true, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)), past + 6};
}

// Writes the character `c` (at most U+10FFFF, not a surrogate) as UTF-8 to `buf`; the bytes written.
inline size_t PutUtf8(char32_t c, char* buf) {
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace pelora::json
