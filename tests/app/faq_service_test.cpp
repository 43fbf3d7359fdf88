// The FAQ browser: the built-in manual (eight categories, the README fetched but not listed, the
// documents' shape), the path rules, display names, and listing over a small tree of its own.
#include "app/faq_service.h"

#include <gtest/gtest.h>

#include "app/bindings.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::app {
namespace {

TEST(FAQServiceTest, TheBuiltInManualHasEightCategoriesInOrder) {
  FAQService faq;
  const auto cats = faq.ListFAQCategories();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"01-安装与启动", "安装与启动"}, {"02-搜索与索引", "搜索与索引"}, {"03-墨渊阁", "墨渊阁"},
      {"04-插件系统", "插件系统"},     {"05-星河画匣", "星河画匣"},     {"06-文件预览", "文件预览"},
      {"07-系统状态提示", "系统状态提示"}, {"08-故障排查", "故障排查"},
  };
  ASSERT_EQ(cats.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(cats[i].ID, want[i].first);
    EXPECT_EQ(cats[i].Name, want[i].second);
    ASSERT_EQ(cats[i].Docs.size(), 1u);
    const FAQDoc& d = cats[i].Docs[0];
    EXPECT_EQ(d.ID, want[i].second + "FAQ");
    EXPECT_EQ(d.Name, d.ID);
    EXPECT_EQ(d.Path, want[i].first + "/" + d.ID + ".md");
    // Each document: its title, a quoted scope line, numbered questions, an italic last line.
    const std::string text = faq.GetFAQContent(d.Path);
    EXPECT_TRUE(text::HasPrefix(text, "# " + want[i].second + " FAQ\n\n> ")) << text.substr(0, 80);
    EXPECT_NE(text.find("## Q1："), std::string::npos);
    EXPECT_NE(text.find("\n---\n"), std::string::npos);
    EXPECT_NE(text.find("| "), std::string::npos);  // a table
    EXPECT_NE(text.find("\n```\n"), std::string::npos);  // a code block
    EXPECT_TRUE(text::HasSuffix(text, "*\n"));
  }
  EXPECT_TRUE(text::HasPrefix(faq.GetFAQContent("README.md"), "# "));
}

TEST(FAQServiceTest, PathRules) {
  FAQService faq({{"README.md", "readme"}, {"01-a/A.md", "doc a"}, {"01-a/notes.txt", "txt"}});
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"01-a/A.md", "doc a"},
      {"/01-a/A.md", "doc a"},          // one leading "/" is dropped
      {"  01-a/A.md \n", "doc a"},      // so is surrounding white space
      {"01-a/./A.md", "doc a"},         // joined and normalised
      {"README.md", "readme"},
      {"//01-a/A.md", "doc a"},         // the join normalises a second one
      {"01-a/../README.md", ""},        // ".." anywhere is refused
      {"01-a/A..md", ""},
      {"01-a/notes.txt", ""},           // not a Markdown document
      {"01-a/missing.md", ""},
      {"", ""},
      {"/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(faq.GetFAQContent(c.path), c.want) << c.path;
}

TEST(FAQServiceTest, ListingSkipsFilesSubFoldersAndFoldersWithoutDocuments) {
  FAQService faq({{"README.md", "r"},
                  {"02-b/z.md", "z"},
                  {"02-b/a-b.md", "ab"},
                  {"02-b/a.md", "a"},
                  {"02-b/A.MD", "upper"},     // only ".md" in lower case counts
                  {"02-b/deep/x.md", "x"},    // inside a sub-folder
                  {"01-only-text/x.txt", "t"},
                  {"10-c/c.md", "c"},
                  {"v2-extra/e.md", "e"}});
  const auto cats = faq.ListFAQCategories();
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats[0].ID, "02-b");
  EXPECT_EQ(cats[0].Name, "b");
  std::vector<std::string> ids;
  for (const auto& d : cats[0].Docs) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a-b", "z"}));
  EXPECT_EQ(cats[1].ID, "10-c");
  EXPECT_EQ(cats[2].Name, "v2-extra");

  BoundService b = BindFAQService(std::make_shared<FAQService>(std::map<std::string, std::string, std::less<>>{
      {"01-a/A.md", "doc <a>"}}));
  EXPECT_EQ(*b.Methods.at("ListFAQCategories")("[]"),
            R"([{"id":"01-a","name":"a","docs":[{"id":"A","name":"A","path":"01-a/A.md"}]}])");
  EXPECT_EQ(*json::Parse(*b.Methods.at("GetFAQContent")(R"(["01-a/A.md"])")), "doc <a>");
}

TEST(FAQServiceTest, DisplayNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"03-墨渊阁", "墨渊阁"}, {"-x", "x"}, {"12- 空格 ", "空格"}, {"v2-x", "v2-x"}, {"1a-x", "1a-x"},
      {"plain", "plain"},     {"07-a-b", "a-b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FAQDisplayName(in), want) << in;
}

}  // namespace
}  // namespace pelora::app
