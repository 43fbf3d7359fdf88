/*
 * Runs ReconcileService against real stores and checks how it brings the file records and the
 * full-text rows back into agreement. The fixture's helpers write records, rows and tombstones
 * separately, so a test can create exactly the mismatch it needs. A pass then back-fills missing
 * rows, removes ghost rows that have no record, and purges tombstones that are old enough. Results
 * are read from the returned counts, from the stores and from the log text. Time comes from a
 * manual clock shared by the service, the repository and the logger, so ages and waiting times are
 * exact.
 */
#include "indexing/reconcile/reconcile_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_table.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Deletion times are in milliseconds, so a day is 24 * 60 * 60 * 1000 = 86,400,000.
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHour = 3'600'000;

// The indexed flag is only a claim in the record. Nothing here writes a full-text row, so the
// caller decides whether flag and row agree.
foundation::FileIndexRecord Rec(const std::string& path, int64_t size, bool indexed) {
  foundation::FileIndexRecord r;
  r.Path = path;
  r.Name = paths::Base(path);
  r.LowerPath = text::ToLower(path);
  r.LowerName = text::ToLower(r.Name);
  r.Extension = text::ToLower(paths::Ext(path));
  r.FileType = "file";
  r.Size = size;
  r.FTSIndexed = indexed;
  return r;
}

// The search resumes one character after each hit, so overlapping matches would be counted too.
// The needles used here cannot overlap themselves.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Real stores (pebble.db and fts_index.db) in a temporary data folder, on a manual clock.
class ReconcileTest : public ::testing::Test {
 protected:
  // Each result is checked before it is dereferenced. A failed ASSERT leaves SetUp at once, so
  // later members can still be null when TearDown runs.
  void SetUp() override {
    auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::IndexRepo>(db_, clock_);
    search_repo_ = std::make_shared<storage::SearchRepo>(db_);
    auto fts = storage::FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
    ASSERT_TRUE(fts.has_value()) << fts.error().Text();
    fts_ = *fts;
    svc_ = Make(fts_);
  }
  // The service goes before the database it works on is closed. The result of Close is dropped
  // because EmptyIndexSkipsTheGhostStep has already closed it.
  void TearDown() override {
    svc_.reset();
    if (db_) (void)db_->Close();
  }

  // Accepts a null index, for the pass that runs without full text. The options hold a pointer to
  // the fixture's clock, so the service must not be used after the fixture is gone.
  std::unique_ptr<ReconcileService> Make(std::shared_ptr<storage::FTSIndex> fts) {
    ReconcileService::Options o;
    o.clock = &clock_;
    return std::make_unique<ReconcileService>(repo_, search_repo_, std::move(fts), logger_, o);
  }

  // The parameter row sets both the flag and the row. With false the file is live but marked as
  // not indexed, which is what the back-fill looks for. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void Live(const std::string& path, int64_t size = 10, bool row = true) {
    ASSERT_TRUE(repo_->Set(Rec(path, size, row)));
    if (row) Row(path);
  }
  // Writes a row and no record. Called alone, it makes a ghost.
  void Row(const std::string& path) {
    ASSERT_TRUE(fts_->IndexFile(path, storage::FTSNameColumn(paths::Base(path)), path, paths::Ext(path)));
  }
  // The record stays in the store, marked as deleted and still flagged as indexed. The added chunk
  // lets a test see whether a purge removes the text as well as the row.
  void Tombstone(const std::string& path, int64_t deleted_at, bool row = true) {
    foundation::FileIndexRecord r = Rec(path, 10, true);
    r.Deleted = true;
    r.DeletedAt = deleted_at;
    ASSERT_TRUE(repo_->Set(r));
    if (row) Row(path);
    foundation::ChunkRecord c;
    c.Text = "chunk of " + path;
    ASSERT_TRUE(fts_->UpsertChunks(path, {c}));
  }
  // Reads page by page from cursor 0 until next_cursor is 0 again. The set merges equal paths, so
  // its size counts distinct paths, not rows. After a failed page it returns what it has, with the
  // failure already recorded.
  std::set<std::string> Rows() {
    std::set<std::string> out;
    int64_t cursor = 0;
    for (;;) {
      auto page = fts_->GetAllPaths(cursor, 1000);
      EXPECT_TRUE(page.has_value());
      if (!page) break;
      out.insert(page->paths.begin(), page->paths.end());
      if (page->next_cursor == 0) break;
      cursor = page->next_cursor;
    }
    return out;
  }
  // A failed lookup gives 0, just like a path without chunks. A test that expects 0 should
  // therefore also check a path that still has its chunk.
  size_t Chunks(const std::string& path) {
    auto got = fts_->GetChunks(path, {0});
    return got.has_value() ? got->size() : 0;
  }
  // The outer result tells whether the read worked, the inner optional whether the record exists.
  // Callers that use "->" directly rely on a record they wrote themselves.
  std::optional<foundation::FileIndexRecord> Get(const std::string& path) {
    auto r = repo_->Get(path);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : std::nullopt;
  }
  // Directory order is not fixed, so the joined text supports searching and counting but not
  // conclusions about order across files.
  std::string LogText() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }

  // Members are destroyed in reverse order, so the folder outlives the stores in it. The logger's
  // initializer uses the folder and the clock, so both must be declared before it.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::unique_ptr<ReconcileService> svc_;
};

TEST_F(ReconcileTest, BackfillSkipsEmptyFilesAndMarksTheRest) {
  Live("/docs/empty.txt", 0, false);
  Live("/docs/one.txt", 1, false);
  Live("/docs/季度报告.docx", 2048, false);
  Live("/docs/done.txt", 5, true);
  // Together with the two files above that have content and no row, this makes 1102 to back-fill.
  // Batches hold 500, as the cancellation test shows, so the work needs three of them.
  for (int i = 0; i < 1100; ++i) Live(fmt::format("/bulk/f{:04d}.log", i), 100, false);

  const ReconcileStats st = svc_->ReconcileOnce(Context::Background());
  EXPECT_EQ(st.backfilled, 1102);
  const std::set<std::string> rows = Rows();
  EXPECT_FALSE(rows.contains("/docs/empty.txt"));
  // The empty file gets neither a row nor the mark, so the flag still tells the truth about it.
  EXPECT_FALSE(Get("/docs/empty.txt")->FTSIndexed);
  EXPECT_TRUE(rows.contains("/docs/one.txt"));
  EXPECT_TRUE(Get("/docs/one.txt")->FTSIndexed);
  EXPECT_TRUE(Get("/bulk/f1099.log")->FTSIndexed);
  // 1102 back-filled rows and the one that "done.txt" had from the start.
  EXPECT_EQ(rows.size(), 1103u);
  // A back-filled row must also be found by name, including a name in Chinese characters.
  auto hits = fts_->Search("季度报告", 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(*hits, std::vector<std::string>{"/docs/季度报告.docx"});

  const std::string logs = LogText();
  EXPECT_NE(logs.find("[Reconcile] Starting index consistency reconcile"), std::string::npos);
  EXPECT_NE(logs.find("[Reconcile] Backfilled 1102 missing FTS records"), std::string::npos);
  EXPECT_NE(logs.find("[Reconcile] Reconcile completed in "), std::string::npos);

  // A second pass finds nothing left to do.
  EXPECT_EQ(svc_->ReconcileOnce(Context::Background()).backfilled, 0);
}

TEST_F(ReconcileTest, GhostsAndTombstones) {
  // The clock moves only when told to, so the ages below are exact when the pass runs: "week.txt"
  // is seven days old to the millisecond.
  const int64_t now = clock_.NowUnixMillis();
  Live("/docs/a.txt");
  Row("/gone/ghost.txt");
  Tombstone("/docs/young.txt", now - kDay);
  Tombstone("/docs/almost.txt", now - 7 * kDay + kHour);
  Tombstone("/docs/week.txt", now - 7 * kDay);
  Tombstone("/docs/undated.txt", 0);

  ReconcileStats st = svc_->ReconcileOnce(Context::Background());
  EXPECT_EQ(st.ghosts, 1);
  // The limit is inclusive, so "week.txt" goes at exactly seven days. A deletion time of 0 counts
  // as expired, which takes "undated.txt" as well.
  EXPECT_EQ(st.purged, 2);
  // The rows of the two younger tombstones stay: a deleted record still counts as a record, so its
  // row is no ghost.
  EXPECT_EQ(Rows(), (std::set<std::string>{"/docs/a.txt", "/docs/young.txt", "/docs/almost.txt"}));
  EXPECT_FALSE(Get("/docs/week.txt").has_value());
  EXPECT_FALSE(Get("/docs/undated.txt").has_value());
  EXPECT_EQ(Chunks("/docs/week.txt"), 0u) << "purged files lose their text chunks";
  EXPECT_EQ(Chunks("/docs/undated.txt"), 0u);
  EXPECT_EQ(Chunks("/docs/young.txt"), 1u);
  ASSERT_TRUE(Get("/docs/almost.txt").has_value());
  std::string logs = LogText();
  EXPECT_NE(logs.find("[Reconcile] Cleaned 1 ghost FTS records"), std::string::npos);
  EXPECT_NE(logs.find("[Reconcile] Purged 2 expired tombstones"), std::string::npos);

  // An hour later the 6-days-23-hours tombstone is exactly 7 days old; six days after that the young one.
  clock_.Advance(1h);
  EXPECT_EQ(svc_->ReconcileOnce(Context::Background()).purged, 1);
  EXPECT_FALSE(Rows().contains("/docs/almost.txt"));
  // With the hour before, the clock has moved 1 + 143 = 144 hours, or six days. The young
  // tombstone began one day old and is now seven.
  clock_.Advance(6 * 24h - 1h);
  st = svc_->ReconcileOnce(Context::Background());
  EXPECT_EQ(st.purged, 1);
  EXPECT_EQ(st.ghosts, 0);
  EXPECT_EQ(Rows(), (std::set<std::string>{"/docs/a.txt"}));
  EXPECT_EQ(Chunks("/docs/young.txt"), 0u);
}

// With the store's file table loaded, the back-fill and the ghost step read it instead of walking
// every record, and repair exactly as the walks do.
TEST_F(ReconcileTest, WithTheFileTableLoadedThePassRepairsTheSame) {
  const int64_t now = clock_.NowUnixMillis();
  search_repo_->StartFileTable();
  // The table is ready while the store is still empty, so the records written below must reach it
  // as changes and not through the first load.
  ASSERT_TRUE(search_repo_->Table().WaitReady());
  Live("/docs/empty.txt", 0, false);
  Live("/docs/one.txt", 1, false);
  Live("/docs/季度报告.docx", 2048, false);
  Live("/docs/done.txt", 5, true);
  for (int i = 0; i < 1100; ++i) Live(fmt::format("/bulk/f{:04d}.log", i), 100, false);
  for (int i = 0; i < 1500; ++i) Row(fmt::format("/gone/ghost{:04d}.txt", i));  // two pages and more
  Tombstone("/docs/young.txt", now - kDay);
  Tombstone("/docs/week.txt", now - 7 * kDay);

  const ReconcileStats st = svc_->ReconcileOnce(Context::Background());
  EXPECT_EQ(st.backfilled, 1102);
  EXPECT_EQ(st.ghosts, 1500);
  EXPECT_EQ(st.purged, 1);
  const std::set<std::string> rows = Rows();
  EXPECT_FALSE(rows.contains("/docs/empty.txt"));
  EXPECT_TRUE(rows.contains("/docs/one.txt"));
  EXPECT_TRUE(Get("/docs/one.txt")->FTSIndexed);
  EXPECT_TRUE(Get("/bulk/f1099.log")->FTSIndexed);
  EXPECT_TRUE(rows.contains("/docs/young.txt")) << "a tombstone keeps its row until the purge";
  EXPECT_FALSE(rows.contains("/docs/week.txt"));
  EXPECT_FALSE(rows.contains("/gone/ghost0000.txt"));
  EXPECT_EQ(rows.size(), 1104u);  // 1103 back-filled or present, and the young tombstone's
  const std::string logs = LogText();
  EXPECT_NE(logs.find("[Reconcile] Backfilled 1102 missing FTS records"), std::string::npos);
  EXPECT_NE(logs.find("[Reconcile] Cleaned 1500 ghost FTS records"), std::string::npos);
  EXPECT_NE(logs.find("[Reconcile] Purged 1 expired tombstones"), std::string::npos);
  // The table took in the marks: a second pass finds nothing left.
  const ReconcileStats again = svc_->ReconcileOnce(Context::Background());
  EXPECT_EQ(again.backfilled, 0);
  EXPECT_EQ(again.ghosts, 0);
}

TEST_F(ReconcileTest, EmptyIndexSkipsTheGhostStep) {
  ASSERT_TRUE(db_->Close());  // every walk of the records now fails
  // The records cannot be read, but the full-text index is separate and still works. Each step
  // logs its own failure and the pass goes on to the end, hence one completion line.
  svc_->ReconcileOnce(Context::Background());
  std::string logs = LogText();
  EXPECT_NE(logs.find("[Reconcile] Backfill FTS iterate failed: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Reconcile] Purge tombstones iterate failed: "), std::string::npos);
  EXPECT_EQ(logs.find("Collect active paths"), std::string::npos) << "no rows: paths are not even collected";
  EXPECT_EQ(Count(logs, "[Reconcile] Reconcile completed in "), 1u);

  // With a row present the ghost step goes past its early exit and has to collect the live paths.
  // If the failed collection were taken for an empty list, this row would look like a ghost and be
  // deleted.
  Row("/any.txt");
  svc_->ReconcileOnce(Context::Background());
  logs = LogText();
  EXPECT_NE(logs.find("[Reconcile] Collect active paths failed: "), std::string::npos);
  EXPECT_TRUE(Rows().contains("/any.txt")) << "a failed collection deletes nothing";
}

TEST_F(ReconcileTest, WithoutFullTextIndexOnlyTombstonesGo) {
  // The fixture keeps its own index open, so the test can still look at the rows that this service
  // has no access to.
  auto svc = Make(nullptr);
  Live("/docs/a.txt", 10, false);
  Tombstone("/docs/old.txt", 0);
  const ReconcileStats st = svc->ReconcileOnce(Context::Background());
  // "a.txt" does lack its row, but without an index there is nowhere to write one, and the count
  // stays at 0.
  EXPECT_EQ(st.backfilled, 0);
  EXPECT_EQ(st.purged, 1);
  EXPECT_TRUE(Rows().contains("/docs/old.txt")) << "no index: its row is not touched";
}

TEST_F(ReconcileTest, FilesWrittenDuringThePassStaySearchable) {
  // Enough records that the pass takes a while; ghosts spread over every page.
  std::vector<foundation::FileIndexRecord> recs;
  std::vector<storage::FileRecord> rows;
  for (int i = 0; i < 20000; ++i) {
    // These records carry the flag and get a row below, so the pass has nothing to back-fill and
    // only the 200 extra rows are ghosts.
    recs.push_back(Rec(fmt::format("/data/d{}/file{}.txt", i % 50, i), 10, true));
    rows.push_back({recs.back().Path, recs.back().Name, recs.back().Path, ".txt"});
  }
  for (int i = 0; i < 200; ++i) {
    const std::string p = fmt::format("/ghosts/g{}.txt", i);
    rows.push_back({p, paths::Base(p), p, ".txt"});
  }
  ASSERT_TRUE(repo_->BatchInsert(recs));
  ASSERT_TRUE(fts_->BatchIndexFiles(rows));

  // The live path writes the record, then the row, while the pass runs.
  std::atomic<bool> pass_over{false};
  std::vector<std::string> written;
  // A path is noted only after its record and its row are written. The main thread reads the list
  // after the join, so it needs no lock.
  std::jthread live([&] {
    for (int i = 0; !pass_over.load(); ++i) {
      const std::string p = fmt::format("/live/new{}.txt", i);
      Live(p);
      written.push_back(p);
    }
  });
  const ReconcileStats st = svc_->ReconcileOnce(Context::Background());
  // Must come before the join below, because the writer's loop ends on this flag alone.
  pass_over = true;
  // Assigning an empty jthread joins the running one, so the list of written files is complete
  // from here on.
  live = {};

  // Exactly the planted ghosts: a new file whose row was seen but whose record was missed would
  // push the count above 200.
  EXPECT_EQ(st.ghosts, 200);
  ASSERT_FALSE(written.empty());
  const std::set<std::string> after = Rows();
  size_t missing = 0;
  for (const auto& p : written) missing += after.contains(p) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << written.size() << " files written during the pass";
  EXPECT_EQ(after.size(), 20000 + written.size());
}

TEST_F(ReconcileTest, CancellationEndsThePassQuietly) {
  for (int i = 0; i < 1200; ++i) Live(fmt::format("/bulk/f{:04d}.log", i), 100, false);
  Row("/gone/ghost.txt");
  Tombstone("/docs/undated.txt", 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Set after the test data is written, so those writes cannot trigger it. The first batch
  // committed by the pass does, and cancels the context.
  db_->SetBatchCommitObserver([cancel = cancel](size_t, bool) { cancel(); });  // after the first batch is marked

  const ReconcileStats st = svc_->ReconcileOnce(ctx);
  db_->SetBatchCommitObserver(nullptr);
  // One batch of the 1200 files. The batch already committed is counted, and the ghost and
  // tombstone steps after it change nothing.
  EXPECT_EQ(st.backfilled, 500);
  EXPECT_EQ(st.ghosts, 0);
  EXPECT_EQ(st.purged, 0);
  EXPECT_TRUE(Rows().contains("/gone/ghost.txt"));
  ASSERT_TRUE(Get("/docs/undated.txt").has_value());
  const std::string logs = LogText();
  // A cancelled pass is a normal end, so it must log neither a failed walk nor an error.
  EXPECT_EQ(logs.find("iterate failed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("[错误]"), std::string::npos) << logs;
}

// Run waits 30 seconds, makes a first pass, and then makes one every six hours. The test steps the
// clock to just before and exactly onto each of these times.
TEST_F(ReconcileTest, RunWaitsThenPassesAtEveryTick) {
  Live("/docs/a.txt", 10, false);
  {
    // Ended during the first 30 s: no pass at all.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread run([&, ctx = ctx] { svc_->Run(ctx); });
    // Run must be waiting on its timer before the clock moves; otherwise the 29 seconds might not
    // count toward its wait.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(29s);
    // Run ends through its context, so this has to happen before the block closes and the thread
    // is joined. After the block Run has returned and the log can no longer change.
    cancel();
  }
  EXPECT_EQ(LogText().find("Starting index consistency reconcile"), std::string::npos);
  EXPECT_FALSE(Get("/docs/a.txt")->FTSIndexed);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx = ctx] { svc_->Run(ctx); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForTimers(1));  // first pass over, waiting for the tick
  EXPECT_EQ(Count(LogText(), "Starting index consistency reconcile"), 1u);
  EXPECT_TRUE(Get("/docs/a.txt")->FTSIndexed);

  Row("/gone/ghost.txt");
  // One second short of the tick nothing may run. The next second completes the six hours and
  // brings the second pass, which removes the ghost.
  clock_.Advance(6h - 1s);
  EXPECT_EQ(Count(LogText(), "Starting index consistency reconcile"), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(Count(LogText(), "Starting index consistency reconcile"), 2u);
  EXPECT_FALSE(Rows().contains("/gone/ghost.txt"));
  // Without this the join at the end of the test would wait for a Run that does not return.
  cancel();
}

}  // namespace
}  // namespace pelora::indexing
