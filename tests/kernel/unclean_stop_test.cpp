// The kernel's run marker: a start finds out whether the last run over the data folder ended with
// its shutdown, and after one that did not, the watched roots are caught up at once (the user at the
// machine notwithstanding) before the mark goes away with the next clean shutdown.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "indexing/watcher_service/watcher_service.h"
#include "kernel/kernel.h"
#include "kernel/run_marker.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"
#include "support/fixed_sampler.h"
#include "kernel_fixture.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using testsupport::CountOf;
using testsupport::Eventually;

class UncleanStopTest : public testsupport::KernelTest {
 protected:
  fs::path Marker() const { return dataDir() / kRunMarkerName; }
  fs::path Watched() const { return tmp_ / "watched"; }
  // The user at the machine: the idle-time scan would wait.
  KernelOptions Present() const {
    KernelOptions o = Options();
    o.watcher_sampler = [] { return std::make_shared<pelora::testing::FixedSampler>(pelora::testing::UserPresent(false)); };
    return o;
  }
};

TEST_F(UncleanStopTest, CleanShutdownLeavesNoMark) {
  {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->InitializeMinimal());
    EXPECT_FALSE(k->LastRunEndedUncleanly());
    EXPECT_TRUE(fs::exists(Marker())) << "a running kernel marks its data folder";
    ASSERT_TRUE(k->Shutdown());
    EXPECT_FALSE(fs::exists(Marker()));
  }
  auto k = Kernel::NewKernel(Options());
  ASSERT_TRUE(k->InitializeMinimal());
  EXPECT_FALSE(k->LastRunEndedUncleanly());
  EXPECT_EQ(CountOf(Log(), "上次运行未正常退出"), 0u);
}

TEST_F(UncleanStopTest, MarkLeftBehindMeansTheWatchedRootsAreCaughtUpAtOnce) {
  fs::create_directories(Watched());
  StoreConsent({Watched().string()});
  pelora::testing::WriteFile(Watched() / "lost.txt", "a change the killed run heard of and never wrote");
  // What a killed run leaves behind.
  pelora::testing::WriteFile(Marker(), "12345\n0\n");

  auto k = Start(Present());
  EXPECT_TRUE(k->LastRunEndedUncleanly());
  EXPECT_EQ(CountOf(Log(), "[Kernel] 上次运行未正常退出，监控目录将立即与磁盘核对"), 1u) << Log();
  const std::string lost = (Watched() / "lost.txt").string();
  ASSERT_TRUE(Eventually([&] {
    auto rec = k->GetIndexRepo()->Get(lost);
    return rec && rec->has_value() && !k->IsCatchingUp();
  })) << Log();
  EXPECT_EQ(CountOf(Log(), "waiting for idle"), 0u) << Log();
  ASSERT_TRUE(k->Shutdown());
  EXPECT_FALSE(fs::exists(Marker()));

  // The next start is an ordinary one.
  auto again = Start(Present());
  EXPECT_FALSE(again->LastRunEndedUncleanly());
  EXPECT_FALSE(again->IsCatchingUp());
  ASSERT_TRUE(again->Shutdown());
}

// Without consent the watcher never starts, so nothing was caught up: the mark stays for a start
// that can.
TEST_F(UncleanStopTest, MarkStaysWhileTheCatchUpIsOwed) {
  fs::create_directories(Watched());
  {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->InitializeMinimal());
    ASSERT_TRUE(k->GetCoreConfigService()->Set("watcher_paths", std::vector<std::string>{Watched().string()}));
    ASSERT_TRUE(k->Shutdown());
  }
  pelora::testing::WriteFile(Marker(), "12345\n0\n");
  auto k = Kernel::NewKernel(Present());
  ASSERT_TRUE(k->Initialize());
  EXPECT_TRUE(k->LastRunEndedUncleanly());
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_EQ(CountOf(Log(), "the next start catches them up"), 1u) << Log();
}

}  // namespace
}  // namespace pelora::kernel
