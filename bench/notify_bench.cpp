// The notification center against a store of realistic size: 10,000 stored rows from 50 plugins and
// the system spread over the last 60 days. Measures Push (through rules, settings, the daily cap count,
// the merge test and the insert; each push a new entry) as p50/p99, one Prune that trims 10,000 rows
// down to 500, and List(500) as p50/p99. Every store operation is a real SQLite write in WAL mode.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kernel/notification/repository.h"
#include "kernel/notification/service.h"

namespace {

namespace kernel = pelora::kernel;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;
constexpr int kPushes = 2000;
constexpr int kLists = 200;
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// The calling thread's own processor time in ms: the figure that a loaded machine does not blur.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

// 10,000 rows: titles and contents in Chinese and English, a fifth read, some progress and scheduled.
void Fill(kernel::Repository& repo, int64_t now_ms) {
  const char* titles[] = {"索引构建完成", "Index failed on D:", "插件连续崩溃已停止自动重启", "备份完成",
                          "Security update available"};
  for (int i = 0; i < kRows; ++i) {
    pelora::foundation::Notification n;
    n.ID = fmt::format("{}-{:012x}", now_ms - i, i);
    n.Source = i % 3 == 0 ? "system" : fmt::format("plugin:p{:02}", i % 50);
    n.Category = i % 17 == 0 ? "progress" : (i % 5 == 0 ? "warning" : "info");
    n.Priority = 1 + i % 3;
    n.Lifecycle = n.Category == "progress" ? "progress" : "informational";
    n.EventKey = fmt::format("bench.event.{}", i % 40);
    n.GroupKey = n.Category == "progress" ? fmt::format("job-{}", i % 200) : "";
    n.Title = titles[i % 5];
    n.Content = fmt::format("本次索引 {} 个文件 / indexed {} files under /home/用户/文档/项目{}", i, i, i % 97);
    n.Link = "settings.index";
    n.Occurrences = 1;
    n.Read = i % 5 == 0;
    n.CreatedAt = now_ms - (static_cast<int64_t>(i) * 60 * kDayMs) / kRows;
    n.UpdatedAt = n.CreatedAt;
    n.Status = i % 97 == 0 ? "scheduled" : "sent";
    if (!repo.Insert(n)) {
      fmt::print(stderr, "insert failed\n");
      std::exit(1);
    }
  }
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("pelora-notify-bench-{}", ::getpid());
  const int64_t now_ms = pelora::RealClock().NowUnixMillis();

  // Push with 10,000 stored rows.
  std::vector<double> push_ms, push_cpu_ms;
  {
    auto opened = kernel::Repository::Open((dir / "push" / "notifications.db").string());
    if (!opened) {
      fmt::print(stderr, "open: {}\n", opened.error().Text());
      return 1;
    }
    std::shared_ptr<kernel::Repository> repo(std::move(*opened));
    Fill(*repo, now_ms);
    kernel::Service svc(kernel::ServiceDeps{.repo = repo,
                                                        .limiter = std::make_shared<kernel::Limiter>()});
    for (int i = 0; i < kPushes + 100; ++i) {
      kernel::PushRequest req{
          .Source = i % 2 == 0 ? "system" : fmt::format("plugin:q{:02}", i % 60),
          .EventKey = fmt::format("bench.push.{}", i),  // never merges: every push inserts
          .Title = "索引构建完成",
          .Content = fmt::format("本次索引 {} 个文件", i),
          .Link = "settings.index",
          .Priority = 2,
      };
      const double cpu0 = CpuMs();
      const auto start = Clock::now();
      auto r = svc.Push(pelora::Context::Background(), req);
      const auto took = Clock::now() - start;
      const double cpu = CpuMs() - cpu0;
      if (!r) {
        fmt::print(stderr, "push: {}\n", r.error().Text());
        return 1;
      }
      if (i >= 100) {  // the first 100 warm the page cache
        push_ms.push_back(Ms(took));
        push_cpu_ms.push_back(cpu);
      }
    }
  }

  // List(500) and Prune on 10,000 rows.
  std::vector<double> list_ms, list_cpu_ms;
  double prune_ms = 0;
  int64_t pruned = 0;
  {
    auto opened = kernel::Repository::Open((dir / "prune" / "notifications.db").string());
    if (!opened) return 1;
    auto& repo = **opened;
    Fill(repo, now_ms);
    for (int i = 0; i < kLists + 10; ++i) {
      const double cpu0 = CpuMs();
      const auto start = Clock::now();
      auto list = repo.List(500);
      const auto took = Clock::now() - start;
      const double cpu = CpuMs() - cpu0;
      if (!list || list->size() != 500) return 1;
      if (i >= 10) {
        list_ms.push_back(Ms(took));
        list_cpu_ms.push_back(cpu);
      }
    }
    const auto start = Clock::now();
    auto removed = repo.Prune(pelora::RealClock().Now());
    prune_ms = Ms(Clock::now() - start);
    if (!removed) return 1;
    pruned = *removed;
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  fmt::print("notify_push_p50_10k_rows: {:.3f} ms\n", Percentile(push_ms, 50));
  fmt::print("notify_push_p99_10k_rows: {:.3f} ms\n", Percentile(push_ms, 99));
  fmt::print("notify_push_cpu_p50_10k_rows: {:.3f} ms\n", Percentile(push_cpu_ms, 50));
  fmt::print("notify_push_cpu_p99_10k_rows: {:.3f} ms\n", Percentile(push_cpu_ms, 99));
  fmt::print("notify_prune_10k_rows: {:.1f} ms\n", prune_ms);
  fmt::print("notify_prune_removed: {} rows\n", pruned);
  fmt::print("notify_list_500_p50: {:.3f} ms\n", Percentile(list_ms, 50));
  fmt::print("notify_list_500_p99: {:.3f} ms\n", Percentile(list_ms, 99));
  fmt::print("notify_list_500_cpu_p50: {:.3f} ms\n", Percentile(list_cpu_ms, 50));
  fmt::print("notify_list_500_cpu_p99: {:.3f} ms\n", Percentile(list_cpu_ms, 99));
  return 0;
}
