/*
 * Checks how a keyword list and a list of semantic hits become one ranked result with weights,
 * origin labels and a status text. The fixture packs its arguments into the inputs of mergeResults
 * with equal weights of 0.5, so expected orders can be worked out by hand. In "rrf" mode a file
 * earns weight / (20 + rank) from each list that holds it. Without a repo a hit needs no record;
 * with one, a hit that has no record is dropped.
 */
#include "search/execution/search/fusion.h"

#include <gtest/gtest.h>

#include "search/execution/ranker.h"
#include "store_fixture.h"

namespace pelora::search {
namespace {

using foundation::FileInfo;
using foundation::SearchResult;

FileInfo kw(const std::string& path) {
  FileInfo f;
  f.Path = path;
  // A path without a slash is its own name: find_last_of gives npos, and npos + 1 wraps to 0.
  f.Name = path.substr(path.find_last_of('/') + 1);
  f.From = "keyword";
  return f;
}

SearchResult keywordList(const std::vector<std::string>& paths) {
  SearchResult r;
  std::vector<FileInfo> files;
  for (const auto& p : paths) files.push_back(kw(p));
  r.Total = static_cast<int64_t>(files.size());
  r.Files = std::move(files);
  return r;
}

// Gamma is 0 by default, so tests of plain rank fusion see no file name boost.
foundation::HybridConfig rrfConfig(double gamma = 0) {
  foundation::HybridConfig c;
  c.FusionMode = "rrf";
  c.FilenameTierGamma = gamma;
  return c;
}

std::vector<std::string> pathsOf(const SearchResult& r) { return testing::PathsOf(*r.Files); }

class FusionTest : public ::testing::Test {
 protected:
  Ranker ranker_;
  // The inputs hold bare pointers to the arguments, which must outlive the call. Temporaries such
  // as keywordList({}) do, since they live to the end of the full expression.
  SearchResult fuse(const SearchResult& keyword, const SemanticHits& hits, bool success, const std::string& info,
                    const std::string& query, foundation::HybridConfig config, storage::SearchRepo* repo = nullptr,
                    const ChunkRanges* chunks = nullptr) {
    FusionInputs in;
    in.keyword = &keyword;
    in.hits = &hits;
    in.chunks = chunks;
    in.success = success;
    in.info = info;
    in.query = query;
    in.alpha = 0.5;
    in.beta = 0.5;
    in.config = std::move(config);
    return mergeResults(in, ranker_, repo, nullptr);
  }
};

// Saturation doubles the keyword weight and halves the semantic one, so 0.5 and 0.5 become 1.0 and
// 0.25. It takes three hits, a top score not below 0.9 and a spread of no more than 0.02 over the
// first three; the fourth hit of 0.1 does not widen that spread.
TEST(FusionWeights, SaturationTable) {
  struct Case {
    SemanticHits hits;
    double alpha, beta;
  } cases[] = {
      {{{"a", 0.95}, {"b", 0.94}, {"c", 0.935}}, 1.0, 0.25},   // spread 0.015: saturated
      {{{"a", 0.95}, {"b", 0.94}, {"c", 0.92}}, 0.5, 0.5},     // spread 0.03
      {{{"a", 0.95}, {"b", 0.95}}, 0.5, 0.5},                  // two hits never saturate
      {{{"a", 0.89}, {"b", 0.89}, {"c", 0.89}}, 0.5, 0.5},     // top below 0.9
      {{{"a", 0.92}, {"b", 0.92}, {"c", 0.92}, {"d", 0.1}}, 1.0, 0.25},  // equal scores count separately
      {{{"a", 0.92}, {"b", 0.90}, {"c", 0.90}}, 1.0, 0.25},    // spread exactly 0.02
  };
  for (const auto& c : cases) {
    auto [a, b] = adjustFusionWeightsForSemanticSaturation(c.hits, 0.5, 0.5, nullptr);
    EXPECT_DOUBLE_EQ(a, c.alpha);
    EXPECT_DOUBLE_EQ(b, c.beta);
  }
  // A keyword weight of 0 leaves both weights alone, even for hits that would count as saturated.
  auto [a, b] = adjustFusionWeightsForSemanticSaturation({{"a", 0.95}, {"b", 0.95}, {"c", 0.95}}, 0, 0.5, nullptr);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0.5);
}

// Rank 100 of 100 is kept as it is, while the figures for 200 entries fit 1 + (rank - 1) * 100 /
// length: 1 + 199 * 0.5 = 100.5.
TEST(FusionWeights, RankScaling) {
  EXPECT_DOUBLE_EQ(0.5 / (rrfScaledRank(100, 100) + kRRFConstant), 0.5 / 120);
  EXPECT_DOUBLE_EQ(rrfScaledRank(200, 200), 100.5);
  EXPECT_DOUBLE_EQ(0.5 / (rrfScaledRank(200, 200) + kRRFConstant), 0.5 / 120.5);
  EXPECT_DOUBLE_EQ(rrfScaledRank(1, 250), 1);
}

TEST_F(FusionTest, BothListsMakeAHybridFileFirst) {
  SearchResult keyword = keywordList({"/d/a.txt", "/d/b.txt"});
  SearchResult r = fuse(keyword, {{"/d/b.txt", 0.9}, {"/d/c.txt", 0.8}}, true, "", "zzz", rrfConfig());
  // b: 0.5/22 + 0.5/21 beats a: 0.5/21 and c: 0.5/22.
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/b.txt", "/d/a.txt", "/d/c.txt"}));
  EXPECT_EQ((*r.Files)[0].From, "hybrid");
  EXPECT_EQ((*r.Files)[1].From, "keyword");
  EXPECT_EQ((*r.Files)[2].From, "semantic");
  EXPECT_EQ((*r.Files)[2].Name, "c.txt");
  EXPECT_EQ(r.Total, 3);
  EXPECT_TRUE(r.TotalIsEstimate);
  // The top score is the best raw hit score, not the fused one of about 0.047.
  EXPECT_DOUBLE_EQ(r.TopScore, 0.9);
  EXPECT_EQ(r.HybridInfo, "混合搜索（关键词 + 语义 · RRF 融合）");
}

TEST_F(FusionTest, EqualScoresPutTheKeywordFileFirst) {
  // keyword rank 1 alone (0.5/21) ties with a semantic-only rank 1 (0.5/21).
  SearchResult keyword = keywordList({"/d/z.txt"});
  // Path order would put a.txt first, so only the precedence of keyword files explains this
  // result.
  SearchResult r = fuse(keyword, {{"/d/a.txt", 0.8}}, true, "", "qqq", rrfConfig());
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/z.txt", "/d/a.txt"}));
  // Two semantic-only files with equal scores: path order.
  r = fuse(keywordList({}), {{"/d/b.txt", 0.7}, {"/d/a.txt", 0.7}}, true, "", "qqq", rrfConfig());
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/a.txt", "/d/b.txt"}));
}

TEST_F(FusionTest, FileNameBoostStopsAtTheFirstTierZero) {
  // Keyword ranks: plain (tier 0), report (tier 1), annual_report (tier 2).
  SearchResult keyword = keywordList({"/d/plain.txt", "/d/report.txt", "/d/annual_report.txt"});
  // By file name annual_report ranks 1 and report 2, and plain gets no boost. The sums are about
  // 0.0313, 0.0318 and 0.0238, so the better keyword rank of report still wins.
  SearchResult r = fuse(keyword, {}, false, "", "annual report", rrfConfig(0.2));
  // annual_report 0.5/23+0.2/21, report 0.5/22+0.2/22, plain 0.5/21.
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/report.txt", "/d/annual_report.txt", "/d/plain.txt"}));
  // Without the boost the keyword order stays.
  r = fuse(keyword, {}, false, "", "annual report", rrfConfig(0));
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/plain.txt", "/d/report.txt", "/d/annual_report.txt"}));
}

TEST_F(FusionTest, InfoTexts) {
  SearchResult keyword = keywordList({"/d/a.txt"});
  // A failed semantic side with an empty info gets the general text; a given info is quoted
  // instead.
  EXPECT_EQ(fuse(keyword, {}, false, "", "q", rrfConfig()).HybridInfo, "关键词搜索（语义搜索不可用）");
  EXPECT_EQ(fuse(keyword, {}, false, "index rebuilding", "q", rrfConfig()).HybridInfo,
            "关键词搜索（语义降级: index rebuilding）");
  foundation::HybridConfig weighted;
  weighted.FusionMode = "weighted";
  EXPECT_EQ(fuse(keyword, {{"/d/b.txt", 0.8}}, true, "", "q", weighted).HybridInfo, "混合搜索（关键词 + 语义）");
  EXPECT_EQ(fuse(keyword, {}, false, "x", "q", weighted).HybridInfo, "关键词搜索（语义降级: x）");
}

TEST_F(FusionTest, EmptyKeywordListGivesSemanticFilesInScoreOrder) {
  ChunkRanges chunks{{"/d/v.mp4", {1000, 2000}}};
  // The lower score comes first in the input, so the order below can only come from sorting.
  SearchResult r = fuse(keywordList({}), {{"/d/a.txt", 0.7}, {"/d/v.mp4", 0.8}}, true, "", "q", rrfConfig(), nullptr,
                        &chunks);
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/v.mp4", "/d/a.txt"}));
  EXPECT_EQ(r.HybridInfo, "混合搜索（关键词 + 语义 · RRF 融合）");
  ASSERT_TRUE((*r.Files)[0].MediaChunk);
  EXPECT_EQ((*r.Files)[0].MediaChunk->StartMs, 1000);
  EXPECT_FALSE((*r.Files)[1].MediaChunk);
}

TEST_F(FusionTest, WeightedOrderIsTheRankersOrder) {
  SearchResult keyword = keywordList({"/d/old/zz/deep/x/notes.tmp", "/d/report.docx"});
  foundation::HybridConfig weighted;
  weighted.FusionMode = "weighted";
  SearchResult r = fuse(keyword, {{"/d/report plan.pdf", 0.99}, {"/d/report.docx", 0.5}}, true, "", "report", weighted);
  // Keyword files first, then the semantic-only one, sorted by the same ranker. Only paths are
  // compared, so the label of report.docx does not matter here.
  std::vector<FileInfo> expected = {kw("/d/old/zz/deep/x/notes.tmp"), kw("/d/report.docx")};
  FileInfo sem;
  sem.Path = "/d/report plan.pdf";
  sem.Name = "report plan.pdf";
  expected.push_back(sem);
  ranker_.SortByWeight(expected, "report");
  EXPECT_EQ(pathsOf(r), testing::PathsOf(expected));
  for (const auto& f : *r.Files) {
    if (f.Path == "/d/report.docx") {
      EXPECT_EQ(f.From, "hybrid");
    }
  }
}

TEST_F(FusionTest, HitsWithoutALiveRecordAreDropped) {
  testing::Stores stores;
  stores.Add({testing::Stores::Record("/d/live.txt", 10)});
  // k.txt has no record either, yet it stays, because the lookup concerns hits only. gone.txt is
  // dropped before the top score is taken, which leaves 0.8.
  SearchResult r = fuse(keywordList({"/d/k.txt"}), {{"/d/gone.txt", 0.95}, {"/d/live.txt", 0.8}}, true, "", "q",
                        rrfConfig(), stores.repo().get());
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"/d/k.txt", "/d/live.txt"}));
  EXPECT_DOUBLE_EQ(r.TopScore, 0.8);
  EXPECT_EQ((*r.Files)[1].Size, 10);
  EXPECT_EQ((*r.Files)[1].From, "semantic");
  // Success, but every hit lacked a record.
  r = fuse(keywordList({"/d/k.txt"}), {{"/d/gone.txt", 0.95}}, true, "", "q", rrfConfig(), stores.repo().get());
  // With no hit left the text is that of a failed search, although success was true.
  EXPECT_EQ(r.HybridInfo, "关键词搜索（语义搜索不可用）");
  EXPECT_EQ(r.TopScore, 0);
}

TEST_F(FusionTest, LongKeywordListScalesItsRanks) {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back(fmt::format("/d/k{:03}.txt", i));
  SearchResult r = fuse(keywordList(paths), {{"/d/s.txt", 0.5}}, true, "", "qqq", rrfConfig());
  EXPECT_EQ(r.Total, 201);
  // The semantic rank 1 (0.5/21) ties the keyword rank 1; the keyword file comes first.
  EXPECT_EQ((*r.Files)[0].Path, "/d/k000.txt");
  // Keyword rank 2 of 200 scales to 1.5 and earns 0.5 / 21.5, less than the hit's 0.5 / 21.
  EXPECT_EQ((*r.Files)[1].Path, "/d/s.txt");
}

}  // namespace
}  // namespace pelora::search
