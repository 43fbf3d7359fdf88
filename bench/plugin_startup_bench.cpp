// plugin_startup_bench: the plugin host's start-up and the user's enable, on real processes. Ten
// enabled copies of the test plugin are taken to running by Manager::Initialize, twice per round:
// first from a freshly laid plugins root (hand-written plugin.json, none of the plugins' own
// folders, app_config.json not yet migrated), then again over the root as that first run left it,
// as at every later program start. The floor in the same run takes the same ten through init and
// start directly with RemotePlugin, so the difference is what the manager adds (sweep, discovery,
// plugin.json, contexts, persistence). Then EnablePlugin of one plugin from disabled to running,
// p50/p95.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "foundation/config/app_config_manager.h"
#include "plugin/manager.h"
#include "plugin/remote_plugin.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kPlugins = 10;

double Ms(Steady::time_point a) { return std::chrono::duration<double, std::milli>(Steady::now() - a).count(); }

double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// A plugins root with `n` enabled copies of the test plugin, and its app_config.json.
std::shared_ptr<foundation::AppConfigManager> Lay(const fs::path& dir, int n) {
  fs::remove_all(dir);
  const fs::path root = dir / "plugins";
  auto store = foundation::AppConfigManager::NewAppConfigManager((dir / "app_config.json").string(), nullptr);
  (void)store->Load();
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("p{:02}", i);
    fs::create_directories(root / id);
    fs::copy_file(TEST_PLUGIN_PATH, root / id / (id + "-plugin"));
    std::ofstream(root / id / "test_plugin.json") << "{}";
    std::ofstream(root / id / "plugin.json") << fmt::format(R"({{"id":"{}","enabled":true,"config":{{}}}})", id);
    store->SetPluginEnabled(id, true);
  }
  (void)store->Save();
  return store;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / fmt::format("plugin_startup_bench_{}", ::getpid());
  std::vector<double> init_ms, restart_ms, floor_ms, enable_ms;
  // One Initialize over the root as it is, with app_config.json read back from its file.
  auto start_up = [&](std::vector<double>& out) {
    auto store = foundation::AppConfigManager::NewAppConfigManager((base / "app_config.json").string(), nullptr);
    (void)store->Load();
    plugin::Manager m((base / "plugins").string(), nullptr);
    m.GetConfigManager().SetAppConfigManager(store);
    const auto a = Steady::now();
    m.Initialize();
    out.push_back(Ms(a));
    for (int i = 0; i < kPlugins; ++i) {
      if (m.GetPluginEntry(fmt::format("p{:02}", i))->State != search::PluginState::kRunning) {
        fmt::print(stderr, "plugin p{:02} is not running\n", i);
        return false;
      }
    }
    return true;
  };
  for (int round = 0; round < 5; ++round) {
    Lay(base, kPlugins);
    if (!start_up(init_ms) || !start_up(restart_ms)) return 1;
    {
      Lay(base, kPlugins);
      std::vector<std::shared_ptr<plugin::RemotePlugin>> plugins;
      auto ctx = std::make_shared<plugin::PluginContext>();
      const auto a = Steady::now();
      for (int i = 0; i < kPlugins; ++i) {
        plugin::PluginInfo info;
        info.ID = fmt::format("p{:02}", i);
        auto p = plugin::RemotePlugin::NewRemotePlugin(std::make_shared<plugin::SharedPluginInfo>(info),
                                                       (base / "plugins").string(), nullptr);
        if (!p->Init(ctx, nullptr) || !p->Start()) {
          fmt::print(stderr, "direct start failed\n");
          return 1;
        }
        plugins.push_back(p);
      }
      floor_ms.push_back(Ms(a));
      for (auto& p : plugins) (void)p->Stop();
    }
  }
  {
    auto store = Lay(base, 1);
    plugin::Manager m((base / "plugins").string(), nullptr);
    m.GetConfigManager().SetAppConfigManager(store);
    m.Initialize();
    for (int i = 0; i < 40; ++i) {
      if (!m.DisablePlugin("p00")) return 1;
      const auto a = Steady::now();
      if (!m.EnablePlugin("p00")) {
        fmt::print(stderr, "enable failed\n");
        return 1;
      }
      enable_ms.push_back(Ms(a));
    }
  }
  fs::remove_all(base);
  fmt::print("initialize_10_plugins_p50: {:.1f} ms\n", At(init_ms, 0.5));
  fmt::print("initialize_10_plugins_max: {:.1f} ms\n", At(init_ms, 1.0));
  fmt::print("initialize_10_plugins_restart_p50: {:.1f} ms\n", At(restart_ms, 0.5));
  fmt::print("initialize_10_plugins_restart_max: {:.1f} ms\n", At(restart_ms, 1.0));
  fmt::print("floor_direct_init_start_10_p50: {:.1f} ms\n", At(floor_ms, 0.5));
  fmt::print("floor_direct_init_start_10_max: {:.1f} ms\n", At(floor_ms, 1.0));
  // What the manager adds to each plugin's start, over the direct init and start of the same ten.
  fmt::print("manager_added_per_plugin_first_p50: {:.2f} ms\n", (At(init_ms, 0.5) - At(floor_ms, 0.5)) / 10);
  fmt::print("manager_added_per_plugin_restart_p50: {:.2f} ms\n", (At(restart_ms, 0.5) - At(floor_ms, 0.5)) / 10);
  fmt::print("enable_to_running_p50: {:.1f} ms\n", At(enable_ms, 0.5));
  fmt::print("enable_to_running_p95: {:.1f} ms\n", At(enable_ms, 0.95));
  return 0;
}
