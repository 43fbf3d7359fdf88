// The RTF reader and the legacy text decoders, case by case as inline strings.
#include "documents/extract/rtf_reader.h"

#include <gtest/gtest.h>

#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

// Folds text and error into one string, so a table row can expect either.
std::string show(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// 8-bit bytes, raw or escaped, are decoded by the current font's charset if it names one, else by
// \ansicpg, else as GBK. So \'d6\'d0 is 中 with no code page given, while \'f6 under 1252 is ö. A
// font chosen inside a group ends with it: the last caf\'e9 of the SimSun case is read as 1252
// again.
TEST(RtfReader, Cases) {
  struct Case {
    const char* what;
    std::string rtf;
    const char* text;
  };
  const Case cases[] = {
      {"par between words, the blank after a word is its own", R"({\rtf1 Hello\par World})", "Hello\nWorld"},
      {"font table, style sheet, information",
       R"({\rtf1{\fonttbl{\f0 Arial;}}{\stylesheet{\s0 Normal;}}{\info{\author Me}{\title T}}Body})", "Body"},
      {"star with an unknown word", R"({\rtf1{\*\unknownthing hidden}Shown})", "Shown"},
      {"field: result, not instruction", R"({\rtf1{\field{\*\fldinst HYPERLINK "x"}{\fldrslt Link}}})", "Link"},
      {"fldinst without star", R"({\rtf1{\field{\fldinst PAGE}{\fldrslt 3}}})", "3"},
      {"GBK hexadecimal escapes", R"({\rtf1 \'d6\'d0\'ce\'c4})", "中文"},
      {"unicode escape with its fallback", R"({\rtf1 \u20013?})", "中"},
      {"uc 2 with two hexadecimal fallbacks", R"({\rtf1\uc2 \u20013\'d6\'d0})", "中"},
      {"uc 0: both escapes written", R"({\rtf1\uc0 \u20013\u25991})", "中文"},
      {"negative unicode escape", R"({\rtf1 \u-3913?})", "\xEF\x82\xB7"},
      {"surrogate half", R"({\rtf1 \u55357?x})", "\xEF\xBF\xBDx"},
      {"escaped braces and backslash", R"({\rtf1 \{a\}\\})", "{a}\\"},
      {"non-breaking space and hyphen", R"({\rtf1 a\~b\_c\-d})", "a\u00A0b\u2011cd"},
      {"quotes, dashes and bullets", R"({\rtf1 aren\rquote t \lquote a\rquote  \ldblquote b\rdblquote  x\emdash y\endash z\bullet})",
       "aren’t ‘a’ “b” x—y–z•"},
      {"hexadecimal escapes under ansicpg1252, the letter after them kept",
       R"({\rtf1\ansi\ansicpg1252 G\'f6del caf\'e9})", "Gödel café"},
      {"ansicpg 936", R"({\rtf1\ansi\ansicpg936 \'d6\'d0\'ce\'c4})", "中文"},
      {"a font's charset over the document's code page",
       R"({\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss Arial;}{\f1\fnil\fcharset134 SimSun;}}caf\'e9 {\f1 \'d6\'d0\'ce\'c4} caf\'e9})",
       "café 中文 café"},
      {"a Cyrillic font", R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f2\fcharset204 Times;}}\f2 \'cc\'e8\'f0})", "Мир"},
      {"bin 5 over braces", std::string(R"({\rtf1 a\bin5 )") + "{}{}x" + "b}", "ab"},
      {"bin past the end", R"({\rtf1 a\bin999999999999 xyz})", "a"},
      {"bin in a left-out group", std::string(R"({\rtf1{\pict\bin3 )") + "}}}" + "}c}", "c"},
      {"MMATHPR in capitals", R"({\rtf1{\MMATHPR secret}v})", "v"},
      {"tab, cell, row, line", R"({\rtf1 a\tab b\cell c\row d\line e})", "a\tb\tc\nd\ne"},
      {"overflowing parameter is no number", R"({\rtf1 \u99999999999999999999?z})", "?z"},
      {"uc out of range keeps the count", R"({\rtf1\uc7 \u20013?x})", "中x"},
      {"truncated hexadecimal escape read as text", R"({\rtf1 x\'4)", "x'4"},
      {"non-hexadecimal digits give nothing", R"({\rtf1 a\'zzb})", "ab"},
      {"trailing backslash", "{\\rtf1 ok\\", "ok"},
      {"unbalanced closing braces", R"(}}}{\rtf1 t}}}}} u)", "t u"},
      {"unclosed groups keep their text", R"({\rtf1{{{ open)", "open"},
      {"raw GBK bytes", "{\\rtf1 \xC4\xE3\xBA\xC3}", "你好"},
      {"control bytes ignored", "{\\rtf1 a\r\n\tb}", "ab"},
      {"closing braces only", "}}}}", "error: no extractable text"},
      {"empty", "", "error: no extractable text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(extractRtfFromBytes(c.rtf)), c.text);
  }
}

TEST(RtfReader, ReadsAFile) {
  pelora::testing::TempDir dir;
  pelora::testing::WriteFile(dir / "a.rtf", R"({\rtf1 Hello\par World})");
  EXPECT_EQ(show(extractRtfText((dir / "a.rtf").string())), "Hello\nWorld");
  pelora::testing::WriteFile(dir / "empty.rtf", "");
  EXPECT_EQ(show(extractRtfText((dir / "empty.rtf").string())), "error: no extractable text");
  // Only the failure is checked here, not its wording.
  EXPECT_FALSE(extractRtfText((dir / "missing.rtf").string()));
}

// Large 8-bit runs are decoded piece by piece; the text is the same as decoding them at once.
TEST(RtfReader, LongGbkRunsDecodeAsOne) {
  // The repeated unit is 9 bytes, an odd length, so its two-byte characters fall on even and odd
  // offsets in turn and a cut between pieces can land inside one. The loop ends at 77,778 units,
  // 700,002 bytes.
  std::string body;
  while (body.size() < 700000) body += "\xC4\xE3\xBA\xC3 ab\xD6\xD0";
  auto r = extractRtfFromBytes("{\\rtf1 " + body + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, decodeGBK(body));
}

TEST(LegacyDecode, GBK) {
  // A lead byte without a valid trail becomes one U+FFFD and the byte after it is read afresh, so
  // C4 21 gives U+FFFD and then an exclamation mark. The literal is split before A because A is a
  // hexadecimal digit and would join the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC4\xE3\xBA\xC3", "你好"},
      {"\xC4", "\xEF\xBF\xBD"},
      {"plain ASCII\x01", "plain ASCII\x01"},
      {"\x80", "€"},
      {"\xC4" "A", "腁"},                        // 0x41 is a valid trail byte
      {"\xC4" "!", "\xEF\xBF\xBD" "!"},          // 0x21 is not: the lead alone is replaced
      {"\x81\x7F" "x", "\xEF\xBF\xBD\x7F" "x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeGBK(in), out);
}

TEST(LegacyDecode, UTF16LE) {
  // Lengths are given because a plain literal would end at its first NUL byte. An odd last byte is
  // dropped. D83D with DE00 makes 10000 + (3D << 10) + 200 = 1F600, all in hexadecimal. A half
  // without its partner gives U+FFFD, and the unit after it is still read.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\0b", 3), "a"},
      {std::string("\x2D\x4E", 2), "中"},
      {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {std::string("\x3D\xD8" "a\0", 4), "\xEF\xBF\xBD" "a"},
      {std::string("\x00\xDE", 2), "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeUTF16LE(in), out);
}

}  // namespace
}  // namespace pelora::documents
