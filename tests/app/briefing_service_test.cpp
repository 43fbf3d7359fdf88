/*
 * Checks the daily activity briefing and the related-file search over a real ledger, index and
 * database in a temporary directory, with a clock set by hand. Events recorded in the ledger fall
 * on the clock's day and come back through Get as counts for today and yesterday plus ranked
 * groups of folders and extensions. The bound service hands on its core's briefing, or an empty
 * one without a core. Related takes full-text hits, joins them with stored file records and weighs
 * them by age. The last test records answers with the file table off, then loads it and expects
 * the same answers.
 */
#include "app/briefing_service.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_table.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "support/temp_dir.h"
#include "support/local_time.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using foundation::BriefingGroup;
using Groups = std::vector<BriefingGroup>;
// Fixes Windows path rules for the ledger, so the backslash paths below are split the same way on
// any platform.
constexpr auto W = paths::PathStyle::kWindows;

using pelora::testing::LocalTime;

// Milliseconds since the epoch, the unit of GeneratedAt and ModifiedTime; parts below a
// millisecond are cut off.
int64_t Millis(WallTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Holds a ledger and a briefing core that share one manual clock, starting at 15:00 local time on
// 7 March 2026.
class BriefingTest : public ::testing::Test {
 protected:
  // The ledger and core are made in the body, when logger_ already exists. Both keep a pointer to
  // clock_, so moving the clock in a test changes what they take for today.
  BriefingTest() : clock_(LocalTime(2026, 3, 7, 15)) {
    ledger_ = std::make_shared<indexing::FileActivityLedger>((tmp_ / "activity").string(), logger_,
                                                             indexing::FileActivityLedger::Options{&clock_, W});
    // The two null arguments are the full-text index and the search repository: this core can give
    // briefings, but its Related finds nothing.
    core_ = std::make_shared<indexing::BriefingService>(ledger_, nullptr, nullptr, logger_,
                                                       indexing::BriefingService::Options{&clock_});
  }

  // The order of these members matters: the initialiser of logger_ uses both tmp_ and clock_, so
  // they must be declared before it. The ledger and core come last and are destroyed first.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
  std::shared_ptr<indexing::FileActivityLedger> ledger_;
  std::shared_ptr<indexing::BriefingService> core_;
};

TEST_F(BriefingTest, TopSixFoldersAndExtensions) {
  // Eight folders with 8, 7, 6, 5, 3, 3, 2, 1 changes, and a ninth with 3 more: of the three folders
  // with 3 changes, the two first in label order make the list.
  const int counts[] = {8, 7, 6, 5, 3, 3, 2, 1};
  // Folder numbers run against the counts: d7 gets 8 changes and d0 gets 1. Of the equal ones, d3
  // is recorded before d2, yet d2 must be listed first, which shows that ties go by label and not
  // by arrival. The extensions tie as well: .e4, .e5 and .txt have 3 each, and .txt drops out.
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < counts[i]; ++k) ledger_->Record("modified", fmt::format("C:\\d{}\\x\\f{}.e{}", 7 - i, k, i));
  }
  ledger_->Record("created", "C:\\d9\\x\\new.txt");
  ledger_->Record("deleted", "C:\\d9\\x\\old.txt");
  ledger_->Record("renamed", "C:\\d9\\x\\moved.txt");

  BriefingService bound(core_);
  auto got = bound.GetBriefing();
  ASSERT_TRUE(got.has_value());
  const foundation::Briefing& b = *got;
  EXPECT_EQ(b.Date, "2026-03-07");
  EXPECT_EQ(b.GeneratedAt, Millis(clock_.Now()));
  EXPECT_FALSE(b.Monitoring);
  EXPECT_TRUE(b.HasData);
  EXPECT_EQ(b.TodayCreated, 1);
  // 8+7+6+5+3+3+2+1 gives 35. The rename adds to its folder and extension groups but to none of
  // the three counts, so 38 events give only 37 counted.
  EXPECT_EQ(b.TodayModified, 35);
  EXPECT_EQ(b.TodayDeleted, 1);
  EXPECT_EQ(b.YesterCreated + b.YesterModified + b.YesterDeleted, 0);
  EXPECT_EQ(b.Dirs, (Groups{{"C:\\d7\\x", 8}, {"C:\\d6\\x", 7}, {"C:\\d5\\x", 6}, {"C:\\d4\\x", 5},
                            {"C:\\d2\\x", 3}, {"C:\\d3\\x", 3}}));
  EXPECT_EQ(b.Exts, (Groups{{".e0", 8}, {".e1", 7}, {".e2", 6}, {".e3", 5}, {".e4", 3}, {".e5", 3}}));
}

TEST_F(BriefingTest, MidnightRollOver) {
  // One second before midnight, so that all three events belong to 7 March.
  clock_.SetWall(LocalTime(2026, 3, 7, 23, 59, 59));
  ledger_->Record("created", "C:\\Users\\ann\\Documents\\plan.docx");
  ledger_->Record("created", "C:\\Users\\ann\\Documents\\plan2.docx");
  ledger_->Record("modified", "D:\\Work\\notes.md");

  // Just after midnight: today is the new date, with nothing yet; yesterday is the day that ended,
  // and its groups show.
  clock_.SetWall(LocalTime(2026, 3, 8, 0, 0, 1));
  foundation::Briefing b = core_->Get();
  EXPECT_EQ(b.Date, "2026-03-08");
  EXPECT_EQ(b.TodayCreated + b.TodayModified + b.TodayDeleted, 0);
  EXPECT_EQ(b.YesterCreated, 2);
  EXPECT_EQ(b.YesterModified, 1);
  // Labels stop after the drive and two folders: files in C:\Users\ann\Documents count under
  // C:\Users\ann, while D:\Work has just one folder and stays whole.
  EXPECT_EQ(b.Dirs, (Groups{{"C:\\Users\\ann", 2}, {"D:\\Work", 1}}));
  EXPECT_EQ(b.Exts, (Groups{{".docx", 2}, {".md", 1}}));

  // Only renames today: the counts stay 0 but the groups come from today.
  ledger_->Record("renamed", "E:\\Photos\\a.jpg");
  b = core_->Get();
  EXPECT_EQ(b.TodayCreated + b.TodayModified + b.TodayDeleted, 0);
  // Today's single rename is enough to replace yesterday's groups entirely; the two days are not
  // merged.
  EXPECT_EQ(b.Dirs, (Groups{{"E:\\Photos", 1}}));
  EXPECT_EQ(b.Exts, (Groups{{".jpg", 1}}));

  // Two days later: neither today nor yesterday had activity; older days still make has_data true.
  clock_.SetWall(LocalTime(2026, 3, 10, 9));
  b = core_->Get();
  EXPECT_TRUE(b.HasData);
  EXPECT_EQ(b.YesterCreated + b.YesterModified + b.YesterDeleted, 0);
  // The lists are optional values, so their presence is checked before they are read; an absent
  // list and an empty one are different results.
  ASSERT_TRUE(b.Dirs.has_value());
  ASSERT_TRUE(b.Exts.has_value());
  EXPECT_TRUE(b.Dirs->empty());
  EXPECT_TRUE(b.Exts->empty());
  // The raw text is searched because a reader of the JSON expects a list even when there is
  // nothing to show.
  EXPECT_EQ(json::Dump(foundation::ToJson(b)).find("null"), std::string::npos) << "dirs and exts are lists";
}

TEST_F(BriefingTest, MonitoringProvider) {
  ledger_->Record("created", "C:\\a\\b\\c.txt");
  // Captured by reference, so flipping it changes the next Get without setting the provider again;
  // the provider is asked on each call, not once.
  bool running = true;
  core_->SetMonitoringProvider([&] { return running; });
  EXPECT_TRUE(core_->Get().Monitoring);
  running = false;
  foundation::Briefing b = core_->Get();
  EXPECT_FALSE(b.Monitoring);
  EXPECT_EQ(b.TodayCreated, 1) << "counts show with the watcher stopped";
  // Clearing the provider puts Monitoring back to false, and also drops the reference to the local
  // before the test ends.
  core_->SetMonitoringProvider(nullptr);
  EXPECT_FALSE(core_->Get().Monitoring);
}

TEST_F(BriefingTest, WithoutLedgerOrCore) {
  indexing::BriefingService no_ledger(nullptr, nullptr, nullptr, logger_, indexing::BriefingService::Options{&clock_});
  // The provider says true, but without a ledger nothing is being recorded, so Monitoring must
  // still be false.
  no_ledger.SetMonitoringProvider([] { return true; });
  foundation::Briefing b = no_ledger.Get();
  EXPECT_EQ(b.Date, "2026-03-07");
  EXPECT_FALSE(b.Monitoring);
  EXPECT_FALSE(b.HasData);
  // Equal only when the list is present and empty; an absent one would not match.
  EXPECT_EQ(b.Dirs, Groups{});

  BriefingService bound(nullptr);
  auto got = bound.GetBriefing();
  ASSERT_TRUE(got.has_value());
  foundation::Briefing empty;
  // The expected record needs both lists present though empty, since equality tells that apart
  // from absent ones.
  empty.Dirs.emplace();
  empty.Exts.emplace();
  EXPECT_EQ(*got, empty);
}

// Related over a real full-text index and search repository.
TEST_F(BriefingTest, RelatedRanksByHitAndAge) {
  auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  std::shared_ptr<storage::DB> store(std::move(*db));
  auto fts = storage::FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
  ASSERT_TRUE(fts.has_value());
  storage::IndexRepo repo(store, clock_);
  auto search_repo = std::make_shared<storage::SearchRepo>(store);

  const int64_t now = Millis(clock_.Now());
  // 24 * 60 * 60 * 1000 milliseconds.
  const int64_t day = 86'400'000;
  struct F {
    const char* path;
    int64_t age_days;
  };
  // One file for each age class: 2 days is within 7, 10 within 30, and 40 beyond both. The fourth,
  // 1 day old, is the one the query excludes.
  const F files[] = {{"/docs/budget plan.xlsx", 40}, {"/docs/budget 2026.PDF", 2}, {"/old/budget notes.txt", 10},
                     {"/docs/BUDGET.md", 1}};
  for (const auto& f : files) {
    foundation::FileIndexRecord r;
    r.Path = f.path;
    r.Name = paths::Base(f.path);
    r.Extension = text::ToLower(paths::Ext(f.path));
    r.Size = 10;
    r.ModifiedTime = now - f.age_days * day;
    ASSERT_TRUE(repo.Set(r));
    // Each file goes into both stores: the index supplies the hit, the record its size and time.
    ASSERT_TRUE((*fts)->IndexFile(r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension));
  }
  indexing::BriefingService bs(ledger_, *fts, search_repo, logger_, indexing::BriefingService::Options{&clock_});

  // The query is trimmed, the excluded path matches without regard to case, and the empty
  // exclusion removes nothing. A limit of 0 does not mean no results: all three remaining files
  // come back.
  auto got = bs.Related(Context::Background(), "  budget ", {"/DOCS/budget.md", ""}, 0);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& f : got) EXPECT_NE(f.Path, "/docs/BUDGET.md");
  std::map<std::string, std::string> reason;
  for (const auto& f : got) reason[f.Path] = f.Reason;
  EXPECT_EQ(reason["/docs/budget 2026.PDF"], "recent7");
  EXPECT_EQ(reason["/old/budget notes.txt"], "recent30");
  EXPECT_EQ(reason["/docs/budget plan.xlsx"], "normal");
  for (const auto& f : got) {
    if (f.Path == "/docs/budget 2026.PDF") {
      EXPECT_EQ(f.Extension, ".pdf");
      EXPECT_EQ(f.Name, "budget 2026.PDF");
      EXPECT_EQ(f.Size, 10);
    }
  }
  // The order follows rank relevance times the recency factor.
  auto hits = (*fts)->Search("budget", 24);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 4u);
  auto score = [&](const foundation::BriefingFile& f) {
    const size_t r = static_cast<size_t>(std::find(hits->begin(), hits->end(), f.Path) - hits->begin());
    // Relevance falls from 1.0 by 0.125 a place. A recent7 file in second place scores 0.875 * 1.3
    // = 1.1375 and so passes a recent30 file in first place at 1.1.
    const double rel = r == 0 ? 1.0 : 1.0 - 0.5 * static_cast<double>(r) / 4.0;
    return rel * (f.Reason == "recent7" ? 1.3 : f.Reason == "recent30" ? 1.1 : 1.0);
  };
  // Only neighbours are compared, and equal scores may stand in either order.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(score(got[i - 1]), score(got[i]));

  EXPECT_EQ(bs.Related(Context::Background(), "budget", {}, 1).size(), 1u);
  EXPECT_TRUE(bs.Related(Context::Background(), "   ", {}, 6).empty());
  EXPECT_TRUE(bs.Related(Context::Background(), "nothingmatches", {}, 6).empty());
  // This core was built without an index or repository and must answer with an empty list, not
  // fail.
  EXPECT_TRUE(core_->Related(Context::Background(), "budget", {}, 6).empty()) << "no stores";
  (void)store->Close();
}

// The file table, once loaded, answers Related's search with the very paths files_fts gives, in
// the same order; while it does not hold the index's rows, files_fts answers.
TEST_F(BriefingTest, RelatedAnswersTheSameFromTheLoadedFileTableAsFromTheIndex) {
  auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  std::shared_ptr<storage::DB> store(std::move(*db));
  auto opened = storage::FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
  ASSERT_TRUE(opened.has_value());
  auto fts = *opened;
  auto repo = std::make_shared<storage::SearchRepo>(store);

  const std::vector<std::string> words = {"report", "budget", "team", "plan", "notes", "合同", "会议", "纪要", "年度",
                                          "总结", "travel", "预算"};
  const std::vector<std::string> exts = {".pdf", ".docx", ".md", ".xlsx"};
  const int64_t now = Millis(clock_.Now());
  std::vector<foundation::FileIndexRecord> recs;
  std::vector<storage::FileRecord> rows;
  // The rows come from arithmetic alone, so each run sees the same data. For i = 7 the path is
  // /home/ann/report7/budget/预算_年度-7.xlsx. The remainders by 7, 13 and 97 all appear in the path
  // and together repeat only after 8827 rows, so the 2000 paths are distinct.
  for (int i = 0; i < 2000; ++i) {
    const std::string dir = "/home/ann/" + words[i % 7] + std::to_string(i % 13) + "/" + words[(i / 7) % words.size()];
    std::string name = words[(i * 5) % words.size()];
    name += (i % 3 == 0 ? " " : "_") + words[(i * 11 + 3) % words.size()] + "-" + std::to_string(i % 97);
    foundation::FileIndexRecord r;
    r.Path = dir + "/" + name + exts[i % exts.size()];
    r.Name = paths::Base(r.Path);
    r.LowerPath = text::ToLower(r.Path);
    r.LowerName = text::ToLower(r.Name);
    r.Extension = text::ToLower(paths::Ext(r.Name));
    r.FileType = "file";
    r.Size = 100 + (i * 37) % 5000;
    // Ages run from 0 to 59 days, which covers the recent7, recent30 and normal classes.
    r.ModifiedTime = now - (i % 60) * 86'400'000LL;
    r.FTSIndexed = true;
    // Must come before the next line, which moves the record away.
    rows.push_back({r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension});
    recs.push_back(std::move(r));
  }
  // The same rows go into the records, the search index and files_fts; the table can stand in for
  // the index only while their rows agree.
  ASSERT_TRUE(repo->Records().BatchInsert(recs));
  ASSERT_TRUE(repo->BuildSearchIndex(recs));
  ASSERT_TRUE(fts->BatchIndexFiles(rows));
  indexing::BriefingService bs(ledger_, fts, repo, logger_, indexing::BriefingService::Options{&clock_});

  const std::vector<std::string> queries = {"report", "rep", "team plan", "合同", "会", "会议纪要", "年度 总结",
                                            "预算 report", "budget travel notes", "zzqxv", "无此文件名", "notes-1",
                                            "plan_notes", "ann",
                                            // the character fallback
                                            "合无", "报告zz", "议会纪", "总年x", "预告rep"};
  struct Answer {
    std::vector<std::string> hits;
    std::vector<std::string> related;
  };
  // Collects the raw hits and the related files with their reasons for one query. It returns a
  // value, so it uses EXPECT: a fatal ASSERT works only in a function returning void.
  auto answer = [&](const std::string& q) {
    Answer a;
    auto hits = fts->Search(Context::Background(), q, 24, repo.get());
    EXPECT_TRUE(hits.has_value()) << hits.error().Text();
    if (hits) a.hits = *hits;
    for (const auto& f : bs.Related(Context::Background(), q, {}, 6)) a.related.push_back(f.Path + " " + f.Reason);
    return a;
  };
  std::vector<Answer> before;
  // The reference answers are taken with the table switched off, before it is loaded.
  repo->UseFileTable(false);
  for (const auto& q : queries) before.push_back(answer(q));
  repo->UseFileTable(true);
  repo->EnableTermIndex();
  repo->StartFileTable();
  // Loading goes on in the background; without this wait the index could still be answering and
  // the comparison would say nothing about the table.
  ASSERT_TRUE(repo->Table().WaitReady());
  ASSERT_EQ(repo->RankedRowCount(), std::optional<int64_t>(2000));
  // The table ranks these expressions itself.
  for (const char* e : {"合同*", "report*"}) {
    // A value here means the table ranked the expression itself. Without this check, a silent
    // return to the index would make the comparisons below pass for nothing.
    EXPECT_TRUE(repo->RankRows(Context::Background(), e, 24, nullptr, nullptr, false).has_value()) << e;
  }
  int found = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    // Searching without the repository gives the plain index ranking, against which both the
    // earlier and the later answers are held.
    auto plain = fts->Search(queries[i], 24);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(before[i].hits, *plain);
    const Answer after = answer(queries[i]);
    EXPECT_EQ(after.hits, *plain);
    EXPECT_EQ(after.related, before[i].related);
    found += !plain->empty();
  }
  // Guards against a test that passes on empty answers: of 19 queries at least 10 must find
  // something.
  EXPECT_GT(found, static_cast<int>(queries.size() / 2));

  // A row of files_fts without a record: the table no longer holds the index's rows, and the
  // index answers with that row as well.
  ASSERT_TRUE(fts->IndexFile("/gone/合同 report.pdf", storage::FTSNameColumn("合同 report.pdf"), "/gone/合同 report.pdf",
                             ".pdf"));
  // The limit is 200 instead of 24, which gives the added row more room to appear among the many
  // hits for these words.
  for (const std::string q : {"合同 report", "合同"}) {
    SCOPED_TRACE(q);
    auto plain = fts->Search(q, 200);
    auto ranked = fts->Search(Context::Background(), q, 200, repo.get());
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(ranked.has_value());
    EXPECT_EQ(*ranked, *plain);
    // The table has no record of this path, so its presence shows that the index gave the answer.
    EXPECT_NE(std::find(ranked->begin(), ranked->end(), "/gone/合同 report.pdf"), ranked->end());
  }
  (void)store->Close();
}

}  // namespace
}  // namespace pelora::app
