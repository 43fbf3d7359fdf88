// Start-up and shutdown of the kernel as the window waits on them: the wall time of Initialize over
// an empty data root and over stores of 1,000,000 file records (with their full-text rows): the first
// start after the records were written, then without and with stored consent (with consent the
// privacy-sensitive start runs beside it), and the time an idle Shutdown takes.
//
//   boot_bench [--records N] [--dir DIR]
//     N defaults to 1,000,000; DIR to a fresh temporary folder (removed afterwards).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/model/file_index_record.h"
#include "foundation/runtime/paths.h"
#include "kernel/kernel.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

kernel::KernelOptions Options(const fs::path& root) {
  kernel::KernelOptions o;
  o.data_root = root.string();
  o.working_dir = (root / "wd").string();
  o.executable_dir = (root / "exe").string();
  // One empty folder as the only drive: an empty list would mean this machine's drives.
  const fs::path drive = root / "empty-drive";
  fs::create_directories(drive);
  o.index_drives = [drive] { return std::vector<std::string>{drive.string()}; };
  o.monitor_drives = [] { return std::vector<utils::DriveInfo>{}; };
  return o;
}

// Fills the stores through a kernel's own repositories: records in batches of 10,000 and their
// full-text rows in batches of 10,000; first_run off, consent as asked.
void Fill(const fs::path& root, int64_t n, bool consent) {
  auto k = kernel::Kernel::NewKernel(Options(root));
  if (auto st = k->InitializeMinimal(); !st) {
    fmt::print(stderr, "boot failed: {}\n", st.error().Text());
    std::exit(1);
  }
  auto repo = k->GetIndexRepo();
  auto fts = k->GetFTSIndex();
  std::vector<model::FileIndexRecord> batch;
  std::vector<search::FileRecord> rows;
  batch.reserve(10000);
  rows.reserve(10000);
  const std::vector<std::string> words = {"report", "budget", "photo", "notes", "项目", "计划", "summary", "draft"};
  for (int64_t i = 0; i < n; ++i) {
    model::FileIndexRecord r;
    r.Name = fmt::format("{}_{}_{}.txt", words[i % words.size()], words[(i / 7) % words.size()], i);
    r.Path = fmt::format("/home/user/docs/d{}/s{}/{}", i % 97, i % 13, r.Name);
    r.LowerName = r.Name;
    r.LowerPath = r.Path;
    r.Size = 1000 + i % 5000;
    r.ModifiedTime = 1700000000000 + i;
    r.FileType = "file";
    r.Extension = ".txt";
    r.FTSIndexed = true;
    rows.push_back(search::FileRecord{r.Path, r.Name, r.Path, ".txt"});
    batch.push_back(std::move(r));
    if (batch.size() == 10000 || i + 1 == n) {
      if (auto st = repo->BatchInsert(batch); !st) {
        fmt::print(stderr, "insert failed: {}\n", st.error().Text());
        std::exit(1);
      }
      if (fts) (void)fts->BatchIndexFiles(rows);
      batch.clear();
      rows.clear();
    }
  }
  (void)k->GetCoreConfigService()->Set("first_run", false);
  if (consent) (void)k->GetCoreConfigService()->ConsentGlobalPrivacy("1.0");
  (void)k->Shutdown();
}

// Initialize's wall time; then, after `settle`, Shutdown's.
std::pair<double, double> BootAndStop(const fs::path& root, std::chrono::milliseconds settle) {
  auto k = kernel::Kernel::NewKernel(Options(root));
  const auto t0 = Steady::now();
  if (auto st = k->Initialize(); !st) {
    fmt::print(stderr, "initialize failed: {}\n", st.error().Text());
    std::exit(1);
  }
  const double init_ms = msSince(t0);
  std::this_thread::sleep_for(settle);
  const auto t1 = Steady::now();
  (void)k->Shutdown();
  return {init_ms, msSince(t1)};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 1000000;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) records = std::atoll(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
  }
  const bool own_dir = dir.empty();
  const fs::path base = own_dir ? fs::temp_directory_path() / fmt::format("boot_bench_{}", ::getpid()) : fs::path(dir);
  fs::create_directories(base);

  // Empty data root: the first start creates every store.
  {
    auto [init_ms, stop_ms] = BootAndStop(base / "empty", std::chrono::milliseconds(1000));
    fmt::print("initialize_empty_root: {:.1f} ms\n", init_ms);
    fmt::print("shutdown_idle_empty_root: {:.1f} ms\n", stop_ms);
  }
  // A second start over the same, still small, stores.
  {
    auto [init_ms, stop_ms] = BootAndStop(base / "empty", std::chrono::milliseconds(1000));
    fmt::print("initialize_existing_empty_stores: {:.1f} ms\n", init_ms);
    (void)stop_ms;
  }

  const auto tf = Steady::now();
  Fill(base / "full", records, false);
  fmt::print("fill_records: {} records\n", records);
  fmt::print("fill_time: {:.1f} s\n", msSince(tf) / 1000.0);
  // The first start after the bulk write replays the store's write-ahead log (the store does not
  // flush its memtable when it closes); later starts open a settled store.
  {
    auto [init_ms, stop_ms] = BootAndStop(base / "full", std::chrono::milliseconds(200));
    fmt::print("initialize_records_first_start_after_bulk_write: {:.1f} ms\n", init_ms);
    (void)stop_ms;
  }
  {
    auto [init_ms, stop_ms] = BootAndStop(base / "full", std::chrono::milliseconds(1000));
    fmt::print("initialize_records_no_consent: {:.1f} ms\n", init_ms);
    fmt::print("shutdown_idle_records: {:.1f} ms\n", stop_ms);
  }
  // With consent stored the privacy-sensitive phase starts beside Initialize (reconcile, full-text
  // build over the stored records); Initialize must not wait for it.
  {
    auto k = kernel::Kernel::NewKernel(Options(base / "full"));
    (void)k->InitializeMinimal();
    (void)k->GetCoreConfigService()->ConsentGlobalPrivacy("1.0");
    (void)k->Shutdown();
  }
  {
    auto [init_ms, stop_ms] = BootAndStop(base / "full", std::chrono::milliseconds(1000));
    fmt::print("initialize_records_with_consent: {:.1f} ms\n", init_ms);
    fmt::print("shutdown_after_consented_start: {:.1f} ms\n", stop_ms);
  }
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
