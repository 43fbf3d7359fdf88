// The idle-time catch-up scan over a real store and metadata writer, with a sampler whose snapshot
// the test sets and a manual clock for the 15 s polls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>

#include "foundation/utils/media_kinds.h"
#include "indexing/embedrules/embedrules.h"
#include "indexing/file_source/metadata_writer.h"
#include "indexing/file_source/path_filter.h"
#include "indexing/watcher_service/catchup.h"
#include "storage/database/db.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;

class FakeSampler final : public indexing::Sampler {
 public:
  indexing::Snapshot Latest() const override {
    std::lock_guard lock(mu_);
    return snap_;
  }
  void Start() override { ++starts; }
  void Stop() override {}
  void Set(indexing::Snapshot s) {
    std::lock_guard lock(mu_);
    snap_ = s;
  }
  std::atomic<int> starts{0};

 private:
  mutable std::mutex mu_;
  indexing::Snapshot snap_;
};

indexing::Snapshot user(Duration idle, bool locked) {
  indexing::Snapshot s;
  s.Valid = true;
  s.ActivityKnown = true;
  s.IdleDuration = idle;
  s.ScreenLocked = locked;
  return s;
}

// Passes every call to the real writer and remembers the paths written.
class CountingWriter final : public indexing::FileChangeWriter {
 public:
  explicit CountingWriter(std::shared_ptr<indexing::FileChangeWriter> inner) : inner_(std::move(inner)) {}
  Status WriteFile(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      written_.push_back(path);
    }
    return inner_->WriteFile(path);
  }
  Status DeleteFile(const std::string& path) override {
    remember(path);
    return inner_->DeleteFile(path);
  }
  Status DeleteTree(const std::string& path) override {
    remember(path + " (tree)");
    return inner_->DeleteTree(path);
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  void remember(const std::string& what) {
    std::lock_guard lock(mu_);
    deleted_.push_back(what);
  }
  std::shared_ptr<indexing::FileChangeWriter> inner_;
  std::mutex mu_;
  std::vector<std::string> written_;
  std::vector<std::string> deleted_;
};

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::IndexRepo>(db_);
    // With the batch store, as the watcher service builds it: a folder's records go with it.
    indexing::MetadataWriterOptions wo;
    wo.batch_store = indexing::NewRecordBatchStore(db_);
    auto real = std::make_shared<indexing::MetadataWriter>(repo_, nullptr, nullptr, nullptr, wo);
    writer_ = std::make_shared<CountingWriter>(real);
    filter_ = std::make_shared<indexing::PathFilter>();
    logger_ = foundation::Logger::NewLoggerWithDir((data_ / "logs").string());
    root_ = (data_ / "root").string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  std::unique_ptr<CatchUpScanner> Make(Clock& clock, CatchUpOptions o = {}) {
    CatchUpDeps d;
    d.writer = writer_;
    d.store = repo_;
    d.filter = filter_;
    d.watcher_running = [this] { return running_.load(); };
    d.sampler = [this] { return std::static_pointer_cast<indexing::Sampler>(sampler_); };
    d.logger = logger_;
    return std::make_unique<CatchUpScanner>(d, o, clock);
  }

  std::string Logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(data_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }
  static int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
  void Write(const std::string& rel, const std::string& content = "x") { testing::WriteFile(fs::path(root_) / rel, content); }

  testing::TempDir data_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<CountingWriter> writer_;
  std::shared_ptr<indexing::PathFilter> filter_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<FakeSampler> sampler_ = std::make_shared<FakeSampler>();
  std::atomic<bool> running_{true};
  std::string root_;
};

TEST_F(CatchUpTest, LockedScreenStartsAtOnceAndWritesEligibleFiles) {
  Write("a.txt");
  Write("photo.png");          // media
  Write("noext");              // neither
  Write("notes/README");       // embeddable base name
  Write("empty.md", "");       // empty, no media kind
  Write("tool.exe");
  sampler_->Set(user(seconds(1), true));
  ManualClock clock;
  auto scan = Make(clock);
  CatchUpReport r = scan->catchUpScanAsync(root_);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(sampler_->starts, 1);
  EXPECT_EQ(r.scanned, 6);
  EXPECT_EQ(r.added, 3);
  std::vector<std::string> want = {root_ + "/a.txt", root_ + "/notes/README", root_ + "/photo.png"};
  EXPECT_EQ(writer_->Written(), want);
  for (const auto& p : want) {
    auto rec = repo_->Get(p);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->has_value()) << p;
  }
  std::string logs = Logs();
  EXPECT_EQ(Count(logs, "waiting for idle"), 0);
  // (the logger masks the home folder in paths, so the root is not compared here)
  EXPECT_EQ(Count(logs, "[WatcherService] catch-up scan finished: root="), 1) << logs;
  EXPECT_EQ(Count(logs, " scanned=6 added=3 elapsed=0s err=<nil>"), 1) << logs;
}

TEST_F(CatchUpTest, EqualModificationTimeSkippedAndOneMillisecondWritten) {
  Write("same.txt");
  Write("older.txt");
  for (const char* name : {"same.txt", "older.txt"}) {
    ASSERT_TRUE(writer_->WriteFile(root_ + "/" + name).has_value());
  }
  auto older = repo_->Get(root_ + "/older.txt");
  ASSERT_TRUE(older.has_value() && older->has_value());
  foundation::FileIndexRecord rec = **older;
  rec.ModifiedTime -= 1;
  ASSERT_TRUE(repo_->Set(rec).has_value());
  const size_t before = writer_->Written().size();

  sampler_->Set(user(seconds(0), true));
  ManualClock clock;
  CatchUpReport r = Make(clock)->catchUpScanAsync(root_);
  EXPECT_EQ(r.added, 1);
  auto written = writer_->Written();
  ASSERT_EQ(written.size(), before + 1);
  EXPECT_EQ(written.back(), root_ + "/older.txt");
  EXPECT_EQ((*repo_->Get(root_ + "/older.txt"))->ModifiedTime, rec.ModifiedTime + 1);
}

// The scan reads each folder's records in one range; what it writes must be exactly what a lookup
// of every file's own record, in walk order, calls for.
TEST_F(CatchUpTest, FolderReadsWriteWhatPerFileLookupsWould) {
  // Names that sort around the separator, nested folders, a name that is not UTF-8.
  const std::vector<std::string> files = {
      "a.txt",      "a/one.txt",  "a/two.txt", "a/deep/three.txt", "a-b/four.txt", "a0.txt", "a0/five.txt",
      "b.txt",      "b/c/d/six.txt", "r\xE9s.txt", "z/seven.txt", "z/zz.txt", "中文/八.md", "中文.md"};
  for (const auto& f : files) Write(f, "content of " + f);
  for (const auto& f : files) ASSERT_TRUE(writer_->WriteFile(root_ + "/" + f).has_value()) << f;
  auto shift = [&](const std::string& f, int64_t by, bool deleted) {
    auto stored = repo_->Get(root_ + "/" + f);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << f;
    foundation::FileIndexRecord r = **stored;
    r.ModifiedTime += by;
    r.Deleted = deleted;
    ASSERT_TRUE(repo_->Set(r).has_value());
  };
  shift("a/two.txt", -1, false);      // changed: written
  shift("a0.txt", 0, true);           // a tombstone of a file that is there: written
  shift("b/c/d/six.txt", 5, true);    // a tombstone with another time: written
  shift("r\xE9s.txt", 1, false);     // written
  ASSERT_TRUE(db_->Set(storage::FileKeyForPath(root_ + "/z/seven.txt"), "{not json"));  // unreadable: passed over
  ASSERT_TRUE(repo_->Delete(root_ + "/中文.md").has_value());                             // no record: written
  Write("new.txt");                                                                        // no record: written
  Write("a/deep/new.txt");

  // A second root below a folder the embedding rules refuse (its own folders would not be entered):
  // there only media files are compared.
  const std::string refused = (data_ / "cache" / "kept").string();
  for (const char* f : {"a.txt", "clip.mp4", "notes.md", "pic.png"}) testing::WriteFile(fs::path(refused) / f, "x");

  sampler_->Set(user(seconds(0), true));
  for (const std::string& root : {root_, refused}) {
    // The plain form: every file in walk order (names by their bytes, a folder's files and folders
    // side by side), the eligibility of its whole path, and a lookup of its own record.
    std::vector<std::string> expected;
    int64_t files_seen = 0;
    std::function<void(const fs::path&)> plain = [&](const fs::path& dir) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        const fs::path p = dir / n;
        if (fs::is_directory(fs::symlink_status(p))) {
          plain(p);
          continue;
        }
        ++files_seen;
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        if (!indexing::IsIndexablePath(p.string(), st.st_size) && foundation::MediaKindOf(paths::Ext(n)).empty())
          continue;
        const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        auto stored = repo_->Get(p.string());
        if (!stored) continue;
        if (stored->has_value() && !(*stored)->Deleted && (*stored)->ModifiedTime == mtime &&
            (*stored)->Size == st.st_size)
          continue;
        expected.push_back(p.string());
      }
    };
    plain(root);
    ASSERT_EQ(expected.size(), root == root_ ? 7u : 2u);

    const size_t before = writer_->Written().size();
    ManualClock clock;
    CatchUpReport r = Make(clock)->catchUpScanAsync(root);
    EXPECT_EQ(r.scanned, files_seen);
    EXPECT_EQ(r.added, static_cast<int64_t>(expected.size()));
    const auto all = writer_->Written();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
  }
}

// A file whose record holds its time but another size changed too (written within the same
// millisecond, or its time put back by a tool).
TEST_F(CatchUpTest, SameTimeOtherSizeIsWritten) {
  Write("grown.txt", "one");
  ASSERT_TRUE(writer_->WriteFile(root_ + "/grown.txt").has_value());
  auto stored = repo_->Get(root_ + "/grown.txt");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  foundation::FileIndexRecord r = **stored;
  r.Size += 5;
  ASSERT_TRUE(repo_->Set(r).has_value());
  sampler_->Set(user(seconds(0), true));
  ManualClock clock;
  CatchUpReport rep = Make(clock)->catchUpScanAsync(root_);
  EXPECT_EQ(rep.added, 1);
  EXPECT_EQ((*repo_->Get(root_ + "/grown.txt"))->Size, 3);
}

// Records of files the walk no longer finds become tombstones: files gone from a folder it reads,
// and every record below a sub-folder that is gone, as one deletion each. What is still on disk
// (eligible or not), what is already a tombstone, and everything under a root that cannot be opened
// stay as they are.
TEST_F(CatchUpTest, RecordsOfGoneFilesAndFoldersBecomeTombstones) {
  for (const char* f : {"keep.txt", "gone.txt", "tool.exe", "sub/x.txt", "sub/deep/y.txt", "sub2/z.txt",
                        "other/w.txt", "old.txt"})
    Write(f, std::string("body of ") + f);
  for (const char* f : {"keep.txt", "gone.txt", "sub/x.txt", "sub/deep/y.txt", "sub2/z.txt", "other/w.txt", "old.txt"})
    ASSERT_TRUE(writer_->WriteFile(root_ + "/" + f).has_value()) << f;
  // A record for a file the rules would not write, and an earlier tombstone.
  foundation::FileIndexRecord exe = indexing::BuildFileRecord(root_ + "/tool.exe", 5, 1, 1, "");
  ASSERT_TRUE(repo_->Set(exe).has_value());
  ASSERT_TRUE(writer_->DeleteFile(root_ + "/old.txt").has_value());
  fs::remove(fs::path(root_) / "old.txt");
  fs::remove(fs::path(root_) / "gone.txt");
  fs::remove_all(fs::path(root_) / "sub");
  fs::remove(fs::path(root_) / "sub2" / "z.txt");  // its folder stays, empty
  const size_t deletes_before = writer_->Deleted().size();

  sampler_->Set(user(seconds(0), true));
  ManualClock clock;
  CatchUpReport r = Make(clock)->catchUpScanAsync(root_);
  EXPECT_EQ(r.removed, 3);
  EXPECT_EQ(r.added, 0);
  const auto deleted = writer_->Deleted();
  EXPECT_EQ(std::vector<std::string>(deleted.begin() + static_cast<std::ptrdiff_t>(deletes_before), deleted.end()),
            (std::vector<std::string>{root_ + "/gone.txt", root_ + "/sub (tree)", root_ + "/sub2/z.txt"}));
  auto state = [&](const std::string& f) -> std::string {
    auto rec = repo_->Get(root_ + "/" + f);
    if (!rec || !rec->has_value()) return "none";
    return (*rec)->Deleted ? "tombstone" : "live";
  };
  for (const char* f : {"gone.txt", "sub/x.txt", "sub/deep/y.txt", "sub2/z.txt", "old.txt"})
    EXPECT_EQ(state(f), "tombstone") << f;
  for (const char* f : {"keep.txt", "tool.exe", "other/w.txt"}) EXPECT_EQ(state(f), "live") << f;
  EXPECT_EQ(Count(Logs(), "tombstoned 3 records of files no longer on disk"), 1) << Logs();

  // A root that is not there (an unmounted drive, a folder removed whole): nothing under it goes.
  const std::string away = (data_ / "away").string();
  testing::WriteFile(fs::path(away) / "a.txt", "x");
  ASSERT_TRUE(writer_->WriteFile(away + "/a.txt").has_value());
  fs::remove_all(away);
  CatchUpReport none = Make(clock)->catchUpScanAsync(away);
  EXPECT_EQ(none.removed, 0);
  EXPECT_EQ((*repo_->Get(away + "/a.txt"))->Deleted, false);
}

// Tombstones count against the write budget like writes.
TEST_F(CatchUpTest, TombstonesShareTheWriteBudget) {
  CatchUpOptions o;
  o.write_budget = 30;
  o.rewait_pause = Duration::zero();  // the manual clock never ends a pause
  for (int i = 0; i < 50; ++i) {
    const std::string f = fmt::format("g{:02}.txt", i);
    Write(f);
    ASSERT_TRUE(writer_->WriteFile(root_ + "/" + f).has_value());
    fs::remove(fs::path(root_) / f);
  }
  sampler_->Set(user(seconds(0), true));
  ManualClock clock;
  CatchUpReport r = Make(clock, o)->catchUpScanAsync(root_, Context::Background(), CatchUpMode::kAtOnce);
  EXPECT_EQ(r.removed, 30);
  EXPECT_TRUE(r.budget_spent);
}

// After an unclean stop the scan does not wait for the user, nor between groups of writes.
TEST_F(CatchUpTest, AtOnceRunsWhileTheUserIsActive) {
  for (int i = 0; i < 45; ++i) Write(fmt::format("f{:02}.txt", i));
  sampler_->Set(user(seconds(1), false));
  ManualClock clock;
  CatchUpOptions o;
  o.rewait_pause = Duration::zero();
  CatchUpReport r = Make(clock, o)->catchUpScanAsync(root_, Context::Background(), CatchUpMode::kAtOnce);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.added, 45);
  EXPECT_FALSE(r.budget_spent);
  const std::string logs = Logs();
  EXPECT_EQ(Count(logs, "waiting for idle"), 0) << logs;
  EXPECT_EQ(Count(logs, "runs at once: the last run did not end cleanly"), 1) << logs;
  // A watcher that is not running refuses it, as it does the idle scan.
  running_ = false;
  EXPECT_FALSE(Make(clock)->catchUpScanAsync(root_, Context::Background(), CatchUpMode::kAtOnce).ran);
}

TEST_F(CatchUpTest, ExcludedFoldersAreNotEntered) {
  for (const char* dir : {"AppData", "$Recycle.Bin", "Program Files", "node_modules", ".git", "logs", "keep"})
    Write(std::string(dir) + "/a.txt");
  filter_->SetCustomRules({"*skipme*"});
  Write("skipme/b.txt");
  sampler_->Set(user(seconds(0), true));
  ManualClock clock;
  CatchUpReport r = Make(clock)->catchUpScanAsync(root_ + "/");
  EXPECT_EQ(r.root, root_);
  EXPECT_EQ(r.scanned, 1);
  EXPECT_EQ(writer_->Written(), std::vector<std::string>{root_ + "/keep/a.txt"});
}

TEST_F(CatchUpTest, StopsAtTheWriteBudget) {
  for (int i = 0; i < 2100; ++i) Write(fmt::format("d{}/f{:04}.txt", i / 500, i));
  sampler_->Set(user(seconds(0), true));
  CatchUpReport r = Make(RealClock())->catchUpScanAsync(root_);  // 100 real pauses of 20 ms
  EXPECT_EQ(r.added, 2000);
  EXPECT_EQ(r.scanned, 2000);
  EXPECT_EQ(writer_->Written().size(), 2000u);
  EXPECT_EQ(Count(Logs(), "scanned=2000 added=2000"), 1);
}

TEST_F(CatchUpTest, ActiveUserWaitsUntilIdleForTwoMinutes) {
  Write("a.txt");
  sampler_->Set(user(seconds(30), false));
  ManualClock clock;
  auto scan = Make(clock);
  auto done = std::async(std::launch::async, [&] { return scan->catchUpScanAsync(root_); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(seconds(15));
  }
  EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout);
  sampler_->Set(user(seconds(120), false));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(15));
  CatchUpReport r = done.get();
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(Count(Logs(), "[WatcherService] catch-up scan waiting for idle (user idle >= 2m0s or screen locked)"), 1);
}

TEST_F(CatchUpTest, UnknownActivityCountsAsIdleAtTheEighthPoll) {
  for (bool valid : {false, true}) {  // invalid snapshots, and valid ones that cannot tell about the user
    indexing::Snapshot s;
    s.Valid = valid;
    sampler_->Set(s);
    ManualClock clock;
    auto scan = Make(clock);
    auto done = std::async(std::launch::async, [&] { return scan->waitForIdle(); });
    for (int poll = 1; poll < 8; ++poll) {
      ASSERT_TRUE(clock.WaitForTimers(1)) << poll;
      EXPECT_EQ(done.wait_for(milliseconds(1)), std::future_status::timeout);
      clock.Advance(seconds(15));
    }
    EXPECT_TRUE(done.get());  // the 8th poll
  }
}

TEST_F(CatchUpTest, SecondScanOfARunningRootIsRefused) {
  Write("a.txt");
  sampler_->Set(user(seconds(0), false));
  ManualClock clock;
  auto scan = Make(clock);
  auto first = std::async(std::launch::async, [&] { return scan->catchUpScanAsync(root_); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(scan->IsScanning(root_));
  CatchUpReport second = scan->catchUpScanAsync(root_ + "//");
  EXPECT_FALSE(second.ran);
  sampler_->Set(user(seconds(0), true));
  clock.Advance(seconds(15));
  EXPECT_TRUE(first.get().ran);
  EXPECT_FALSE(scan->IsScanning(root_));
  EXPECT_EQ(writer_->Written().size(), 1u);
}

TEST_F(CatchUpTest, StopDuringTheWaitEndsQuietly) {
  Write("a.txt");
  sampler_->Set(user(seconds(0), false));
  ManualClock clock;
  auto scan = Make(clock);
  {  // the watcher stops: noticed at the next poll
    auto done = std::async(std::launch::async, [&] { return scan->catchUpScanAsync(root_); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    running_ = false;
    clock.Advance(seconds(15));
    EXPECT_FALSE(done.get().ran);
  }
  running_ = true;
  {  // the service's context ends: the wait ends at once
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return scan->catchUpScanAsync(root_, ctx); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    cancel();
    EXPECT_FALSE(done.get().ran);
  }
  EXPECT_TRUE(writer_->Written().empty());
  EXPECT_EQ(Count(Logs(), "catch-up scan finished"), 0);
}

TEST_F(CatchUpTest, RefusedWithoutWriterOrForBlankRoot) {
  sampler_->Set(user(seconds(0), true));
  ManualClock clock;
  EXPECT_FALSE(Make(clock)->catchUpScanAsync("   ").ran);
  CatchUpDeps d;
  d.store = repo_;
  CatchUpScanner none(d, {}, clock);
  EXPECT_FALSE(none.catchUpScanAsync(root_).ran);
  EXPECT_FALSE(none.waitForIdle());  // no sampler
  EXPECT_EQ(sampler_->starts, 0);
}

}  // namespace
}  // namespace pelora::indexing
