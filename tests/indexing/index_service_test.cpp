// The index service over real stores and real temporary trees.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "indexing/index_service/index_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/file_table.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
using foundation::FileIndexRecord;
using testing::TempDir;
using testing::WriteFile;

// Lets the walking thread through one record at a time, or all of them.
class Gate {
 public:
  // Announces itself before it sleeps: waiting_ goes up and the notify wakes AwaitWaiter, which
  // sleeps on the same condition variable. The count drops only when the thread is let through, so
  // waiting_ above zero means a thread is inside this call.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || permits_ > 0; });
    // A permit is used up by the record it lets through. Once the gate is open, leftover permits
    // are left alone, and permits_ cannot fall below zero because the wait ends only when it is
    // open or above zero.
    if (!open_) --permits_;
    --waiting_;
  }
  // Permits are counted, not just signalled, so one given before the walking thread arrives still
  // lets its next record through. notify_all is needed because walking threads and AwaitWaiter
  // share cv_, and waking a single thread could pick the wrong one.
  void Permit() {
    std::lock_guard lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  // Opening is final: nothing sets open_ back to false, so later calls of Wait pass straight
  // through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until the walking thread waits at the gate.
  void AwaitWaiter() {
    // Right after a Permit, waiting_ can still count the thread that has not yet woken to take it.
    // A caller that wants the next record must first see the previous one go through, as the
    // shutdown deadline test does by watching the processed count.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  int waiting_ = 0;
  bool open_ = false;
};

// The live count straight from the search repository, and a settable build flag.
class RepoSearchPort final : public IndexSearchPort {
 public:
  explicit RepoSearchPort(std::shared_ptr<storage::SearchRepo> repo) : repo_(std::move(repo)) {}
  Result<int64_t> GetFileCount() override { return repo_->GetFileCount(); }
  bool IsIndexBuilding() override { return building.load(); }
  // Set by a test and read inside status calls, which may run on another thread, hence atomic.
  std::atomic<bool> building{false};

 private:
  std::shared_ptr<storage::SearchRepo> repo_;
};

// The plugin host is another subsystem; this stands in for its registry lookup.
class FakeVectorPlugin final : public search::VectorStatusSource {
 public:
  search::VectorStatus GetVectorStatus() override { return {}; }
  search::VectorStatusDetail GetVectorStatusDetail() override { return detail; }
  search::VectorStatusDetail detail;
};
// Two switches give the three cases the status code must handle: present false makes the lookup
// fail, a null vector gives an entry without a status source, and otherwise the entry carries the
// fake whose detail the test fills in.
class FakeHost final : public search::SearchHost {
 public:
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override {
    if (id != "vector" || !present) return Fail(fmt::format("plugin not found: {}", id));
    search::PluginEntryView e;
    e.Vector = vector;
    return e;
  }
  bool IsPluginQuickAlive(std::string_view) override { return false; }
  bool IsPluginBusy(std::string_view) override { return false; }
  bool HasHooks(std::string_view) override { return false; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return ""; }
  void SetSearching(bool) override {}
  std::vector<foundation::SearchItem> AggregateSearch(const Context&, std::string_view, int) override { return {}; }
  Status ActivateAppItem(std::string_view, std::string_view, std::string_view) override { return Ok(); }
  bool present = true;
  std::shared_ptr<FakeVectorPlugin> vector = std::make_shared<FakeVectorPlugin>();
};

// SetUp opens real stores under data_, make() builds the service over them with the options of one
// test, and TearDown drops the service before the database it writes to is closed.
class IndexServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    // Counts batch commits, which lets a test prove that nothing was written after a given moment
    // by comparing the count before and after.
    db_->SetBatchCommitObserver([this](size_t, bool) { commits_.fetch_add(1); });
    repo_ = std::make_shared<storage::IndexRepo>(db_);
    search_repo_ = std::make_shared<storage::SearchRepo>(db_);
    logger_ = foundation::Logger::NewLoggerWithDir((data_ / "logs").string());
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger_);
    ss_ = std::make_shared<RepoSearchPort>(search_repo_);
  }
  void TearDown() override {
    svc_.reset();
    (void)db_->Close();
  }

  // Replaces svc_, so the returned reference is good until the next make() or TearDown. The
  // machine facts are fixed, which keeps the governor's worker counts the same on whatever machine
  // runs the tests; the fault test checks those counts in the log.
  IndexService& make(IndexServiceOptions o = {}) {
    foundation::MachineFacts facts;
    facts.NumCPU = 8;
    facts.TotalMemoryMB = 16384;
    facts.AvailableMemoryMB = [] { return std::optional<uint64_t>(8192); };
    o.governor = std::make_shared<foundation::ResourceManager>(logger_, facts);
    // A request with scope "all" walks these drives. Unless a test brings its own list, that is
    // the single folder A of the temporary tree, never the real drives of the machine.
    if (!o.drives) o.drives = [this] { return std::vector<std::string>{(tree_ / "A").string()}; };
    svc_ = std::make_shared<IndexService>(repo_, search_repo_, config_, logger_, ss_, std::move(o));
    svc_->SetCacheInvalidator([this] { invalidations_.fetch_add(1); });
    return *svc_;
  }

  // Names start at f1000 in each folder: files("A", 1200) makes f1000.txt to f2199.txt. Two
  // folders filled this way share names, which some searches below rely on. The content is never
  // empty, since empty files are treated differently by the full-text index.
  void files(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) WriteFile(tree_ / dir / ("f" + std::to_string(1000 + i) + ".txt"), "data");
  }
  // Walks the stored records instead of asking for a kept count, so it checks what is really in
  // the store. It counts records of whatever type.
  size_t storedCount() {
    size_t n = 0;
    EXPECT_TRUE(repo_->IterateAll([&](const FileIndexRecord&) -> Status {
      ++n;
      return Ok();
    }));
    return n;
  }
  // Joins the log files in directory order, which is not defined. Look for single messages in the
  // result and do not rely on the order of messages from different files.
  std::string logText() {
    std::string all;
    for (auto& e : fs::directory_iterator(data_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }
  // The path may hold several roots joined by semicolons. The timeout is in seconds, and 0 means a
  // run that has already expired, not one without a limit.
  static foundation::IndexRequest pathRequest(std::string path, std::string strategy = "recursive", int64_t timeout = 60) {
    foundation::IndexRequest r;
    r.Scope = "path";
    r.Path = std::move(path);
    r.Strategy = std::move(strategy);
    r.Timeout = timeout;
    return r;
  }
  static foundation::IndexRequest allRequest(std::string strategy = "parallel") {
    foundation::IndexRequest r;
    r.Scope = "all";
    r.Strategy = std::move(strategy);
    r.Timeout = 3600;
    return r;
  }

  // The two directories are declared before the stores and the service. Members are destroyed in
  // reverse order, so the directories outlast everything opened inside them.
  TempDir data_;
  TempDir tree_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<RepoSearchPort> ss_;
  std::shared_ptr<IndexService> svc_;
  // Both counters are raised from callbacks that may run on the service's threads, hence atomic.
  std::atomic<int> commits_{0};
  std::atomic<int> invalidations_{0};
};

TEST_F(IndexServiceTest, ARunStoresRecordsSavesCheckpointsAndClearsThemAtTheEnd) {
  files("A", 250);
  files("B", 5);
  nlohmann::ordered_json seen_count, seen_path;
  int64_t seen = 0;
  IndexServiceOptions o;
  o.on_record = [&](const FileIndexRecord&) {
    // Record 150 lies between two checkpoints: 100 has been offered and 200 has not. Holding the
    // walk here makes the expected value exactly 100. The wait ends after 5000 tries, so a missing
    // save fails the checks below instead of hanging the test.
    if (++seen == 150) {
      // The checkpoint of the 100th file is saved beside the walk; nothing newer can be offered
      // while this record is held.
      for (int i = 0; i < 5000 && *config_->Get("index_checkpoint_count") != 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Copied while the run is held, because the run resets both settings when it ends and they
      // could not be read afterwards.
      seen_count = *config_->Get("index_checkpoint_count");
      seen_path = *config_->Get("index_checkpoint_path");
    }
  };
  auto& svc = make(std::move(o));
  auto r = svc.ExecuteIndex(pathRequest((tree_ / "A").string() + ";" + (tree_ / "B").string()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->IndexedFiles, 255);
  // A run over given paths counts no drives; the rebuild test at the end, with scope "all", gets 1
  // for its one drive.
  EXPECT_EQ(r->IndexedDrives, 0);
  EXPECT_EQ(r->FailedDrives, std::vector<std::string>{});
  EXPECT_EQ(r->Duration, 0);
  EXPECT_EQ(storedCount(), 255u);
  EXPECT_EQ(svc.Generation()->Current(), 1u);
  EXPECT_EQ(seen_count, 100);
  // rfind with position 0 is a prefix test. Folder A holds 250 files and is the first root, so the
  // 100th file must lie in it.
  EXPECT_EQ(seen_path.get<std::string>().rfind((tree_ / "A").string(), 0), 0u);
  EXPECT_EQ(*config_->Get("index_checkpoint_count"), 0);
  EXPECT_EQ(*config_->Get("index_checkpoint_path"), "");
  EXPECT_FALSE(svc.IsIndexing());
  EXPECT_EQ(invalidations_.load(), 1);
  EXPECT_EQ(svc.GetResourceMonitor()->GetFilesProcessed(), 255);
  EXPECT_EQ(*svc.GetStatus(), true);
  EXPECT_NE(logText().find("本地索引完成：共索引 255 个文件"), std::string::npos);
}

// Counts the saves of the settings document.
class SettingsSaves final : public storage::WriteListener {
 public:
  // The prefix is the whole settings key, and Applied still compares keys in full, so a longer key
  // that merely begins the same way would not be counted.
  std::string_view Prefix() const override { return storage::kConfigKey; }
  void Applied(const std::vector<storage::WriteOp>& ops) override {
    // Counts operations, not commits: two writes of the settings in one batch count as two saves.
    for (const auto& op : ops)
      if (op.key == storage::kConfigKey) saves.fetch_add(1);
  }
  void Closed() override {}
  std::atomic<int> saves{0};
};

// With checkpoint_every at 1 all 300 files offer a checkpoint, and a gap of one hour is far longer
// than the run. The number of saves therefore depends on the gap alone and not on the speed of the
// machine.
TEST_F(IndexServiceTest, CheckpointSavesKeepTheirGapHoweverFastTheWalkOffersThem) {
  files("A", 300);
  auto saves = std::static_pointer_cast<SettingsSaves>(
      db_->Listener("settings saves", [] { return std::make_shared<SettingsSaves>(); }));
  // The watch begins before the run, since the two saves made at the run's start are part of the
  // expected total.
  db_->Watch(*saves);
  IndexServiceOptions o;
  o.checkpoint_every = 1;
  o.checkpoint_gap = std::chrono::hours(1);
  int64_t seen = 0;
  nlohmann::ordered_json first;
  o.on_record = [&](const FileIndexRecord&) {
    if (++seen == 2) {
      // The first offer is saved at once; the 298 after it all fall within the gap.
      for (int i = 0; i < 5000 && *config_->Get("index_checkpoint_count") != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      first = *config_->Get("index_checkpoint_count");
    }
  };
  auto& svc = make(std::move(o));
  auto r = svc.ExecuteIndex(pathRequest((tree_ / "A").string()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->IndexedFiles, 300);
  EXPECT_EQ(first, 1);
  // Two saves (path, then count) for each of: the run's start, the first offer, the clearing.
  EXPECT_EQ(saves->saves.load(), 6);
  EXPECT_EQ(*config_->Get("index_checkpoint_count"), 0);
}

TEST_F(IndexServiceTest, ASecondRunIsRefusedAndTheFirstGoesOnUndisturbed) {
  files("A", 30);
  // This record lies outside the walked tree. It shows both that the refused rebuild cleared
  // nothing and that an ordinary run leaves records elsewhere alone: 30 walked files plus this one
  // give the 31 at the end.
  FileIndexRecord keep;
  keep.Path = "/elsewhere/keep.txt";
  keep.Name = "keep.txt";
  keep.FileType = "file";
  ASSERT_TRUE(repo_->Set(keep));
  Gate gate;
  IndexServiceOptions o;
  o.on_record = [&](const FileIndexRecord&) { gate.Wait(); };
  auto& svc = make(std::move(o));

  auto first = std::async(std::launch::async, [&] { return svc.ExecuteIndex(pathRequest((tree_ / "A").string())); });
  // Without this wait the second request could arrive before the first has started, and would then
  // be accepted.
  gate.AwaitWaiter();
  EXPECT_TRUE(svc.IsIndexing());
  auto status = svc.GetIndexStatusSnapshot({});
  EXPECT_EQ(status->RebuildStatus, "rebuilding");
  EXPECT_EQ(status->Progress, 0);

  auto second = svc.ExecuteIndex(pathRequest((tree_ / "A").string()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "索引正在构建中，请稍后再试");
  EXPECT_TRUE(Is(second.error(), ErrIndexInProgress()));
  // A rebuild asked for now clears nothing.
  auto rebuild = svc.RebuildIndex(allRequest());
  ASSERT_FALSE(rebuild);
  EXPECT_EQ(rebuild.error().Text(), "索引正在构建中，请稍后再试");
  EXPECT_TRUE(repo_->Get("/elsewhere/keep.txt")->has_value());

  gate.Open();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->IndexedFiles, 30);
  EXPECT_EQ(storedCount(), 31u);
  EXPECT_NE(logText().find("[ExecuteIndex] Indexing already in progress, rejecting duplicate request"),
            std::string::npos);
}

// A timeout comes back as an error, unlike an internal fault, which comes back as a result with
// Success false. The second run on the same service shows that the expired one left no busy flag
// behind.
TEST_F(IndexServiceTest, AnExpiredTimeoutFailsTheRunAndTheServiceReturnsToIdle) {
  files("A", 3);
  auto& svc = make();
  auto r = svc.ExecuteIndex(pathRequest((tree_ / "A").string(), "parallel", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(svc.IsIndexing());
  EXPECT_EQ(*config_->Get("index_checkpoint_count"), 0);
  auto again = svc.ExecuteIndex(pathRequest((tree_ / "A").string(), "parallel", 60));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IndexedFiles, 3);
  EXPECT_NE(logText().find("File traversal failed: context deadline exceeded"), std::string::npos);
}

TEST_F(IndexServiceTest, AnInternalFaultIsCaughtAndTheServiceReturnsToIdle) {
  files("A", 5);
  IndexServiceOptions o;
  o.on_record = [](const FileIndexRecord& r) {
    if (r.Name == "f1002.txt") throw std::runtime_error("boom");
  };
  auto& svc = make(std::move(o));
  // Both strategies run on one service, so the second round also proves that the first fault
  // released it. The exception's own text goes to the log, while the caller gets a general message
  // and a file count of 0, even though some records may have been walked before f1002.txt.
  for (const char* strategy : {"recursive", "parallel"}) {
    auto r = svc.ExecuteIndex(allRequest(strategy));
    ASSERT_TRUE(r) << strategy;
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->ErrorMessage, "Indexing panicked: internal error");
    EXPECT_EQ(r->IndexedFiles, 0);
    EXPECT_FALSE(svc.IsIndexing());
    EXPECT_EQ(*config_->Get("index_checkpoint_count"), 0);
  }
  const auto log = logText();
  EXPECT_NE(log.find("Indexing panicked: boom"), std::string::npos);
  EXPECT_NE(log.find("Resource policy at panic: MaxWorkers=4, CurrentWorkers=4"), std::string::npos);
}

TEST_F(IndexServiceTest, StatusSnapshotFollowsTheRules) {
  auto& svc = make();
  auto s = *svc.GetIndexStatusSnapshot({});
  EXPECT_FALSE(s.IsBuilt);
  EXPECT_EQ(s.TotalFiles, 0);
  // With nothing stored, the caller's flags decide: neither set gives "initializing", a finished
  // initial scan gives "idle" and a running one gives "rebuilding".
  EXPECT_EQ(s.RebuildStatus, "initializing");
  EXPECT_EQ(s.Progress, 0);
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.MinCompatibleVersion, 1);
  EXPECT_FALSE(s.LastRebuild.has_value());
  EXPECT_EQ(s.VectorStatus, "idle");
  EXPECT_EQ(svc.GetIndexStatusSnapshot({.IsInitialScanDone = true})->RebuildStatus, "idle");
  EXPECT_EQ(svc.GetIndexStatusSnapshot({.IsInitialScanning = true})->RebuildStatus, "rebuilding");
  EXPECT_EQ(svc.GetIndexStatusSnapshot({.PushedSites = 7})->PushedSites, 7);

  files("A", 4);
  ASSERT_TRUE(svc.ExecuteIndex(allRequest()));
  s = *svc.GetIndexStatusSnapshot({});
  EXPECT_TRUE(s.IsBuilt);
  EXPECT_EQ(s.TotalFiles, 4);
  EXPECT_EQ(s.RebuildStatus, "idle");
  EXPECT_EQ(s.Progress, 100);
  // Files are stored and no run is active, so the build flag alone turns "idle" at 100 into
  // "loading" at 50.
  ss_->building = true;
  s = *svc.GetIndexStatusSnapshot({});
  EXPECT_EQ(s.RebuildStatus, "loading");
  EXPECT_EQ(s.Progress, 50);
}

TEST_F(IndexServiceTest, SemanticPluginStatusFillsTheVectorFields) {
  auto& svc = make();
  auto host = std::make_shared<FakeHost>();
  svc.SetPluginManager(host);
  // A reference into the object that host->vector owns: a change made through it shows in the next
  // snapshot without registering the host again. It must not be used once host->vector is set to
  // null further down.
  auto& d = host->vector->detail;
  d.Status = "building";
  d.Count = 7;
  d.Total = 40;
  d.Phase = "embed";
  d.Error = "";
  d.BatchNo = 2;
  d.TotalBatches = 5;
  d.RemainingFiles = 33;
  d.SpeedPerMin = 12.5;
  d.EtaSeconds = 160;
  d.StartedAtMs = 1700000000000;
  auto s = *svc.GetIndexStatusSnapshot({});
  EXPECT_EQ(s.VectorStatus, "building");
  EXPECT_EQ(s.VectorTextCount, 7);  // text_count 0: the count
  EXPECT_EQ(s.VectorCount, 7);      // all_count 0: the text count
  EXPECT_EQ(s.VectorTotal, 40);
  EXPECT_EQ(s.VectorPhase, "embed");
  EXPECT_EQ(s.VectorBatchNo, 2);
  EXPECT_EQ(s.VectorTotalBatches, 5);
  EXPECT_EQ(s.VectorRemainingFiles, 33);
  EXPECT_DOUBLE_EQ(s.VectorSpeedPerMin, 12.5);
  EXPECT_EQ(s.VectorEtaSeconds, 160);
  EXPECT_EQ(s.VectorStartedAtMs, 1700000000000);

  // Now the separate counts are set and win over the fallbacks: the text count is 9 instead of 7,
  // and the total is 15 instead of a copy of the text count. The multimodal count is reported as
  // the media count.
  d.TextCount = 9;
  d.AllCount = 15;
  d.ImageCount = 4;
  d.MultimodalCount = 2;
  d.Error = "slow";
  s = *svc.GetIndexStatusSnapshot({});
  EXPECT_EQ(s.VectorTextCount, 9);
  EXPECT_EQ(s.VectorCount, 15);
  EXPECT_EQ(s.VectorImageCount, 4);
  EXPECT_EQ(s.VectorMediaCount, 2);
  EXPECT_EQ(s.VectorStatusError, "slow");

  host->vector = nullptr;  // a plugin object without the status operations
  EXPECT_EQ(svc.GetIndexStatusSnapshot({})->VectorStatus, "idle");
  host->present = false;  // no plugin "vector"
  s = *svc.GetIndexStatusSnapshot({});
  EXPECT_EQ(s.VectorStatus, "idle");
  EXPECT_EQ(s.VectorCount, 0);
}

// The decision has three outcomes here: an empty store starts a run, stored data with "first_run"
// on starts one that continues, and stored data with "first_run" off starts none. The generation
// shows which happened, as it rises by one for a run that took place.
TEST_F(IndexServiceTest, AutomaticFirstIndexRunsOnlyWhenNeeded) {
  files("A", 6);
  auto& svc = make();
  ASSERT_TRUE(svc.AutoRebuildIndex());
  EXPECT_EQ(storedCount(), 6u);
  EXPECT_EQ(svc.Generation()->Current(), 1u);
  // Read before the second call, because the log keeps growing and the continue message, which
  // must be absent here, is expected after that call.
  auto log = logText();
  EXPECT_NE(log.find("未发现本地索引，开始首次自动索引..."), std::string::npos);
  EXPECT_NE(log.find("自动索引完成：共索引 6 个文件"), std::string::npos);
  EXPECT_EQ(log.find("检测到上次索引未完成"), std::string::npos);

  // Data present and "first_run" still on: it goes on and says so.
  ASSERT_TRUE(svc.AutoRebuildIndex());
  // A second run took place, so a finished run does not turn "first_run" off by itself; the test
  // has to do that below.
  EXPECT_EQ(svc.Generation()->Current(), 2u);
  EXPECT_NE(logText().find("检测到上次索引未完成，正在继续补齐..."), std::string::npos);

  // Data present and "first_run" off: nothing runs.
  ASSERT_TRUE(config_->Set("first_run", false));
  ASSERT_TRUE(svc.AutoRebuildIndex());
  EXPECT_EQ(svc.Generation()->Current(), 2u);
}

TEST_F(IndexServiceTest, ARunIsUnfinishedFromItsFirstFileUntilItEnds) {
  files("A", 3);
  // Empty until the first record asks the question. If the callback never ran, the comparison with
  // true below would fail instead of passing by accident.
  std::optional<bool> seen_by_next_start;
  IndexServiceOptions o;
  o.on_record = [&](const FileIndexRecord&) {
    if (seen_by_next_start) return;
    // What a start after a kill -9 here would read: the stored settings, through a fresh service.
    auto fresh = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger_);
    // A second service with its own settings object over the same database, so the answer comes
    // from what is stored and not from the state of the running service.
    IndexService next(repo_, search_repo_, fresh, logger_, ss_);
    seen_by_next_start = next.LastRunInterrupted();
  };
  auto& svc = make(std::move(o));
  int ended = 0;
  svc.SetRunEndedHook([&] { ++ended; });
  ASSERT_TRUE(svc.ExecuteIndex(pathRequest((tree_ / "A").string())));
  EXPECT_EQ(seen_by_next_start, true) << "a run killed before its 100th file must not look finished";
  EXPECT_FALSE(svc.LastRunInterrupted());
  EXPECT_EQ(ended, 1);
  fs::create_directories(tree_ / "empty");
  ASSERT_TRUE(svc.ExecuteIndex(pathRequest((tree_ / "empty").string())));
  EXPECT_EQ(ended, 1) << "a run that stored nothing leaves the full-text index alone";

  // Data present and "first_run" off, but the last run was cut short: the automatic index runs again.
  ASSERT_TRUE(config_->Set("first_run", false));
  // A checkpoint path left in the settings is the mark of a run that was cut short. It outweighs
  // "first_run" being off, and the run it causes clears it again.
  ASSERT_TRUE(config_->Set("index_checkpoint_path", (tree_ / "A" / "f1001.txt").string()));
  const uint64_t before = svc.Generation()->Current();
  ASSERT_TRUE(svc.AutoRebuildIndex());
  EXPECT_EQ(svc.Generation()->Current(), before + 1);
  EXPECT_FALSE(svc.LastRunInterrupted());
}

TEST_F(IndexServiceTest, ClearAllDataDeletesFileRecordsOnly) {
  files("A", 5);
  auto& svc = make();
  ASSERT_TRUE(svc.ExecuteIndex(allRequest()));
  FileIndexRecord r;
  r.Path = "/x/y.txt";
  r.Name = "y.txt";
  // Search keys are written directly, without a file record, so there is something under "search:"
  // for the clearing to leave in place.
  ASSERT_TRUE(search_repo_->BuildSearchIndex({r}));
  const int before = invalidations_.load();
  svc.ClearAllData();
  EXPECT_EQ(storedCount(), 0u);
  EXPECT_FALSE(*svc.HasIndexedData());
  EXPECT_EQ(svc.Generation()->Current(), 2u);
  EXPECT_EQ(invalidations_.load(), before + 1);
  // The semicolon is the character right after the colon, so these bounds enclose all keys that
  // begin with "search:" and no other kind of key.
  auto it = db_->NewIter({"search:", "search;"});
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->First());  // search keys stay
  EXPECT_EQ(svc.GetIndexStatusSnapshot({})->TotalFiles, 0);
}

TEST_F(IndexServiceTest, SingleFullTextRowsFollowSingleFiles) {
  auto& svc = make();
  WriteFile(tree_ / "A/quarterly 季度报告.txt", "data");
  WriteFile(tree_ / "A/empty.txt", "");
  fs::create_directories(tree_ / "A/folder");
  const std::string file = (tree_ / "A/quarterly 季度报告.txt").string();
  // Called before SetFTSIndex on purpose: a service without a full-text index answers with success
  // and does nothing.
  EXPECT_TRUE(svc.IncrementalFTSUpdate(file));  // no full-text index yet: nothing

  auto fts = storage::FTSIndex::NewFTSIndex((data_ / "fts_index.db").string());
  ASSERT_TRUE(fts) << fts.error().Text();
  svc.SetFTSIndex(*fts);
  ASSERT_TRUE(svc.ExecuteIndex(allRequest()));

  // An empty file, a missing one and a folder are no errors, but none of them gets a row. The
  // count of 0 also shows that the run above wrote no rows itself, as no builder was set.
  for (const char* quiet : {"A/empty.txt", "A/missing.txt", "A/folder"})
    EXPECT_TRUE(svc.IncrementalFTSUpdate((tree_ / quiet).string())) << quiet;
  EXPECT_EQ(*(*fts)->GetCount(), 0);

  ASSERT_TRUE(svc.IncrementalFTSUpdate(file));
  EXPECT_EQ(*(*fts)->GetCount(), 1);
  auto hits = (*fts)->Search("quarterly", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, std::vector<std::string>{file});
  EXPECT_TRUE((*repo_->Get(file))->FTSIndexed);

  ASSERT_TRUE(svc.IncrementalFTSDelete(file));
  EXPECT_EQ(*(*fts)->GetCount(), 0);

  svc.SetExtractStatus(file, "done");
  EXPECT_EQ((*repo_->Get(file))->ExtractStatus, "done");
  // A status for an unknown path is dropped; it must not create a record.
  svc.SetExtractStatus("/no/such/record", "done");
  EXPECT_FALSE(repo_->Get("/no/such/record")->has_value());
  (void)(*fts)->Close();
}

// Advances the manual clock one second at a time while the waiter sleeps on its tick, until the
// waiter answers; answers the seconds passed.
int stepUntilAnswered(ManualClock& clock, std::future<bool>& waiter, const std::function<void(int)>& each = {}) {
  // Gives up after 120 simulated seconds and answers -1, so a waiter that never finishes fails the
  // test rather than hanging it.
  for (int s = 0; s < 120; ++s) {
    for (;;) {
      // Asked before looking for a timer: a waiter that has answered sets no further timer, and
      // the loop would otherwise spin forever. Advancing only once a timer is pending keeps each
      // simulated second matched to one tick of the waiter, which makes the returned count exact.
      if (waiter.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return s;
      if (clock.PendingTimers() >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (each) each(s);
    clock.Advance(std::chrono::seconds(1));
  }
  return -1;
}

// Over an empty store the walk itself feeds the builder's load, so the run-ended hook stays
// silent. Once records are stored, a run leaves the rows to the catch-up pass that the hook
// starts. The counter ended tells the two ways apart.
TEST_F(IndexServiceTest, AFirstRunLoadsKeysAndRowsAsItWalksAndLaterRunsLeaveItToThePass) {
  files("A", 1200);
  WriteFile(tree_ / "A/empty.txt", "");
  auto fts = storage::FTSIndex::NewFTSIndex((data_ / "fts_index.db").string());
  ASSERT_TRUE(fts) << fts.error().Text();
  storage::FTSBuilderOptions bo;
  // Smaller than the 1200 rows, so the load cannot fit into a single slice of this size.
  bo.bulk_slice = 500;
  auto builder = std::make_shared<storage::FTSBuilder>(search_repo_, *fts, logger_, bo);
  auto& svc = make();
  svc.SetFTSIndex(*fts);
  svc.SetFTSBuilder(builder);
  int ended = 0;
  svc.SetRunEndedHook([&] {
    ++ended;
    builder->CatchUpAsync();  // as the program does
  });
  ASSERT_TRUE(svc.ExecuteIndex(allRequest()));
  // The rows go in behind the walk.
  builder->Wait();
  EXPECT_TRUE(builder->IsBuilt());
  EXPECT_FALSE(builder->IsBuilding());
  EXPECT_EQ(ended, 0) << "nothing is left for a catch-up pass";
  EXPECT_FALSE((*fts)->BulkLoadPending().value());
  EXPECT_EQ((*fts)->GetCount().value(), 1200);
  int marked = 0, unmarked = 0;
  ASSERT_TRUE(repo_->IterateAll([&](const FileIndexRecord& r) -> Status {
    (r.FTSIndexed ? marked : unmarked)++;
    return Ok();
  }));
  EXPECT_EQ(marked, 1200);
  EXPECT_GE(unmarked, 1);  // the empty file and the folders
  EXPECT_EQ((*fts)->SearchWithCoverage("f1042", 10)->paths.size(), 1u);
  auto keyed = search_repo_->FastSearch(Context::Background(), "f1042.txt", {}, 10, 0);
  ASSERT_TRUE(keyed) << keyed.error().Text();
  EXPECT_EQ(keyed->files.size(), 1u);

  // Records stored: a later run is left to the builder's catch-up pass.
  files("B", 3);
  ASSERT_TRUE(svc.ExecuteIndex(pathRequest((tree_ / "B").string())));
  EXPECT_EQ(ended, 1);
  // Waits for the pass the hook has just started. The three new files bring the rows from 1200 to
  // 1203.
  builder->Wait();
  EXPECT_EQ((*fts)->GetCount().value(), 1203);
  builder.reset();
  (void)(*fts)->Close();
}

// The paths files_fts holds, and those of the live records it must hold (every live file that is
// not empty), each sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> rowsAndLiveFiles(storage::FTSIndex& fts,
                                                                              storage::IndexRepo& repo) {
  std::vector<std::string> rows, live;
  // The cursor 0 both starts the paging and, when returned, marks the last page. A failed page
  // must leave the loop, as the cursor would not move on.
  for (int64_t cursor = 0;;) {
    auto page = fts.GetAllPaths(cursor, 1000);
    EXPECT_TRUE(page) << page.error().Text();
    if (!page) break;
    rows.insert(rows.end(), page->paths.begin(), page->paths.end());
    if ((cursor = page->next_cursor) == 0) break;
  }
  EXPECT_TRUE(repo.IterateAll([&](const FileIndexRecord& r) -> Status {
    if (r.Size > 0) live.push_back(r.Path);
    return Ok();
  }));
  // The two stores list paths in different orders, so both lists are sorted before they are
  // compared. Duplicates are kept on purpose: a file with two rows makes the lists differ, which
  // is how "exactly one row" is checked.
  std::sort(rows.begin(), rows.end());
  std::sort(live.begin(), live.end());
  return {rows, live};
}

TEST_F(IndexServiceTest, EveryLiveFileHasExactlyOneFullTextRowAfterAFirstIndexAndAfterARebuild) {
  files("A/x", 900);
  // Both folders start at f1000: x goes up to f1899 and y up to f1299. A name such as f1500
  // therefore exists in x alone.
  files("A/y", 300);
  WriteFile(tree_ / "A/empty.txt", "");  // an empty file has no row
  auto fts = storage::FTSIndex::NewFTSIndex((data_ / "fts_index.db").string());
  ASSERT_TRUE(fts) << fts.error().Text();
  storage::FTSBuilderOptions bo;
  bo.bulk_slice = 500;
  auto builder = std::make_shared<storage::FTSBuilder>(search_repo_, *fts, logger_, bo);
  auto& svc = make();
  svc.SetFTSIndex(*fts);
  svc.SetFTSBuilder(builder);
  // As the program starts: the builder's first pass finds nothing to do before the first index,
  // and the first index still loads its rows as it walks.
  builder->BuildAsync();
  builder->Wait();
  int ended = 0;
  svc.SetRunEndedHook([&] {
    ++ended;
    builder->CatchUpAsync();
  });

  // The program's first index, then the pass it starts after it.
  search_repo_->EnableTermIndex();  // as the kernel builds it
  ASSERT_TRUE(svc.ExecuteIndex(allRequest()));
  // When the walk is over, whether or not the rows are in yet, the file table holds every walked
  // file and finds it by its words.
  ASSERT_TRUE(search_repo_->Table().Ready());
  // 900 and 300 files plus the empty one are live, which gives 1201. The empty file is not
  // searchable by words, so the indexed count is one less.
  EXPECT_EQ(search_repo_->Table().LiveCount(), 1201);
  EXPECT_EQ(search_repo_->Table().IndexedCount(), 1200);
  {
    auto ranked = search_repo_->Table().Ranked(Context::Background(), "f1500*", 10);
    ASSERT_TRUE(ranked && *ranked);
    ASSERT_EQ((*ranked)->paths.size(), 1u);
    EXPECT_EQ((*ranked)->paths[0], (tree_ / "A/x/f1500.txt").string());
  }
  builder->BuildAsync();
  builder->Wait();
  EXPECT_EQ(ended, 0) << "the walk fed the load: nothing was left for a pass";
  {
    auto [rows, live] = rowsAndLiveFiles(**fts, *repo_);
    EXPECT_EQ(live.size(), 1200u);
    EXPECT_EQ(rows, live);
  }

  // Files removed and added since: a rebuild leaves a row for every file there is, and none for a
  // file that is gone.
  fs::remove_all(tree_ / "A/y");
  files("A/z", 40);
  // The rebuild clears the records first, so its walk meets an empty store again and feeds the
  // load like a first index. It finds 900 files in x, 40 in z and the empty one, 941 in all, of
  // which 940 get rows.
  auto rebuilt = svc.RebuildIndex(allRequest());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->IndexedFiles, 941);
  EXPECT_EQ(ended, 0) << "the rebuild's walk fed the load";
  builder->BuildAsync();
  builder->Wait();
  {
    auto [rows, live] = rowsAndLiveFiles(**fts, *repo_);
    EXPECT_EQ(live.size(), 940u);
    EXPECT_EQ(rows, live);
  }
  EXPECT_FALSE((*fts)->BulkLoadPending().value());
  // A row left over from the removed folder y would make this 3. The next search finds one path,
  // because z ends at f1039 and has no f1042.
  EXPECT_EQ((*fts)->SearchWithCoverage("f1003", 10)->paths.size(), 2u);  // x and z
  EXPECT_EQ((*fts)->SearchWithCoverage("f1042", 10)->paths.size(), 1u);
  builder.reset();
  (void)(*fts)->Close();
}

TEST_F(IndexServiceTest, StatusCountsUpAsAFirstIndexStoresItsFilesAndNeverWaits) {
  files("A", 2600);
  std::mutex mu;
  std::condition_variable cv;
  int64_t seen = 0;  // the latest total_files a status call answered
  std::atomic<bool> done{false};
  IndexServiceOptions o;
  // The walk stores 500 records a batch before handing them on: at the 1000th and 2000th record it
  // waits until a status call has counted at least those.
  std::atomic<int64_t> walked{0};
  bool waited_out = false;
  o.on_record = [&](const FileIndexRecord&) {
    const int64_t n = ++walked;
    if (n != 1000 && n != 2000) return;
    std::unique_lock lock(mu);
    // The limit of 30 seconds keeps a status that never counts up from blocking the walk for good;
    // the flag then turns it into a clear failure.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= n; })) waited_out = true;
  };
  auto& svc = make(std::move(o));
  std::vector<int64_t> counts;
  std::chrono::steady_clock::duration slowest{0};
  std::thread poller([&] {
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      auto st = svc.GetIndexStatusSnapshot({});
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
      ASSERT_TRUE(st);
      // Taken after the status call, so the time measured for the call does not include waiting
      // for this lock.
      std::lock_guard lock(mu);
      // Stores a count only when it changes, so the size of the list is the number of steps seen,
      // however often the loop polls.
      if (counts.empty() || counts.back() != st->TotalFiles) counts.push_back(st->TotalFiles);
      seen = st->TotalFiles;
      cv.notify_all();
    }
  });
  auto r = svc.ExecuteIndex(pathRequest((tree_ / "A").string()));
  ASSERT_TRUE(r);
  // After the walk the count is the whole run's, at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto after = svc.GetIndexStatusSnapshot({});
  slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  done.store(true);
  poller.join();
  EXPECT_FALSE(waited_out) << "a status call never counted the files stored so far";
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TotalFiles, 2600);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << "the count went down";
  EXPECT_GE(counts.size(), 3u);
  EXPECT_LT(slowest, std::chrono::milliseconds(50));
}

TEST_F(IndexServiceTest, ShutdownWaitReturnsAtOnceWithoutARun) {
  auto& svc = make();
  EXPECT_TRUE(svc.WaitForShutdown(std::chrono::seconds(180), std::chrono::seconds(15)));
  EXPECT_NE(logText().find("[Shutdown] No indexing in progress, proceeding immediately"), std::string::npos);
}

TEST_F(IndexServiceTest, ShutdownWaitCancelsAStalledRunAndGivesUpAfterTheGraceWindow) {
  files("A", 5);
  ManualClock clock;
  Gate gate;
  IndexServiceOptions o;
  o.clock = &clock;
  o.on_record = [&](const FileIndexRecord&) { gate.Wait(); };
  auto& svc = make(std::move(o));
  auto run = std::async(std::launch::async, [&] { return svc.ExecuteIndex(allRequest("recursive")); });
  // The run must be under way before the waiter starts. Otherwise the shutdown wait could find no
  // indexing and return true at once, as in the test above.
  gate.AwaitWaiter();

  auto waiter = std::async(std::launch::async,
                           [&] { return svc.WaitForShutdown(std::chrono::seconds(180), std::chrono::seconds(15)); });
  const int seconds = stepUntilAnswered(clock, waiter);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(seconds, 30);  // 15 s without progress, then 15 s more after the cancel
  const auto log = logText();
  EXPECT_NE(log.find("[Shutdown] Indexing stalled (no progress), requesting checkpoint-safe cancel"),
            std::string::npos);
  EXPECT_NE(log.find("[Shutdown] Graceful cancel did not finish within grace window, forcing close"),
            std::string::npos);

  // The cancel was requested long before, but the run stood at the gate and could not notice it.
  // Opened now, it ends with the cancel error, which shows the request was kept.
  gate.Open();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
}

// Here progress never stops, so the stall rule of 15 seconds does not apply and the limit of 10
// seconds triggers the cancel. Ten ticks let ten of the 40 files through, so the run cannot end by
// itself before that.
TEST_F(IndexServiceTest, ShutdownWaitCancelsAProgressingRunAtTheDeadline) {
  files("A", 40);
  ManualClock clock;
  Gate gate;
  IndexServiceOptions o;
  o.clock = &clock;
  o.on_record = [&](const FileIndexRecord&) { gate.Wait(); };
  auto& svc = make(std::move(o));
  auto run = std::async(std::launch::async, [&] { return svc.ExecuteIndex(allRequest("recursive")); });
  gate.AwaitWaiter();

  auto waiter = std::async(std::launch::async,
                           [&] { return svc.WaitForShutdown(std::chrono::seconds(10), std::chrono::seconds(15)); });
  auto monitor = svc.GetResourceMonitor();
  const int seconds = stepUntilAnswered(clock, waiter, [&](int s) {
    if (s >= 10) {
      gate.Open();  // the cancel was asked for at the 10th second; let the run see it
      // The run has to be over before the clock moves on, so that the waiter finds it finished at
      // its next tick and answers true.
      run.wait();
      return;
    }
    // One more file before each tick: the run keeps making progress.
    const int64_t before = monitor->GetFilesProcessed();
    // One permit lets one file through. Waiting for the processed count to change and then for the
    // next waiter ensures that the progress is visible before the clock advances and that the run
    // is held again.
    gate.Permit();
    while (monitor->GetFilesProcessed() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.AwaitWaiter();
  });
  EXPECT_TRUE(waiter.get());
  EXPECT_GE(seconds, 10);
  EXPECT_NE(logText().find("[Shutdown] Indexing deadline reached, requesting checkpoint-safe cancel"),
            std::string::npos);
  EXPECT_NE(logText().find("[Shutdown] Indexing completed gracefully within shutdown window"), std::string::npos);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
}

TEST_F(IndexServiceTest, AClosedServiceNeverWritesAgain) {
  files("A", 50);
  Gate gate;
  std::atomic<int> seen{0};
  IndexServiceOptions o;
  o.on_record = [&](const FileIndexRecord&) {
    // fetch_add returns the old value, so 9 picks out the tenth record. That thread alone stops,
    // with records walked but not yet written.
    if (seen.fetch_add(1) == 9) gate.Wait();
  };
  auto& svc = make(std::move(o));
  auto run = std::async(std::launch::async, [&] { return svc.ExecuteIndex(allRequest("parallel")); });
  gate.AwaitWaiter();

  // Returns while a worker is still held at the gate, so closing does not wait for the run. What
  // it guarantees is that the run's later writes are refused, and that allows the database to be
  // closed next.
  svc.Close();  // the kernel's step before it closes the stores
  const int commits_at_close = commits_.load();
  ASSERT_TRUE(db_->Close());
  gate.Open();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
  // The released worker tried to write its last batch and was refused, as the log line checked
  // below shows. An unchanged commit count proves that nothing reached the database.
  EXPECT_EQ(commits_.load(), commits_at_close);  // the buffered records were not written
  EXPECT_NE(logText().find("Worker final batch insert failed: index service closed"), std::string::npos);

  auto later = svc.ExecuteIndex(allRequest());
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), ErrIndexServiceClosed()));
  svc.ClearAllData();  // refused quietly: logged, nothing touched
  EXPECT_NE(logText().find("Failed to clear index data: index service closed"), std::string::npos);
}

TEST_F(IndexServiceTest, RebuildClearsThenRuns) {
  files("A", 8);
  auto& svc = make();
  FileIndexRecord old;
  // Lies outside the walked tree, where an ordinary run would leave it untouched, so its absence
  // afterwards can only come from the clearing.
  old.Path = "/gone/old.txt";
  old.Name = "old.txt";
  ASSERT_TRUE(repo_->Set(old));
  auto r = svc.RebuildIndex(allRequest());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IndexedFiles, 8);
  EXPECT_EQ(r->IndexedDrives, 1);
  EXPECT_EQ(storedCount(), 8u);
  EXPECT_FALSE(repo_->Get("/gone/old.txt")->has_value());
  EXPECT_EQ(svc.Generation()->Current(), 2u);  // the clearing and the run
}

}  // namespace
}  // namespace pelora::indexing
