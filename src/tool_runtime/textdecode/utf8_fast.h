// A fast path for walking UTF-8 text character by character in the hot loops of the notes tool:
// the common one-, two- and three-byte forms are decoded inline; everything else (four-byte forms,
// invalid bytes) goes through text::DecodeRune, so results match it exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "runtime/text.h"

namespace pelora::tool_runtime::textdecode {

// The character at `s[i]` and its length in bytes (at least 1); an invalid byte is U+FFFD of length 1.
inline char32_t NextRune(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 < 0xE0 && left >= 2 && (p[1] & 0xC0) == 0x80) {
    *len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      *len = 3;
      return c;
    }
  }
  auto [c, n] = text::DecodeRune(s.substr(i));
  *len = std::max<size_t>(1, n);
  return c;
}

}  // namespace pelora::tool_runtime::textdecode
