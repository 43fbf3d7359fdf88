/*
 * Drives the heat service, which scores files by how often and how recently they were opened or
 * seen, over a real store in a temporary directory and a manual clock. Events gather in memory
 * under one canonical key per file, and dirty records reach the repo on a 30 s beat, on
 * FlushForTest or at Stop. A new service over the same repo loads them and remaps them to the
 * current drive letters, which is how the tests act out a restart. The fixture shares its config,
 * volume map, tick count and write fault with the service's callbacks under mu_.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "search/heat/heat_service.h"
#include "storage/database/db.h"
#include "storage/repository/heat_repo.h"
#include "support/temp_dir.h"

namespace pelora {
namespace {

namespace fs = std::filesystem;
using paths::PathStyle;
using storage::CanonicalKey;
using storage::HeatRepo;
using search::HeatService;

// An open weighs 1 and the shortest span counted is 60 000 ms, so a score is weight per
// millisecond.
constexpr double kOpen = 1.0 / 60000;  // one open just made

// The kernel installs one service as the search service's recorder and the keyword searcher's provider.
static_assert(std::is_convertible_v<std::shared_ptr<HeatService>, std::shared_ptr<search::HeatRecorder>>);
static_assert(std::is_convertible_v<std::shared_ptr<HeatService>, std::shared_ptr<search::HeatProvider>>);
constexpr int64_t kDayMs = 86400000;

// The style is the one newService gives the service, so these keys equal the service's own
// whatever platform runs the test.
std::string Key(std::string_view path) { return CanonicalKey(path, PathStyle::kWindows); }

// Store, clock and log directory outlive svc_, so a test can stop one service and start the next
// over the same data.
class HeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = foundation::DefaultHeatConfig();
    cfg_.Enabled = true;
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
    openStore();
  }

  // Lets go of the service while the members its callbacks use still exist. Members are destroyed
  // in reverse order of declaration, so mu_, cv_ and fault_ would otherwise go before svc_.
  void TearDown() override { svc_.reset(); }

  void openStore() {
    auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // Counts batches and not records: three records written in one flush add 1.
    db_->SetBatchCommitObserver([this](size_t, bool) { ++commits_; });
    repo_ = *HeatRepo::NewHeatRepo(db_);
  }

  // The callbacks lock mu_ because the flush task may run them while the test thread changes the
  // same fields.
  std::shared_ptr<HeatService> newService() {
    search::HeatServiceOptions o;
    o.clock = &clock_;
    o.style = PathStyle::kWindows;
    o.volume_map = [this] {
      std::lock_guard lk(mu_);
      return volumes_;
    };
    // Tells tick() that a beat is over, its write-back included.
    o.after_tick = [this] {
      std::lock_guard lk(mu_);
      ++ticks_;
      cv_.notify_all();
    };
    o.write_fault = [this]() -> Status {
      // The fault is taken out under the lock, so it strikes once, and is called after the lock is
      // released. A fault may record an event, for which the service asks for its config through
      // mu_; holding the mutex here would deadlock.
      std::function<Status()> fault;
      {
        std::lock_guard lk(mu_);
        fault = std::exchange(fault_, nullptr);
      }
      return fault ? fault() : Ok();
    };
    auto svc = HeatService::NewHeatService(
        repo_,
        [this] {
          std::lock_guard lk(mu_);
          return cfg_;
        },
        logger_, o);
    EXPECT_TRUE(svc) << svc.error().Text();
    return *svc;
  }

  // Replaces any earlier service. Tests that restart call Stop first, which writes the dirty
  // records the new service is to load.
  void start() {
    svc_ = newService();
    svc_->Start();
  }

  void setConfig(const std::function<void(foundation::HeatConfig&)>& fn) {
    std::lock_guard lk(mu_);
    fn(cfg_);
  }

  // One beat of the flush task, waited for until its write-back is over.
  void tick() {
    // The timer of the flush task must be pending before the clock moves, or the advance would
    // pass it by and no beat would follow.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    int before;
    {
      std::lock_guard lk(mu_);
      // Read before the advance, so that a beat which ends before the wait begins is still
      // noticed.
      before = ticks_;
    }
    clock_.Advance(std::chrono::seconds(30));
    std::unique_lock lk(mu_);
    // These 10 s are real time, a limit for a hung test, and have nothing to do with the manual
    // clock.
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ticks_ > before; }));
  }

  // Looks the file up by key in the hot list. 0 means it is not listed; with fewer than 200
  // records the quantile cuts nothing, so that means it has no record with heat.
  double scoreOf(const std::string& path) {
    for (const auto& h : svc_->HotFiles(100000, 0.8)) {
      if (h.ID == Key(path)) return h.Score;
    }
    return 0;
  }

  // Directory order is unspecified, so the joined text serves for finding and counting lines, not
  // for their order across files.
  std::string logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<HeatRepo> repo_;
  // Atomic because the commit observer adds to it without taking mu_.
  std::atomic<int> commits_{0};
  std::shared_ptr<HeatService> svc_;

  // Guards cfg_, volumes_, ticks_ and fault_.
  std::mutex mu_;
  std::condition_variable cv_;
  foundation::HeatConfig cfg_;
  foundation::VolumeMap volumes_;
  int ticks_ = 0;
  // Runs once, inside the next write: an error makes that write fail, and Ok lets it go on.
  std::function<Status()> fault_;
};

// The expected values follow the sum of weights / max(last event - first event, 60 000 ms), halved
// for each half-life between the last event and now. No events, or weights that add up to 0, give
// 0.
TEST(HeatScoreTest, SpanHalfLifeAndEmptyEvents) {
  const int64_t t0 = 1700000000000;
  EXPECT_EQ(search::ComputeHeatScore({}, {}, t0, t0, 7), 0);
  EXPECT_EQ(search::ComputeHeatScore({t0}, {0.0f}, t0, t0, 7), 0);
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0}, {1.0f}, t0, t0, 7), kOpen);
  // Two events 1 s apart count over 60 s, not 1 s.
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0, t0 + 1000}, {1.0f, 1.0f}, t0 + 1000, t0 + 1000, 7), 2 * kOpen);
  // A longer span divides the sum by itself.
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0, t0 + 120000}, {1.0f, 1.0f}, t0 + 120000, t0 + 120000, 7),
                   2.0 / 120000);
  // One half-life after the last event the score is half; a half-life of 0 means 7 days.
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0}, {1.0f}, t0, t0 + 7 * kDayMs, 7), kOpen / 2);
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0}, {1.0f}, t0, t0 + 7 * kDayMs, 0), kOpen / 2);
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0}, {1.0f}, t0, t0 + 2 * kDayMs, 2), kOpen / 2);
  // A clock behind the last event counts as no age.
  EXPECT_DOUBLE_EQ(search::ComputeHeatScore({t0}, {1.0f}, t0, t0 - 5000, 7), kOpen);
}

// Each call leaves out one collaborator and passes the other two, so the text names the one that
// is missing.
TEST_F(HeatTest, RefusesMissingCollaborators) {
  auto cfg = [] { return foundation::HeatConfig{}; };
  EXPECT_EQ(HeatService::NewHeatService(nullptr, cfg, logger_).error().Text(), "NewHeatService: repo is nil");
  EXPECT_EQ(HeatService::NewHeatService(repo_, nullptr, logger_).error().Text(), "NewHeatService: cfgProvider is nil");
  EXPECT_EQ(HeatService::NewHeatService(repo_, cfg, nullptr).error().Text(), "NewHeatService: logger is nil");
}

TEST_F(HeatTest, OffByConfigStaysIdleAndIgnoresEverything) {
  setConfig([](auto& c) { c.Enabled = false; });
  start();
  // A second Start while off must not log the idle line again, which the search for a second match
  // below checks.
  svc_->Start();
  svc_->RecordOpen("C:\\A\\x.txt", "");
  svc_->RecordExposure({"C:\\A\\y.txt"});
  EXPECT_EQ(svc_->Size(), 0u);
  EXPECT_TRUE(svc_->HeatScores({"C:\\A\\x.txt"}).empty());
  EXPECT_TRUE(svc_->HotFiles(0, 0).empty());
  const std::string text = logs();
  const std::string line = "[Heat] disabled by config, service idle";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";

  // Enabling afterwards starts it.
  setConfig([](auto& c) { c.Enabled = true; });
  // The config has to be on before this call, since the service reads it through the provider.
  svc_->Enable();
  svc_->RecordOpen("C:\\A\\x.txt", "");
  EXPECT_EQ(svc_->Size(), 1u);
  EXPECT_NE(logs().find("[Heat] service started"), std::string::npos);
}

TEST_F(HeatTest, EventsBeforeLoadingAreIgnored) {
  svc_ = newService();
  svc_->RecordOpen("C:\\A\\x.txt", "");
  svc_->RecordExposure({"C:\\A\\x.txt"});
  EXPECT_EQ(svc_->Size(), 0u);
  // Loading does not bring back the earlier events: they were dropped, not queued.
  svc_->Start();
  EXPECT_TRUE(svc_->HeatScores({"C:\\A\\x.txt"}).empty());
}

// The switch is looked at on each event and read, while the flush task keeps running. The first
// open is therefore still written, and the single stored time shows that the second was ignored.
TEST_F(HeatTest, SwitchingOffWhileRunningStopsEventsAndReadsButStillWrites) {
  start();
  svc_->RecordOpen("C:\\A\\x.txt", "");
  setConfig([](auto& c) { c.Enabled = false; });
  svc_->RecordOpen("C:\\A\\x.txt", "");
  EXPECT_TRUE(svc_->HeatScores({"C:\\A\\x.txt"}).empty());
  EXPECT_TRUE(svc_->HotFiles(0, 0).empty());
  tick();
  auto stored = repo_->Get(Key("C:\\A\\x.txt"));
  // Two levels: the outer value says that the read worked, the inner one that a record exists.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Times.size(), 1u);
}

TEST_F(HeatTest, PathVariantsShareOneRecordUpToEight) {
  start();
  svc_->RecordOpen("C:\\A\\x.txt", "");
  svc_->RecordOpen("c:/a/x.txt", "");
  ASSERT_EQ(svc_->Size(), 1u);
  auto hot = svc_->HotFiles(0, 0);
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0].ID, Key("C:\\A\\x.txt"));
  // Spellings are kept as given, in order of arrival, though they share one key.
  EXPECT_EQ(hot[0].Paths, (std::vector<std::string>{"C:\\A\\x.txt", "c:/a/x.txt"}));

  // Runs of 2 to 7 backslashes make six more spellings of the same key, which fills the list to 8.
  for (int i = 0; i < 6; ++i) svc_->RecordExposure({"C:\\A" + std::string(i + 2, '\\') + "x.txt"});
  EXPECT_EQ(svc_->HotFiles(0, 0)[0].Paths.size(), 8u);
  svc_->RecordOpen("C:\\a\\X.TXT", "");  // a ninth variant
  svc_->FlushForTest(true);
  auto stored = *repo_->Get(Key("C:\\A\\x.txt"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Paths.size(), 8u);
  // Two opens, six exposures and the open with the refused spelling make 9.
  EXPECT_EQ(stored->Times.size(), 9u) << "the refused variant's event still counts";
  EXPECT_EQ(stored->Drive, "C");
  EXPECT_EQ(stored->RelPath, "\\A\\x.txt");
  EXPECT_NE(logs().find(fmt::format("[Heat] path variants overflow key={} n=8, drop C:\\a\\X.TXT", Key("c:\\a\\x.txt"))),
            std::string::npos);
}

// Eleven opens one second apart meet a limit of 10, so the oldest falls out. Weights are cut along
// with the times, because the two lists belong together index by index.
TEST_F(HeatTest, KeepsTheLastKEvents) {
  setConfig([](auto& c) { c.K = 10; });
  start();
  std::vector<int64_t> times;
  for (int i = 0; i < 11; ++i) {
    times.push_back(clock_.NowUnixMillis());
    svc_->RecordOpen("C:\\k.txt", "");
    clock_.Advance(std::chrono::seconds(1));
  }
  svc_->FlushForTest(true);
  auto stored = *repo_->Get(Key("C:\\k.txt"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Times, std::vector<int64_t>(times.begin() + 1, times.end()));
  EXPECT_EQ(stored->Weights.size(), 10u);
}

TEST_F(HeatTest, ScoresFollowSpanWeightAndHalfLife) {
  start();
  svc_->RecordOpen("C:\\open.txt", "");
  svc_->RecordExposure({"C:\\seen.txt"});
  EXPECT_DOUBLE_EQ(scoreOf("C:\\open.txt"), kOpen);
  // Weights are kept as float, and 0.1f differs from the double 0.1 by more than EXPECT_DOUBLE_EQ
  // allows, hence the cast.
  EXPECT_DOUBLE_EQ(scoreOf("C:\\seen.txt"), static_cast<double>(0.1f) / 60000);
  clock_.Advance(std::chrono::seconds(1));
  svc_->RecordOpen("C:\\twice.txt", "");
  clock_.Advance(std::chrono::seconds(1));
  svc_->RecordOpen("C:\\twice.txt", "");
  EXPECT_DOUBLE_EQ(scoreOf("C:\\twice.txt"), 2 * kOpen);
  // Two seconds have already passed since open.txt was opened, so this brings its age to exactly 7
  // days.
  clock_.Advance(std::chrono::milliseconds(7 * kDayMs - 2000));
  EXPECT_DOUBLE_EQ(scoreOf("C:\\open.txt"), kOpen / 2);
}

TEST_F(HeatTest, HeatScoresCountsOnlyTheFirstVariantOfAKey) {
  start();
  svc_->RecordOpen("C:\\A\\x.txt", "");
  // The answer is keyed by the spelling the caller gave first, and the hottest file is scaled to
  // 1.0. The second spelling, the cold file and the empty path get no entry.
  auto scores = svc_->HeatScores({"c:/a/x.txt", "C:\\A\\x.txt", "C:\\cold.txt", ""});
  EXPECT_EQ(scores, (std::unordered_map<std::string, double>{{"c:/a/x.txt", 1.0}}));
  EXPECT_TRUE(svc_->HeatScores({}).empty());
}

// The keyword searcher asks through views of its own records' paths: the answers are those of the
// copied form, before any record exists (nothing to work out) and once records exist (variants of
// one record, cold paths, the empty path, one hot path given twice).
TEST_F(HeatTest, HeatScoresOfViewsAnswersAsHeatScores) {
  start();
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"C:\\A\\x.txt"},
      {"c:/a/x.txt", "C:\\A\\x.txt", "C:\\cold.txt", ""},
      {"C:\\cold.txt", "C:\\B\\y.txt", "c:\\b\\Y.TXT", "C:\\A\\x.txt", "C:\\B\\y.txt"},
  };
  auto both = [&](const std::vector<std::string>& paths) {
    // The views point into the strings of paths, which outlive both calls.
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    auto copied = svc_->HeatScores(paths);
    EXPECT_EQ(svc_->HeatScoresOf(views), copied) << fmt::format("{}", fmt::join(paths, "|"));
    return copied;
  };
  for (const auto& paths : lists) EXPECT_TRUE(both(paths).empty());
  svc_->RecordOpen("C:\\A\\x.txt", "");
  clock_.Advance(std::chrono::hours(1));
  svc_->RecordOpen("C:\\B\\y.txt", "");
  // Two opens an hour later make y.txt hotter than x.txt. Of the two hot candidates in the last
  // list only the top fifth, rounded up to 1, is kept.
  svc_->RecordOpen("C:\\B\\y.txt", "");
  EXPECT_EQ(both(lists[1]), (std::unordered_map<std::string, double>{{"C:\\A\\x.txt", 1.0}}));
  EXPECT_EQ(both(lists[2]), (std::unordered_map<std::string, double>{{"c:/a/x.txt", 1.0}}));
  EXPECT_EQ(both(lists[3]), (std::unordered_map<std::string, double>{{"C:\\B\\y.txt", 1.0}}));
  EXPECT_TRUE(both(lists[0]).empty());
}

// The number kept is a fifth of the candidates with heat, rounded up: 5 give 1, 6 give 2 and 11
// give 3.
TEST_F(HeatTest, HeatScoresKeepsTheHottestShare) {
  struct Case {
    int candidates;
    size_t kept;
  } cases[] = {{1, 1}, {3, 1}, {5, 1}, {6, 2}, {10, 2}, {11, 3}};
  for (const auto& c : cases) {
    start();
    std::vector<std::string> paths;
    for (int i = 0; i < c.candidates; ++i) {
      // Stop stores each round's records and the next service loads them, so the folder name keeps
      // the rounds apart.
      paths.push_back(fmt::format("C:\\q{}\\f{}.txt", c.candidates, i));
      svc_->RecordOpen(paths.back(), "");
      clock_.Advance(std::chrono::hours(1));  // later opens are hotter
    }
    // A file without heat must not count as a candidate: as a sixth next to 5 it would raise the
    // number kept to 2.
    paths.push_back("C:\\never.txt");
    auto scores = svc_->HeatScores(paths);
    ASSERT_EQ(scores.size(), c.kept) << c.candidates;
    // The last file opened has lost the least heat, so it is the one scaled to 1.0.
    EXPECT_DOUBLE_EQ(scores.at(paths[c.candidates - 1]), 1.0);
    for (const auto& [p, s] : scores) {
      EXPECT_GT(s, 0);
      EXPECT_LE(s, 1);
    }
    svc_->Stop();
  }
}

// With 200 records the list is cut at the score found at position int((1 - quantile) * 199),
// counted from 0 in falling order. Files equal to that score stay, and the limit is applied to
// what is left.
TEST_F(HeatTest, HotFilesQuantileThresholdAndLimits) {
  start();
  // 155 cold files seen together, 6 tied warmer ones, then 39 ever hotter opens: 200 in all.
  std::vector<std::string> cold, tied;
  for (int i = 0; i < 155; ++i) cold.push_back(fmt::format("C:\\cold\\{:03}.txt", i));
  for (int i = 0; i < 6; ++i) tied.push_back(fmt::format("C:\\tied\\{}.txt", i));
  svc_->RecordExposure(cold);
  clock_.Advance(std::chrono::hours(1));
  svc_->RecordExposure(tied);
  for (int i = 0; i < 39; ++i) {
    clock_.Advance(std::chrono::minutes(1));
    svc_->RecordOpen(fmt::format("C:\\hot\\{:02}.txt", i), "");
  }
  auto hot = svc_->HotFiles(0, 0.8);
  // Position int(0.2 * 199) = 39 is the first tied file: the top 39 and all 6 tied stay.
  ASSERT_EQ(hot.size(), 45u);
  EXPECT_EQ(hot[0].Paths[0], "C:\\hot\\38.txt");
  for (size_t i = 1; i < hot.size(); ++i) {
    // Equal scores are ordered by key, which keeps the list the same from call to call.
    EXPECT_TRUE(hot[i - 1].Score > hot[i].Score || (hot[i - 1].Score == hot[i].Score && hot[i - 1].ID < hot[i].ID));
  }
  // Out-of-range quantiles take "hot_quantile" (0.8); 0.9 cuts at position 19.
  EXPECT_EQ(svc_->HotFiles(0, 0.3), hot);
  EXPECT_EQ(svc_->HotFiles(0, 1.0), hot);
  // int(0.1 * 199) = 19, so positions 0 to 19 stay, which is 20 files.
  EXPECT_EQ(svc_->HotFiles(0, 0.9).size(), 20u);
  EXPECT_EQ(svc_->HotFiles(10, 0.8).size(), 10u);
  // A limit of 0 or below falls back to this setting, while a positive one, as in the call above,
  // is used as given.
  setConfig([](auto& c) { c.HotListLimit = 3; });
  EXPECT_EQ(svc_->HotFiles(0, 0.8).size(), 3u);
  EXPECT_EQ(svc_->HotFiles(-1, 0.8).size(), 3u);
}

TEST_F(HeatTest, HotFilesBelowTwoHundredKeepsAll) {
  start();
  std::vector<std::string> paths;
  for (int i = 0; i < 199; ++i) paths.push_back(fmt::format("C:\\f\\{:03}.txt", i));
  svc_->RecordExposure(paths);
  EXPECT_EQ(svc_->HotFiles(0, 0.99).size(), 199u);
  // This file makes 200 and brings the quantile into play. The clock has not moved, so its score
  // equals the others and nothing falls below the cut.
  svc_->RecordExposure({"C:\\f\\one-more.txt"});
  EXPECT_EQ(svc_->HotFiles(0, 0.99).size(), 200u) << "all tied with the threshold";
}

// A beat writes when enough records are dirty or when enough time has passed since the last write.
// Each beat here is 30 s, so the interval of 300 s takes ten of them.
TEST_F(HeatTest, FlushByThresholdAndByInterval) {
  setConfig([](auto& c) {
    c.FlushDirtyThreshold = 3;
    c.FlushIntervalSec = 300;
  });
  start();
  svc_->RecordOpen("C:\\0.txt", "");
  tick();  // the first write is due at once
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(svc_->DirtyCount(), 0u);

  svc_->RecordOpen("C:\\1.txt", "");
  svc_->RecordOpen("C:\\2.txt", "");
  tick();
  EXPECT_EQ(commits_, 1) << "2 dirty, 30 s since the last write";
  svc_->RecordOpen("C:\\3.txt", "");
  tick();
  EXPECT_EQ(commits_, 2) << "threshold reached";
  EXPECT_EQ(svc_->DirtyCount(), 0u);

  svc_->RecordOpen("C:\\4.txt", "");
  // Nine beats make 270 s, counted from the write that the threshold caused.
  for (int i = 0; i < 9; ++i) tick();
  EXPECT_EQ(commits_, 2) << "270 s after the last write";
  tick();
  EXPECT_EQ(commits_, 3) << "300 s after the last write";
  EXPECT_TRUE(*repo_->Get(Key("C:\\4.txt")));
}

TEST_F(HeatTest, FailedWriteStaysDirtyAndTheNextTickWritesIt) {
  start();
  svc_->RecordOpen("C:\\a.txt", "");
  {
    std::lock_guard lk(mu_);
    fault_ = [] { return Status(Fail("disk full")); };
  }
  tick();
  EXPECT_EQ(svc_->DirtyCount(), 1u);
  EXPECT_FALSE(*repo_->Get(Key("C:\\a.txt")));
  EXPECT_NE(logs().find("[Heat] flush 1 entries failed: disk full"), std::string::npos);
  // The fault was used up by the first beat, so this write goes through.
  tick();
  EXPECT_EQ(svc_->DirtyCount(), 0u);
  EXPECT_TRUE(*repo_->Get(Key("C:\\a.txt")));
}

TEST_F(HeatTest, EventDuringAWriteKeepsItsRecordDirty) {
  start();
  svc_->RecordOpen("C:\\a.txt", "");
  {
    std::lock_guard lk(mu_);
    // The fault serves as a hook in the middle of a write: it records a second open and returns
    // Ok, so the write goes on with what it had collected before.
    fault_ = [this] {
      svc_->RecordOpen("C:\\a.txt", "");
      return Ok();
    };
  }
  svc_->FlushForTest(true);
  // The record changed after it was collected, so the finished write must not mark it as clean.
  // The second open would otherwise never reach the store.
  EXPECT_EQ(svc_->DirtyCount(), 1u);
  EXPECT_EQ((*repo_->Get(Key("C:\\a.txt")))->Times.size(), 1u);
  svc_->FlushForTest(true);
  EXPECT_EQ(svc_->DirtyCount(), 0u);
  EXPECT_EQ((*repo_->Get(Key("C:\\a.txt")))->Times.size(), 2u);
}

// The limit is enforced when writing, so the first flush needs room for all five files to get them
// stored.
TEST_F(HeatTest, EvictsTheColdestAtAWrite) {
  setConfig([](auto& c) { c.MaxEntries = 10; });
  start();
  // File i is opened i + 1 times: its stored score rises with i.
  for (int i = 0; i < 5; ++i) {
    for (int n = 0; n <= i; ++n) svc_->RecordOpen(fmt::format("C:\\e{}.txt", i), "");
  }
  svc_->FlushForTest(true);
  ASSERT_TRUE(*repo_->Get(Key("C:\\e0.txt")));

  setConfig([](auto& c) { c.MaxEntries = 3; });
  svc_->RecordOpen("C:\\e4.txt", "");
  // e0 rises to 1.1 opens, still below the 2 of e1. With room for three, e0 and e1 go from memory
  // and store, and e0 leaves no dirty mark behind.
  svc_->RecordExposure({"C:\\e0.txt"});  // dirty, yet still the coldest
  svc_->FlushForTest(true);
  EXPECT_EQ(svc_->Size(), 3u);
  EXPECT_EQ(svc_->DirtyCount(), 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<bool>(*repo_->Get(Key(fmt::format("C:\\e{}.txt", i)))), i >= 2) << i;
  }
}

TEST_F(HeatTest, StopWritesWhatIsDirtyAndRecordsLoadAtTheNextStart) {
  start();
  svc_->RecordOpen("C:\\a.txt", "0000ABCD");
  svc_->RecordExposure({"C:\\b.txt"});
  svc_->Stop();
  // A stopped service stays stopped; the start line must appear only once in the log.
  svc_->Start();  // no start after a stop
  EXPECT_EQ(svc_->DirtyCount(), 0u);
  EXPECT_TRUE(*repo_->Get(Key("C:\\a.txt")));
  {
    const std::string text = logs();
    const std::string line = "[Heat] service started";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
  }

  // One record with a broken value and one with a malformed key: loading skips both and still
  // takes the two good ones.
  ASSERT_TRUE(db_->Set("heat:c:ffffffffffffffffffffffffffffffff", "{damaged"));
  ASSERT_TRUE(db_->Set("heat:c:not-a-key", R"({"ps":["C:\\z.txt"],"k":[1],"w":[1]})"));
  start();
  EXPECT_EQ(svc_->Size(), 2u);
  // The clock has not moved since the open, so the loaded record has lost no heat.
  EXPECT_DOUBLE_EQ(scoreOf("C:\\a.txt"), kOpen);
  EXPECT_NE(logs().find("[Heat] loaded 2 entries in "), std::string::npos);

  // A service that never started writes nothing when stopped.
  const int before = commits_;
  // Stop without Start has to leave the store alone, which the unchanged commit count shows.
  newService()->Stop();
  EXPECT_EQ(commits_, before);
}

TEST_F(HeatTest, RemapMovesARecordToItsVolumesNewLetter) {
  start();
  // The second argument is the volume's serial. It is stored with the record and lets the next
  // start find the volume under another letter.
  svc_->RecordOpen("E:\\Docs\\a.txt", "1A2B3C4D");
  svc_->Stop();
  {
    std::lock_guard lk(mu_);
    // Changed between Stop and start, because remapping is part of starting.
    volumes_ = {{"1A2B3C4D", "F:"}};
  }
  start();
  ASSERT_EQ(svc_->Size(), 1u);
  auto hot = svc_->HotFiles(0, 0);
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0].ID, Key("F:\\Docs\\a.txt"));
  EXPECT_EQ(hot[0].Paths, std::vector<std::string>{"F:\\Docs\\a.txt"});
  // The record moves: the entry under the old key is deleted, or the next start would find the
  // file twice.
  EXPECT_FALSE(*repo_->Get(Key("E:\\Docs\\a.txt")));
  auto moved = *repo_->Get(Key("F:\\Docs\\a.txt"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Drive, "F");
  EXPECT_EQ(moved->RelPath, "\\Docs\\a.txt");
  EXPECT_EQ(moved->VolumeSerial, "1A2B3C4D");
  // The remap writes its own changes before Start returns and leaves nothing for the flush task.
  EXPECT_EQ(svc_->DirtyCount(), 0u);
  EXPECT_NE(logs().find("[Heat] remap done: scanned=1 rewritten=1 offline=0"), std::string::npos);
}

TEST_F(HeatTest, RemapMergesIntoARecordAlreadyUnderTheNewKey) {
  start();
  svc_->RecordOpen("E:\\Docs\\a.txt", "1A2B3C4D");
  // An open without a serial does not wipe the one already known, since the record is still
  // remapped below.
  svc_->RecordOpen("E:\\Docs\\a.txt", "");
  svc_->RecordExposure({"f:\\docs\\A.txt"});
  svc_->Stop();
  {
    std::lock_guard lk(mu_);
    volumes_ = {{"1A2B3C4D", "F:"}};
  }
  start();
  ASSERT_EQ(svc_->Size(), 1u);
  auto merged = *repo_->Get(Key("F:\\Docs\\a.txt"));
  ASSERT_TRUE(merged);
  // Case does not matter to the key, so both records meet under one. The existing spelling comes
  // first and the rewritten one is added.
  EXPECT_EQ(merged->Paths, (std::vector<std::string>{"f:\\docs\\A.txt", "F:\\Docs\\a.txt"}));
  // One exposure of the existing record plus two opens of the moved one.
  ASSERT_EQ(merged->Weights.size(), 3u);
  EXPECT_EQ(merged->Weights[0], 0.1f) << "the existing record's events first";
  EXPECT_EQ(merged->Weights[1], 1.0f);
  EXPECT_FALSE(*repo_->Get(Key("E:\\Docs\\a.txt")));
}

TEST_F(HeatTest, RemapFlagsRecordsOfAbsentVolumesOfflineAtEveryStart) {
  start();
  svc_->RecordOpen("G:\\usb\\a.txt", "DEADBEEF");
  // No serial is known for this record, so it is scanned but never counted as offline.
  svc_->RecordOpen("C:\\b.txt", "");
  svc_->Stop();
  {
    std::lock_guard lk(mu_);
    volumes_ = {{"11111111", "C:"}};
  }
  // The second run finds the flag already stored, so there is nothing to rewrite, yet the record
  // must still be counted.
  for (int run = 0; run < 2; ++run) {
    start();
    auto stored = *repo_->Get(Key("G:\\usb\\a.txt"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->Offline);
    svc_->Stop();
  }
  const std::string text = logs();
  const std::string line = "[Heat] remap done: scanned=2 rewritten=0 offline=1";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << "counted again at the second start";

  // Back online: the flag is cleared and written.
  {
    std::lock_guard lk(mu_);
    volumes_ = {{"DEADBEEF", "G:"}};
  }
  start();
  svc_->Stop();
  EXPECT_FALSE((*repo_->Get(Key("G:\\usb\\a.txt")))->Offline);
}

TEST_F(HeatTest, HugeWeightSettingIsStoredAsTheLargestFloat) {
  // 1e300 lies far beyond the largest float of about 3.4e38, so the weight is held at that limit.
  // The record can then be written and read back like any other.
  setConfig([](auto& c) { c.OpenWeight = 1e300; });
  start();
  svc_->RecordOpen("C:\\a.txt", "");
  svc_->FlushForTest(true);
  auto got = repo_->Get(Key("C:\\a.txt"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Weights[0], std::numeric_limits<float>::max());
  EXPECT_EQ(svc_->DirtyCount(), 0u);
}

}  // namespace
}  // namespace pelora
