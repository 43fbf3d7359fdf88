/*
 * Checks how a search text becomes FTS5 tokens and match expressions, and what the index returns
 * for them. The first tests call the pure text functions with fixed tables, and compare the
 * tokenizer with a simpler model on every encodable code point and on generated strings. The
 * fixture tests then store rows in a temporary database and search it, so that joining, stop
 * tokens, coverage thresholds, the fallback and error results are seen end to end. The last tests
 * cover size bounds, cancellation, and the agreement of two indexes that hold the same rows but
 * count coverage differently.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using pelora::testing::TempDir;

TEST(TokenizeChineseTest, CutsRunsAndSingleCharacters) {
  // ASCII letters and digits stay together as a run, while each other kept character is a token of
  // its own. That is why "déf" gives "d é f", and why the underscore, being punctuation, splits
  // "report_v2" in two.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Hello世界2024年", "hello 世 界 2024 年"},
      {"", ""},
      {"report_v2.pdf", "report v2 pdf"},
      {"ÄBC déf", "ä bc d é f"},
      {"年度报告（终稿）.DOCX", "年 度 报 告 终 稿 docx"},
      {"!!! ... ", ""},
      {"a　b", "a b"},  // ideographic space
      {"①②", "① ②"},   // other numbers stay tokens
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizeChinese(c.in), c.want) << c.in;
  }
  EXPECT_EQ(TokenizeToSlice("Hello世界"), (std::vector<std::string>{"hello", "世", "界"}));
  EXPECT_TRUE(TokenizeToSlice("  ").empty());
}

// The plain form of the segmentation: lower-case the whole text, then cut the lowered copy.
std::string PlainTokenize(std::string_view input) {
  if (input.empty()) return {};
  const std::string lower = text::ToLower(input);
  // The view points into lower, so that string has to stay alive and unchanged for the whole loop.
  std::string_view s = lower;
  std::string out;
  // The blank goes in front of every token but the first, so the result has no leading or trailing
  // blank, and dropped characters in a row never leave a double one.
  auto token = [&](std::string_view t) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  };
  auto alnum = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  size_t i = 0;
  while (i < s.size()) {
    if (alnum(static_cast<unsigned char>(s[i]))) {
      size_t j = i + 1;
      while (j < s.size() && alnum(static_cast<unsigned char>(s[j]))) ++j;
      token(s.substr(i, j - i));
      i = j;
      continue;
    }
    auto [c, n] = text::DecodeRune(s.substr(i));
    // Spaces, punctuation and symbols only separate tokens. Selection is by Unicode general
    // category, so ① (a number, not a symbol) is kept while （ is dropped.
    const bool dropped =
        text::IsSpace(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
    if (!dropped) token(s.substr(i, n));
    i += n;
  }
  return out;
}

TEST(TokenizeChineseTest, MatchesLowerCasingTheWholeTextFirst) {
  // Pieces where a one-pass cut could part from the plain form: characters whose lower case is ASCII
  // (U+0130, KELVIN SIGN) inside and beside ASCII runs, the edges of the ideograph block, symbols just
  // below it, full-width letters, invalid and cut-off UTF-8, encoded surrogates, four-byte characters.
  const std::vector<std::string> pieces = {
      "a", "Z", "7", "_", "-", " ", "\t", "\v", ".", "$", "`", "~", "\x01", "\x1c", "\x7f", "İ", "K", "Ä", "ß", "Σ", "一", "鿿", "䷿",
      "䶵", "ꀀ", "Ａ", "ｚ", "①", "（", "　", "\xff", "\xe4", "\xe4\xb8", "\xe9\xbf", "\xed\xa0\x80", "𠀀", "😀",
      "\xc0\xaf", "ǅ", "ͅ"};
  for (const auto& p : pieces) EXPECT_EQ(TokenizeChinese(p), PlainTokenize(p)) << p;
  // Every code point alone and between ASCII letters.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not valid code points for UTF-8; the piece "\xed\xa0\x80" covers their
    // encoded bytes instead.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = text::EncodeUtf8(c);
    // ASSERT stops at the first mismatch; with more than a million code points, EXPECT could flood
    // the log.
    ASSERT_EQ(TokenizeChinese(one), PlainTokenize(one)) << static_cast<uint32_t>(c);
    // The neighbours show whether a character joins or splits a run: 世 must give "a 世 b", but
    // KELVIN SIGN lowers to k and must give the single token "akb".
    const std::string mid = "a" + one + "B";
    ASSERT_EQ(TokenizeChinese(mid), PlainTokenize(mid)) << static_cast<uint32_t>(c);
  }
  for (const char* s : {"abİc", "KELVIN5K", "x\xe4y", "中\xe4\xb8", "季度 report（Q3）报告 ÄBC", "İ İ"}) {
    EXPECT_EQ(TokenizeChinese(s), PlainTokenize(s)) << s;
  }
  // A fixed seed makes the generated strings the same on every run, so a failure can be repeated.
  // The xorshift steps below need a state other than zero, because zero would only produce zero
  // again.
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (int n = 0; n < 4000; ++n) {
    std::string s;
    // Lengths run from 0 to 11 pieces, so the empty string is among the cases.
    const int len = static_cast<int>(x % 12);
    for (int k = 0; k < len; ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      s += pieces[x % pieces.size()];
    }
    // This extra step has to stay outside the inner loop. When the length is 0 the inner loop does
    // not touch x, and without a step here each later round would again compute length 0.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ASSERT_EQ(TokenizeChinese(s), PlainTokenize(s)) << s;
  }
  // Long texts, some growing far past their own length (an invalid byte becomes U+FFFD and a blank).
  for (const std::string& unit : {std::string("\xff"), std::string("季度 Report（Q3）ÄBC İ\xe4 "), std::string("a\x01")}) {
    std::string s;
    for (int k = 0; k < 5000; ++k) s += unit;
    ASSERT_EQ(TokenizeChinese(s), PlainTokenize(s)) << unit;
  }
}

TEST(BuildFTSQueryTest, ExampleTable) {
  struct Case {
    std::string query, want;
  };
  // A field with Han gives its whole text as a prefix term, or else all of its tokens joined by
  // AND. For 我的文档 the tokens 我 and 的 are dropped as stop tokens, which leaves 文 AND 档 in the
  // second half. A field made up of stop tokens alone, such as 的了, keeps them, so the expression
  // does not become empty.
  const Case cases[] = {
      {"report 2024", "report* AND 2024*"},
      {"年度报告 pdf", "(年度报告* OR (年* AND 度* AND 报* AND 告*)) OR pdf*"},
      {"我的文档", "(我的文档* OR (文* AND 档*))"},
      {"报告2024", "2024*"},
      {"的", "的*"},
      {"的了", "(的了* OR (的* AND 了*))"},
      {"my-file", "\"my-file\"*"},
      // Every field without Han joins with AND; one Han field turns every join into OR.
      {"alpha beta gamma", "alpha* AND beta* AND gamma*"},
      {"alpha 文 beta", "alpha* OR 文* OR beta*"},
      // Path-like fields are quoted because of the colon; a full stop is not in the quoting set.
      {"C:\\docs", "\"C:\\docs\"*"},
      {"report.pdf", "report.pdf*"},
      // A double quote means the user wrote FTS5 syntax.
      {"\"exact phrase\" x", "\"exact phrase\" x"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildFTSQuery(c.query), c.want) << c.query;
  }
}

TEST(BuildFTSQueryTest, EscapeAndStopTokens) {
  EXPECT_EQ(escapeFTS("plain"), "plain");
  // Inside an FTS5 string a double quote is written twice, so a"b becomes "a""b" with its outer
  // quotes.
  EXPECT_EQ(escapeFTS("a\"b"), "\"a\"\"b\"");
  for (std::string s : {"-", "+", ":", "^", "*", "(", ")"}) {
    EXPECT_EQ(escapeFTS("x" + s), "\"x" + s + "\"") << s;
  }
  EXPECT_EQ(escapeFTS("a/b.c,d"), "a/b.c,d");

  using V = std::vector<std::string>;
  EXPECT_EQ(dropFTSStopTokens(V{"的"}), V{"的"});
  // Stop tokens go only as long as something else is left: here 文 and 档 remain, whereas the next
  // case holds nothing but stop tokens and comes back whole.
  EXPECT_EQ(dropFTSStopTokens(V{"我", "的", "文", "档"}), (V{"文", "档"}));
  EXPECT_EQ(dropFTSStopTokens(V{"的", "了"}), (V{"的", "了"}));
  // The single characters 报 and 告 give way to the longer 2024, and the repeated 2024 is returned
  // once. This is what turns the query 报告2024 into just "2024*" in the table above.
  EXPECT_EQ(dropFTSStopTokens(V{"报", "告", "2024", "2024"}), V{"2024"});
  EXPECT_EQ(dropFTSStopTokens(V{"如何", "安装", "软件"}), (V{"安装", "软件"}));
  EXPECT_EQ(dropFTSStopTokens(V{"文", "档", "文"}), (V{"文", "档"}));
  EXPECT_TRUE(IsFTSStopToken("怎么样"));
  EXPECT_FALSE(IsFTSStopToken("报告"));
}

TEST(BuildFTSQueryTest, RankingTokensAndFallbackUnits) {
  using V = std::vector<std::string>;
  // Ranking tokens exist only for a query with a Han field, without a double quote, and with at
  // least two tokens left. An empty list means that no coverage is counted.
  EXPECT_EQ(ftsQueryTokens("年度报告 pdf"), (V{"年", "度", "报", "告", "pdf"}));
  EXPECT_TRUE(ftsQueryTokens("report 2024").empty());  // no Han field
  EXPECT_TRUE(ftsQueryTokens("\"年度\" 报告").empty());
  EXPECT_TRUE(ftsQueryTokens("报告2024").empty());  // a single token
  EXPECT_EQ(ftsQueryTokens("文档 文档 x"), (V{"文", "档", "x"}));

  EXPECT_EQ(charFallbackUnits("报告2024"), (V{"报", "告", "2024"}));
  // Units keep the case and order of the query, and the second Q3 is dropped as a duplicate.
  EXPECT_EQ(charFallbackUnits("Q3-年报 Q3"), (V{"Q3", "年", "报"}));
  EXPECT_TRUE(charFallbackUnits("\"年报\"").empty());
  // One unit alone gives no fallback, just as a query with a double quote gives none.
  EXPECT_TRUE(charFallbackUnits("报").empty());
  std::string forty;
  // Forty distinct characters exceed the limit of 32 units; the last unit checked below shows that
  // the first 32 are the ones kept.
  for (char32_t c = 0x4E00; c < 0x4E00 + 40; ++c) forty += text::EncodeUtf8(c);
  auto units = charFallbackUnits(forty);
  ASSERT_EQ(units.size(), 32u);
  EXPECT_EQ(units.back(), text::EncodeUtf8(char32_t{0x4E00 + 31}));
  EXPECT_EQ(buildORPrefixQuery(V{"报", "Q-3"}), "报* OR \"Q-3\"*");
  // Letter case is ignored, and so are Han units and the single letter x, neither of which occurs
  // in this path. In the next case 2024 is long enough to count and is missing, so the result is
  // false.
  EXPECT_TRUE(containsAllLatin("D:\\A\\Report2024.PDF", V{"报", "report", "2024", "x"}));
  EXPECT_FALSE(containsAllLatin("D:\\报告.pdf", V{"报", "2024"}));
  // The values fit half the token count rounded down, but at least 2: 3 gives 1 and is raised to
  // 2, 5 gives 2, and 11 gives 5.
  EXPECT_EQ(CoverageThreshold(3), 2u);
  EXPECT_EQ(CoverageThreshold(5), 2u);
  EXPECT_EQ(CoverageThreshold(6), 3u);
  EXPECT_EQ(CoverageThreshold(8), 4u);
  EXPECT_EQ(CoverageThreshold(11), 5u);
}

TEST(BuildFTSQueryTest, HanTable) {
  EXPECT_TRUE(IsHanChar(0x4E00));
  EXPECT_TRUE(IsHanChar(0x3007));
  // This code point lies above U+FFFF, so the table has to reach past the 16-bit range.
  EXPECT_TRUE(IsHanChar(0x20000));
  EXPECT_FALSE(IsHanChar(0x3006));
  EXPECT_FALSE(IsHanChar('a'));
  EXPECT_FALSE(IsHanChar(0x3042));  // hiragana
  EXPECT_TRUE(ContainsHan("abc文"));
  EXPECT_FALSE(ContainsHan("abcé"));
}

// A small index with filler rows so that bm25 has a corpus to rank against.
class FTSQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = FTSIndex::NewFTSIndex((dir_ / "fts_index.db").string());
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use idx_
    // without checking it.
    ASSERT_TRUE(idx) << idx.error().Text();
    idx_ = *idx;
    std::vector<FileRecord> filler;
    for (int i = 0; i < 30; ++i) filler.push_back(Row(fmt::format("/filler/misc/item{}.bin", i)));
    ASSERT_TRUE(idx_->BatchIndexFiles(filler));
  }
  // Builds a record from a path with forward slashes. "/docs/report 2024.txt" yields the name
  // "report 2024.txt", passed through FTSNameColumn, and the extension ".txt" with its dot; a name
  // without a dot gets an empty extension.
  static FileRecord Row(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return FileRecord{path, FTSNameColumn(name), path, dot == std::string::npos ? "" : name.substr(dot)};
  }
  void Add(std::initializer_list<std::string> paths) {
    std::vector<FileRecord> rows;
    for (const auto& p : paths) rows.push_back(Row(p));
    ASSERT_TRUE(idx_->BatchIndexFiles(rows));
  }
  // Declared before idx_ on purpose of order: members are destroyed in reverse, so the fixture
  // lets go of the index before the directory object is destroyed.
  TempDir dir_;
  std::shared_ptr<FTSIndex> idx_;
};

TEST_F(FTSQueryTest, AsciiWordsJoinWithAnd) {
  // Two of the rows hold just one of the two words each, so an OR join would return all three.
  Add({"/docs/report 2024.txt", "/docs/report 2023.txt", "/docs/summary 2024.txt"});
  auto r = idx_->SearchWithCoverage("report 2024", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->paths, std::vector<std::string>{"/docs/report 2024.txt"});
  EXPECT_FALSE(r->coverage);  // no Han field: no ranking tokens

  // A blank query is a success with no paths, not an error.
  EXPECT_TRUE(idx_->SearchWithCoverage("", 100)->paths.empty());
  EXPECT_TRUE(idx_->SearchWithCoverage("   ", 100)->paths.empty());
}

TEST_F(FTSQueryTest, NameWeighsMoreThanPath) {
  // Both rows have the word in their path, but only the second has it in its name as well, so it
  // must rank first.
  Add({"/budget/notes.txt", "/misc/budget.txt"});
  auto r = idx_->SearchWithCoverage("budget", 100);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->paths.size(), 2u);
  EXPECT_EQ(r->paths[0], "/misc/budget.txt");
  // The limit applies.
  EXPECT_EQ(idx_->SearchWithCoverage("budget", 1)->paths.size(), 1u);
}

TEST_F(FTSQueryTest, SingleHanCharactersFindNames) {
  Add({"/docs/年度报告.docx", "/docs/月度计划.docx"});
  auto r = idx_->SearchWithCoverage("报告", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paths, std::vector<std::string>{"/docs/年度报告.docx"});
  r = idx_->SearchWithCoverage("度", 100);
  EXPECT_EQ(r->paths.size(), 2u);
  // Stop tokens are dropped: 我的 does not have to be present.
  Add({"/home/docs/文档说明.txt"});
  r = idx_->SearchWithCoverage("我的文档", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paths, std::vector<std::string>{"/home/docs/文档说明.txt"});
}

TEST_F(FTSQueryTest, TwoTokensKeepEveryHitWithCoverage) {
  Add({"/a/预算表.xlsx", "/a/预测.txt", "/a/算盘.txt"});
  auto r = idx_->SearchWithCoverage("预算", 100);
  ASSERT_TRUE(r);
  // (预算* OR (预* AND 算*)) matches only the first; fewer than 2 paths: no coverage.
  EXPECT_EQ(r->paths.size(), 1u);
  EXPECT_FALSE(r->coverage);

  // The blank changes the outcome: as one field the characters are joined by AND, as two fields by
  // OR, so 预测 and 算盘 match too. With only two tokens, hits that cover just one are still kept.
  r = idx_->SearchWithCoverage("预 算", 100);  // two fields, OR-joined
  ASSERT_TRUE(r);
  ASSERT_EQ(r->paths.size(), 3u);
  ASSERT_TRUE(r->coverage);
  EXPECT_EQ(r->paths[0], "/a/预算表.xlsx");
  // The sum leaves open how the two rows with coverage 1 are ordered.
  int sum = 0;
  for (int c : *r->coverage) sum += c;
  EXPECT_EQ(sum, 4);  // 2 + 1 + 1
}

TEST_F(FTSQueryTest, ThreeTokensNeedTwoCovered) {
  // For three tokens the threshold is 2. 甲乙 covers two of them and stays; 甲 and 丙 cover one each
  // and are removed after the match.
  Add({"/x/甲乙.txt", "/x/甲.txt", "/x/丙.txt"});
  auto r = idx_->SearchWithCoverage("甲 乙 丙", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->paths, std::vector<std::string>{"/x/甲乙.txt"});
  ASSERT_TRUE(r->coverage);
  EXPECT_EQ(*r->coverage, std::vector<int>{2});

  // No hit covers two of the three tokens: the expression matched, the result is empty.
  r = idx_->SearchWithCoverage("甲 丙 丁", 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->paths.empty());
}

TEST_F(FTSQueryTest, FallbackUnitsWithLatinFilter) {
  // x2024 is a single token, so the prefix term 2024* does not match it. That makes the first
  // expression come back empty, and it also explains the coverage of 2 rather than 3: 报 and 告
  // count, while 2024 is found only as a substring of the path.
  Add({"/r/报告x2024.txt", "/r/报告.txt", "/r/告示.txt"});
  // "2024*" and "报告2024*" find nothing; the OR of 报, 告, 2024 finds three rows; only the one whose
  // path holds "2024" and covers two units stays.
  auto r = idx_->SearchWithCoverage("报告2024", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->paths, std::vector<std::string>{"/r/报告x2024.txt"});
  ASSERT_TRUE(r->coverage);
  EXPECT_EQ(*r->coverage, std::vector<int>{2});

  // Without Latin units the coverage threshold alone decides.
  Add({"/y/甲乙.txt", "/y/甲.txt"});
  // No row holds all three characters, so the fallback runs. 甲乙 covers two of three units and
  // meets the threshold; 甲 covers one and does not.
  r = idx_->SearchWithCoverage("甲乙丙", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->paths, std::vector<std::string>{"/y/甲乙.txt"});
}

TEST_F(FTSQueryTest, UnquotedPunctuationFailsAndQuotedPathWorks) {
  Add({"/docs/report.pdf"});
  // The full stop is left unquoted by the query builder, and FTS5 rejects it in a bare word. The
  // error has to carry both the prefix and the SQLite code, so wrapping must not lose the code.
  auto bad = idx_->SearchWithCoverage("report.pdf", 100);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(text::HasPrefix(bad.error().Text(), "fts5 search: ")) << bad.error().Text();
  EXPECT_TRUE(sqlite::ErrorCode(bad.error()).has_value());

  // Only success is asserted: the quoted colon and backslash must parse, whatever the search
  // finds.
  auto ok = idx_->SearchWithCoverage("C:\\docs", 100);
  ASSERT_TRUE(ok) << ok.error().Text();

  auto syntax = idx_->SearchWithCoverage("\"report", 100);  // user FTS5 syntax, unbalanced
  EXPECT_FALSE(syntax);
}

TEST_F(FTSQueryTest, SearchSortsByCoverageStably) {
  // The coverages are 1, 3 and 2. The first row falls below the threshold of 2, and Search puts
  // the row with 3 ahead of the row with 2.
  Add({"/s/甲.txt", "/s/甲乙丙.txt", "/s/乙丙.txt"});
  auto r = idx_->SearchWithCoverage("甲 乙 丙", 100);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->coverage);
  auto sorted = idx_->Search("甲 乙 丙", 100);
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0], "/s/甲乙丙.txt");
  EXPECT_EQ((*sorted)[1], "/s/乙丙.txt");
  // All coverages equal (no ranking tokens): rank order kept.
  Add({"/t/alpha one.txt", "/t/alpha two.txt"});
  EXPECT_EQ(*idx_->Search("alpha", 100), idx_->SearchWithCoverage("alpha", 100)->paths);
}

TEST_F(FTSQueryTest, SnippetMarksThePath) {
  Add({"/projects/alpha/plan.txt"});
  auto hits = idx_->SearchWithSnippet("alpha", 10);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Path, "/projects/alpha/plan.txt");
  EXPECT_NE((*hits)[0].Snippet.find("<mark>alpha</mark>"), std::string::npos) << (*hits)[0].Snippet;

  // The snippet search must use the same fallback and Latin filter as the coverage search: 报告.txt
  // matches two units but lacks 2024, so it is left out.
  Add({"/r/报告x2024.txt", "/r/报告.txt"});
  hits = idx_->SearchWithSnippet("报告2024", 10);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Path, "/r/报告x2024.txt");
  EXPECT_TRUE(idx_->SearchWithSnippet("", 10)->empty());
}

}  // namespace
}  // namespace pelora::storage

namespace pelora::storage {
namespace {

// Coverage counted on the candidates' rows must equal coverage counted by one query per term.
TEST(BuildFTSQueryTest, QueriesAreBounded) {
  std::string words, han;
  for (int i = 0; i < 2000; ++i) words += fmt::format("w{} ", i);
  for (char32_t c = 0x4E00; c < 0x4E00 + 200; ++c) han += text::EncodeUtf8(c);
  // Fields: the first 32; bytes: at most 2048, never inside a character.
  EXPECT_EQ(QueryFields(BoundFTSQuery(words)).size(), kMaxFTSQueryFields);
  EXPECT_EQ(BoundFTSQuery("a  b"), "a  b");
  // Four copies make 2,400 bytes of three-byte characters. Since 2048 is not a multiple of 3, a
  // cut at exactly the limit would split a character, which the remainder check would show.
  const std::string_view cut = BoundFTSQuery(han + han + han + han);
  EXPECT_LE(cut.size(), kMaxFTSQueryBytes);
  EXPECT_EQ(cut.size() % 3, 0u);
  // One-byte characters can fill the limit exactly, and a query in the user's own syntax is
  // bounded too.
  EXPECT_EQ(BoundFTSQuery(std::string(5000, '"')).size(), kMaxFTSQueryBytes);

  // 2,000 words: 32 AND-joined terms.
  const std::string expr = buildFTSQuery(words);
  EXPECT_TRUE(text::HasSuffix(expr, "w31*")) << expr.substr(expr.size() - 20);
  // A field of 200 Han characters: its whole-field term and 32 token terms.
  const std::string han_expr = buildFTSQuery(han);
  size_t ands = 0;
  for (size_t p = han_expr.find(" AND "); p != std::string::npos; p = han_expr.find(" AND ", p + 1)) ++ands;
  // 32 token terms need 31 joins; the whole-field term is attached with OR and adds none.
  EXPECT_EQ(ands, kMaxFTSFieldTokens - 1);
  EXPECT_EQ(ftsQueryTokens(han).size(), kMaxFTSQueryFields);
  EXPECT_EQ(ftsQueryTokens(words + " 报告").size(), 0u) << "the Han field lies past the bound";
  EXPECT_EQ(charFallbackUnits(han).size(), 32u);
}

TEST_F(FTSQueryTest, EndedContextStopsTheStatement) {
  std::vector<FileRecord> rows;
  // The search limit of 10000 lies above these 3,000 rows, so a short result can only come from
  // the statement stopping early, not from the limit.
  for (int i = 0; i < 3000; ++i) rows.push_back(Row(fmt::format("/many/plan {}.txt", i)));
  ASSERT_TRUE(idx_->BatchIndexFiles(rows));
  ASSERT_EQ(idx_->SearchWithCoverage("plan", 10000)->paths.size(), 3000u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the search starts, so the outcome does not depend on timing.
  cancel();
  auto r = idx_->SearchWithCoverage(ctx, "plan", 10000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  // The connection goes back to the pool without the stop: the next search runs in full.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idx_->SearchWithCoverage("plan", 10000)->paths.size(), 3000u);
}

TEST(FTSCoverageTest, RowsAndQueriesAgree) {
  TempDir dir;
  std::shared_ptr<FTSIndex> by_rows, by_queries;
  {
    // The two indexes differ in one option only. With coverage_on_rows_max at 0, the second counts
    // coverage by queries even for a small set of candidates.
    FTSIndexOptions o;
    auto a = FTSIndex::NewFTSIndex((dir / "a.db").string(), o);
    ASSERT_TRUE(a);
    by_rows = *a;
    o.coverage_on_rows_max = 0;
    auto b = FTSIndex::NewFTSIndex((dir / "b.db").string(), o);
    ASSERT_TRUE(b);
    by_queries = *b;
  }
  const std::vector<std::string> paths = {
      "D:\\项目资料\\2023年度财务报告（终稿）.xlsx", "D:\\项目资料\\财务\\报告汇总_v2.docx",
      "C:\\Users\\li.na\\Documents\\年度计划 Plan-2024.pptx", "C:\\Users\\li.na\\Desktop\\My-File 报告.txt",
      "E:\\Café\\Résumé 简历.pdf", "E:\\照片\\微信图片_20230512.jpg", "E:\\docs\\Q3-年报 Q3.md",
      "E:\\docs\\AND OR NOT.txt", "D:\\财务报告2024\\x2024.txt", "D:\\甲乙丙\\甲.txt",
      "E:\\resume\\简历模板 CAFÉ.docx",
  };
  // Both databases receive the same rows in the same order, so a difference in results can only
  // come from the way coverage is counted.
  for (auto* idx : {by_rows.get(), by_queries.get()}) {
    std::vector<FileRecord> rows;
    for (const auto& p : paths) {
      const std::string name = p.substr(p.rfind('\\') + 1);
      const auto dot = name.rfind('.');
      // Each name in the list must contain a dot; substr would throw if rfind found none.
      rows.push_back(FileRecord{p, FTSNameColumn(name), p, text::ToLower(name.substr(dot))});
    }
    for (int i = 0; i < 20; ++i) rows.push_back(FileRecord{fmt::format("/f/{}", i), "filler", "/f", ""});
    ASSERT_TRUE(idx->BatchIndexFiles(rows));
  }
  const char* queries[] = {"财务报告",    "年度 计划",       "报告 2024",     "my-file 报告", "résumé 简历",
                           "cafe 简历",   "Q3-年报",         "甲乙丙",        "报告2024",     "图片 20230512",
                           "AND 报告",    "OR 报告",         "plan-2024 年度", "财务报告2024", "简历 RÉSUMÉ",
                           "txt 报告 xlsx", "报 告 财 务 年", "docs 年报",    "résumé 简历 pdf", "CAFE 简历 docx",
                           "简历 résumé café"};
  for (const char* q : queries) {
    auto a = by_rows->SearchWithCoverage(q, 100);
    auto b = by_queries->SearchWithCoverage(q, 100);
    ASSERT_EQ(a.has_value(), b.has_value()) << q;
    // A query that fails on both indexes counts as agreement, and there is no value to compare.
    if (!a) continue;
    // The vectors are compared element by element, so the order of the hits must agree as well,
    // not just the set.
    EXPECT_EQ(a->paths, b->paths) << q;
    EXPECT_EQ(a->coverage, b->coverage) << q;
    auto sa = by_rows->SearchWithSnippet(q, 100);
    auto sb = by_queries->SearchWithSnippet(q, 100);
    ASSERT_EQ(sa.has_value(), sb.has_value()) << q;
    if (sa) {
      EXPECT_EQ(*sa, *sb) << q;
    }
  }
}

}  // namespace
}  // namespace pelora::storage
