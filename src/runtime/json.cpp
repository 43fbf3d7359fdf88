#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/json_accept.h"
#include "runtime/json_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "runtime/text.h"

namespace pelora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDepth = 10000;

// ASCII bytes written as they are (with and without HTML escaping).
struct SafeTables {
  bool plain[128];
  bool html[128];
  constexpr SafeTables() : plain(), html() {
    for (int c = 0; c < 128; ++c) {
      plain[c] = c >= 0x20 && c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTables kSafe;

void AppendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
    }
  }
}

// ---- the serializer, for both object flavours ----

struct Style {
  bool escape_html = true;
  bool keep_bytes = false;  // bytes that are not UTF-8 as \udcXX instead of \ufffd
  std::string_view indent;  // empty: compact
};

void AppendStringWith(std::string& out, std::string_view s, bool escape_html, bool keep_bytes);

template <class J>
void Write(std::string& out, const J& v, const Style& st, int depth);

void Newline(std::string& out, const Style& st, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out.append(st.indent);
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class J>
void Write(std::string& out, const J& v, const Style& st, int depth) {
  const bool pretty = !st.indent.empty();
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get_ref<const typename J::boolean_t&>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      AppendInt(out, v.template get_ref<const typename J::number_integer_t&>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      AppendUint(out, v.template get_ref<const typename J::number_unsigned_t&>());
      return;
    case nlohmann::detail::value_t::number_float:
      AppendDouble(out, v.template get_ref<const typename J::number_float_t&>());
      return;
    case nlohmann::detail::value_t::string:
      AppendStringWith(out, v.template get_ref<const typename J::string_t&>(), st.escape_html, st.keep_bytes);
      return;
    case nlohmann::detail::value_t::binary:
      // A byte string is written as base64 text.
      AppendBase64(out, v.template get_ref<const typename J::binary_t&>());
      return;
    case nlohmann::detail::value_t::array: {
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, st, depth + 1);
        Write(out, item, st, depth + 1);
      }
      if (pretty && !arr.empty()) Newline(out, st, depth);
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, item] : obj) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, st, depth + 1);
        AppendStringWith(out, key, st.escape_html, st.keep_bytes);
        out += pretty ? ": " : ":";
        Write(out, item, st, depth + 1);
      }
      if (pretty && !obj.empty()) Newline(out, st, depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string DumpWith(const J& v, const Style& st) {
  std::string out;
  Write(out, v, st, 0);
  return out;
}

// Refuses nesting deeper than kMaxDepth before the text reaches the parser, so that nothing built
// from outside input can exhaust the stack of the recursive code that later walks the value.
bool DepthWithinLimit(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

constexpr size_t kMaxParseErrorBytes = 256;

std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  // Drop nlohmann's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // nlohmann quotes the token it last read, which in a hostile text is the text itself.
  return "invalid JSON: " + text::Excerpt(what, kMaxParseErrorBytes);
}

std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: return "binary";
    default: return "number";
  }
}

}  // namespace

std::string Described(const nlohmann::json& v) {
  if (v.is_number()) return "the number " + Dump(v);
  const std::string_view name = TypeName(v);
  const bool vowel = name == "array" || name == "object";
  return std::string(vowel ? "an " : "a ") + std::string(name);
}

Error MismatchError(std::string_view record, std::string_view key, std::string_view want,
                    const nlohmann::json& got) {
  if (key.empty()) return Errorf("json: {} must be {}, not {}", record, want, Described(got));
  return Errorf("json: {}.{} must be {}, not {}", record, key, want, Described(got));
}

Error UnwritableNumber(double v) {
  const char* name = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  return Errorf("json: {} is not a number JSON can hold", name);
}

// ---- writing ----

namespace {
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Non-zero when some byte of v is zero.
constexpr uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
constexpr uint64_t hasByte(uint64_t v, unsigned char c) { return hasZeroByte(v ^ (kOnes * c)); }
// True when none of the eight bytes needs a look: all ASCII, none below 0x20, no quote or backslash
// (and with HTML escaping no "<", ">" or "&").
constexpr bool plainBlock(uint64_t w, bool html) {
  if ((w & kHighs) || ((w - kOnes * 0x20) & ~w & kHighs) || hasByte(w, '"') || hasByte(w, '\\')) return false;
  return !html || !(hasByte(w, '<') || hasByte(w, '>') || hasByte(w, '&'));
}

// ---- the vector scan ----
//
// Long texts of mixed Chinese and English (a previewed document runs to tens of MiB) alternate
// between ASCII and three-byte characters every few bytes, and a byte-by-byte walk then spends
// most of its time on mispredicted branches. The scan below checks 32 bytes at a time that they
// are copied unchanged: no byte that needs an escape, only whole and valid UTF-8 sequences (the
// range-table check of Keiser and Lemire, "Validating UTF-8 in less than one instruction per
// byte"), and no U+2028 or U+2029. It only ever shortens the walk: whatever it does not accept is
// written by the walk as before.

constexpr size_t kScanBlock = 32;

#if defined(__x86_64__) && defined(__GNUC__)
#define PELORA_JSON_AVX2 1

// Classes of a byte pair (previous byte, byte) that cannot occur in valid UTF-8.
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
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

// The 32 bytes ending `n` bytes before `in` ends, taken from `prev` and `in`.
template <int N>
__attribute__((target("avx2"))) inline __m256i Prev(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

// How many leading bytes of p[0, n) are copied unchanged, in whole blocks and ending on a character
// boundary; 0 when the first block already needs the walk.
__attribute__((target("avx2"))) size_t PlainPrefixAvx2(const char* p, size_t n, bool html) {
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
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i gt = _mm256_set1_epi8('>');
  const __m256i amp = _mm256_set1_epi8('&');
  const __m256i third_min = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_min = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
  const __m256i sep_low = _mm256_set1_epi8(static_cast<char>(0xA8));
  const __m256i sep_mask = _mm256_set1_epi8(static_cast<char>(0xFE));

  __m256i prev = _mm256_setzero_si256();  // the walk stopped on a character boundary: as if ASCII came before
  size_t i = 0;
  for (; i + kScanBlock <= n; i += kScanBlock) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // Bytes that are written escaped.
    __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(in, control_max), in),
                                  _mm256_or_si256(_mm256_cmpeq_epi8(in, quote), _mm256_cmpeq_epi8(in, backslash)));
    if (html) {
      bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpeq_epi8(in, lt),
                                                 _mm256_or_si256(_mm256_cmpeq_epi8(in, gt), _mm256_cmpeq_epi8(in, amp))));
    }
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
      bad = _mm256_or_si256(bad, _mm256_xor_si256(must23, sc));
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) are written escaped.
      const __m256i sep = _mm256_and_si256(
          _mm256_cmpeq_epi8(_mm256_and_si256(in, sep_mask), sep_low),
          _mm256_and_si256(_mm256_cmpeq_epi8(prev1, high_bit), _mm256_cmpeq_epi8(prev2, e2)));
      bad = _mm256_or_si256(bad, sep);
    }
    if (!_mm256_testz_si256(bad, bad)) break;
    prev = in;
  }
  // The blocks accepted may end inside a character (or on an unfinished one, which only the next
  // block would have found): the last character that starts in them is left to the walk.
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

// How many leading bytes of p[0, n) are copied unchanged as far as the vector scan can tell.
size_t PlainPrefix(const char* p, size_t n, bool html) {
#ifdef PELORA_JSON_AVX2
  if (n >= kScanBlock && HasAvx2()) return PlainPrefixAvx2(p, n, html);
#else
  (void)p;
  (void)n;
  (void)html;
#endif
  return 0;
}

void AppendStringWith(std::string& out, std::string_view s, bool escape_html, bool keep_bytes) {
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  if (const size_t need = out.size() + s.size() + 2; s.size() >= 4096 && out.capacity() < need) {
    out.reserve(std::max(need + s.size() / 16, 2 * out.capacity()));
  }
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  size_t scan_from = 0;  // the vector scan is tried again once the walk has passed this
  while (i < s.size()) {
    if (i >= scan_from) {
      i += PlainPrefix(s.data() + i, s.size() - i, escape_html);
      // The block that stopped the scan goes through the walk.
      scan_from = i + kScanBlock;
      if (i >= s.size()) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        // Plain ASCII (names, addresses, numbers in text) goes eight bytes at a time.
        ++i;
        uint64_t w;
        while (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), plainBlock(w, escape_html))) i += 8;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedByte(out, b);
      start = ++i;
      continue;
    }
    // Most non-ASCII text here is CJK: a lead byte E3..EC, EE or EF with two continuation bytes is
    // always a valid character that needs no escape.
    if (i + 2 < s.size() && ((b >= 0xE3 && b <= 0xEC) || b >= 0xEE) && b <= 0xEF &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    const auto [rune, size] = text::DecodeRune(s.substr(i));
    if (rune == text::kReplacementChar && size == 1) {
      out.append(s.data() + start, i - start);
      if (keep_bytes) {
        const char esc[6] = {'\\', 'u', 'd', 'c', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, 6);
      } else {
        out += "\\ufffd";
      }
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  AppendStringWith(out, s, escape_html, false);
}

void AppendStringKeepingBytes(std::string& out, std::string_view s) { AppendStringWith(out, s, true, true); }

std::string DumpKeepingBytes(const nlohmann::json& v) { return DumpWith(v, Style{.keep_bytes = true}); }
std::string DumpKeepingBytes(const nlohmann::ordered_json& v) { return DumpWith(v, Style{.keep_bytes = true}); }

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" -> "1e-7": exponents are not padded.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string Dump(const nlohmann::json& v) { return DumpWith(v, Style{}); }
std::string Dump(const nlohmann::ordered_json& v) { return DumpWith(v, Style{}); }
std::string DumpNoEscape(const nlohmann::json& v) { return DumpWith(v, Style{.escape_html = false}); }
std::string DumpNoEscape(const nlohmann::ordered_json& v) {
  return DumpWith(v, Style{.escape_html = false});
}
std::string DumpIndent(const nlohmann::json& v, std::string_view indent) {
  return DumpWith(v, Style{.escape_html = true, .indent = indent});
}
std::string DumpIndent(const nlohmann::ordered_json& v, std::string_view indent) {
  return DumpWith(v, Style{.escape_html = true, .indent = indent});
}

// ---- reading ----

namespace {

template <class Json>
Result<Json> ParseAs(std::string_view text) {
  if (!DepthWithinLimit(text)) return Fail("invalid JSON: exceeded max depth");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (text::IsValidUtf8(text)) return Fail(ParseErrorText(e));
  }
  // Text from outside may carry bytes that are not UTF-8; they read as U+FFFD rather than failing
  // the whole value.
  const std::string valid = text::ToValidUtf8(text);
  try {
    return Json::parse(valid);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return ParseAs<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseAs<nlohmann::ordered_json>(text);
}

bool Accept(std::string_view text) {
  if (!DepthWithinLimit(text)) return false;
  if (nlohmann::json::accept(text.begin(), text.end())) return true;
  if (text::IsValidUtf8(text)) return false;
  const std::string valid = text::ToValidUtf8(text);
  return nlohmann::json::accept(valid);
}

// ---- field helpers: writing ----

void Put(nlohmann::ordered_json& obj, std::string_view key, const std::string& v) {
  obj[std::string(key)] = v;
}
void Put(nlohmann::ordered_json& obj, std::string_view key, std::string_view v) {
  obj[std::string(key)] = std::string(v);
}
void Put(nlohmann::ordered_json& obj, std::string_view key, const char* v) {
  obj[std::string(key)] = std::string(v ? v : "");
}
void Put(nlohmann::ordered_json& obj, std::string_view key, int64_t v) { obj[std::string(key)] = v; }
void Put(nlohmann::ordered_json& obj, std::string_view key, uint32_t v) {
  obj[std::string(key)] = static_cast<uint64_t>(v);
}
void Put(nlohmann::ordered_json& obj, std::string_view key, double v) { obj[std::string(key)] = v; }
void Put(nlohmann::ordered_json& obj, std::string_view key, bool v) { obj[std::string(key)] = v; }
void Put(nlohmann::ordered_json& obj, std::string_view key,
         const std::optional<std::vector<std::string>>& v) {
  auto& slot = obj[std::string(key)];
  if (v) {
    slot = nlohmann::ordered_json::array();
    for (const auto& s : *v) slot.push_back(s);
  } else {
    slot = nullptr;
  }
}
void PutValue(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json v) {
  obj[std::string(key)] = std::move(v);
}

void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, const std::string& v) {
  if (!v.empty()) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, int64_t v) {
  if (v != 0) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, uint32_t v) {
  if (v != 0) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, double v) {
  if (v != 0) Put(obj, key, v);  // -0.0 counts as empty too
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, bool v) {
  if (v) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) Put(obj, key, std::optional<std::vector<std::string>>(v));
}

// ---- field helpers: reading ----

FieldReader::FieldReader(const nlohmann::json& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    error_ = MismatchError(record_, "", "an object", j);
  }
}

const nlohmann::json* FieldReader::find(std::string_view key) {
  if (error_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* FieldReader::findArray(std::string_view key) {
  const nlohmann::json* v = find(key);
  if (v && !v->is_array()) {
    error_ = MismatchError(record_, key, "a list", *v);
    return nullptr;
  }
  return v;
}

size_t FieldReader::arraySize(const nlohmann::json& arr) { return arr.size(); }
const nlohmann::json& FieldReader::arrayAt(const nlohmann::json& arr, size_t i) { return arr[i]; }

bool FieldReader::note(const Status& st) {
  if (st) return true;
  if (!error_) error_ = st.error();
  return false;
}

Status FieldReader::Finish() const {
  if (error_) return Fail(*error_);
  return Ok();
}

void FieldReader::Read(std::string_view key, std::string& out) {
  out.clear();
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (!v->is_string()) {
    error_ = MismatchError(record_, key, "a string", *v);
    return;
  }
  out = v->get_ref<const std::string&>();
}

void FieldReader::Read(std::string_view key, int64_t& out) {
  out = 0;
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return;
  }
  error_ = MismatchError(record_, key, "a whole number within int64", *v);
}

void FieldReader::Read(std::string_view key, uint32_t& out) {
  out = 0;
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return;
  }
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
      v->get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<int64_t>());
    return;
  }
  error_ = MismatchError(record_, key, "a whole number from 0 to 4294967295", *v);
}

void FieldReader::Read(std::string_view key, double& out) {
  out = 0;
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (!v->is_number()) {
    error_ = MismatchError(record_, key, "a number", *v);
    return;
  }
  out = v->get<double>();
}

void FieldReader::Read(std::string_view key, bool& out) {
  out = false;
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) {
    error_ = MismatchError(record_, key, "true or false", *v);
    return;
  }
  out = v->get<bool>();
}

void FieldReader::Read(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  Read(key, list);
  out = list ? std::move(*list) : std::vector<std::string>{};
}

void FieldReader::Read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  out.reset();
  const nlohmann::json* v = findArray(key);
  if (!v) return;
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      error_ = MismatchError(record_, key, "a list of strings", item);
      return;
    }
  }
  out = std::move(items);
}

void FieldReader::ReadValue(std::string_view key, nlohmann::ordered_json& out) {
  out = nullptr;
  if (const nlohmann::json* v = find(key)) out = nlohmann::ordered_json(*v);
}

}  // namespace pelora::json
