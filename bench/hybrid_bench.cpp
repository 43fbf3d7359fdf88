// hybrid_bench: the cost of fusing 200 keyword files with 50 semantic hits, the threads left after
// 1,000 hybrid searches against a semantic plugin that never answers, and how closely the grace
// window and the semantic budget are kept.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/executor.h"
#include "search/execution/ranker.h"
#include "search/execution/search/fusion.h"
#include "search/execution/search/hybrid_searcher.h"
#include "search/execution/search/keyword_searcher.h"
#include "search/execution/search/semantic_searcher.h"
#include "search/health/circuit_breaker.h"
#include "search/ports/plugin_host.h"
#include "storage/database/db.h"
#include "storage/repository/search_repo.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;

// Reads the thread count of the process from the Linux status file. The number follows the 8
// characters of "Threads:", and atoi skips the blanks in between. Gives -1 when there is no such
// line.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// A vector plugin whose search hook never answers until released.
class SilentHost final : public search::SearchHost {
 public:
  ~SilentHost() override { Release(); }
  // Opens the gate for good: open_ never turns false again, so later hook calls return at once.
  // All waiters are woken, since many searches may be stuck here together.
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Every plugin is reported as enabled and running, and the checks below add alive, not busy and
  // hooked. Nothing in these answers gives a searcher cause to skip the semantic half before it
  // reaches the silent hook.
  Result<search::PluginEntryView> GetPlugin(std::string_view) override {
    search::PluginEntryView e;
    e.Info.Enabled = true;
    e.State = search::PluginState::kRunning;
    return e;
  }
  bool IsPluginQuickAlive(std::string_view) override { return true; }
  bool IsPluginBusy(std::string_view) override { return false; }
  bool HasHooks(std::string_view) override { return true; }
  // The context is ignored, so neither a cancel nor a deadline ends the wait. A thread that enters
  // stays until Release(), and only then gets an empty hit list.
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
    return R"({"hits":[]})";
  }
  void SetSearching(bool) override {}
  std::vector<foundation::SearchItem> AggregateSearch(const Context&, std::string_view, int) override { return {}; }
  Status ActivateAppItem(std::string_view, std::string_view, std::string_view) override { return Ok(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void benchFusion() {
  foundation::SearchResult keyword;
  std::vector<foundation::FileInfo> files;
  for (int i = 0; i < 200; ++i) {
    foundation::FileInfo f;
    f.Path = fmt::format("/home/u/文档/项目{}/报告 {}.docx", i % 17, i);
    f.Name = fmt::format("报告 {}.docx", i);
    files.push_back(f);
  }
  keyword.Files = files;
  search::SemanticHits hits;
  // A hit shares its path with a keyword file only where i * 5 and i leave the same remainder by
  // 17, which holds for i = 0, 17 and 34 (reports 0, 85 and 170). The other 47 hits are new paths.
  // Scores fall from 0.9 to 0.655.
  for (int i = 0; i < 50; ++i) hits[fmt::format("/home/u/文档/项目{}/报告 {}.docx", i % 17, i * 5)] = 0.9 - i * 0.005;
  search::Ranker ranker;
  search::FusionInputs in;
  // The inputs point at the two locals instead of owning them, so both must stay alive and
  // unchanged through the timed loop.
  in.keyword = &keyword;
  in.hits = &hits;
  in.success = true;
  in.query = "季度 报告";
  in.alpha = 0.5;
  in.beta = 0.5;
  in.config.FusionMode = "rrf";
  in.config.FilenameTierGamma = 0.2;
  const int runs = 2000;
  size_t sink = 0;
  const auto start = Steady::now();
  // Adding up the result sizes, and testing the sum after the loop, makes the merges count as used
  // work. The printed figure is the mean of 2,000 runs, not a percentile.
  for (int i = 0; i < runs; ++i) sink += search::mergeResults(in, ranker, nullptr, nullptr).Files->size();
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count() / runs;
  fmt::print("fusion_200_plus_50: {:.4f} ms\n", ms);
  if (sink == 0) std::abort();
}

}  // namespace

int main() {
  benchFusion();

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("hybrid_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    auto db = storage::DB::NewDB((dir / "pebble.db").string());
    if (!db) {
      fmt::print(stderr, "open store: {}\n", db.error().Text());
      return 1;
    }
    std::shared_ptr<storage::DB> handle(std::move(*db));
    auto repo = std::make_shared<storage::SearchRepo>(handle);
    auto host = std::make_shared<SilentHost>();
    Executor executor(64, 8192);
    // Kept for the two timed searches at the end, because hooks that never answer may still occupy
    // threads of the first executor by then.
    Executor fresh(8, 64);
    auto ranker = std::make_shared<search::Ranker>();
    auto keyword = std::make_shared<search::KeywordSearcher>(repo, ranker, nullptr);
    auto breaker = std::make_shared<search::CircuitBreaker>(3, std::chrono::seconds(30));
    search::SemanticSearcherOptions so;
    so.executor = &executor;
    auto semantic = std::make_shared<search::SemanticSearcher>(host, nullptr, breaker, so);
    foundation::HybridConfig cfg;
    cfg.Alpha = 0.5;
    cfg.Beta = 0.5;
    cfg.TopK = 10;
    cfg.FusionMode = "rrf";
    cfg.MinSemanticQueryLen = 2;
    // Kept short for the mass run: 50 rounds of 20 ms come to about 1 s of waiting, where the 3000
    // ms default would make it 150 s.
    cfg.SemanticWaitMs = 20;
    std::mutex cfg_mu;
    search::HybridSearcherOptions ho;
    ho.executor = &executor;
    auto hybrid = search::HybridSearcher::New(
        keyword, semantic, ranker,
        [&] {
          // Searches on several threads ask for the settings while main changes them later, so
          // each call copies cfg under the lock. Both cfg and cfg_mu are held by reference and
          // must outlive the searcher.
          std::lock_guard lk(cfg_mu);
          return cfg;
        },
        repo, nullptr, ho);
    // Taken after the executors and searchers are built, so that threads they start on
    // construction belong to the baseline.
    const int before = threadCount();
    const int searches = 1000, parallel = 20;
    for (int done = 0; done < searches; done += parallel) {
      // The jthreads join when the batch leaves scope at the end of each round, so at most 20
      // callers run at once and none of them is left for the count below.
      std::vector<std::jthread> batch;
      for (int j = 0; j < parallel; ++j) {
        // n is copied because done and j move on while the thread runs. It also makes all 1,000
        // queries different, from 0 to 999.
        batch.emplace_back([&, n = done + j] {
          foundation::SearchRequest r;
          r.Query = fmt::format("季度报告 {}", n);
          r.Limit = 50;
          hybrid->Search(Context::Background(), r);
        });
      }
    }
    fmt::print("threads_before: {} threads\n", before);
    // Counted before Release(), so threads still stuck in the hook are included.
    fmt::print("threads_after_1000_silent_searches: {} threads\n", threadCount());
    fmt::print("executor_threads: {} threads\n", executor.ThreadCount());

    // One search with the default grace window (3000 ms) and one with 600 ms.
    for (int64_t wait : {int64_t{0}, int64_t{600}}) {
      {
        std::lock_guard lk(cfg_mu);
        cfg.SemanticWaitMs = wait;
      }
      search::SemanticSearcherOptions so2;
      so2.executor = &fresh;
      // Only the executor is new here; the host and the breaker are the ones the 1,000 searches
      // used.
      auto semantic2 = std::make_shared<search::SemanticSearcher>(host, nullptr, breaker, so2);
      search::HybridSearcherOptions ho2;
      ho2.executor = &fresh;
      auto hybrid2 = search::HybridSearcher::New(keyword, semantic2, ranker,
                                                            [&] {
                                                              std::lock_guard lk(cfg_mu);
                                                              return cfg;
                                                            },
                                                            repo, nullptr, ho2);
      foundation::SearchRequest r;
      r.Query = fmt::format("预算 说明 {}", wait);
      const auto start = Steady::now();
      auto res = hybrid2->Search(Context::Background(), r);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
      fmt::print("grace_window_{}ms_observed: {} ms\n", wait > 0 ? wait : 3000, ms);
      // A search without a semantic answer must still carry a file list, even an empty one; a
      // missing list stops the bench.
      if (!res.Files) std::abort();
    }
    // Must come before the end of this block, where the executors are destroyed, so that tasks
    // blocked in the hook can finish.
    host->Release();
  }
  // The block above has ended, so main no longer holds the store whose files are deleted here.
  std::filesystem::remove_all(dir);
  return 0;
}
