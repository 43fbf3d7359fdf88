// Text decoding of imported files and the repair of misread text, on bytes encoded by ICU here.
#include "tool_runtime/textdecode/text_decode.h"

#include <unicode/ucnv.h>

#include <gtest/gtest.h>

namespace pelora::tool_runtime::textdecode {
namespace {

// `utf8` encoded with the ICU converter `conv`.
std::string encode(const char* conv, std::string_view utf8) {
  UErrorCode e = U_ZERO_ERROR;
  // Four bytes per input byte plus eight is ample for the encodings used here. ucnv_convert
  // returns the real length, to which the string is then cut; too small a buffer would show up as
  // an error code.
  std::string out(utf8.size() * 4 + 8, '\0');
  const int32_t n = ucnv_convert(conv, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &e);
  EXPECT_TRUE(U_SUCCESS(e)) << u_errorName(e);
  out.resize(static_cast<size_t>(n));
  return out;
}

// ICU writes no byte order mark for this name, so the cases can add one themselves or leave it out
// to test sniffing.
std::string utf16le(std::string_view utf8) { return encode("UTF-16LE", utf8); }

// Long and made of everyday characters, so it scores high enough as GB18030 for a confident guess.
const std::string kChinese = "我们今天去学校看老师，他说明天会下雨。这是一个中文的测试文本，大家都很好。";

TEST(TextDecodeTest, GuessesByMarksZeroBytesAndValidity) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text, encoding;
    bool confident;
  };
  const Case cases[] = {
      {"empty is UTF-8", "", "", "UTF-8", true},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFhi 中", "hi 中", "UTF-8", true},
      {"UTF-16LE mark", "\xFF\xFE" + utf16le("hi 中"), "hi 中", "UTF-16LE", true},
      {"UTF-16BE mark", "\xFE\xFF" + encode("UTF-16BE", "hi 中"), "hi 中", "UTF-16BE", true},
      {"UTF-16LE sniffed at 8 bytes", utf16le("abcd"), "abcd", "UTF-16LE", true},
      {"UTF-16BE sniffed", encode("UTF-16BE", "abcdef"), "abcdef", "UTF-16BE", true},
      // 7 bytes are not sniffed; with their zero bytes they are valid UTF-8.
      {"7 bytes not sniffed", utf16le("abcd").substr(0, 7), utf16le("abcd").substr(0, 7), "UTF-8", true},
      {"plain UTF-8", kChinese, kChinese, "UTF-8", true},
      {"GBK Chinese", encode("GBK", kChinese), kChinese, "GB18030", true},
      // Every legacy decoder reads these as nothing plausible: UTF-8 with one U+FFFD per invalid run.
      {"score 0", "\x80\xFF\x80\xFF\x80", "\xEF\xBF\xBD", "UTF-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases cover the stages of the guess: a mark, zero bytes, valid UTF-8, then the legacy
    // decoders. Four ASCII letters make 8 bytes of UTF-16LE, just enough to be sniffed.
    DecodedText d = DecodeTextFileEx(c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.confident, c.confident);
  }
}

TEST(TextDecodeTest, GuessIsConfidentOnlyWhenPlausibleAndAheadOfTheRunnerUp) {
  // Rare characters read as GB18030 score low: the best candidate comes back, but not confident.
  const std::string rare = encode("GBK", "魑魅魍魉饕餮猰貐");
  DecodedText d = DecodeTextFileEx(rare);
  EXPECT_FALSE(d.confident);
  EXPECT_FALSE(d.encoding.empty());
  // A name other than UTF-8 shows that a legacy candidate was returned and not the fallback used
  // when nothing scores.
  EXPECT_NE(d.encoding, "UTF-8");
  // The rule itself, on the candidates' scores.
  double best = 0, second = 0;
  for (const char* n : {"GB18030", "Big5", "Shift_JIS", "EUC-KR"}) {
    const double s = TextPlausibility(DecodeBytesWith(rare, n)->text);
    // The old best moves down before it is replaced. With scores 0.2 then 0.5, best ends as 0.5
    // and second as 0.2.
    if (s > best) second = best, best = s;
    else if (s > second) second = s;
  }
  // Both conditions are needed: a best of 0.6 beside a second of 0.5 is plausible but leads by
  // only 0.1, so it would not be confident.
  EXPECT_EQ(d.confident, best >= 0.5 && best - second >= 0.15);
  EXPECT_DOUBLE_EQ(TextPlausibility(d.text), best);
}

TEST(TextDecodeTest, NamedDecoding) {
  const std::string gbk = encode("GBK", "中文");
  // Spaces and case are ignored when the name is looked up, though the result repeats the name
  // unchanged.
  auto d = DecodeBytesWith(gbk, " gbk ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "中文");
  EXPECT_EQ(d->encoding, " gbk ");  // the name as given
  // An empty name and "auto" in any case hand over to the guess, so the result carries the
  // encoding found, not the name passed in.
  for (const char* guess : {"", "auto", "AuTo"}) {
    auto g = DecodeBytesWith(encode("GBK", kChinese), guess);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->encoding, "GB18030");
  }
  // The literal is split because a hex escape takes every hex digit that follows, and both "a" and
  // "b" are hex digits.
  auto u = DecodeBytesWith("\xEF\xBB\xBF" "a\xFF\xFE" "b", "utf-8");
  ASSERT_TRUE(u);
  // The mark is dropped, and the two invalid bytes in a row become one U+FFFD, not two.
  EXPECT_EQ(u->text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(u->encoding, "UTF-8");
  EXPECT_EQ(DecodeBytesWith(utf16le("x中"), "UTF-16LE")->text, "x中");
  auto bad = DecodeBytesWith("abc", "latin1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "不支持的编码：latin1");
}

TEST(TextDecodeTest, LegacyConvertersFollowTheWebTables) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Rows where converter tables are known to differ: for example, Shift_JIS 0x5C must be a
  // backslash and not a yen sign, and 0x81 0x60 must be U+FF5E and not U+301C.
  const Case cases[] = {
      {"GBK", "\xD6\xD0\xCE\xC4", "中文"},
      {"GB2312", "\xA1\xA4", "\u00B7"},
      {"GB18030", "\x81\x30\x81\x30", "\u0080"},
      {"Big5", "\xA1\x40", "\u3000"},
      {"Big5", "\x87\x40", "\u43F0"},  // HKSCS
      {"Big5", "\xF9\xD6", "\u7881"},  // ETEN extension
      {"Shift_JIS", "\x5C", "\\"},
      {"Shift_JIS", "\x81\x60", "\uFF5E"},
      {"Shift_JIS", "\x87\x40", "\u2460"},  // NEC row 13
      {"EUC-KR", "\xB0\xA1", "가"},
      {"EUC-KR", "\x81\x41", "\uAC02"},  // Windows-949 extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    auto d = DecodeBytesWith(c.bytes, c.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, c.text);
  }
}

TEST(TextDecodeTest, PiecesOfTheRepair) {
  EXPECT_EQ(GbkBytesOf('a'), "a");
  EXPECT_EQ(GbkBytesOf(U'中'), "\xD6\xD0");
  EXPECT_EQ(GbkBytesOf(0xFFFD), "");
  EXPECT_EQ(GbkBytesOf(0x1F600).size(), 4u);  // GB18030 only
  // The first two bytes of a three-byte character can still be completed. 0xE4 followed by a
  // letter cannot, and 0xFF never occurs in UTF-8.
  EXPECT_TRUE(Utf8Extendable("\xE4\xB8"));
  EXPECT_TRUE(Utf8Extendable("a\xE4\xB8\xAD"));
  EXPECT_FALSE(Utf8Extendable("\xE4" "a"));
  EXPECT_FALSE(Utf8Extendable("\xFF"));
  // Two letters and one three-byte character make 5; the two bytes of an unfinished character at
  // the end are not counted.
  EXPECT_EQ(ValidUTF8PrefixLen("ab\xE4\xB8\xAD\xE4\xB8"), 5u);
  EXPECT_EQ(ValidUTF8PrefixLen("\xC0\xAF"), 0u);  // overlong
  EXPECT_EQ(SniffUTF16("a\0b\0c\0"), "");
  EXPECT_DOUBLE_EQ(TextPlausibility(""), 0);
  // Text with nothing to score gives 0, not the result of a division by zero.
  EXPECT_DOUBLE_EQ(TextPlausibility("\n\t"), 0);
  // Two good characters out of three would be 2/3; the score of 1/6 shows that a replacement
  // character weighs far more than an ordinary one.
  EXPECT_DOUBLE_EQ(TextPlausibility("ab\xEF\xBF\xBD"), 2.0 / 12.0);
}

TEST(TextDecodeTest, DemojibakeRepairsMisreadRunsOnly) {
  // Makes the damage under test: UTF-8 bytes decoded as if they were GB18030.
  auto misread = [](std::string_view s) { return DecodeBytesWith(s, "GB18030")->text; };
  const std::string once = misread("中文");
  // Six UTF-8 bytes pair up into three double-byte characters, and each of those takes three bytes
  // when written as UTF-8.
  ASSERT_EQ(once.size(), 9u);  // three characters
  auto r = DemojibakeText(once);
  EXPECT_EQ(r.text, "中文");
  EXPECT_EQ(r.repairs, 1);

  // A whole misread sentence, with a CRLF line end and an untouched ASCII line.
  const std::string sentence = "今天我们去学校看老师了";  // 33 bytes: the last odd byte is lost
  const std::string m = misread(sentence);
  auto long_fix = DemojibakeText("hello world\r\n" + m + "\r\nok");
  EXPECT_GE(long_fix.repairs, 1);
  // Of the 33 bytes, 32 form pairs, so the last character cannot be relied on. The expected text
  // therefore stops after the tenth character, 30 bytes in.
  EXPECT_TRUE(long_fix.text.starts_with("hello world\r\n今天我们去学校看老师"));
  EXPECT_TRUE(long_fix.text.ends_with("\r\nok"));

  struct Keep {
    const char* name;
    std::string text;
  };
  // Text that must come back unchanged with no repairs counted. The short run is real damage, but
  // too little of it to be told apart from ordinary text.
  const Keep keeps[] = {
      {"correct Chinese", kChinese},
      {"ASCII", "plain ascii text line"},
      {"short run", misread("中") + "abc"},
      {"empty", ""},
  };
  for (const Keep& k : keeps) {
    SCOPED_TRACE(k.name);
    auto same = DemojibakeText(k.text);
    EXPECT_EQ(same.text, k.text);
    EXPECT_EQ(same.repairs, 0);
  }
}

}  // namespace
}  // namespace pelora::tool_runtime::textdecode
