// Bound Search over a synthetic index of many files (Chinese and English names, deep folders): the
// key-value store with its records and search keys and fts_index.db with the full-text rows, then a
// fixed query set (one word, two words, 2-4 Han characters, extension filters, a sort by size, a
// miss) run by 1 and by 8 concurrent callers. Prints p50/p95/p99 per query class and queries per
// second per caller count.
//
//   search_bench [--files N] [--rounds R] [--keep DIR]
//
// --files: number of files (default 1000000); --rounds: passes over the query set per caller
// (default 20); --keep: build the stores in DIR and reuse them on the next run with the same N.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "app/search_service.h"
#include "synthetic_tree.h"
#include "foundation/event/bus.h"
#include "foundation/log/logger.h"
#include "foundation/model/file_index_record.h"
#include "foundation/runtime/paths.h"
#include "foundation/runtime/text.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;

double secondsOf(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

struct Query {
  std::string cls;
  foundation::SearchRequest req;
};

std::vector<Query> querySet() {
  auto q = [](std::string cls, std::string text, std::vector<std::string> types = {}, std::string sort = "") {
    Query out{std::move(cls), {}};
    out.req.Query = std::move(text);
    out.req.Limit = 50;
    out.req.Filters.FileTypes = std::move(types);
    out.req.SortBy = std::move(sort);
    return out;
  };
  return {
      q("one_word", "report"),         q("one_word", "invoice"),        q("one_word", "roadmap"),
      q("two_words", "team plan"),     q("two_words", "test data"),     q("two_words", "年度 总结"),
      q("han_2_4", "合同"),            q("han_2_4", "会议纪要"),         q("han_2_4", "季度报告"),
      q("ext_filter", "report", {".pdf"}), q("ext_filter", "预算", {".xlsx", ".csv"}),
      q("ext_filter", "notes", {".md"}),
      q("sort_size", "thesis", {}, "size"), q("sort_size", "旅行", {}, "size"),
      q("miss", "zzqxv"),               q("miss", "无此文件名"),
  };
}

struct Sample {
  std::string cls;
  double ms;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[idx];
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 1000000;
  int rounds = 20;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoll(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
  }
  // The service logs every search; its lines go to the log file only.
  if (std::freopen("/dev/null", "w", stderr) != nullptr) foundation::RecheckStandardError();

  const bool temp = keep.empty();
  const std::filesystem::path dir =
      temp ? std::filesystem::temp_directory_path() / fmt::format("pelora-search-bench-{}", ::getpid()) : std::filesystem::path(keep);
  std::filesystem::create_directories(dir);
  const auto marker = dir / fmt::format("built-{}", files);
  const bool reuse = !temp && std::filesystem::exists(marker);

  auto opened = storage::DB::NewDB((dir / "pebble.db").string());
  if (!opened) {
    fmt::print("search_bench: open store: {}\n", opened.error().Text());
    return 1;
  }
  std::shared_ptr<storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<storage::SearchRepo>(db);
  auto fts = storage::FTSIndex::NewFTSIndex((dir / "fts_index.db").string());
  if (!fts) {
    fmt::print("search_bench: open index: {}\n", fts.error().Text());
    return 1;
  }

  if (!reuse) {
    const auto t0 = Steady::now();
    std::mt19937_64 rng(20240601);
    const auto records = bench::SyntheticRecords(rng, 0, files);
    constexpr size_t kBatch = 10000;
    std::thread kv([&] {
      for (size_t i = 0; i < records.size(); i += kBatch) {
        std::vector<foundation::FileIndexRecord> part(records.begin() + i,
                                                 records.begin() + std::min(records.size(), i + kBatch));
        (void)repo->Records().BatchInsert(part);
        (void)repo->BuildSearchIndex(part);
      }
    });
    for (size_t i = 0; i < records.size(); i += kBatch) {
      std::vector<storage::FileRecord> rows;
      for (size_t j = i; j < std::min(records.size(), i + kBatch); ++j) {
        const auto& r = records[j];
        rows.push_back({r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension});
      }
      (void)(*fts)->BatchIndexFiles(rows);
    }
    kv.join();
    fmt::print("search_bench_build: {:.1f} s\n", secondsOf(Steady::now() - t0));
    fmt::print("search_bench_files: {} files\n", files);
    if (!temp) std::filesystem::create_directories(marker);
  }

  auto logger = foundation::Logger::NewLoggerWithDir((dir / "logs").string());
  auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db), logger);
  search::SearchServiceOptions options;
  options.data_dir = dir.string();
  auto core = search::SearchService::NewSearchService(repo, config, logger, options);
  if (!core) {
    fmt::print("search_bench: {}\n", core.error().Text());
    return 1;
  }
  (*core)->SetFTSIndex(*fts);
  app::SearchService bound(*core, foundation::NewBus());

  const auto queries = querySet();
  // Warm the caches once.
  for (const auto& q : queries) (void)bound.Search(q.req);

  for (int callers : {1, 8}) {
    std::vector<std::vector<Sample>> per(callers);
    std::atomic<int> failures{0};
    const auto t0 = Steady::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int r = 0; r < rounds; ++r) {
          for (size_t k = 0; k < queries.size(); ++k) {
            const auto& q = queries[(k + static_cast<size_t>(c)) % queries.size()];
            const auto s = Steady::now();
            const auto resp = bound.Search(q.req);
            per[c].push_back({q.cls, std::chrono::duration<double, std::milli>(Steady::now() - s).count()});
            if (resp.Code != 0) failures++;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double wall = secondsOf(Steady::now() - t0);
    std::map<std::string, std::vector<double>> by_class;
    size_t total = 0;
    for (const auto& v : per) {
      for (const auto& s : v) by_class[s.cls].push_back(s.ms);
      total += v.size();
    }
    for (const auto& [cls, ms] : by_class) {
      fmt::print("search_{}c_{}_p50: {:.2f} ms\n", callers, cls, percentile(ms, 0.50));
      fmt::print("search_{}c_{}_p95: {:.2f} ms\n", callers, cls, percentile(ms, 0.95));
      fmt::print("search_{}c_{}_p99: {:.2f} ms\n", callers, cls, percentile(ms, 0.99));
    }
    fmt::print("search_{}c_throughput: {:.1f} queries/s\n", callers, static_cast<double>(total) / wall);
    if (failures > 0) fmt::print("search_{}c_failures: {} queries\n", callers, failures.load());
  }

  (void)(*fts)->Close();
  (void)db->Close();
  if (temp) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
