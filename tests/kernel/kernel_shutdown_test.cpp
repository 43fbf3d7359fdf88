// The shutdown: its steps in order, once; only a cancel for a kernel that never booted; the consent
// waiter's last word before consent; and a shutdown in the middle of the automatic first index,
// after which the stores reopen intact.
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "kernel_fixture.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

using KernelShutdownTest = KernelTest;

TEST_F(KernelShutdownTest, StepsRunInOrderOnceAndAnnounceThemselvesOnTheBus) {
  auto k = Kernel::NewKernel(Options());
  std::vector<std::string> topics;
  std::mutex mu;
  for (auto topic : {foundation::kTopicShutdownBegin, foundation::kTopicShutdownComplete}) {
    k->EventBus()->Subscribe(topic, [&](const std::string& t, const std::any&) {
      std::lock_guard lock(mu);
      topics.push_back(t);
    });
  }
  ASSERT_TRUE(k->Initialize());
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(k->GetContext().Done());

  const std::vector<std::string> expected = {
      "[Shutdown] Step 1/9: Shutting down kernel (v2 lifecycle)...",
      "[Shutdown] Step 2/9: Cancelling root context...",
      "[Shutdown] Step 3/9: Index cancel deferred to Step 8/9 (finish-or-checkpoint policy)",
      "[Shutdown] Step 4/9: Cancelling search index build...",
      "[Shutdown] Step 4/9: Search index build cancelled",
      "[Shutdown] Step 5/9: Stopping watcher service...",
      "[Shutdown] Step 5/9: Watcher service stopped",
      "[Shutdown] Step 6/9: Shutting down plugin manager...",
      "[Shutdown] Step 6/9: Plugin manager shutdown complete",
      "[Shutdown] Step 8/9: Waiting for index operations (finish-or-checkpoint, max 3m)...",
      "[Shutdown] Step 8/9: Index operations settled within shutdown window",
      "[Shutdown] Step 9/9: Closing database...",
      "[Shutdown] Step 9/9: Database closed",
      "[Shutdown] Cleaning up WebView2 child processes...",
      "[Shutdown] WebView2 child processes cleaned up",
      "[Shutdown] Kernel shutdown completed (v2 lifecycle)",
  };
  const std::string log = ReadLogs(root());
  size_t pos = 0;
  for (const auto& line : expected) {
    const size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line;
    pos = at + line.size();
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"kernel:shutdown:begin", "kernel:shutdown:complete"}));

  // A second shutdown repeats nothing.
  ASSERT_TRUE(k->Shutdown());
  EXPECT_EQ(ReadLogs(root()), log);
  EXPECT_EQ(topics.size(), 2u);
  // The stores are closed: a read fails cleanly instead of touching a closed store.
  EXPECT_FALSE(k->GetIndexRepo()->HasAnyData());
}

TEST_F(KernelShutdownTest, NeverInitialisedKernelOnlyCancels) {
  auto k = Kernel::NewKernel(Options());
  EXPECT_EQ(k->GetLogger(), nullptr);
  EXPECT_EQ(k->GetDataDirectory(), "");
  EXPECT_FALSE(k->GetContext().Done());
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(k->GetContext().Done());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(KernelShutdownTest, ShutdownBeforeConsentNeverStartsTheBackground) {
  auto k = Kernel::NewKernel(Options());
  ASSERT_TRUE(k->Initialize());
  ASSERT_TRUE(k->Shutdown());
  const std::string log = ReadLogs(root());
  EXPECT_NE(log.find("[Privacy] consent pending: watcher / index / plugins are suspended until consent"),
            std::string::npos);
  EXPECT_NE(log.find("[Privacy] kernel shutting down before consent; background tasks never started"),
            std::string::npos);
  EXPECT_EQ(log.find("Starting privacy-sensitive background initialization..."), std::string::npos);
  // Consent after the shutdown starts nothing either.
  (void)k->AcceptPrivacyAgreement("1.0");
  EXPECT_EQ(ReadLogs(root()).find("Starting privacy-sensitive background initialization..."), std::string::npos);
}

TEST_F(KernelShutdownTest, ShutdownDuringTheFirstIndexCancelsItAndLeavesIntactStores) {
  // A folder big enough that the walk is still going when the shutdown comes.
  const fs::path docs = tmp_ / "docs";
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 200; ++f)
      WriteFile(docs / ("dir" + std::to_string(d)) / ("file_" + std::to_string(f) + ".txt"), "x");
  StoreConsent();

  auto opts = Options();
  // The walk begins only once the shutdown has given up waiting for it, so the shutdown always comes
  // during the first index, however fast the walk of these files would be.
  opts.index_drives = [this, docs] {
    Eventually([&] { return ReadLogs(root()).find("[Shutdown] Step 8/9: Index shutdown timeout") != std::string::npos; },
               std::chrono::seconds(60));
    return std::vector<std::string>{docs.string()};
  };
  // Short limits so the shutdown cancels the run instead of letting it finish.
  opts.index_wait_longest = std::chrono::milliseconds(50);
  opts.index_stall_window = std::chrono::milliseconds(200);
  auto k = Kernel::NewKernel(opts);
  ASSERT_TRUE(k->Initialize());
  ASSERT_TRUE(Eventually([&] { return k->IsInitialScanning(); }));
  ASSERT_TRUE(k->Shutdown());

  const std::string log = ReadLogs(root());
  EXPECT_NE(log.find("[Shutdown] Kernel shutdown completed (v2 lifecycle)"), std::string::npos);
  EXPECT_NE(log.find("Auto initial scan failed"), std::string::npos);
  EXPECT_FALSE(k->IsInitialScanning());
  k.reset();

  // The next start finds the stores intact, and the interrupted first index is due again.
  auto again = Kernel::NewKernel(Options());
  ASSERT_TRUE(again->InitializeMinimal());
  EXPECT_TRUE(again->GetCoreConfigService()->GetBool("first_run", false));
  auto has = again->GetIndexRepo()->HasAnyData();
  ASSERT_TRUE(has);
  ASSERT_TRUE(again->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
