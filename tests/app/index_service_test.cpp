// The bound index service over a real index service, real stores and real temporary trees.
#include <any>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/index_service.h"
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

using foundation::FileIndexRecord;
using testing::TempDir;
using testing::WriteFile;

// The kernel is another subsystem; this stands in for the few things the facade asks of it.
class FakeKernel final : public IndexKernelPort {
 public:
  // The facade and the fixture share this one bus, so a completion the facade publishes reaches
  // the subscription made in SetUp.
  std::shared_ptr<foundation::Bus> EventBus() override { return bus; }
  std::shared_ptr<foundation::Logger> Logger() override { return logger; }
  bool IsInitialScanning() override { return scanning; }
  bool IsInitialScanDone() override { return scan_done; }
  int64_t NavSiteCount() override { return nav_sites; }
  // Keeps the title for the test to check and answers with the preset path. An empty path is still
  // a successful result here, not an error.
  Result<std::string> SelectFolderDialog(std::string_view title) override {
    dialog_title = std::string(title);
    return chosen;
  }
  // Tests set these fields directly between calls. The status tests rely on the facade asking
  // again on each call, so a changed flag shows in the next status.
  std::shared_ptr<foundation::Bus> bus = foundation::NewBus();
  std::shared_ptr<foundation::Logger> logger;
  bool scanning = false;
  bool scan_done = false;
  int64_t nav_sites = 0;
  std::string chosen;
  std::string dialog_title;
};

// The plugin host is another subsystem; only its hook call is used here.
class FakeHost final : public search::SearchHost {
 public:
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override { return Fail(fmt::format("plugin not found: {}", id)); }
  bool IsPluginQuickAlive(std::string_view) override { return false; }
  bool IsPluginBusy(std::string_view) override { return false; }
  bool HasHooks(std::string_view) override { return true; }
  // Keeps the last call as event, a space, then body, for example "vector.get_config {}", and
  // answers with the canned reply whatever was asked.
  std::string TriggerHookContext(const Context&, std::string_view event, std::string_view body) override {
    asked = std::string(event) + " " + std::string(body);
    return reply;
  }
  void SetSearching(bool) override {}
  std::vector<foundation::SearchItem> AggregateSearch(const Context&, std::string_view, int) override { return {}; }
  Status ActivateAppItem(std::string_view, std::string_view, std::string_view) override { return Ok(); }
  std::string reply;
  std::string asked;
};

// Counts files through a search repository on the same database the index service writes to, so
// totals reflect real runs. Building is reported as false throughout, so a "rebuilding" status in
// these tests cannot come from this port.
class RepoSearchPort final : public indexing::IndexSearchPort {
 public:
  explicit RepoSearchPort(std::shared_ptr<storage::SearchRepo> repo) : repo_(std::move(repo)) {}
  Result<int64_t> GetFileCount() override { return repo_->GetFileCount(); }
  bool IsIndexBuilding() override { return false; }

 private:
  std::shared_ptr<storage::SearchRepo> repo_;
};

// A one-shot gate that holds an indexing run inside its record callback while the test thread
// acts. Neither flag is ever reset, so once it is open later waits return at once.
class Gate {
 public:
  // The waiting flag is set under the lock before sleeping, so AwaitWaiter cannot miss it. The
  // predicate covers spurious wakeups and an Open that came first. One condition variable serves
  // both directions, hence notify_all.
  void Wait() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitWaiter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

// Puts real stores on one temporary database and records each completion event. Tests call
// makeCore first and facade second, because the facade takes the core pointer as it is at that
// moment.
class BoundIndexServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    // Both repositories and the config service share this one handle, so a record or a consent
    // written through one object is seen by the others.
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::IndexRepo>(db_);
    search_repo_ = std::make_shared<storage::SearchRepo>(db_);
    logger_ = foundation::Logger::NewLoggerWithDir((data_ / "logs").string());
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger_);
    ss_ = std::make_shared<RepoSearchPort>(search_repo_);
    kernel_ = std::make_shared<FakeKernel>();
    kernel_->logger = logger_;
    // The handler takes the lock because runs may be started from another thread, as the gate
    // tests do. The cast throws if the payload is any other type than the completion event.
    kernel_->bus->Subscribe(foundation::kTopicIndexCompleted, [this](const std::string&, const std::any& payload) {
      std::lock_guard lock(mu_);
      completed_.push_back(std::any_cast<const foundation::IndexCompletedEvent&>(payload));
    });
    // These twelve files are the source of every expected count of 12 below. The names are partly
    // non-ASCII, so such paths go through the whole run as well.
    for (int i = 0; i < 12; ++i) WriteFile(tree_ / "A" / ("文档" + std::to_string(i) + ".txt"), "data");
  }
  void TearDown() override {
    // The index service goes first, as it works on stores that need an open database.
    core_.reset();
    (void)db_->Close();
  }

  // Builds the real index service with a fixed governor input of 4 processors and 8192 MB instead
  // of the real machine's facts. The optional callback lets a test observe, block or fail a run
  // from the inside.
  void makeCore(std::function<void(const FileIndexRecord&)> on_record = {}) {
    indexing::IndexServiceOptions o;
    foundation::MachineFacts facts;
    facts.NumCPU = 4;
    facts.TotalMemoryMB = 8192;
    o.governor = std::make_shared<foundation::ResourceManager>(logger_, facts);
    // The only drive is the temporary folder, so a full rebuild never walks the real disk.
    o.drives = [this] { return std::vector<std::string>{(tree_ / "A").string()}; };
    o.on_record = std::move(on_record);
    core_ = std::make_shared<indexing::IndexService>(repo_, search_repo_, config_, logger_, ss_, std::move(o));
  }
  // The drive list given here serves GetDrives only. It is separate from the core's list, which
  // decides what a rebuild walks.
  IndexService facade(std::shared_ptr<search::SearchHost> host = nullptr) {
    return IndexService(kernel_, core_, ss_, std::move(host), config_,
                        [] { return std::vector<std::string>{"/", "/media/u/USB"}; });
  }
  void consent() { ASSERT_TRUE(config_->ConsentGlobalPrivacy("1.0")); }
  // Asks for a recursive walk of the twelve files. A timeout of 0 gives a run whose deadline has
  // already passed.
  foundation::IndexRequest pathRequest(int64_t timeout = 60) {
    foundation::IndexRequest r;
    r.Scope = "path";
    r.Path = (tree_ / "A").string();
    r.Strategy = "recursive";
    r.Timeout = timeout;
    return r;
  }
  // Counts by walking the stored records, so the result does not depend on the totals that the
  // service itself reports.
  size_t storedCount() {
    size_t n = 0;
    EXPECT_TRUE(repo_->IterateAll([&](const FileIndexRecord&) -> Status {
      ++n;
      return Ok();
    }));
    return n;
  }
  // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
  std::vector<foundation::IndexCompletedEvent> completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }
  // This path lies outside the indexed tree, so no run can write it again. Its absence therefore
  // proves that the index was cleared.
  void keepRecord() {
    FileIndexRecord keep;
    keep.Path = "/elsewhere/keep.txt";
    keep.Name = "keep.txt";
    keep.FileType = "file";
    ASSERT_TRUE(repo_->Set(keep));
  }

  // The folders are declared before the database and the logger, so they are destroyed after them.
  TempDir data_;
  TempDir tree_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<RepoSearchPort> ss_;
  std::shared_ptr<FakeKernel> kernel_;
  std::shared_ptr<indexing::IndexService> core_;
  // Guards the completion list below.
  std::mutex mu_;
  std::vector<foundation::IndexCompletedEvent> completed_;
};

TEST_F(BoundIndexServiceTest, WithoutConsentNothingIsWalkedOrCleared) {
  makeCore();
  keepRecord();
  auto svc = facade();
  // Both calls finish while the list is being built, before the first check. Each must answer code
  // 6 and leave the kept record alone.
  for (auto r : {svc.ExecuteIndex(pathRequest()), svc.ForceRebuild()}) {
    EXPECT_EQ(r.Code, 6);
    EXPECT_EQ(r.Msg, "尚未同意隐私政策，索引/扫描功能不可用，请先在设置中同意隐私政策");
    EXPECT_TRUE(r.Data.is_null());
    EXPECT_EQ(r.Took, 0);
  }
  EXPECT_EQ(storedCount(), 1u);
  // The generation is still 0 and no event came, so neither command got as far as a run.
  EXPECT_EQ(core_->Generation()->Current(), 0u);
  EXPECT_TRUE(completed().empty());
  auto status = svc.GetIndexStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->RebuildStatus, "idle");  // one record is there
}

TEST_F(BoundIndexServiceTest, ExecuteIndexAnswersTheResultAndPublishesItsCompletion) {
  std::vector<std::string> statuses;
  // The callback needs the facade, but the facade can only be made after the core, so the pointer
  // is filled in later.
  IndexService* bound = nullptr;
  makeCore([&](const FileIndexRecord&) {
    // The list holds one entry before the run, so only the first record adds a sample. The other
    // eleven find two entries and skip.
    if (statuses.size() == 1) statuses.push_back(bound->GetIndexStatus()->RebuildStatus);
  });
  consent();
  auto svc = facade();
  bound = &svc;
  statuses.push_back(svc.GetIndexStatus()->RebuildStatus);
  auto r = svc.ExecuteIndex(pathRequest());
  statuses.push_back(svc.GetIndexStatus()->RebuildStatus);
  // An empty index reads "initializing", a run in progress "rebuilding", and an index with records
  // "idle".
  EXPECT_EQ(statuses, (std::vector<std::string>{"initializing", "rebuilding", "idle"}));

  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Msg, "success");
  EXPECT_GE(r.Took, 0);
  EXPECT_EQ(r.Data["success"], true);
  EXPECT_EQ(r.Data["indexed_files"], 12);
  EXPECT_EQ(r.Data["failed_drives"], nlohmann::json::array());
  auto events = completed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Indexed, 12);
  EXPECT_EQ(events[0].ErrMsg, "");
  EXPECT_GE(events[0].Duration, 0);
  EXPECT_EQ(svc.GetIndexStatus()->TotalFiles, 12);
}

TEST_F(BoundIndexServiceTest, FailedRunsAnswerCodeOneAndPublishTheirError) {
  Gate gate;
  makeCore([&](const FileIndexRecord&) { gate.Wait(); });
  consent();
  auto svc = facade();

  // The async policy is essential: a deferred task would start only at get(), and AwaitWaiter
  // would block for good.
  auto first = std::async(std::launch::async, [&] { return svc.ExecuteIndex(pathRequest()); });
  // From here the first run is known to be inside a record, so the next call meets a running index
  // every time.
  gate.AwaitWaiter();
  auto dup = svc.ExecuteIndex(pathRequest());
  EXPECT_EQ(dup.Code, 1);
  EXPECT_EQ(dup.Msg, "索引正在构建中，请稍后再试");
  EXPECT_TRUE(dup.Data.is_null());
  EXPECT_EQ(dup.Took, 0);
  gate.Open();
  EXPECT_EQ(first.get().Code, 0);

  // The gate is already open, so this run cannot hang on it and ends by its deadline.
  auto expired = svc.ExecuteIndex(pathRequest(0));
  EXPECT_EQ(expired.Code, 1);
  EXPECT_EQ(expired.Msg, "context deadline exceeded");
  auto events = completed();
  // Events come in order of completion, not of start: the refused duplicate first, then the run
  // that was held, then the expired one.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ErrMsg, "索引正在构建中，请稍后再试");
  EXPECT_EQ(events[0].Indexed, 0);
  EXPECT_EQ(events[1].Indexed, 12);
  EXPECT_EQ(events[2].ErrMsg, "context deadline exceeded");
  EXPECT_EQ(events[2].Indexed, 0);
}

TEST_F(BoundIndexServiceTest, ARunThatFailedInsideIsAFailure) {
  // The exception leaves the callback in the middle of a run. The service must turn it into a
  // fixed error text, without "boom" in it.
  makeCore([](const FileIndexRecord&) { throw std::runtime_error("boom"); });
  consent();
  auto svc = facade();
  auto r = svc.ExecuteIndex(pathRequest());
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Msg, "Indexing panicked: internal error");
  EXPECT_TRUE(r.Data.is_null());
  auto events = completed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ErrMsg, "Indexing panicked: internal error");
  EXPECT_EQ(events[0].Indexed, 0);
  auto rebuild = svc.ForceRebuild();
  EXPECT_EQ(rebuild.Code, 1);
  // A rebuild reports the same inner error behind its own prefix.
  EXPECT_EQ(rebuild.Msg, "重建索引失败: Indexing panicked: internal error");
}

TEST_F(BoundIndexServiceTest, ForceRebuildClearsAndRunsButNeverUnderARunningIndex) {
  Gate gate;
  // Atomic because the callback may read it on an indexing thread while the test thread writes it.
  std::atomic<bool> hold{true};
  makeCore([&](const FileIndexRecord&) {
    if (hold) gate.Wait();
  });
  consent();
  keepRecord();
  auto svc = facade();

  auto running = std::async(std::launch::async, [&] { return svc.ExecuteIndex(pathRequest()); });
  gate.AwaitWaiter();
  // The running check has to come before the clearing. In the other order a refused rebuild would
  // already have emptied the index.
  auto refused = svc.ForceRebuild();
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(refused.Msg, "重建索引失败: 索引正在构建中，请稍后再试");
  EXPECT_TRUE(repo_->Get("/elsewhere/keep.txt")->has_value());  // nothing was cleared
  gate.Open();
  ASSERT_EQ(running.get().Code, 0);
  hold = false;

  const size_t events_before = completed().size();
  auto r = svc.ForceRebuild();
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Msg, "success");
  EXPECT_EQ(r.Data["indexed_files"], 12);
  // One drive, from the core's list; the facade's two drives play no part in a rebuild.
  EXPECT_EQ(r.Data["indexed_drives"], 1);
  EXPECT_FALSE(repo_->Get("/elsewhere/keep.txt")->has_value());
  // The store held 12 files plus the kept record. After clearing and walking again only the 12
  // remain.
  EXPECT_EQ(storedCount(), 12u);
  EXPECT_EQ(completed().size(), events_before);  // a rebuild publishes nothing
}

TEST_F(BoundIndexServiceTest, WithoutAnIndexServiceCommandsAnswerMinusOne) {
  // With consent given, the privacy refusal cannot be the answer, so the checks see the missing
  // service itself.
  consent();
  IndexService svc(kernel_, nullptr, ss_, nullptr, config_);
  for (auto r : {svc.ExecuteIndex(pathRequest()), svc.ForceRebuild()}) {
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Msg, "索引服务未初始化");
  }
  auto status = svc.GetIndexStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "索引服务未初始化");
  EXPECT_TRUE(completed().empty());
}

TEST_F(BoundIndexServiceTest, StatusCarriesTheKernelFlags) {
  makeCore();
  auto svc = facade();
  kernel_->nav_sites = 5;
  EXPECT_EQ(svc.GetIndexStatus()->PushedSites, 5);
  kernel_->scan_done = true;
  EXPECT_EQ(svc.GetIndexStatus()->RebuildStatus, "idle");
  // The finished flag is still set here, so a scan in progress takes precedence over it.
  kernel_->scanning = true;
  EXPECT_EQ(svc.GetIndexStatus()->RebuildStatus, "rebuilding");
  IndexService no_kernel(nullptr, core_, ss_, nullptr, config_);
  // Without a kernel the flags count as unset, and the empty index falls back to "initializing".
  EXPECT_EQ(no_kernel.GetIndexStatus()->RebuildStatus, "initializing");
}

TEST_F(BoundIndexServiceTest, VectorPreIndexEstimate) {
  makeCore();
  consent();
  auto plain = facade();
  auto info = plain.GetVectorPreIndexInfo();
  // With no files and no host there is no baseline, and -1 marks the missing estimate, as distinct
  // from 0 seconds.
  EXPECT_EQ(info, (VectorPreIndexInfo{0, false, 0, -1}));

  ASSERT_EQ(plain.ExecuteIndex(pathRequest()).Code, 0);
  auto host = std::make_shared<FakeHost>();
  auto svc = facade(host);
  // Only a positive number counts as a speed. Zero, text, an error object, an empty reply and an
  // array all give no baseline, yet keep the file total of 12. The seconds are cut off, not
  // rounded.
  const struct {
    const char* reply;
    VectorPreIndexInfo want;
  } cases[] = {
      {R"({"last_build_speed_per_min": 7})", {12, true, 7, 102}},  // 12 / 7 x 60 = 102.8
      {R"({"last_build_speed_per_min": 0})", {12, false, 0, -1}},
      {R"({"last_build_speed_per_min": "fast"})", {12, false, 0, -1}},
      {R"({"code":40003,"message":"x","error":"plugin not loaded","event":"vector.get_config"})", {12, false, 0, -1}},
      {"", {12, false, 0, -1}},
      {"[1,2]", {12, false, 0, -1}},
  };
  for (const auto& c : cases) {
    host->reply = c.reply;
    EXPECT_EQ(svc.GetVectorPreIndexInfo(), c.want) << c.reply;
  }
  // The hook is asked with an empty JSON object as its body.
  EXPECT_EQ(host->asked, "vector.get_config {}");
  // Comparing the dumped text fixes the key order too, and the speed as a floating-point 7.0
  // beside whole seconds.
  EXPECT_EQ(ToJson(VectorPreIndexInfo{12, true, 7, 102}).dump(),
            R"({"total_files":12,"has_speed_baseline":true,"speed_per_min":7.0,"estimated_seconds":102})");
}

TEST_F(BoundIndexServiceTest, DrivesAndFolderDialog) {
  makeCore();
  auto svc = facade();
  EXPECT_EQ(svc.GetDrives(), (std::vector<std::string>{"/", "/media/u/USB"}));
  kernel_->chosen = "/home/u/资料";
  EXPECT_EQ(*svc.SelectFolder(), "/home/u/资料");
  EXPECT_EQ(kernel_->dialog_title, "选择要索引的文件夹");
  kernel_->chosen = "";
  // An empty choice passes through as a success with an empty path, and a missing kernel below
  // gives the same answer.
  EXPECT_EQ(*svc.SelectFolder(), "");
  IndexService no_kernel(nullptr, core_, ss_, nullptr, config_);
  EXPECT_EQ(*no_kernel.SelectFolder(), "");
  // No drive list is passed, so the service uses the machine's own. Its content varies, so only
  // the leading slash is checked, and an empty list passes too.
  IndexService local(nullptr, core_, ss_, nullptr, config_);
  for (const auto& d : local.GetDrives()) EXPECT_TRUE(d.starts_with("/")) << d;
}

}  // namespace
}  // namespace pelora::app
