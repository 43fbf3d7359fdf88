#include "search/execution/search/keyword_searcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "runtime/text.h"
#include "search/execution/ranker.h"
#include "search/ports/heat.h"
#include "storage/repository/file_table.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace pelora::search {
namespace {

using pelora::testing::PathsOf;
using pelora::testing::Stores;

class FixedHeat final : public HeatProvider {
 public:
  explicit FixedHeat(std::unordered_map<std::string, double> scores) : scores_(std::move(scores)) {}
  std::unordered_map<std::string, double> HeatScores(const std::vector<std::string>& paths) override {
    std::unordered_map<std::string, double> out;
    for (const auto& p : paths) {
      if (auto it = scores_.find(p); it != scores_.end()) out.emplace(p, it->second);
    }
    return out;
  }

 private:
  std::unordered_map<std::string, double> scores_;
};

class KeywordSearcherTest : public ::testing::Test {
 protected:
  KeywordSearcherTest()
      : logger_(foundation::Logger::NewLoggerWithDir((stores_.dir() / "logs").string(), clock_)),
        ranker_(std::make_shared<Ranker>(logger_, clock_)),
        searcher_(stores_.repo(), ranker_, logger_) {}

  static foundation::SearchRequest Request(std::string query, int64_t limit = 50, int64_t offset = 0,
                                      std::string sort_by = "") {
    foundation::SearchRequest r;
    r.Query = std::move(query);
    r.Limit = limit;
    r.Offset = offset;
    r.SortBy = std::move(sort_by);
    return r;
  }

  // 50 files named "budget NN.pdf" at one depth and age: ranked by path.
  void AddBudgets(bool with_fts = true) {
    std::vector<foundation::FileIndexRecord> recs;
    for (int i = 1; i <= 50; ++i) recs.push_back(Stores::Record(fmt::format("/data/plans/budget {:02}.pdf", i)));
    stores_.Add(recs, with_fts);
  }

  // Answers `requests` first from the store (the file table off), then from the loaded file table
  // with its term index.
  void StoreThenTable(const std::vector<foundation::SearchRequest>& requests,
                      std::vector<Result<KeywordResult>>& store, std::vector<Result<KeywordResult>>& table) {
    auto run = [&](std::vector<Result<KeywordResult>>& out) {
      for (const auto& r : requests) out.push_back(searcher_.Search(Context::Background(), r));
    };
    stores_.repo()->UseFileTable(false);
    run(store);
    stores_.repo()->UseFileTable(true);
    stores_.repo()->EnableTermIndex();
    stores_.repo()->StartFileTable();
    ASSERT_TRUE(stores_.repo()->Table().WaitReady());
    run(table);
  }

  Stores stores_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<Ranker> ranker_;
  KeywordSearcher searcher_;
};

TEST_F(KeywordSearcherTest, FullTextHitsAreRankedByTierThenCoverage) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({
      Stores::Record("/d/季x度预y算报告.docx"),     // tier 0, covers 6 of the 8 characters
      Stores::Record("/d/报告汇总.docx"),           // tier 1, covers 4, the heavier weight
      Stores::Record("/d/季度预算汇总表.xlsx"),     // tier 1, covers 6
      Stores::Record("/d/无关文件.txt"),
  });
  auto res = searcher_.Search(Context::Background(), Request("季度预算 报告汇总"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(PathsOf(res->Files),
            (std::vector<std::string>{"/d/季度预算汇总表.xlsx", "/d/报告汇总.docx", "/d/季x度预y算报告.docx"}));
  EXPECT_EQ(res->Total, 3);
  for (const auto& f : res->Files) EXPECT_EQ(f.From, "keyword");
}

TEST_F(KeywordSearcherTest, PagingOverTheRankedList) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  AddBudgets();
  auto page = searcher_.Search(Context::Background(), Request("budget", 20, 40));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Files.size(), 10u);
  EXPECT_EQ(page->Files.front().Path, "/data/plans/budget 41.pdf");
  EXPECT_EQ(page->Files.back().Path, "/data/plans/budget 50.pdf");
  EXPECT_EQ(page->Total, 50);

  auto beyond = searcher_.Search(Context::Background(), Request("budget", 20, 60));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->Files.empty());
  EXPECT_EQ(beyond->Total, 50);

  auto no_limit = searcher_.Search(Context::Background(), Request("budget", 0, 0));
  ASSERT_TRUE(no_limit);
  EXPECT_TRUE(no_limit->Files.empty());
  EXPECT_EQ(no_limit->Total, 50);

  auto negative = searcher_.Search(Context::Background(), Request("budget", 2, -5));
  ASSERT_TRUE(negative);
  EXPECT_EQ(PathsOf(negative->Files),
            (std::vector<std::string>{"/data/plans/budget 01.pdf", "/data/plans/budget 02.pdf"}));
}

TEST_F(KeywordSearcherTest, FallbackIgnoresPagingOnlyForFullTextAnswers) {
  AddBudgets();  // search keys only: the token search answers
  auto keys = searcher_.SearchWithFallback(Context::Background(), Request("budget", 5, 10));
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->Files.size(), 5u);
  EXPECT_EQ(keys->Total, 50);

  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  std::vector<::pelora::storage::FileRecord> rows;
  for (int i = 1; i <= 50; ++i) {
    const auto p = fmt::format("/data/plans/budget {:02}.pdf", i);
    rows.push_back({p, ::pelora::storage::FTSNameColumn(p.substr(12)), p, ".pdf"});
  }
  ASSERT_TRUE(stores_.fts()->BatchIndexFiles(rows));
  auto full = searcher_.SearchWithFallback(Context::Background(), Request("budget", 5, 10));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Files.size(), 50u);
  EXPECT_EQ(full->Total, 50);
  for (const auto& f : full->Files) EXPECT_EQ(f.From, "keyword");
}

TEST_F(KeywordSearcherTest, DeletedRecordIsMissingFromFullTextHits) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({Stores::Record("/d/合同 A.docx"), Stores::Record("/d/合同 B.docx")});
  ASSERT_TRUE(stores_.repo()->Records().MarkDeleted("/d/合同 B.docx"));
  auto res = searcher_.Search(Context::Background(), Request("合同"));
  ASSERT_TRUE(res);
  EXPECT_EQ(PathsOf(res->Files), (std::vector<std::string>{"/d/合同 A.docx"}));
  EXPECT_EQ(res->Total, 1);
}

TEST_F(KeywordSearcherTest, ChainFallsBackOnAnIndexError) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  AddBudgets();
  ASSERT_TRUE(stores_.fts()->Close());  // every query now fails
  auto res = searcher_.Search(Context::Background(), Request("budget", 3));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Files.size(), 3u);
  EXPECT_EQ(res->Total, 50);
}

TEST_F(KeywordSearcherTest, EmptyIndexAnswerGoesOnToTheSearchKeys) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  AddBudgets(/*with_fts=*/false);  // the index is empty: it answers nothing
  auto res = searcher_.Search(Context::Background(), Request("budget", 3));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Files.size(), 3u);
}

TEST_F(KeywordSearcherTest, EmptyQuerySkipsTheIndex) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({Stores::Record("/d/old.txt", 10, 1000), Stores::Record("/d/new.txt", 10, 5000)});
  auto res = searcher_.Search(Context::Background(), Request("", 10));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Total, 2);
  EXPECT_EQ(res->Files.size(), 2u);
}

TEST_F(KeywordSearcherTest, HeatLiftsAFileAmongEquals) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({Stores::Record("/d/a/memo.txt"), Stores::Record("/d/b/memo.txt")});
  auto before = searcher_.Search(Context::Background(), Request("memo"));
  ASSERT_TRUE(before);
  EXPECT_EQ(PathsOf(before->Files), (std::vector<std::string>{"/d/a/memo.txt", "/d/b/memo.txt"}));

  searcher_.SetHeatProvider(std::make_shared<FixedHeat>(std::unordered_map<std::string, double>{{"/d/b/memo.txt", 1.0}}));
  auto after = searcher_.Search(Context::Background(), Request("memo"));
  ASSERT_TRUE(after);
  EXPECT_EQ(PathsOf(after->Files), (std::vector<std::string>{"/d/b/memo.txt", "/d/a/memo.txt"}));
}

TEST_F(KeywordSearcherTest, SortBySizeGoesStraightToTheFullScan) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({Stores::Record("/d/report small.pdf", 10), Stores::Record("/d/report big.pdf", 900),
               Stores::Record("/d/report mid.pdf", 300)});
  auto res = searcher_.Search(Context::Background(), Request("report", 2, 0, "size"));
  ASSERT_TRUE(res);
  EXPECT_EQ(PathsOf(res->Files), (std::vector<std::string>{"/d/report big.pdf", "/d/report mid.pdf"}));
  EXPECT_EQ(res->Total, 3);
  for (const auto& f : res->Files) EXPECT_EQ(f.From, "keyword");
}

TEST_F(KeywordSearcherTest, FiltersApplyToFullTextHits) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({Stores::Record("/d/plan.pdf", 10), Stores::Record("/d/plan.docx", 10), Stores::Record("/d/plan.log", 10)});
  auto req = Request("plan");
  req.Filters.FileTypes = {".PDF"};
  auto res = searcher_.Search(Context::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(PathsOf(res->Files), (std::vector<std::string>{"/d/plan.pdf"}));
}

// The cap of 10000 counts the files the filter keeps: with more than 10000 better-ranked matches of
// other types, every matching PDF is still found, and the total is the full scan's.
TEST_F(KeywordSearcherTest, FiltersApplyBeforeTheCap) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  std::vector<foundation::FileIndexRecord> recs;
  for (int i = 0; i < kFTSMaxPaths + 200; ++i) recs.push_back(Stores::Record(fmt::format("/r/report {}.docx", i)));
  // Longer names rank below every short one.
  for (int i = 0; i < 300; ++i)
    recs.push_back(Stores::Record(fmt::format("/r/pdf/quarterly figures and more report copy {}.pdf", i)));
  stores_.Add(recs);

  auto req = Request("report", 50, 100);
  req.Filters.FileTypes = {".pdf"};
  for (const bool table : {false, true}) {
    SCOPED_TRACE(table ? "file table" : "store");
    stores_.repo()->UseFileTable(table);
    if (table) {
      stores_.repo()->EnableTermIndex();  // the ranked rows come from the table too
      stores_.repo()->StartFileTable();
      ASSERT_TRUE(stores_.repo()->Table().WaitReady());
    }
    auto scan = stores_.repo()->SearchStore(Context::Background(), "report", req.Filters, "name", "asc", 1, 0);
    ASSERT_TRUE(scan) << scan.error().Text();
    ASSERT_EQ(scan->total, 300);
    auto res = searcher_.Search(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Total, scan->total);
    ASSERT_EQ(res->Files.size(), 50u);
    for (const auto& f : res->Files) EXPECT_EQ(f.Extension, ".pdf") << f.Path;

    auto all = searcher_.Search(Context::Background(), Request("report", 10, 0));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Total, kFTSMaxPaths);
  }
}

TEST_F(KeywordSearcherTest, FailureOfTheLastStepIsWrapped) {
  AddBudgets(false);
  ASSERT_TRUE(stores_.db()->Close());
  auto res = searcher_.Search(Context::Background(), Request("budget"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "keyword search failed: database: closed");
  auto fb = searcher_.SearchWithFallback(Context::Background(), Request("budget"));
  ASSERT_FALSE(fb);
  EXPECT_EQ(fb.error().Text(), "database: closed");
}

TEST_F(KeywordSearcherTest, CancelledContextFailsTheFetch) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  AddBudgets();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = searcher_.FTSSearch(ctx, Request("budget"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "context canceled");
}

TEST_F(KeywordSearcherTest, HanWordsFindTheNamedFileFirstAmongManyPartialMatches) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  std::vector<foundation::FileIndexRecord> recs;
  for (int i = 0; i < 80; ++i) recs.push_back(Stores::Record(fmt::format("/d/年度{}/项目{}计划2024.txt", i, i)));
  for (int i = 0; i < 80; ++i) recs.push_back(Stores::Record(fmt::format("/d/报告/月报{}.docx", i)));
  recs.push_back(Stores::Record("/home/u/文档/项目报告.docx"));
  recs.push_back(Stores::Record("/home/u/文档/项目报告2024.pdf"));
  stores_.Add(recs);
  struct Case {
    const char* query;
    const char* first;
  };
  // "项目报告2024" reaches the index as "2024*" (the digits drop the single characters): the name
  // tier, not the index's order, puts the file of that name first.
  for (const Case& c : {Case{"项目 报告", "/home/u/文档/项目报告.docx"}, Case{"项目报告", "/home/u/文档/项目报告.docx"},
                        Case{"项目报告2024", "/home/u/文档/项目报告2024.pdf"}}) {
    auto res = searcher_.Search(Context::Background(), Request(c.query));
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_FALSE(res->Files.empty()) << c.query;
    EXPECT_EQ(res->Files[0].Path, c.first) << c.query;
  }
}

TEST_F(KeywordSearcherTest, QueryBoundsGiveAClearError) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  AddBudgets();
  std::string words32, words33;
  for (int i = 0; i < 33; ++i) (i < 32 ? words32 : words33) += "budget ";
  words33 = words32 + words33;
  std::string han512;
  for (int i = 0; i < 512; ++i) han512 += "预";
  struct Case {
    std::string query;
    bool ok;
  };
  for (const Case& c : {Case{words32, true}, Case{words33, false}, Case{"  " + han512 + "  ", true},
                        Case{han512 + "算", false}, Case{std::string(1 << 20, 'b'), false}}) {
    EXPECT_EQ(CheckQueryBounds(c.query).has_value(), c.ok) << c.query.size();
    auto res = searcher_.Search(Context::Background(), Request(c.query));
    EXPECT_EQ(res.has_value(), c.ok) << c.query.size();
    if (!c.ok) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), "keyword search failed: 查询过长：最多 32 个词、512 个字符，请缩短后再搜索");
      EXPECT_TRUE(Is(res.error(), ErrQueryTooLong()));
      EXPECT_FALSE(searcher_.SearchWithFallback(Context::Background(), Request(c.query)));
    }
  }
}

TEST(CheckedQueryTest, HoldsTheTrimmedQueryAndItsLengthForEveryCopyOfTheRequest) {
  std::string han512;
  for (int i = 0; i < 512; ++i) han512 += "预";
  for (const std::string& q : {std::string("budget"), std::string("  two words \t"), std::string("\n"),
                               std::string(""), std::string("　年度报告　"), "  " + han512 + "  ",
                               std::string("a\xff\xfe b")}) {
    const auto checked = CheckedQuery::Of(q);
    ASSERT_TRUE(checked) << q;
    const std::string copy = "  " + q;  // a copy of the request holds the same query
    EXPECT_EQ(checked->Trimmed(q), text::TrimSpace(q)) << q;
    EXPECT_EQ(checked->Trimmed(std::string_view(copy).substr(2)), text::TrimSpace(q)) << q;
    EXPECT_EQ(checked->Chars(), text::RuneCount(text::TrimSpace(q))) << q;
  }
  EXPECT_FALSE(CheckedQuery::Of(han512 + "算"));
}

// The same searches with every read from the store and with the file table and its term index
// loaded: the same totals and pages for every sort, in the same order.
TEST_F(KeywordSearcherTest, PagesAreSlicesOfTheWholeRankedList) {
  // Only a page's files are put in order and fetched; every page must still be the slice of the
  // whole list ranked at once, with and without heat, with and without coverage.
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  const std::vector<std::string> words = {"plan", "年度", "总结", "预算", "notes", "team"};
  const std::vector<std::string> exts = {".pdf", ".docx", ".zip", ".log", ".md"};
  std::vector<foundation::FileIndexRecord> recs;
  std::unordered_map<std::string, double> heat;
  for (int i = 0; i < 400; ++i) {
    const std::string dir = fmt::format("/home/ann/{}/{}{}", i % 3 ? "Documents" : "temp", words[i % 6], i % 7);
    const std::string name = fmt::format("{}{}{}", words[(i * 5) % 6], i % 4 ? " " : "-", words[(i / 6) % 6]);
    recs.push_back(Stores::Record(dir + "/" + name + exts[i % 5], 100, clock_.NowUnixMillis() - (i % 9) * 40 * 86400000LL));
    if (i % 11 == 0) heat.emplace(recs.back().Path, (i % 5) / 4.0);
  }
  stores_.Add(recs);
  for (bool with_heat : {false, true}) {
    searcher_.SetHeatProvider(with_heat ? std::make_shared<FixedHeat>(heat) : nullptr);
    for (const std::string q : {"plan", "notes", "年度 总结", "预算 plan 总结", "team"}) {
      SCOPED_TRACE(q + (with_heat ? " with heat" : ""));
      auto whole = searcher_.SearchWithFallback(Context::Background(), Request(q, 0, 0));
      ASSERT_TRUE(whole) << whole.error().Text();
      ASSERT_GT(whole->Files.size(), 20u);
      if (q == "plan" || q == "notes" || q == "team") {
        // Without coverage the whole list is the ranker's order (tier, heat-raised weight, path).
        const RankQuery rq(q);
        auto want = whole->Files;
        std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
          auto w = [&](const foundation::FileInfo& f) {
            double v = ranker_->CalcFileWeight(q, f);
            if (auto h = heat.find(f.Path); with_heat && h != heat.end()) v *= 1 + 0.3 * h->second;
            return v;
          };
          const int ta = FilenameTier(q, a.Path), tb = FilenameTier(q, b.Path);
          if (ta != tb) return ta > tb;
          if (w(a) != w(b)) return w(a) > w(b);
          return a.Path < b.Path;
        });
        EXPECT_EQ(PathsOf(whole->Files), PathsOf(want));
      }
      const auto all = PathsOf(whole->Files);
      const int64_t n = static_cast<int64_t>(all.size());
      for (auto [limit, offset] : std::vector<std::pair<int64_t, int64_t>>{
               {20, 0}, {7, 13}, {1, 0}, {50, n - 10}, {100, n - 1}, {n, 0}, {5, n}}) {
        auto page = searcher_.Search(Context::Background(), Request(q, limit, offset));
        ASSERT_TRUE(page) << page.error().Text();
        EXPECT_EQ(page->Total, whole->Total);
        const int64_t start = std::min(offset, n), end = std::min(offset + limit, n);
        EXPECT_EQ(PathsOf(page->Files), std::vector<std::string>(all.begin() + start, all.begin() + end))
            << limit << " from " << offset;
        for (const auto& f : page->Files) EXPECT_EQ(f.From, "keyword");
      }
    }
  }
}

// More matches than the cap, and filters of every kind (some keeping fewer rows than the cap, some
// more, one none): with the file table the filters are tested on its rows before they are ranked,
// and every page, total and file must be what the store's path answers.
TEST_F(KeywordSearcherTest, FiltersTestedPerRowAnswerAsTheStoreDoes) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  const std::vector<std::string> exts = {".pdf", ".docx", ".md", ".xlsx", ".PDF", ""};
  const std::vector<std::string> words = {"plan", "budget", "notes", "年度", "team"};
  // One file in six sits in a noise folder, which every search leaves out.
  const std::vector<std::string> roots = {"/home/ann/docs", "C:\\Users\\Bob\\Work", "D:\\Share",
                                          "C:\\Users\\Bob\\AppData\\Local\\Temp", "/srv/team", "D:\\年度"};
  std::vector<foundation::FileIndexRecord> recs;
  for (int i = 0; i < kFTSMaxPaths + 4000; ++i) {
    const std::string& root = roots[i % roots.size()];
    const char sep = root[0] == '/' ? '/' : '\\';
    std::string name = "report";
    for (int w = 0; w < i % 4; ++w) name += " " + words[(i / 4 + w) % words.size()];
    const std::string path = root + sep + words[(i / 7) % words.size()] + sep + name + fmt::format(" {}", i) +
                             exts[(i / 3) % exts.size()];
    auto r = Stores::Record(path, (i * 7919) % 60000, 1700000000000 + (i % 500) * 60000);
    r.FTSIndexed = true;
    recs.push_back(std::move(r));
  }
  stores_.Add(recs);

  std::vector<foundation::SearchFilters> filters(7);
  filters[1].FileTypes = {".pdf"};  // fewer than the cap
  filters[2].FileTypes = {".PDF", ".md"};
  filters[2].MinSize = 20000;
  filters[3].MaxSize = 55000;  // more than the cap
  filters[4].DateFrom = 1700000000000 + 100 * 60000;
  filters[4].DateTo = 1700000000000 + 150 * 60000;
  filters[5].Drives = {"C:"};
  filters[5].FileTypes = {".docx", ""};
  filters[6].FileTypes = {".zip"};  // none: the search keys and the scan answer
  std::vector<foundation::SearchRequest> requests;
  for (const std::string q : {"report", "report plan"}) {
    for (const auto& f : filters) {
      for (const auto& [limit, offset] : std::vector<std::pair<int64_t, int64_t>>{{50, 0}, {30, 9980}}) {
        // The two words (coverage counted) on the first page only.
        if (q != "report" && (offset > 0 || &f == &filters.back())) continue;
        auto r = Request(q, limit, offset);
        r.Filters = f;
        requests.push_back(std::move(r));
      }
    }
  }
  std::vector<Result<KeywordResult>> store, table;
  ASSERT_NO_FATAL_FAILURE(StoreThenTable(requests, store, table));
  std::set<int64_t> totals;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(fmt::format("{} from {}", requests[i].Query, requests[i].Offset));
    SCOPED_TRACE(::testing::PrintToString(requests[i].Filters.FileTypes));
    ASSERT_TRUE(store[i]) << store[i].error().Text();
    ASSERT_TRUE(table[i]) << table[i].error().Text();
    EXPECT_EQ(table[i]->Total, store[i]->Total);
    EXPECT_EQ(table[i]->Files, store[i]->Files);
    totals.insert(store[i]->Total);
  }
  // The filters kept from nothing to more than the cap.
  EXPECT_TRUE(totals.contains(0));
  EXPECT_TRUE(totals.contains(kFTSMaxPaths));
  EXPECT_GT(std::count_if(totals.begin(), totals.end(), [](int64_t t) { return t > 50 && t < kFTSMaxPaths; }), 3);
}

TEST_F(KeywordSearcherTest, WhileALoadBringsInTheRowsTheFileTableFindsFilesByTheirWords) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.repo()->EnableTermIndex();
  stores_.repo()->StartFileTable();
  ASSERT_TRUE(stores_.repo()->Table().WaitReady());
  // A first index: its records are stored marked, their rows still on their way in. Only the
  // words of the name find this file: the query is no part of its path.
  ASSERT_TRUE(stores_.fts()->BeginBulkLoad(true));
  auto rec = Stores::Record("/d/季x度预y算报告.docx");
  rec.FTSIndexed = true;
  stores_.Add({rec, Stores::Record("/d/无关文件.txt")}, false);
  auto during = searcher_.Search(Context::Background(), Request("季度预算报告"));
  ASSERT_TRUE(during) << during.error().Text();
  EXPECT_EQ(PathsOf(during->Files), std::vector<std::string>{"/d/季x度预y算报告.docx"});
  // Once the load has ended files_fts answers for its own rows again: this one never came.
  ASSERT_TRUE(stores_.fts()->EndBulkLoad(false));
  auto after = searcher_.Search(Context::Background(), Request("季度预算报告"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->Files.empty());
}

TEST_F(KeywordSearcherTest, TheFileTableAnswersAsTheStoreDoes) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  const std::vector<std::string> words = {"report", "budget", "team", "plan", "notes", "合同", "会议", "纪要", "年度",
                                          "总结", "travel", "预算"};
  const std::vector<std::string> exts = {".pdf", ".docx", ".md", ".xlsx"};
  std::vector<foundation::FileIndexRecord> recs;
  for (int i = 0; i < 3000; ++i) {
    const std::string dir = fmt::format("/home/ann/{}{}/{}", words[i % 7], i % 13, words[(i / 7) % words.size()]);
    std::string name = words[(i * 5) % words.size()];
    name += (i % 3 == 0 ? " " : "_") + words[(i * 11 + 3) % words.size()] + fmt::format("-{}", i % 97);
    auto r = Stores::Record(dir + "/" + name + exts[i % exts.size()], 100 + (i * 37) % 5000, 1700000000000 + (i % 400) * 1000);
    r.FTSIndexed = true;
    recs.push_back(std::move(r));
  }
  stores_.Add(recs);

  std::vector<foundation::SearchRequest> requests;
  const std::vector<std::string> queries = {"report", "rep", "team plan", "合同", "会议纪要", "年度 总结", "预算 report",
                                            "zzqxv", "无此文件名", "notes-1", "plan_notes", "ann", "budget travel notes",
                                            // the character fallback: units that never meet in one file,
                                            // a Latin unit no path holds, and units that do meet
                                            "合无", "报告zz", "无合同x", "议会纪", "zz年度", "总年x", "预告rep"};
  for (const auto& q : queries) {
    for (const std::string sort : {"", "size", "name", "modified"}) {
      auto r = Request(q, 20, q.size() % 2 ? 0 : 20, sort);
      requests.push_back(r);
      r.Filters.FileTypes = {".pdf"};
      requests.push_back(r);
    }
  }
  std::vector<Result<KeywordResult>> store, table;
  ASSERT_NO_FATAL_FAILURE(StoreThenTable(requests, store, table));
  // The first search that found the table ready said so, once.
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(stores_.dir() / "logs")) logs += pelora::testing::ReadFile(e.path());
  const std::string line = "[Search] file table ready: 3000 files";
  EXPECT_NE(logs.find(line), std::string::npos);
  EXPECT_EQ(logs.find(line), logs.rfind(line));
  int found = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].Query + " sort " + requests[i].SortBy);
    ASSERT_TRUE(store[i]) << store[i].error().Text();
    ASSERT_TRUE(table[i]) << table[i].error().Text();
    EXPECT_EQ(table[i]->Total, store[i]->Total);
    EXPECT_EQ(PathsOf(table[i]->Files), PathsOf(store[i]->Files));
    // The table hands its rows over as whole files: the same as the store's records give.
    EXPECT_EQ(table[i]->Files, store[i]->Files);
    found += !store[i]->Files.empty();
  }
  // Most fallback cases find nothing by design; the others mostly find files.
  EXPECT_GT(found, static_cast<int>(requests.size() / 4));
}

TEST_F(KeywordSearcherTest, EachSortOrderCountsTheMatchesOfItsOwnSearch) {
  // Relevance reads the full-text index, where the word must begin a token of the name or the path;
  // the sorts by name, size and date scan the records, where it may sit anywhere inside them. So a
  // word inside a longer name or folder name is found by the sorts and not by relevance, whichever
  // holds the records (the store or its file table).
  const std::vector<std::pair<std::string, int64_t>> tree = {
      {"/data/rosirina.txt", 600},          {"/data/rosirina/notes.txt", 500},
      {"/data/rosirinas.doc", 400},         {"/data/xrosirina.txt", 300},
      {"/data/old/prerosirina/a.txt", 200}, {"/data/other.txt", 100},
  };
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  std::vector<foundation::FileIndexRecord> recs;
  for (const auto& [path, size] : tree) recs.push_back(Stores::Record(path, size));
  stores_.Add(recs);
  const std::set<std::string> token_start = {"/data/rosirina.txt", "/data/rosirina/notes.txt", "/data/rosirinas.doc"};
  const std::vector<std::string> by_size = {"/data/rosirina.txt", "/data/rosirina/notes.txt", "/data/rosirinas.doc",
                                            "/data/xrosirina.txt", "/data/old/prerosirina/a.txt"};
  struct Case {
    std::string sort_by;
    int64_t total;
  };
  const std::vector<Case> cases = {{"", 3}, {"relevance", 3}, {"name", 5}, {"size", 5}, {"modified", 5}};
  std::vector<foundation::SearchRequest> requests;
  for (const auto& c : cases) requests.push_back(Request("rosirina", 50, 0, c.sort_by));
  std::vector<Result<KeywordResult>> store, table;
  StoreThenTable(requests, store, table);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto* answers : {&store, &table}) {
      const auto& got = (*answers)[i];
      ASSERT_TRUE(got) << cases[i].sort_by;
      EXPECT_EQ(got->Total, cases[i].total) << cases[i].sort_by;
      ASSERT_EQ(got->Files.size(), static_cast<size_t>(cases[i].total)) << cases[i].sort_by;
      const auto paths = PathsOf(got->Files);
      if (cases[i].total == 3) {
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), token_start) << cases[i].sort_by;
      } else if (cases[i].sort_by == "size") {
        EXPECT_EQ(paths, by_size);
      } else {
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), std::set<std::string>(by_size.begin(), by_size.end()))
            << cases[i].sort_by;
      }
    }
  }
}

TEST_F(KeywordSearcherTest, HanQueryPutsNamesHoldingTheTypedTextFirstThenCoverage) {
  // The typed text in the name is the top tier. A folder that holds the typed text is one token
  // whose prefix is its first character only, so it covers fewer of the query's characters than a
  // path that has each character begin a token, and comes after it.
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  stores_.Add({
      Stores::Record("/d/记终/a.txt"),
      Stores::Record("/d/记录/终点.txt"),
      Stores::Record("/d/日记终稿.txt"),
      Stores::Record("/d/其他.txt"),
  });
  std::vector<foundation::SearchRequest> requests = {Request("记终")};
  std::vector<Result<KeywordResult>> store, table;
  StoreThenTable(requests, store, table);
  for (const auto* answers : {&store, &table}) {
    const auto& got = answers->front();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(PathsOf(got->Files), (std::vector<std::string>{"/d/日记终稿.txt", "/d/记录/终点.txt", "/d/记终/a.txt"}));
    EXPECT_EQ(got->Total, 3);
  }
}

// A word in most rows, so that a page's places are decided among thousands of files of one tier:
// the table gives the paths of only the files the ranker weighs, and every page at every depth,
// with heat and without, with two words' coverage and Han, must be the store's.
TEST_F(KeywordSearcherTest, PagesOfAWordInMostFilesFromTheTableAreTheStoresPages) {
  stores_.OpenFTS();
  searcher_.SetFTSIndex(stores_.fts());
  const std::vector<std::string> words = {"plan", "合同", "notes", "team", "年度"};
  const std::vector<std::string> dirs = {"/home/ann/Documents/report", "/home/ann/.cache/tmp", "/srv/team/data",
                                         "/Desktop", "/mnt/a/b/c/d/e/f/g/h/i"};
  const std::vector<std::string> exts = {".pdf", ".docx", ".zip", ".log", ".txt"};
  std::vector<foundation::FileIndexRecord> recs;
  std::unordered_map<std::string, double> heat;
  for (int i = 0; i < 4000; ++i) {
    std::string name = i % 3 ? "report" : words[i % words.size()];
    if (i % 4 == 0) name += " " + words[(i / 4) % words.size()];
    if (i % 9 == 0) name = "annual " + name;
    // Capitals, and texts outside ASCII and Han whose lowering keeps their length or changes it.
    if (i % 10 == 1) {
      for (char& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (i % 10 == 3) name = "\xC3\x84rger " + name;      // "Ä", lowered in two bytes as well
    if (i % 10 == 7) name = "\xE2\x84\xAA " + name;     // the Kelvin sign, lowered to one byte
    if (i % 10 == 9) name = "\xCE\xA3\xCE\x8A" + name;  // "ΣΊ" before the word
    name += fmt::format("-{}", i % 61) + exts[(i / 3) % exts.size()];
    const int64_t age = (i % 17) * 25 * 86400000LL;
    recs.push_back(Stores::Record(fmt::format("{}/{}/{}", dirs[i % dirs.size()], i % 29, name), 100 + i,
                                  clock_.NowUnixMillis() - age));
    recs.back().FTSIndexed = true;
    if (i % 7 == 3) heat.emplace(recs.back().Path, (1 + i % 4) / 4.0);
  }
  stores_.Add(recs);
  std::vector<foundation::SearchRequest> requests;
  for (const std::string q : {"report", "rep", "report plan", "合同", "年度 report", "年度合同", "team"}) {
    for (const int64_t page : {50, 200}) {
      for (const int64_t offset : {0, 50, 350, 1000}) requests.push_back(Request(q, page, offset));
    }
    auto pdf = Request(q, 50, 0);
    pdf.Filters.FileTypes = {".pdf"};
    requests.push_back(pdf);
  }
  searcher_.SetHeatProvider(std::make_shared<FixedHeat>(heat));
  std::vector<Result<KeywordResult>> store, table;
  ASSERT_NO_FATAL_FAILURE(StoreThenTable(requests, store, table));
  // And again without heat, the table already loaded.
  searcher_.SetHeatProvider(nullptr);
  stores_.repo()->UseFileTable(false);
  for (const auto& r : requests) store.push_back(searcher_.Search(Context::Background(), r));
  stores_.repo()->UseFileTable(true);
  for (const auto& r : requests) table.push_back(searcher_.Search(Context::Background(), r));
  int deep = 0;
  for (size_t i = 0; i < store.size(); ++i) {
    const auto& r = requests[i % requests.size()];
    SCOPED_TRACE(fmt::format("{} {} from {}{}", r.Query, r.Limit, r.Offset, i < requests.size() ? " with heat" : ""));
    ASSERT_TRUE(store[i]) << store[i].error().Text();
    ASSERT_TRUE(table[i]) << table[i].error().Text();
    EXPECT_EQ(table[i]->Total, store[i]->Total);
    ASSERT_EQ(PathsOf(table[i]->Files), PathsOf(store[i]->Files));
    EXPECT_TRUE(table[i]->Files == store[i]->Files);
    deep += r.Offset == 1000 && table[i]->Files.size() == static_cast<size_t>(r.Limit);
  }
  EXPECT_GE(deep, 4);
}

}  // namespace
}  // namespace pelora::search
