// wiring_bench: what the plugin half of the live file hooks costs the metadata writer's thread, and how
// long a change takes to be answered by the semantic plugin. 5,000 small text files are written at
// 500 per second; for each, the writer's share is the file write alone (floor) and the queueing for
// the plugins (added). The plugin is tools/test_plugin as "vector", answering at once, started by
// the real plugin host; queue-to-answer is the time from queueing a path to the plugin's answer to
// its "vector.sync" (the watcher's own batching comes on top in the program).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kernel/file_hooks.h"
#include "plugin/manager.h"

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

namespace {

// Times each "vector.sync" answer against the moment its path was queued.
class TimingHost final : public search::SearchHost {
 public:
  explicit TimingHost(std::shared_ptr<plugin::Manager> m) : m_(std::move(m)) {}
  void Queued(const std::string& path) {
    std::lock_guard lk(mu_);
    queued_[path] = Steady::now();
  }
  std::vector<double> Latencies() {
    std::lock_guard lk(mu_);
    return latencies_;
  }
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override { return m_->GetPlugin(id); }
  bool IsPluginQuickAlive(std::string_view id) override { return m_->IsPluginQuickAlive(id); }
  bool IsPluginBusy(std::string_view id) override { return m_->IsPluginBusy(id); }
  bool HasHooks(std::string_view event) override { return m_->HasHooks(event); }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    std::string reply = m_->TriggerHookContext(ctx, event, body);
    const auto now = Steady::now();
    const auto at = body.rfind("\"path\":\"");
    if (at != std::string_view::npos) {
      const std::string path(body.substr(at + 8, body.size() - at - 10));
      std::lock_guard lk(mu_);
      if (auto it = queued_.find(path); it != queued_.end()) {
        latencies_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      }
    }
    return reply;
  }
  void SetSearching(bool s) override { m_->SetSearching(s); }
  std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view q, int limit) override {
    return m_->AggregateSearch(ctx, q, limit);
  }
  Status ActivateAppItem(std::string_view a, std::string_view b, std::string_view c) override {
    return m_->ActivateAppItem(a, b, c);
  }

 private:
  std::shared_ptr<plugin::Manager> m_;
  std::mutex mu_;
  std::map<std::string, Steady::time_point> queued_;
  std::vector<double> latencies_;
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("wiring_bench_{}", ::getpid());
  const fs::path plugins = root / "plugins";
  const fs::path files = root / "files";
  fs::create_directories(plugins / "vector");
  fs::create_directories(files);
  fs::copy_file(TEST_PLUGIN_PATH, plugins / "vector" / "vector-plugin");
  std::ofstream(plugins / "vector" / "test_plugin.json") << R"({"hooks":["vector.sync"]})";
  std::ofstream(plugins / "vector" / "plugin.json") << R"({"id":"vector","name":"vector","enabled":true,"config":{}})";

  auto manager = std::make_shared<plugin::Manager>(plugins.string(), nullptr);
  manager->Initialize();
  for (int i = 0; i < 200 && !manager->HasHooks("vector.sync"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!manager->HasHooks("vector.sync")) {
    fmt::print(stderr, "the test plugin did not register vector.sync\n");
    return 1;
  }
  auto host = std::make_shared<TimingHost>(manager);
  kernel::FileHookSender sender(host, {}, nullptr, {});

  constexpr int kFiles = 5000;
  constexpr auto kEvery = std::chrono::microseconds(2000);  // 500 files per second
  std::vector<double> floor_us, added_us;
  auto next = Steady::now();
  for (int i = 0; i < kFiles; ++i) {
    std::this_thread::sleep_until(next);
    next += kEvery;
    const std::string path = (files / fmt::format("f{}.txt", i)).string();
    const auto a = Steady::now();
    std::ofstream(path) << "some text of file " << i << "\n";
    const auto b = Steady::now();
    host->Queued(path);
    const auto c = Steady::now();
    sender.Written(path);
    const auto d = Steady::now();
    floor_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    added_us.push_back(std::chrono::duration<double, std::micro>(d - c).count());
  }
  for (int i = 0; i < 400 && host->Latencies().size() < kFiles; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto lat = host->Latencies();
  sender.Stop();
  manager->Shutdown();
  fs::remove_all(root);

  fmt::print("writer_file_write_p50: {:.1f} us\n", Pct(floor_us, 0.50));
  fmt::print("writer_file_write_p95: {:.1f} us\n", Pct(floor_us, 0.95));
  fmt::print("writer_hook_added_p50: {:.1f} us\n", Pct(added_us, 0.50));
  fmt::print("writer_hook_added_p95: {:.1f} us\n", Pct(added_us, 0.95));
  fmt::print("queue_to_vector_sync_answer_p50: {:.2f} ms\n", Pct(lat, 0.50));
  fmt::print("queue_to_vector_sync_answer_p95: {:.2f} ms\n", Pct(lat, 0.95));
  fmt::print("vector_sync_answered: {} files\n", lat.size());
  fmt::print("dropped: {} files\n", sender.Dropped());
  return 0;
}
