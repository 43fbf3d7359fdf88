/*
 * Checks the UTF-8 text helpers on fixed inputs, including malformed ones; the tests share no
 * state. Lower-casing, decoding and encoding put U+FFFD in place of what is not valid, while
 * TrimSpace and Split pass bad bytes through unchanged. Sizes, as in DecodeRune and Excerpt, are
 * in bytes, whereas RuneCount counts characters.
 */
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelora::text {
namespace {

TEST(TextTest, ToLowerHandlesAsciiAndNonAscii) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello World 123", "hello world 123"},
      {"ÄBC中文", "äbc中文"},
      {"ΣΑΣ", "σασ"},                  // simple mapping: no final-sigma context
      {"İSTANBUL", "istanbul"},         // U+0130 maps to a plain i
      {"ＡＢＣ", "ａｂｃ"},             // full-width letters
      {"Straße", "straße"},
      {"A\xff" "B", "a\xEF\xBF\xBD" "b"},  // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(TextTest, CharacterClasses) {
  EXPECT_TRUE(IsHan(U'中'));
  EXPECT_TRUE(IsHan(U'〇'));   // U+3007 is in the Han script
  EXPECT_TRUE(IsHan(0x20000));  // CJK extension B
  EXPECT_FALSE(IsHan(U'a'));
  EXPECT_FALSE(IsHan(U'あ'));
  EXPECT_FALSE(IsHan(U'，'));  // full-width comma is common punctuation
  // The class checks take any number, even a surrogate, which is no character and belongs to no
  // script.
  EXPECT_FALSE(IsHan(0xD800));

  EXPECT_TRUE(IsLetter(U'a'));
  EXPECT_TRUE(IsLetter(U'Ä'));
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_FALSE(IsLetter(U'_'));
  EXPECT_FALSE(IsLetter(U'，'));

  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'٣'));   // Arabic-Indic three
  EXPECT_TRUE(IsDigit(U'９'));  // full-width nine
  EXPECT_FALSE(IsDigit(U'三'));
  EXPECT_FALSE(IsDigit(U'Ⅻ'));  // a letter number, not a decimal digit

  EXPECT_TRUE(IsSpace(U' '));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));  // zero-width space is not white space
}

TEST(TextTest, DecodingReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::u32string want;
  };
  const Case cases[] = {
      {"", U""},
      {"a中😀", U"a中😀"},
      {"\xff", U"\uFFFD"},
      {"\xE4\xB8", U"\uFFFD\uFFFD"},           // truncated: each byte on its own
      {"\xC0\x80", U"\uFFFD\uFFFD"},           // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xEF\xBF\xBD", U"\uFFFD"},             // a real U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUtf8(c.in), c.want) << c.in;
    // Counting must agree with decoding on bad input too: the two bytes of a truncated character
    // count as 2.
    EXPECT_EQ(RuneCount(c.in), c.want.size()) << c.in;
  }
  EXPECT_EQ(DecodeRune("中x"), std::make_pair(char32_t{U'中'}, size_t{3}));
  // Size 0 marks empty input, while a bad byte has size 1, so a loop that advances by the size
  // must check for the end itself.
  EXPECT_EQ(DecodeRune(""), std::make_pair(kReplacementChar, size_t{0}));
  EXPECT_EQ(DecodeLastRune("x中"), std::make_pair(char32_t{U'中'}, size_t{3}));
  // No whole character ends here, so only the last byte is taken, and the \xE4 is left for the
  // next step back.
  EXPECT_EQ(DecodeLastRune("ab\xE4\xB8"), std::make_pair(kReplacementChar, size_t{1}));
  // A character has at most four bytes, so a longer run of continuation bytes has no start to go
  // back to and also yields one byte.
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80"), std::make_pair(kReplacementChar, size_t{1}));
}

TEST(TextTest, EncodingAndValidity) {
  EXPECT_EQ(EncodeUtf8(U'中'), "中");
  EXPECT_EQ(EncodeUtf8(U'😀'), "😀");
  // Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD.
  EXPECT_EQ(EncodeUtf8(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeUtf8(char32_t{0x110000}), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeUtf8(std::u32string_view(U"aé中😀")), "aé中😀");

  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("中文 ok \xEF\xBF\xBD"));
  EXPECT_FALSE(IsValidUtf8("ab\xE4\xB8"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));

  EXPECT_EQ(ToValidUtf8("中文"), "中文");
  EXPECT_EQ(ToValidUtf8("a\xff\xfe" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // Here a run of bad bytes gives a single U+FFFD, where ToValidUtf8 gives one for each byte. The
  // literal is split before the b because \xfeb would be read as one escape.
  EXPECT_EQ(ToValidUtf8Runs("a\xff\xfe" "b\xff"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  \t\n hello world \r\n"), "hello world");
  // These spaces take three and two bytes and must be removed whole.
  EXPECT_EQ(TrimSpace("\u3000中文\u00A0"), "中文");
  // The zero-width space is not white space, so trimming stops in front of it.
  EXPECT_EQ(TrimSpace(" \u200Bx "), "\u200Bx");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
}

TEST(TextTest, SplitAndJoinLikeGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  // An empty separator cuts between characters, a bad byte being a part of its own. Empty text
  // then gives no parts at all, while with a real separator it gives one empty part.
  EXPECT_EQ(Split("a中\xff", ""), (V{"a", "中", "\xff"}));
  EXPECT_EQ(Split("", ""), V{});

  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");

  EXPECT_TRUE(HasPrefix("中文abc", "中文"));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_TRUE(HasSuffix("file.TXT", ".TXT"));
  EXPECT_TRUE(HasSuffix("x", ""));
}

TEST(TextTest, CaseInsensitiveComparison) {
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("ÄBC中文", "äbc中文"));
  // The Kelvin sign takes three bytes and k takes one, so texts of different byte length can be
  // equal and a length check cannot rule them out.
  EXPECT_TRUE(EqualFold("k", "\u212A"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("ß", "ẞ"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_FALSE(EqualFold("中文", "中"));

  EXPECT_TRUE(ContainsFold("Report_2024.PDF", "report"));
  EXPECT_TRUE(ContainsFold("Über Alles", "üBER"));
  EXPECT_TRUE(ContainsFold("x", ""));
  EXPECT_FALSE(ContainsFold("", "a"));
  // The first character matches in two places, but neither is followed by the second one.
  EXPECT_FALSE(ContainsFold("中文文档", "文本"));
}

TEST(TextTest, ExcerptKeepsWholeCharactersAndSaysHowLong) {
  struct Case {
    std::string s;
    size_t max;
    std::string want;
  };
  // `max` limits the bytes kept from the text, not the result: the mark and the full length come
  // on top. "ab中文" has 2 + 3 + 3 = 8 bytes, so a limit of 5 ends exactly after 中.
  for (const auto& c : std::vector<Case>{
           {"short", 10, "short"},
           {"exactly", 7, "exactly"},
           {"abcdef", 3, "abc…(6 bytes)"},
           {"ab中文", 4, "ab…(8 bytes)"},  // the cut falls inside 中: back to its start
           {"ab中文", 5, "ab中…(8 bytes)"},
           {"中", 0, "…(3 bytes)"},
       }) {
    EXPECT_EQ(Excerpt(c.s, c.max), c.want) << c.s << " " << c.max;
  }
}

}  // namespace
}  // namespace pelora::text
