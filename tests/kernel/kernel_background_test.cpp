// The background after consent: the watcher over one watched root, the automatic first index (and
// what a failed one leaves), the event forwarding to the window and to chunk ingest, the index
// notifications, and the periodic loops on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/model/search.h"
#include "indexing/activity/activity_ledger.h"
#include "indexing/index_service/index_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "support/fixed_sampler.h"
#include "kernel/notification/repository.h"
#include "kernel/notification/service.h"
#include "kernel_fixture.h"
#include "search/service/search_service.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

using KernelBackgroundTest = KernelTest;

// One watched root stored with the consent is enough to switch the watcher on at start; the test
// turns no setting on. The window comes later, so changes must find it when they are forwarded.
TEST_F(KernelBackgroundTest, OneWatchedRootStartsTheWatcherAndItsChangesReachTheWindow) {
  const fs::path watched = tmp_ / "watched";
  fs::create_directories(watched);
  StoreConsent({watched.string()});
  auto k = Start(Options());
  EXPECT_TRUE(k->GetWatcherService()->IsRunning());
  const std::string log = Log();
  EXPECT_NE(log.find("Watcher auto-enabled: 1 watch paths configured"), std::string::npos);
  EXPECT_NE(log.find("Watcher enabled, starting file watcher..."), std::string::npos);

  auto shell = std::make_shared<pelora::testing::RecordingWindow>();
  k->SetShellContext(shell);
  EXPECT_EQ(k->GetShellContext(), shell);
  // The watcher sends at most one entry per 200 ms and drops the rest, so a change is made again
  // until one gets through.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    // 300 ms is longer than the 200 ms limit, so an entry sent just before cannot swallow this
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteFile(watched / ("new_note_" + std::to_string(i) + ".txt"), "hello");
    seen = Eventually([&] { return !shell->Events("watcher:change").empty(); }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(seen);
  const auto ev = nlohmann::json::parse(shell->Events("watcher:change").front().arg_json);
  EXPECT_NE(ev.dump().find("new_note_"), std::string::npos) << ev.dump();
  ASSERT_TRUE(k->Shutdown());
}

// The rename brings in a whole tree in one step, and the system reports the folder, not the 1000
// files inside. They become searchable only if the arriving folder is walked.
TEST_F(KernelBackgroundTest, AFolderMovedIntoAWatchedRootIsIndexedAndSearchable) {
  const fs::path watched = tmp_ / "watched";
  fs::create_directories(watched);
  StoreConsent({watched.string()});
  auto k = Start(Options());
  ASSERT_TRUE(k->GetWatcherService()->IsRunning());
  const fs::path outside = tmp_ / "outside" / "archive";
  for (int i = 0; i < 1000; ++i)
    WriteFile(outside / ("d" + std::to_string(i % 10)) / ("scan_" + std::to_string(i) + ".txt"), "data");
  fs::rename(outside, watched / "archive");
  foundation::SearchRequest req;
  req.Query = "scan_999";
  req.Limit = 10;
  req.TraceID = "background-test";
  // No other name from scan_0 to scan_998 contains scan_999, so one match is right and two would
  // mean the file was listed twice.
  EXPECT_TRUE(Eventually([&] {
    auto r = k->GetSearchService()->Search(req);
    return r.Files && r.Files->size() == 1;
  }, std::chrono::seconds(15)));
  // One file found does not prove that the other 999 arrived, so the count is waited for as well.
  // A failed count reads as 0 and the poll simply goes on.
  EXPECT_TRUE(Eventually([&] { return k->GetFTSIndex()->GetCount().value_or(0) >= 1000; }, std::chrono::seconds(15)))
      << k->GetFTSIndex()->GetCount().value_or(0);
  ASSERT_TRUE(k->Shutdown());
}

// No watcher sees what happens between the two kernels, and the second start makes no automatic
// index because the first one succeeded. The new file can therefore come only from the catch-up
// scan of the watched root.
TEST_F(KernelBackgroundTest, ChangesMadeWhileTheProgramWasDownAreFoundAfterTheNextStart) {
  const fs::path watched = tmp_ / "watched";
  WriteFile(watched / "old_memo.txt", "old");
  WriteFile(watched / "sub" / "kept_memo.txt", "kept");
  StoreConsent({watched.string()});
  auto opts = Options();
  opts.index_drives = [watched] { return std::vector<std::string>{watched.string()}; };
  foundation::SearchRequest req;
  req.Query = "memo";
  req.Limit = 10;
  req.TraceID = "background-test";
  const auto names = [&](Kernel& k) {
    std::vector<std::string> out;
    auto r = k.GetSearchService()->Search(req);
    if (r.Files) for (const auto& f : *r.Files) out.push_back(f.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    auto k = Start(opts);
    ASSERT_TRUE(Eventually([&] { return k->IsInitialScanDone() && k->GetFTSIndex()->GetCount().value_or(0) >= 2; }));
    EXPECT_EQ(names(*k), (std::vector<std::string>{"kept_memo.txt", "old_memo.txt"}));
    ASSERT_TRUE(k->Shutdown());
  }
  fs::remove(watched / "old_memo.txt");
  WriteFile(watched / "sub" / "new_memo.txt", "new");
  // The catch-up scan runs while the user is away; a locked screen says so.
  opts.watcher_sampler = [] { return std::make_shared<pelora::testing::FixedSampler>(pelora::testing::UserPresent(true)); };
  auto k = Start(opts);
  // Counts of exactly 1 catch a file listed twice, which could happen to kept_memo.txt when the
  // catch-up scan meets a path that already has a record.
  EXPECT_TRUE(Eventually([&] {
    const auto found = names(*k);
    return std::ranges::count(found, "new_memo.txt") == 1 && std::ranges::count(found, "kept_memo.txt") == 1;
  }, std::chrono::seconds(15))) << ::testing::PrintToString(names(*k));
  ASSERT_TRUE(k->Shutdown());
}

// The path has to pass from the watcher through the record store and the search with its bytes
// unchanged. If the two bytes were replaced or dropped on the way, the result would name a file
// that does not exist.
TEST_F(KernelBackgroundTest, AFileNameThatIsNotUtf8IsFoundAndNeverTakenForStale) {
  const fs::path watched = tmp_ / "watched";
  fs::create_directories(watched);
  StoreConsent({watched.string()});
  auto opts = Options();
  opts.monitor_drives = nullptr;  // this machine's drives: the search checks watched files against the disk
  auto k = Start(opts);
  ASSERT_TRUE(k->GetWatcherService()->IsRunning());
  // Each \xE9 ends where it should because s and _ are not hex digits; a letter from a to f right
  // after it would be read as part of the escape.
  const std::string name = "r\xE9sum\xE9_plan.txt";  // Latin-1 bytes
  WriteFile(watched / name, "cv");
  foundation::SearchRequest req;
  req.Query = "plan";
  req.Limit = 10;
  req.TraceID = "background-test";
  const auto found = [&] {
    auto r = k->GetSearchService()->Search(req);
    return r.Files && r.Files->size() == 1 && fs::exists(r.Files->front().Path);
  };
  ASSERT_TRUE(Eventually(found, std::chrono::seconds(10)));
  // A result the disk check could not find would be dropped and its record turned into a tombstone.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(found());
  auto rec = k->GetIndexRepo()->Get((watched / name).string());
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_FALSE((*rec)->Deleted);
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(KernelBackgroundTest, AWatchedFileDeletedTakesItsTextChunksOutOfTheFullTextIndex) {
  const fs::path watched = tmp_ / "watched";
  const fs::path doomed = watched / "old_report.txt";
  WriteFile(doomed, "quarterly revenue");
  StoreConsent({watched.string()});
  auto k = Start(Options());
  ASSERT_TRUE(k->GetWatcherService()->IsRunning());
  auto fts = k->GetFTSIndex();
  ASSERT_NE(fts, nullptr);
  foundation::ChunkRecord c;
  c.ChunkIndex = 0;
  c.Text = "quarterly revenue summary";
  ASSERT_TRUE(fts->UpsertChunks(doomed.string(), {c}));
  // Proves the chunk was there; without this the empty result after the deletion would show
  // nothing.
  ASSERT_EQ(fts->GetChunks(doomed.string(), {0})->size(), 1u);

  fs::remove(doomed);
  EXPECT_TRUE(Eventually([&] { return fts->GetChunks(doomed.string(), {0})->empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(KernelBackgroundTest, NoWatchedRootAndSwitchOffLeavesTheWatcherStopped) {
  StoreConsent();
  auto k = Start(Options());
  EXPECT_FALSE(k->GetWatcherService()->IsRunning());
  EXPECT_NE(Log().find("Watcher disabled, skipping file watcher start"), std::string::npos);
  ASSERT_TRUE(k->Shutdown());
}

// Follows one data root through two starts: the first indexes on its own and clears first_run, the
// second finds that state and must not index again.
TEST_F(KernelBackgroundTest, SuccessfulFirstIndexClearsFirstRunAndBuildsTheFullTextIndex) {
  const fs::path docs = tmp_ / "docs";
  WriteFile(docs / "budget_plan.xlsx", "numbers");
  WriteFile(docs / "sub" / "trip_notes.md", "notes");
  StoreConsent();
  auto opts = Options();
  opts.index_drives = [docs] { return std::vector<std::string>{docs.string()}; };
  std::atomic<int> boot_completed{0};
  auto k = Kernel::NewKernel(opts);
  // The subscription has to be in place before Initialize, which is why the kernel is made by hand
  // here; an event published earlier would be missed. The counter is atomic because the handler
  // may run on another thread.
  k->EventBus()->Subscribe(foundation::kTopicBootCompleted, [&](const std::string&, const std::any&) { ++boot_completed; });
  ASSERT_TRUE(k->Initialize());
  ASSERT_TRUE(Eventually([&] { return k->IsInitialScanDone(); }));
  EXPECT_EQ(boot_completed.load(), 1);
  // The fallback is true, so a key that was never written would fail this check; only a stored
  // false passes.
  EXPECT_FALSE(k->GetCoreConfigService()->GetBool("first_run", true));
  ASSERT_TRUE(Eventually([&] { return k->GetFTSIndex()->GetCount().value_or(0) >= 2; }));
  foundation::SearchRequest req;
  req.Query = "trip";
  req.Limit = 10;
  req.TraceID = "background-test";
  auto result = k->GetSearchService()->Search(req);
  ASSERT_TRUE(result.Files.has_value());
  ASSERT_FALSE(result.Files->empty());
  EXPECT_EQ(result.Files->front().Name, "trip_notes.md");
  const std::string log = Log();
  EXPECT_NE(log.find("First run detected, will auto index"), std::string::npos);
  EXPECT_NE(log.find("shouldAutoIndex result: true"), std::string::npos);
  EXPECT_NE(log.find("Auto initial scan completed"), std::string::npos);
  EXPECT_NE(log.find("[Kernel] Index reconcile service started"), std::string::npos);
  // An empty store had no file table to load at start.
  EXPECT_EQ(log.find("[Search] loading the file table in the background"), std::string::npos);
  ASSERT_TRUE(k->Shutdown());

  // The next start sees records and first_run off: no automatic index, only the full-text build;
  // the file table loads without waiting for a search.
  auto again = Kernel::NewKernel(opts);
  ASSERT_TRUE(again->Initialize());
  ASSERT_TRUE(Eventually([&] { return again->IsInitialScanDone(); }));
  EXPECT_NE(Log().find("shouldAutoIndex: hasData=true"), std::string::npos);
  // The log holds both runs, so a count of 1 means the scan of the first start is the only one.
  EXPECT_EQ(CountOf(Log(), "Starting auto initial scan..."), 1u);
  ASSERT_TRUE(Eventually([&] { return Log().find("[Search] file table loaded: 2 files in ") != std::string::npos; }));

  // A folder indexed after this start reaches the full-text index too: a word its file shares with
  // an older file finds both.
  const fs::path more = tmp_ / "more";
  WriteFile(more / "meeting_notes.txt", "minutes");
  foundation::IndexRequest later;
  later.Scope = "path";
  later.Path = more.string();
  later.Strategy = "recursive";
  later.Timeout = 60;
  ASSERT_TRUE(again->GetCoreIndexService()->ExecuteIndex(later));
  // The count goes from 2 to 3. The new row may reach the full-text index after the index run has
  // returned, so it is polled for.
  ASSERT_TRUE(Eventually([&] { return again->GetFTSIndex()->GetCount().value_or(0) >= 3; }));
  req.Query = "notes";
  result = again->GetSearchService()->Search(req);
  ASSERT_TRUE(result.Files.has_value());
  std::vector<std::string> names;
  for (const auto& f : *result.Files) names.push_back(f.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("trip_notes.md", "meeting_notes.txt"));
  ASSERT_TRUE(again->Shutdown());
}

// A cancelled run must leave first_run set, so the next start still counts as a first run. It must
// also end the scanning state, or a caller waiting for IsInitialScanDone would wait for good.
TEST_F(KernelBackgroundTest, FailedFirstIndexKeepsFirstRunAndStartsNoFullTextBuild) {
  const fs::path docs = tmp_ / "docs";
  WriteFile(docs / "a.txt", "a");
  StoreConsent();
  // The drive lister holds the run until the test has cancelled it.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  auto opts = Options();
  // Blocks the index run between two flags guarded by mu. It returns a real folder, so the run
  // would succeed if nobody cancelled it.
  opts.index_drives = [&, docs] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The wait gives mu up while it sleeps, so the test can take it; the predicate also covers a
    // release that comes before the wait begins.
    cv.wait(lock, [&] { return released; });
    return std::vector<std::string>{docs.string()};
  };
  auto k = Kernel::NewKernel(opts);
  ASSERT_TRUE(k->Initialize());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  EXPECT_TRUE(k->IsInitialScanning());
  EXPECT_FALSE(k->IsInitialScanDone());
  // The cancel has to come before the release: with one small file the walk could otherwise finish
  // first and the run would count as a success.
  ASSERT_TRUE(k->GetCoreIndexService()->Cancel());
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return k->IsInitialScanDone(); }));
  EXPECT_FALSE(k->IsInitialScanning());
  // The fallback is false here, the opposite of the test above, so only a stored true passes.
  EXPECT_TRUE(k->GetCoreConfigService()->GetBool("first_run", false));
  auto builder = k->GetCoreSearchService()->Builder();
  ASSERT_NE(builder, nullptr);
  // The rows the cut-short walk gathered go in behind it; no pass follows.
  builder->Wait();
  EXPECT_FALSE(builder->IsBuilding());
  EXPECT_FALSE(builder->IsBuilt());
  EXPECT_EQ(Log().find("FTS5 data present -> incremental build"), std::string::npos);
  EXPECT_EQ(Log().find("FTS5 empty/absent -> full rebuild (ignore FTSIndexed flags)"), std::string::npos);
  EXPECT_NE(Log().find("Auto initial scan failed"), std::string::npos);
  EXPECT_EQ(Log().find("Auto initial scan completed"), std::string::npos);
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(KernelBackgroundTest, IndexCompletedNotificationsFollowTheRules) {
  struct Case {
    foundation::IndexCompletedEvent ev;
    std::string title;  // "" when nothing is pushed
    std::string content;
  };
  // The first number is Indexed and the text is the error. Nothing indexed and no error gives no
  // notice, while an error wins over the count: 7 files with "walk interrupted" is a failure, and
  // its content is the error text alone.
  const std::vector<Case> cases = {
      {{0, 12, ""}, "", ""},
      {{42, 1000, ""}, "索引构建完成", "本次索引 42 个文件"},
      {{0, 5, "disk unreadable"}, "索引构建失败", "disk unreadable"},
      {{7, 5, "walk interrupted"}, "索引构建失败", "walk interrupted"},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    auto k = Kernel::NewKernel(TestOptions(scratch / "dataroot", scratch.path()));
    ASSERT_TRUE(k->InitializeMinimal());
    auto notify = k->GetNotificationService();
    ASSERT_NE(notify, nullptr);
    // The list is read right after this with no polling, so the notice has to be stored by the
    // time Publish returns.
    k->EventBus()->Publish(foundation::kTopicIndexCompleted, c.ev);
    // Another payload type is ignored.
    k->EventBus()->Publish(foundation::kTopicIndexCompleted, std::string("not an event"));
    const auto list = notify->List();
    if (c.title.empty()) {
      EXPECT_TRUE(list.empty()) << c.ev.Indexed;
    } else {
      ASSERT_EQ(list.size(), 1u) << c.content;
      EXPECT_EQ(list.front().Title, c.title);
      EXPECT_EQ(list.front().Content, c.content);
      EXPECT_EQ(list.front().Source, "system");
      EXPECT_EQ(list.front().Link, "settings.index");
    }
    ASSERT_TRUE(k->Shutdown());
  }
}

TEST_F(KernelBackgroundTest, ChunksAndProgressAreForwarded) {
  StoreConsent();
  auto k = Start(Options());
  ASSERT_NE(k->GetFTSIndex(), nullptr);
  foundation::VectorChunksEvent batch;
  batch.FileID = "/docs/a.pdf";
  batch.Path = "/docs/a.pdf";
  batch.Chunks.push_back(foundation::ChunkRecord{"/docs/a.pdf", 0, "first page text", 1, 0, 0, "vector", 0});
  batch.Chunks.push_back(foundation::ChunkRecord{"/docs/a.pdf", 1, "second page text", 2, 0, 0, "vector", 0});
  // The same batch goes out by value and by shared pointer, then come an empty pointer and an int.
  // The two real batches carry the same file and chunk indexes 0 and 1, so the second replaces the
  // first and the store ends with 2 chunks, not 4.
  k->EventBus()->Publish(foundation::kTopicVectorChunks, batch);
  k->EventBus()->Publish(foundation::kTopicVectorChunks, std::make_shared<foundation::VectorChunksEvent>(batch));
  k->EventBus()->Publish(foundation::kTopicVectorChunks, std::shared_ptr<foundation::VectorChunksEvent>());
  k->EventBus()->Publish(foundation::kTopicVectorChunks, 17);
  ASSERT_TRUE(Eventually([&] { return k->GetFTSIndex()->ChunkCount().value_or(0) == 2; }));
  ASSERT_TRUE(Eventually([&] { return Log().find("[Kernel] Chunk ingest: unexpected payload type int") != std::string::npos; }));

  // Progress is dropped without a window and forwarded once there is one.
  foundation::IndexProgressEvent progress;
  progress.FileID = "f1";
  progress.Path = "/docs/a.pdf";
  progress.Stage = "embedding";
  progress.Percent = 40;
  k->EventBus()->Publish(foundation::kTopicIndexProgress, progress);
  auto shell = std::make_shared<pelora::testing::RecordingWindow>();
  k->SetShellContext(shell);
  k->EventBus()->Publish(foundation::kTopicIndexProgress, progress);
  k->EventBus()->Publish(foundation::kTopicIndexProgress, std::string("other"));
  const auto events = shell->Events("index:progress");
  // One event out of three published: the one sent before the window existed is not kept for
  // later, and the string is ignored.
  ASSERT_EQ(events.size(), 1u);
  const auto j = nlohmann::json::parse(events[0].arg_json);
  EXPECT_EQ(j["path"], "/docs/a.pdf");
  EXPECT_EQ(j["percent"], 40);
  EXPECT_EQ(j["stage"], "embedding");
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(KernelBackgroundTest, ActivityFlushAndRetentionTickOnTheManualClock) {
  StoreConsent();
  // Declared before the kernel, so it is destroyed after it; the kernel gets a pointer to this
  // clock through the options.
  ManualClock clock;
  auto opts = Options();
  opts.clock = &clock;
  auto k = Start(opts);
  // Retention ticker, activity ticker, reconcile delay.
  ASSERT_TRUE(clock.WaitForTimers(3));

  const fs::path activity = root() / "data" / "activity";
  k->GetActivityLedger()->Record("created", (tmp_ / "w" / "a.txt").string());
  // Before the first flush the folder may not exist; with ec the iterator is then simply at its
  // end and the count is 0 instead of an exception.
  const auto day_files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(activity, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(day_files(), 0u);
  // 299 s + 1 s puts the clock on the 300 s tick, which pins the flush interval from both sides.
  clock.Advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(day_files(), 0u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return day_files() == 1; }));

  // An entry older than the retention window, written beside the running center.
  {
    auto repo = kernel::Repository::Open((root() / "data" / "notifications.db").string());
    ASSERT_TRUE(repo);
    foundation::Notification old;
    old.ID = "old-1";
    old.Source = "system";
    old.Category = "info";
    old.Priority = 1;
    old.Title = "old";
    // 200 days back is 200 * 24 * 3600 * 1000 = 17,280,000,000 ms, more than 32 bits can hold,
    // hence the int64_t. The age is counted from the real time, not from the manual clock.
    old.CreatedAt = RealClock().NowUnixMillis() - int64_t{200} * 24 * 3600 * 1000;
    ASSERT_TRUE((*repo)->Insert(old));
    ASSERT_TRUE((*repo)->Close());
  }
  // The row written through the second connection is visible, so the list is read from the store
  // and not from a copy in memory.
  EXPECT_EQ(k->GetNotificationService()->List().size(), 1u);
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(Eventually([&] { return Log().find("[Notification] Retention pruned 1 messages") != std::string::npos; }));
  EXPECT_TRUE(k->GetNotificationService()->List().empty());
  ASSERT_TRUE(k->Shutdown());
}

// Each case takes two starts over one data root: a minimal one that only fills the stores, then a
// full one on a manual clock that runs the check. Only files with no chunks at all call for a
// backfill.
TEST_F(KernelBackgroundTest, ChunkBackfillAsksOnceAfterAMinuteOfEmptyChunks) {
  struct Case {
    std::string name;
    bool file_row;
    bool chunk_row;
    int expected;
  };
  const std::vector<Case> cases = {
      {"files without chunks", true, false, 1},
      {"chunks present", true, true, 0},
      {"no files", false, false, 0},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    const fs::path data_root = scratch / "dataroot";
    {
      auto k = Kernel::NewKernel(TestOptions(data_root, scratch.path()));
      ASSERT_TRUE(k->InitializeMinimal());
      ASSERT_TRUE(k->GetCoreConfigService()->ConsentGlobalPrivacy("1.0"));
      // Otherwise the second start would be a first run and could add rows of its own to the
      // prepared stores.
      ASSERT_TRUE(k->GetCoreConfigService()->Set("first_run", false));
      if (c.file_row) {
        // A record behind the row, so the reconcile pass on the same clock keeps the row.
        foundation::FileIndexRecord r;
        r.Path = "/d/a.txt";
        r.Name = "a.txt";
        r.LowerPath = r.Path;
        r.LowerName = r.Name;
        r.Size = 1;
        r.Extension = ".txt";
        r.FTSIndexed = true;
        ASSERT_TRUE(k->GetIndexRepo()->Set(r));
        ASSERT_TRUE(k->GetFTSIndex()->IndexFile("/d/a.txt", "a.txt", "/d/a.txt", ".txt"));
      }
      if (c.chunk_row) {
        ASSERT_TRUE(k->GetFTSIndex()->UpsertChunks("/d/a.txt", {foundation::ChunkRecord{"/d/a.txt", 0, "text", 0, 0, 0, "t", 0}}));
      }
      ASSERT_TRUE(k->Shutdown());
    }
    ManualClock clock;
    std::atomic<int> dispatched{0};
    auto opts = TestOptions(data_root, scratch.path());
    opts.clock = &clock;
    opts.chunk_backfill_dispatch = [&] { ++dispatched; };
    auto k = Kernel::NewKernel(opts);
    ASSERT_TRUE(k->Initialize());
    ASSERT_TRUE(Eventually([&] { return k->IsInitialScanDone(); })) << c.name;
    // Eleven minutes of manual time in 5 s steps, each after the check had the chance to go to sleep.
    for (int i = 0; i < 132; ++i) {
      // 132 steps of 5 s make 660 s. One single jump could let a loop that sleeps again after each
      // look wake only once; small steps let it go round many times, so a repeated dispatch would
      // show.
      clock.Advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (c.expected > 0) {
      // Only waits for the first dispatch; the exact number is compared after the shutdown, when a
      // second one would show as 2.
      ASSERT_TRUE(Eventually([&] { return dispatched.load() >= c.expected; })) << c.name;
    }
    // The shutdown is the sentinel: it joins the check's loop, so no dispatch can follow it.
    ASSERT_TRUE(k->Shutdown());
    EXPECT_EQ(dispatched.load(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pelora::kernel
