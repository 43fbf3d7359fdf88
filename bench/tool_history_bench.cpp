// The clipboard history store and its outbox at realistic sizes. Prints, each as p50/p99 where it is a
// series: the floor (a bare write + fdatasync of one outbox line's bytes), one outbox append, Add with
// pruning at 500 kept entries (an insert, a prune of one, an outbox append), RemoveOutboxEntries over
// a 10,000-line outbox, List(200) of 500 entries, and records per second through the sync driver for
// 10,000 rows (bootstrap, push in batches of 100, pull back) against the tests' in-memory data service,
// and the same through the real chain: the plugin RPC's data channel on loopback into the host's data
// service on a real app.db.
// With a display and xclip (scripts/bench under xvfb-run), also the time from starting an xclip copy
// to its entry being stored, p50/p95 over 50 copies (xclip's own start-up included).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "runtime/sqlite.h"
#include "platform/clipboard.h"
#include "tool_runtime/clipboard_capture.h"
#include "support/fake_plugin_data.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/outbox.h"
#include "plugin/plugin_config.h"
#include "plugin_services/data/service.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "support/fake_rpc_host.h"
#include "tool_runtime/sync/rpc_data_client.h"
#include "tool_runtime/sync/sync_driver.h"

namespace {

namespace fs = std::filesystem;
namespace tr = pelora::tool_runtime;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

void Print(const std::string& name, const std::vector<double>& v) {
  fmt::print("{}_p50: {:.3f} ms\n", name, Percentile(v, 50));
  fmt::print("{}_p99: {:.3f} ms\n", name, Percentile(v, 99));
  std::fflush(stdout);
}

std::string Text(int i) {
  static const char* kTexts[] = {"会议纪要：第三季度预算调整", "https://example.com/docs/page?id=", "复制的代码片段 int main()",
                                 "Meeting notes for the Q3 review", "/home/用户/文档/项目/报告"};
  return fmt::format("{} {}", kTexts[i % 5], i);
}

// Copies 50 distinct texts with xclip and times each until its entry is stored.
void CopyToEntry(const fs::path& root) {
  if (!std::getenv("DISPLAY") || std::system("command -v xclip >/dev/null") != 0) return;
  if (!gtk_init_check(nullptr, nullptr)) return;
  auto store = std::move(*tr::HistoryStore::Open((root / "capture").string()));
  tr::ClipboardCapture capture(*store);
  std::atomic<int> stored{0};
  auto clip = pelora::platform::Clipboard::Watch([&](pelora::platform::ClipboardContent c) {
    if (capture.Record(c)) ++stored;
  });
  if (!clip) return;
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    const int want = stored + 1;
    const auto t0 = Steady::now();
    std::atomic<bool> done{false};
    std::thread t([&] {
      (void)std::system(fmt::format("printf 'copied text {}' | xclip -selection clipboard -i", i).c_str());
      done = true;
    });
    const auto guard = t0 + std::chrono::seconds(10);
    while ((stored < want || !done) && Steady::now() < guard) {
      if (stored >= want && times.size() < static_cast<size_t>(i + 1)) times.push_back(Ms(Steady::now() - t0));
      g_main_context_iteration(nullptr, FALSE);
    }
    if (times.size() < static_cast<size_t>(i + 1) && stored >= want) times.push_back(Ms(Steady::now() - t0));
    t.join();
  }
  if (times.empty()) return;
  fmt::print("copy_to_entry_xclip_p50: {:.3f} ms\n", Percentile(times, 50));
  fmt::print("copy_to_entry_xclip_p95: {:.3f} ms\n", Percentile(times, 95));
}

}  // namespace

// The host side of the real chain: the plugin RPC server with the data channel, the host's data
// service on a real app.db, and "clipboard" known with its data scope.
struct HostSide {
  std::shared_ptr<pelora::testing::FakeRPCHost> host = std::make_shared<pelora::testing::FakeRPCHost>();
  std::unique_ptr<pelora::plugin_services::ParentRPCServer> server;
};

std::optional<HostSide> StartHost(const fs::path& root) {
  namespace ps = pelora::plugin_services;
  HostSide side;
  fs::create_directories(root / "plugins" / "clipboard");
  std::ofstream(root / "plugins" / "clipboard" / "plugin.json") << R"({"id":"clipboard","data_scopes":["history"]})";
  auto plugins = std::make_shared<pelora::plugin::PluginConfigManager>((root / "plugins").string(), nullptr);
  if (!plugins->LoadConfig("clipboard")) return std::nullopt;
  side.host->SetPluginConfig(nullptr);
  side.host->SetPluginConfigStore(plugins);
  fs::create_directories(root / "data");
  auto repo = ps::Repository::Open((root / "data" / "app.db").string());
  if (!repo) return std::nullopt;
  side.host->SetPluginData(std::make_shared<ps::Service>(std::shared_ptr<ps::Repository>(repo->release()), nullptr));
  auto server = ps::ParentRPCServer::NewParentRPCServer(side.host);
  if (!server) return std::nullopt;
  side.server = std::move(*server);
  return side;
}

// 10,000 clipboard rows through the sync driver: against the in-memory service without `side`, else
// through the plugin RPC into the host's data service.
int SyncRun(const fs::path& folder, HostSide* side) {
  auto s = std::move(*tr::HistoryStore::Open(folder.string()));
  s->SetMaxKeep(20000);
  s->Close();
  {
    auto db = std::move(*pelora::sqlite::Connection::Open((folder / "history.db").string(), {.wal = false}));
    (void)db->Exec("BEGIN");
    for (int i = 0; i < 10000; ++i) {
      (void)db->Exec("INSERT INTO history(kind, content, created_at) VALUES('text', ?1, ?2)", Text(i),
                     fmt::format("2024-01-02T03:{:02}:{:02}.{:04}+08:00", i / 3600 % 60, i / 60 % 60, i % 10000));
    }
    (void)db->Exec("COMMIT");
  }
  s = std::move(*tr::HistoryStore::Open(folder.string()));
  pelora::tool_runtime::fakes::FakePluginData fake;
  std::shared_ptr<pelora::plugin_services::ParentRPCClient> rpc;
  if (side) {
    auto c = pelora::plugin_services::ParentRPCClient::NewParentRPCClient(side->server->Addr(),
                                                                          side->server->NewTokenForPlugin("clipboard"));
    if (!c) return 1;
    rpc = *c;
  }
  tr::sync::RPCPluginDataClient via_rpc([rpc] { return rpc; });
  tr::sync::PluginDataClient& service = side ? static_cast<tr::sync::PluginDataClient&>(via_rpc) : fake;
  tr::sync::HistorySyncSource source(*s);
  tr::sync::SyncDriver driver(service, {&source}, {.plugin_id = "clipboard", .pull_limit = 500});
  const auto t0 = Steady::now();
  // The host takes 20 pushes of 100 records a second from one plugin (bursts of 20): a run the limit
  // refuses is run again a little later, as the driver's own loop does.
  int rate_limited = 0;
  for (;;) {
    auto st = driver.RunOnce();
    if (st) break;
    if (!tr::sync::IsRateLimited(st.error()) || ++rate_limited > 10000) {
      fmt::print(stderr, "sync: {}\n", st.error().Text());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  if (side) {
    fmt::print("sync_10000_rows_real_chain: {:.0f} records/s\n", 10000.0 / secs);
    fmt::print("sync_real_chain_pushed: {} records\n", driver.Stats().pushed);
    fmt::print("sync_real_chain_runs_refused_by_rate_limit: {} runs\n", rate_limited);
    fmt::print("bound_host_push_limit: {} records/s\n", 20 * 100);
    rpc->Close();
  } else {
    fmt::print("sync_10000_rows_fake_service: {:.0f} records/s\n", 10000.0 / secs);
  }
  return 0;
}

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("tool_history_bench_{}", ::getpid());
  fs::create_directories(root);
  constexpr int kSamples = 300;

  // The floor: one line's bytes appended and forced to the disk.
  const std::string line =
      tr::EncodeOutboxLine({1, "upsert", "h-0123456789abcdef", 1, "2024-01-02T03:04:05.123456789+08:00",
                            "2024-01-02T03:04:05.123456789+08:00"}) + "\n";
  {
    std::vector<double> floor;
    const std::string path = (root / "floor.jsonl").string();
    for (int i = 0; i < kSamples; ++i) {
      const auto t0 = Steady::now();
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (::write(fd, line.data(), line.size()) < 0) return 1;
      ::fdatasync(fd);
      ::close(fd);
      floor.push_back(Ms(Steady::now() - t0));
    }
    Print("floor_write_fdatasync", floor);
  }
  {
    std::vector<double> append;
    const std::string path = (root / "append.jsonl").string();
    for (int i = 0; i < kSamples; ++i) {
      const auto t0 = Steady::now();
      auto lock = tr::OutboxLock(path);
      if (!tr::AppendOutboxRecords(path, std::vector{tr::HistoryOutboxEntry{i + 1, "upsert", "h-0123456789abcdef", 1,
                                                                            "2024-01-02T03:04:05.123456789+08:00",
                                                                            "2024-01-02T03:04:05.123456789+08:00"}})) {
        return 1;
      }
      append.push_back(Ms(Steady::now() - t0));
    }
    Print("outbox_append", append);
  }

  // Add with pruning at 500.
  auto store = std::move(*tr::HistoryStore::Open((root / "store").string()));
  store->SetMaxKeep(500);
  for (int i = 0; i < 500; ++i) (void)store->Add("text", Text(i));
  {
    std::vector<double> add;
    for (int i = 500; i < 500 + kSamples; ++i) {
      const auto t0 = Steady::now();
      if (!store->Add("text", Text(i))) return 1;
      add.push_back(Ms(Steady::now() - t0));
    }
    Print("add_prune_500", add);
  }
  {
    std::vector<double> list;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Steady::now();
      if (!store->List("", "", 200)) return 1;
      list.push_back(Ms(Steady::now() - t0));
    }
    Print("list_200_of_500", list);
  }

  // RemoveOutboxEntries over 10,000 lines (half of them removed in one call).
  {
    const fs::path folder = root / "remove";
    auto s = std::move(*tr::HistoryStore::Open(folder.string()));
    std::vector<tr::HistoryOutboxEntry> lines;
    for (int i = 1; i <= 10000; ++i) {
      lines.push_back({i, "upsert", fmt::format("h-{:016x}", i), 1, "2024-01-02T03:04:05+08:00", "2024-01-02T03:04:05+08:00"});
    }
    if (!tr::AppendOutboxRecords(s->OutboxPath(), lines)) return 1;
    std::vector<int64_t> ids;
    for (int i = 1; i <= 10000; i += 2) ids.push_back(i);
    const auto t0 = Steady::now();
    if (!s->RemoveOutboxEntries(ids)) return 1;
    fmt::print("remove_outbox_entries_10000: {:.3f} ms\n", Ms(Steady::now() - t0));
  }

  // 10,000 rows through the sync driver against the in-memory service, then through the real chain.
  if (SyncRun(root / "sync", nullptr) != 0) return 1;
  auto host_side = StartHost(root / "host");
  if (!host_side) {
    fmt::print(stderr, "the host side of the sync did not start\n");
    return 1;
  }
  if (SyncRun(root / "sync-rpc", &*host_side) != 0) return 1;
  host_side->server->Close();
  CopyToEntry(root);
  fs::remove_all(root);
  return 0;
}
