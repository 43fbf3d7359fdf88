// Start-to-first-paint and keystroke-to-results time in the browser over a large index. Builds a
// data root whose key-value store and full-text index hold N synthetic files (Chinese and English
// names, deep folders; records, search keys and full-text rows written through the repositories,
// as the indexer leaves them), then runs e2e_bench.js: the real program in browser-bridge mode on
// that data root, the front end in headless Chromium, started several times (program spawn -> the
// page's first contentful paint and -> its data-ready mark; Chromium's own launch is measured apart
// and counted in neither), then queries typed key by key. The same start figures follow for an
// empty data root (names ending "_empty_root"; one start creates its stores first), showing what
// the N files add. Prints the build time and the driver's figures.
//
//   e2e_bench [--files N] [--rounds R] [--starts S] [--start-only] [--keep DIR] [--program PATH]
//
// --files: number of files (default 1000000); --rounds: passes over the query set (default 5);
// --starts: measured starts per data root (default 4); --start-only: no queries; --keep: build the
// data root in DIR and reuse it on the next run with the same N; --program: the tolvane-pelora
// binary (default: the one built beside this benchmark).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "synthetic_tree.h"
#include "foundation/log/logger.h"
#include "foundation/model/file_index_record.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/search_repo.h"

extern char** environ;

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;

double secondsOf(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes N records, their search keys and full-text rows into `data_dir`.
bool build(const std::filesystem::path& data_dir, int64_t files) {
  std::filesystem::create_directories(data_dir);
  auto opened = storage::DB::NewDB((data_dir / "pebble.db").string());
  if (!opened) {
    fmt::print(stderr, "e2e_bench: open store: {}\n", opened.error().Text());
    return false;
  }
  std::shared_ptr<storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<storage::SearchRepo>(db);
  auto fts = storage::FTSIndex::NewFTSIndex((data_dir / "fts_index.db").string());
  if (!fts) {
    fmt::print(stderr, "e2e_bench: open index: {}\n", fts.error().Text());
    return false;
  }
  std::mt19937_64 rng(20240601);
  constexpr int64_t kBatch = 10000;
  std::atomic<bool> ok{true};
  for (int64_t i = 0; i < files && ok; i += kBatch) {
    const auto part = bench::SyntheticRecords(rng, i, std::min(files, i + kBatch));
    std::vector<storage::FileRecord> rows;
    rows.reserve(part.size());
    for (const auto& r : part) rows.push_back({r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension});
    std::thread kv([&] {
      if (auto st = repo->Records().BatchInsert(part); !st) {
        fmt::print(stderr, "e2e_bench: records: {}\n", st.error().Text());
        ok = false;
      } else if (auto keys = repo->BuildSearchIndex(part); !keys) {
        fmt::print(stderr, "e2e_bench: search keys: {}\n", keys.error().Text());
        ok = false;
      }
    });
    if (auto st = (*fts)->BatchIndexFiles(rows); !st) {
      fmt::print(stderr, "e2e_bench: full-text rows: {}\n", st.error().Text());
      ok = false;
    }
    kv.join();
  }
  (void)(*fts)->Close();
  (void)db->Close();
  return ok.load();
}

// Runs argv[0] with `argv`, standard streams inherited; its exit code, or -1.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 1000000;
  int rounds = 5;
  int starts = 4;
  bool start_only = false;
  std::string keep;
  std::string program = PELORA_PROGRAM_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoll(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--starts" && i + 1 < argc) starts = std::stoi(argv[++i]);
    else if (a == "--start-only") start_only = true;
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
  }
  if (std::freopen("/dev/null", "w", stderr) != nullptr) foundation::RecheckStandardError();

  const bool temp = keep.empty();
  const std::filesystem::path root =
      temp ? std::filesystem::temp_directory_path() / fmt::format("pelora-e2e-bench-{}", ::getpid())
           : std::filesystem::path(keep);
  const auto marker = root / fmt::format("built-{}", files);
  if (temp || !std::filesystem::exists(marker)) {
    std::error_code ec;
    std::filesystem::remove_all(root / "data", ec);
    const auto t0 = Steady::now();
    if (!build(root / "data", files)) {
      fmt::print("e2e_bench: building the data root failed\n");
      return 1;
    }
    fmt::print("e2e_bench_build: {:.1f} s\n", secondsOf(Steady::now() - t0));
    if (!temp) std::filesystem::create_directories(marker);
  }
  fmt::print("e2e_bench_files: {} files\n", files);
  std::fflush(stdout);

  std::vector<std::string> args = {"node", PELORA_E2E_BENCH_JS, program, root.string(), "--rounds", std::to_string(rounds),
                                   "--starts", std::to_string(starts)};
  if (start_only) args.push_back("--start-only");
  const int code = run(args);
  if (code < 0) fmt::print("e2e_bench: node could not be run\n");

  // The same starts over an empty data root, created by the program's first start (left out of the
  // figures as every first start is).
  const auto empty = std::filesystem::temp_directory_path() / fmt::format("pelora-e2e-bench-empty-{}", ::getpid());
  std::filesystem::create_directories(empty);
  std::fflush(stdout);
  if (run({"node", PELORA_E2E_BENCH_JS, program, empty.string(), "--starts", std::to_string(starts), "--start-only",
           "--label", "_empty_root"}) < 0) {
    fmt::print("e2e_bench: node could not be run\n");
  }
  {
    std::error_code ec;
    std::filesystem::remove_all(empty, ec);
  }
  if (temp) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
