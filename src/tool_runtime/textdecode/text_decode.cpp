/*
 * Turns bytes of a named or guessed encoding into UTF-8, and restores text whose UTF-8 bytes were
 * shown as GBK characters. Both jobs lean on one plausibility score, good characters against
 * weighted bad ones, read from a class table. Guessing goes from strong evidence to weak:
 * byte-order marks, zero bytes, valid UTF-8, then four legacy code pages compared by score. Repair
 * maps the characters of a line back to GBK bytes, collects those that follow UTF-8 patterns and
 * replaces a run only when its score clearly rises. Calls share the class table and a cache of GBK
 * bytes.
 */
#include "tool_runtime/textdecode/text_decode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "runtime/text.h"
#include "tool_runtime/textdecode/utf8_fast.h"

namespace pelora::tool_runtime::textdecode {
namespace {

// Characters that read as plausible beside ASCII: common simplified and traditional Chinese, kana
// and CJK punctuation.
constexpr std::string_view kCommonRunes[] = {
    "的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里后自以会家可下而过天去能对小多然于心学么之都好看起发当没成只如事把还用第样道想作种开美总从无情己面最女但现前些所同日手又行意动方期它头经长儿回位分爱老因很给名法间知世什两次使身者被高已亲其进此话常与活正感见明问力理点文几定本公特做外孩相西果走将月十实向声车全信重三机工物气每并别真打太新比才便夫再书部水像眼等体却加电主界门利海受听表德少克代员许先口由死安写性马光白或住难望教命花结乐色更拉东神记处让母父应直字场平报友关放至张认接告入笑内英军候民岁往何度山觉路带万男边风解叫任金快原满您请谢钱吃饭喝看听说读写睡起站坐走跑飞鱼鸟猫狗花草木林田火土石云雨雪风冷热暖忙累病医院学校老师同学生朋男女老少公司班工作假周末今明昨早晚午饭晚饭菜肉鱼蛋茶酒糖盐米面油",
    "這個們時來為說國著裡後會過對學麼於發當沒還樣種開總無親頭經長兒愛給間與點實聲車機氣並別書體卻電門聽員許寫馬難結樂東記處讓應場報關張認內軍歲覺帶萬邊風滿請謝錢飯聽讀寫覺飛魚鳥貓樹葉熱冷暖醫院師學們兒",
    "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんがぎぐげござじずぜぞだぢづでどばびぶべぼぱぴぷぺぽアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲンガギグゲゴザジズゼゾダヂヅデドバビブベボパピプペポ",
    "、。，．·；：？！…—～「」『』（）《》〈〉【】〔〕“”‘’",
};

// Score classes of a character.
enum : uint8_t { kSkip, kGood, kBad1, kBad2, kBad4, kBad10 };

// Built once, on the first call, while other threads wait; never freed, so references to it hold
// until the process ends.
const std::array<uint8_t, 0x10000>& bmpClasses() {
  static const auto* table = [] {
    auto* t = new std::array<uint8_t, 0x10000>();
    std::vector<bool> common(0x10000, false);
    for (std::string_view s : kCommonRunes) {
      for (char32_t c : text::DecodeUtf8(s)) {
        if (c < 0x10000) common[c] = true;
      }
    }
    // The first matching test decides, so order matters: a character of kCommonRunes is good
    // before the Han test could make it kBad1. Half-width kana, U+FF61 to U+FF9F, weigh 4 because
    // Shift_JIS reads every single byte from A1 to DF as one of them.
    for (char32_t c = 0; c < 0x10000; ++c) {
      uint8_t k;
      if (c == '\n' || c == '\r' || c == '\t') k = kSkip;
      else if (c == 0xFFFD) k = kBad10;
      else if (c <= 0x7F) k = kGood;
      else if (common[c]) k = kGood;
      else if (c >= 0x3000 && c <= 0x303F) k = kGood;
      else if (c >= 0xFF01 && c <= 0xFF5E) k = kGood;
      else if (c >= 0xFF61 && c <= 0xFF9F) k = kBad4;
      else if (c >= 0x2010 && c <= 0x206F) k = kGood;
      else if (text::IsHan(c)) k = kBad1;
      else k = kBad2;
      (*t)[c] = k;
    }
    return t;
  }();
  return *table;
}

uint8_t classOf(char32_t c) {
  if (c < 0x10000) return bmpClasses()[c];
  return text::IsHan(c) ? kBad1 : kBad2;
}

// ---- ICU conversion ----

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr openConverter(const char* name) {
  UErrorCode e = U_ZERO_ERROR;
  ConverterPtr c(ucnv_open(name, &e));
  if (U_FAILURE(e)) return nullptr;
  return c;
}

// Bytes a converter cannot map become U+FFFD (ICU's own substitute would be U+001A for some tables).
void toUReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* err) {
  // Reasons above UCNV_IRREGULAR are reset, close and clone notices, which bring no bytes to
  // replace. For the others the error must be cleared, or the conversion would stop at the first
  // bad byte.
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  const UChar r = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &r, 1, 0, err);
}

// `bytes` in the legacy encoding `conv` as UTF-8; unmappable bytes become U+FFFD.
Result<std::string> legacyToUtf8(const char* conv, std::string_view bytes) {
  ConverterPtr src = openConverter(conv);
  ConverterPtr dst = openConverter("UTF-8");
  if (!src || !dst) return Failf("open converter {}", conv);
  UErrorCode e = U_ZERO_ERROR;
  ucnv_setToUCallBack(src.get(), toUReplacement, nullptr, nullptr, nullptr, &e);
  if (U_FAILURE(e)) return Failf("converter {}: {}", conv, u_errorName(e));
  std::string out;
  // A first guess: 100 bytes start with room for 166. The loop doubles it when ICU reports
  // overflow.
  out.resize(bytes.size() + bytes.size() / 2 + 16);
  const char* in = bytes.data();
  const char* in_end = bytes.data() + bytes.size();
  UChar pivot[4096];
  // These pointers mark UTF-16 decoded but not yet written. They live outside the loop so that a
  // retry after overflow goes on from there instead of losing text.
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  size_t written = 0;
  bool reset = true;
  for (;;) {
    // Recomputed on each pass, since the resize can move the buffer. `in` was advanced by ICU and
    // must not be set back.
    char* target = out.data() + written;
    char* target_end = out.data() + out.size();
    e = U_ZERO_ERROR;
    ucnv_convertEx(dst.get(), src.get(), &target, target_end, &in, in_end, pivot, &pivot_source, &pivot_target,
                   pivot + std::size(pivot), reset, true, &e);
    reset = false;
    written = static_cast<size_t>(target - out.data());
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    if (U_FAILURE(e)) return Failf("decode {}: {}", conv, u_errorName(e));
    break;
  }
  out.resize(written);
  return out;
}

// The bytes of `c` in `conv`, or "" when it has none.
std::string encodeOne(const char* conv, char32_t c) {
  ConverterPtr cv = openConverter(conv);
  if (!cv) return {};
  UErrorCode e = U_ZERO_ERROR;
  // With the stop callback an unmappable character fails the call; ICU's default would write a
  // substitute that could pass for the character's own bytes.
  ucnv_setFromUCallBack(cv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
  UChar u[2];
  int32_t n = 0;
  if (c < 0x10000) {
    u[n++] = static_cast<UChar>(c);
  } else {
    // 0xD7C0 is 0xD800 - (0x10000 >> 10). U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200
    // = 0xDE00.
    u[n++] = static_cast<UChar>(0xD7C0 + (c >> 10));
    u[n++] = static_cast<UChar>(0xDC00 | (c & 0x3FF));
  }
  char buf[16];
  e = U_ZERO_ERROR;
  int32_t len = ucnv_fromUChars(cv.get(), buf, sizeof buf, u, n, &e);
  if (U_FAILURE(e) || len <= 0) return {};
  return std::string(buf, static_cast<size_t>(len));
}

// `bytes` in the legacy encoding `conv` as UTF-16; unmappable bytes become U+FFFD.
Result<std::u16string> legacyToUtf16(const char* conv, std::string_view bytes) {
  ConverterPtr src = openConverter(conv);
  if (!src) return Failf("open converter {}", conv);
  UErrorCode e = U_ZERO_ERROR;
  ucnv_setToUCallBack(src.get(), toUReplacement, nullptr, nullptr, nullptr, &e);
  std::u16string out(bytes.size() + 16, u'\0');
  e = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(src.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &e);
  // On overflow `n` is the full length needed, so one retry from the first byte with exactly that
  // size is enough. Having no room for a terminator is a mere warning in ICU, which U_FAILURE lets
  // pass.
  if (e == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n));
    ucnv_reset(src.get());
    e = U_ZERO_ERROR;
    n = ucnv_toUChars(src.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &e);
  }
  if (U_FAILURE(e)) return Failf("decode {}: {}", conv, u_errorName(e));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // Three bytes per unit suffice: a BMP unit or a replaced unpaired half takes at most three, and
  // a surrogate pair takes four for its two units.
  out.resize(s.size() * 3);
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, s.data(), static_cast<int32_t>(s.size()),
                     0xFFFD, nullptr, &e);
  out.resize(U_SUCCESS(e) ? static_cast<size_t>(n) : 0);
  return out;
}

struct Legacy {
  std::string_view name;     // as answered by the guess
  const char* converter;
};
// Order settles ties in DecodeTextFileEx, where a later candidate must score strictly higher to
// win. LegacyConverterFor repeats these converter names; keep both in step, or a guessed name
// would decode differently when asked for by name.
constexpr Legacy kCandidates[] = {
    {"GB18030", "gb18030"},
    {"Big5", "ibm-1375_P100-2008"},
    {"Shift_JIS", "ibm-943_P15A-2003"},
    {"EUC-KR", "windows-949-2000"},
};

std::string upperTrim(std::string_view s) {
  std::string out(text::TrimSpace(s));
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// ---- Mojibake repair ----

bool looksLikeMojibakeFix(std::string_view before, std::string_view after) {
  const double pb = TextPlausibility(before);
  // Text that already scores 0.5 is left alone, and a repair must gain more than 0.15: from 0.3 it
  // has to exceed 0.45. It must also hold two Han characters or CJK punctuation marks, so a run
  // that turns into Latin letters is refused.
  if (pb >= 0.5) return false;
  if (TextPlausibility(after) <= pb + 0.15) return false;
  int cjk = 0;
  for (char32_t c : text::DecodeUtf8(after)) {
    if (text::IsHan(c) || (c >= 0x3000 && c <= 0x303F)) {
      if (++cjk >= 2) return true;
    }
  }
  return false;
}

// Ends of the UTF-8 sequences of `bytes`, which are valid UTF-8.
std::vector<size_t> utf8SequenceEnds(std::string_view bytes) {
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < bytes.size()) {
    // For "a中" the ends are 1 and 4. The minimum of one byte keeps the loop moving.
    i += std::max<size_t>(1, text::DecodeRune(bytes.substr(i)).second);
    ends.push_back(i);
  }
  return ends;
}

// Limits the characters collected for one run, and so the work repeated at each new start on a
// long line.
constexpr size_t kMaxRun = 512;
// Two Han characters of three bytes each, in line with the two that looksLikeMojibakeFix asks for.
constexpr size_t kMinRunBytes = 6;

// Appends the line to `out` with misread runs replaced and answers how many there were. 你好 is E4
// BD A0 E5 A5 BD in UTF-8; taken as GBK pairs it shows as 浣犲ソ. The middle pair, A0 E5, belongs to
// both original characters, so the three can be turned back only together.
int demojibakeLine(const std::u32string& chars, std::string* out) {
  const size_t n = chars.size();
  std::vector<std::string> gbk(n);
  for (size_t i = 0; i < n; ++i) gbk[i] = GbkBytesOf(chars[i]);
  int repairs = 0;
  size_t k = 0;
  std::string run_bytes;
  std::vector<size_t> char_ends;  // byte length after each collected character
  while (k < n) {
    // A run starts at a character of two or more GBK bytes, but ASCII may lie inside one.
    if (gbk[k].size() < 2) {
      *out += text::EncodeUtf8(chars[k]);
      ++k;
      continue;
    }
    // Collect characters while their bytes still follow UTF-8 bit patterns.
    run_bytes.clear();
    char_ends.clear();
    int need = 0;
    for (size_t j = k; j < n && j - k < kMaxRun && !gbk[j].empty(); ++j) {
      // `need` counts the continuation bytes still missing and crosses character borders: after E4
      // BD it is 1. `st` is committed once the whole character fits, so a refused character leaves
      // no trace.
      int st = need;
      bool ok = true;
      for (unsigned char b : gbk[j]) {
        if (st > 0) {
          if ((b & 0xC0) != 0x80) { ok = false; break; }
          --st;
        } else if (b < 0x80) {
        } else if ((b & 0xE0) == 0xC0) {
          st = 1;
        } else if ((b & 0xF0) == 0xE0) {
          st = 2;
        } else if ((b & 0xF8) == 0xF0) {
          st = 3;
        } else {
          ok = false;
          break;
        }
      }
      if (!ok) break;
      need = st;
      run_bytes += gbk[j];
      char_ends.push_back(run_bytes.size());
    }
    // The longest run of whole characters whose bytes are valid UTF-8.
    const size_t valid = ValidUTF8PrefixLen(run_bytes);
    // Bit patterns alone let through overlong forms, surrogates and a cut last sequence. `valid`
    // ends before the first of these, and a run is taken no further.
    size_t take_chars = 0, take_bytes = 0;
    {
      std::vector<size_t> seq_ends = utf8SequenceEnds(std::string_view(run_bytes).substr(0, valid));
      size_t si = 0;
      // Walks both rising lists of ends and keeps the last place where a character and a sequence
      // end together. For 浣犲ソ the characters end at 2, 4, 6 and the sequences at 3, 6, so all six
      // bytes are taken.
      for (size_t ci = 0; ci < char_ends.size() && char_ends[ci] <= valid; ++ci) {
        while (si < seq_ends.size() && seq_ends[si] < char_ends[ci]) ++si;
        if (si < seq_ends.size() && seq_ends[si] == char_ends[ci]) {
          take_chars = ci + 1;
          take_bytes = char_ends[ci];
        }
      }
    }
    // Also true when no ends met and `take_bytes` is 0. One character is copied and the scan
    // restarts at the next, so ordinary Chinese in front of a misread run does not hide it.
    if (take_bytes < kMinRunBytes) {
      *out += text::EncodeUtf8(chars[k]);
      ++k;
      continue;
    }
    const std::string before = text::EncodeUtf8(std::u32string_view(chars).substr(k, take_chars));
    std::string_view after(run_bytes.data(), take_bytes);
    // 浣犲ソ scores 1/3, its kana being common and its two Han not; 你好 scores 1, so it is replaced.
    if (looksLikeMojibakeFix(before, after)) {
      *out += after;
      ++repairs;
      k += take_chars;
    } else {
      *out += text::EncodeUtf8(chars[k]);
      ++k;
    }
  }
  return repairs;
}

}  // namespace

namespace {

// The score is good / (good + bad): eight good characters and one U+FFFD give 8 / 18, about 0.44.
// Line breaks and tabs count for neither side.
struct Tally {
  int64_t good = 0, bad = 0;
  void add(char32_t c) {
    switch (c < 0x10000 ? bmpClasses()[c] : classOf(c)) {
      case kSkip: break;
      case kGood: ++good; break;
      case kBad1: bad += 1; break;
      case kBad2: bad += 2; break;
      case kBad4: bad += 4; break;
      case kBad10: bad += 10; break;
    }
  }
  double score() const {
    if (good + bad == 0) return 0;
    return static_cast<double>(good) / static_cast<double>(good + bad);
  }
};

// The score of UTF-16 text as TextPlausibility scores its UTF-8 form (an unpaired half counts as the
// U+FFFD it becomes).
double plausibility16(std::u16string_view s) {
  Tally t;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = text::kReplacementChar;
    }
    t.add(c);
  }
  return t.score();
}

}  // namespace

double TextPlausibility(std::string_view text) {
  Tally t;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    t.add(NextRune(text, i, &n));
    i += n;
  }
  return t.score();
}

// Characters below U+0100 have a zero high byte, at odd offsets in little-endian order and at even
// ones in big-endian. "abcd" as 61 00 62 00 63 00 64 00 gives o = 1 and e = 0, so "UTF-16LE".
std::string SniffUTF16(std::string_view bytes) {
  if (bytes.size() < 8) return {};
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) continue;
    if (i % 2 == 0) ++even;
    else ++odd;
  }
  const double half = static_cast<double>(bytes.size() / 2);
  const double e = static_cast<double>(even) / half;
  const double o = static_cast<double>(odd) / half;
  if (o > 0.3 && e < 0.05) return "UTF-16LE";
  if (e > 0.3 && o < 0.05) return "UTF-16BE";
  return {};
}

std::string DecodeUTF16(std::string_view bytes, bool big_endian) {
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    // Either mark is dropped, yet the order still comes from `big_endian`; the caller must have
    // read the mark.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) bytes.remove_prefix(2);
  }
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 < bytes.size()) {
        char32_t lo = unit(i);
        // With no low half here, the high one becomes U+FFFD and `i` stays on this unit, which is
        // then decoded by itself.
        if (lo >= 0xDC00 && lo < 0xE000) {
          i += 2;
          out += text::EncodeUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      out += text::EncodeUtf8(text::kReplacementChar);
    } else if (u >= 0xDC00 && u < 0xE000) {
      out += text::EncodeUtf8(text::kReplacementChar);
    } else {
      out += text::EncodeUtf8(u);
    }
  }
  if (i < bytes.size()) out += text::EncodeUtf8(text::kReplacementChar);
  return out;
}

DecodedText DecodeTextFileEx(std::string_view bytes) {
  auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
  if (starts("\xEF\xBB\xBF")) return {text::ToValidUtf8Runs(bytes.substr(3)), "UTF-8", true};
  if (starts("\xFF\xFE")) return {DecodeUTF16(bytes, false), "UTF-16LE", true};
  if (starts("\xFE\xFF")) return {DecodeUTF16(bytes, true), "UTF-16BE", true};
  // Must come before the UTF-8 test: ASCII stored as UTF-16 is letters and zero bytes, which is
  // valid UTF-8 too. A guess that reads badly falls through to the tests below.
  if (std::string guess = SniffUTF16(bytes); !guess.empty()) {
    std::string t = DecodeUTF16(bytes, guess == "UTF-16BE");
    if (TextPlausibility(t) > 0.5) return {std::move(t), guess, true};
  }
  if (text::IsValidUtf8(bytes)) return {std::string(bytes), "UTF-8", true};
  // Candidates are scored in UTF-16; only the winner becomes UTF-8.
  struct Cand {
    std::u16string text;
    std::string_view name;
    double score = 0;
  };
  std::optional<Cand> best;
  double second = 0;
  for (const Legacy& l : kCandidates) {
    auto t = legacyToUtf16(l.converter, bytes);
    if (!t || t->empty()) continue;
    const double score = plausibility16(*t);
    if (score <= 0) continue;
    // A replaced best becomes `second`, and so does an equal score, so a tie leaves no lead and is
    // not confident.
    if (!best || score > best->score) {
      if (best) second = best->score;
      best = Cand{std::move(*t), l.name, score};
    } else if (score > second) {
      second = score;
    }
  }
  if (best) {
    // With 0.8 against 0.7 the better text is answered but not as confident. A lone candidate is
    // measured against 0.
    const bool sure = best->score >= 0.5 && best->score - second >= 0.15;
    return {utf16ToUtf8(best->text), std::string(best->name), sure};
  }
  return {text::ToValidUtf8Runs(bytes), "UTF-8", false};
}

std::string LegacyConverterFor(std::string_view name) {
  const std::string n = upperTrim(name);
  if (n == "GBK" || n == "GB2312" || n == "GB18030" || n == "GB-18030") return "gb18030";
  if (n == "BIG5" || n == "BIG-5") return "ibm-1375_P100-2008";
  if (n == "SJIS" || n == "SHIFT-JIS" || n == "SHIFT_JIS") return "ibm-943_P15A-2003";
  if (n == "EUCKR" || n == "EUC-KR") return "windows-949-2000";
  return {};
}

Result<Decoded> DecodeBytesWith(std::string_view bytes, std::string_view name) {
  const std::string n = upperTrim(name);
  if (n.empty() || n == "AUTO") {
    DecodedText d = DecodeTextFileEx(bytes);
    return Decoded{std::move(d.text), std::move(d.encoding)};
  }
  if (n == "UTF-8") {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return Decoded{text::ToValidUtf8Runs(bytes), "UTF-8"};
  }
  if (n == "UTF-16BE") return Decoded{DecodeUTF16(bytes, true), "UTF-16BE"};
  if (n == "UTF-16LE") return Decoded{DecodeUTF16(bytes, false), "UTF-16LE"};
  if (std::string conv = LegacyConverterFor(n); !conv.empty()) {
    auto t = TRY(legacyToUtf8(conv.c_str(), bytes));
    return Decoded{std::move(t), std::string(name)};
  }
  return Failf("不支持的编码：{}", name);
}

std::string GbkBytesOf(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // GB18030 can encode U+FFFD, so without this test the marks of lost bytes could join a run in
  // demojibakeLine.
  if (c == text::kReplacementChar) return {};
  static std::shared_mutex mu;  // guards `cache`
  static std::unordered_map<char32_t, std::string> cache;  // only grows
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(c); it != cache.end()) return it->second;
  }
  // Encoding runs outside the lock. Two threads may work out the same character; emplace keeps the
  // first result, which equals the second. Empty results are cached as well.
  std::string b = encodeOne("windows-936-2000", c);
  if (b.empty()) b = encodeOne("gb18030", c);
  std::unique_lock lock(mu);
  cache.emplace(c, b);
  return b;
}

// Checks bit patterns and no more: E4 BD passes as a cut sequence, E4 41 or a leading BD fails,
// and C0 80 passes although ValidUTF8PrefixLen stops before it.
bool Utf8Extendable(std::string_view bytes) {
  int need = 0;
  for (unsigned char b : bytes) {
    if (need > 0) {
      if ((b & 0xC0) != 0x80) return false;
      --need;
    } else if (b < 0x80) {
    } else if ((b & 0xE0) == 0xC0) {
      need = 1;
    } else if ((b & 0xF0) == 0xE0) {
      need = 2;
    } else if ((b & 0xF8) == 0xF0) {
      need = 3;
    } else {
      return false;
    }
  }
  return true;
}

size_t ValidUTF8PrefixLen(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    auto [c, n] = text::DecodeRune(bytes.substr(i));
    // The length tells an invalid byte from a real U+FFFD, which takes three bytes. E4 BD A0 E5
    // answers 3.
    if (c == text::kReplacementChar && n == 1) break;
    i += n;
  }
  return i;
}

Demojibaked DemojibakeText(std::string_view input) {
  if (input.empty()) return {std::string(input), 0};
  std::vector<std::string> lines = text::Split(input, "\n");
  int total = 0;
  for (std::string& line : lines) {
    if (line.size() <= 2 || TextPlausibility(line) >= 0.9) continue;
    std::string fixed;
    fixed.reserve(line.size());
    const int r = demojibakeLine(text::DecodeUtf8(line), &fixed);
    // `fixed` is dropped when nothing was repaired, so the line keeps its own bytes, even invalid
    // ones that decoding would have replaced.
    if (r > 0) {
      line = std::move(fixed);
      total += r;
    }
  }
  if (total == 0) return {std::string(input), 0};
  return {text::Join(lines, "\n"), total};
}

}  // namespace pelora::tool_runtime::textdecode
