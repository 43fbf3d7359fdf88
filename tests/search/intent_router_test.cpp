/*
 * Pins down how a raw query string is sorted into an intent, and how the helpers beside the router
 * strip a leading command and grade a query as code, short or long. The router's main cases are
 * rows of one table, each giving the intent, the exact reason text and the flag to skip semantic
 * search. The helpers are free functions tested on literal inputs, so no test needs set-up or
 * leaves state to another.
 */
#include "search/execution/search/intent_router.h"

#include <gtest/gtest.h>

namespace pelora::search {
namespace {

// skip is stated per row because a match alone does not set it: URL, path and citation rows expect
// true, action, question and AI rows false.
struct Case {
  const char* query;
  Intent intent;
  const char* reason;
  bool skip;
};

TEST(IntentRouterTest, Table) {
  const Case cases[] = {
      {"", Intent::kUnknown, "empty query", false},
      {"   \t ", Intent::kUnknown, "empty query", false},
      {"打开所在文件夹 年度报告.docx", Intent::kAction, "action prefix: 打开所在文件夹", false},
      {"打开文件夹 报告", Intent::kAction, "action prefix: 打开文件夹", false},
      {"打开 https://example.com", Intent::kAction, "action prefix: 打开", false},
      {"搜索", Intent::kAction, "action prefix: 搜索", false},
      {"https://example.com/a?b=1", Intent::kURL, "url with scheme", true},
      {"FTP://files.example.org/x", Intent::kURL, "url with scheme", true},
      {"www.Example.com:8080/path", Intent::kURL, "url www prefix", true},
      {"localhost:3000/api", Intent::kURL, "url loopback host", true},
      {"127.0.0.1", Intent::kURL, "url loopback host", true},
      {"github.com", Intent::kURL, "url bare domain", true},
      {"docs.python.org/3/library", Intent::kURL, "url bare domain", true},
      {"notes.info", Intent::kURL, "url bare domain", true},  // a file name whose extension is a trusted ending
      {"installer.app", Intent::kURL, "url bare domain", true},
      {"readme.md", Intent::kUnknown, "no rule matched", false},  // ending not trusted
      {"GitHub.com", Intent::kUnknown, "no rule matched", false},  // capitals never match the bare domain
      {"C:\\Users\\ann\\a.txt", Intent::kPath, "path windows drive", true},
      {"d:/data", Intent::kPath, "path windows drive", true},
      {"\\\\server\\share\\a", Intent::kPath, "path unc", true},
      {"~/Documents", Intent::kPath, "path home tilde", true},
      {"/etc/hosts", Intent::kPath, "path posix absolute", true},
      {"//x", Intent::kUnknown, "no rule matched", false},
      {"这句话出自哪里", Intent::kCitation, "citation: excerpt source lookup", true},
      {"Where is this from", Intent::kCitation, "citation: excerpt source lookup", true},
      {"如何配置代理", Intent::kAI, "ai: long query or question marker", false},
      {"报告在哪个盘", Intent::kQuestion, "question marker", false},
      {"哪个报告好", Intent::kQuestion, "question marker", false},        // 5 characters with 哪个
      {"哪个报告的内容", Intent::kAI, "ai: long query or question marker", false},  // 7 with 哪个 and 的
      {"季度报告吗", Intent::kQuestion, "question marker", false},
      {"report?", Intent::kQuestion, "question marker", false},
      {"what is rrf", Intent::kAI, "ai: long query or question marker", false},  // 11 characters
      {"why rrf", Intent::kQuestion, "question marker", false},
      {"quarterly budget review", Intent::kAI, "ai: long query or question marker", false},
      {"quarterly_budget_review.xlsx", Intent::kUnknown, "no rule matched", false},
      {"年度报告", Intent::kUnknown, "no rule matched", false},
      {"budget", Intent::kUnknown, "no rule matched", false},
  };
  // One router serves all rows, so a result must not depend on the query classified before it.
  IntentRouter router;
  for (const auto& c : cases) {
    const IntentResult r = router.Classify(c.query);
    EXPECT_EQ(r.Intent, c.intent) << c.query;
    EXPECT_EQ(r.Reason, c.reason) << c.query;
    EXPECT_EQ(r.SkipSemantic, c.skip) << c.query;
  }
}

TEST(IntentRouterTest, SchemeURLWithABlankFallsThrough) {
  // 22 characters, not ending with an extension: rule 12.
  EXPECT_EQ(IntentRouter().Classify("https://example.com a").Intent, Intent::kAI);
  // The blank stops the URL rule here too, but 10 characters are too few for the long-query rule,
  // so nothing matches.
  EXPECT_EQ(IntentRouter().Classify("http://a b").Intent, Intent::kUnknown);
}

TEST(IntentRouterTest, InvalidUtf8IsClassifiedNotRejected) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8; the query must still come back with an
  // intent.
  EXPECT_EQ(IntentRouter().Classify(std::string("\xff\xfe report")).Intent, Intent::kUnknown);
}

TEST(IntentRouterTest, Names) {
  EXPECT_EQ(String(Intent::kUnknown), "unknown");
  EXPECT_EQ(String(Intent::kURL), "url");
  EXPECT_EQ(String(Intent::kPath), "path");
  EXPECT_EQ(String(Intent::kCitation), "citation");
  EXPECT_EQ(String(Intent::kAction), "action");
  EXPECT_EQ(String(Intent::kQuestion), "question");
  EXPECT_EQ(String(Intent::kAI), "ai");
  // Values outside the named intents get the same text as kUnknown, above the range and below it.
  EXPECT_EQ(String(static_cast<Intent>(7)), "unknown");
  EXPECT_EQ(String(static_cast<Intent>(-1)), "unknown");
}

TEST(StripActionPrefixTest, Table) {
  // The longest prefix has to win: stripping only 打开 would leave 所在文件夹 in front of the file name.
  // Blanks go at both ends and after the prefix.
  EXPECT_EQ(StripActionPrefix("  打开所在文件夹 年度报告.docx "), "年度报告.docx");
  EXPECT_EQ(StripActionPrefix("打开文件夹 报告"), "报告");
  EXPECT_EQ(StripActionPrefix("打开所在文件夹"), "");
  EXPECT_EQ(StripActionPrefix("  budget  "), "budget");
  // No blank is needed between the prefix and the rest.
  EXPECT_EQ(StripActionPrefix("帮我找一下合同"), "合同");
}

TEST(ClassifyQueryKindTest, Table) {
  EXPECT_EQ(ClassifyQueryKind("A1234-56"), "exact_code");
  EXPECT_EQ(ClassifyQueryKind("  INV#2024/07:01_a.b  "), "exact_code");
  // Length counts characters, not bytes: these two Han characters take 6 bytes in UTF-8 and are
  // still short.
  EXPECT_EQ(ClassifyQueryKind("报告"), "short");
  EXPECT_EQ(ClassifyQueryKind("季度财务报告书"), "long");
  // With the next line this fixes the limit: 4 characters are long, 3 are short.
  EXPECT_EQ(ClassifyQueryKind("abcd"), "long");
  EXPECT_EQ(ClassifyQueryKind("abc"), "short");
  EXPECT_EQ(ClassifyQueryKind(""), "short");
  EXPECT_EQ(ClassifyQueryKind("合同2024"), "long");  // a Han character is not part of a code
  EXPECT_TRUE(isExactCodeQuery("12\u300034"));
  // Letters and a hyphen are not enough; the codes accepted above all hold digits.
  EXPECT_FALSE(isExactCodeQuery("abc-def"));
}

}  // namespace
}  // namespace pelora::search
