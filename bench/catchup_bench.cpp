// The idle-time catch-up scan over 100,000 unchanged files on the local disk: every file has a stored
// record with its modification time, so the scan only walks, stats and compares (the rate is files
// compared per second; goal at least 200,000 files/s). Then the watcher service is started over the
// same tree with the user away, so its catch-up runs, and the time Stop takes is measured (goal at
// most 1 s), as well as the time until the catch-up task has noticed and ended. Beside the compare
// rate, find reading every modification time of the same tree gives the disk's own pace.
//
// Usage: catchup_bench [folder for the temporary tree] (default: the system's temporary folder).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "indexing/file_source/metadata_writer.h"
#include "indexing/watcher_service/catchup.h"
#include "indexing/watcher_service/watcher_service.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

class AwaySampler final : public indexing::Sampler {
 public:
  indexing::Snapshot Latest() const override {
    indexing::Snapshot s;
    s.Valid = s.ActivityKnown = s.ScreenLocked = true;
    return s;
  }
  void Start() override {}
  void Stop() override {}
};

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds the tree and a record per file whose modification time matches the disk.
void buildTree(const fs::path& root, storage::IndexRepo& repo) {
  const char* names[] = {"报告", "notes", "会议纪要", "design", "合同"};
  std::vector<foundation::FileIndexRecord> batch;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = root / fmt::format("项目{:03}", d) / "docs";
    fs::create_directories(dir);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string path = (dir / fmt::format("{}_{:04}.txt", names[i % 5], i)).string();
      std::ofstream(path) << "content " << i;
      struct stat st{};
      ::stat(path.c_str(), &st);
      const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      batch.push_back(indexing::BuildFileRecord(path, st.st_size, mtime, mtime, ""));
      if (batch.size() == 5000) {
        (void)repo.BatchInsert(batch);
        batch.clear();
      }
    }
  }
  (void)repo.BatchInsert(batch);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / fmt::format("catchup_bench_{}", ::getpid());
  fs::create_directories(work);
  {
    auto opened = storage::DB::NewDB((work / "pebble.db").string());
    if (!opened) {
      fmt::print(stderr, "open store: {}\n", opened.error().Text());
      return 0;
    }
    std::shared_ptr<storage::DB> db(std::move(*opened));
    auto repo = std::make_shared<storage::IndexRepo>(db);
    const fs::path root = work / "root";
    const auto t_build = Steady::now();
    buildTree(root, *repo);
    fmt::print("catchup_tree_build: {:.0f} ms\n", ms(Steady::now() - t_build));

    auto writer = std::make_shared<indexing::MetadataWriter>(repo, nullptr, nullptr, nullptr);
    auto sampler = std::make_shared<AwaySampler>();
    indexing::CatchUpDeps deps;
    deps.writer = writer;
    deps.store = repo;
    deps.filter = std::make_shared<indexing::PathFilter>();
    deps.watcher_running = [] { return true; };
    deps.sampler = [sampler] { return std::static_pointer_cast<indexing::Sampler>(sampler); };
    indexing::CatchUpOptions o;
    o.time_budget = std::chrono::hours(1);
    indexing::CatchUpScanner scanner(deps, o);
    for (int run = 0; run < 2; ++run) {  // the first run also warms the page cache and the block cache
      const auto t0 = Steady::now();
      indexing::CatchUpReport r = scanner.catchUpScanAsync(root.string());
      const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
      if (run == 1) {
        fmt::print("catchup_files_compared: {} files\n", r.scanned);
        fmt::print("catchup_files_written: {} files\n", r.added);
        fmt::print("catchup_compare_rate: {:.0f} files/s\n", r.scanned / secs);
      }
    }
    // The peer: find reading every file's modification time over the same (warm) tree.
    {
      const std::string cmd = fmt::format("find {} -type f -printf '%T@\\n' > /dev/null", shellQuote(root.string()));
      const auto t0 = Steady::now();
      const int rc = std::system(cmd.c_str());
      const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
      if (rc == 0) fmt::print("find_mtime_rate: {:.0f} files/s\n", kFolders * kFilesPerFolder / secs);
    }

    auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db));
    (void)config->Set("watcher_paths", nlohmann::json::array({root.string()}));
    indexing::WatcherServiceOptions so;
    so.app_data_root = (work / "appdata").string();
    so.new_sampler = [] { return std::make_shared<AwaySampler>(); };
    so.catchup.time_budget = std::chrono::hours(1);
    auto svc = std::make_unique<indexing::WatcherService>(config, repo, nullptr, nullptr, nullptr, so);
    (void)svc->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the catch-up is mid-walk
    const auto t_stop = Steady::now();
    (void)svc->Stop();
    const auto stopped = Steady::now();
    svc->WaitBackgroundTasks();
    const auto tasks_done = Steady::now();
    fmt::print("watcher_stop: {:.1f} ms\n", ms(stopped - t_stop));
    fmt::print("watcher_tasks_end_after_stop: {:.1f} ms\n", ms(tasks_done - t_stop));
    svc.reset();
    (void)db->Close();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
