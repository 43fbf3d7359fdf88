// plugin_search_bench: what plugins add to a search, and how fast a window plugin becomes usable, on
// real processes (copies of the test plugin).
//   - AggregateSearch over 5 instant plugins (3 process, 2 window), p50/p95, beside the same call on
//     a host with no plugin and the floor of the same 5 requests sent directly, side by side, without
//     the host (RPC "search" to each process plugin, GET "/app/search" to each window plugin).
//   - LaunchAppPlugin to a known endpoint with the 300 ms endpoint poll and with a 10 ms one, beside
//     the floor: the test plugin's own exec to its "mgmt.port" file.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "platform/spawn.h"
#include "plugin/manager.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Steady::time_point a) { return std::chrono::duration<double, std::milli>(Steady::now() - a).count(); }

// Takes the vector by value so that the sort leaves the caller's samples in their order. The index
// is q times the size, cut to the last element: of 300 samples, 0.5 reads index 150 and 0.95 index
// 285; of 20 samples, 0.95 reads index 19, the largest. The vector must hold at least one sample.
double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}


// A plugin folder with the test plugin and its script; the plugin.json record.
plugin::PluginConfigFile Lay(const fs::path& root, const std::string& id, bool window) {
  fs::create_directories(root / id);
  // Each id gets its own copy of the program, named "<id>-plugin", beside its own script, so
  // plugins built from one binary can answer differently.
  fs::copy_file(TEST_PLUGIN_PATH, root / id / (id + "-plugin"), fs::copy_options::overwrite_existing);
  // One item per plugin, with the id as payload, which is what lets main expect exactly five items
  // from five plugins.
  const std::string item = R"({"type":"note","title":"t","action":"open_note","payload":")" + id + R"("})";
  if (window) {
    // Doubled braces are literal ones to fmt; the single {} takes the item. The stream is a
    // temporary, so the script is written out and closed at the end of this statement, before a
    // plugin can be started on it.
    std::ofstream(root / id / "test_plugin.json") << fmt::format(R"({{"app":{{"search":{{"items":[{}]}}}}}})", item);
  } else {
    std::ofstream(root / id / "test_plugin.json")
        << fmt::format(R"({{"methods":{{"search":[{{"result":{{"items":[{}]}}}}]}}}})", item);
  }
  plugin::PluginConfigFile rec;
  rec.ID = id;
  rec.Name = id;
  rec.Enabled = true;
  rec.UIMode = window ? "window" : "";
  rec.Config = nlohmann::json::object();
  return rec;
}

// Polls every 200 microseconds, so the wait itself adds little to a launch time in milliseconds.
// Gives up with false once `until` has passed.
bool WaitEndpoint(const std::shared_ptr<plugin::AppPlugin>& app, Steady::time_point until) {
  while (Steady::now() < until) {
    if (app->Endpoint()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

}  // namespace

// The figures are printed only at the very end, and a failed step returns 1 before that, so a run
// gives either all of them or none.
int main() {
  const fs::path base = fs::temp_directory_path() / fmt::format("plugin_search_bench_{}", ::getpid());
  fs::remove_all(base);
  const fs::path root = base / "plugins";
  constexpr int kRounds = 300;

  // ---- aggregation ----
  std::vector<double> agg, empty, direct, one_rpc, one_http, seq;
  {
    plugin::Manager m(root.string(), nullptr);
    // Its plugin folder is not created here and nothing is registered with it, so its
    // AggregateSearch shows the cost of the call alone.
    plugin::Manager none((base / "none").string(), nullptr);
    std::vector<std::shared_ptr<plugin::RemotePlugin>> remotes;
    std::vector<std::shared_ptr<plugin::AppPlugin>> apps;
    for (int i = 0; i < 5; ++i) {
      // Indices 0 to 2 become process plugins, 3 and 4 window plugins.
      const bool window = i >= 3;
      auto rec = Lay(root, fmt::format("s{}", i), window);
      const bool registered = window ? static_cast<bool>(m.RegisterAppPlugin(rec))
                                     : static_cast<bool>(m.RegisterRemotePlugin(rec));
      if (!m.GetConfigManager().Save(rec) || !registered) {
        fmt::print(stderr, "register {} failed\n", rec.ID);
        return 1;
      }
      if (window) {
        if (!m.LaunchAppPlugin(rec.ID)) return 1;
        apps.push_back(std::dynamic_pointer_cast<plugin::AppPlugin>(m.GetPluginEntry(rec.ID)->Plugin));
        // The rounds below dereference Endpoint() without a check, so each window plugin must have
        // one before they start.
        if (!WaitEndpoint(apps.back(), Steady::now() + std::chrono::seconds(10))) return 1;
      } else {
        if (!m.EnablePlugin(rec.ID)) return 1;
        remotes.push_back(std::dynamic_pointer_cast<plugin::RemotePlugin>(m.GetPluginEntry(rec.ID)->Plugin));
      }
    }
    for (int r = 0; r < kRounds + 20; ++r) {
      // Both aggregate calls share this one 500 ms deadline: the call on the empty host gets what
      // the first one left.
      auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(500));
      auto a = Steady::now();
      const auto items = m.AggregateSearch(ctx, "q", 8);
      const double t = Ms(a);
      // Five plugins with one item each stay under the limit of 8, so any other count means a
      // plugin's answer is missing and the time would not be that of a full search.
      if (items.size() != 5) {
        fmt::print(stderr, "round {}: {} items\n", r, items.size());
        return 1;
      }
      a = Steady::now();
      (void)none.AggregateSearch(ctx, "q", 8);
      const double e = Ms(a);
      cancel();
      // The floor: the same five requests at once, straight to the plugins.
      a = Steady::now();
      // The time includes starting and joining the threads, and the slowest of the five requests
      // decides it.
      std::vector<std::thread> threads;
      for (auto& rp : remotes) threads.emplace_back([rp] { (void)rp->CallSearch("q", 8, milliseconds(500)); });
      for (auto& app : apps) {
        threads.emplace_back([ep = *app->Endpoint()] {
          std::string body;
          (void)plugin::AppMgmtGet(Context::Background(), ep, "/app/search?q=q&limit=8", milliseconds(500), &body);
        });
      }
      for (auto& th : threads) th.join();
      const double d = Ms(a);
      // The same five requests in turn, so their times add up instead of overlapping.
      a = Steady::now();
      for (auto& rp : remotes) (void)rp->CallSearch("q", 8, milliseconds(500));
      for (auto& app : apps) {
        (void)plugin::AppMgmtGet(Context::Background(), *app->Endpoint(), "/app/search?q=q&limit=8", milliseconds(500));
      }
      seq.push_back(Ms(a));
      a = Steady::now();
      (void)remotes[0]->CallSearch("q", 8, milliseconds(500));
      const double o1 = Ms(a);
      a = Steady::now();
      (void)plugin::AppMgmtGet(Context::Background(), *apps[0]->Endpoint(), "/app/search?q=q&limit=8", milliseconds(500));
      const double o2 = Ms(a);
      // Of the 320 rounds, these vectors keep the last 300.
      if (r >= 20) {
        one_rpc.push_back(o1);
        one_http.push_back(o2);  // the first rounds warm the connections' code paths
        agg.push_back(t);
        empty.push_back(e);
        direct.push_back(d);
      }
    }
  }

  // ---- launch to a known endpoint ----
  std::vector<double> floor_ms;
  std::map<int, std::vector<double>> launch_ms;
  // The poll interval is given to the manager when it is built, so each value gets its own manager
  // and its own plugin, "w300" and "w10".
  for (int poll : {300, 10}) {
    plugin::Manager::Options o;
    o.app.endpoint_poll = milliseconds(poll);
    plugin::Manager m(root.string(), nullptr, o);
    auto rec = Lay(root, fmt::format("w{}", poll), true);
    if (!m.GetConfigManager().Save(rec) || !m.RegisterAppPlugin(rec)) return 1;
    auto app = std::dynamic_pointer_cast<plugin::AppPlugin>(m.GetPluginEntry(rec.ID)->Plugin);
    for (int r = 0; r < 20; ++r) {
      // The clock starts before LaunchAppPlugin, so the figure covers the launch call as well as
      // the wait; the 10 s limit counts from the same moment.
      const auto a = Steady::now();
      if (!m.LaunchAppPlugin(rec.ID) || !WaitEndpoint(app, a + std::chrono::seconds(10))) {
        fmt::print(stderr, "launch {} failed\n", rec.ID);
        return 1;
      }
      launch_ms[poll].push_back(Ms(a));
      // The loop after the close waits until the plugin no longer runs, so that the next round
      // times a fresh start.
      if (!m.CloseAppPlugin(rec.ID)) return 1;
      while (app->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    auto rec = Lay(root, "floor", true);
    const fs::path port_file = root / "floor" / "runtime_cache" / "mgmt.port";
    for (int r = 0; r < 20; ++r) {
      // A port file left by the round before would end the wait below at once. In the first round
      // there is none, and remove then just returns false.
      fs::remove(port_file);
      platform::SpawnOptions o;
      o.argv = {(root / "floor" / "floor-plugin").string(), "--app-launch", "--plugin-id=floor",
                "--plugins-dir=" + root.string()};
      // Lets KillGroup reach the plugin and whatever it started in that group without hitting this
      // process.
      o.own_process_group = true;
      const auto a = Steady::now();
      auto child = platform::Spawn(o);
      if (!child) return 1;
      while (!fs::exists(port_file)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Taken as soon as the file exists, before the kill and the wait that clear the child away
      // for the next round.
      floor_ms.push_back(Ms(a));
      (void)child->KillGroup(SIGKILL);
      (void)child->Wait();
    }
  }
  fs::remove_all(base);

  fmt::print("plugin_search_aggregate_5_p50: {:.3f} ms\n", At(agg, 0.5));
  fmt::print("plugin_search_aggregate_5_p95: {:.3f} ms\n", At(agg, 0.95));
  fmt::print("plugin_search_no_plugins_p50: {:.3f} ms\n", At(empty, 0.5));
  fmt::print("plugin_search_no_plugins_p95: {:.3f} ms\n", At(empty, 0.95));
  fmt::print("plugin_search_direct_5_floor_p50: {:.3f} ms\n", At(direct, 0.5));
  fmt::print("plugin_search_direct_5_floor_p95: {:.3f} ms\n", At(direct, 0.95));
  fmt::print("plugin_search_direct_5_one_after_another_p50: {:.3f} ms\n", At(seq, 0.5));
  fmt::print("plugin_search_one_rpc_search_p50: {:.3f} ms\n", At(one_rpc, 0.5));
  fmt::print("plugin_search_one_app_http_search_p50: {:.3f} ms\n", At(one_http, 0.5));
  // The keys must be the poll values of the launch loop: operator[] would add an empty vector for
  // another key, and At cannot read from one.
  fmt::print("app_launch_endpoint_poll300_p50: {:.1f} ms\n", At(launch_ms[300], 0.5));
  fmt::print("app_launch_endpoint_poll300_p95: {:.1f} ms\n", At(launch_ms[300], 0.95));
  fmt::print("app_launch_endpoint_poll10_p50: {:.1f} ms\n", At(launch_ms[10], 0.5));
  fmt::print("app_launch_endpoint_poll10_p95: {:.1f} ms\n", At(launch_ms[10], 0.95));
  fmt::print("app_exec_to_mgmt_port_floor_p50: {:.1f} ms\n", At(floor_ms, 0.5));
  fmt::print("app_exec_to_mgmt_port_floor_p95: {:.1f} ms\n", At(floor_ms, 0.95));
  return 0;
}
