// Bound Search over a synthetic index of many files (Chinese and English names, deep folders): the
// key-value store with its records and search keys and fts_index.db with the full-text rows, then a
// fixed query set (one word, a common word, two words, 2-4 Han characters, extension filters, a sort
// by size, a miss) run by 1 and by 8 concurrent callers, first with every read going to the store
// ("store") and then with the in-memory file table loaded ("table"). Prints p50/p95/p99 per query
// class and queries per second per caller count and mode, the table's load time and size, the
// process's resident memory before and after the load, and two peers over the same tree: the raw
// ranked FTS5 query of each query's expression, and plocate's whole process over the same paths
// (its database built by plocate-build from the list of paths: a million folders written to disk
// for updatedb would take gigabytes of directory blocks).
//
//   search_bench [--files N] [--rounds R] [--store-rounds R] [--keep DIR] [--no-plocate] [--terms] [--ranked-only]
//                [--only CLASS] [--burst-seconds S] [--by-query] [--fresh]
//
// --terms: the table also builds its term index, which then answers the ranked full-text step; the
// ranked step alone is then also timed on it ("term_index_ranked", the best 10,000 rows of the
// query's first expression), beside FTS5's own ("peer_fts5_ranked"), by 1 and by 8 callers.
// --ranked-only: of the table, only the ranked step alone (for a profile of it).
// Sizes and the table's load time are also printed per million files (growth: 3,000,000 against
// 1,000,000; the query percentiles compare as they are).
// --files: number of files (default 1000000); --rounds: passes over the query set per caller with
// the table (default 20); --store-rounds: the same for the store's path (default 2, 0 skips it);
// --keep: build the stores (and the list of paths) in DIR and reuse them on the next run with the
// same N; --only: run only the queries of one class (for a profile of it); --burst-seconds: after the
// table's rounds, 8 callers run the query set for S seconds (default 30, 0 skips it) while resident
// memory is sampled: before, at its highest during, right after, and 3 and 5 seconds later.
// --by-query: each query's figures apart (its class's name and its place in the set), to find which
// query of a class sets the class's p95.
// --fresh: the table's rounds ask, in each slot of the query set, the next query of that class from
// the tree's own words that the run has not asked yet (none of the fixed set's either), so that the
// figures are those of words typed for the first time rather than of repeats; the 1 and 8 caller
// passes draw from one pool per class, and a slot whose class has none left is not asked
// ("search_fresh_..."; each class's count of queries asked beside its percentiles).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/search_service.h"
#include "synthetic_tree.h"
#include "foundation/event/bus.h"
#include "foundation/log/logger.h"
#include "foundation/model/file_index_record.h"
#include "runtime/context.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_query.h"
#include "storage/repository/file_table.h"
#include "storage/repository/match_expression.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/repository/term_index.h"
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
      q("common_word", "data"),        q("common_word", "test"),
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

// Per class, queries made of the tree's words (bench/synthetic_tree.h), shuffled, without the fixed
// set's texts: more of each than a --fresh run at a few rounds asks.
std::map<std::string, std::vector<foundation::SearchRequest>> freshPools(const std::vector<Query>& fixed) {
  using bench::kChineseWords;
  using bench::kEnglishWords;
  std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>> texts;  // text, types
  auto add = [&](const std::string& cls, std::string text, std::vector<std::string> types = {}) {
    if (text::RuneCount(text) > 10) return;  // the service hands a query this long to the assistant
    for (const auto& q : fixed)
      if (q.cls == cls && q.req.Query == text && q.req.Filters.FileTypes == types) return;
    texts[cls].emplace_back(std::move(text), std::move(types));
  };
  std::vector<std::string> words(kEnglishWords);
  words.insert(words.end(), kChineseWords.begin(), kChineseWords.end());
  for (const auto& w : kEnglishWords) {
    add("one_word", w);
    for (int d = 0; d < 20; ++d) add("one_word", w + std::to_string(d));  // a folder's name
  }
  // Prefixes of many words and the roots' pieces: what the first letters of a word typed match.
  std::set<std::string> common = {"home", "ann", "documents", "downloads", "projects", "desktop", "shared", "media", "usb"};
  for (const auto& w : kEnglishWords)
    for (size_t n = 1; n <= 3; ++n) common.insert(w.substr(0, n));
  for (const auto& c : common) add("common_word", c);
  for (const auto& a : kEnglishWords)
    for (const auto& b : kEnglishWords)
      if (a != b) add("two_words", a + " " + b);
  for (const auto& a : kChineseWords)
    for (const auto& b : kChineseWords)
      if (a != b) add("two_words", a + " " + b);
  for (const auto& a : kChineseWords) {
    add("han_2_4", a);
    for (const auto& b : kChineseWords) {
      add("han_2_4", a + b);
      add("han_2_4", a + b.substr(0, b.size() / 2));  // three characters: a word and the next one's first
    }
  }
  for (const auto& w : words)
    for (const auto& e : bench::kTreeExtensions) add("ext_filter", w, {e});
  for (const auto& w : words) add("sort_size", w, {});
  for (const auto& w : kEnglishWords)
    for (int d = 0; d < 20; ++d) add("sort_size", w + std::to_string(d));
  const std::vector<std::string> strange = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
  for (const auto& a : strange)
    for (const auto& b : strange) add("miss", "无此" + a + b);
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) add("miss", std::string("zzqx") + a + b);
  std::map<std::string, std::vector<foundation::SearchRequest>> out;
  std::mt19937_64 rng(7);
  for (auto& [cls, list] : texts) {
    std::shuffle(list.begin(), list.end(), rng);
    for (auto& [text, types] : list) {
      foundation::SearchRequest r;
      r.Query = text;
      r.Limit = 50;
      r.Filters.FileTypes = types;
      if (cls == "sort_size") r.SortBy = "size";
      out[cls].push_back(std::move(r));
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[idx];
}

// The share of the phrases read (of enough rows to be kept) that the kept set answered since `from`.
void printKeptShare(const std::string& name, const storage::TermIndex::PhraseReads& from) {
  const auto now = storage::TermIndex::KeptPhraseReads();
  const double found = static_cast<double>(now.found - from.found);
  const double read = found + static_cast<double>(now.missed - from.missed);
  fmt::print("{}: {:.1f} %\n", name, read > 0 ? 100.0 * found / read : 0.0);
}

// Resident memory of this process, MB.
double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The process's resident memory of its own (heap, stacks) and of mapped files, in MB, from /proc/self/status.
std::pair<double, double> residentSplitMB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double anon = -1, file = -1;
  while (status >> key) {
    long kb = 0;
    if (key == "RssAnon:" && status >> kb) anon = static_cast<double>(kb) / 1024.0;
    if (key == "RssFile:" && status >> kb) file = static_cast<double>(kb) / 1024.0;
  }
  return {anon, file};
}

// Runs `argv` with its output thrown away; the exit status, or -1 when it could not start.
int runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void printClasses(const std::string& prefix, const std::map<std::string, std::vector<double>>& by_class) {
  for (const auto& [cls, ms] : by_class) {
    fmt::print("{}_{}_p50: {:.2f} ms\n", prefix, cls, percentile(ms, 0.50));
    fmt::print("{}_{}_p95: {:.2f} ms\n", prefix, cls, percentile(ms, 0.95));
  }
}

// What `run` of timeCallers answers for a slot it did not ask (not timed).
constexpr int kNotAsked = -1;

// Runs `callers` threads, each `passes` times over the query set from its own starting point,
// timing `run(caller, query index)` (false: a failure; kNotAsked: nothing asked), and prints under
// `name` each class's p50 and p95, the throughput and any failures (with `counts`, each class's
// count of queries asked as well).
void timeCallers(const std::string& name, const std::vector<Query>& queries, int callers, int passes,
                 const std::function<int(size_t caller, size_t query)>& run, bool counts = false) {
  std::vector<std::vector<Sample>> per(static_cast<size_t>(callers));
  std::atomic<int> failures{0};
  const auto t0 = Steady::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      const auto caller = static_cast<size_t>(c);
      for (int r = 0; r < passes; ++r) {
        for (size_t k = 0; k < queries.size(); ++k) {
          const size_t at = (k + caller) % queries.size();
          const auto s = Steady::now();
          const int ok = run(caller, at);
          if (ok == kNotAsked) continue;
          if (!ok) failures++;
          per[caller].push_back({queries[at].cls, std::chrono::duration<double, std::milli>(Steady::now() - s).count()});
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
  printClasses(name, by_class);
  if (counts)
    for (const auto& [cls, ms] : by_class) fmt::print("{}_{}_asked: {} queries\n", name, cls, ms.size());
  fmt::print("{}_throughput: {:.1f} queries/s\n", name, static_cast<double>(total) / wall);
  if (failures > 0) fmt::print("{}_failures: {} queries\n", name, failures.load());
}

// 8 callers over the query set for `seconds`, resident memory sampled every 20 ms meanwhile: the
// figures a user sees of a burst of typing in several windows.
void burst(app::SearchService& bound, const std::vector<Query>& queries, int seconds) {
  constexpr int kCallers = 8;
  const double before = residentMB();
  const struct mallinfo2 before_heap = ::mallinfo2();
  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  double peak = before;
  // What the highest sample was made of: the heap's own account beside the resident split.
  std::pair<double, double> peak_split{0, 0};
  struct mallinfo2 peak_heap {};
  std::thread sampler([&] {
    while (!done.load()) {
      if (const double now = residentMB(); now > peak) {
        peak = now;
        peak_split = residentSplitMB();
        peak_heap = ::mallinfo2();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto reads = storage::TermIndex::KeptPhraseReads();
  const auto t0 = Steady::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (size_t k = static_cast<size_t>(c); Steady::now() < until; ++k) {
        (void)bound.Search(queries[k % queries.size()].req);
        answered++;
      }
    });
  }
  for (auto& t : callers) t.join();
  const double wall = secondsOf(Steady::now() - t0);
  const double after = residentMB();
  const double kept = static_cast<double>(storage::TermIndex::KeptBytes()) / (1024.0 * 1024.0);
  done.store(true);
  sampler.join();
  fmt::print("search_burst_8c_seconds: {:.1f} s\n", wall);
  fmt::print("search_burst_8c_throughput: {:.1f} queries/s\n", static_cast<double>(answered.load()) / wall);
  fmt::print("search_burst_rss_before: {:.1f} MB\n", before);
  fmt::print("search_burst_rss_peak: {:.1f} MB\n", peak);
  fmt::print("search_burst_rss_peak_anon: {:.1f} MB\n", peak_split.first);
  fmt::print("search_burst_rss_peak_file: {:.1f} MB\n", peak_split.second);
  constexpr double kMB = 1024.0 * 1024.0;
  fmt::print("search_burst_before_heap_in_use: {:.1f} MB\n", static_cast<double>(before_heap.uordblks) / kMB);
  fmt::print("search_burst_before_heap_free_kept: {:.1f} MB\n", static_cast<double>(before_heap.fordblks) / kMB);
  fmt::print("search_burst_before_heap_mapped_blocks: {:.1f} MB\n", static_cast<double>(before_heap.hblkhd) / kMB);
  fmt::print("search_burst_peak_heap_in_use: {:.1f} MB\n", static_cast<double>(peak_heap.uordblks) / kMB);
  fmt::print("search_burst_peak_heap_free_kept: {:.1f} MB\n", static_cast<double>(peak_heap.fordblks) / kMB);
  fmt::print("search_burst_peak_heap_mapped_blocks: {:.1f} MB\n", static_cast<double>(peak_heap.hblkhd) / kMB);
  fmt::print("search_burst_rss_after: {:.1f} MB\n", after);
  fmt::print("search_burst_kept_after: {:.1f} MB\n", kept);
  printKeptShare("search_burst_kept_phrase_share", reads);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  fmt::print("search_burst_rss_3s_after: {:.1f} MB\n", residentMB());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  fmt::print("search_burst_rss_5s_after: {:.1f} MB\n", residentMB());
  const auto [anon, file] = residentSplitMB();
  fmt::print("search_burst_rss_5s_after_anon: {:.1f} MB\n", anon);
  fmt::print("search_burst_rss_5s_after_file: {:.1f} MB\n", file);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 1000000;
  int rounds = 20;
  int store_rounds = 2;
  bool with_plocate = true;
  bool with_terms = false;
  bool ranked_only = false;
  bool by_query = false;
  bool fresh = false;
  int burst_seconds = 30;
  std::string keep, only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoll(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--store-rounds" && i + 1 < argc) store_rounds = std::stoi(argv[++i]);
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--no-plocate") with_plocate = false;
    else if (a == "--terms") with_terms = true;
    else if (a == "--ranked-only") ranked_only = true;
    else if (a == "--by-query") by_query = true;
    else if (a == "--fresh") fresh = true;
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--burst-seconds" && i + 1 < argc) burst_seconds = std::stoi(argv[++i]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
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

  const auto path_list = dir / fmt::format("paths-{}.txt", files);
  const bool need_list = with_plocate && !std::filesystem::exists(path_list);
  if (!reuse || need_list) {
    std::mt19937_64 rng(20240601);
    const auto records = bench::SyntheticRecords(rng, 0, files);
    if (need_list) {
      // The same paths for plocate, one a line. Written as real files they would need a million
      // folders on disk (gigabytes of directory blocks), so plocate's own builder reads the list.
      std::ofstream out(path_list);
      for (const auto& r : records) out << r.Path << '\n';
    }
    if (!reuse) {
    const auto t0 = Steady::now();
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
    if (!temp) std::filesystem::create_directories(marker);
    }
  }
  fmt::print("search_bench_files: {} files\n", files);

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

  auto queries = querySet();
  if (!only.empty()) std::erase_if(queries, [&](const Query& q) { return q.cls != only; });
  auto pools = freshPools(queries);
  std::map<std::string, std::atomic<size_t>> drawn;
  for (const auto& [cls, pool] : pools) drawn[cls] = 0;
  std::vector<std::string> base_cls;  // each query's class before --by-query names it apart
  for (const auto& q : queries) base_cls.push_back(q.cls);
  if (by_query)
    for (size_t i = 0; i < queries.size(); ++i) queries[i].cls += fmt::format("_q{}", i);

  // One pass of every caller count over the query set; `mode` names the figures.
  auto runMode = [&](const std::string& mode, int mode_rounds) {
    for (const auto& q : queries) (void)bound.Search(q.req);  // warm the caches once
    for (int callers : {1, 8}) {
      timeCallers(fmt::format("search_{}_{}c", mode, callers), queries, callers, mode_rounds,
                  [&](size_t, size_t k) { return bound.Search(queries[k].req).Code == 0; });
    }
  };

  // Today's path: every read from the store.
  repo->UseFileTable(false);
  if (store_rounds > 0) runMode("store", store_rounds);

  // The table: loaded in the background, then every class again.
  const double rss_before = residentMB();
  const auto load0 = Steady::now();
  repo->UseFileTable(true);
  if (with_terms) repo->EnableTermIndex();
  repo->StartFileTable();
  if (!repo->Table().WaitReady()) {
    fmt::print("search_bench: the file table did not load\n");
    return 1;
  }
  fmt::print("search_table_load: {:.2f} s\n", secondsOf(Steady::now() - load0));
  fmt::print("search_table_bytes: {:.1f} MB\n", static_cast<double>(repo->Table().MemoryBytes()) / (1024.0 * 1024.0));
  fmt::print("search_rss_before_table: {:.1f} MB\n", rss_before);
  fmt::print("search_rss_after_table: {:.1f} MB\n", residentMB());
  // Per million files, so that a run at 3,000,000 reads against one at 1,000,000.
  if (const double millions = static_cast<double>(files) / 1e6; millions > 0) {
    fmt::print("search_table_load_per_million: {:.2f} s\n", secondsOf(Steady::now() - load0) / millions);
    fmt::print("search_table_bytes_per_million: {:.1f} MB\n",
               static_cast<double>(repo->Table().MemoryBytes()) / (1024.0 * 1024.0) / millions);
    fmt::print("search_rss_after_table_per_million: {:.1f} MB\n", residentMB() / millions);
  }
  {
    const auto [anon, file] = residentSplitMB();
    fmt::print("search_rss_after_table_anon: {:.1f} MB\n", anon);
    fmt::print("search_rss_after_table_file: {:.1f} MB\n", file);
  }
  if (!ranked_only) {
    const auto reads = storage::TermIndex::KeptPhraseReads();
    if (fresh) {
      for (const auto& q : queries) (void)bound.Search(q.req);  // warm the caches once, as runMode does
      for (int callers : {1, 8}) {
        timeCallers(
            fmt::format("search_fresh_{}c", callers), queries, callers, rounds,
            [&](size_t, size_t k) {
              const std::string& cls = base_cls[k];
              const auto pool = pools.find(cls);
              if (pool == pools.end()) return kNotAsked;
              const size_t at = drawn.at(cls)++;  // at(), unlike [], counts as a read between threads
              if (at >= pool->second.size()) return kNotAsked;
              return bound.Search(pool->second[at]).Code == 0 ? 1 : 0;
            },
            true);
      }
    } else {
      runMode("table", rounds);
    }
    // How often a phrase of the rounds came from the kept set: the rounds repeat a fixed set.
    printKeptShare("search_table_kept_phrase_share", reads);
    // What the searches left behind once the program has sat idle for two seconds after them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fmt::print("search_rss_idle_after_queries: {:.1f} MB\n", residentMB());
    const auto [anon, file] = residentSplitMB();
    fmt::print("search_rss_idle_after_queries_anon: {:.1f} MB\n", anon);
    fmt::print("search_rss_idle_after_queries_file: {:.1f} MB\n", file);
    if (burst_seconds > 0) burst(bound, queries, burst_seconds);
  }

  // Totals of the common words, to show they are common.
  for (const auto& q : queries) {
    if (!q.cls.starts_with("common_word")) continue;
    auto page = repo->Search(Context::Background(), q.req.Query, {}, "size", "desc", 1, 0);
    if (page) fmt::print("search_matches_{}: {} files\n", q.req.Query, page->total);
  }

  // The ranked step alone, as the full-text step sends it (the query's first expression, the best
  // 10,000 rows), by `callers` threads; `run` answers one expression.
  std::vector<std::string> expressions;
  for (const auto& q : queries) expressions.push_back(storage::buildFTSQuery(q.req.Query));
  auto runRanked = [&](const std::string& prefix, int callers, int passes,
                       const std::function<bool(size_t caller, const std::string& expr)>& run) {
    timeCallers(fmt::format("{}_{}c", prefix, callers), queries, callers, passes,
                [&](size_t c, size_t k) { return run(c, expressions[k]); });
  };

  // The table's term index alone.
  if (with_terms) {
    for (int callers : {1, 8}) {
      runRanked("term_index_ranked", callers, std::max(1, rounds / 2), [&](size_t, const std::string& expr) {
        auto got = repo->Table().Ranked(Context::Background(), expr, 10000);
        return got && *got;
      });
    }
    // Per class, the share of its matched rows that the ranked step left unscored, their groups
    // of rows unable to reach the best 10,000.
    std::map<std::string, std::pair<uint64_t, uint64_t>> left;  // class: left, matched
    for (size_t k = 0; k < queries.size(); ++k) {
      const uint64_t before = storage::MatchEvaluation::RowsLeftBehind();
      auto got = repo->Table().Ranked(Context::Background(), expressions[k], 10000);
      if (!got || !*got) continue;
      auto& [l, m] = left[queries[k].cls];
      l += storage::MatchEvaluation::RowsLeftBehind() - before;
      m += static_cast<uint64_t>((*got)->matched);
    }
    for (const auto& [cls, lm] : left)
      fmt::print("term_index_rows_left_unscored_{}: {:.1f} %\n", cls,
                 lm.second ? 100.0 * static_cast<double>(lm.first) / static_cast<double>(lm.second) : 0.0);
    // Of the scorings so far (the table's searches too) that set their bar before scoring, those
    // whose filter left too few rows past it and that were scored again.
    fmt::print("term_index_bars_set_ahead: {} scorings\n", storage::MatchEvaluation::BarsSetAhead());
    fmt::print("term_index_bars_taken_back: {} scorings\n", storage::MatchEvaluation::BarsTakenBack());
  }

  // Peer: the raw ranked FTS5 query of each query's expression, as the full-text step sends it, one
  // connection per caller.
  for (int callers : {1, 8}) {
    std::vector<sqlite3*> conns(static_cast<size_t>(callers), nullptr);
    std::vector<sqlite3_stmt*> stmts(static_cast<size_t>(callers), nullptr);
    bool ok = true;
    for (int c = 0; c < callers; ++c) {
      ok = ok && sqlite3_open_v2((dir / "fts_index.db").c_str(), &conns[static_cast<size_t>(c)], SQLITE_OPEN_READONLY,
                                 nullptr) == SQLITE_OK;
      ok = ok && sqlite3_prepare_v2(conns[static_cast<size_t>(c)],
                                    "SELECT rowid FROM files_fts WHERE files_fts MATCH ? AND rank MATCH "
                                    "'bm25(10.0, 2.0, 0.5)' ORDER BY rank LIMIT 10000",
                                    -1, &stmts[static_cast<size_t>(c)], nullptr) == SQLITE_OK;
    }
    if (ok) {
      runRanked("peer_fts5_ranked", callers, 3, [&](size_t c, const std::string& expr) {
        sqlite3_stmt* st = stmts[c];
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, expr.c_str(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE;
      });
    }
    for (auto* st : stmts) sqlite3_finalize(st);
    for (auto* conn : conns) sqlite3_close(conn);
  }

  // Peer: plocate's whole process over the same paths (case-insensitive, first 50), per class.
  if (with_plocate) {
    const auto locate_db = dir / "plocate.db";
    const auto t0 = Steady::now();
    const int rc = runQuiet({"/usr/sbin/plocate-build", "-l", "no", "-p", path_list.string(), locate_db.string()});
    if (rc != 0) {
      fmt::print("peer_plocate: plocate-build failed ({})\n", rc);
    } else {
      fmt::print("peer_plocate_build: {:.1f} s\n", secondsOf(Steady::now() - t0));
      std::map<std::string, std::vector<double>> by_class;
      for (int r = 0; r < 5; ++r) {
        for (const auto& q : queries) {
          if (!q.req.Filters.FileTypes.empty() || !q.req.SortBy.empty()) continue;  // plocate has neither
          std::vector<std::string> argv = {"plocate", "-i", "-l", "50", "-d", locate_db.string()};
          for (const auto& word : storage::QueryFields(q.req.Query)) argv.push_back(word);
          const auto s = Steady::now();
          (void)runQuiet(argv);
          by_class[q.cls].push_back(std::chrono::duration<double, std::milli>(Steady::now() - s).count());
        }
      }
      printClasses("peer_plocate_1c", by_class);
    }
  }

  (void)(*fts)->Close();
  (void)db->Close();
  if (temp) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
