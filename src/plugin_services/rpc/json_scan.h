// Quick reading of the JSON that the plugin RPC carries, for the large requests (a batch of text
// chunks is about a megabyte): one pass over the bytes instead of the JSON library's character-by-
// character lexer, twice.
//
// Each quick reader covers the common forms and gives up on the rest, and the callers then use the
// JSON library for the answer; so the results are always the library's: a quick reader never
// accepts what the library refuses, nor reads a value differently.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelora::plugin_services {

// The place of the first quote, backslash or control character in s from j on (s.size() when none):
// where a string's plain run of bytes ends. Inline, as the readers call it once per string.
inline size_t NextQuoteBackslashOrControl(std::string_view s, size_t j) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i look = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(look)); mask != 0)
      return j + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (j < n && p[j] != '"' && p[j] != '\\' && static_cast<unsigned char>(p[j]) >= 0x20) ++j;
  return j;
}

// The end (one past the closing quote) of the JSON string starting at s[i] == '"', its text appended
// to `out` when given. Nullopt, with `out` in an unspecified state, when the string is not certainly
// valid and read alike by the JSON library (bytes that are not UTF-8, raw control characters, an
// escape of half a surrogate pair, no closing quote).
std::optional<size_t> ScanJsonString(std::string_view s, size_t i, std::string* out);

// ScanJsonString for a string inside a text the JSON library accepts (AcceptJson said so): the same
// end and text, found by looking only for the closing quote and the escapes.
std::optional<size_t> ScanAcceptedJsonString(std::string_view s, size_t i, std::string* out);

// True when `s` is well-formed UTF-8 (no overlong form, surrogate, code point past U+10FFFF or
// unfinished character), as the JSON library reads the bytes of a string; false also where that is
// not known (a processor without AVX2), so false says nothing.
bool KnownWellFormedUtf8(std::string_view s);

// KnownWellFormedUtf8(s), and from the same pass over the bytes, the place of every quote,
// backslash and control character of s: bit j % 64 of marks[j / 64] is set exactly where
// NextQuoteBackslashOrControl would stop at s[j]. `marks` has room for (s.size() + 63) / 64 words,
// all written here; they mean nothing when the answer is false.
bool KnownWellFormedUtf8Marking(std::string_view s, uint64_t* marks);

// NextQuoteBackslashOrControl(s, j) from the marks of s (KnownWellFormedUtf8Marking), `base` being
// where s starts in the marked text.
inline size_t NextMarked(const uint64_t* marks, size_t base, size_t n, size_t j) {
  if (j >= n) return n;
  size_t at = base + j;
  size_t word = at / 64;
  uint64_t bits = marks[word] >> (at % 64);
  if (bits != 0) return std::min(n, j + static_cast<size_t>(__builtin_ctzll(bits)));
  const size_t last = (base + n - 1) / 64;
  while (++word <= last) {
    if (marks[word] != 0) return std::min(n, word * 64 + static_cast<size_t>(__builtin_ctzll(marks[word])) - base);
  }
  return n;
}

// True only when `text` is certainly one JSON value (white space around it allowed) that the JSON
// library accepts. False means "not known": numbers with an exponent or of more than 300 digits, a
// leading byte-order mark, and anything ScanJsonString gives up on are left to the library.
bool QuickValidJson(std::string_view text);

// Exactly nlohmann::json::accept(text), quick for the common forms, and holding no copy of any
// string of the text whatever its form.
bool AcceptJson(std::string_view text);

// AcceptJson(text), and in the same walk, when the text is an object, each of its members in order:
// the key's text and the value's bytes (as they stand, white space around them left out). The
// members seen before a false answer mean nothing.
using MemberVisitor = std::function<void(std::string_view key, std::string_view raw)>;
bool AcceptJsonMembers(std::string_view text, const MemberVisitor* visit);

}  // namespace pelora::plugin_services
