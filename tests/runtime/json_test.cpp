/*
 * Checks how JSON values are written to text and read back. The dump tests compare fixed inputs
 * with exact expected bytes, and two of them also feed random or enumerated strings to
 * AppendString and compare the result with slow reference escapers written here. The parse tests
 * cover accepted input, the wording and size of error texts, and the nesting limit. The field
 * tests build objects through the Put helpers and read them through FieldReader, with the small
 * Inner record standing for a nested type. Expected strings are compared whole, so a change in key
 * order, spacing or wording shows up here.
 */
#include "runtime/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/text.h"

namespace pelora::json {
namespace {

using nlohmann::ordered_json;

TEST(JsonDumpTest, EscapesHtmlAndBadUtf8) {
  struct Case {
    std::string in;
    std::string escaped;    // Dump
    std::string unescaped;  // DumpNoEscape
  };
  // The two expected columns differ only for <, > and &. U+2028 and U+2029 are escaped in both
  // forms, and 0x7f is written raw in both. Literals such as "a\xff" "b" are split because a hex
  // escape would otherwise swallow the following b as another digit.
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"中文 名称.docx", "\"中文 名称.docx\"", "\"中文 名称.docx\""},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"",
       "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      // Each byte that is not valid UTF-8 becomes one \ufffd; valid text around it stays.
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},       // truncated 中
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},       // overlong "/"
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},     // a real U+FFFD stays raw
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {std::string("nul\0in", 6), R"("nul\u0000in")", R"("nul\u0000in")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(Dump(nlohmann::json(c.in)), c.escaped);
    EXPECT_EQ(DumpNoEscape(nlohmann::json(c.in)), c.unescaped);
    // Keys are escaped the same way.
    ordered_json obj;
    // The raw input, broken bytes included, serves as the key, so the escaping has to happen on
    // output. Only the HTML-escaping Dump is checked for keys.
    obj[c.in] = 1;
    EXPECT_EQ(Dump(obj), "{" + c.escaped + ":1}");
  }
}

// One ASCII byte as a byte-at-a-time JSON escaper writes it (the references of the tests below).
void AppendEscapedAscii(std::string& out, unsigned char b, bool html) {
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
        out += fmt::format("\\u{:04x}", b);
      } else {
        out += static_cast<char>(b);
      }
  }
}

// Runs of plain ASCII are copied eight bytes at a time; the result must be what a byte-at-a-time
// escaper writes, wherever a byte that needs escaping falls inside or across those blocks.
TEST(JsonDumpTest, AppendStringAgreesWithAByteAtATimeEscaper) {
  const auto reference = [](std::string_view s, bool html) {
    std::string out = "\"";
    for (const char c : s) AppendEscapedAscii(out, static_cast<unsigned char>(c), html);
    return out + "\"";
  };
  // The explicit length of 22 keeps the final NUL in the alphabet; built from the bare literal,
  // the string would end before it. Adding a character means raising the count too.
  const std::string alphabet = std::string("aZ09 /.:-_~\x7f\"\\<>&\n\t\x01\x1f\0", 22);
  // A fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    // Lengths run from 0 to 39: the empty string, texts shorter than one block, and up to four
    // blocks of eight with seven bytes left over. Five characters in six are then plain letters.
    const size_t len = rng() % 40;
    // Mostly plain letters, so whole blocks pass, with a byte to escape now and then.
    for (size_t k = 0; k < len; ++k) s += rng() % 6 ? static_cast<char>('a' + rng() % 26) : alphabet[rng() % alphabet.size()];
    for (const bool html : {true, false}) {
      std::string got;
      AppendString(got, s, html);
      ASSERT_EQ(got, reference(s, html)) << testing::PrintToString(s) << " html=" << html;
    }
  }
}

// Long texts are scanned 32 bytes at a time: the result must be what a character-at-a-time escaper
// writes, wherever a character to escape, a sequence of any length or a broken one falls inside or
// across the blocks.
TEST(JsonDumpTest, AppendStringAgreesWithACharacterAtATimeEscaperOnLongText) {
  const auto reference = [](std::string_view s, bool html) {
    std::string out = "\"";
    // The loop header has no increment because each branch advances i itself, by one for ASCII and
    // by the decoded size otherwise.
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        AppendEscapedAscii(out, b, html);
        ++i;
        continue;
      }
      const auto [rune, size] = text::DecodeRune(s.substr(i));
      if (rune == text::kReplacementChar && size == 1) {
        out += "\\ufffd";
      } else if (rune == 0x2028 || rune == 0x2029) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
      } else {
        out.append(s.substr(i, size));
      }
      i += size;
    }
    return out + "\"";
  };
  // An ASSERT inside a lambda leaves only the lambda, so callers must look at HasFatalFailure
  // after each call to stop at the first mismatch.
  const auto check = [&](const std::string& s) {
    for (const bool html : {true, false}) {
      std::string got = "x";  // appended after what is there
      AppendString(got, s, html);
      ASSERT_EQ(got, "x" + reference(s, html)) << testing::PrintToString(s) << " html=" << html;
    }
  };
  // Every lead byte with every second byte, and every lead of three and four bytes with the
  // boundary values of the bytes after it, at each offset around a block's end, inside text that
  // is otherwise Chinese and English.
  const std::string ctx = "abc 中文 report 预览文本 de";
  // The values sit on both sides of the limits UTF-8 sets for following bytes: 80 and bf bound the
  // general range, 8f/90 matter after f0 and f4, and 9f/a0 after e0 and ed. a8 and a9 complete the
  // separators that start with e2 80. The others are ASCII or cannot continue a sequence.
  const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xa8, 0xa9, 0xbf, 0xc0, 0xe2, 0xff};
  std::vector<std::string> pieces;
  // The counters are int because an unsigned char would wrap from 0xff to 0 and never end the
  // loop. Starting at 0x80 also brings in stray continuation bytes and values that are no valid
  // lead.
  for (int a = 0x80; a <= 0xff; ++a) {
    for (int b = 0; b <= 0xff; ++b) pieces.push_back({static_cast<char>(a), static_cast<char>(b)});
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        // The braces build the string from single characters, so a 0x00 byte stays part of the
        // piece instead of ending it.
        pieces.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        if (a >= 0xf0) {
          for (unsigned char d : edges) {
            pieces.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          }
        }
      }
    }
  }
  pieces.push_back("\xe2\x80\xa8");
  pieces.push_back("\xe2\x80\xa9");
  // The loops above give 128*256 pairs, 128*14*14 triples and 16*14*14*14 quadruples, 101760 in
  // all, plus the two separators. Each is tried at one offset only, in both html modes, which
  // keeps the run short.
  for (size_t k = 0; k < pieces.size(); ++k) {
    // The offset runs from 26 to 37, so pieces begin before, at and after byte 32. One copy of ctx
    // is 33 bytes, and offsets 26, 28 and 29 fall inside a Chinese character, which adds broken
    // halves on both sides of the piece.
    const size_t at = 26 + k % 12;  // across the end of the first block
    std::string s = ctx + ctx + ctx;
    s.insert(at, pieces[k]);
    check(s);
    if (testing::Test::HasFatalFailure()) return;
  }
  // Random texts of pieces: plain and escaped ASCII, characters of two to four bytes, separators
  // and broken sequences.
  const std::vector<std::string> parts = {
      "a", "report ", "0123456789abcdef", "\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x1f", "\x7f",
      "é", "中", "文件", "“", "…", "😀", "\xef\xbf\xbd", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe4\xb8", "\xff",
      "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98"};
  std::mt19937 rng(29);
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    const size_t len = 1 + rng() % 120;
    // Seven draws in eight pick from parts by fixed index: 1 is "report ", 13 is 中 and 14 is 文件.
    // Inserting an entry before those shifts them, and the texts may then no longer be mostly free
    // of escapes.
    for (size_t k = 0; k < len; ++k) {
      // Mostly text that needs no escape, so that whole blocks pass.
      s += rng() % 8 ? parts[rng() % 6 == 0 ? 1 : 13 + rng() % 2] : parts[rng() % parts.size()];
    }
    check(s);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonDumpTest, NumbersInTheirShortestForm) {
  struct Case {
    double in;
    const char* out;
  };
  // The pairs 1e-6 and 1e-7, and 1e20 and 1e21, mark where plain digits give way to an exponent. A
  // whole double is written without a fraction, negative zero keeps its sign, and NaN and
  // infinity, which JSON cannot express, become null.
  const Case cases[] = {
      {0.0, "0"},          {-0.0, "-0"},          {1.0, "1"},          {3.0, "3"},
      {0.5, "0.5"},        {-2.25, "-2.25"},      {0.1, "0.1"},        {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},  {1e-7, "1e-7"},        {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {1.23e100, "1.23e+100"}, {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(nlohmann::json(c.in)), c.out) << c.in;
  }
  // The smallest int64 is spelled as a subtraction because 9223372036854775808 does not fit the
  // type before the minus applies. Both limits need more digits than a double holds, so they must
  // be written as integers.
  EXPECT_EQ(Dump(nlohmann::json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Dump(nlohmann::json(uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonDumpTest, ObjectOrderAndIndent) {
  // A plain json object is a map: sorted keys. An ordered_json keeps insertion order.
  nlohmann::json sorted = {{"b", 1}, {"a", {1, 2}}, {"c", nullptr}};
  EXPECT_EQ(Dump(sorted), R"({"a":[1,2],"b":1,"c":null})");
  ordered_json ordered;
  ordered["z"] = true;
  ordered["a"] = ordered_json::object();
  ordered["m"] = ordered_json::array();
  EXPECT_EQ(Dump(ordered), R"({"z":true,"a":{},"m":[]})");
  // Empty objects and arrays stay on one line even when indenting.
  EXPECT_EQ(DumpIndent(ordered, "  "), "{\n  \"z\": true,\n  \"a\": {},\n  \"m\": []\n}");
  // The library turns a braced list into an object only when each element is a pair that starts
  // with a string. So {1, "<"} stays an array, while the lists around it become objects.
  nlohmann::json nested = {{"k", {{"x", {1, "<"}}}}};
  EXPECT_EQ(DumpIndent(nested, "\t"),
            "{\n\t\"k\": {\n\t\t\"x\": [\n\t\t\t1,\n\t\t\t\"\\u003c\"\n\t\t]\n\t}\n}");
  EXPECT_EQ(DumpIndent(nlohmann::json(5), "  "), "5");
}

TEST(JsonParseTest, ValuesAndErrors) {
  auto v = Parse(R"({"b":[1,-2,3.5,"x"],"a":{"n":null,"t":true}})");
  ASSERT_TRUE(v) << v.error().Text();
  // The input has b before a; the sorted output shows that Parse yields the plain map-based json
  // and loses the order of the source.
  EXPECT_EQ(Dump(*v), R"({"a":{"n":null,"t":true},"b":[1,-2,3.5,"x"]})");

  for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nul", "{} x", "{'a':1}"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().Text().rfind("invalid JSON: ", 0), 0u) << r.error().Text();
  }
  auto r = Parse("{\"a\":}");
  // Columns count from 1: in {"a":} the closing brace, found where a value is due, is the sixth
  // character.
  EXPECT_NE(r.error().Text().find("line 1, column 6"), std::string::npos) << r.error().Text();
}

TEST(JsonParseTest, BadUtf8ReadsAsReplacement) {
  auto v = Parse("{\"name\":\"a\xff" "b\"}");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)["name"].get<std::string>(), "a\xef\xbf\xbd" "b");
  // The object is never closed, so replacing the bad byte must not turn the text into something
  // acceptable.
  EXPECT_FALSE(Parse("{\"name\":\"a\xff\"")) << "still refuses what is not JSON";
}

TEST(JsonParseTest, RefusesExcessiveNesting) {
  // One level past the limit is refused, and exactly 10000 levels are accepted below.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid JSON: exceeded max depth");
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(Parse(ok));
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + std::string(20000, '[') + "\""));
}

struct Inner {
  int64_t N = 0;
};
nlohmann::ordered_json ToJson(const Inner& in) {
  ordered_json j = ordered_json::object();
  Put(j, "n", in.N);
  return j;
}
// Read reports nothing at the call; a bad field surfaces in Finish, so its result must be
// returned. The name given to the reader is what error texts show, as in "Inner.n".
Status FromJson(const nlohmann::json& j, Inner* out) {
  FieldReader r(j, "Inner");
  r.Read("n", out->N);
  return r.Finish();
}

// Put and its list and record forms write every key, using null for an absent optional. The
// OmitEmpty forms drop the key for an empty string, zero (negative zero too), false or an empty
// list. For a record only absence counts: ref_zero holds a zero Inner and is still written.
TEST(JsonFieldsTest, PutHelpersKeepOrderAndOmitEmpty) {
  ordered_json j = ordered_json::object();
  Put(j, "s", std::string("x"));
  Put(j, "lit", "y");
  PutOmitEmpty(j, "empty_s", std::string());
  PutOmitEmpty(j, "zero", int64_t{0});
  PutOmitEmpty(j, "zero_d", -0.0);
  PutOmitEmpty(j, "false", false);
  PutOmitEmpty(j, "none", std::vector<std::string>{});
  Put(j, "u", uint32_t{4294967295u});
  Put(j, "never", std::optional<std::vector<std::string>>());
  Put(j, "emptied", std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  PutList(j, "recs_null", std::optional<std::vector<Inner>>());
  PutList(j, "recs", std::optional<std::vector<Inner>>(std::vector<Inner>{{1}, {2}}));
  PutListOmitEmpty(j, "recs_omitted", std::vector<Inner>{});
  PutRecord(j, "ref_null", std::optional<Inner>());
  PutRecordOmitEmpty(j, "ref_omitted", std::optional<Inner>());
  PutRecordOmitEmpty(j, "ref_zero", std::optional<Inner>(Inner{}));
  EXPECT_EQ(Dump(j),
            R"({"s":"x","lit":"y","u":4294967295,"never":null,"emptied":[],"recs_null":null,)"
            R"("recs":[{"n":1},{"n":2}],"ref_null":null,"ref_zero":{"n":0}})");
}

TEST(JsonFieldsTest, MapsAreWrittenWithSortedKeys) {
  // Iteration order of an unordered_map is unspecified, so the fixed text below holds only if
  // PutMap sorts. The order is by byte: "Beta" (0x42) precedes "alpha" (0x61), and 中, whose first
  // byte is 0xe4, comes last.
  std::unordered_map<std::string, int64_t> counts = {{"zeta", 1}, {"alpha", 2}, {"中", 3}, {"Beta", 4}};
  std::unordered_map<std::string, Inner> recs = {{"b", Inner{2}}, {"a", Inner{1}}};
  ordered_json j = ordered_json::object();
  Put(j, "first", "x");
  PutMap(j, "counts", counts);
  PutMap(j, "recs", recs);
  PutMap(j, "empty", std::map<std::string, std::string>{});
  EXPECT_EQ(Dump(j), R"({"first":"x","counts":{"Beta":4,"alpha":2,"zeta":1,"中":3},)"
                     R"("recs":{"a":{"n":1},"b":{"n":2}},"empty":{}})");
}

TEST(JsonFieldsTest, ReaderZeroValuesAndTypeErrors) {
  auto j = Parse(R"({"s":null,"i":-5,"u":7,"d":2,"b":true,"l":[],"extra":{"deep":[1]},)"
                 R"("recs":[{"n":3},{"n":null}],"ref":{"n":9}})");
  ASSERT_TRUE(j);
  // Several targets start with a value other than zero, so the checks can tell a field that was
  // reset from one left untouched. Null and missing members both have to reset it.
  std::string s = "old";
  int64_t i = 1, missing = 1;
  uint32_t u = 0;
  double d = 0;
  bool b = false;
  std::optional<std::vector<std::string>> l, never = std::vector<std::string>{"x"};
  std::optional<std::vector<Inner>> recs;
  std::optional<Inner> ref, no_ref = Inner{1};
  FieldReader r(*j, "Rec");
  r.Read("s", s);
  r.Read("i", i);
  r.Read("missing", missing);
  r.Read("u", u);
  r.Read("d", d);
  r.Read("b", b);
  r.Read("l", l);
  r.Read("never", never);
  r.ReadList("recs", recs);
  r.ReadRecord("ref", ref);
  r.ReadRecord("no_ref", no_ref);
  ASSERT_TRUE(r.Finish()) << r.Finish().error().Text();
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, -5);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(d, 2.0);
  EXPECT_TRUE(b);
  // A present empty list gives an optional holding an empty vector, while the missing "never"
  // gives no value at all.
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_FALSE(never);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].N, 3);
  EXPECT_EQ((*recs)[1].N, 0);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->N, 9);
  EXPECT_FALSE(no_ref);

  struct Bad {
    const char* json;
    const char* error;
  };
  // The numbers lie just outside the ranges: 9223372036854775808 is one above the int64 maximum
  // and 4294967296 one above that of uint32, so neither may wrap. A fault inside a nested record
  // is named after that record, Inner.n, not after the path from Rec.
  const Bad bads[] = {
      {R"({"i":"5"})", "json: Rec.i must be a whole number within int64, not a string"},
      {R"({"i":1.5})", "json: Rec.i must be a whole number within int64, not the number 1.5"},
      {R"({"i":9223372036854775808})",
       "json: Rec.i must be a whole number within int64, not the number 9223372036854775808"},
      {R"({"u":-1})", "json: Rec.u must be a whole number from 0 to 4294967295, not the number -1"},
      {R"({"u":4294967296})", "json: Rec.u must be a whole number from 0 to 4294967295, not the number 4294967296"},
      {R"({"b":1})", "json: Rec.b must be true or false, not the number 1"},
      {R"({"l":"x"})", "json: Rec.l must be a list, not a string"},
      {R"({"l":[1]})", "json: Rec.l must be a list of strings, not the number 1"},
      {R"({"ref":{"n":"x"}})", "json: Inner.n must be a whole number within int64, not a string"},
      {R"([1])", "json: Rec must be an object, not an array"},
  };
  for (const auto& bad : bads) {
    auto bj = Parse(bad.json);
    ASSERT_TRUE(bj);
    int64_t bi = 0;
    uint32_t bu = 0;
    bool bb = false;
    std::optional<std::vector<std::string>> bl;
    std::optional<Inner> bref;
    FieldReader br(*bj, "Rec");
    // Every case runs all five reads. Members that are missing read as zero without complaint, so
    // the single expected text comes from the one bad member, or from the record itself for [1].
    br.Read("i", bi);
    br.Read("u", bu);
    br.Read("b", bb);
    br.Read("l", bl);
    br.ReadRecord("ref", bref);
    auto st = br.Finish();
    ASSERT_FALSE(st) << bad.json;
    EXPECT_EQ(st.error().Text(), bad.error);
  }
  // A null record reads as all zero values.
  nlohmann::json null_value;
  FieldReader nr(null_value, "Rec");
  int64_t ni = 4;
  nr.Read("i", ni);
  EXPECT_TRUE(nr.Finish());
  EXPECT_EQ(ni, 0);
}

// The parser's complaint quotes the token it last read; a hostile text may make that token the whole
// text, and the error must not carry it.
TEST(JsonParseTest, ErrorsQuoteABoundedExcerpt) {
  // The three shapes make one token very long in different ways: an unclosed string, a run of t
  // where a literal may start, and a number of a million digits followed by a stray x.
  for (const std::string& text : {"[\"" + std::string(8 << 20, 'A'), std::string(8 << 20, 't'),
                                  "{\"k\":" + std::string(1 << 20, '1') + "x"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("invalid JSON: ")) << r.error().Text().substr(0, 100);
    // The bound covers the whole text, prefix included.
    EXPECT_LE(r.error().Text().size(), 300u);
  }
}

}  // namespace
}  // namespace pelora::json
