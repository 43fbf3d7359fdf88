// Search heat and navigation sites at realistic size.
//   - HeatScores of 10,000 result paths against 50,000 heat records (it runs inside every keyword
//     search; goal: at most 5 ms), as p50/p95 over repeated calls;
//   - one forced write-back of 50,000 dirty records (a single synced batch in a real RocksDB store),
//     and the start-up load of those records;
//   - the navigation-site search over 20,000 sites (it runs on every query; goal: p95 at most 2 ms).
// Paths mix Chinese and English names in deep folders; the store lives in a fresh temporary folder.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "search/heat/heat_service.h"
#include "search/navsite/nav_site_store.h"
#include "storage/database/db.h"
#include "storage/repository/heat_repo.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The printed metric names spell these sizes out, as in "heat_flush_50000_dirty", so a changed
// constant needs its labels changed too.
constexpr int kRecords = 50000;
constexpr int kScorePaths = 10000;
constexpr int kScoreRuns = 60;
// Must divide by 40, because the sites are built as 40 groups of kSites / 40, here 500 each; a
// remainder would be dropped by the integer division.
constexpr int kSites = 20000;
constexpr int kQueries = 600;

// The calling thread's own processor time in ms: the figure that a loaded machine does not blur.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The index is p percent of the
// count, capped at the last element: with 60 samples, p50 reads v[30] and p95 reads v[57]. The
// list must hold at least one sample.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

// The same i gives the same path each time, and the number in the name keeps paths distinct. For i
// = 7 the folder is "Projects/7" and the file "meeting-notes-00007.xlsx": dirs[1], names[1],
// exts[2].
std::string FilePath(int i) {
  static const char* dirs[] = {"文档", "Projects", "下载", "Pictures/2023", "工作/报告", "src/pelora/search"};
  static const char* names[] = {"季度报告", "meeting-notes", "预算表", "design_review", "合同扫描件", "holiday photo"};
  static const char* exts[] = {".docx", ".pdf", ".xlsx", ".md", ".jpg", ".txt"};
  return fmt::format("/home/ann/{}/{}/{}-{:05}{}", dirs[i % 6], i % 97, names[(i / 7) % 6], i, exts[(i / 3) % 6]);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("heat-nav-bench-{}", ::getpid());
  fs::create_directories(root);
  auto logger = pelora::foundation::Logger::NewLoggerWithDir((root / "logs").string());

  auto db = pelora::storage::DB::NewDB((root / "pebble.db").string());
  if (!db) {
    fmt::print(stderr, "open store: {}\n", db.error().Text());
    return 1;
  }
  std::shared_ptr<pelora::storage::DB> store = std::move(*db);
  auto repo = *pelora::storage::HeatRepo::NewHeatRepo(store);
  pelora::foundation::HeatConfig cfg = pelora::foundation::DefaultHeatConfig();
  cfg.Enabled = true;
  // Returns a copy of cfg on each call but holds the original by reference, so cfg has to outlive
  // both heat services built below.
  auto provider = [&cfg] { return cfg; };
  pelora::search::HeatServiceOptions options;
  options.volume_map = [] { return pelora::foundation::VolumeMap{}; };

  std::vector<std::string> paths;
  paths.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) paths.push_back(FilePath(i));

  // ---- Flush of 50,000 dirty records ----
  {
    // This service lives only in this block. The one built after it starts with no records in
    // memory, so its Start() has to take them from the store.
    auto heat = *pelora::search::HeatService::NewHeatService(repo, provider, logger, options);
    heat->Start();
    // 1,000 batches of 50 touch each path once; std::min keeps the last batch inside the list
    // should kRecords stop being a multiple of 50.
    for (int i = 0; i < kRecords; i += 50) {
      std::vector<std::string> batch(paths.begin() + i, paths.begin() + std::min(i + 50, kRecords));
      heat->RecordExposure(batch);
    }
    // Opens fall on indexes 0, 3, 6 and so on, 16,667 in all. These paths were already recorded
    // above, so no new path is added, and the clock starts only afterwards.
    for (int i = 0; i < kRecords; i += 3) heat->RecordOpen(paths[static_cast<size_t>(i)], "1A2B3C4D");
    const auto t0 = SteadyClock::now();
    heat->FlushForTest(true);
    fmt::print("heat_flush_50000_dirty: {:.1f} ms\n", Ms(SteadyClock::now() - t0));
    // Printed as a check on the timing: anything above 0 means that records were still waiting
    // when the clock stopped.
    fmt::print("heat_flush_left_dirty: {} records\n", heat->DirtyCount());
    heat->Stop();
  }

  // ---- Load and HeatScores ----
  auto heat = *pelora::search::HeatService::NewHeatService(repo, provider, logger, options);
  {
    const auto t0 = SteadyClock::now();
    heat->Start();
    fmt::print("heat_start_load_50000: {:.1f} ms\n", Ms(SteadyClock::now() - t0));
    // Shows whether the load just timed really brought back all the records written by the first
    // service.
    fmt::print("heat_records_loaded: {} records\n", heat->Size());
  }
  {
    // A result list: half of the paths have heat, half were never seen.
    std::vector<std::string> results;
    results.reserve(kScorePaths);
    for (int i = 0; i < kScorePaths; ++i) {
      // Even i picks a recorded path four times as far along, so i = 2 gives path 8 and the last,
      // 9998, gives 39992. Odd i makes a path numbered from 50001 up, which was never recorded.
      // kScorePaths may not exceed 12,500, or i * 4 would run past the end of paths.
      results.push_back(i % 2 == 0 ? paths[static_cast<size_t>(i * 4)] : FilePath(kRecords + i));
    }
    std::vector<double> times, cpu;
    size_t scored = 0;
    for (int run = 0; run < kScoreRuns; ++run) {
      const auto t0 = SteadyClock::now();
      // The processor clock is read inside the wall-clock span, and both readings must come from
      // this thread. Work done for the call on other threads shows up in the wall time only.
      const double c0 = CpuMs();
      auto scores = heat->HeatScores(results);
      cpu.push_back(CpuMs() - c0);
      times.push_back(Ms(SteadyClock::now() - t0));
      scored = scores.size();
    }
    fmt::print("heat_scores_10000_paths_p50: {:.2f} ms\n", Percentile(times, 50));
    fmt::print("heat_scores_10000_paths_p95: {:.2f} ms\n", Percentile(times, 95));
    fmt::print("heat_scores_10000_paths_cpu_p50: {:.2f} ms\n", Percentile(cpu, 50));
    fmt::print("heat_scores_10000_paths_cpu_p95: {:.2f} ms\n", Percentile(cpu, 95));
    fmt::print("heat_scores_returned: {} paths\n", scored);
    // Times the building of keys alone over the same 10,000 paths, so that its p50 can be set
    // beside that of HeatScores.
    std::vector<double> key_times;
    size_t key_bytes = 0;
    for (int run = 0; run < kScoreRuns; ++run) {
      const auto t0 = SteadyClock::now();
      for (const auto& p : results) key_bytes += pelora::storage::CanonicalKey(p).size();
      key_times.push_back(Ms(SteadyClock::now() - t0));
    }
    fmt::print("heat_canonical_keys_10000_paths_p50: {:.2f} ms\n", Percentile(key_times, 50));
    const auto t0 = SteadyClock::now();
    auto hot = heat->HotFiles(0, 0);
    fmt::print("heat_hot_files_50000_records: {:.2f} ms ({} entries)\n", Ms(SteadyClock::now() - t0), hot.size());
  }
  // The heat service is ended before the next part, so that it neither competes with the
  // navigation timings nor outlasts the store, which is closed further down.
  heat->Stop();
  heat.reset();

  // ---- Navigation-site search over 20,000 sites ----
  {
    auto nav = pelora::search::NavSiteStore::NewNavSiteStore((root / "nav_sites.json").string(), logger);
    static const char* words[] = {"GitHub", "文档", "Docs", "新闻", "Mail", "地图", "Cloud", "视频", "Shop", "论坛"};
    std::vector<pelora::foundation::NavSiteGroup> groups;
    for (int c = 0; c < 40; ++c) {
      pelora::foundation::NavSiteGroup g;
      g.ID = c + 1;
      g.Name = fmt::format("分类 {}", c);
      // Sites is optional and starts out unset; it must be given an empty list before the loop can
      // push through it.
      g.Sites.emplace();
      for (int i = 0; i < kSites / 40; ++i) {
        // The number of the site across all groups: group 2, site 5 is 2 * 500 + 5 = 1005. It
        // drives the texts below, so site 1234 gets the title "Mail 新闻 1234", from words[4] and
        // words[3].
        const int n = c * (kSites / 40) + i;
        pelora::foundation::SearchItem s;
        s.Payload = fmt::format("https://www.site{}.example.com/{}/{}", n, words[n % 10], n % 13);
        s.Title = fmt::format("{} {} {}", words[n % 10], words[(n / 10) % 10], n);
        s.Subtitle = fmt::format("{} 的常用入口 {}", words[(n / 3) % 10], n % 101);
        g.Sites->push_back(std::move(s));
      }
      groups.push_back(std::move(g));
    }
    const auto t0 = SteadyClock::now();
    auto accepted = nav->ReplaceNavSites("all", 0, groups);
    // A refused replace prints -1 as the accepted count instead of ending the run.
    fmt::print("nav_replace_20000_sites: {:.1f} ms ({} accepted)\n", Ms(SteadyClock::now() - t0),
               accepted ? *accepted : -1);
    // A second store on the same path shares no memory with the first, so Load() must work from
    // the file. The searches below still use the first one.
    auto again = pelora::search::NavSiteStore::NewNavSiteStore((root / "nav_sites.json").string(), logger);
    const auto t1 = SteadyClock::now();
    again->Load();
    fmt::print("nav_load_20000_sites: {:.1f} ms ({} sites)\n", Ms(SteadyClock::now() - t1), again->Count());

    // The mix covers common and rare text: "example" stands in every payload, "site1234" only in
    // those of sites 1234 and 12340 to 12349, and "zzz" in no field at all. 600 runs go through
    // the ten queries 60 times.
    const char* queries[] = {"git", "github docs", "文档", "地图 视频", "site1234", "example", "mail 常用", "zzz",
                             "cloud shop 7", "论坛"};
    std::vector<double> times, cpu;
    for (int q = 0; q < kQueries; ++q) {
      const auto s0 = SteadyClock::now();
      const double c0 = CpuMs();
      auto items = nav->Search(queries[q % 10], 8);
      cpu.push_back(CpuMs() - c0);
      times.push_back(Ms(SteadyClock::now() - s0));
      // The limit of 8 is checked once for each query, in the first round, and after both clocks
      // have been read so that it adds nothing to the figures.
      if (q < 10 && items.size() > 8) return 1;
    }
    fmt::print("nav_search_20000_sites_p50: {:.3f} ms\n", Percentile(times, 50));
    fmt::print("nav_search_20000_sites_p95: {:.3f} ms\n", Percentile(times, 95));
    fmt::print("nav_search_20000_sites_cpu_p95: {:.3f} ms\n", Percentile(cpu, 95));
  }

  (void)store->Close();
  std::error_code ec;
  // Runs after the store is closed, so its files are no longer in use. With the error code passed
  // in, a failed delete does not throw and the exit status stays 0.
  fs::remove_all(root, ec);
  return 0;
}
