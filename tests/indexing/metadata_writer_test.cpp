/*
 * Checks how file records are built from a path and how the metadata writer turns file events into
 * stored records, tombstones, chunk removals and hook calls. The path test is a plain table; the
 * others share a fixture that runs the writer on a real database, full-text index and temporary
 * files. A typical test puts a file on disk, calls the writer, then reads the result back through
 * the record store, the cached file count and the hook log. Time comes from a manual clock and
 * staleness from a shared generation counter, so both can be changed in the middle of a test.
 * Calls made while arranging a case also reach the hook log and the commit log, so tests clear
 * those before the step they measure.
 */
#include "indexing/file_source/metadata_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "runtime/text.h"
#include "foundation/utils/drives.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
constexpr auto W = paths::PathStyle::kWindows;
constexpr auto P = paths::PathStyle::kPosix;

TEST(BuildFileRecordTest, FieldsFollowThePath) {
  struct Case {
    const char* path;
    paths::PathStyle style;
    const char* name;
    const char* ext;
    const char* drive;
  };
  // The name is what follows the last separator of the given style, and the extension is the
  // lower-cased part from the last dot: "Report.Final.PDF" gives ".pdf", not ".final.pdf". A drive
  // letter is upper-cased, so "d:" becomes "D:", while a network share and a POSIX path give an
  // empty drive. For ".bashrc" the only dot is the first character, so the whole name is also the
  // extension.
  const Case cases[] = {
      {"D:\\Docs\\Report.Final.PDF", W, "Report.Final.PDF", ".pdf", "D:"},
      {"d:\\Docs\\README", W, "README", "", "D:"},
      {"\\\\server\\share\\a.txt", W, "a.txt", ".txt", ""},
      {"C:\\数据\\报告.DOCX", W, "报告.DOCX", ".docx", "C:"},
      {"/home/u/Report.Final.PDF", P, "Report.Final.PDF", ".pdf", ""},
      {"/home/u/Makefile", P, "Makefile", "", ""},
      {"/home/u/.bashrc", P, ".bashrc", ".bashrc", ""},
  };
  for (const auto& c : cases) {
    auto r = BuildFileRecord(c.path, 42, 1700000000123, 1700000009999, "", c.style);
    // Path keeps the spelling it was given; only LowerName and LowerPath are folded.
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.Name, c.name) << c.path;
    EXPECT_EQ(r.LowerName, text::ToLower(c.name)) << c.path;
    EXPECT_EQ(r.LowerPath, text::ToLower(c.path)) << c.path;
    EXPECT_EQ(r.Extension, c.ext) << c.path;
    EXPECT_EQ(r.Drive, c.drive) << c.path;
    EXPECT_EQ(r.Size, 42);
    EXPECT_EQ(r.ModifiedTime, 1700000000123);
    // One time argument fills both ModifiedTime and CreatedTime. The second, 1700000009999, goes
    // to IndexedAt alone.
    EXPECT_EQ(r.CreatedTime, 1700000000123);
    EXPECT_EQ(r.IndexedAt, 1700000009999);
    EXPECT_EQ(r.FileType, "file");
    EXPECT_EQ(r.Attributes, 0u);
    EXPECT_EQ(r.VolumeSerial, "");
    EXPECT_FALSE(r.Deleted);
    EXPECT_FALSE(r.FTSIndexed);
    EXPECT_EQ(r.IndexVersion, 0);
    EXPECT_EQ(r.ExtractStatus, "");
  }
  EXPECT_EQ(BuildFileRecord("/a/b.txt", 1, 1, 1, "1B6F2C8E", P).VolumeSerial, "1B6F2C8E");
}

// A real store, file-count cache, generation counter and chunk store in a temporary data folder.
class WriterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns early and the test body is not run, so tests can use the stores
  // without null checks. The record store and the count cache share one database handle, so
  // closing it in a test affects both.
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    // Logs the operation count and sync flag of a batch commit. That is how a test can tell one
    // write of three operations from three separate writes.
    db_->SetBatchCommitObserver([this](size_t ops, bool sync) {
      std::lock_guard lk(commits_mu_);
      commits_.emplace_back(ops, sync);
    });
    repo_ = std::make_shared<storage::IndexRepo>(db_, clock_);
    search_ = std::make_shared<storage::SearchRepo>(db_);
    auto fts = storage::FTSIndex::NewFTSIndex((data_ / "fts_index.db").string());
    ASSERT_TRUE(fts.has_value()) << fts.error().Text();
    fts_ = *fts;
    MakeWriter({});
  }
  // The writer goes first, while the stores it uses are still open. db_ is null if opening failed
  // in SetUp, and some tests have already closed it, so the result of this second Close is
  // dropped.
  void TearDown() override {
    writer_.reset();
    if (db_) (void)db_->Close();
  }

  // Replaces the writer made in SetUp when a test needs other options. The chunk store and hooks
  // belong to the writer object, so they are attached again here. All three hooks append to the
  // same list, which therefore also records their order relative to one another.
  void MakeWriter(MetadataWriterOptions opts) {
    writer_ = std::make_shared<MetadataWriter>(repo_, search_, nullptr, generation_, std::move(opts), clock_);
    writer_->SetChunkStore(fts_);
    writer_->SetAfterWriteHook([this](const std::string& p) {
      calls_.push_back("write:" + p);
      // Returning an error from this hook makes each successful WriteFile in the tests also a
      // check that hook errors are not passed on.
      return Fail("hook failure is ignored");
    });
    writer_->SetAfterDeleteHook([this](const std::string& p) {
      calls_.push_back("delete:" + p);
      return Ok();
    });
    writer_->SetCacheInvalidateHook([this](const std::string& p) { calls_.push_back("cache:" + p); });
  }

  // Gives nullopt when there is no record. A tombstone is still a record and is returned with
  // Deleted set, so "gone" and "never stored" need different checks.
  std::optional<foundation::FileIndexRecord> Get(const std::string& path) {
    auto r = repo_->Get(path);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : std::nullopt;
  }
  void Sized(const std::string& path, off_t size) {
    testing::WriteFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);  // sparse: no disk is used
  }
  void AddChunk(const std::string& path) {
    foundation::ChunkRecord c;
    c.ChunkIndex = 0;
    c.Text = "quarterly revenue summary";
    ASSERT_TRUE(fts_->UpsertChunks(path, {c}));
  }
  // Asks for index 0 only, the one AddChunk stores, so the answer is 1 or 0.
  size_t ChunksOf(const std::string& path) {
    auto got = fts_->GetChunks(path, {0});
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? got->size() : 0;
  }

  ManualClock clock_;
  // Members are destroyed in reverse order, so the folders declared here outlive the stores opened
  // inside them.
  testing::TempDir data_, files_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_;
  std::shared_ptr<storage::IndexGeneration> generation_ = std::make_shared<storage::IndexGeneration>();
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<MetadataWriter> writer_;
  std::vector<std::string> calls_;
  std::mutex commits_mu_;
  std::vector<std::pair<size_t, bool>> commits_;
};

TEST_F(WriterTest, WritesTheFactsOfARegularFile) {
  const std::string p = (files_ / "Report.Final.PDF").string();
  testing::WriteFile(p, "hello");
  // The nanosecond part is cut to whole milliseconds: 123,456,789 ns becomes 123, so the record
  // should hold 1700000000 * 1000 + 123 = 1700000000123.
  struct timespec times[2] = {{1700000000, 123'456'789}, {1700000000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  // Reading the count now puts 0 in the cache. Without this, the later check for 1 would pass even
  // if the write did not invalidate anything.
  ASSERT_EQ(search_->GetFileCount().value(), 0);

  ASSERT_TRUE(writer_->WriteFile(p));  // the after-write hook's error does not reach the caller
  auto r = Get(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Name, "Report.Final.PDF");
  EXPECT_EQ(r->LowerName, "report.final.pdf");
  EXPECT_EQ(r->Extension, ".pdf");
  EXPECT_EQ(r->Size, 5);
  EXPECT_EQ(r->ModifiedTime, 1700000000123);
  EXPECT_EQ(r->CreatedTime, 1700000000123);
  EXPECT_EQ(r->IndexedAt, clock_.NowUnixMillis());
  EXPECT_EQ(r->Drive, "");
  EXPECT_EQ(r->VolumeSerial, foundation::GetVolumeSerial(p));  // the serial of the file system holding it
  EXPECT_EQ(search_->GetFileCount().value(), 1);  // the cached count was invalidated
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache:" + p, "write:" + p}));
}

TEST_F(WriterTest, SizeLimitsAndEmptyFiles) {
  const std::string at_limit = (files_ / "at_limit.bin.iso.txt").string();
  const std::string over = (files_ / "over.txt").string();
  const std::string empty = (files_ / "empty.txt").string();

  // The limit is inclusive: 200 * 1024 * 1024 = 209,715,200 bytes is stored, and the file one byte
  // larger below is skipped.
  Sized(at_limit, 209'715'200);
  ASSERT_TRUE(writer_->WriteFile(at_limit));
  ASSERT_TRUE(Get(at_limit).has_value());
  EXPECT_EQ(Get(at_limit)->Size, 209'715'200);

  // "small first" is 11 bytes. A stored size that is still 11 after the file has grown shows that
  // the second call succeeded without touching the record.
  testing::WriteFile(over, "small first");
  ASSERT_TRUE(writer_->WriteFile(over));
  Sized(over, 209'715'201);
  ASSERT_TRUE(writer_->WriteFile(over));
  EXPECT_EQ(Get(over)->Size, 11);  // skipped: the older record stays

  testing::WriteFile(empty, "content");
  ASSERT_TRUE(writer_->WriteFile(empty));
  Sized(empty, 0);
  ASSERT_TRUE(writer_->WriteFile(empty));
  EXPECT_EQ(Get(empty)->Size, 7);  // a file truncated to 0 bytes keeps its record

  const std::string fresh_empty = (files_ / "fresh_empty.txt").string();
  testing::WriteFile(fresh_empty, "");
  ASSERT_TRUE(writer_->WriteFile(fresh_empty));
  EXPECT_FALSE(Get(fresh_empty).has_value());
}

TEST_F(WriterTest, FoldersAndOtherEntriesAreNeverRecords) {
  fs::create_directories(files_ / "folder");
  // Opening a pipe for reading blocks until something opens the other end, so a writer that opened
  // the entry instead of checking its type would hang here.
  ASSERT_EQ(::mkfifo((files_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(files_ / "nowhere", files_ / "dangling");
  for (const char* name : {"folder", "pipe"}) {
    ASSERT_TRUE(writer_->WriteFile((files_ / name).string())) << name;
    EXPECT_FALSE(Get((files_ / name).string()).has_value()) << name;
  }
  ASSERT_TRUE(writer_->WriteFile((files_ / "dangling").string()));  // a link to nothing reads as gone
  EXPECT_FALSE(Get((files_ / "dangling").string()).has_value());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WriterTest, AVanishedFileBecomesATombstoneWithoutHooksAndLosesItsChunks) {
  const std::string p = (files_ / "notes.txt").string();
  testing::WriteFile(p, "text");
  ASSERT_TRUE(writer_->WriteFile(p));
  AddChunk(p);
  ASSERT_EQ(ChunksOf(p), 1u);
  calls_.clear();
  fs::remove(p);
  // Moves time on so that DeletedAt cannot be mistaken for the time of the first write.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(writer_->WriteFile(p));
  auto r = Get(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Deleted);
  EXPECT_EQ(r->DeletedAt, clock_.NowUnixMillis());
  // Not even the cache hook runs on this path, unlike an explicit DeleteFile.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(ChunksOf(p), 0u);

  const std::string never = (files_ / "never.txt").string();
  ASSERT_TRUE(writer_->WriteFile(never));  // no record and no file: no error, nothing stored
  EXPECT_FALSE(Get(never).has_value());
}

TEST_F(WriterTest, AWriteBegunUnderAnOlderGenerationIsDropped) {
  for (int i = 0; i < 7; ++i) generation_->Bump();
  MetadataWriterOptions opts;
  // Captured by reference, so clearing it later also changes the function already moved into the
  // writer.
  bool bump = true;
  // The serial is read between the file's facts and the store write: a bulk run starts right there.
  opts.volume_serial = [&](std::string_view) {
    if (bump) generation_->Bump();
    return std::string("ABCD1234");
  };
  MakeWriter(std::move(opts));
  const std::string p = (files_ / "raced.txt").string();
  testing::WriteFile(p, "x");
  ASSERT_TRUE(writer_->WriteFile(p));
  // Seven bumps before the call plus one from the serial function make 8, so the serial was read
  // exactly once. The write began under 7 and found 8, and it still reports success although
  // nothing was stored.
  EXPECT_EQ(generation_->Current(), 8u);
  EXPECT_FALSE(Get(p).has_value());
  EXPECT_TRUE(calls_.empty());

  bump = false;
  ASSERT_TRUE(writer_->WriteFile(p));
  ASSERT_TRUE(Get(p).has_value());
  EXPECT_EQ(Get(p)->VolumeSerial, "ABCD1234");
}

TEST_F(WriterTest, DeleteFileMakesATombstoneAndRunsTheHooksAlsoWithoutARecord) {
  const std::string p = (files_ / "a.txt").string();
  testing::WriteFile(p, "text");
  ASSERT_TRUE(writer_->WriteFile(p));
  AddChunk(p);
  EXPECT_EQ(search_->GetFileCount().value(), 1);
  calls_.clear();

  ASSERT_TRUE(writer_->DeleteFile(p));  // the file still exists: DeleteFile does not look
  EXPECT_TRUE(Get(p)->Deleted);
  EXPECT_EQ(ChunksOf(p), 0u);
  EXPECT_EQ(search_->GetFileCount().value(), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache:" + p, "delete:" + p}));

  // The clock moves three seconds before the second delete, so a tombstone that was written again
  // would show a later DeletedAt.
  const auto stamped = Get(p)->DeletedAt;
  clock_.Advance(seconds(3));
  ASSERT_TRUE(writer_->DeleteFile(p));  // already a tombstone: unchanged
  EXPECT_EQ(Get(p)->DeletedAt, stamped);

  calls_.clear();
  const std::string none = "/no/such/record.txt";
  ASSERT_TRUE(writer_->DeleteFile(none));
  EXPECT_FALSE(Get(none).has_value());
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache:" + none, "delete:" + none}));
}

TEST_F(WriterTest, RewrittenFileReplacesTheRecordAndAReturningFileRevivesATombstone) {
  const std::string p = (files_ / "b.txt").string();
  testing::WriteFile(p, "one");
  ASSERT_TRUE(writer_->WriteFile(p));
  ASSERT_TRUE(writer_->DeleteFile(p));
  testing::WriteFile(p, "three");
  ASSERT_TRUE(writer_->WriteFile(p));
  auto r = Get(p);
  EXPECT_FALSE(r->Deleted);
  EXPECT_EQ(r->Size, 5);
}

TEST_F(WriterTest, StoreErrorsAreAnsweredWithoutHooks) {
  const std::string p = (files_ / "c.txt").string();
  testing::WriteFile(p, "x");
  // The file is still on disk, so the failure can come only from the store. The error must stay
  // recognisable as ErrClosed when it reaches the caller.
  ASSERT_TRUE(db_->Close());
  auto w = writer_->WriteFile(p);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), storage::ErrClosed())) << w.error().Text();
  EXPECT_FALSE(writer_->DeleteFile(p));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WriterTest, ABatchIsStoredInOneSyncedWriteWithTheSameOutcomeAsSingleCalls) {
  MetadataWriterOptions opts;
  opts.batch_store = NewRecordBatchStore(db_);
  MakeWriter(std::move(opts));
  const std::string fresh = (files_ / "fresh.txt").string();
  const std::string gone = (files_ / "gone.txt").string();
  const std::string removed = (files_ / "removed.txt").string();
  const std::string empty = (files_ / "empty.txt").string();
  testing::WriteFile(gone, "was here");
  testing::WriteFile(removed, "still on disk");
  ASSERT_TRUE(writer_->WriteFile(gone));
  ASSERT_TRUE(writer_->WriteFile(removed));
  AddChunk(gone);
  AddChunk(removed);
  fs::remove(gone);
  testing::WriteFile(fresh, "new");
  testing::WriteFile(empty, "");
  calls_.clear();
  {
    // The two single writes above have already been logged as commits or may have been; only the
    // batch should be counted.
    std::lock_guard lk(commits_mu_);
    commits_.clear();
  }

  // One item for each outcome: a new record, a file that vanished, a delete of a file still on
  // disk, an empty file that is skipped, a delete without a record, and a write without file or
  // record. Only the first three change the store.
  auto results = writer_->WriteBatch({{fresh, false},
                                      {gone, false},
                                      {removed, true},
                                      {empty, false},
                                      {"/no/record.txt", true},
                                      {(files_ / "never-existed.txt").string(), false}});
  ASSERT_EQ(results.size(), 6u);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Text();
  {
    std::lock_guard lk(commits_mu_);
    ASSERT_EQ(commits_.size(), 1u);
    EXPECT_EQ(commits_[0], std::make_pair(size_t{3}, true));  // the new record and two tombstones
  }
  EXPECT_EQ(Get(fresh)->Size, 3);
  EXPECT_TRUE(Get(gone)->Deleted);
  EXPECT_TRUE(Get(removed)->Deleted);
  EXPECT_FALSE(Get(empty).has_value());
  EXPECT_FALSE(Get("/no/record.txt").has_value());
  EXPECT_FALSE(Get((files_ / "never-existed.txt").string()).has_value());
  EXPECT_EQ(ChunksOf(gone), 0u);
  EXPECT_EQ(ChunksOf(removed), 0u);
  // Hooks in item order, as single calls run them: none for the gone file.
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache:" + fresh, "write:" + fresh, "cache:" + removed,
                                              "delete:" + removed, "cache:/no/record.txt",
                                              "delete:/no/record.txt"}));
  // Only the fresh file is live; the two files counted earlier are now tombstones.
  EXPECT_EQ(search_->GetFileCount().value(), 1);
}

TEST_F(WriterTest, AStaleBatchKeepsItsTombstonesAndDropsItsRecords) {
  MetadataWriterOptions opts;
  opts.batch_store = NewRecordBatchStore(db_);
  opts.volume_serial = [this](std::string_view) {
    generation_->Bump();
    return std::string();
  };
  MakeWriter(std::move(opts));
  const std::string a = (files_ / "a.txt").string(), b = (files_ / "b.txt").string();
  testing::WriteFile(b, "old");
  // Stored directly because this writer's serial function bumps the generation on each call, so a
  // WriteFile used to prepare the record would itself be dropped.
  ASSERT_TRUE(repo_->Set(BuildFileRecord(b, 3, 1, 1, "")));
  testing::WriteFile(a, "aaa");
  auto results = writer_->WriteBatch({{a, false}, {b, true}});
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  // Collecting the facts of this file moved the generation on, which makes its record stale. The
  // delete in the same batch does not depend on the generation, so it is stored and its hooks run.
  EXPECT_FALSE(Get(a).has_value());
  EXPECT_TRUE(Get(b)->Deleted);
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache:" + b, "delete:" + b}));
}

TEST_F(WriterTest, AFailedBatchWriteFailsEveryItemThatNeededIt) {
  MetadataWriterOptions opts;
  opts.batch_store = NewRecordBatchStore(db_);
  MakeWriter(std::move(opts));
  const std::string a = (files_ / "a.txt").string();
  testing::WriteFile(a, "aaa");
  testing::WriteFile((files_ / "empty").string(), "");
  ASSERT_TRUE(db_->Close());
  // Results match items by position, so one item can succeed between two that fail.
  auto results = writer_->WriteBatch({{a, false}, {(files_ / "empty").string(), false}, {"/x/y", true}});
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(results[1]);   // skipped: needed no write
  EXPECT_FALSE(results[2]);  // its record could not be read
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WriterTest, DeletingAFolderTombstonesTheLiveRecordsBelowIt) {
  MetadataWriterOptions opts;
  opts.batch_store = NewRecordBatchStore(db_);
  MakeWriter(std::move(opts));
  const std::string dir = (files_ / "proj").string();
  const std::vector<std::string> inside = {dir + "/a.txt", dir + "/sub/b.txt", dir + "/sub/deep/c.txt"};
  for (const auto& p : inside) ASSERT_TRUE(repo_->Set(BuildFileRecord(p, 1, 1, 1, "")));
  // Both paths begin with the text of the folder path, "proj", but neither lies below "proj/".
  // Matching without the separator would delete them too.
  const std::string sibling = (files_ / "project.txt").string(), near = (files_ / "proj2" / "d.txt").string();
  ASSERT_TRUE(repo_->Set(BuildFileRecord(sibling, 1, 1, 1, "")));
  ASSERT_TRUE(repo_->Set(BuildFileRecord(near, 1, 1, 1, "")));
  AddChunk(inside[1]);
  clock_.Advance(seconds(1));

  ASSERT_TRUE(writer_->DeleteFile(dir));  // folders have no record: the files below go
  for (const auto& p : inside) EXPECT_TRUE(Get(p)->Deleted) << p;
  EXPECT_EQ(Get(inside[0])->DeletedAt, clock_.NowUnixMillis());
  EXPECT_FALSE(Get(sibling)->Deleted);
  EXPECT_FALSE(Get(near)->Deleted);
  EXPECT_EQ(ChunksOf(inside[1]), 0u);
  // The folder's own hooks run first, then those of the files below it in path order, with the
  // cache hook before the delete hook for each path.
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache:" + dir, "delete:" + dir, "cache:" + inside[0],
                                              "delete:" + inside[0], "cache:" + inside[1], "delete:" + inside[1],
                                              "cache:" + inside[2], "delete:" + inside[2]}));

  // The same through a batch, next to a file written in the same batch under the same name.
  const std::string dir2 = (files_ / "moved").string();
  ASSERT_TRUE(repo_->Set(BuildFileRecord(dir2 + "/old.txt", 1, 1, 1, "")));
  ASSERT_TRUE(repo_->Set(BuildFileRecord(dir2 + "/again.txt", 1, 1, 1, "")));
  testing::WriteFile(dir2 + "/again.txt", "back");  // a new folder of the same name, written at once
  calls_.clear();
  // The folder delete covers both stored records, while the second item writes one of them again.
  // The seeded size is 1 and "back" is 4 bytes, so a size of 4 proves that the new record was
  // stored rather than the old one left alone.
  auto results = writer_->WriteBatch({{dir2, true}, {dir2 + "/again.txt", false}});
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_TRUE(Get(dir2 + "/old.txt")->Deleted);
  EXPECT_FALSE(Get(dir2 + "/again.txt")->Deleted);  // the new record wins over the tombstone
  EXPECT_EQ(Get(dir2 + "/again.txt")->Size, 4);
}

}  // namespace
}  // namespace pelora::indexing
