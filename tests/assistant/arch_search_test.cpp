// The architecture mode's document search over a temporary docs tree and source tree: the roots,
// topic matching, scores, the six newest of equal candidates, the token budget, excerpts and titles,
// a folder link loop, and the references of cited excerpts.
#include "assistant/archassist/arch_search.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::assistant::archassist {
namespace {

namespace fs = std::filesystem;

class ArchSearchTest : public ::testing::Test {
 protected:
  // The build file at the top of the source tree is also a search candidate: questions about the
  // version return it next to VERSION.
  ArchSearchTest() {
    docs_ = (tmp_ / "repo" / "docs").string();
    repo_ = (tmp_ / "repo").string();
    fs::create_directories(fs::path(docs_) / "01-架构设计");
    write("repo/CMakeLists.txt", "project(x)\n");
  }
  // Writes a file `days` days old (0: now).
  std::string write(const std::string& rel, const std::string& data, int days = 0) {
    const fs::path p = tmp_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p.string(), std::ios::binary) << data;
    if (days > 0) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    return p.string();
  }
  // Keeps the order of the results, so comparing the ids also checks the ranking.
  std::vector<std::string> ids(const std::vector<DocExcerpt>& ex) {
    std::vector<std::string> out;
    for (const auto& e : ex) out.push_back(e.SourceID);
    return out;
  }

  pelora::testing::TempDir tmp_;
  std::string docs_;
  std::string repo_;
};

TEST_F(ArchSearchTest, RootsFromTheEnvironmentOrTheFoldersAbove) {
  fs::create_directories(tmp_ / "repo" / "a" / "b" / "c" / "d" / "e");
  const DocRoots r = FindDocRoots("", "", (tmp_ / "repo" / "a" / "b").string());
  EXPECT_EQ(r.docs, docs_);
  EXPECT_EQ(r.repo, repo_);
  // Roots given explicitly are returned as they are; neither of these folders exists.
  const DocRoots env = FindDocRoots("/x/docs", "/x/repo", (tmp_ / "repo").string());
  EXPECT_EQ(env.docs, "/x/docs");
  EXPECT_EQ(env.repo, "/x/repo");
  // Six folders at most: the start and five parents.
  EXPECT_EQ(FindDocRoots("", "", (tmp_ / "repo" / "a" / "b" / "c" / "d" / "e").string()).docs, docs_);
  fs::create_directories(tmp_ / "repo" / "a" / "b" / "c" / "d" / "e" / "f");
  // From "e" the folders tried are e, d, c, b, a and repo, which makes six. Starting at "f" puts
  // repo in seventh place, out of reach, and the docs root stays empty.
  EXPECT_EQ(FindDocRoots("", "", (tmp_ / "repo" / "a" / "b" / "c" / "d" / "e" / "f").string()).docs, "");
  // The source tree one level down, under the program's own name.
  fs::create_directories(tmp_ / "outer" / "tolvane-pelora");
  write("outer/tolvane-pelora/CMakeLists.txt", "");
  EXPECT_EQ(FindDocRoots("", "", (tmp_ / "outer").string()).repo, (tmp_ / "outer" / "tolvane-pelora").string());

  // With no roots there is nothing to search, even though the question itself fits the mode.
  EXPECT_FALSE(BuildEnrichment("我们的插件架构", DocRoots{}));
  EXPECT_TRUE(SearchDocs("我们的插件架构", "", "").empty());
}

// Both plugin documents match the question equally and differ only in age, which costs the
// 100-day-old one half a point: 5.0 against 4.5. The RAG document does not match and must stay
// out.
TEST_F(ArchSearchTest, ScoresTopicsAndRecency) {
  write("repo/docs/01-架构设计/插件架构.md", "# 插件架构\n\n导语。\n", 0);
  write("repo/docs/01-架构设计/插件旧稿.md", "# 插件旧稿\n\n旧的导语。\n", 100);
  write("repo/docs/知识库/RAG知识库/RAG设计.md", "# RAG\n\n检索增强。\n");
  write("repo/VERSION", "1.2.3\n", 0);
  auto ex = SearchDocs("我们的插件怎么拆", docs_, repo_);
  ASSERT_EQ(ids(ex), (std::vector<std::string>{"doc:docs/01-架构设计/插件架构.md", "doc:docs/01-架构设计/插件旧稿.md"}));
  EXPECT_DOUBLE_EQ(ex[0].Score, 5.0);
  EXPECT_DOUBLE_EQ(ex[1].Score, 4.5);
  EXPECT_EQ(ex[0].Path, docs_ + "/01-架构设计/插件架构.md");
  EXPECT_GT(ex[0].ModTime, 0);

  ex = SearchDocs("本项目的版本", docs_, repo_);
  ASSERT_EQ(ids(ex), (std::vector<std::string>{"repo:VERSION", "repo:CMakeLists.txt"}));
  EXPECT_DOUBLE_EQ(ex[0].Score, 1.5);
  // Ageing VERSION takes away the same half point, from 1.5 to 1.0, and moves it behind the build
  // file, hence index 1.
  write("repo/VERSION", "1.2.3\n", 100);
  EXPECT_DOUBLE_EQ(SearchDocs("本项目的版本", docs_, repo_)[1].Score, 1.0);

  // Topics are matched as written: "rag" is not "RAG".
  EXPECT_TRUE(SearchDocs("本项目的rag检索", docs_, repo_).empty());
  EXPECT_EQ(ids(SearchDocs("本项目的RAG检索", docs_, repo_)),
            (std::vector<std::string>{"doc:docs/知识库/RAG知识库/RAG设计.md"}));
}

TEST_F(ArchSearchTest, SixNewestOfEqualCandidatesAndAFolderLoop) {
  // The files are 101 to 107 days old, all past the age that earns the recency half point, so
  // their scores are equal and only the limit of six decides. The oldest, d7, is the one left out.
  for (int i = 1; i <= 7; ++i) {
    write("repo/docs/知识库/插件系统/d" + std::to_string(i) + ".md", "说明 " + std::to_string(i) + "\n", 100 + i);
  }
  // The link points back to a folder above itself. A walk that followed it would never end or
  // would list the same files again under longer paths.
  fs::create_directory_symlink(fs::path(docs_) / "知识库", fs::path(docs_) / "知识库" / "插件系统" / "loop");
  const auto ex = SearchDocs("我们的插件隔离", docs_, repo_);
  EXPECT_EQ(ids(ex), (std::vector<std::string>{"doc:docs/知识库/插件系统/d1.md", "doc:docs/知识库/插件系统/d2.md",
                                               "doc:docs/知识库/插件系统/d3.md", "doc:docs/知识库/插件系统/d4.md",
                                               "doc:docs/知识库/插件系统/d5.md", "doc:docs/知识库/插件系统/d6.md"}));
  EXPECT_DOUBLE_EQ(ex[0].Score, 3.0) << "two topics, each with its scope";
}

TEST_F(ArchSearchTest, ExcerptsTitlesAndTheTokenBudget) {
  const std::string lead(400, 'x');
  // The fenced lines hold both a heading and a topic word, yet neither the title nor the excerpt
  // may use them. The lead is therefore the long line after the fence, and the unrelated paragraph
  // and its heading are left out.
  write("repo/docs/01-架构设计/a.md",
        "```\n# 不是标题\n插件代码\n```\n" + lead + "\n\n## 背景\n\n无关段落\n\n插件进程各自独立。\n");
  auto ex = SearchDocs("我们的插件", docs_, repo_);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].Title, "") << "the only heading lies inside a fence";
  // The lead cut to 300 characters, then only the paragraphs naming a topic.
  EXPECT_EQ(ex[0].Content, std::string(300, 'x') + "…\n\n插件进程各自独立。");

  write("repo/docs/01-架构设计/b.md", "# 插件总览\n\n第一段。\n\n插件第二段。\n");
  ex = SearchDocs("我们的插件", docs_, repo_);
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].Title, "插件总览");
  // The heading appears twice: once in the lead without its mark, and once as a paragraph that
  // names the topic, with the mark. The first paragraph names no topic, so it appears only in the
  // lead.
  EXPECT_EQ(ex[1].Content, "插件总览\n\n第一段。\n\n# 插件总览\n\n插件第二段。");

  auto excerpt = [](std::string content) {
    DocExcerpt e;
    e.Content = std::move(content);
    return e;
  };
  // Each of these characters takes three bytes in UTF-8, so an estimate made from bytes would not
  // come to 9,000.
  const std::string han9000 = [] {
    std::string s;
    for (int i = 0; i < 9000; ++i) s += "字";
    return s;
  }();
  EXPECT_EQ(EstimateTokens(han9000), 9000);
  // Five ASCII letters at four to a token make 1.25, the full-width comma counts as one whole
  // token, and the sum is rounded up to 3.
  EXPECT_EQ(EstimateTokens("abcde，"), 3);
  // The first excerpt is over the budget by itself but is still kept, so one long document cannot
  // leave the result empty. After it even a one-letter excerpt is refused.
  auto taken = TakeWithinTokenBudget({excerpt(han9000), excerpt("a"), excerpt("b")});
  ASSERT_EQ(taken.size(), 1u) << "the first is taken alone";
  // The estimates are 5,000, 4,000 and 3,000 tokens. The second would bring the total to 9,000 and
  // is skipped, but the scan goes on and the third still fits at 8,000.
  taken = TakeWithinTokenBudget({excerpt(std::string(20000, 'a')), excerpt(std::string(16000, 'b')),
                                 excerpt(std::string(12000, 'c'))});
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].Content[0], 'c') << "5,000 + 3,000 fit, 4,000 more did not";
}

TEST_F(ArchSearchTest, ReferencesOfCitedExcerpts) {
  std::vector<DocExcerpt> ex = {{"doc:docs/a.md", "/d/a.md", "甲", "甲\n\n正文", 4.5, 1},
                                {"repo:VERSION", "", "", "\n  1.2.3\nmore", 1.0, 2}};
  // The position in the cited list is the citation number. The unknown id in the middle yields no
  // reference but keeps its number, so the last one is 3 and still agrees with a [3] in the text.
  const auto refs = BuildArchReferences(ex, {"repo:VERSION", "doc:docs/none.md", "doc:docs/a.md"});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Index, 1);
  // This excerpt has no path, so its id stands in as the source file. It has no title either, so
  // the content is its first line that is not blank, with the spaces trimmed.
  EXPECT_EQ(refs[0].SourceFile, "repo:VERSION");
  EXPECT_EQ(refs[0].Content, "1.2.3");
  EXPECT_DOUBLE_EQ(refs[0].Score, 1.0);
  EXPECT_EQ(refs[1].Index, 3);
  EXPECT_EQ(refs[1].SourceFile, "/d/a.md");
  EXPECT_EQ(refs[1].Content, "甲");
  EXPECT_TRUE(refs[1].ChunkID.empty() && refs[1].Title.empty() && refs[1].LineStart == 0);
  EXPECT_TRUE(BuildArchReferences(ex, {}).empty());
  EXPECT_EQ(SourceIDs(Enrichment{ex}), (std::vector<std::string>{"doc:docs/a.md", "repo:VERSION"}));
}

}  // namespace
}  // namespace pelora::assistant::archassist
