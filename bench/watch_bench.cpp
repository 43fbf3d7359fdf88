// The live change path under load, on the local disk: files are written into a watched root at a
// steady rate, and the time from each file's write to its stored record (watcher, filter, collector
// with its 500 ms batch window, metadata writer, a synced store write) is measured; then the highest
// rate at which every file still got its record; then the time to register watches on 50,000 folders.
//
// Usage: watch_bench [folder for the temporary trees] (default: the system's temporary folder).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "indexing/file_source/fs_collector.h"
#include "indexing/file_source/fs_watcher.h"
#include "indexing/file_source/metadata_writer.h"
#include "indexing/file_source/tree_walk.h"
#include "storage/database/db.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using namespace pelora::indexing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSubfolders = 10;

struct LatencyResult {
  size_t written = 0;
  size_t recorded = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Writes `rate` files a second for `seconds` into a fresh watched root and measures write-to-record.
// `batched`: the writer stores each batch in one synced write; otherwise one synced write per file.
LatencyResult RunLatency(const fs::path& base, int rate, double seconds, bool batched) {
  const fs::path dir = base / fmt::format("latency-{}", rate);
  fs::remove_all(dir);
  const fs::path root = dir / "root", data = dir / "data";
  for (int i = 0; i < kSubfolders; ++i) fs::create_directories(root / fmt::format("sub{}", i));
  fs::create_directories(data);

  auto db = storage::DB::NewDB((data / "pebble.db").string());
  if (!db) {
    fmt::print("error: open store: {}\n", db.error().Text());
    std::exit(1);
  }
  std::shared_ptr<storage::DB> store(std::move(*db));
  auto logger = foundation::Logger::NewLoggerWithDir((data / "logs").string());
  auto repo = std::make_shared<storage::IndexRepo>(store);
  MetadataWriterOptions opts;
  if (batched) opts.batch_store = NewRecordBatchStore(store);
  auto writer = std::make_shared<MetadataWriter>(repo, std::make_shared<storage::SearchRepo>(store), logger,
                                                 std::make_shared<storage::IndexGeneration>(), std::move(opts));
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> stored;
  writer->SetAfterWriteHook([&](const std::string& p) {
    const auto now = Clock::now();
    std::lock_guard lk(mu);
    stored.emplace(p, now);  // the first record of the path counts
    return Ok();
  });
  auto collector = std::make_shared<FSCollector>(CollectorConfig{}, writer, logger);
  auto watcher = std::make_unique<FSWatcher>(std::make_shared<PathFilter>());
  watcher->SetCollector(collector);
  (void)collector->Start(Context::Background());
  (void)watcher->Watch(root.string());
  std::vector<std::string> subs;
  for (int i = 0; i < kSubfolders; ++i) subs.push_back((root / fmt::format("sub{}", i)).string());
  (void)watcher->PopulateWatchDirs(root.string(), subs);
  (void)watcher->Start(Context::Background());

  const int total = static_cast<int>(rate * seconds);
  std::vector<std::pair<std::string, Clock::time_point>> written;
  written.reserve(total);
  const std::string content(2048, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>(i) / rate)));
    const std::string p = (root / fmt::format("sub{}", i % kSubfolders) / fmt::format("doc-{:06}.txt", i)).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    ssize_t n = ::write(fd, content.data(), content.size());
    (void)n;
    ::close(fd);
    written.emplace_back(p, Clock::now());
  }
  // Every record should be there a batch window after the last write; give stragglers 10 s.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lk(mu);
      if (stored.size() >= written.size()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  (void)watcher->Stop();
  (void)collector->Stop();
  watcher.reset();
  collector.reset();

  LatencyResult res;
  res.written = written.size();
  std::vector<double> lat;
  {
    std::lock_guard lk(mu);
    for (const auto& [p, t] : written) {
      auto it = stored.find(p);
      if (it == stored.end()) continue;
      lat.push_back(std::chrono::duration<double, std::milli>(it->second - t).count());
    }
  }
  res.recorded = lat.size();
  res.p50_ms = Percentile(lat, 0.50);
  res.p95_ms = Percentile(lat, 0.95);
  res.max_ms = Percentile(lat, 1.0);
  (void)store->Close();
  fs::remove_all(dir);
  return res;
}

size_t MaxUserWatches() {
  size_t n = 0;
  std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> n;
  return n;
}

// Builds `n` folders (100 top folders with the rest spread below them) and times their registration.
void RunRegistration(const fs::path& base, size_t n) {
  const fs::path root = base / "register";
  fs::remove_all(root);
  const size_t tops = 100;
  size_t made = 0;
  for (size_t t = 0; t < tops && made < n; ++t) {
    const fs::path top = root / fmt::format("项目-{:03}", t);
    fs::create_directories(top);
    ++made;
    for (size_t i = 0; made < n && i < (n + tops - 1) / tops - 1; ++i, ++made) {
      fs::create_directory(top / fmt::format("folder-{:04}", i));
    }
  }
  std::vector<std::string> folders;
  WalkTree(root.string(), [&](const std::string& p, EntryKind kind) {
    if (kind == EntryKind::kFolder && p != root.string()) folders.push_back(p);
    return WalkAction::kContinue;
  });

  FSWatcher watcher(std::make_shared<PathFilter>());
  const auto start = Clock::now();
  (void)watcher.Watch(root.string());
  (void)watcher.PopulateWatchDirs(root.string(), folders);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::string registered = "?";
  for (const auto& e : watcher.GetLogs()) {
    if (e.event == "POPULATE") registered = e.message;
  }
  fmt::print("register_watches_folders: {} folders\n", folders.size());
  fmt::print("register_watches_time: {:.0f} ms\n", ms);
  fmt::print("register_watches_rate: {:.0f} folders/s\n", folders.size() / (ms / 1000.0));
  fmt::print("register_watches_log: {}\n", registered);
  const auto stop_start = Clock::now();
  (void)watcher.Stop();
  (void)watcher.Unwatch(root.string());
  fmt::print("unwatch_time: {:.0f} ms\n",
             std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count());
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) /
                        fmt::format("watch_bench-{}", ::getpid());
  fs::create_directories(base);
  // The collector logs every batch; keep standard error quiet so that the terminal does not set the pace.
  const int saved_stderr = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);

  fmt::print("bench_folder: {}\n", base.string());
  int sustained = 0;
  double sustained_p95 = 0;
  for (bool batched : {true, false}) {
    const char* mode = batched ? "batched" : "per_file";
    for (int rate : {100, 1000}) {
      const LatencyResult r = RunLatency(base, rate, 5.0, batched);
      fmt::print("latency_{}_{}_per_s_files: {} written, {} recorded\n", mode, rate, r.written, r.recorded);
      fmt::print("latency_{}_{}_per_s_p50: {:.0f} ms\n", mode, rate, r.p50_ms);
      fmt::print("latency_{}_{}_per_s_p95: {:.0f} ms\n", mode, rate, r.p95_ms);
      fmt::print("latency_{}_{}_per_s_max: {:.0f} ms\n", mode, rate, r.max_ms);
      std::fflush(stdout);
      if (batched && rate == 1000 && r.recorded == r.written) {
        sustained = rate;
        sustained_p95 = r.p95_ms;
      }
    }
  }

  if (sustained > 0) {
    for (int rate : {2000, 4000, 8000, 16000}) {
      const LatencyResult r = RunLatency(base, rate, 3.0, true);
      fmt::print("rate_batched_{}_per_s: {} written, {} recorded, p95 {:.0f} ms\n", rate, r.written, r.recorded,
                 r.p95_ms);
      std::fflush(stdout);
      if (r.recorded < r.written) break;
      sustained = rate;
      sustained_p95 = r.p95_ms;
    }
  }
  fmt::print("sustained_rate_without_drops: {} files/s (p95 {:.0f} ms)\n", sustained, sustained_p95);

  size_t folders = 50000;
  const size_t limit = MaxUserWatches();
  if (limit < folders + 10000) {
    folders = limit / 2;
    fmt::print("note: fs.inotify.max_user_watches is {}; registering {} folders instead of 50000\n", limit, folders);
  }
  RunRegistration(base, folders);
  std::fflush(stdout);

  ::dup2(saved_stderr, 2);
  fs::remove_all(base);
  return 0;
}
