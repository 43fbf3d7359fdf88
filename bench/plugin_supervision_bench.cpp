// plugin_supervision_bench: what supervision costs.
//   - The gate: a gated call of a no-op handler of a running plugin minus the bare bus call of the
//     same handler, measured in the same run (the bus is the floor), with 1 and 8 calling threads;
//     a plain event, the rate limit out of reach; the handler runs on the caller's thread.
//   - One patrol cycle over 10 running copies of the test plugin answering "/health"; then with an
//     11th whose port accepts and never answers (bounded by the 2 s probe limit).
//   - A fatal crash (exit 2) to running again, minus the configured delays.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "plugin/manager.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Since(Steady::time_point a, double unit = 1e3) {
  return std::chrono::duration<double>(Steady::now() - a).count() * unit;
}

double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// An in-process plugin: the gate only needs its row.
class NoopPlugin final : public plugin::Plugin {
 public:
  explicit NoopPlugin(std::string id) : id_(std::move(id)) {}
  std::string Author() const override { return ""; }
  std::string Category() const override { return ""; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::string Description() const override { return ""; }
  std::string ID() const override { return id_; }
  Status Init(std::shared_ptr<plugin::PluginContext>, const plugin::ConfigMap&) override { return Ok(); }
  std::string Name() const override { return id_; }
  void RegisterHooks(plugin::HookManager&) override {}
  Status Start() override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::string Version() const override { return "1"; }

 private:
  std::string id_;
};

// Per-call latencies (ns) of `bare` and `gated`, made alternately by `threads` callers so that both
// see the same machine; each caller makes `per_thread` of each.
void Alternate(int threads, int per_thread, const std::function<void()>& bare, const std::function<void()>& gated,
               std::vector<double>* bare_ns, std::vector<double>* gated_ns) {
  std::atomic<bool> go{false};
  std::vector<std::vector<double>> b(threads), g(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        for (int k = 0; k < 2; ++k) {
          const bool first_bare = (i + k) % 2 == 0;
          const auto a = Steady::now();
          (first_bare ? bare : gated)();
          (first_bare ? b[t] : g[t]).push_back(Since(a, 1e9));
        }
      }
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  for (int t = 0; t < threads; ++t) {
    bare_ns->insert(bare_ns->end(), b[t].begin(), b[t].end());
    gated_ns->insert(gated_ns->end(), g[t].begin(), g[t].end());
  }
}

void GateBench() {
  plugin::Manager::Options o;
  o.hooks.default_qps = 1'000'000'000;
  plugin::Manager m(fs::temp_directory_path().string(), nullptr, o);
  auto info = std::make_shared<plugin::SharedPluginInfo>(plugin::PluginInfo{});
  (void)m.GetRegistry().Register(std::make_shared<NoopPlugin>("bench"), info);
  m.GetRegistry().SetState("bench", search::PluginState::kRunning);
  // On the caller's thread, as process plugins' handlers run: the worker's hand-off (tens of
  // microseconds, and as noisy) would hide the gate's own cost.
  m.GetHookManager().RegisterHook(
      "bench.noop", [](const Context&, const std::string&) { return plugin::HookResult{"{}", std::nullopt}; }, 0, "bench",
      plugin::HookRun::kCallerThread);
  auto& bus = m.GetHookManager();
  for (int threads : {1, 8}) {
    std::vector<double> bare, gated;
    Alternate(threads, threads == 1 ? 40000 : 10000, [&] { (void)bus.TriggerHook("bench.noop", "{}"); },
              [&] { (void)m.TriggerHook("bench.noop", "{}"); }, &bare, &gated);
    fmt::print("gate_bus_call_{}t_p50: {:.0f} ns\n", threads, At(bare, 0.5));
    fmt::print("gate_gated_call_{}t_p50: {:.0f} ns\n", threads, At(gated, 0.5));
    fmt::print("gate_added_{}t_p50: {:.0f} ns\n", threads, At(gated, 0.5) - At(bare, 0.5));
  }
}

std::string Lay(const fs::path& root, const std::string& id, const std::string& script) {
  fs::create_directories(root / id);
  fs::copy_file(TEST_PLUGIN_PATH, root / id / (id + "-plugin"), fs::copy_options::overwrite_existing);
  std::ofstream(root / id / "test_plugin.json") << script;
  std::ofstream(root / id / "plugin.json") << fmt::format(R"({{"id":"{}","enabled":false,"config":{{}}}})", id);
  return id;
}

plugin::PluginConfigFile Record(const std::string& id) {
  plugin::PluginConfigFile rec;
  rec.ID = id;
  rec.Name = id;
  rec.Config = nlohmann::json::object();
  return rec;
}

int PatrolBench(const fs::path& base) {
  const fs::path root = base / "patrol";
  plugin::Manager m(root.string(), nullptr);
  for (int i = 0; i < 10; ++i) {
    const std::string id = Lay(root, fmt::format("p{:02}", i), R"({"health":{}})");
    if (!m.RegisterRemotePlugin(Record(id)) || !m.EnablePlugin(id)) {
      fmt::print(stderr, "plugin {} did not start\n", id);
      return 1;
    }
  }
  m.RunPatrolCycle();  // learns the ports
  std::vector<double> cycles;
  for (int i = 0; i < 30; ++i) {
    const auto a = Steady::now();
    m.RunPatrolCycle();
    cycles.push_back(Since(a));
  }
  fmt::print("patrol_cycle_10_p50: {:.2f} ms\n", At(cycles, 0.5));
  fmt::print("patrol_cycle_10_max: {:.2f} ms\n", At(cycles, 1.0));

  const std::string hung = Lay(root, "hung", R"({"health":{"routes":{"/health":[{"hang":true}]}}})");
  if (!m.RegisterRemotePlugin(Record(hung)) || !m.EnablePlugin(hung)) return 1;
  std::vector<double> slow;
  for (int i = 0; i < 3; ++i) {
    const auto a = Steady::now();
    m.RunPatrolCycle();
    slow.push_back(Since(a));
  }
  fmt::print("patrol_cycle_hung_port_max: {:.1f} ms\n", At(slow, 1.0));
  return 0;
}

int CrashBench(const fs::path& base) {
  const fs::path root = base / "crash";
  plugin::Manager::Options o;
  o.crash_delays.assign(20, milliseconds(10));
  o.watchdog.RestartDelay = milliseconds(10);
  o.wait_slice = milliseconds(10);
  const double configured = 20.0;  // ms: the crash delay and the pause before the load
  plugin::Manager m(root.string(), nullptr, o);
  const std::string id =
      Lay(root, "crashy", R"({"hooks":["crashy.die"],"methods":{"trigger_hook:crashy.die":[{"exit":2}]}})");
  if (!m.RegisterRemotePlugin(Record(id)) || !m.EnablePlugin(id)) return 1;
  std::vector<double> beyond;
  for (int round = 0; round < 10; ++round) {
    while (m.IsRestarting(id) || m.GetPluginEntry(id)->State != search::PluginState::kRunning) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    const auto a = Steady::now();
    (void)m.TriggerHook("crashy.die", "{}");
    while (m.GetPluginEntry(id)->State == search::PluginState::kRunning && Since(a) < 5000) {
      std::this_thread::sleep_for(microseconds(100));
    }
    while (m.GetPluginEntry(id)->State != search::PluginState::kRunning && Since(a) < 5000) {
      std::this_thread::sleep_for(microseconds(100));
    }
    beyond.push_back(Since(a) - configured);
  }
  fmt::print("crash_to_running_beyond_delays_p50: {:.1f} ms\n", At(beyond, 0.5));
  fmt::print("crash_to_running_beyond_delays_max: {:.1f} ms\n", At(beyond, 1.0));
  return 0;
}

}  // namespace

// "gate" as the first argument runs the gate's part alone (for a profiler).
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "gate") {
    GateBench();
    return 0;
  }
  const fs::path base = fs::temp_directory_path() / fmt::format("plugin_supervision_bench_{}", ::getpid());
  fs::remove_all(base);
  GateBench();
  int rc = PatrolBench(base);
  if (rc == 0) rc = CrashBench(base);
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
