// The watcher service over a real store, real settings and the real directory watcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "indexing/file_source/metadata_writer.h"
#include "indexing/watcher_service/watcher_service.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "support/eventually.h"
#include "support/fixed_sampler.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own database in a temp directory, shared by the index records, the search
// store and the settings, and a service built by Make. A test puts roots into "watcher_paths" or
// calls AddWatch, drains the background work with WaitBackgroundTasks, then checks records,
// settings and log text.
class WatcherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::IndexRepo>(db_);
    search_ = std::make_shared<storage::SearchRepo>(db_);
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_));
    logger_ = foundation::Logger::NewLoggerWithDir((data_ / "logs").string());
    root_ = (data_ / "root").string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The service goes before the database is closed, because it works through repositories over
    // db_. db_ is still null when opening the database failed in SetUp, hence the check.
    svc_.reset();
    if (db_) (void)db_->Close();
  }

  // Builds the service without starting it. With user_away false a catch-up waits for idle; true
  // lets it run through. A second call constructs the new service before the assignment destroys
  // the old one, and references from the earlier call dangle afterwards.
  WatcherService& Make(bool user_away = false, size_t walk_limit = 50000, bool at_once = false) {
    WatcherServiceOptions o;
    o.catch_up_at_once = at_once;
    o.app_data_root = (data_ / "appdata").string();
    o.populate_walk_limit = walk_limit;
    // Captured by value, since the service keeps this factory after Make has returned.
    o.new_sampler = [user_away] {
      return std::make_shared<testing::FixedSampler>(testing::UserPresent(user_away));
    };
    o.batch_store = indexing::NewRecordBatchStore(db_);
    svc_ = std::make_unique<WatcherService>(config_, repo_, search_, std::make_shared<storage::IndexGeneration>(),
                                            logger_, o);
    return *svc_;
  }
  std::vector<std::string> SettingPaths() {
    auto v = config_->Get("watcher_paths");
    return v->get<std::vector<std::string>>();
  }
  // Joins the log files in directory order, which is unspecified, so tests look for substrings and
  // do not compare positions across files. Text from earlier services of the same test is
  // included.
  std::string Logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(data_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }

  // Declared first and so destroyed last: the directory outlives the database, the logger and the
  // service that use files in it.
  testing::TempDir data_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<WatcherService> svc_;
  std::string root_;
};

TEST_F(WatcherServiceTest, RestoresRootsFromSettingsAndSkipsAMissingOne) {
  const std::string missing = (data_ / "gone").string();
  // The missing path comes first, so a restore that gave up at the first failure would leave root_
  // unwatched and fail the test.
  ASSERT_TRUE(config_->Set("watcher_paths", nlohmann::json::array({missing, root_})).has_value());
  auto& svc = Make();
  ASSERT_TRUE(svc.Start().has_value());
  EXPECT_TRUE(svc.IsRunning());
  EXPECT_EQ(svc.GetWatchPaths(), std::vector<std::string>{root_});
  ASSERT_TRUE(svc.Stop().has_value());  // ends the catch-up's wait for an idle user
  svc.WaitBackgroundTasks();
  EXPECT_FALSE(svc.IsRunning());
  std::string logs = Logs();
  EXPECT_NE(logs.find("[WatcherService] Restoring 2 watch paths from config"), std::string::npos);
  EXPECT_NE(logs.find("Failed to restore watch for path"), std::string::npos);
  EXPECT_NE(logs.find("[WatcherService] File watcher started successfully"), std::string::npos);
  EXPECT_NE(logs.find("[WatcherService] Stop() completed"), std::string::npos);
  // Destroying a stopped service stops nothing again.
  svc_.reset();
  logs = Logs();
  // The first and the last occurrence are the same one, so the destructor added no second Stop()
  // line.
  EXPECT_EQ(logs.find("[WatcherService] Stop() called"), logs.rfind("[WatcherService] Stop() called"));
}

TEST_F(WatcherServiceTest, StartRunsTheCatchUpOfEveryRoot) {
  // Written before the service exists, so no watch event can report it; its record can only come
  // from the scan at Start.
  testing::WriteFile(fs::path(root_) / "missed.txt", "written while nothing watched");
  ASSERT_TRUE(config_->Set("watcher_paths", nlohmann::json::array({root_})).has_value());
  // With the user away the scan need not wait for idle, so WaitBackgroundTasks can return without
  // a Stop and the record is there to check.
  auto& svc = Make(/*user_away=*/true);
  ASSERT_TRUE(svc.Start().has_value());
  svc.WaitBackgroundTasks();
  auto rec = repo_->Get(root_ + "/missed.txt");
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->has_value());
  EXPECT_NE(Logs().find("scanned=1 added=1"), std::string::npos);
}

// After an unclean stop the first Start catches every root up at once, though the user is at the
// machine, and says so while it runs; later Starts wait for the user again.
TEST_F(WatcherServiceTest, FirstStartAfterAnUncleanStopCatchesUpAtOnce) {
  testing::WriteFile(fs::path(root_) / "lost.txt", "heard of, never written");
  testing::WriteFile(fs::path(root_) / "gone.txt", "deleted while down");
  ASSERT_TRUE(config_->Set("watcher_paths", nlohmann::json::array({root_})).has_value());
  auto& svc = Make(/*user_away=*/false, 50000, /*at_once=*/true);
  // The record of a file deleted while the program was down.
  ASSERT_TRUE(MetadataWriter(repo_, nullptr, nullptr, nullptr).WriteFile(root_ + "/gone.txt").has_value());
  // Removed only after its record was written, so the store still lists the file as present and
  // the catch-up has to find the difference.
  fs::remove(fs::path(root_) / "gone.txt");
  EXPECT_TRUE(svc.RecoveryOwed());
  // Two promises hold the catch-up at a known point: the hook fulfils writing once it is entered,
  // then blocks until the test fulfils release.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> writing;
  std::atomic<bool> first{true};
  svc.SetVectorSyncHook([&](const std::string&) -> Status {
    // Only the first call may signal and block. Setting the same promise twice would throw, and
    // the scan calls the hook again for further files.
    if (first.exchange(false)) {
      writing.set_value();
      released.wait();
    }
    return Ok();
  });
  ASSERT_TRUE(svc.Start().has_value());
  // From here the scan is stuck inside the hook, so both flags can be read while the recovery is
  // surely unfinished.
  writing.get_future().wait();
  EXPECT_TRUE(svc.IsRecovering());
  EXPECT_TRUE(svc.RecoveryOwed());
  release.set_value();
  ASSERT_TRUE(testing::Eventually([&] { return !svc.IsRecovering(); }));
  EXPECT_FALSE(svc.RecoveryOwed());
  auto lost = repo_->Get(root_ + "/lost.txt");
  ASSERT_TRUE(lost.has_value() && lost->has_value());
  auto gone = repo_->Get(root_ + "/gone.txt");
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  // A vanished file keeps its record, marked as Deleted; the record itself is not erased.
  EXPECT_TRUE((*gone)->Deleted);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("the last run did not end cleanly: catching up 1 watched roots at once"), std::string::npos);
  EXPECT_EQ(logs.find("waiting for idle"), std::string::npos) << logs;

  // A second start is an ordinary one: it waits for the user (and the stop ends that wait).
  ASSERT_TRUE(svc.Stop().has_value());
  svc.WaitBackgroundTasks();
  ASSERT_TRUE(svc.Start().has_value());
  EXPECT_FALSE(svc.IsRecovering());
  // The waiting line is written by the background task, some time after Start returns, so the log
  // is polled.
  ASSERT_TRUE(testing::Eventually([&] { return Logs().find("waiting for idle") != std::string::npos; }));
  ASSERT_TRUE(svc.Stop().has_value());
  // The hook refers to locals of this test while svc_ lives until TearDown, so background work
  // must end before they go out of scope.
  svc.WaitBackgroundTasks();
}

// Stopped before the scans at once went through every root: they are still owed.
TEST_F(WatcherServiceTest, CatchUpCutShortByAStopIsStillOwed) {
  ASSERT_TRUE(config_->Set("watcher_paths", nlohmann::json::array({root_})).has_value());
  // Five files leave work to do after the first write, which is where the stop arrives.
  for (int i = 0; i < 5; ++i) testing::WriteFile(fs::path(root_) / fmt::format("f{}.txt", i), "x");
  auto& svc = Make(false, 50000, true);
  std::promise<void> writing, stopped;
  std::shared_future<void> stop_done = stopped.get_future().share();
  std::atomic<bool> first{true};
  svc.SetVectorSyncHook([&](const std::string&) -> Status {
    if (first.exchange(false)) {
      writing.set_value();
      stop_done.wait();
    }
    return Ok();
  });
  ASSERT_TRUE(svc.Start().has_value());
  writing.get_future().wait();
  // Stop must return while the hook is still blocked; it only requests the end. Releasing the hook
  // before Stop could let the scan finish, and calling WaitBackgroundTasks before the release
  // would deadlock.
  ASSERT_TRUE(svc.Stop().has_value());
  stopped.set_value();
  svc.WaitBackgroundTasks();
  EXPECT_FALSE(svc.IsRecovering());
  EXPECT_TRUE(svc.RecoveryOwed());
}

TEST_F(WatcherServiceTest, AddWatchIsIdempotent) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Start().has_value());
  ASSERT_TRUE(svc.AddWatch(root_).has_value());
  ASSERT_TRUE(svc.AddWatch(root_).has_value());
  EXPECT_EQ(SettingPaths(), std::vector<std::string>{root_});
  EXPECT_NE(Logs().find("already watched"), std::string::npos);
  // Stop drops the live watches but leaves the settings alone, which sets up the case below.
  ASSERT_TRUE(svc.Stop().has_value());
  svc.WaitBackgroundTasks();
  EXPECT_TRUE(svc.GetWatchPaths().empty());
  // In the settings but no longer watched: watched again without a second entry.
  ASSERT_TRUE(svc.AddWatch(root_).has_value());
  EXPECT_EQ(svc.GetWatchPaths(), std::vector<std::string>{root_});
  EXPECT_EQ(SettingPaths(), std::vector<std::string>{root_});
  svc.WaitBackgroundTasks();  // stopped: the catch-up is refused at once
  ASSERT_TRUE(svc.RemoveWatch(root_).has_value());
  EXPECT_TRUE(SettingPaths().empty());
  EXPECT_TRUE(svc.GetWatchPaths().empty());
}

TEST_F(WatcherServiceTest, AddWatchOfAMissingRootKeepsItInTheSettings) {
  auto& svc = Make();
  const std::string missing = (data_ / "nowhere").string();
  // The failure does not roll the setting back. A later Start reads the path again and skips it if
  // it is still missing.
  EXPECT_FALSE(svc.AddWatch(missing).has_value());
  EXPECT_EQ(SettingPaths(), std::vector<std::string>{missing});
}

TEST_F(WatcherServiceTest, RegistrationWalkSkipsSystemFoldersAndStopsAtTheCap) {
  // Eight folders arise below the root, as parents are created too. The four at or under "Windows"
  // and "Program Files" are left out of the count.
  for (const char* d : {"a", "b/c", "Windows/x", "Program Files/y", "d"}) fs::create_directories(fs::path(root_) / d);
  {
    auto& svc = Make(false);
    ASSERT_TRUE(svc.AddWatch(root_).has_value());
    svc.WaitBackgroundTasks();
    // root, a, b, b/c, d
    EXPECT_NE(Logs().find(") found 5 dirs, populating..."), std::string::npos) << Logs();
    EXPECT_NE(Logs().find("completed, 5 subdirs"), std::string::npos);
  }
  // The first service left root_ in the settings; emptying them makes the next AddWatch a fresh
  // one.
  ASSERT_TRUE(config_->Set("watcher_paths", nlohmann::json::array()).has_value());
  auto& capped = Make(false, 3);
  ASSERT_TRUE(capped.AddWatch(root_).has_value());
  capped.WaitBackgroundTasks();
  // The log still holds the first service's lines, but that one found 5, so this text can only
  // come from the capped walk.
  EXPECT_NE(Logs().find("found 3 dirs"), std::string::npos);
  EXPECT_EQ(WatcherServiceOptions{}.populate_walk_limit, 50000u);
}

TEST_F(WatcherServiceTest, CleanupTombstonesFilteredRecordsWhoseFilesFailTheCheck) {
  const fs::path nm = fs::path(root_) / "node_modules";
  testing::WriteFile(nm / "kept.js", "module.exports = 1;\n");
  testing::WriteFile(nm / "gone.js", "module.exports = 2;\n");
  testing::WriteFile(fs::path(root_) / "doc.txt", "plain text\n");
  auto& svc = Make();
  // Writes records directly, so files under node_modules get one although cleanup treats that
  // folder as filtered.
  auto w = indexing::MetadataWriter(repo_, nullptr, nullptr, nullptr);
  for (const auto& p : {nm / "kept.js", nm / "gone.js", fs::path(root_) / "doc.txt"})
    ASSERT_TRUE(w.WriteFile(p.string()).has_value());
  fs::remove(nm / "gone.js");

  // All three records are scanned. gone.js is filtered and its file is missing, so it is cleaned;
  // kept.js is filtered but present, so it is kept; doc.txt is not filtered and counts only as
  // scanned, which is why the log says kept=1 and not 2.
  auto counts = svc.CleanupInvalidIndexes();
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"scanned", 3}, {"cleaned", 1}, {"failed", 0}}));
  EXPECT_TRUE((*repo_->Get((nm / "gone.js").string()))->Deleted);
  EXPECT_FALSE((*repo_->Get((nm / "kept.js").string()))->Deleted);
  EXPECT_NE(Logs().find("invalid index cleanup done: scanned=3 cleaned=1 kept=1 failed=0"), std::string::npos);

  // Without stores the service must still answer: cleanup returns its three counters at zero, and
  // deleting a record returns an error.
  WatcherService bare(nullptr, nullptr, nullptr, nullptr, logger_, {.app_data_root = "/nonexistent-appdata"});
  EXPECT_EQ(bare.CleanupInvalidIndexes(), (std::map<std::string, int64_t>{{"scanned", 0}, {"cleaned", 0}, {"failed", 0}}));
  EXPECT_EQ(bare.DeleteIndexRecord("/x").error().Text(), "metadata writer not initialized");
}

TEST_F(WatcherServiceTest, ExcludesFromSettingsAndLogs) {
  ASSERT_TRUE(config_->Set("watcher_excludes", nlohmann::json::array({"*.bak"})).has_value());
  auto& svc = Make();
  // The logged number is the size of the list passed here, two, without the "*.bak" rule stored in
  // the settings.
  svc.SetWatcherExcludes({"*.tmp2", "*.old"});
  EXPECT_NE(Logs().find("[WatcherService] watcher excludes updated: 2 custom rules"), std::string::npos);
  ASSERT_TRUE(svc.Start().has_value());
  ASSERT_TRUE(svc.AddWatch(root_).has_value());
  auto logs = svc.GetLogs();
  ASSERT_FALSE(logs.empty());
  // rfind with position 0 can match only at the very start, so this pins "time" as the first key
  // of a dumped entry.
  EXPECT_EQ(ToJson(logs.front()).dump().rfind("{\"time\":", 0), 0u);
  ASSERT_TRUE(svc.Stop().has_value());
  svc.WaitBackgroundTasks();
}

}  // namespace
}  // namespace pelora::indexing
