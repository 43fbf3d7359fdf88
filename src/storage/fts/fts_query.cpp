/*
 * Cuts text into search tokens and turns a raw query into FTS5 prefix expressions, ranking tokens
 * or single-character fallback units. A raw query is first cut to the size bounds, then checked
 * for a double quote, then split at white space into fields. A field with a Han character goes on
 * through the tokenizer and the stop-token filter, while other fields are used whole. The presence
 * of one Han field also changes how the whole query is treated. Apart from constant tables, the
 * functions share no state.
 */
#include "storage/fts/fts_query.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "runtime/text.h"

namespace pelora::storage {

namespace {

constexpr bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Punctuation, symbols and white space never make a token.
bool IsDroppedChar(char32_t c) {
  // White space needs its own test: a tab is a control character and a blank is a separator, so
  // neither the punctuation mask nor the symbol mask covers them.
  if (text::IsSpace(c)) return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// The ASCII characters IsDroppedChar drops: the white space it knows and every printable character
// but letters and digits (each of those is punctuation or a symbol). Control characters stay.
constexpr std::array<bool, 128> kAsciiDropped = [] {
  std::array<bool, 128> t{};
  for (unsigned char c = 0; c < 128; ++c) {
    // The printable range stops below 0x7f because that is a control character. '-' and '_' are
    // dropped like other punctuation, so "foo_bar" is cut into "foo" and "bar".
    t[c] = c == ' ' || (c >= '\t' && c <= '\r') || (c > ' ' && c < 0x7f && !IsAsciiAlnum(c));
  }
  return t;
}();

// Splits the code point into groups of 6 bits behind a lead byte: U+00E9 gives 0xC0 | 3 and 0x80 |
// 0x29, that is C3 A9. Nothing is checked here, so the caller must have replaced surrogates and
// values above 0x10FFFF beforehand.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}


// Both ends belong to the range; a single character has lo equal to hi, as U+3005 does.
struct HanRange {
  char32_t lo, hi;
};

constexpr std::array<HanRange, 21> kHanRanges = {{
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0x31350, 0x323AF},
}};

// The set holds views of string literals, which live as long as the program, so neither the set
// nor a lookup copies a string.
const std::unordered_set<std::string_view>& StopTokens() {
  static const std::unordered_set<std::string_view> kSet = {
      // single characters
      "的", "地", "得", "了", "着", "过", "是", "在", "和", "与", "及", "或", "等", "为", "对", "把", "被", "从",
      "就", "都", "而", "也", "这", "那", "之", "其", "并", "我", "你", "他", "她", "它", "吗", "呢", "啊", "吧",
      // words
      "如何", "怎么", "怎样", "怎么样", "哪些", "哪个", "什么", "为什么", "为何", "是否", "能否", "请问", "帮我",
      "一下", "可以", "应该", "需要", "方法", "方式", "办法", "避免", "达到"};
  return kSet;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changing only A-Z is enough here, because the caller passes units that IsLatinUnit has
    // accepted, and those are pure ASCII.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsLatinUnit(std::string_view u) {
  if (u.size() < 2) return false;
  for (unsigned char c : u) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}


bool IsHanChar(char32_t c) {
  // Shortcut for most alphabetic scripts. It equals the lowest bound in kHanRanges, so a range
  // added below it would never be reached unless this value moves too.
  if (c < 0x2E80) return false;
  for (const auto& r : kHanRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

bool ContainsHan(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // An ASCII byte never occurs inside a multi-byte UTF-8 sequence, so it can be stepped over
    // without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [c, n] = text::DecodeRune(s.substr(i));
    if (IsHanChar(c)) return true;
    i += n;
  }
  return false;
}

std::string TokenizeChinese(std::string_view s) {
  // One pass that lower-cases each character as it cuts: the same tokens as lower-casing the whole
  // text first and cutting the result, without the lowered copy. A character whose lower case is an
  // ASCII letter (U+0130, U+212A) joins the ASCII run around it, as it would in the lowered text.
  // Chunk text runs through here a megabyte at a time: the output is written through an index into a
  // buffer grown ahead, ASCII runs are copied whole, and CJK ideographs skip the decoder.
  std::string out;
  if (s.empty()) return out;
  // Grows the buffer without filling it: every byte below w is written before it is read.
  auto grow = [&](size_t size) { out.resize_and_overwrite(size, [size](char*, size_t) { return size; }); };
  // Room for the common case: 100 three-byte ideographs are 300 bytes and need 399 with the blanks
  // between them, while the buffer starts at 466. Only text with many one-byte or two-byte tokens
  // has to grow it.
  grow(s.size() + s.size() / 2 + 16);
  size_t w = 0;
  // Must be called before each write, with the token's size plus one for the blank. Growing may
  // move the buffer, which does no harm because writes go through the index w and not a pointer.
  auto room = [&](size_t k) {
    if (w + k > out.size()) grow(std::max(out.size() * 2, w + k));
  };
  bool in_run = false;  // the last thing written was a byte of an ASCII letter-and-digit run
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsAsciiAlnum(b)) {
        size_t j = i + 1;
        while (j < n && IsAsciiAlnum(static_cast<unsigned char>(s[j]))) ++j;
        room(j - i + 1);
        // No blank when the run continues one opened by a converted letter: "5", U+212A, "m" comes
        // out as the single token "5km".
        if (!in_run && w != 0) out[w++] = ' ';
        for (; i < j; ++i) {
          const auto c = static_cast<unsigned char>(s[i]);
          out[w++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        in_run = true;
        continue;
      }
      // Dropped characters end the run as well, otherwise "foo-bar" would become "foobar".
      in_run = false;
      if (!kAsciiDropped[b]) {
        room(2);
        if (w != 0) out[w++] = ' ';
        out[w++] = static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // CJK Unified Ideographs (U+4E00..U+9FFF): no case, never punctuation or symbol, always a token.
    if (b >= 0xE4 && b <= 0xE9 && i + 2 < n) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      const auto b2 = static_cast<unsigned char>(s[i + 2]);
      // U+4E00 is E4 B8 80, so after E4 the second byte must be at least B8; U+4DC0 (E4 B7 80) is
      // a symbol and has to take the slow path. Bytes that are not continuation bytes are left to
      // the decoder too.
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b > 0xE4 || b1 >= 0xB8)) {
        in_run = false;
        room(4);
        if (w != 0) out[w++] = ' ';
        out[w++] = static_cast<char>(b);
        out[w++] = static_cast<char>(b1);
        out[w++] = static_cast<char>(b2);
        i += 3;
        continue;
      }
    }
    auto [c, len] = text::DecodeRune(s.substr(i));
    i += len;
    auto lc = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    // A negative result turns into a huge value through the cast and is caught here as well, so
    // AppendUtf8 gets only code points that UTF-8 can encode.
    if (lc > 0x10FFFF || (lc >= 0xD800 && lc <= 0xDFFF)) lc = text::kReplacementChar;
    if (lc < 0x80 && IsAsciiAlnum(static_cast<unsigned char>(lc))) {
      room(2);
      if (!in_run && w != 0) out[w++] = ' ';
      in_run = true;
      out[w++] = static_cast<char>(lc);
      continue;
    }
    // Cleared before the drop test, so a full-width comma between two letters still separates
    // them.
    in_run = false;
    if (IsDroppedChar(lc)) continue;
    std::string ch;
    AppendUtf8(ch, lc);
    room(ch.size() + 1);
    if (w != 0) out[w++] = ' ';
    for (char x : ch) out[w++] = x;
  }
  // The buffer is longer than the text written; the bytes from w on were never set and must not
  // get out.
  out.resize(w);
  return out;
}

std::vector<std::string> TokenizeToSlice(std::string_view text) {
  std::string seg = TokenizeChinese(text);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < seg.size()) {
    size_t j = seg.find(' ', i);
    // Splitting at blanks is exact, since a blank is dropped by the tokenizer and so cannot be
    // part of a token.
    if (j == std::string::npos) j = seg.size();
    if (j > i) out.emplace_back(seg.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> QueryFields(std::string_view query) {
  std::vector<std::string> fields;
  std::string cur;
  size_t i = 0;
  while (i < query.size()) {
    auto [c, n] = text::DecodeRune(query.substr(i));
    if (n == 0) break;
    if (text::IsSpace(c)) {
      if (!cur.empty()) fields.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next field is
      // collected.
      cur.clear();
    } else {
      cur.append(query.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  return fields;
}

std::string_view BoundFTSQuery(std::string_view query) {
  if (query.size() > kMaxFTSQueryBytes) {
    // query[cut] exists because the query is longer than the bound. If a three-byte character
    // starts at byte 2047, cut steps from 2048 back to 2047 and the character is left out whole.
    size_t cut = kMaxFTSQueryBytes;
    // Back to the first byte of a character (never inside a UTF-8 sequence).
    while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0) == 0x80) --cut;
    query = query.substr(0, cut);
  }
  size_t fields = 0;
  bool in_field = false;
  size_t i = 0;
  while (i < query.size()) {
    auto [c, n] = text::DecodeRune(query.substr(i));
    if (n == 0) break;
    const bool space = text::IsSpace(c);
    if (!space && !in_field) {
      // Cuts where one field too many would start, so the last allowed field stays whole. The
      // result is a view into the caller's text.
      if (fields == kMaxFTSQueryFields) return query.substr(0, i);
      ++fields;
    }
    in_field = !space;
    i += n;
  }
  return query;
}

bool IsFTSStopToken(std::string_view token) { return StopTokens().contains(token); }

std::string escapeFTS(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  bool quote = false;
  for (char c : term) {
    if (c == '"') {
      // The callers put "*" after the closing quote, so c++ ends up as "c++"* and still works as a
      // prefix term.
      out += "\"\"";
      quote = true;
      continue;
    }
    switch (c) {
      case '-': case '+': case ':': case '^': case '*': case '(': case ')':
        quote = true;
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

std::vector<std::string> dropFTSStopTokens(const std::vector<std::string>& tokens) {
  if (tokens.size() < 2) return tokens;
  bool has_long = false;
  // Looks at the full list, stop tokens included, before anything is removed. For "iphone", "的",
  // "壳" the long token is found, so "壳" is dropped as a single character and only "iphone" stays.
  for (const auto& t : tokens) has_long = has_long || text::RuneCount(t) > 1;
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& t : tokens) {
    if (IsFTSStopToken(t)) continue;
    if (has_long && text::RuneCount(t) == 1) continue;
    if (!seen.insert(t).second) continue;
    kept.push_back(t);
  }
  // A query made only of stop tokens, such as "的" and "是", must still search for something.
  if (kept.empty()) return tokens;
  return kept;
}

std::string buildFTSQuery(std::string_view query) {
  query = BoundFTSQuery(query);
  if (query.find('"') != std::string_view::npos) return std::string(query);
  const auto fields = QueryFields(query);
  if (fields.empty()) return {};
  bool any_han = false;
  for (const auto& f : fields) any_han = any_han || ContainsHan(f);

  std::vector<std::string> terms;
  terms.reserve(fields.size());
  for (const auto& f : fields) {
    if (any_han && ContainsHan(f)) {
      auto toks = dropFTSStopTokens(TokenizeToSlice(f));
      // Cut after the stop tokens are gone, so that they do not use up places.
      if (toks.size() > kMaxFTSFieldTokens) toks.resize(kMaxFTSFieldTokens);
      // A Han field can come out empty: U+2E80 is in kHanRanges, but Unicode classes it as a
      // symbol and the tokenizer drops it.
      if (toks.empty()) {
        terms.push_back(escapeFTS(f) + "*");
      } else if (toks.size() == 1) {
        terms.push_back(escapeFTS(toks[0]) + "*");
      } else {
        std::string inner;
        for (size_t i = 0; i < toks.size(); ++i) {
          if (i) inner += " AND ";
          inner += escapeFTS(toks[i]) + "*";
        }
        // Matches the field as written or all of its tokens in any position: "我的文件" gives (我的文件*
        // OR (文* AND 件*)).
        terms.push_back("(" + escapeFTS(f) + "* OR (" + inner + "))");
      }
    } else {
      terms.push_back(escapeFTS(f) + "*");
    }
  }
  if (terms.size() == 1) return terms[0];
  // Without Han text every field must match, as in foo* AND bar*. One Han field loosens the whole
  // query to OR, including its Latin fields.
  return text::Join(terms, any_han ? " OR " : " AND ");
}

std::vector<std::string> ftsQueryTokens(std::string_view query) {
  query = BoundFTSQuery(query);
  if (query.empty() || query.find('"') != std::string_view::npos) return {};
  const auto fields = QueryFields(query);
  bool any_han = false;
  for (const auto& f : fields) any_han = any_han || ContainsHan(f);
  if (!any_han) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& t) {
    // Repeats are checked again here because dropFTSStopTokens sees one field at a time and may
    // return its list unchanged.
    if (out.size() < kMaxFTSQueryFields && seen.insert(t).second) out.push_back(t);
  };
  for (const auto& f : fields) {
    if (ContainsHan(f)) {
      for (const auto& t : dropFTSStopTokens(TokenizeToSlice(f))) add(t);
    } else {
      // Taken whole, with its case and punctuation, so "Foo 我的文件" gives "Foo", "文", "件".
      add(f);
    }
  }
  if (out.size() < 2) return {};
  return out;
}

std::vector<std::string> charFallbackUnits(std::string_view query) {
  constexpr size_t kMaxUnits = 32;
  query = BoundFTSQuery(query);
  if (query.empty() || query.find('"') != std::string_view::npos) return {};
  std::vector<std::string> units;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string u) {
    if (u.empty() || units.size() >= kMaxUnits) return;
    if (seen.insert(u).second) units.push_back(std::move(u));
  };
  for (const auto& field : QueryFields(query)) {
    std::string run;
    size_t i = 0;
    while (i < field.size()) {
      auto [c, n] = text::DecodeRune(std::string_view(field).substr(i));
      if (n == 0) break;
      std::string_view bytes = std::string_view(field).substr(i, n);
      // Narrower than IsHanChar: a letter outside this block, such as U+3400, joins a run instead
      // of standing alone.
      if (c >= 0x4E00 && c <= 0x9FFF) {
        // The pending run goes out before the character to keep the order of appearance: "v2备份"
        // gives "v2", "备", "份".
        add(std::move(run));
        run.clear();
        add(std::string(bytes));
      } else if (text::IsLetter(c) || text::IsDigit(c)) {
        run.append(bytes);
      } else {
        add(std::move(run));
        run.clear();
      }
      i += n;
    }
    add(std::move(run));
  }
  if (units.size() < 2) return {};
  return units;
}

std::string buildORPrefixQuery(const std::vector<std::string>& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i) out += " OR ";
    out += escapeFTS(units[i]) + "*";
  }
  return out;
}

bool containsAllLatin(std::string_view path, const std::vector<std::string>& units) {
  std::string lower_path;
  bool lowered = false;
  for (const auto& u : units) {
    if (!IsLatinUnit(u)) continue;
    // The path is lowered at most once, and not at all when no unit is Latin; the answer is then
    // true.
    if (!lowered) {
      lower_path = text::ToLower(path);
      lowered = true;
    }
    // A plain substring test, so "set" is found in "Docs/Setup.md".
    if (lower_path.find(AsciiLower(u)) == std::string::npos) return false;
  }
  return true;
}

}  // namespace pelora::storage
