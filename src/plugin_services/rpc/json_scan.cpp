#include "plugin_services/rpc/json_scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PELORA_SCAN_AVX2 1
#endif

#include <nlohmann/json.hpp>

#include "runtime/json_escape.h"

namespace pelora::plugin_services {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of `w` is zero (exact as a yes/no answer).
constexpr uint64_t HasZero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Eight bytes of a string that need no look: ASCII, no quote, backslash or control character.
bool PlainBlock(uint64_t w) {
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // some byte < 0x20 (or >= 0x80)
  return ((w & kHighs) | control | HasZero(w ^ (kOnes * '"')) | HasZero(w ^ (kOnes * '\\'))) == 0;
}

// A byte of a string that needs no look.
bool PlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte at or after s[i] that needs a look (a quote, a backslash, a control character or a
// byte of a non-ASCII character), or the end. Paths mix ASCII with CJK, so a block holding one such
// byte is not read byte by byte up to it: the block's mask points at it.
size_t NextToLookAt(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: the bytes >= 0x80 are below 0x20 as well.
    const __m128i look =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(look));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  uint64_t w;
  while (i + 8 <= n && (std::memcpy(&w, p + i, 8), PlainBlock(w))) i += 8;
  while (i < n && PlainByte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// A three-byte character at p[i] whose lead byte needs no range check of its second byte (E1..EC,
// EE..EF: no overlong form, no surrogate), as most CJK characters are.
bool PlainThreeByte(const char* p, size_t i, size_t n) {
  if (i + 2 >= n) return false;
  const auto b = static_cast<unsigned char>(p[i]);
  return ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80 &&
         (static_cast<unsigned char>(p[i + 2]) & 0xC0) == 0x80;
}

bool Cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// The length of the well-formed UTF-8 character at p[0] (its lead byte is >= 0x80), 0 when the bytes
// are not one (overlong forms, surrogates and code points past U+10FFFF included), as the JSON
// library checks them.
size_t Utf8Length(const unsigned char* p, size_t avail) {
  const unsigned char b = p[0];
  if (b >= 0xC2 && b <= 0xDF) return avail >= 2 && Cont(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return Cont(p[1], lo, hi) && Cont(p[2]) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return Cont(p[1], lo, hi) && Cont(p[2]) && Cont(p[3]) ? 4 : 0;
  }
  return 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number without exponent and of at most 300 digits (so that it is finite as a double), advancing
// `i` past it; false when it is not one.
bool ScanNumber(std::string_view s, size_t& i) {
  const size_t n = s.size();
  size_t j = i;
  if (j < n && s[j] == '-') ++j;
  if (j >= n || !IsDigit(s[j])) return false;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < n && IsDigit(s[j])) ++j;
  }
  if (j < n && s[j] == '.') {
    ++j;
    if (j >= n || !IsDigit(s[j])) return false;
    while (j < n && IsDigit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) return false;
  if (j - i > 300) return false;
  i = j;
  return true;
}

std::optional<size_t> SkipWellFormedString(std::string_view s, size_t i);

// A member's key and its colon at s[i], advancing `i` to the value.
bool ScanKey(std::string_view s, size_t& i, bool well_formed) {
  if (i >= s.size() || s[i] != '"') return false;
  const auto end = well_formed ? SkipWellFormedString(s, i) : ScanJsonString(s, i, nullptr);
  if (!end) return false;
  i = SkipSpace(s, *end);
  if (i >= s.size() || s[i] != ':') return false;
  i = SkipSpace(s, i + 1);
  return true;
}

// The escape at s[i] == '\\', its character appended to `out` when given; the index past it, nullopt
// when the library would refuse it or read it otherwise (half a surrogate pair).
std::optional<size_t> ReadEscape(std::string_view s, size_t i, std::string* out) {
  const json::Escape esc = json::ReadEscape(s, i);
  if (!esc.ok || json::IsSurrogate(esc.cp)) return std::nullopt;
  if (out) {
    char utf8[4];
    out->append(utf8, json::PutUtf8(esc.cp, utf8));
  }
  return esc.end;
}

}  // namespace

std::optional<size_t> ScanJsonString(std::string_view s, size_t i, std::string* out) {
  const size_t n = s.size();
  const char* p = s.data();
  if (i >= n || p[i] != '"') return std::nullopt;
  ++i;
  size_t run = i;  // first byte not yet appended
  while (i < n) {
    i = NextToLookAt(p, i, n);
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(p[i]);
    if (b >= 0x80) {
      // Most text here is CJK: a lead byte E1..EC or EE..EF with two continuation bytes, often
      // several in a row.
      if (PlainThreeByte(p, i, n)) {
        i += 3;
        while (PlainThreeByte(p, i, n)) i += 3;
        continue;
      }
      const size_t len = Utf8Length(reinterpret_cast<const unsigned char*>(p + i), n - i);
      if (len == 0) return std::nullopt;
      i += len;
      continue;
    }
    if (b == '"') {
      if (out) out->append(p + run, i - run);
      return i + 1;
    }
    if (b < 0x20) return std::nullopt;
    if (b != '\\') {
      ++i;
      continue;
    }
    if (out) out->append(p + run, i - run);
    const auto next = ReadEscape(s, i, out);
    if (!next) return std::nullopt;
    i = *next;
    run = i;
  }
  return std::nullopt;
}

std::optional<size_t> ScanAcceptedJsonString(std::string_view s, size_t i, std::string* out) {
  const size_t n = s.size();
  const char* p = s.data();
  if (i >= n || p[i] != '"') return std::nullopt;
  ++i;
  size_t run = i;  // first byte not yet appended
  while (i < n) {
    // The text is known good: only a quote or a backslash needs a look, whatever the other bytes are.
    uint64_t w;
    while (i + 8 <= n && (std::memcpy(&w, p + i, 8), (HasZero(w ^ (kOnes * '"')) | HasZero(w ^ (kOnes * '\\'))) == 0)) {
      i += 8;
    }
    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
    if (i >= n) break;
    if (out) out->append(p + run, i - run);
    if (p[i] == '"') return i + 1;
    const auto next = ReadEscape(s, i, out);
    if (!next) return std::nullopt;
    i = *next;
    run = i;
  }
  return std::nullopt;
}

namespace {

#ifdef PELORA_SCAN_AVX2
// Classes of a byte pair (previous byte, byte) that cannot occur in well-formed UTF-8 (the range
// tables of Keiser and Lemire, "Validating UTF-8 in less than one instruction per byte").
constexpr uint8_t kTooShort = 1 << 0;   // 11______ followed by 0_______ or 11______
constexpr uint8_t kTooLong = 1 << 1;    // 0_______ followed by 10______
constexpr uint8_t kOverlong3 = 1 << 2;  // 11100000 100_____
constexpr uint8_t kTooLarge = 1 << 3;   // 11110100 1001____ and above
constexpr uint8_t kSurrogate = 1 << 4;  // 11101101 101_____
constexpr uint8_t kOverlong2 = 1 << 5;  // 1100000_ 10______
constexpr uint8_t kTooLarge1000 = 1 << 6;  // 11110101 1000____ and above
constexpr uint8_t kOverlong4 = 1 << 6;  // 11110000 1000____
constexpr uint8_t kTwoConts = 1 << 7;   // 10______ 10______ (allowed as a third or fourth byte)
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i Table16(const uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// The 32 bytes ending `N` bytes before `in` ends, taken from `prev` and `in`.
template <int N>
__attribute__((target("avx2"))) inline __m256i Prev(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

// How many leading bytes of p[0, n) are known to be well-formed UTF-8, in whole blocks of 32 and
// ending on a character boundary; less (down to 0) when a block holds a fault. With kMark, each
// block passed also gets its quote, backslash and control marks, one bit a byte, in marks[block]
// (the same loads serve both), and `*passed` is where the blocks passed end.
template <bool kMark>
__attribute__((target("avx2"))) size_t WellFormedPrefixAvx2(const char* p, size_t n, char* marks = nullptr,
                                                            size_t* passed = nullptr) {
  static constexpr uint8_t kByte1High[16] = {
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      kCarry | kOverlong2,
      kCarry,
      kCarry,
      kCarry | kTooLarge,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000};
  static constexpr uint8_t kByte2High[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort};
  const __m256i byte1_high = Table16(kByte1High);
  const __m256i byte1_low = Table16(kByte1Low);
  const __m256i byte2_high = Table16(kByte2High);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i third_min = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_min = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  __m256i prev = _mm256_setzero_si256();  // as if ASCII came before
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if constexpr (kMark) {
      const __m256i look = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(in, quote), _mm256_cmpeq_epi8(in, backslash)),
                                           _mm256_cmpeq_epi8(_mm256_min_epu8(in, control_max), in));
      const auto half = static_cast<uint32_t>(_mm256_movemask_epi8(look));
      std::memcpy(marks, &half, sizeof half);
      marks += sizeof half;
    }
    // A block of ASCII after one of ASCII holds no fault; one after a character that ends in it is
    // checked whole, which also finds a character the previous block left unfinished.
    if (!_mm256_testz_si256(in, high_bit) || !_mm256_testz_si256(prev, high_bit)) {
      const __m256i prev1 = Prev<1>(in, prev);
      const __m256i prev2 = Prev<2>(in, prev);
      const __m256i prev3 = Prev<3>(in, prev);
      const __m256i sc = _mm256_and_si256(
          _mm256_and_si256(_mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
                           _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, low_nibble))),
          _mm256_shuffle_epi8(byte2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low_nibble)));
      const __m256i must23 = _mm256_and_si256(
          _mm256_or_si256(_mm256_subs_epu8(prev2, third_min), _mm256_subs_epu8(prev3, fourth_min)), high_bit);
      const __m256i bad = _mm256_xor_si256(must23, sc);
      if (!_mm256_testz_si256(bad, bad)) break;
    }
    prev = in;
  }
  if constexpr (kMark) *passed = i;
  // The blocks passed may end inside a character, or on one the next block would have found
  // unfinished: the last character that starts in them is left to the caller.
  size_t end = i;
  while (end > 0 && (static_cast<unsigned char>(p[end - 1]) & 0xC0) == 0x80) --end;
  if (end > 0 && static_cast<unsigned char>(p[end - 1]) >= 0xC0) --end;
  return end;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

namespace {

#ifdef PELORA_SCAN_AVX2
// Whether p[i, n) is well-formed UTF-8, one character at a time.
bool WellFormedTail(const char* p, size_t i, size_t n) {
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8Length(reinterpret_cast<const unsigned char*>(p + i), n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
#endif

}  // namespace

bool KnownWellFormedUtf8Marking(std::string_view s, uint64_t* marks) {
#ifdef PELORA_SCAN_AVX2
  if (!HasAvx2()) return false;
  const char* p = s.data();
  const size_t n = s.size();
  // Each block passed writes its own half word (x86 is little-endian); the rest is marked byte by
  // byte, over halves cleared first.
  auto* bytes = reinterpret_cast<char*>(marks);
  size_t passed = 0;
  const size_t end = WellFormedPrefixAvx2<true>(p, n, bytes, &passed);
  std::memset(bytes + passed / 8, 0, (n + 63) / 64 * 8 - passed / 8);
  for (size_t j = passed; j < n; ++j) {
    const auto b = static_cast<unsigned char>(p[j]);
    if (b == '"' || b == '\\' || b < 0x20) marks[j / 64] |= uint64_t{1} << (j % 64);
  }
  return WellFormedTail(p, end, n);
#else
  (void)s;
  (void)marks;
  return false;
#endif
}

bool KnownWellFormedUtf8(std::string_view s) {
#ifdef PELORA_SCAN_AVX2
  if (!HasAvx2()) return false;
  const char* p = s.data();
  const size_t n = s.size();
  return WellFormedTail(p, WellFormedPrefixAvx2<false>(p, n), n);
#else
  (void)s;
  return false;
#endif
}

namespace {

// ScanJsonString(s, i, nullptr) for a text known to be well-formed UTF-8: the bytes of a character
// above ASCII are never a quote, a backslash or a control character, so they need no look, and a
// string without escapes (nearly all) is passed 16 bytes at a time to its closing quote.
std::optional<size_t> SkipWellFormedString(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char* p = s.data();
  const size_t j = NextQuoteBackslashOrControl(s, i + 1);
  if (j >= n || static_cast<unsigned char>(p[j]) < 0x20) return std::nullopt;
  if (p[j] == '"') return j + 1;
  return ScanJsonString(s, i, nullptr);  // an escape: read the whole string the full way
}

// The characters a number's token can hold; any of them right after a number makes the text invalid
// wherever it stands, so the token read this way is the library's whenever the text is valid.
bool InNumber(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The walk of QuickValidJson. With `exact`, the few forms the walk does not decide itself are
// decided as the library decides them, without its reading any string: a number with an exponent or
// of many digits is given to the library alone, and a NUL byte after the value ends the text, as the
// library's reader takes it.
// With `well_formed`, the text is known to be well-formed UTF-8 (KnownWellFormedUtf8).
bool ScanText(std::string_view s, bool exact, const MemberVisitor* visit, bool well_formed) {
  const size_t n = s.size();
  std::vector<char> open;  // '{' or '[' of each container entered
  size_t i = SkipSpace(s, 0);
  bool want_value = true;
  // The member of the outermost object being read, for `visit`.
  std::string key;
  size_t value_start = std::string_view::npos;
  auto member_key = [&](size_t at) {
    const size_t key_start = at;
    if (!ScanKey(s, i, well_formed)) return false;
    if (visit != nullptr && open.size() == 1 && open[0] == '{') {
      key.clear();
      (void)ScanJsonString(s, key_start, &key);
      value_start = i;
    }
    return true;
  };
  // A value has ended at i: a member's value when it stands directly in the outermost object.
  auto value_ended = [&] {
    if (value_start == std::string_view::npos || open.size() != 1) return;
    (*visit)(key, s.substr(value_start, i - value_start));
    value_start = std::string_view::npos;
  };
  for (;;) {
    if (want_value) {
      if (i >= n) return false;
      const char c = s[i];
      if (c == '{' || c == '[') {
        i = SkipSpace(s, i + 1);
        if (i < n && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
          want_value = false;
          value_ended();
          continue;
        }
        open.push_back(c);
        if (c == '{' && !member_key(i)) return false;
        continue;
      }
      if (c == '"') {
        const auto end = well_formed ? SkipWellFormedString(s, i) : ScanJsonString(s, i, nullptr);
        if (!end) return false;
        i = *end;
      } else if (c == '-' || IsDigit(c)) {
        if (!ScanNumber(s, i)) {
          if (!exact) return false;
          size_t end = i;
          while (end < n && InNumber(s[end])) ++end;
          if (!nlohmann::json::accept(s.substr(i, end - i))) return false;
          i = end;
        }
      } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        i += 5;
      } else {
        return false;
      }
      want_value = false;
      value_ended();
      continue;
    }
    i = SkipSpace(s, i);
    if (open.empty()) return i == n || (exact && s[i] == '\0');
    if (i >= n) return false;
    const char c = s[i];
    if (c == ',') {
      i = SkipSpace(s, i + 1);
      if (open.back() == '{' && !member_key(i)) return false;
      want_value = true;
      continue;
    }
    if (c != (open.back() == '{' ? '}' : ']')) return false;
    open.pop_back();
    ++i;
    value_ended();
  }
}

}  // namespace

bool QuickValidJson(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) == 0xEF) return false;  // a byte-order mark, which the library skips
  return ScanText(s, false, nullptr, false);
}

// The library's own check keeps a copy of the longest string it meets; this one keeps none.
bool AcceptJson(std::string_view text) { return AcceptJsonMembers(text, nullptr); }

bool AcceptJsonMembers(std::string_view text, const MemberVisitor* visit) {
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    if (!text.starts_with("\xEF\xBB\xBF")) return false;  // the library reads a byte-order mark whole or refuses
    text.remove_prefix(3);
  }
  // One vector pass over the whole text for its UTF-8 lets the walk look at a string's bytes only
  // for its quote and escapes; a text that is not known good is walked the full way.
  return ScanText(text, true, visit, KnownWellFormedUtf8(text));
}

}  // namespace pelora::plugin_services
