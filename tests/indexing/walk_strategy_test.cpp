// The bulk walk strategies on real temporary trees, storing into a real key-value store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/text.h"
#include "indexing/walk/index_strategy.h"
#include "storage/database/db.h"
#include "storage/repository/index_repo.h"
#include "support/permissions_bind.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
using foundation::FileIndexRecord;
using testing::TempDir;
using testing::WriteFile;

// A store over a real repository that counts its calls and can be told to fail.
class CountingStore final : public RecordStore {
 public:
  explicit CountingStore(std::shared_ptr<storage::IndexRepo> repo) : repo_(std::move(repo)) {}
  Status BatchInsert(std::vector<FileIndexRecord>& records) override {
    std::lock_guard lock(mu_);
    sizes.push_back(records.size());
    if (fail_calls > 0) {
      --fail_calls;
      return Fail("disk full");
    }
    if (fail_always || static_cast<int>(sizes.size()) == fail_on_call) return Fail("disk full");
    TRY(repo_->BatchInsert(records, nullptr, false, ahead_));
    stored_records.fetch_add(static_cast<int64_t>(records.size()));
    return Ok();
  }
  // With `prepare`, full buffers are made ready ahead: each must reach the store as it was made
  // ready (the same buffer, the same records), else `stale` counts it.
  std::unique_ptr<Ahead> Prepare(std::vector<FileIndexRecord>& records) override {
    if (!prepare) return nullptr;
    auto out = std::make_unique<Made>();
    out->data = records.data();
    for (const auto& r : records) out->paths.push_back(r.Path);
    out->insert = repo_->Prepare(records);
    return out;
  }
  Status BatchInsert(std::vector<FileIndexRecord>& records, std::unique_ptr<Ahead> ahead) override {
    auto* made = dynamic_cast<Made*>(ahead.get());
    if (made == nullptr) return BatchInsert(records);
    std::vector<std::string> paths;
    for (const auto& r : records) paths.push_back(r.Path);
    if (made->data != records.data() || made->paths != paths) stale.fetch_add(1);
    prepared_stores.fetch_add(1);
    ahead_ = &made->insert;
    Status st = BatchInsert(records);
    ahead_ = nullptr;
    return st;
  }
  bool prepare = false;
  std::atomic<int> prepared_stores{0}, stale{0};
  std::mutex mu_;
  std::vector<size_t> sizes;
  int fail_calls = 0;
  int fail_on_call = 0;  // the one call (counted from 1) that fails
  bool fail_always = false;
  std::atomic<int64_t> stored_records{0};

 private:
  struct Made final : Ahead {
    const FileIndexRecord* data = nullptr;
    std::vector<std::string> paths;
    storage::PreparedInsert insert;
  };
  std::shared_ptr<storage::IndexRepo> repo_;
  // What was made ready for the store under way on this thread, for the plain BatchInsert it calls.
  thread_local static inline storage::PreparedInsert* ahead_ = nullptr;
};

// A fresh store in `dir` with its repository and a counting store over it.
struct OpenedStore {
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<storage::IndexRepo> repo;
  std::shared_ptr<CountingStore> store;
};
OpenedStore openStore(const fs::path& dir) {
  auto opened = storage::DB::NewDB((dir / "pebble.db").string());
  EXPECT_TRUE(opened) << opened.error().Text();
  if (!opened) return {};
  OpenedStore out;
  out.db = std::shared_ptr<storage::DB>(std::move(*opened));
  out.repo = std::make_shared<storage::IndexRepo>(out.db);
  out.store = std::make_shared<CountingStore>(out.repo);
  return out;
}

class WalkStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openStore(data_.path());
    ASSERT_TRUE(opened.db);
    db_ = opened.db;
    repo_ = opened.repo;
    store_ = opened.store;
    logger_ = foundation::Logger::NewLoggerWithDir((data_ / "logs").string());
  }
  void TearDown() override { (void)db_->Close(); }

  std::map<std::string, FileIndexRecord> stored() {
    std::map<std::string, FileIndexRecord> out;
    EXPECT_TRUE(repo_->IterateAll([&](const FileIndexRecord& r) -> Status {
      out[r.Path] = r;
      return Ok();
    }));
    return out;
  }

  std::string root(const std::string& rel = "") const {
    return rel.empty() ? tree_.str() : (tree_ / rel).string();
  }
  void file(const std::string& rel, const std::string& content = "x") { WriteFile(tree_ / rel, content); }
  void manyFiles(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) file(dir + "/f" + std::to_string(10000 + i) + ".txt");
  }

  RecursiveIndexStrategy recursive() { return RecursiveIndexStrategy(store_, logger_, true); }

  TempDir data_;
  TempDir tree_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<foundation::Logger> logger_;
};

TEST_F(WalkStrategyTest, FolderAndFileRulesOnARealTree) {
  file("work/Node_Modules/x.js");
  file("Users/u/AppData/Roaming/a.txt");
  file("a/b/c/Resources/x.png");
  file("a/b/resources/x.png");
  file("Tools/App/resources/app/main.js");
  file("go/pkg/mod/m.go");
  file(".git/config");
  file("docs/Thumbs.db");
  file("docs/.DS_Store");
  file("docs/notes.LOG");
  file("docs/x.tmp");
  file("docs/README");
  file("docs/报告 2024.DOCX", "内容");
  file("docs/empty.txt", "");
  {
    // A sparse file of 5 GiB: recorded with its full size.
    const std::string big = root("docs/disk.img");
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
    ::close(fd);
  }
  fs::create_directories(tree_ / "emptydir");

  ProgressHandler no_progress;
  auto s = recursive();
  auto out = s.ExecuteStream(Context::Background(), "path", root(), {}, no_progress);
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_TRUE(out.result.Success);
  EXPECT_EQ(out.result.IndexedDrives, 0);
  ASSERT_TRUE(out.result.FailedDrives.has_value());
  EXPECT_TRUE(out.result.FailedDrives->empty());

  auto recs = stored();
  std::set<std::string> paths;
  for (auto& [p, r] : recs) paths.insert(p);
  const std::set<std::string> want = {
      root("a/b/resources/x.png"), root("docs/Thumbs.db"),  root("docs/README"),
      root("docs/报告 2024.DOCX"),  root("docs/empty.txt"), root("docs/disk.img"),
  };
  EXPECT_EQ(paths, want);
  EXPECT_EQ(out.result.IndexedFiles, 6);

  const auto& thumbs = recs[root("docs/Thumbs.db")];
  EXPECT_EQ(thumbs.Extension, ".db");
  EXPECT_EQ(recs[root("docs/README")].Extension, "");
  const auto& doc = recs[root("docs/报告 2024.DOCX")];
  EXPECT_EQ(doc.Name, "报告 2024.DOCX");
  EXPECT_EQ(doc.LowerName, "报告 2024.docx");
  EXPECT_EQ(doc.LowerPath, text::ToLower(root("docs/")) + "报告 2024.docx");
  EXPECT_EQ(doc.Extension, ".docx");
  EXPECT_EQ(doc.Size, 6);
  EXPECT_EQ(doc.FileType, "file");
  EXPECT_EQ(doc.Attributes, 0u);
  EXPECT_EQ(doc.Drive, "");
  EXPECT_EQ(doc.VolumeSerial, "");
  EXPECT_GT(doc.ModifiedTime, 0);
  EXPECT_EQ(doc.CreatedTime, doc.ModifiedTime);
  EXPECT_GT(doc.IndexedAt, 0);
  EXPECT_EQ(recs[root("docs/empty.txt")].Size, 0);
  const auto& big = recs[root("docs/disk.img")];
  EXPECT_EQ(big.Size, 5LL << 30);
  EXPECT_EQ(big.CreatedTime, big.ModifiedTime);
  EXPECT_EQ(big.VolumeSerial, "");
}

TEST_F(WalkStrategyTest, LinksAreRecordedNeverFollowed) {
  TempDir outside;
  WriteFile(outside / "secret/plan.txt", "x");
  file("docs/a.txt");
  fs::create_directory_symlink(outside.path() / "secret", tree_ / "docs/to-outside");
  fs::create_directory_symlink(tree_.path(), tree_ / "docs/loop");
  fs::create_symlink(tree_ / "docs/a.txt", tree_ / "docs/a-link.txt");

  auto s = recursive();
  auto out = s.ExecuteStream(Context::Background(), "path", root(), {}, {});
  ASSERT_FALSE(out.error);
  auto recs = stored();
  std::set<std::string> paths;
  for (auto& [p, r] : recs) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{root("docs/a.txt"), root("docs/to-outside"), root("docs/loop"),
                                          root("docs/a-link.txt")}));
  EXPECT_EQ(recs[root("docs/to-outside")].FileType, "file");
}

TEST_F(WalkStrategyTest, UnreadableFoldersArePassedOver) {
  file("open/a.txt");
  file("closed/b.txt");
  fs::permissions(tree_ / "closed", fs::perms::none);
  auto s = recursive();
  bool bound = true;
  auto out = [&] {
    pelora::testing::PermissionsBindThisThread bind;
    bound = bind.Binding();
    return s.ExecuteStream(Context::Background(), "path", root(), {}, {});
  }();
  fs::permissions(tree_ / "closed", fs::perms::owner_all);
  ASSERT_TRUE(bound) << "could not take the permission override away from the superuser";
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result.IndexedFiles, 1);
  EXPECT_TRUE(out.result.FailedDrives->empty());
}

TEST_F(WalkStrategyTest, PathScopeWithTwoRootsStoresBoth) {
  file("A/one.txt");
  file("A/sub/two.txt");
  file("B/three.txt");
  file("C/not-asked.txt");
  auto s = recursive();
  auto out = s.ExecuteStream(Context::Background(), "path", root("A") + " ; " + root("B") + ";", {}, {});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result.IndexedFiles, 3);
  auto recs = stored();
  EXPECT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs.count(root("B/three.txt")));
  EXPECT_FALSE(recs.count(root("C/not-asked.txt")));
}

TEST_F(WalkStrategyTest, ApplicationDataInTheHomeFolderIsNotWalkedUnlessChosen) {
  file("home/.cache/x.txt");
  file("home/.local/share/y.txt");
  file("home/Documents/.notes/z.txt");
  file("home/Documents/a.txt");
  const std::string home = root("home");
  ::setenv("HOME", home.c_str(), 1);
  auto s = recursive();
  ASSERT_FALSE(s.ExecuteStream(Context::Background(), "path", home, {}, {}).error);
  auto recs = stored();
  EXPECT_FALSE(recs.count(root("home/.cache/x.txt")));
  EXPECT_FALSE(recs.count(root("home/.local/share/y.txt")));
  EXPECT_TRUE(recs.count(root("home/Documents/.notes/z.txt")));
  EXPECT_TRUE(recs.count(root("home/Documents/a.txt")));
  // Chosen as a root, such a folder is walked.
  ASSERT_FALSE(s.ExecuteStream(Context::Background(), "path", root("home/.local/share"), {}, {}).error);
  EXPECT_TRUE(stored().count(root("home/.local/share/y.txt")));
}

TEST_F(WalkStrategyTest, EmptyMissingAndSkippedRootsGiveNothingAndNoFailure) {
  file("node_modules/x.js");
  struct Case {
    const char* scope;
    std::string path;
  };
  const Case cases[] = {
      {"drive", ""},
      {"path", root("does-not-exist")},
      {"path", root("node_modules")},  // a root whose own name is a skip name
      {"unknown", root()},
  };
  for (const auto& c : cases) {
    auto s = recursive();
    auto out = s.ExecuteStream(Context::Background(), c.scope, c.path, {}, {});
    EXPECT_FALSE(out.error) << c.path;
    EXPECT_TRUE(out.result.Success) << c.path;
    EXPECT_EQ(out.result.IndexedFiles, 0) << c.path;
    EXPECT_TRUE(out.result.FailedDrives->empty()) << c.path;
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(WalkStrategyTest, RecordsAreStoredFiveHundredAtATime) {
  manyFiles("many", 1234);
  std::vector<std::pair<int64_t, int64_t>> progress;
  int64_t handed = 0;
  auto s = recursive();
  auto out = s.ExecuteStream(
      Context::Background(), "path", root(),
      [&](const FileIndexRecord&) -> Status {
        ++handed;
        return Ok();
      },
      [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ASSERT_FALSE(out.error);
  EXPECT_EQ(store_->sizes, (std::vector<size_t>{500, 500, 234}));
  EXPECT_EQ(handed, 1234);
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1000, 0}}));
  EXPECT_EQ(stored().size(), 1234u);
}

// The walk builds each record into one that held another before (its buffer is reused from batch
// to batch): every stored record is exactly the one a fresh build gives, whatever came before it —
// long names after short ones and back, other folders, other extensions, empty files.
TEST_F(WalkStrategyTest, RecordsBuiltIntoReusedOnesEqualFreshOnes) {
  const std::vector<std::string> names = {"a", "报告 2024 年度总结 final version.DOCX", "Readme", "x.TXT",
                                          "A Much Longer Latin Name Than Fits Inline.pdf", "合同.md", "noext"};
  int n = 0;
  for (const char* dir : {"one", "Two/深 层/Three", "four/Five"})
    for (int i = 0; i < 430; ++i, ++n) file(std::string(dir) + "/" + std::to_string(i) + names[n % names.size()],
                                            std::string(static_cast<size_t>(n % 3), 'x'));
  // What a fresh record per file gives: the records as the handler saw them, copied one by one.
  std::map<std::string, FileIndexRecord> fresh;
  ASSERT_TRUE(walkPathStream(Context::Background(), root(), false, RealClock(), [&](const FileIndexRecord& r) -> Status {
                fresh[r.Path] = r;
                return Ok();
              }, {}).status);
  ASSERT_EQ(fresh.size(), 1290u);
  StrategyOptions opts;
  opts.drives = [&] { return std::vector<std::string>{root("one"), root("Two"), root("four")}; };
  for (int parallel = 0; parallel < 3; ++parallel) {
    SCOPED_TRACE(parallel);
    ASSERT_TRUE(repo_->DeleteAll());
    store_->sizes.clear();
    std::map<std::string, FileIndexRecord> handed;
    std::mutex mu;
    std::unique_ptr<IndexStrategy> s;
    if (parallel)
      s = std::make_unique<ParallelIndexStrategy>(parallel == 1 ? 1 : 3, store_, logger_, opts);
    else
      s = std::make_unique<RecursiveIndexStrategy>(store_, logger_, true, opts);
    auto out = s->ExecuteStream(Context::Background(), "all", "", [&](const FileIndexRecord& r) -> Status {
      std::lock_guard lock(mu);
      handed[r.Path] = r;
      return Ok();
    }, {});
    ASSERT_FALSE(out.error);
    // Every drive is stored from a buffer of its own, also where one walker takes them all.
    if (parallel) {
      EXPECT_EQ(store_->sizes, (std::vector<size_t>{430, 430, 430}));
    }
    auto got = stored();
    ASSERT_EQ(got.size(), fresh.size());
    ASSERT_EQ(handed.size(), fresh.size());
    for (const auto& [path, want] : fresh) {
      FileIndexRecord g = got.at(path), h = handed.at(path);
      // Stamped when built; all else must match.
      g.IndexedAt = h.IndexedAt = want.IndexedAt;
      EXPECT_EQ(g, want) << path;
      EXPECT_EQ(h, want) << path;
    }
  }
}

TEST_F(WalkStrategyTest, ProgressIsCountedPerRootInOrder) {
  manyFiles("A", 2100);
  manyFiles("B", 1000);
  std::vector<int64_t> progress;
  auto s = recursive();
  auto out = s.ExecuteStream(Context::Background(), "path", root("A") + ";" + root("B"), {},
                             [&](int64_t done, int64_t) { progress.push_back(done); });
  ASSERT_FALSE(out.error);
  EXPECT_EQ(progress, (std::vector<int64_t>{1000, 2000, 1000}));
  EXPECT_EQ(out.result.IndexedFiles, 3100);
}

TEST_F(WalkStrategyTest, WithoutBatchModeRecordsOnlyReachTheHandler) {
  manyFiles("x", 20);
  RecursiveIndexStrategy s(store_, nullptr, true);  // no logger: no batch mode
  int64_t handed = 0;
  auto out = s.ExecuteStream(Context::Background(), "path", root(), [&](const FileIndexRecord&) -> Status {
    ++handed;
    return Ok();
  }, {});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(handed, 20);
  EXPECT_TRUE(store_->sizes.empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(WalkStrategyTest, ARecordHandlerErrorFailsThatRootOnly) {
  file("A/a.txt");
  file("B/b.txt");
  auto s = RecursiveIndexStrategy(nullptr, nullptr, false);
  auto out = s.ExecuteStream(Context::Background(), "path", root("A") + ";" + root("B"),
                             [&](const FileIndexRecord& r) -> Status {
                               if (r.Name == "a.txt") return Fail("handler refused");
                               return Ok();
                             },
                             {});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result.FailedDrives, (std::vector<std::string>{root("A")}));
  EXPECT_EQ(out.result.IndexedFiles, 1);
}

TEST_F(WalkStrategyTest, RecursiveStoreFailureFailsTheRootAndKeepsItsRecords) {
  manyFiles("A", 600);
  manyFiles("B", 10);
  store_->fail_calls = 1;  // the first full buffer of A fails, the retry after A succeeds
  auto s = recursive();
  auto out = s.ExecuteStream(Context::Background(), "path", root("A") + ";" + root("B"), {}, {});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result.FailedDrives, (std::vector<std::string>{root("A")}));
  EXPECT_EQ(stored().size(), 500u + 10u);  // nothing of what was buffered is lost

  // A store that keeps failing ends the run with its error.
  store_->fail_always = true;
  auto again = s.ExecuteStream(Context::Background(), "path", root("B"), {}, {});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->Text(), "disk full");
  EXPECT_FALSE(again.result.Success);
}

TEST_F(WalkStrategyTest, CancelledRecursiveWalkLeavesItsLastBufferUnstored) {
  manyFiles("A", 1200);
  auto [ctx, cancel] = WithCancel(Context::Background());
  int64_t handed = 0;
  auto s = recursive();
  auto out = s.ExecuteStream(ctx, "path", root(), [&](const FileIndexRecord&) -> Status {
    if (++handed == 700) cancel();
    return Ok();
  }, {});
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(Is(*out.error, ContextCanceled()));
  EXPECT_FALSE(out.result.Success);
  EXPECT_EQ(stored().size(), 500u);
}

TEST_F(WalkStrategyTest, ExpiredDeadlineEndsTheRunBeforeTheFirstDrive) {
  file("A/a.txt");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(0));
  StrategyOptions opts;
  opts.drives = [&] { return std::vector<std::string>{root("A")}; };
  for (int parallel = 0; parallel < 2; ++parallel) {
    std::unique_ptr<IndexStrategy> s;
    if (parallel)
      s = std::make_unique<ParallelIndexStrategy>(4, store_, logger_, opts);
    else
      s = std::make_unique<RecursiveIndexStrategy>(store_, logger_, true, opts);
    auto out = s->ExecuteStream(ctx, "all", "", {}, {});
    ASSERT_TRUE(out.error) << s->GetName();
    EXPECT_TRUE(Is(*out.error, ContextDeadlineExceeded())) << s->GetName();
    EXPECT_FALSE(out.result.Success);
    EXPECT_EQ(out.result.IndexedFiles, 0);
  }
  EXPECT_TRUE(store_->sizes.empty());
}

TEST_F(WalkStrategyTest, ScopeAllWalksEveryDriveWithEitherStrategy) {
  // Drive roots are volume roots: their own names are never a skip rule.
  manyFiles("Windows", 700);
  manyFiles("D2", 800);
  file("D2/node_modules/x.js");
  StrategyOptions opts;
  opts.drives = [&] { return std::vector<std::string>{root("Windows"), root("D2"), root("gone")}; };
  for (int workers : {1, 4}) {
    for (int parallel = 0; parallel < 2; ++parallel) {
      ASSERT_TRUE(repo_->DeleteAll());
      std::atomic<int64_t> handed{0};
      std::mutex mu;
      std::vector<int64_t> progress;
      std::unique_ptr<IndexStrategy> s;
      if (parallel)
        s = std::make_unique<ParallelIndexStrategy>(workers, store_, logger_, opts);
      else
        s = std::make_unique<RecursiveIndexStrategy>(store_, logger_, true, opts);
      auto out = s->ExecuteStream(
          Context::Background(), "all", "",
          [&](const FileIndexRecord&) -> Status {
            handed.fetch_add(1);
            return Ok();
          },
          [&](int64_t done, int64_t) {
            std::lock_guard lock(mu);
            progress.push_back(done);
          });
      ASSERT_FALSE(out.error) << s->GetName();
      EXPECT_TRUE(out.result.Success);
      EXPECT_EQ(out.result.IndexedDrives, 3);
      EXPECT_EQ(out.result.IndexedFiles, 1500) << s->GetName();
      EXPECT_TRUE(out.result.FailedDrives->empty());
      EXPECT_EQ(handed.load(), 1500);
      EXPECT_EQ(stored().size(), 1500u);
      if (parallel) {
        EXPECT_EQ(progress, (std::vector<int64_t>{1000}));  // one count over all drives
      } else {
        EXPECT_TRUE(progress.empty());  // per drive: neither reaches 1000
      }
    }
  }
}

// The threads of this process, from /proc.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(WalkStrategyTest, ParallelWalkOfManyRootsKeepsToItsWorkerCount) {
  // Thousands of top-level folders walked as drives must not start a thread each.
  std::vector<std::string> drives;
  for (int i = 0; i < 300; ++i) {
    const std::string d = "top" + std::to_string(i);
    file(d + "/a.txt");
    drives.push_back(root(d));
  }
  StrategyOptions opts;
  opts.drives = [&] { return drives; };
  const int before = threadCount();
  std::atomic<int> most{0};
  ParallelIndexStrategy s(3, store_, logger_, opts);
  auto out = s.ExecuteStream(Context::Background(), "all", "", [&](const FileIndexRecord&) -> Status {
    int now = threadCount();
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return Ok();
  }, {});
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.result.IndexedFiles, 300);
  EXPECT_EQ(stored().size(), 300u);
  EXPECT_LE(most.load(), before + 3);
}

TEST_F(WalkStrategyTest, ParallelStoreFailureFailsTheRun) {
  manyFiles("D1", 600);
  manyFiles("D2", 30);
  StrategyOptions opts;
  opts.drives = [&] { return std::vector<std::string>{root("D1"), root("D2")}; };
  store_->fail_always = true;
  ParallelIndexStrategy s(2, store_, logger_, opts);
  auto out = s.ExecuteStream(Context::Background(), "all", "", {}, {});
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(out.result.Success);
  // D1: its full buffer and the retry after the walk; D2: the store after the walk.
  EXPECT_EQ(out.error->Text(), "3 record batches failed to store: disk full");
  EXPECT_EQ(out.result.FailedDrives, (std::vector<std::string>{root("D1"), root("D2")}));
}

// One walker takes both drives: the records of a drive whose last store failed go with that drive,
// never into the next drive's store.
TEST_F(WalkStrategyTest, AFailedDrivesRecordsDoNotReachTheNextDrivesStore) {
  manyFiles("D1", 30);
  manyFiles("D2", 40);
  StrategyOptions opts;
  opts.drives = [&] { return std::vector<std::string>{root("D1"), root("D2")}; };
  store_->fail_calls = 1;
  ParallelIndexStrategy s(1, store_, logger_, opts);
  auto out = s.ExecuteStream(Context::Background(), "all", "", {}, {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text(), "1 record batches failed to store: disk full");
  EXPECT_EQ(out.result.FailedDrives, (std::vector<std::string>{root("D1")}));
  EXPECT_EQ(store_->sizes, (std::vector<size_t>{30, 40}));
  const auto got = stored();
  EXPECT_EQ(got.size(), 40u);
  for (const auto& [path, r] : got) EXPECT_TRUE(path.starts_with(root("D2"))) << path;
}

TEST_F(WalkStrategyTest, CancelledParallelWalkStoresWhatItBuffered) {
  manyFiles("D1", 1200);
  StrategyOptions opts;
  opts.drives = [&] { return std::vector<std::string>{root("D1")}; };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int64_t> handed{0};
  ParallelIndexStrategy s(4, store_, logger_, opts);
  auto out = s.ExecuteStream(ctx, "all", "", [&](const FileIndexRecord&) -> Status {
    if (handed.fetch_add(1) + 1 == 700) cancel();
    return Ok();
  }, {});
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(Is(*out.error, ContextCanceled()));
  EXPECT_FALSE(out.result.Success);
  EXPECT_EQ(stored().size(), 700u);
}

// A parallel walker stores a full buffer while it lists the next files; what the handler and the
// store see stays as when each store is waited for: the record that fills a buffer, and the ones
// after it, reach the handler only once that buffer is stored, and an error drops what was listed
// ahead of it.
TEST_F(WalkStrategyTest, ParallelStoresBehindTheWalkKeepTheOrderOfStoresInTurn) {
  manyFiles("D1", 1200);
  struct Case {
    const char* name;
    int fail_on_call;
    int64_t handler_fails_at;
    int64_t handed;
    size_t stored;
    std::vector<size_t> sizes;
    const char* error;  // "" when the run succeeds
  };
  const std::vector<Case> cases = {
      {"every store succeeds", 0, 0, 1200, 1200, {500, 500, 200}, ""},
      // The second buffer fails as the 1000th file fills it: the walk ends there, and that buffer
      // goes in again after the walk.
      {"the second store fails", 2, 0, 999, 1000, {500, 500, 500}, "1 record batches failed to store: disk full"},
      {"the first store fails", 1, 0, 499, 500, {500, 500}, "1 record batches failed to store: disk full"},
      // A handler's error ends the drive's walk with the record it was handed kept.
      {"the handler fails at 700", 0, 700, 700, 700, {500, 200}, ""},
      {"the handler fails at 500", 0, 500, 500, 500, {500}, ""},
  };
  // Made ready ahead by the walker or not, the stores and what the handler sees are the same.
  for (const bool prepare : {false, true}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(prepare ? ", made ready ahead" : ""));
    TempDir data;
    const OpenedStore opened = openStore(data.path());
    ASSERT_TRUE(opened.db);
    const auto& [db, repo, store] = opened;
    store->fail_on_call = c.fail_on_call;
    store->prepare = prepare;
    StrategyOptions opts;
    opts.drives = [&] { return std::vector<std::string>{root("D1")}; };
    ParallelIndexStrategy s(2, store, logger_, opts);
    std::atomic<int64_t> handed{0};
    std::atomic<int64_t> out_of_order{0};
    auto out = s.ExecuteStream(Context::Background(), "all", "", [&](const FileIndexRecord&) -> Status {
      const int64_t n = handed.fetch_add(1) + 1;
      // Stored so far: every buffer filled up to this record, none after it.
      if (store->stored_records.load() != (n / 500) * 500 && c.fail_on_call == 0) out_of_order.fetch_add(1);
      if (n == c.handler_fails_at) return Fail("handler refused");
      return Ok();
    }, {});
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(handed.load(), c.handed);
    EXPECT_EQ(store->sizes, c.sizes);
    size_t n = 0;
    EXPECT_TRUE(repo->IterateAll([&](const FileIndexRecord&) -> Status {
      ++n;
      return Ok();
    }));
    EXPECT_EQ(n, c.stored);
    EXPECT_EQ(store->stale.load(), 0);
    // Every full buffer is made ready, the rest after a walk is not; a retried buffer goes in plainly.
    const auto full = std::count(c.sizes.begin(), c.sizes.end(), 500u) - (c.fail_on_call > 0 ? 1 : 0);
    EXPECT_EQ(store->prepared_stores.load(), prepare ? full : 0);
    if (*c.error) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->Text(), c.error);
    } else {
      EXPECT_FALSE(out.error) << out.error->Text();
    }
    (void)db->Close();
  }
  }
}

// The store after a drive's walk goes on behind the next drive's walk; its failure is still that
// drive's, the last drive's included.
TEST_F(WalkStrategyTest, AStoreBehindTheNextDrivesWalkFailsItsOwnDrive) {
  for (const char* d : {"D1", "D2", "D3"}) manyFiles(d, 300);
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    TempDir data;
    const OpenedStore opened = openStore(data.path());
    ASSERT_TRUE(opened.db);
    const auto& [db, repo, store] = opened;
    store->fail_on_call = failing;
    StrategyOptions opts;
    const std::vector<std::string> drives = {root("D1"), root("D2"), root("D3")};
    opts.drives = [&] { return drives; };
    ParallelIndexStrategy s(1, store, logger_, opts);
    std::atomic<int64_t> handed{0};
    auto out = s.ExecuteStream(Context::Background(), "all", "", [&](const FileIndexRecord&) -> Status {
      handed.fetch_add(1);
      return Ok();
    }, {});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Text(), "1 record batches failed to store: disk full");
    EXPECT_EQ(out.result.FailedDrives, (std::vector<std::string>{drives[failing - 1]}));
    EXPECT_EQ(out.result.IndexedFiles, 900);
    EXPECT_EQ(handed.load(), 900);
    EXPECT_EQ(store->sizes, (std::vector<size_t>{300, 300, 300}));
    std::map<std::string, int> per_drive;
    EXPECT_TRUE(repo->IterateAll([&](const FileIndexRecord& r) -> Status {
      ++per_drive[fs::path(r.Path).parent_path().string()];
      return Ok();
    }));
    std::map<std::string, int> want;
    for (int d = 0; d < 3; ++d)
      if (d != failing - 1) want[drives[d]] = 300;
    EXPECT_EQ(per_drive, want);
    (void)db->Close();
  }
}

TEST_F(WalkStrategyTest, ParallelPathScopeRunsTheRecursiveWalk) {
  manyFiles("A", 510);
  ParallelIndexStrategy s(4, store_, logger_);
  EXPECT_EQ(s.GetName(), "parallel");
  auto out = s.ExecuteStream(Context::Background(), "path", root("A"), {}, {});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result.IndexedFiles, 510);
  EXPECT_EQ(store_->sizes, (std::vector<size_t>{500, 10}));
}

}  // namespace
}  // namespace pelora::indexing
