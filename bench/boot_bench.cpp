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

#include "kernel/kernel.h"
#include "kernel_fill.h"
#include "storage/service/settings_service.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }


// Fills the stores through a kernel's own repositories: records in batches of 10,000 and their
// full-text rows in batches of 10,000; first_run off, consent as asked.
void Fill(const fs::path& root, int64_t n, bool consent) {
  auto k = kernel::Kernel::NewKernel(bench::KernelOptionsFor(root));
  if (auto st = k->InitializeMinimal(); !st) {
    fmt::print(stderr, "boot failed: {}\n", st.error().Text());
    std::exit(1);
  }
  if (auto err = bench::FillKernelStores(*k, n); !err.empty()) {
    fmt::print(stderr, "insert failed: {}\n", err);
    std::exit(1);
  }
  if (consent) (void)k->GetCoreConfigService()->ConsentGlobalPrivacy("1.0");
  (void)k->Shutdown();
}

// Initialize's wall time; then, after `settle`, Shutdown's.
std::pair<double, double> BootAndStop(const fs::path& root, std::chrono::milliseconds settle) {
  auto k = kernel::Kernel::NewKernel(bench::KernelOptionsFor(root));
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
    auto k = kernel::Kernel::NewKernel(bench::KernelOptionsFor(base / "full"));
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
