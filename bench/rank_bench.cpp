// The keyword searcher's relevance order alone: the best 50 (a first page) and the whole order of
// up to 10,000 files matched by a query, over the synthetic tree of search_bench (Chinese and
// English names, deep folders). The files are those whose path holds every query word, name
// matches first (as the full-text ranking puts them), with full coverage. Prints the median and p95
// per query and want, once in match order and once with the files of a folder together (as a real
// tree's matches often come).
//
//   rank_bench [--files N] [--reps R]

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/text.h"
#include "search/execution/ranker.h"
#include "storage/repository/search_repo.h"
#include "synthetic_tree.h"

namespace {

using namespace pelora;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The query's words, lower-cased.
std::vector<std::string> words(const std::string& q) {
  std::vector<std::string> out;
  for (const auto& w : text::Split(q, " "))
    if (!w.empty()) out.push_back(text::ToLower(w));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 400000;
  int reps = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoll(argv[++i]);
    else if (a == "--reps" && i + 1 < argc) reps = std::stoi(argv[++i]);
  }
  std::mt19937_64 rng(20240601);
  const auto records = bench::SyntheticRecords(rng, 0, files);
  search::Ranker ranker(nullptr, RealClock(), paths::PathStyle::kPosix);

  for (const std::string query : {"team plan", "test data", "年度 总结", "合同", "会议纪要", "report"}) {
    const auto ws = words(query);
    std::vector<foundation::FileInfo> by_name, by_path;
    for (const auto& r : records) {
      const bool in_path = std::all_of(ws.begin(), ws.end(), [&](const auto& w) { return r.LowerPath.find(w) != std::string::npos; });
      if (!in_path) continue;
      const bool in_name = std::all_of(ws.begin(), ws.end(), [&](const auto& w) { return r.LowerName.find(w) != std::string::npos; });
      (in_name ? by_name : by_path).push_back(storage::ToFileInfo(r));
    }
    std::vector<foundation::FileInfo> list = std::move(by_name);
    for (auto& f : by_path) {
      if (list.size() >= 10000) break;
      list.push_back(std::move(f));
    }
    if (list.size() > 10000) list.resize(10000);
    const std::vector<int> coverage(list.size(), static_cast<int>(ws.size()));
    auto grouped = list;
    std::stable_sort(grouped.begin(), grouped.end(), [](const auto& a, const auto& b) {
      return a.Path.substr(0, a.Path.rfind('/')) < b.Path.substr(0, b.Path.rfind('/'));
    });

    for (const auto* l : {&list, &grouped}) {
      for (size_t want : {size_t{50}, l->size()}) {
        std::vector<double> ms;
        size_t sink = 0;
        for (int r = 0; r < reps; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          const search::RankQuery rq(query);
          const auto order = ranker.RelevanceOrder(rq, *l, &coverage, nullptr, want, ranker.NowUnixMillis());
          sink += order.empty() ? 0 : order[0];
          ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        fmt::print("rank_{}_{}_{}: p50 {:.3f} ms, p95 {:.3f} ms ({} files{})\n", query,
                   l == &list ? "match_order" : "by_folder", want == 50 ? "top50" : "all", percentile(ms, 0.5),
                   percentile(ms, 0.95), l->size(), sink == 0xFFFFFFFF ? "!" : "");
      }
    }
  }
  return 0;
}
