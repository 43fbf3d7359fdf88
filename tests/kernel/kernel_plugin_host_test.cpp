// The plugin host in the running kernel: made at boot, started by the privacy-sensitive phase,
// shut down with the kernel, on a real copy of the test plugin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "kernel_fixture.h"
#include "plugin/manager.h"
#include "support/test_plugin_folder.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST_F(KernelTest, AnEnabledPluginRunsAfterConsentAndNoneOutlivesTheKernel) {
  StoreConsent();
  pelora::testing::TestPluginFolder folder(root() / "plugins", "echo", nlohmann::json::object());
  pelora::testing::WriteFile(root() / "plugins" / "echo" / "plugin.json", R"({"id":"echo","name":"Echo","enabled":true,"config":{}})");
  {
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled("echo", true);
    ASSERT_TRUE(store->Save());
  }
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_NE(pm, nullptr);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : pm->ListPlugins()) {
      if (d.ID == "echo" && d.State == search::PluginState::kRunning) return true;
    }
    return false;
  }));
  const int pid = folder.Records().at(0)["pid"].get<int>();
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_NE(Log().find("[Shutdown] Step 6/9: Plugin manager shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace pelora::kernel
