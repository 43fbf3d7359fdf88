#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_tokenizer.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

namespace fs = std::filesystem;
using foundation::FileIndexRecord;
using pelora::testing::TempDir;

FileIndexRecord Rec(int i, int64_t size = 100, bool marked = false) {
  FileIndexRecord r;
  r.Path = fmt::format("C:\\data\\项目{}\\report_{:05d}.txt", i % 7, i);
  r.Name = fmt::format("report_{:05d}.txt", i);
  r.LowerPath = text::ToLower(r.Path);
  r.LowerName = text::ToLower(r.Name);
  r.Extension = ".txt";
  r.Size = size;
  r.FileType = "file";
  r.Drive = "C:";
  r.FTSIndexed = marked;
  return r;
}

// The file rows, their sizes and FTS5's index of them, row for row and byte for byte.
std::vector<std::string> DumpFileRows(const fs::path& db) {
  std::vector<std::string> out;
  auto conn = sqlite::Connection::Open(db.string(), sqlite::OpenOptions{.read_only = true});
  EXPECT_TRUE(conn);
  if (!conn) return out;
  for (const char* sql : {"SELECT rowid, name, path, ext FROM files_fts ORDER BY rowid",
                          "SELECT id, hex(block) FROM files_fts_data ORDER BY id",
                          "SELECT id, hex(sz) FROM files_fts_docsize ORDER BY id"}) {
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) {
      std::string row;
      for (int c = 0; c < st->ColumnCount(); ++c) row += st->ColumnText(c) + "|";
      out.push_back(std::move(row));
    }
  }
  return out;
}

class FTSBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((dir_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = std::make_shared<storage::SearchRepo>(db_);
    fts_ = OpenFTS();
    logger_ = foundation::Logger::NewLoggerWithDir((dir_ / "logs").string());
  }
  void TearDown() override {
    builder_.reset();
    if (fts_) (void)fts_->Close();
    (void)db_->Close();
  }
  std::shared_ptr<storage::FTSIndex> OpenFTS() {
    auto f = storage::FTSIndex::NewFTSIndex((dir_ / "fts_index.db").string());
    EXPECT_TRUE(f) << (f ? "" : f.error().Text());
    return f ? *f : nullptr;
  }
  void Store(const std::vector<FileIndexRecord>& records) { ASSERT_TRUE(repo_->Records().BatchInsert(records)); }
  std::vector<FileIndexRecord> Eligible(int n) {
    std::vector<FileIndexRecord> v;
    for (int i = 0; i < n; ++i) v.push_back(Rec(i));
    return v;
  }
  FTSBuilder& Make(std::shared_ptr<storage::FTSIndex> fts, FTSBuilderOptions o = {}) {
    if (!o.clock) o.clock = &clock_;
    builder_ = std::make_unique<FTSBuilder>(repo_, std::move(fts), logger_, std::move(o));
    return *builder_;
  }
  bool Marked(const std::string& path) {
    auto r = repo_->Records().Get(path);
    return r && *r && (*r)->FTSIndexed;
  }
  int CountMarked(int n) {
    int c = 0;
    for (int i = 0; i < n; ++i) c += Marked(Rec(i).Path) ? 1 : 0;
    return c;
  }
  // An FTS5 setting of files_fts (`fallback`, FTS5's default, when never set).
  int64_t Setting(const std::string& key, int64_t fallback) {
    auto conn = sqlite::Connection::Open((dir_ / "fts_index.db").string());
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto v = (*conn)->QueryInt64(fmt::format("SELECT v FROM files_fts_config WHERE k = '{}'", key));
    EXPECT_TRUE(v);
    return v && *v ? **v : fallback;
  }
  // The size of FTS5's pending term lists, and the number of segments at which it merges a level.
  std::pair<int64_t, int64_t> LoadSettings() { return {Setting("hashsize", 1 << 20), Setting("crisismerge", 16)}; }
  std::string Logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) all += pelora::testing::ReadFile(e.path());
    return all;
  }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::SearchRepo> repo_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<FTSBuilder> builder_;
};

TEST_F(FTSBuilderTest, FullBuildWritesBatchesOfAThousand) {
  auto records = Eligible(2500);
  records[10].FTSIndexed = true;  // ignored on an empty index
  Store(records);
  Store({Rec(9000, 0), Rec(9001, 0, true)});  // size 0: never indexed

  std::vector<size_t> batches;
  size_t current = 0;
  FTSBuilderOptions o;
  o.on_gathered = [&](size_t n) {
    if (n < current) batches.push_back(current);
    current = n;
  };
  auto& b = Make(fts_, o);
  std::atomic<int> busy_asked{0};
  b.SetVectorBusyCheck([&] {
    busy_asked++;
    return false;
  });
  b.BuildAsync();
  b.Wait();
  batches.push_back(current);

  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(busy_asked.load(), 2);  // once per full batch
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_FALSE(b.IsBuilding());
  EXPECT_EQ(fts_->GetCount().value(), 2500);
  EXPECT_EQ(CountMarked(2500), 2500);
  EXPECT_FALSE(Marked(Rec(9000, 0).Path));

  // Rows carry the segmented name, search keys the whole tokens.
  EXPECT_EQ(fts_->SearchWithCoverage("report_00042", 10)->paths.size(), 1u);
  EXPECT_EQ(fts_->SearchWithCoverage("项目", 10000)->paths.size(), 2500u);
  auto keyed = repo_->FastSearch(Context::Background(), "report_00042.txt", {}, 10, 0);
  ASSERT_TRUE(keyed) << keyed.error().Text();
  EXPECT_EQ(keyed->files.size(), 1u);

  const std::string logs = Logs();
  EXPECT_NE(logs.find("[FTSBuilder.BuildAsync] FTS5 empty/absent -> full rebuild (ignore FTSIndexed flags)"),
            std::string::npos);
  EXPECT_NE(logs.find("FTS index completed in"), std::string::npos);
  EXPECT_NE(logs.find("FTS5 table row count verified: 2500 rows"), std::string::npos);

  // Built once: later calls do nothing.
  b.BuildAsync();
  EXPECT_FALSE(b.IsBuilding());
}

TEST_F(FTSBuilderTest, IncrementalBuildSkipsMarkedRecords) {
  ASSERT_TRUE(fts_->IndexFile("C:\\old.txt", "old.txt", "C:\\old.txt", ".txt"));
  std::vector<FileIndexRecord> records;
  for (int i = 0; i < 4; ++i) records.push_back(Rec(i, 100, true));
  records.push_back(Rec(4, 0, true));  // marked and empty: counted as skipped
  for (int i = 5; i < 8; ++i) records.push_back(Rec(i));
  records.push_back(Rec(8, 0));  // unmarked and empty: ignored
  Store(records);

  auto& b = Make(fts_);
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_EQ(fts_->GetCount().value(), 4);  // the old row and the three unmarked ones
  EXPECT_EQ(fts_->SearchWithCoverage("report_00001", 10)->paths.size(), 0u);
  EXPECT_EQ(fts_->SearchWithCoverage("report_00006", 10)->paths.size(), 1u);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("FTS5 data present -> incremental build (skip FTSIndexed files)"), std::string::npos);
  EXPECT_NE(logs.find("records=3, skipped(already indexed)=5, fullRebuild=false, err=<nil>"), std::string::npos)
      << logs;
}

TEST_F(FTSBuilderTest, BusyPluginPausesAfterEachBatchAndCancelEndsThePause) {
  Store(Eligible(2500));
  FTSBuilderOptions o;
  o.bulk_slice = 0;  // the small transactions of incremental passes
  auto& b = Make(fts_, o);
  b.SetVectorBusyCheck([] { return true; });
  b.BuildAsync();
  ASSERT_TRUE(clock_.WaitForTimers(1));  // paused after the first batch
  EXPECT_TRUE(b.IsBuilding());
  EXPECT_EQ(fts_->GetCount().value(), 1000);
  EXPECT_EQ(CountMarked(2500), 1000);
  b.BuildAsync();  // a second start while one runs does nothing
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // paused after the second batch
  EXPECT_EQ(fts_->GetCount().value(), 2000);

  b.Cancel();  // ends the wait at once, without advancing the clock
  b.Wait();
  EXPECT_FALSE(b.IsBuilding());
  EXPECT_FALSE(b.IsBuilt());
  EXPECT_EQ(fts_->GetCount().value(), 2000);
  EXPECT_NE(Logs().find("Iteration cancelled by context"), std::string::npos);

  // The next pass is incremental and picks up the rest.
  b.SetVectorBusyCheck(nullptr);
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_EQ(fts_->GetCount().value(), 2500);
  EXPECT_EQ(CountMarked(2500), 2500);
}

TEST_F(FTSBuilderTest, CancelWhileGatheringFlushesWhatWasGathered) {
  Store(Eligible(2500));
  FTSBuilder* self = nullptr;
  int calls = 0;
  FTSBuilderOptions o;
  o.on_gathered = [&](size_t n) {
    ++calls;
    if (calls == 1300) {
      EXPECT_EQ(n, 300u);
      self->Cancel();
    }
  };
  auto& b = Make(fts_, o);
  self = &b;
  b.BuildAsync();
  b.Wait();
  EXPECT_EQ(calls, 1300);  // stopped at the next record
  EXPECT_FALSE(b.IsBuilt());
  EXPECT_EQ(fts_->GetCount().value(), 1300);  // the 300 of the open batch were written by the final flush
  EXPECT_EQ(CountMarked(2500), 1300);
}

TEST_F(FTSBuilderTest, WithoutIndexOnlySearchKeysAreWritten) {
  Store(Eligible(30));
  auto& b = Make(nullptr);
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_EQ(CountMarked(30), 0);
  auto keyed = repo_->FastSearch(Context::Background(), "report_00007.txt", {}, 10, 0);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->files.size(), 1u);
}

TEST_F(FTSBuilderTest, FailedIndexWriteLeavesRecordsForTheNextBuild) {
  Store(Eligible(1200));
  auto broken = OpenFTS();
  ASSERT_TRUE(fts_->Close());
  fts_.reset();
  ASSERT_TRUE(broken->Close());
  {
    FTSBuilderOptions o;
    o.bulk_slice = 0;  // the small transactions of incremental passes
    auto& b = Make(broken, o);
    b.BuildAsync();
    b.Wait();
    EXPECT_FALSE(b.IsBuilt());
    EXPECT_EQ(CountMarked(1200), 0);
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Failed to build FTS5 batch: fts index: closed"), std::string::npos);
    EXPECT_NE(logs.find("Failed to build final FTS5 batch: fts index: closed"), std::string::npos);
    EXPECT_NE(logs.find("FTS index FAILED in"), std::string::npos);
    EXPECT_NE(logs.find("Failed to verify FTS5 row count: fts index: closed"), std::string::npos);
  }
  fts_ = OpenFTS();
  auto& b = Make(fts_);
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_EQ(CountMarked(1200), 1200);
  EXPECT_EQ(fts_->GetCount().value(), 1200);
}

TEST_F(FTSBuilderTest, CatchUpBringsRecordsStoredAfterAFinishedBuild) {
  Store(Eligible(10));
  auto& b = Make(fts_);
  b.BuildAsync();
  b.Wait();
  ASSERT_TRUE(b.IsBuilt());
  std::vector<FileIndexRecord> later;
  for (int i = 10; i < 20; ++i) later.push_back(Rec(i));
  Store(later);  // a bulk index of another folder
  b.BuildAsync();
  b.Wait();
  EXPECT_EQ(fts_->GetCount().value(), 10) << "the build runs once";
  b.CatchUpAsync();
  b.Wait();
  EXPECT_EQ(fts_->GetCount().value(), 20);
  EXPECT_EQ(fts_->SearchWithCoverage("report_00015", 10)->paths.size(), 1u);

  // Records stored while a pass runs are taken by one more pass after it.
  Store(Eligible(1500));
  std::atomic<bool> busy{true};
  b.SetVectorBusyCheck([&] { return busy.load(); });
  b.CatchUpAsync();
  ASSERT_TRUE(clock_.WaitForTimers(1));  // paused after its first batch
  std::vector<FileIndexRecord> during;
  for (int i = 3000; i < 3005; ++i) during.push_back(Rec(i));
  Store(during);
  b.CatchUpAsync();
  busy = false;
  clock_.Advance(std::chrono::seconds(2));
  b.Wait();
  EXPECT_EQ(fts_->GetCount().value(), 1505);
  EXPECT_TRUE(Marked(Rec(3004).Path));

  // After Close nothing starts.
  b.Close();
  Store({Rec(4000)});
  b.CatchUpAsync();
  b.Wait();
  EXPECT_EQ(fts_->GetCount().value(), 1505);
}

TEST_F(FTSBuilderTest, DestroyingARunningBuilderCancelsIt) {
  Store(Eligible(1500));
  auto& b = Make(fts_);
  b.SetVectorBusyCheck([] { return true; });
  b.BuildAsync();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  builder_.reset();  // must not hang on the 2 s pause
  EXPECT_EQ(fts_->GetCount().value(), 1000);
}

// Every key and value of a store, and every row of files_fts, after a builder pass over `records`
// in stores of their own under `dir`.
struct StoreDump {
  std::vector<std::pair<std::string, std::string>> kv;
  std::vector<std::tuple<int64_t, std::string, std::string, std::string>> rows;
};

// Stores the records as a walk feeding the builder's load does: batches out of path order, each
// marked, stored, then fed.
void FeedAsAWalk(FTSBuilder& b, SearchRepo& repo, const std::vector<FileIndexRecord>& records) {
  ASSERT_TRUE(b.BeginFedLoad());
  std::vector<FileIndexRecord> reversed(records.rbegin(), records.rend());
  for (size_t i = 0; i < reversed.size(); i += 500) {
    std::vector<FileIndexRecord> batch(reversed.begin() + static_cast<ptrdiff_t>(i),
                                       reversed.begin() + static_cast<ptrdiff_t>(std::min(reversed.size(), i + 500)));
    b.MarkFed(batch);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(repo.Records().BatchInsert(batch, &stored));
    b.Feed(batch, stored);
  }
  EXPECT_TRUE(b.EndFedLoad(true));
}

StoreDump BuildAndDump(const fs::path& dir, const std::vector<FileIndexRecord>& records, FTSBuilderOptions o,
                       bool fed = false) {
  StoreDump out;
  fs::create_directories(dir);
  {
    auto opened = storage::DB::NewDB((dir / "pebble.db").string());
    EXPECT_TRUE(opened);
    std::shared_ptr<storage::DB> db(std::move(*opened));
    auto repo = std::make_shared<storage::SearchRepo>(db);
    auto fts = storage::FTSIndex::NewFTSIndex((dir / "fts_index.db").string());
    EXPECT_TRUE(fts);
    {
      FTSBuilder b(repo, *fts, foundation::Logger::NewLoggerWithDir((dir / "logs").string()), o);
      if (fed) {
        FeedAsAWalk(b, *repo, records);
      } else {
        EXPECT_TRUE(repo->Records().BatchInsert(records));
      }
      b.BuildAsync();  // nothing left for it after a fed load
      b.Wait();
      EXPECT_TRUE(b.IsBuilt());
      if (o.bulk_slice > 0) {
        // The log the load leaves is cut behind the pass, the index still open.
        const fs::path wal = dir / "fts_index.db-wal";
        EXPECT_TRUE(pelora::testing::Eventually([&] {
          std::error_code ec;
          return fs::file_size(wal, ec) == 0 || ec;
        }));
      }
    }
    EXPECT_TRUE((*fts)->Close());
    auto it = db->NewIter({});
    EXPECT_TRUE(it);
    for (it->First(); it->Valid(); it->Next()) out.kv.emplace_back(std::string(it->Key()), std::string(it->Value()));
    EXPECT_TRUE(it->Close());
    EXPECT_TRUE(db->Close());
  }
  auto conn = sqlite::Connection::Open((dir / "fts_index.db").string());
  EXPECT_TRUE(conn);
  auto st = (*conn)->Prepare("SELECT rowid, name, path, ext FROM files_fts ORDER BY rowid");
  EXPECT_TRUE(st);
  while (st->Step().value_or(false))
    out.rows.emplace_back(st->ColumnInt64(0), st->ColumnText(1), st->ColumnText(2), st->ColumnText(3));
  return out;
}

TEST_F(FTSBuilderTest, BulkLoadWritesTheSameRecordsKeysAndRowsAsSmallBatches) {
  std::vector<FileIndexRecord> records = Eligible(2600);
  records[3].FTSIndexed = true;
  records.push_back(Rec(9000, 0));
  FileIndexRecord zh = Rec(9001);
  zh.Path = "C:\\资料\\2024年 会议纪要（终稿）.docx";
  zh.Name = "2024年 会议纪要（终稿）.docx";
  zh.LowerPath = text::ToLower(zh.Path);
  zh.LowerName = text::ToLower(zh.Name);
  zh.Extension = ".docx";
  records.push_back(zh);

  FTSBuilderOptions small;
  small.bulk_slice = 0;
  FTSBuilderOptions bulk;
  bulk.bulk_slice = 700;  // several slices and a last short one
  // Search keys sorted in several runs on disk and handed to the store as several table files.
  bulk.key_load.run_bytes = 64 << 10;
  bulk.key_load.file_bytes = 128 << 10;
  int64_t slices = 0;
  bulk.on_slice = [&](int64_t) { ++slices; };
  const StoreDump before = BuildAndDump(dir_ / "small", records, small);
  EXPECT_EQ(before.rows.size(), 2601u);
  EXPECT_GT(before.kv.size(), 2602u * 5);
  // The builder's pass over the stored records, and the walk feeding the load as it stores them.
  for (const bool fed : {false, true}) {
    SCOPED_TRACE(fed ? "fed by the walk" : "pass over the records");
    slices = 0;
    const std::string name = fed ? "fed" : "bulk";
    const StoreDump after = BuildAndDump(dir_ / name, records, bulk, fed);
    // Either way the rows go in slices of 700 by row id, the last one the rest.
    EXPECT_EQ(slices, 4);
    ASSERT_EQ(before.kv.size(), after.kv.size());
    for (size_t i = 0; i < before.kv.size(); ++i) {
      ASSERT_EQ(before.kv[i], after.kv[i]) << "at key " << i;
    }
    EXPECT_EQ(before.rows, after.rows);
    EXPECT_FALSE(fs::exists(dir_ / name / "pebble.db" / "bulk-load.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / name / "fts_index.db.bulk-rows.tmp"));
  }
}

TEST_F(FTSBuilderTest, RowLoadReadsTheNextSliceWhileOneIsWritten) {
  // The spill keeps 64 bucket files named by the top six bits of the row id, read in turn; a slice
  // of 4 rows is cut from as many as it takes, and each bucket file goes once it is read.
  constexpr size_t kBucketFiles = 64;
  constexpr size_t kSlice = 4;
  const fs::path spill = dir_ / "rows.tmp";
  std::vector<FileRecord> rows;
  std::vector<size_t> per_bucket(kBucketFiles);
  for (int i = 0; i < 300; ++i) {
    const FileIndexRecord r = Rec(i);
    rows.push_back(FileRecord{r.Path, r.Name, r.Path, r.Extension});
    ++per_bucket[static_cast<size_t>((static_cast<uint64_t>(FileRowID(r.Path)) ^ (uint64_t{1} << 63)) >> 58)];
  }
  // The files the first two slices are cut from: read while the first is written, and no more.
  size_t files_for_two = 0;
  for (size_t held = 0; held < 2 * kSlice; ++files_for_two) held += per_bucket[files_for_two];
  ASSERT_LT(files_for_two, kBucketFiles);
  const auto left = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(spill)) ++n;
    return n;
  };
  size_t slices = 0;
  bool read_ahead = false;
  size_t left_while_first_written = 0;
  FTSRowLoad load(fts_, spill.string(), kSlice, [&](int64_t) {
    if (++slices != 1) return;
    // Still inside the first slice's write: the second slice is read meanwhile, and no more.
    read_ahead = pelora::testing::Eventually([&] { return left() <= kBucketFiles - files_for_two; },
                                                      std::chrono::seconds(10));
    left_while_first_written = left();
  });
  for (const auto& r : rows) ASSERT_TRUE(load.Add(r));
  ASSERT_EQ(left(), kBucketFiles);
  ASSERT_TRUE(load.Load());
  EXPECT_TRUE(read_ahead);
  EXPECT_EQ(left_while_first_written, kBucketFiles - files_for_two);
  EXPECT_EQ(slices, (rows.size() + kSlice - 1) / kSlice);
  EXPECT_EQ(load.Loaded(), 300);
  EXPECT_EQ(fts_->GetCount().value(), 300);
  EXPECT_EQ(fts_->SearchWithCoverage("report_00042", 10)->paths.size(), 1u);
}

// Rows laid out ahead (Encode) and appended a batch at a time spill the very bytes that adding
// them one by one does: the same files, the same counts.
TEST_F(FTSBuilderTest, RowsEncodedAheadSpillTheBytesOfRowsAddedOneByOne) {
  std::vector<FileRecord> rows;
  for (int i = 0; i < 700; ++i) {
    const FileIndexRecord r = Rec(i);
    rows.push_back(FileRecord{r.Path, i % 5 ? r.Name : "", r.Path, i % 3 ? r.Extension : ""});
  }
  rows.push_back(FileRecord{"D:\\项目\\计划 2024.docx", "计划 2024.docx 计划 2024 . docx", "D:\\项目\\计划 2024.docx", "docx"});
  auto other = storage::FTSIndex::NewFTSIndex((dir_ / "other_fts.db").string());
  ASSERT_TRUE(other);
  std::shared_ptr<storage::FTSIndex> fts2 = std::move(*other);
  {
    FTSRowLoad by_row(fts_, (dir_ / "one").string(), 1000);
    FTSRowLoad by_batch(fts2, (dir_ / "ahead").string(), 1000);
    for (const auto& r : rows) ASSERT_TRUE(by_row.Add(r));
    for (size_t at = 0; at < rows.size(); at += 250) {
      FTSRowLoad::Encoded batch;
      for (size_t i = at; i < std::min(rows.size(), at + 250); ++i) FTSRowLoad::Encode(rows[i], batch);
      ASSERT_TRUE(by_batch.AddEncoded(batch));
    }
    EXPECT_EQ(by_batch.Added(), by_row.Added());
    ASSERT_TRUE(by_row.Load());
    ASSERT_TRUE(by_batch.Load());
    EXPECT_EQ(by_batch.Loaded(), static_cast<int64_t>(rows.size()));
  }
  // Row for row and byte for byte of the index, the two tables are one.
  const auto want = DumpFileRows(dir_ / "fts_index.db");
  EXPECT_GT(want.size(), rows.size());
  EXPECT_TRUE(want == DumpFileRows(dir_ / "other_fts.db"));
}

TEST_F(FTSBuilderTest, RowsLoadedWithTokensFoundAheadHoldTheBytesOfRowsTokenizedAtTheirInsert) {
  // Names segmented and not, upper case, Chinese, punctuation, empty columns, equal texts in two
  // columns, text unicode61 folds or drops.
  std::vector<FileRecord> rows;
  for (int i = 0; i < 900; ++i) {
    const FileIndexRecord r = Rec(i);
    std::string name = i % 4 == 0 ? FTSNameColumn(r.Name) : r.Name;
    if (i % 9 == 0) name = "";
    if (i % 11 == 0) name = "Ünïcode Straße ＦＵＬＬ 計劃-v2 (copy)";
    std::string ext = i % 3 ? r.Extension : "";
    if (i % 13 == 0) ext = name;
    rows.push_back(FileRecord{r.Path, name, i % 7 == 0 ? text::ToLower(r.Path) : r.Path, ext});
  }
  rows.push_back(FileRecord{"D:\\项目\\计划 2024.docx", FTSNameColumn("计划 2024.docx"), "D:\\项目\\计划 2024.docx", "docx"});
  // Tokens of other texts than the rows', as many documents: every text is read at its insert.
  AheadTokens foreign;
  for (size_t i = 0; i < rows.size(); ++i) foreign.AddDocument({"other name", "C:\\Other\\path.bin", ".bin"});
  auto open = [&](const char* file) {
    auto f = storage::FTSIndex::NewFTSIndex((dir_ / file).string());
    EXPECT_TRUE(f);
    return f ? *f : nullptr;
  };
  auto ahead_fts = open("ahead_fts.db");
  auto foreign_fts = open("foreign_fts.db");
  ASSERT_TRUE(fts_ && ahead_fts && foreign_fts);
  ASSERT_TRUE(fts_->BulkLoadFiles(rows));
  ASSERT_TRUE(foreign_fts->BulkLoadFiles(rows, &foreign));
  {
    // The load finds the tokens of each slice before its writer inserts it.
    FTSRowLoad load(ahead_fts, (dir_ / "ahead").string(), 2000);
    for (const auto& r : rows) ASSERT_TRUE(load.Add(r));
    ASSERT_TRUE(load.Load());
    EXPECT_EQ(load.Loaded(), static_cast<int64_t>(rows.size()));
  }
  for (auto* f : {fts_.get(), ahead_fts.get(), foreign_fts.get()}) ASSERT_TRUE(f->Close());
  const auto want = DumpFileRows(dir_ / "fts_index.db");
  EXPECT_GT(want.size(), 2 * rows.size());
  EXPECT_TRUE(want == DumpFileRows(dir_ / "ahead_fts.db"));
  EXPECT_TRUE(want == DumpFileRows(dir_ / "foreign_fts.db"));
}

TEST_F(FTSBuilderTest, RowsLoadedInSlicesHoldTheBytesOfEachSliceWrittenInRowIDOrderFromCopiedTexts) {
  // Rows come in an order unrelated to their row ids; each slice of the load (its bounds are what
  // the load reports after each) must hold what the plain batch write of the same rows makes, which
  // copies every text it binds and sorts the rows itself. 900 rows fill each of the 64 buckets with
  // about 14: slices of 100 take several buckets, slices of 5 cut every bucket.
  std::vector<FileRecord> rows;
  for (int i = 0; i < 900; ++i) {
    const FileIndexRecord r = Rec(i);
    rows.push_back(FileRecord{r.Path, i % 5 ? FTSNameColumn(r.Name) : "", r.Path, i % 3 ? r.Extension : ""});
  }
  std::vector<FileRecord> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return FileRowID(a.FileID) < FileRowID(b.FileID); });
  for (const int64_t slice : {100, 5}) {
    SCOPED_TRACE(slice);
    const fs::path dir = dir_ / ("slices-" + std::to_string(slice));
    fs::create_directories(dir);
    auto plain_fts = storage::FTSIndex::NewFTSIndex((dir / "plain_fts.db").string());
    auto sliced_fts = storage::FTSIndex::NewFTSIndex((dir / "sliced_fts.db").string());
    ASSERT_TRUE(plain_fts && sliced_fts);
    std::vector<int64_t> bounds;
    {
      FTSRowLoad load(*sliced_fts, (dir / "sliced").string(), static_cast<size_t>(slice),
                      [&](int64_t loaded) { bounds.push_back(loaded); });
      for (const auto& r : rows) ASSERT_TRUE(load.Add(r));
      ASSERT_TRUE(load.Load());
    }
    // Every transaction but the last holds exactly one slice, however the buckets fell.
    ASSERT_EQ(bounds.size(), (rows.size() + slice - 1) / slice);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) EXPECT_EQ(bounds[i], static_cast<int64_t>(i + 1) * slice);
    ASSERT_EQ(bounds.back(), static_cast<int64_t>(rows.size()));
    int64_t from = 0;
    for (int64_t to : bounds) {
      std::vector<FileRecord> chunk(sorted.begin() + from, sorted.begin() + to);
      std::reverse(chunk.begin(), chunk.end());
      ASSERT_TRUE((*plain_fts)->BatchIndexFiles(chunk));
      from = to;
    }
    for (auto* f : {plain_fts->get(), sliced_fts->get()}) ASSERT_TRUE(f->Close());
    const auto want = DumpFileRows(dir / "plain_fts.db");
    EXPECT_GT(want.size(), 2 * rows.size());
    EXPECT_TRUE(want == DumpFileRows(dir / "sliced_fts.db"));
  }
}

TEST_F(FTSBuilderTest, FedLoadCancelledLeavesItUnfinishedAndIsDeclinedOverRows) {
  // A record deleted before the walk stores it again keeps its tombstone and gets no row.
  Store({Rec(7)});
  ASSERT_TRUE(repo_->Records().MarkDeleted(Rec(7).Path));
  FTSBuilderOptions o;
  o.bulk_slice = 1000;
  auto& b = Make(fts_, o);
  const size_t own_memtable = db_->SetMemtableBytes(64 << 20).value();
  ASSERT_TRUE(b.BeginFedLoad());
  EXPECT_TRUE(b.IsBuilding());
  EXPECT_FALSE(b.BeginFedLoad());
  // The walk's records go through smaller memory tables while the load is open.
  EXPECT_EQ(db_->SetMemtableBytes(16 << 20).value(), 16u << 20);
  b.BuildAsync();  // the load counts as the running pass
  auto feed = [&](int from, int to) {
    std::vector<FileIndexRecord> batch;
    for (int i = from; i < to; ++i) batch.push_back(Rec(i));
    b.MarkFed(batch);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(repo_->Records().BatchInsert(batch, &stored));
    b.Feed(batch, stored);
  };
  feed(0, 1500);
  EXPECT_EQ(CountMarked(1500), 1499);  // stored marked, all but the tombstone
  b.Cancel();
  feed(1500, 2000);  // stored, but no longer loaded
  EXPECT_FALSE(b.EndFedLoad(true));
  EXPECT_EQ(db_->SetMemtableBytes(own_memtable).value(), 64u << 20) << "the store's size comes back";
  EXPECT_FALSE(b.IsBuilding());
  EXPECT_FALSE(b.IsBuilt());
  EXPECT_TRUE(fts_->BulkLoadPending().value());

  // The next pass loads everything again, whatever the marks say.
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_FALSE(fts_->BulkLoadPending().value());
  EXPECT_EQ(fts_->GetCount().value(), 1999);
  EXPECT_TRUE(fts_->SearchWithCoverage("report_00007", 10)->paths.empty());

  // Rows from a finished load: the records may hold files no walk sees again, so no fed load.
  auto& again = Make(fts_, o);
  EXPECT_FALSE(again.BeginFedLoad());
  EXPECT_FALSE(again.IsBuilding());
}

TEST_F(FTSBuilderTest, UnfinishedBulkLoadIsDroppedAtOpenAndLoadedAgain) {
  std::vector<FileIndexRecord> records = Eligible(1500);
  for (auto& r : records) r.FTSIndexed = true;  // marked by the load that never ended
  Store(records);
  ASSERT_TRUE(fts_->BeginBulkLoad(true));
  ASSERT_TRUE(fts_->BulkLoadFiles({FileRecord{"C:\a.txt", "a.txt", "C:\a.txt", ".txt"}}));
  EXPECT_TRUE(fts_->BulkLoadPending().value());
  // Larger pending lists and no merge of a level before the load's end, during a load in row-id order.
  EXPECT_EQ(LoadSettings(), std::make_pair(int64_t{4} << 20, int64_t{1000}));
  ASSERT_TRUE(fts_->Close());  // the process ends without EndBulkLoad

  fts_ = OpenFTS();
  EXPECT_TRUE(fts_->RecoveredUnfinishedLoad());
  EXPECT_EQ(LoadSettings(), std::make_pair(int64_t{1} << 20, int64_t{16}));
  EXPECT_FALSE(fts_->BulkLoadPending().value());
  EXPECT_EQ(fts_->GetCount().value(), 0);
  auto& b = Make(fts_);
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_EQ(fts_->GetCount().value(), 1500);
  EXPECT_FALSE(fts_->BulkLoadPending().value());
  EXPECT_EQ(fts_->SearchWithCoverage("report_00042", 10)->paths.size(), 1u);
  EXPECT_EQ(LoadSettings(), std::make_pair(int64_t{1} << 20, int64_t{16}));

  // A clean open after a finished load recovers nothing.
  ASSERT_TRUE(fts_->Close());
  fts_ = OpenFTS();
  EXPECT_FALSE(fts_->RecoveredUnfinishedLoad());
  EXPECT_EQ(fts_->GetCount().value(), 1500);
}

TEST_F(FTSBuilderTest, CancelledBulkLoadEndsWithRowsForEveryMarkedRecord) {
  Store(Eligible(2500));
  FTSBuilder* self = nullptr;
  FTSBuilderOptions o;
  o.bulk_slice = 1000;
  // Slices are whole buckets of rows: cancelled once the first slice is in, the rest still load.
  bool cancelled = false;
  o.on_slice = [&](int64_t loaded) {
    if (loaded >= 1000 && !std::exchange(cancelled, true)) self->Cancel();
  };
  auto& b = Make(fts_, o);
  self = &b;
  b.BuildAsync();
  b.Wait();
  EXPECT_FALSE(b.IsBuilt());
  EXPECT_FALSE(fts_->BulkLoadPending().value());
  const int64_t rows = fts_->GetCount().value();
  EXPECT_GE(rows, 1000);
  EXPECT_EQ(CountMarked(2500), rows);

  // The next pass is incremental and brings the rest.
  b.BuildAsync();
  b.Wait();
  EXPECT_TRUE(b.IsBuilt());
  EXPECT_EQ(fts_->GetCount().value(), 2500);
  EXPECT_EQ(CountMarked(2500), 2500);
  EXPECT_NE(Logs().find("incremental build"), std::string::npos);
}

}  // namespace
}  // namespace pelora::storage
