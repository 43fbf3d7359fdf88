// The privacy gate: nothing privacy-sensitive before consent; acceptance stores "1.0" for an empty
// version and starts the background exactly once however many acceptances race the gate waiter; a
// refusal after consent withdraws it for the next start; stored consent starts the background by
// itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <latch>
#include <thread>

#include "indexing/watcher_service/watcher_service.h"
#include "kernel_fixture.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// The tests see the background work only through these log lines, so each text must match the
// kernel's wording exactly. If kStarted drifted, a check that expects 0 of it would pass for
// nothing; the checks that expect 1 or 2 would catch the drift.
constexpr std::string_view kStarted = "Starting privacy-sensitive background initialization...";
constexpr std::string_view kCompleted = "Privacy-sensitive background initialization completed";
constexpr std::string_view kNeverStarted = "[Privacy] kernel shutting down before consent; background tasks never started";
constexpr std::string_view kWatcherStarting = "Watcher enabled, starting file watcher...";

class KernelPrivacyTest : public KernelTest {
 protected:
  // Reads the logs afresh on each call. Kernels started one after another in a test share root(),
  // so the counts add up across them: the completion of a second background shows as 2, not 1.
  size_t Count(std::string_view line) { return CountOf(ReadLogs(root()), line); }
};

TEST_F(KernelPrivacyTest, AcceptWithEmptyVersionStoresOnePointZeroAndStartsOnceAgainstRacers) {
  auto k = Kernel::NewKernel(Options());
  ASSERT_TRUE(k->Initialize());
  EXPECT_FALSE(k->IsGlobalPrivacyConsented());
  EXPECT_FALSE(k->IsPrivacyTaskAllowed());
  EXPECT_FALSE(k->IsPrivacyDeclined());

  // Eight acceptances at once, beside the gate waiter that wakes on the first.
  std::latch go(1);
  std::vector<std::jthread> racers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&] {
      // Holds each thread until all eight exist, so the acceptances overlap instead of running one
      // by one as the threads are created.
      go.wait();
      if (k->AcceptPrivacyAgreement("")) ++ok;
    });
  go.count_down();
  // Destroying a jthread joins it, so every acceptance has returned before ok is read.
  racers.clear();
  // Losing the race is no error: an acceptance that does not start the background still reports
  // success.
  EXPECT_EQ(ok.load(), 8);

  EXPECT_EQ(k->GetCoreConfigService()->GetPrivacyPolicyVersion(), "1.0");
  EXPECT_TRUE(k->IsGlobalPrivacyConsented());
  // The background finishes on its own time after the acceptance returns, so its completion is
  // polled for before the scan flag and the log are read.
  ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 1; }));
  EXPECT_TRUE(k->IsInitialScanDone());
  EXPECT_NE(ReadLogs(root()).find("[Privacy] gate opened after consent, starting suspended background tasks"),
            std::string::npos);
  // A later acceptance stores again and starts nothing new.
  ASSERT_TRUE(k->AcceptPrivacyAgreement("1.0"));
  ASSERT_TRUE(k->Shutdown());
  // Counted after the shutdown, when a second start begun by a late racer would already be in the
  // log.
  EXPECT_EQ(Count(kStarted), 1u);
}

TEST_F(KernelPrivacyTest, NothingIsWatchedOrIndexedBeforeConsent) {
  const fs::path watched = tmp_ / "watched";
  WriteFile(watched / "secret.txt", "private");
  {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->InitializeMinimal());
    // A first run stores the folder to watch, so the later starts have something they could watch
    // and a watcher that stays off means something.
    ASSERT_TRUE(k->GetCoreConfigService()->Set("watcher_paths", nlohmann::json::array({watched.string()})));
    ASSERT_TRUE(k->Shutdown());
  }
  auto opts = Options();
  std::atomic<int> drive_calls{0};
  // Stands in for the drive listing and counts how often it is asked. Zero calls show that the
  // first index did not even look for folders.
  opts.index_drives = [&, watched] {
    ++drive_calls;
    return std::vector<std::string>{watched.string()};
  };
  {
    // The shutdown is the sentinel: it joins every task the start spawned, so whatever the start
    // would have begun has begun by the time it returns.
    auto k = Kernel::NewKernel(opts);
    ASSERT_TRUE(k->Initialize());
    EXPECT_FALSE(k->GetWatcherService()->IsRunning());
    ASSERT_TRUE(k->Shutdown());
    EXPECT_EQ(Count(kNeverStarted), 1u);
    EXPECT_EQ(drive_calls.load(), 0);
    EXPECT_EQ(Count(kStarted), 0u);
    EXPECT_EQ(Count(kWatcherStarting), 0u);
  }
  {
    // The previous kernel closed its stores at shutdown, so a fresh minimal boot opens them again
    // to look inside.
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->InitializeMinimal());
    auto has = k->GetIndexRepo()->HasAnyData();
    // Two answers in one value: has tells whether the read worked, *has whether the index holds
    // data. The read must succeed before its answer counts.
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);
    ASSERT_TRUE(k->Shutdown());
  }

  // The same options with consent are the counter-check: the watcher and the index do start, so
  // the zeros above come from the missing consent and not from a setup with nothing to do.
  auto k = Kernel::NewKernel(opts);
  ASSERT_TRUE(k->Initialize());
  ASSERT_TRUE(k->AcceptPrivacyAgreement("1.0"));
  ASSERT_TRUE(Eventually([&] { return k->GetWatcherService()->IsRunning(); }));
  ASSERT_TRUE(Eventually([&] { return k->IsInitialScanDone(); }));
  // Only a lower bound, as the test does not fix how often one start lists the drives.
  EXPECT_GE(drive_calls.load(), 1);
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(KernelPrivacyTest, DeclineAfterConsentWithdrawsItForTheNextStart) {
  {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->Initialize());
    ASSERT_TRUE(k->AcceptPrivacyAgreement("1.0"));
    // The decline must meet a finished background, or the scan flags checked below could still be
    // changing.
    ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 1; }));
    ASSERT_TRUE(k->DeclinePrivacyAgreement());
    EXPECT_TRUE(k->IsPrivacyDeclined());
    EXPECT_FALSE(k->IsGlobalPrivacyConsented());
    EXPECT_FALSE(k->IsInitialScanning());
    // Withdrawing consent does not undo the scan that was completed: done stays true while
    // scanning is false.
    EXPECT_TRUE(k->IsInitialScanDone());
    EXPECT_NE(ReadLogs(root()).find("[Privacy] consent declined: restricted mode, scanning/index/plugins stay suspended"),
              std::string::npos);
    ASSERT_TRUE(k->Shutdown());
  }
  {
    // The shutdown is the sentinel that the start has done all it would (see above).
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->Initialize());
    EXPECT_TRUE(k->IsPrivacyDeclined());
    EXPECT_FALSE(k->IsGlobalPrivacyConsented());
    ASSERT_TRUE(k->Shutdown());
    // Only this second run ended without consent; the first one had accepted before its shutdown.
    EXPECT_EQ(Count(kNeverStarted), 1u);
    // This one start belongs to the first run, so the second run added none.
    EXPECT_EQ(Count(kStarted), 1u);
    // One from the first run, which began before its acceptance, and one from this run, where the
    // stored refusal leaves consent pending again.
    EXPECT_EQ(Count("[Privacy] consent pending"), 2u);
  }
  {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->Initialize());
    EXPECT_TRUE(k->IsPrivacyDeclined());
    // Accepting again clears the refusal and starts the background in this run.
    ASSERT_TRUE(k->AcceptPrivacyAgreement(""));
    EXPECT_FALSE(k->IsPrivacyDeclined());
    EXPECT_TRUE(k->IsGlobalPrivacyConsented());
    // The second completion in the shared log: one from the first run and one from this one.
    ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 2; }));
    ASSERT_TRUE(k->Shutdown());
  }
}

TEST_F(KernelPrivacyTest, StoredConsentStartsTheBackgroundByItself) {
  {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->Initialize());
    // A version other than the "1.0" default, so the check after the restart can tell a stored
    // version from a filled-in one.
    ASSERT_TRUE(k->AcceptPrivacyAgreement("2.0"));
    ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 1; }));
    ASSERT_TRUE(k->Shutdown());
  }
  auto k = Kernel::NewKernel(Options());
  ASSERT_TRUE(k->Initialize());
  // Nothing in this run accepts, so the second completion can only come from the stored consent.
  ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 2; }));
  // The first run started without consent and took the waiting path, so this line appears for the
  // second run alone.
  EXPECT_EQ(CountOf(ReadLogs(root()), "[Privacy] consent already granted, starting privacy-sensitive background"), 1u);
  EXPECT_EQ(k->GetCoreConfigService()->GetPrivacyPolicyVersion(), "2.0");
  ASSERT_TRUE(k->Shutdown());
  EXPECT_EQ(Count(kStarted), 2u);
}

TEST_F(KernelPrivacyTest, FeatureConsentTakesOnlyTheTwoKnownNames) {
  auto k = Kernel::NewKernel(Options());
  ASSERT_TRUE(k->InitializeMinimal());
  EXPECT_FALSE(k->IsFeatureConsented("ai"));
  ASSERT_TRUE(k->ConsentPrivacyFeature("ai"));
  EXPECT_TRUE(k->IsFeatureConsented("ai"));
  // Consent to one feature does not carry over to the other.
  EXPECT_FALSE(k->IsFeatureConsented("store"));
  // Names are compared with their letter case, so "AI" is refused although "ai" was just accepted,
  // and the message repeats the name as given.
  auto bad = k->ConsentPrivacyFeature("AI");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "未知的授权类型: AI");
  EXPECT_NE(ReadLogs(root()).find("[Privacy] Feature consent granted: ai"), std::string::npos);
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(KernelPrivacyTest, OperationsWithoutASettingsServiceRefuse) {
  // Neither Initialize nor InitializeMinimal is called, so no settings service exists. The queries
  // answer false and the four changes below return an error.
  auto k = Kernel::NewKernel(Options());
  EXPECT_FALSE(k->IsGlobalPrivacyConsented());
  EXPECT_FALSE(k->IsFeatureConsented("ai"));
  EXPECT_FALSE(k->IsPrivacyDeclined());
  // All four calls run while the list is built, before the first result is checked.
  for (auto st : {k->AcceptPrivacyAgreement(""), k->DeclinePrivacyAgreement(), k->ConsentPrivacyFeature("ai"),
                  k->ConsentGlobalPrivacy("1.0")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "配置服务未初始化");
  }
}

}  // namespace
}  // namespace pelora::kernel
