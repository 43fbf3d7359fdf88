// Work a very long query causes: a synthetic index of many files (the key-value store with records
// and search keys, fts_index.db with the full-text rows), then the search service asked an ordinary
// query, a query of 2,000 words, one of 1 MB, one of 32 words and one of 500 Han characters without
// a blank (the largest accepted; each with a trace id, as the page's own searches
// carry). Prints per query the time to the answer, the number of files or the error, and the
// process's resident memory before, right after and two seconds after the query, and once more at
// the end (to show nothing keeps running and memory is back near where it was).
//
//   query_bounds_bench [--files N]
//
// --files: number of files (default 100000).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "synthetic_tree.h"
#include "foundation/log/logger.h"
#include "foundation/model/file_index_record.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string manyWords(std::mt19937_64& rng, size_t words) {
  std::string q;
  for (size_t i = 0; i < words; ++i) {
    if (i) q += ' ';
    q += rng() % 2 ? bench::kEnglishWords[rng() % bench::kEnglishWords.size()]
                   : bench::kChineseWords[rng() % bench::kChineseWords.size()];
    q += std::to_string(rng() % 100);
  }
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 100000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoll(argv[++i]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::freopen("/dev/null", "w", stderr) != nullptr) foundation::RecheckStandardError();

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pelora-query-bounds-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto opened = storage::DB::NewDB((dir / "pebble.db").string());
  if (!opened) {
    fmt::print("query_bounds_bench: open store: {}\n", opened.error().Text());
    return 1;
  }
  std::shared_ptr<storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<storage::SearchRepo>(db);
  auto fts = storage::FTSIndex::NewFTSIndex((dir / "fts_index.db").string());
  if (!fts) {
    fmt::print("query_bounds_bench: open index: {}\n", fts.error().Text());
    return 1;
  }
  {
    std::mt19937_64 rng(20240601);
    const auto records = bench::SyntheticRecords(rng, 0, files);
    constexpr size_t kBatch = 10000;
    for (size_t i = 0; i < records.size(); i += kBatch) {
      std::vector<foundation::FileIndexRecord> part(records.begin() + i,
                                               records.begin() + std::min(records.size(), i + kBatch));
      (void)repo->Records().BatchInsert(part);
      (void)repo->BuildSearchIndex(part);
      std::vector<storage::FileRecord> rows;
      for (const auto& r : part) rows.push_back({r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension});
      (void)(*fts)->BatchIndexFiles(rows);
    }
  }
  fmt::print("query_bounds_files: {} files\n", files);

  auto logger = foundation::Logger::NewLoggerWithDir((dir / "logs").string());
  auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db), logger);
  search::SearchServiceOptions options;
  options.data_dir = dir.string();
  auto core = search::SearchService::NewSearchService(repo, config, logger, options);
  if (!core) {
    fmt::print("query_bounds_bench: {}\n", core.error().Text());
    return 1;
  }
  (*core)->SetFTSIndex(*fts);

  std::mt19937_64 rng(7);
  std::string mb;
  while (mb.size() < (1u << 20)) mb += manyWords(rng, 1000) + " ";
  std::string han500;
  while (text::RuneCount(han500) < 500) han500 += bench::kChineseWords[rng() % bench::kChineseWords.size()];
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"ordinary", "report 年度"},
      {"words_2000", manyWords(rng, 2000)},
      {"bytes_1mb", mb},
      {"words_32", manyWords(rng, 32)},
      {"han_500", han500},
      {"ordinary_after", "report 年度"},
  };
  {
    foundation::SearchRequest warm;
    warm.Query = queries[0].second;
    warm.Limit = 50;
    warm.TraceID = "bench";
    (void)(*core)->Search(warm);
  }
  const long rss_start = rssKB();
  fmt::print("query_bounds_rss_start: {} kB\n", rss_start);
  for (const auto& [name, text] : queries) {
    foundation::SearchRequest req;
    req.Query = text;
    req.Limit = 50;
    req.TraceID = "bench";
    const long before = rssKB();
    const auto t0 = Steady::now();
    const auto res = (*core)->Search(req);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    const long after = rssKB();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fmt::print("query_bounds_{}_ms: {:.1f} ms\n", name, ms);
    fmt::print("query_bounds_{}_files: {} files\n", name, res.Files ? res.Files->size() : 0);
    if (!res.ErrorMessage.empty()) fmt::print("query_bounds_{}_error: 1 ({})\n", name, res.ErrorMessage);
    if (res.Timeout) fmt::print("query_bounds_{}_timeout: 1\n", name);
    fmt::print("query_bounds_{}_rss_before: {} kB\n", name, before);
    fmt::print("query_bounds_{}_rss_after: {} kB\n", name, after);
    fmt::print("query_bounds_{}_rss_after_2s: {} kB\n", name, rssKB());
  }
  fmt::print("query_bounds_rss_end: {} kB\n", rssKB());

  (void)(*fts)->Close();
  (void)db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
