// Shared pieces of the kernel tests: a data root in a temporary folder, kernel options that keep the
// machine's drives, desktop notifications and working folder out of the test, the kernel's log as
// text, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/kernel.h"
#include "storage/service/settings_service.h"
#include "support/recording_shell.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::kernel::testsupport {

namespace fs = std::filesystem;
using pelora::testing::Eventually;

// Every log file of the data root, concatenated in name order.
inline std::string ReadLogs(const fs::path& data_root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_root / "logs", ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += pelora::testing::ReadFile(f);
  return out;
}

inline size_t CountOf(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Options for a kernel over `data_root`: none of this machine's drives, no desktop notifications, and a
// working folder that is not the executable's (so nothing is moved).
inline KernelOptions TestOptions(const fs::path& data_root, const fs::path& scratch) {
  KernelOptions o;
  o.data_root = data_root.string();
  o.working_dir = (scratch / "wd").string();
  o.executable_dir = (scratch / "exe").string();
  // One empty folder as the only "drive": an empty list would mean this machine's drives.
  const fs::path drive = scratch / "empty-drive";
  fs::create_directories(drive);
  o.index_drives = [drive] { return std::vector<std::string>{drive.string()}; };
  o.monitor_drives = [] { return std::vector<foundation::DriveInfo>{}; };
  auto notifier = std::make_shared<pelora::testing::RecordingNotifier>();
  notifier->SetAvailable(false);
  o.notifier = notifier;
  return o;
}

// The common ground of the kernel suites: a temporary data root ("dataroot", a name the log's path
// redaction leaves alone), the test options over it, consent stored by a first run, a started kernel
// whose start-up has settled, and the log as text.
class KernelTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "dataroot"; }
  fs::path dataDir() const { return root() / "data"; }
  KernelOptions Options() const { return TestOptions(root(), tmp_.path()); }
  // Stores consent (and optionally watched roots) in a first run of the kernel.
  void StoreConsent(const std::vector<std::string>& watch_paths = {}) {
    auto k = Kernel::NewKernel(Options());
    ASSERT_TRUE(k->InitializeMinimal());
    ASSERT_TRUE(k->GetCoreConfigService()->ConsentGlobalPrivacy("1.0"));
    if (!watch_paths.empty()) {
      ASSERT_TRUE(k->GetCoreConfigService()->Set("watcher_paths", watch_paths));
    }
    ASSERT_TRUE(k->Shutdown());
  }
  // Initializes a kernel and waits until its start-up has settled.
  std::shared_ptr<Kernel> Start(KernelOptions opts) {
    auto k = Kernel::NewKernel(std::move(opts));
    EXPECT_TRUE(k->Initialize());
    EXPECT_TRUE(Eventually([&] { return k->IsInitialScanDone(); }));
    return k;
  }
  std::string Log() const { return ReadLogs(root()); }
  pelora::testing::TempDir tmp_;
};

}  // namespace pelora::kernel::testsupport
