/*
 * Decodes, encodes, classifies and compares UTF-8 text, with ICU supplying the character data.
 * Loops over characters share one shape: DecodeRune reads the front of a view, the caller drops
 * the byte count it returned, and the loop stops at an empty view. That count is at least 1 for
 * non-empty input, which is why these loops end. AppendRune turns code points back into bytes. No
 * state is kept between calls.
 */
#include "runtime/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

namespace pelora::text {
namespace {

constexpr unsigned char kCont = 0x80;  // first continuation byte
constexpr unsigned char kContMax = 0xBF;

bool IsValidRuneValue(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

void AppendRune(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so a surrogate or too large value takes the three-byte
  // branch as U+FFFD.
  if (!IsValidRuneValue(c)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsAscii(std::string_view s) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass the test without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Simple case folding, the canonical member of a character's case orbit.
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

std::u32string FoldAll(std::string_view s) {
  std::u32string out = DecodeUtf8(s);
  for (auto& c : out) c = Fold(c);
  return out;
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  // These bounds apply to the second byte only; some lead bytes narrow them below, which rejects
  // bad values without checking the finished code point.
  unsigned char lo = kCont, hi = kContMax;
  char32_t c;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid
  // branch, as do stray continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    // E0 9F BF would be U+07FF, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    if (b0 == 0xED) hi = 0x9F;       // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    // F4 90 80 80 would be U+110000.
    if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
  } else {
    return {kReplacementChar, 1};
  }
  // A sequence cut off by the end of the input gives up one byte at a time: a final E2 82 decodes
  // as two U+FFFD.
  if (s.size() < need) return {kReplacementChar, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : kCont;
    const unsigned char max = i == 1 ? hi : kContMax;
    // Only the lead byte is consumed, so a good character after it survives: C3 41 gives U+FFFD,
    // then 'A'.
    if (b < min || b > max) return {kReplacementChar, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need};
}

std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<unsigned char>(s[end - 1]), 1};
  // Walk back over at most three continuation bytes to the byte that could start the character.
  size_t start = end - 1;
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [c, n] = DecodeRune(s.substr(start));
  // The character found must end exactly at the end of the view. In C3 A9 80 the walk reaches C3,
  // but its character takes two of the three bytes, so the last byte is invalid by itself.
  if (start + n != end) return {kReplacementChar, 1};
  return {c, n};
}

std::string ToLower(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (auto& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return out;
  }
  std::string out;
  // Only an estimate, since lowering can change the byte length: U+023A takes two bytes and its
  // lower case U+2C65 three.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    s.remove_prefix(n);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    s.remove_prefix(b0 < 0x80 ? 1 : DecodeRune(s).second);
    ++count;
  }
  return count;
}

bool IsHan(char32_t c) {
  if (!IsValidRuneValue(c)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  // Shared CJK punctuation such as U+3002 has the script Common, so it gives false.
  return U_SUCCESS(status) && script == USCRIPT_HAN;
}

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return IsValidRuneValue(c) && u_isalpha(static_cast<UChar32>(c));
}

bool IsDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return IsValidRuneValue(c) && u_isdigit(static_cast<UChar32>(c));
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    out.push_back(c);
    s.remove_prefix(n);
  }
  return out;
}

std::string EncodeUtf8(char32_t c) {
  std::string out;
  AppendRune(out, c);
  return out;
}

std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendRune(out, c);
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    // The length tells an invalid byte from a U+FFFD really present in the text, which decodes
    // with n == 3 and is valid.
    if (c == kReplacementChar && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    if (c == kReplacementChar && n == 1)
      AppendRune(out, kReplacementChar);
    else
      out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string ToValidUtf8Runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    if (c == kReplacementChar && n == 1) {
      // The bytes 61 FF FE 62 give 'a', one U+FFFD and 'b', where ToValidUtf8 writes two.
      if (!in_bad_run) AppendRune(out, kReplacementChar);
      in_bad_run = true;
    } else {
      out.append(s.substr(0, n));
      in_bad_run = false;
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space, so trimming stops there.
    if (!IsSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [c, n] = DecodeLastRune(s);
    if (!IsSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    while (!s.empty()) {
      // Pieces are copied as raw bytes, so an invalid byte stays as it was.
      const size_t n = DecodeRune(s).second;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    // Matches don't overlap: "aaa" split by "aa" gives "" and "a".
    start = pos + sep.size();
  }
  // The text after the last separator is kept even when empty: "a,b," ends with an empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ca, na] = DecodeRune(a);
    auto [cb, nb] = DecodeRune(b);
    if (ca != cb && Fold(ca) != Fold(cb)) return false;
    // Each side advances by its own length, as matching characters can differ in size: "K" is one
    // byte, the Kelvin sign three.
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Both sides become one element per character, so the search can't match from the middle of a
  // character.
  const std::u32string h = FoldAll(haystack);
  const std::u32string n = FoldAll(needle);
  return h.find(n) != std::u32string::npos;
}

std::string Excerpt(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The size check above keeps s[cut] in range. For "aéb" (four bytes) and a limit of 2, cut lands
  // inside "é" and moves back to 1, giving "a…(4 bytes)". The limit covers the head only; the
  // suffix comes on top.
  size_t cut = max_bytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "…(";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

}  // namespace pelora::text
