#include "runtime/json_escape.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/json_bytes.h"

namespace pelora::json {
namespace {

// Each escape's character and end, or where the reading stops; the text starts at the backslash.
TEST(JsonEscapeTest, ReadsEachEscapeOrSaysWhereItStops) {
  struct Case {
    std::string_view text;
    bool ok;
    char32_t cp;  // when ok
    size_t end;
  };
  const std::vector<Case> cases = {
      {R"(\")", true, '"', 2},
      {R"(\\)", true, '\\', 2},
      {R"(\/)", true, '/', 2},
      {R"(\b)", true, '\b', 2},
      {R"(\f)", true, '\f', 2},
      {R"(\n)", true, '\n', 2},
      {R"(\r)", true, '\r', 2},
      {R"(\t)", true, '\t', 2},
      {R"(\nrest)", true, '\n', 2},
      {R"(\u0041)", true, 'A', 6},
      {R"(\u0000)", true, 0, 6},
      {R"(\u00e9)", true, 0xE9, 6},
      {R"(\u20AC)", true, 0x20AC, 6},
      {R"(\uFfFf)", true, 0xFFFF, 6},
      {R"(\ud83d\ude00)", true, 0x1F600, 12},      // a pair
      {R"(\uDBFF\uDFFF)", true, 0x10FFFF, 12},     // the last pair
      {R"(\udc80)", true, 0xDC80, 6},              // a low half alone
      {R"(\ud800)", true, 0xD800, 6},              // a high half at the end
      {R"(\ud800x)", true, 0xD800, 6},             // ... before a plain character
      {R"(\ud800\n)", true, 0xD800, 6},            // ... before another escape
      {R"(\ud800\u0041)", true, 0xD800, 6},        // ... before a \u escape that is no low half
      {R"(\ud800\ud800)", true, 0xD800, 6},        // ... before another high half
      {R"(\ud800\udc0)", true, 0xD800, 6},         // ... the low half cut by the text's end
      {R"(\ud800\uzzzz)", false, 0, 8},            // a pair whose second half has no hex digits
      {R"(\ud800\udcXY)", false, 0, 8},
      {R"(\x)", false, 0, 2},                      // no such escape
      {R"(\U0041)", false, 0, 2},
      {R"(\a)", false, 0, 2},
      {"\\", false, 0, 1},                         // the text ends at the backslash
      {R"(\u)", false, 0, 2},                      // cut hex digits
      {R"(\u12)", false, 0, 2},
      {R"(\u123)", false, 0, 2},
      {R"(\u12g4)", false, 0, 2},
      {R"(\u-123)", false, 0, 2},
  };
  for (const auto& c : cases) {
    const Escape e = ReadEscape(c.text, 0);
    EXPECT_EQ(e.ok, c.ok) << c.text;
    EXPECT_EQ(e.end, c.end) << c.text;
    if (c.ok) {
      EXPECT_EQ(e.cp, c.cp) << c.text;
    }
  }
  // From a place inside a text, and a low half looked for only within the text given.
  const std::string_view text = R"(ab\u00e9\ud83d\ude00)";
  EXPECT_EQ(ReadEscape(text, 2).cp, 0xE9u);
  EXPECT_EQ(ReadEscape(text, 8).cp, 0x1F600u);
  const Escape cut = ReadEscape(text.substr(0, 19), 8);
  EXPECT_TRUE(cut.ok);
  EXPECT_EQ(cut.cp, 0xD83Du);
  EXPECT_EQ(cut.end, 14u);
}

TEST(JsonEscapeTest, WritesCharactersAsUtf8) {
  struct Case {
    char32_t c;
    std::string_view utf8;
  };
  const std::vector<Case> cases = {
      {0, std::string_view("\0", 1)}, {'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"}, {0x4E2D, "\xE4\xB8\xAD"}, {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    char buf[4];
    EXPECT_EQ(std::string_view(buf, PutUtf8(c.c, buf)), c.utf8) << static_cast<uint32_t>(c.c);
  }
}

// What the page's reader makes of each escape inside a string: a lone \udcXX (XX >= 80) is the byte,
// any other lone half U+FFFD, a pair's low half counts only inside the same string, and a bad escape
// is refused with the byte it stops at.
TEST(JsonEscapeTest, ThePagesReaderKeepsItsReadingOfEachEscape) {
  struct Case {
    std::string_view text;
    std::string value;  // when read
    std::string error;  // else
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ""},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD", ""},
      {R"("x\u0000y")", std::string("x\0y", 3), ""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ""},
      {R"("\udc80\udcff")", "\x80\xFF", ""},
      {R"("\udc7f")", "\xEF\xBF\xBD", ""},
      {R"("\ud800")", "\xEF\xBF\xBD", ""},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A", ""},
      {R"("\ud800\udcff")", "\xF0\x90\x83\xBF", ""},  // a pair, not a byte
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80", ""},
      {R"(["\ud800","\udc00"])", "", ""},               // halves in two strings: see below
      {R"("\x")", "", "invalid JSON: invalid escape at byte 4"},
      {R"("ab\u12")", "", "invalid JSON: invalid escape at byte 6"},
      {R"("\u12g4")", "", "invalid JSON: invalid escape at byte 4"},
      {R"("\ud800\uzzzz")", "", "invalid JSON: invalid escape at byte 10"},
      {R"("\ud800\u12")", "", "invalid JSON: invalid escape at byte 10"},
      {R"("\)", "", "invalid JSON: unterminated string at byte 1"},
  };
  for (const auto& c : cases) {
    auto v = ParseKeepingBytes(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Text(), c.error) << c.text;
      EXPECT_FALSE(AcceptKeepingBytes(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_TRUE(AcceptKeepingBytes(c.text)) << c.text;
    if (v->is_string()) {
      EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
    }
  }
  auto two = ParseKeepingBytes(R"(["\ud800","\udc00"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, nlohmann::json::array({"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

// The sized reader is the usual one whatever the escapes: lone halves and bad escapes refused as
// the usual reader refuses them, pairs read alike.
TEST(JsonEscapeTest, TheSizedReaderReadsEscapesAsTheUsualReader) {
  const std::vector<std::string_view> texts = {
      R"("\ud83d\ude00")", R"("\u00e9\"\\\/\b\f\n\r\t")", R"("\ud800")", R"("\udc80")", R"("\ud800\u0041")",
      R"("\x")",           R"("\u12")",                   R"(["\ud800","\udc00"])",
  };
  for (const auto text : texts) {
    auto sized = ParseSized(text);
    auto usual = Parse(text);
    ASSERT_EQ(sized.has_value(), usual.has_value()) << text;
    if (usual) {
      EXPECT_EQ(*sized, *usual) << text;
    } else {
      EXPECT_EQ(sized.error().Text(), usual.error().Text()) << text;
    }
  }
}

}  // namespace
}  // namespace pelora::json
