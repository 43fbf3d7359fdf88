// One reconcile pass over stores of realistic size: N file records in the key-value store (names in
// Chinese and English, folders 3 to 8 deep) and their full-text rows, plus N/100 ghost rows (rows
// whose file has no record). Optionally some records lack their row (back-fill work) and some are
// tombstones deleted 30 days ago (purge work).
//
// The stores are built, closed and opened again before the pass, so that the figures are those of
// the pass alone: its wall time and the peak resident memory it adds to the process, in total and
// split into anonymous memory (heap, caches) and file pages mapped by the stores (SQLite's memory
// map, which the system reclaims at will).
//
//   reconcile_bench [--records N] [--missing M] [--tombstones T] [--dir DIR] [--table]
//     N defaults to 1,000,000, M and T to 0; DIR to a fresh temporary folder (removed afterwards).
//     --table: the store's file table is loaded first, as the program's is when its first pass runs
//     (its load time is printed apart), so the pass reads the table instead of every record.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "foundation/model/file_index_record.h"
#include "runtime/context.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "indexing/reconcile/reconcile_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_table.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// A line of /proc/self/status in MB.
double statusMB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size())) / 1024.0;
  }
  return 0;
}

// Samples anonymous and file-backed resident memory every 5 ms and keeps their peaks.
class RssSampler {
 public:
  RssSampler()
      : thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  void sample() {
    const double anon = statusMB("RssAnon");
    const double file = statusMB("RssFile");
    std::lock_guard lk(mu_);
    anon_ = std::max(anon_, anon);
    file_ = std::max(file_, file);
  }
  std::pair<double, double> Stop() {
    thread_.request_stop();
    thread_.join();
    sample();
    std::lock_guard lk(mu_);
    return {anon_, file_};
  }

 private:
  std::mutex mu_;
  double anon_ = 0, file_ = 0;
  std::jthread thread_;
};

// Resets the peak resident size to the current one (Linux 4.0 and later); false when it cannot.
bool resetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  if (!f) return false;
  f << "5";
  return static_cast<bool>(f);
}

using pelora::bench::Rand;

const char* kDirs[] = {"Users", "Documents", "Desktop", "Projects", "工作", "资料", "照片", "备份", "2024年",
                       "archive", "src", "项目计划", "会议纪要", "财务", "client", "design"};
const char* kWords[] = {"report", "notes", "project", "contract", "invoice", "photo", "budget", "plan",
                        "季度报告", "会议纪要", "合同", "预算", "设计图", "客户资料", "总结", "方案"};
const char* kExts[] = {".docx", ".pdf", ".txt", ".xlsx", ".jpg", ".png", ".md", ".pptx", ".zip", ".csv"};

std::string makePath(uint64_t i, const char* top) {
  Rand r{i * 7919 + 17};
  std::string path = fmt::format("/{}", top);
  const size_t depth = 2 + r.below(6);
  for (size_t d = 0; d < depth; ++d) path += fmt::format("/{}{}", kDirs[r.below(std::size(kDirs))], r.below(20));
  path += fmt::format("/{}_{}{}", kWords[r.below(std::size(kWords))], i, kExts[r.below(std::size(kExts))]);
  return path;
}

foundation::FileIndexRecord makeRecord(const std::string& path) {
  foundation::FileIndexRecord rec;
  rec.Path = path;
  rec.Name = paths::Base(path);
  rec.LowerPath = text::ToLower(path);
  rec.LowerName = text::ToLower(rec.Name);
  rec.Extension = text::ToLower(paths::Ext(path));
  rec.FileType = "file";
  rec.Size = 1024 + static_cast<int64_t>(path.size());
  rec.ModifiedTime = 1700000000000;
  rec.CreatedTime = 1700000000000;
  rec.IndexedAt = 1700000000000;
  rec.FTSIndexed = true;
  return rec;
}

int fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 1'000'000;
  int64_t missing = 0;
  int64_t tombstones = 0;
  std::string dir;
  bool with_table = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--missing" && i + 1 < argc) {
      missing = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--tombstones" && i + 1 < argc) {
      tombstones = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--table") {
      with_table = true;
    } else {
      std::fprintf(stderr, "usage: reconcile_bench [--records N] [--missing M] [--tombstones T] [--dir DIR] [--table]\n");
      return 2;
    }
  }
  if (records < 100) records = 100;
  missing = std::clamp<int64_t>(missing, 0, records / 2);
  tombstones = std::clamp<int64_t>(tombstones, 0, records / 2);
  // Spread the missing rows and the tombstones evenly over the records, never on the same one.
  const int64_t miss_every = missing > 0 ? records / missing : 0;
  const int64_t dead_every = tombstones > 0 ? records / tombstones : 0;
  const bool own_dir = dir.empty();
  if (own_dir) dir = (fs::temp_directory_path() / fmt::format("reconcile_bench_{}", ::getpid())).string();
  fs::create_directories(dir);
  const std::string kv_path = (fs::path(dir) / "pebble.db").string();
  const std::string fts_path = (fs::path(dir) / "fts_index.db").string();
  const int64_t ghosts = records / 100;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // ---- Build ----
  const auto build0 = Steady::now();
  int64_t expect_backfill = 0, expect_purge = 0;
  {
    auto db = storage::DB::NewDB(kv_path);
    if (!db) return fail("open key-value store", db.error());
    std::shared_ptr<storage::DB> store(std::move(*db));
    storage::IndexRepo repo(store);
    auto fts = storage::FTSIndex::NewFTSIndex(fts_path);
    if (!fts) return fail("open full-text index", fts.error());

    constexpr int64_t kChunk = 10000;
    std::vector<foundation::FileIndexRecord> recs;
    std::vector<storage::FileRecord> rows;
    for (int64_t base = 0; base < records; base += kChunk) {
      recs.clear();
      rows.clear();
      for (int64_t i = base; i < std::min(records, base + kChunk); ++i) {
        foundation::FileIndexRecord rec = makeRecord(makePath(static_cast<uint64_t>(i), "home"));
        const bool dead = dead_every > 0 && i % dead_every == 0 && expect_purge < tombstones;
        const bool lacks_row = !dead && miss_every > 0 && i % miss_every == 1 && expect_backfill < missing;
        if (lacks_row) {
          rec.FTSIndexed = false;
          ++expect_backfill;
        } else {
          rows.push_back({rec.Path, storage::FTSNameColumn(rec.Name), rec.Path, rec.Extension});
        }
        if (dead) {
          rec.Deleted = true;
          rec.DeletedAt = now_ms - 30LL * 86'400'000;
          ++expect_purge;
        }
        recs.push_back(std::move(rec));
      }
      if (auto s = repo.BatchInsert(recs); !s) return fail("insert records", s.error());
      if (auto s = (*fts)->BatchIndexFiles(rows); !s) return fail("index rows", s.error());
    }
    for (int64_t base = 0; base < ghosts; base += kChunk) {
      rows.clear();
      for (int64_t i = base; i < std::min(ghosts, base + kChunk); ++i) {
        const std::string p = makePath(static_cast<uint64_t>(records + i), "mnt/gone");
        rows.push_back({p, storage::FTSNameColumn(paths::Base(p)), p, text::ToLower(paths::Ext(p))});
      }
      if (auto s = (*fts)->BatchIndexFiles(rows); !s) return fail("index ghost rows", s.error());
    }
    (void)(*fts)->Close();
    (void)store->Close();
  }
  const double build_s = secondsSince(build0);
  malloc_trim(0);

  // ---- One pass ----
  auto db = storage::DB::NewDB(kv_path);
  if (!db) return fail("reopen key-value store", db.error());
  std::shared_ptr<storage::DB> store(std::move(*db));
  auto repo = std::make_shared<storage::IndexRepo>(store);
  auto search_repo = std::make_shared<storage::SearchRepo>(store);
  auto fts = storage::FTSIndex::NewFTSIndex(fts_path);
  if (!fts) return fail("reopen full-text index", fts.error());
  auto logger = foundation::Logger::NewLoggerWithDir((fs::path(dir) / "logs").string());
  indexing::ReconcileService svc(repo, search_repo, *fts, logger);
  // As in the program 30 s after a start: the store's file table is loaded before the first pass.
  double table_s = 0;
  if (with_table) {
    const auto t0 = Steady::now();
    search_repo->StartFileTable();
    if (!search_repo->Table().WaitReady()) return fail("load the file table", Error::New("not ready"));
    table_s = secondsSince(t0);
  }

  malloc_trim(0);
  const double base_mb = statusMB("VmRSS");
  const double base_anon = statusMB("RssAnon");
  const double base_file = statusMB("RssFile");
  const bool peak_reset = resetPeakRss();
  RssSampler sampler;
  const auto pass0 = Steady::now();
  const indexing::ReconcileStats st = svc.ReconcileOnce(Context::Background());
  const double pass_s = secondsSince(pass0);
  const double peak_mb = statusMB("VmHWM");
  const auto [peak_anon, peak_file] = sampler.Stop();

  auto rows_left = (*fts)->GetCount();
  (void)(*fts)->Close();
  (void)store->Close();

  fmt::print("records: {} count\n", records);
  fmt::print("ghost_rows: {} count\n", ghosts);
  fmt::print("build_time: {:.1f} s\n", build_s);
  if (with_table) fmt::print("table_load_time: {:.2f} s\n", table_s);
  fmt::print("pass_time: {:.2f} s\n", pass_s);
  fmt::print("backfilled: {} count (expected {})\n", st.backfilled, expect_backfill);
  fmt::print("ghosts_deleted: {} count (expected {})\n", st.ghosts, ghosts);
  fmt::print("tombstones_purged: {} count (expected {})\n", st.purged, expect_purge);
  fmt::print("rows_after: {} count\n", rows_left ? *rows_left : -1);
  if (peak_reset) {
    fmt::print("peak_memory_added: {:.1f} MB\n", peak_mb - base_mb);
  } else {
    fmt::print("peak_memory_added: {:.1f} MB (peak since start; clear_refs unavailable)\n", peak_mb - base_mb);
  }
  fmt::print("peak_anonymous_added: {:.1f} MB\n", peak_anon - base_anon);
  fmt::print("peak_mapped_file_added: {:.1f} MB\n", peak_file - base_file);
  fmt::print("rss_before_pass: {:.1f} MB\n", base_mb);

  if (own_dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const bool ok = st.ghosts == ghosts && st.backfilled == expect_backfill && st.purged == expect_purge;
  if (!ok) std::fprintf(stderr, "reconcile_bench: the pass did not do the expected work\n");
  return 0;
}
