#include "runtime/json_bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"

namespace pelora::json {
namespace {

using Json = nlohmann::json;

// A name with bytes that are not UTF-8 goes out as \udcXX and comes back as the same bytes; valid
// text is written exactly as Dump writes it.
TEST(JsonBytesTest, NamesThatAreNotUtf8ComeBackByteForByte) {
  struct Case {
    std::string name;
    std::string written;  // the string as the page gets it
  };
  const std::vector<Case> cases = {
      {"/home/u/r\xE9sum\xE9.txt", R"("/home/u/r\udce9sum\udce9.txt")"},
      {"\xFF\xFE", R"("\udcff\udcfe")"},
      {"a\xC3(", R"("a\udcc3(")"},                      // a lead byte without its continuation
      {"\xED\xB2\x80", R"("\udced\udcb2\udc80")"},      // an encoded surrogate is not UTF-8 either
      {"\xF0\x9F\x98", R"("\udcf0\udc9f\udc98")"},      // a cut four-byte character
      {"中文 <b>\n\xE2\x80\xA8", R"("中文 \u003cb\u003e\n\u2028")"},  // valid text: as Dump
      {"keeps\xEF\xBF\xBD", "\"keeps\xEF\xBF\xBD\""},   // a real U+FFFD stays one
  };
  for (const auto& c : cases) {
    const Json v = c.name;
    EXPECT_EQ(DumpKeepingBytes(v), c.written) << c.written;
    auto back = ParseKeepingBytes(c.written);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->get<std::string>(), c.name) << c.written;
    // In any place of a value, keys included.
    Json deep = {{"list", Json::array({c.name, {{c.name, c.name}}})}};
    auto again = ParseKeepingBytes(DumpKeepingBytes(deep));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, deep);
    // What the page sends back: JSON.stringify writes a lone surrogate as the same escape.
    std::string text;
    AppendStringKeepingBytes(text, c.name);
    EXPECT_EQ(text, c.written);
  }
  // Dump itself is unchanged: the bytes still go out as U+FFFD there.
  EXPECT_EQ(Dump(Json("r\xE9")), R"("r\ufffd")");
}

// Every text json::Parse reads, this reader reads to the same value.
TEST(JsonBytesTest, ReadsWhatTheUsualReaderReads) {
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-0", "42", "-42", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-1.5e3", "1E-7", "2e+2", "1e-400",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")", R"("\u0000x")",
      " [ 1 , [ ] , { } , { \"a\" : [ null ] } ] ", R"({"a":1,"a":2})", R"({"b":{"c":{"d":[1,2,3]}}})",
      R"(["中文","x"])",
  };
  for (const auto& t : texts) {
    auto want = Parse(t);
    ASSERT_TRUE(want) << t;
    auto got = ParseKeepingBytes(t);
    ASSERT_TRUE(got) << t << ": " << got.error().Text();
    EXPECT_EQ(*got, *want) << t;
    EXPECT_EQ(got->type(), want->type()) << t;
    EXPECT_TRUE(AcceptKeepingBytes(t)) << t;
  }
}

TEST(JsonBytesTest, RefusesWhatIsNotJson) {
  const std::vector<std::string> texts = {
      "", " ", "[", "]", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "\"open", "\"\\x\"",
      "\"\\u12\"", "\"\\u12g4\"", "\"a\nb\"", "01x", "-", "1.", "1e", ".5", "tru", "nul", "[1] [2]", "1 2",
      "{\"a\":1}}", "\"\\", "1e400", "-1e400",
  };
  for (const auto& t : texts) {
    auto got = ParseKeepingBytes(t);
    EXPECT_FALSE(got) << t;
    if (!got) {
      EXPECT_TRUE(got.error().Text().starts_with("invalid JSON: ")) << got.error().Text();
    }
    EXPECT_FALSE(AcceptKeepingBytes(t)) << t;
  }
  const std::string deep_ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseKeepingBytes(deep_ok));
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  auto refused = ParseKeepingBytes(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("exceeded max depth"), std::string::npos);
  EXPECT_FALSE(AcceptKeepingBytes(too_deep));
}

// Escapes that name no byte of ours read as U+FFFD rather than failing the call.
TEST(JsonBytesTest, OtherLoneSurrogatesReadAsReplacement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\udc41")", "\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\udce9")", "\xF0\x90\x83\xA9"},  // a pair is a pair, whatever its low half
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"\"raw\xE9\"", "raw\xE9"},  // bytes in the text itself are kept
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseKeepingBytes(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->get<std::string>(), want) << text;
  }
}

// ParseSized gives what Parse gives, value or error, for every kind of text.
TEST(JsonBytesTest, SizedReadingIsTheUsualReading) {
  const std::vector<std::string> texts = {
      "null", "-0", "18446744073709551616", "-9223372036854775809", "1e-400", "1e400", R"({"a":1,"a":2,"b":[]})",
      R"("\u00e9\ud83d\ude00")", R"("\udce9")", R"("\ud800")", "\xEF\xBB\xBF[1]", "\"r\xE9\"", "[1,]", "{\"a\"}", "",
      "\"a\nb\"", std::string(10001, '['), "[\"中文\", {\"k\": [true, false, null, 1.5]}]",
  };
  for (const auto& t : texts) {
    auto want = Parse(t);
    auto got = ParseSized(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t.substr(0, 40);
    if (want) {
      EXPECT_EQ(*got, *want) << t;
      EXPECT_EQ(got->type(), want->type()) << t;
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << t.substr(0, 40);
    }
  }
  std::string text = "{\"pad\":\"";
  text.append(2 << 20, 'y');
  text += "\"}";
  auto big = ParseSized(text);
  ASSERT_TRUE(big);
  EXPECT_LE((*big)["pad"].get_ref<const std::string&>().capacity(), (2u << 20) + 16);
}

// A large string is read into a value of its own size.
TEST(JsonBytesTest, StringsAreSizedOnce) {
  std::string text = "[\"";
  text.append(3 << 20, 'x');
  text += "\\n\"]";
  auto got = ParseKeepingBytes(text);
  ASSERT_TRUE(got);
  const auto& s = (*got)[0].get_ref<const std::string&>();
  EXPECT_EQ(s.size(), (3u << 20) + 1);
  EXPECT_LE(s.capacity(), (3u << 20) + 3);
}

// A call's text given up by its owner: the value is the one ParseKeepingBytes reads, and the one long
// string of the top-level array is decoded within the text's own buffer, which becomes its value.
TEST(JsonBytesTest, TakingTheBufferReadsTheSameValue) {
  const std::string big(kTakeFrom, 'x');
  const std::string escaped = R"(a\"b\\c\/d\n\t\u00e9\u4e2d\ud83d\ude00 \udce9 \udc41 \ud83d x)";
  struct Case {
    std::string args;
    size_t items;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"[\"" + big + "\"]", 1, true},
      {"[\"" + escaped + big + escaped + "\"]", 1, true},
      {" [ \"/p\xE9\" , \"" + big + "\\u00e9\" , 3, {\"k\":[1]} ] ", 4, true},
      {"[\"" + big + "\"]", 2, false},                 // another count: read the usual way
      {"[[\"" + big + "\"]]", 1, false},               // not an item of the top-level array
      {"{\"a\":\"" + big + "\"}", 1, false},         // not an array
      {"[\"" + big + "\",\"" + big + "\"]", 2, false},  // none more than half the text
      {"[\"short\",1]", 2, false},                     // too small to bother
      {"[\"" + big + "\"", 1, false},                  // not JSON: the same error
      {"[\"" + big + "\\q\"]", 1, false},
      {"[\"" + big + "\x01\"]", 1, false},
  };
  for (const auto& c : cases) {
    const std::string want_text = c.args;
    std::string buffer = "{\"service\":\"S\",\"method\":\"M\",\"args\":" + c.args + "}";
    const std::string_view args(buffer.data() + buffer.find("\"args\":") + 7, c.args.size());
    const char* const old = buffer.data();
    auto got = ParseKeepingBytesTaking(buffer, args, c.items);
    auto want = ParseKeepingBytes(want_text);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.args.substr(0, 80);
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      EXPECT_EQ(buffer.data(), old);
      continue;
    }
    EXPECT_EQ(*got, *want) << c.args.substr(0, 80);
    EXPECT_EQ(buffer.empty(), c.taken) << c.args.substr(0, 80);
    if (c.taken) {
      bool found = false;
      for (const auto& v : *got) found = found || (v.is_string() && v.get_ref<const std::string&>().data() == old);
      EXPECT_TRUE(found) << "the long string is not the buffer's own";
    } else {
      EXPECT_EQ(buffer.data(), old);
    }
  }
  // A text outside the buffer is only read.
  std::string other = "[\"" + big + "\"]";
  std::string unrelated(kTakeFrom * 2, 'y');
  auto outside = ParseKeepingBytesTaking(unrelated, other, 1);
  ASSERT_TRUE(outside);
  EXPECT_EQ((*outside)[0], big);
  EXPECT_EQ(unrelated.size(), kTakeFrom * 2);
}

}  // namespace
}  // namespace pelora::json
