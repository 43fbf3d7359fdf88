// The full bulk index of a synthetic tree: the walk into stored file records (the index service's
// run, with its checkpoints) feeding the store's file table and its term index, the search keys and
// the full-text rows (the full-text builder's load, whose rows go in behind the walk), then the wait
// for that load as the program's status shows it ("searchable" is the run's return, when every
// walked file is in the table; "pass_after_walk" the load's tail), with the walk's parallel strategy
// over the tree's top-level folders as drives, 1 and 4 at a time.
// As the floor of a plain walk, `find <root> -printf '%s %T@ %p\n' > /dev/null` over the same tree.
//
// The tree: --files files (default 1,000,000), about 50 per folder, folders 3 to 10 levels deep,
// names in Chinese and English; files are sparse (a size without data blocks), so the tree costs
// inodes rather than disk space. It is built under /tmp (or --dir) and removed afterwards, with the
// stores of every run.
//
// The walk alone (records built, nothing stored) is timed first, as the share of the walk itself.
//
// Figures: wall seconds, files per second, the process's processor seconds (user + system, which a
// loaded machine does not blur) and the peak resident memory of each run, after its records and
// after the whole index, with the peaks of its anonymous and its file-backed (mapped files) parts
// (memory an earlier run freed is handed back first), and the split of each run into the walk (up
// to its last record) and the load's work after it.
//
// The size of each run's data root as it closed, with pebble.db's and fts_index.db's shares, and while
// the stores were still open once the load had ended (data_root_live, with their logs, once the
// full-text log is cut behind the load: fts_log_cut_after_load, the wait for that).
//
// A second shape, "wide": 20,000 folders, 16,000 of them at the top, each a root of the walk. As a
// second peer, plocate's `updatedb -U <root>` over the same tree. The most threads the process had at
// once during each run is sampled every 10 ms.
//
// Figures per million files beside each run's totals, so that a run at 3,000,000 files reads
// against one at 1,000,000 (growth no worse than linear).
//
// With --search-during-load, keyword searches run one after another through the file table (as the
// keyword searcher runs them) for as long as the full-text load after the walk lasts, then the same
// searches on the idle index: their p50 and p95 and the ratio of the two p95 (the searches' own
// processor time then counts in the load's).
//
// Usage: index_bench [--files N] [--dir DIR] [--workers 1,4] [--shapes deep,wide] [--records-only] [--no-table]
//                    [--search-during-load] [--keep-data DIR]
// (--records-only leaves out the search keys and full-text rows; --no-table leaves the file table
// unloaded during the run, as before the walk fed it; --keep-data moves each run's data root to
// DIR/<shape>-<w>w instead of removing it, for a look at the stores. Every path the run stores
// begins with --dir: the data root grows by about 2.8 MB a million files for each byte of it.)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "indexing/index_service/index_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/file_table.h"
#include "storage/repository/search_repo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 8;

const char* kZh[] = {"报告", "会议纪要", "项目", "合同", "发票", "照片", "简历", "预算", "方案", "总结", "数据", "设计",
                     "季度", "客户", "资料", "备份"};
const char* kEn[] = {"report", "notes", "project", "contract", "invoice", "photo", "resume", "budget",
                     "plan",   "summary", "data",  "design",   "quarter", "client", "archive", "draft"};
const char* kExt[] = {".docx", ".pdf", ".txt", ".xlsx", ".jpg", ".png", ".md", ".pptx", ".zip", ".csv", ".mp4", ".go"};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resets the peak resident size of this process (Linux 4.0 and later); false when it cannot.
bool resetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  if (!f) return false;
  f << "5";
  return static_cast<bool>(f);
}

// VmHWM in MB.
double peakRssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Builds the tree: folders are made depth first, 2 to 5 subfolders each, down to a depth of 3 to 10
// below the root; every folder at depth 3 or more holds about 50 files, the ones above a few.
class TreeBuilder {
 public:
  TreeBuilder(std::string root, int64_t files) : root_(std::move(root)), target_(files) {}

  // The wide shape: 20,000 folders, 16,000 of them at the top (each top folder a root of the walk),
  // the other 4,000 one level below the first 4,000; the files spread evenly over all of them.
  void BuildWide() {
    constexpr int kTop = 16000;
    constexpr int kBelow = 4000;
    std::vector<std::string> dirs;
    dirs.reserve(kTop + kBelow);
    for (int t = 0; t < kTop; ++t) {
      dirs.push_back(fmt::format("{}/{}", root_, folderName()));
      fs::create_directory(dirs.back());
    }
    for (int t = 0; t < kBelow; ++t) {
      dirs.push_back(fmt::format("{}/{}", dirs[static_cast<size_t>(t)], folderName()));
      fs::create_directory(dirs.back());
    }
    folders_ = kTop + kBelow;
    for (size_t i = 0; i < dirs.size(); ++i) {
      const int64_t stop = target_ * static_cast<int64_t>(i + 1) / static_cast<int64_t>(dirs.size());
      fill(dirs[i], static_cast<int>(stop - made_), stop);
    }
  }

  void Build() {
    for (int t = 0; t < kTopFolders && made_ < target_; ++t) {
      const std::string top = fmt::format("{}/盘{}_drive{}", root_, t, t);
      fs::create_directory(top);
      // Each top folder takes its share.
      const int64_t share = (target_ - made_) / (kTopFolders - t);
      const int64_t stop = made_ + share;
      while (made_ < stop) grow(top, 1, stop);
    }
  }
  int64_t Files() const { return made_; }
  int64_t Folders() const { return folders_; }

 private:
  void grow(const std::string& dir, int depth, int64_t stop) {
    if (made_ >= stop) return;
    const std::string sub = fmt::format("{}/{}", dir, folderName());
    fs::create_directory(sub);
    ++folders_;
    const int max_depth = 3 + static_cast<int>(rng_() % 8);  // 3 to 10
    const bool leafy = depth >= 3;
    fill(sub, leafy ? 40 + static_cast<int>(rng_() % 21) : static_cast<int>(rng_() % 4), stop);
    if (depth >= max_depth) return;
    const int children = leafy ? static_cast<int>(rng_() % 3) : 2 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < children && made_ < stop; ++i) grow(sub, depth + 1, stop);
  }

  void fill(const std::string& dir, int n, int64_t stop) {
    for (int i = 0; i < n && made_ < stop; ++i) {
      const std::string path = fmt::format("{}/{}", dir, fileName());
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      // A size without data blocks: the listing reports it, the disk holds nothing.
      if (::ftruncate(fd, 1 + static_cast<off_t>(rng_() % (8 << 20))) != 0) { /* a size of 0 is still a file */ }
      ::close(fd);
      ++made_;
    }
  }

  std::string folderName() {
    const auto r = rng_();
    if (r % 2 == 0) return fmt::format("{}年{}_{}", 2015 + r % 10, kZh[(r >> 8) % 16], seq_++);
    return fmt::format("{} {} {}", kEn[(r >> 8) % 16], kEn[(r >> 16) % 16], seq_++);
  }
  std::string fileName() {
    const auto r = rng_();
    const char* ext = kExt[(r >> 24) % 12];
    switch (r % 3) {
      case 0:
        return fmt::format("{}_{}_{}{}", kZh[(r >> 8) % 16], kEn[(r >> 16) % 16], seq_++, ext);
      case 1:
        return fmt::format("{} {} v{}{}", kEn[(r >> 8) % 16], kEn[(r >> 12) % 16], seq_++, ext);
      default:
        return fmt::format("{}{}（{}）{}", kZh[(r >> 8) % 16], kZh[(r >> 16) % 16], seq_++, ext);
    }
  }

  std::string root_;
  int64_t target_;
  int64_t made_ = 0;
  int64_t folders_ = 0;
  int64_t seq_ = 0;
  std::mt19937_64 rng_{20240102};
};

// A peer program's run: wall seconds and its peak resident memory.
struct PeerRun {
  double wall_s = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs `args` with its output thrown away. The peak resident size comes from /usr/bin/time around
// it: a child of this process would inherit this process's own peak as its starting point.
PeerRun timeProgram(const std::vector<std::string>& program) {
  const std::string rss_file = fmt::format("/tmp/index_bench_rss_{}", ::getpid());
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  PeerRun r;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.wall_s = seconds(t0, Clock::now());
  std::ifstream rss(rss_file);
  double kib = 0;
  rss >> kib;
  std::remove(rss_file.c_str());
  r.peak_mb = kib / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// `find` over the tree.
PeerRun timeFind(const std::string& root) { return timeProgram({"find", root, "-printf", "%s %T@ %p\n"}); }

// plocate's `updatedb` of the tree into `db` (no folder or file system left out, no visibility check).
PeerRun timeUpdatedb(const std::string& root, const std::string& db) {
  return timeProgram({"updatedb", "-U", root, "-o", db, "-l", "0", "--prunepaths", "", "--prunenames", "",
                      "--prunefs", ""});
}

// The most threads this process had at once while it lives, and its peak anonymous and file-backed
// resident memory (the peak resident size splits into these two): sampled every 10 ms.
class ThreadSampler {
 public:
  ThreadSampler() : worker_([this](std::stop_token st) {
      while (!st.stop_requested()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
  int Most() const { return most_.load(); }
  double PeakAnonMB() const { return static_cast<double>(anon_kb_.load()) / 1024.0; }
  double PeakFileMB() const { return static_cast<double>(file_kb_.load()) / 1024.0; }

 private:
  static void raise(std::atomic<int64_t>& peak, int64_t now) {
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void sample() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Threads:", 0) == 0) {
        const int now = std::stoi(line.substr(8));
        int seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
      } else if (line.rfind("RssAnon:", 0) == 0) {
        raise(anon_kb_, std::stoll(line.substr(8)));
      } else if (line.rfind("RssFile:", 0) == 0) {
        raise(file_kb_, std::stoll(line.substr(8)));
      }
    }
  }
  std::atomic<int> most_{0};
  std::atomic<int64_t> anon_kb_{0}, file_kb_{0};
  std::jthread worker_;
};

// The walk alone: records built and handed on, nothing stored (the parallel strategy without a store).
double timeWalkOnly(const std::string& tree, int workers, int64_t* files) {
  pelora::indexing::StrategyOptions o;
  o.drives = [tree] {
    std::vector<std::string> tops;
    for (auto& e : fs::directory_iterator(tree)) tops.push_back(e.path().string());
    std::sort(tops.begin(), tops.end());
    return tops;
  };
  pelora::indexing::ParallelIndexStrategy s(workers, nullptr, nullptr, o);
  const auto t0 = Clock::now();
  auto out = s.ExecuteStream(pelora::Context::Background(), "all", "", {}, {});
  *files = out.result.IndexedFiles;
  return seconds(t0, Clock::now());
}

struct RunFigures {
  double walk_s = 0, walk_only_s = 0, walk_cpu = 0, keys_s = 0, keys_cpu = 0, peak_records_mb = 0, peak_mb = 0;
  double peak_anon_mb = 0, peak_file_mb = 0;
  double live_root_mb = 0;  // the data root once the load has ended, the stores still open
  double log_cut_s = 0;     // from the load's end until the full-text index's log is cut behind it
  int64_t files = 0, fts_rows = 0, table_live = 0, table_indexed = 0, table_mb = 0;
  int most_threads = 0;
  // Keyword searches through the file table while the full-text load runs after the walk, and the
  // same searches once it has ended (milliseconds each).
  std::vector<double> search_during_load_ms, search_idle_ms;
  bool ok = false;
};

// Searches as the keyword searcher runs them: the file table ranks the rows, the filter keeps
// live files, at most 10,000 paths.
const char* kQueries[] = {"报告", "report", "会议纪要 notes", "项目 合同", "budget plan", "季度", "draft v1",
                          "发票 pdf", "照片", "client archive", "设计 design", "备份 zip"};

double timeSearch(pelora::storage::FTSIndex& fts, pelora::storage::SearchRepo& repo, const char* query) {
  const pelora::foundation::SearchFilters none;
  const pelora::storage::FTSIndex::RowFilter keep{&none, &repo};
  const auto t0 = Clock::now();
  auto found = fts.SearchWithCoverage(pelora::Context::Background(), query, 10000, keep);
  const double ms = seconds(t0, Clock::now()) * 1e3;
  if (!found) fmt::print(stderr, "search {}: {}\n", query, found.error().Text());
  return ms;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The bytes of a file, or of every file under a folder.
double bytesUnder(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return static_cast<double>(fs::file_size(p, ec));
  double n = 0;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) n += static_cast<double>(it->file_size(ec));
  return n;
}

RunFigures runFullIndex(const std::string& tree, const std::string& data, int workers, bool fulltext, bool table,
                        bool searches) {
  RunFigures f;
  fs::create_directories(data);
  auto logger = pelora::foundation::Logger::NewLoggerWithDir(data + "/logs");
  auto opened = pelora::storage::DB::NewDB(data + "/pebble.db");
  if (!opened) {
    fmt::print(stderr, "open store: {}\n", opened.error().Text());
    return f;
  }
  std::shared_ptr<pelora::storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<pelora::storage::IndexRepo>(db);
  auto search_repo = std::make_shared<pelora::storage::SearchRepo>(db);
  auto config = std::make_shared<pelora::storage::ConfigService>(std::make_shared<pelora::storage::ConfigRepo>(db), logger);
  auto fts = pelora::storage::FTSIndex::NewFTSIndex(data + "/fts_index.db");
  if (!fts) {
    fmt::print(stderr, "open full-text index: {}\n", fts.error().Text());
    return f;
  }

  pelora::indexing::IndexServiceOptions o;
  pelora::foundation::MachineFacts facts = pelora::foundation::ReadMachineFacts();
  facts.NumCPU = 2 * workers;  // the governor's worker count is half the processors
  o.governor = std::make_shared<pelora::foundation::ResourceManager>(logger, facts);
  o.drives = [tree] {
    std::vector<std::string> tops;
    for (auto& e : fs::directory_iterator(tree)) tops.push_back(e.path().string());
    std::sort(tops.begin(), tops.end());
    return tops;
  };
  // The last record the walk hands over: the walk's end, after which the load's tail runs alone.
  auto last_record = std::make_shared<std::atomic<int64_t>>(0);
  o.on_record = [last_record](const pelora::foundation::FileIndexRecord&) {
    last_record->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  };
  o.feed_file_table = table;
  auto svc = std::make_shared<pelora::indexing::IndexService>(repo, search_repo, config, logger, nullptr, o);
  // As the program wires them: the walk of a first index feeds the builder's load, and the store's
  // file table (with its term index, as the kernel builds it) takes in every batch the walk stores.
  if (table) search_repo->EnableTermIndex();
  auto builder = std::make_shared<pelora::storage::FTSBuilder>(search_repo, *fts, logger);
  if (fulltext) svc->SetFTSBuilder(builder);

  // Memory an earlier run freed goes back to the system first: the peak is this run's own.
  malloc_trim(0);
  resetPeakRss();
  ThreadSampler sampler;
  pelora::foundation::IndexRequest req;
  req.Scope = "all";
  req.Strategy = "parallel";
  req.Timeout = 3600;
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto result = svc->ExecuteIndex(req);
  f.walk_s = seconds(t0, Clock::now());
  f.walk_cpu = cpuSeconds() - cpu0;
  f.walk_only_s = seconds(t0, Clock::time_point(Clock::duration(last_record->load())));
  if (!result || !result->Success) {
    fmt::print(stderr, "index run failed: {}\n", result ? result->ErrorMessage : result.error().Text());
    return f;
  }
  f.files = result->IndexedFiles;
  f.peak_records_mb = peakRssMB();
  // The run has returned: every walked file must be in the table, found by name and by its words.
  f.table_live = search_repo->Table().LiveCount().value_or(0);
  f.table_indexed = search_repo->Table().IndexedCount().value_or(0);

  cpu0 = cpuSeconds();
  t0 = Clock::now();
  if (fulltext) {
    std::atomic<bool> loading{true};
    std::jthread searcher;
    if (searches && table) {
      searcher = std::jthread([&] {
        for (size_t i = 0; loading.load(); ++i)
          f.search_during_load_ms.push_back(timeSearch(**fts, *search_repo, kQueries[i % std::size(kQueries)]));
      });
    }
    builder->BuildAsync();
    builder->Wait();
    loading.store(false);
    if (searcher.joinable()) searcher.join();
  }
  f.keys_s = seconds(t0, Clock::now());
  if (fulltext) {
    // The log of the full-text load is cut behind its end, on the index's checkpoint thread: the
    // live data root is read once that is done (or has given up), as it stays, and the processor
    // seconds after the walk take the cut in.
    const auto c0 = Clock::now();
    const std::string wal = data + "/fts_index.db-wal";
    while (seconds(c0, Clock::now()) < 30) {
      std::error_code ec;
      const auto n = fs::file_size(wal, ec);
      if (ec || n == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f.log_cut_s = seconds(c0, Clock::now());
  }
  f.keys_cpu = cpuSeconds() - cpu0;
  if (fulltext && searches && table) {
    const size_t rounds = std::max<size_t>(f.search_during_load_ms.size(), 10 * std::size(kQueries));
    for (size_t i = 0; i < rounds; ++i)
      f.search_idle_ms.push_back(timeSearch(**fts, *search_repo, kQueries[i % std::size(kQueries)]));
  }
  f.peak_mb = peakRssMB();
  f.live_root_mb = bytesUnder(data) / 1e6;
  f.fts_rows = (*fts)->GetCount().value_or(-1);
  f.table_mb = static_cast<int64_t>(search_repo->Table().MemoryBytes() >> 20);
  f.most_threads = sampler.Most();
  f.peak_anon_mb = sampler.PeakAnonMB();
  f.peak_file_mb = sampler.PeakFileMB();
  svc->Close();
  builder.reset();
  (void)(*fts)->Close();
  (void)db->Close();
  f.ok = true;
  return f;
}

struct DataRootMB {
  double total = 0, pebble = 0, fts = 0;
};

// "<shape>_<stage>_<w>w<suffix>: <value>" for every figure of one run.
void printRun(const std::function<std::string(std::string_view)>& name, int w, const RunFigures& f,
              const PeerRun& find, const PeerRun& updatedb, const DataRootMB& root) {
  const double total = f.walk_s + f.keys_s;
  // "<shape>_<stage>_<w>w<suffix>: <value>"
  const auto put = [&](std::string_view stage, std::string_view suffix, const std::string& value) {
    fmt::print("{}: {}\n", name(fmt::format("{}_{}w{}", stage, w, suffix)), value);
  };
  // The run returns once its last record is stored: from then on every walked file is found
  // through the file table, while the full-text rows go in behind it (pass_after_walk).
  put("searchable", "", fmt::format("{:.2f} s", f.walk_s));
  put("searchable", "_vs_find", fmt::format("{:.2f} x", f.walk_s / find.wall_s));
  put("table_files", "", fmt::format("{} files", f.table_live));
  put("table_indexed", "", fmt::format("{} files", f.table_indexed));
  put("table_memory", "", fmt::format("{} MB", f.table_mb));
  put("walk_and_load", "", fmt::format("{:.2f} s", f.walk_s));
  put("walk_and_load", "_rate", fmt::format("{:.0f} files/s", static_cast<double>(f.files) / f.walk_s));
  put("walk_and_load", "_cpu", fmt::format("{:.2f} s", f.walk_cpu));
  // The split: the walk with records, keys gathered and rows spilled, then what the load does
  // after the walk's last record (rows inserted, keys merged beside them, the closing merge).
  put("walk_stage", "", fmt::format("{:.2f} s", f.walk_only_s));
  put("load_after_walk", "", fmt::format("{:.2f} s", f.walk_s - f.walk_only_s));
  put("pass_after_walk", "", fmt::format("{:.2f} s", f.keys_s));
  put("pass_after_walk", "_cpu", fmt::format("{:.2f} s", f.keys_cpu));
  put("fulltext_rows", "", fmt::format("{} rows", f.fts_rows));
  put("full_index", "", fmt::format("{:.2f} s", total));
  put("full_index", "_rate", fmt::format("{:.0f} files/s", static_cast<double>(f.files) / total));
  put("full_index", "_vs_find", fmt::format("{:.1f} x", total / find.wall_s));
  if (updatedb.ok) put("full_index", "_vs_updatedb", fmt::format("{:.1f} x", total / updatedb.wall_s));
  put("peak_rss_walk_and_load", "", fmt::format("{:.0f} MB", f.peak_records_mb));
  put("peak_rss", "", fmt::format("{:.0f} MB", f.peak_mb));
  put("data_root", "", fmt::format("{:.0f} MB", root.total));
  put("data_root_live", "", fmt::format("{:.0f} MB", f.live_root_mb));
  put("fts_log_cut_after_load", "", fmt::format("{:.2f} s", f.log_cut_s));
  put("data_root_pebble", "", fmt::format("{:.0f} MB", root.pebble));
  put("data_root_fts_index", "", fmt::format("{:.0f} MB", root.fts));
  put("peak_rss_anon", "", fmt::format("{:.0f} MB", f.peak_anon_mb));
  put("peak_rss_file", "", fmt::format("{:.0f} MB", f.peak_file_mb));
  put("most_threads", "", fmt::format("{} threads", f.most_threads));
  // Per million files, for a comparison of sizes (a run at 3,000,000 against one at 1,000,000).
  const double millions = static_cast<double>(f.files) / 1e6;
  if (millions > 0) {
    put("full_index", "_per_million", fmt::format("{:.2f} s", total / millions));
    put("peak_rss", "_per_million", fmt::format("{:.0f} MB", f.peak_mb / millions));
    put("data_root", "_per_million", fmt::format("{:.0f} MB", root.total / millions));
    put("searchable", "_per_million", fmt::format("{:.2f} s", f.walk_s / millions));
  }
  if (!f.search_during_load_ms.empty() && !f.search_idle_ms.empty()) {
    const double during = percentile(f.search_during_load_ms, 0.95), idle = percentile(f.search_idle_ms, 0.95);
    put("search_during_load", "_count", fmt::format("{} searches", f.search_during_load_ms.size()));
    put("search_during_load", "_p50", fmt::format("{:.2f} ms", percentile(f.search_during_load_ms, 0.5)));
    put("search_during_load", "_p95", fmt::format("{:.2f} ms", during));
    put("search_idle", "_p50", fmt::format("{:.2f} ms", percentile(f.search_idle_ms, 0.5)));
    put("search_idle", "_p95", fmt::format("{:.2f} ms", idle));
    put("search_during_load", "_p95_vs_idle", fmt::format("{:.2f} x", idle > 0 ? during / idle : 0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int64_t files = 1000000;
  std::string base = "/tmp";
  std::vector<int> worker_counts = {1, 4};
  bool fulltext = true;
  bool table = true;
  bool searches = false;
  std::vector<std::string> shapes = {"deep", "wide"};
  std::string keep_data;  // where each run's data root is moved for a look at the stores
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-table") {
      table = false;
    } else if (a == "--files" && i + 1 < argc) {
      files = std::stoll(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--shapes" && i + 1 < argc) {
      shapes.clear();
      std::string list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = list.find(',', start);
        shapes.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--keep-data" && i + 1 < argc) {
      keep_data = argv[++i];
    } else if (a == "--search-during-load") {
      searches = true;
    } else if (a == "--records-only") {
      fulltext = false;
    } else if (a == "--workers" && i + 1 < argc) {
      worker_counts.clear();
      std::string list = argv[++i];
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        worker_counts.push_back(std::stoi(list.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      fmt::print(stderr, "usage: index_bench [--files N] [--dir DIR] [--workers 1,4] [--shapes deep,wide] [--records-only] [--no-table] [--search-during-load] [--keep-data DIR]\n");
      return 2;
    }
  }

  struct statvfs vfs {};
  if (::statvfs(base.c_str(), &vfs) == 0) {
    const double free_gb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1e9;
    const double need_gb = 1.0 + static_cast<double>(files) * 3e-6;  // folders, one run's stores
    const uint64_t free_inodes = vfs.f_favail;
    if (free_gb < need_gb || free_inodes < static_cast<uint64_t>(files) * 11 / 10) {
      fmt::print(stderr, "not enough room under {}: {:.1f} GB and {} inodes free\n", base, free_gb, free_inodes);
      return 1;
    }
  }

  for (const std::string& shape : shapes) {
    const std::string root = fmt::format("{}/pelora-index-bench-{}-{}", base, ::getpid(), shape);
    const std::string tree = root + "/tree";
    fs::create_directories(tree);
    const auto name = [&](std::string_view what) { return fmt::format("{}_{}", shape, what); };

    auto t0 = Clock::now();
    TreeBuilder builder(tree, files);
    if (shape == "wide")
      builder.BuildWide();
    else
      builder.Build();
    fmt::print("{}: {} files\n", name("tree_files"), builder.Files());
    fmt::print("{}: {} folders\n", name("tree_folders"), builder.Folders());
    fmt::print("{}: {:.1f} s\n", name("tree_build"), seconds(t0, Clock::now()));
    const double n = static_cast<double>(builder.Files());

    const PeerRun find_first = timeFind(tree);
    const PeerRun find = timeFind(tree);
    fmt::print("{}: {:.2f} s\n", name("find_walk_first"), find_first.wall_s);
    fmt::print("{}: {:.2f} s\n", name("find_walk"), find.wall_s);
    fmt::print("{}: {:.0f} files/s\n", name("find_walk_rate"), n / find.wall_s);
    fmt::print("{}: {:.0f} MB\n", name("find_peak_rss"), find.peak_mb);
    const PeerRun updatedb = timeUpdatedb(tree, root + "/plocate.db");
    if (updatedb.ok) {
      fmt::print("{}: {:.2f} s\n", name("updatedb"), updatedb.wall_s);
      fmt::print("{}: {:.0f} files/s\n", name("updatedb_rate"), n / updatedb.wall_s);
      fmt::print("{}: {:.0f} MB\n", name("updatedb_peak_rss"), updatedb.peak_mb);
    } else {
      fmt::print(stderr, "updatedb failed (is plocate installed?)\n");
    }

    for (int w : worker_counts) {
      int64_t walked = 0;
      const double walk_only = timeWalkOnly(tree, w, &walked);
      fmt::print("{}: {:.2f} s\n", name(fmt::format("walk_only_{}w", w)), walk_only);
      fmt::print("{}: {:.0f} files/s\n", name(fmt::format("walk_only_{}w_rate", w)), static_cast<double>(walked) / walk_only);
    }
    for (int w : worker_counts) {
      const std::string data = fmt::format("{}/data-{}", root, w);
      RunFigures f = runFullIndex(tree, data, w, fulltext, table, searches);
      // The stores as the run closed them: the data root's share of the disk.
      const double pebble_mb = bytesUnder(data + "/pebble.db") / 1e6, fts_mb = bytesUnder(data + "/fts_index.db") / 1e6;
      const double root_mb = bytesUnder(data) / 1e6;
      std::error_code ec;
      if (!keep_data.empty()) {
        const std::string kept = fmt::format("{}/{}-{}w", keep_data, shape, w);
        fs::create_directories(keep_data, ec);
        fs::remove_all(kept, ec);
        fs::rename(data, kept, ec);
        if (ec) fmt::print(stderr, "keep {}: {}\n", kept, ec.message());
      }
      fs::remove_all(data, ec);
      if (!f.ok) continue;
      printRun(name, w, f, find, updatedb, DataRootMB{root_mb, pebble_mb, fts_mb});
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) fmt::print(stderr, "remove {}: {}\n", root, ec.message());
  }
  return 0;
}
