// From a start of the kernel on an existing store to the first search it answers fast: a store of
// N file records (with their full-text rows) is filled once, then the kernel is started several
// times. Right after Initialize the file count is asked once (its wait is printed), then searches of
// changing queries (so that no answer comes from a cache) are sent back to back until one answers
// in under 20 ms with the file table ready (before it, a word query may be answered fast from the
// store's token keys while a substring search walks every record); the time from the start of
// Initialize to that answer is the figure. The kernel then runs until its table is ready, so that its
// shutdown writes the image. The first start
// after the fill finds no image of the file table (the fill's kernel never loaded one), so it walks
// the store; every start after it takes the image its predecessor's shutdown wrote.
//
//   start_search_bench [--records N] [--starts S] [--dir DIR]
//     N defaults to 1,000,000, S to 3; DIR to a fresh temporary folder (removed afterwards).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/model/search.h"
#include "kernel/kernel.h"
#include "kernel_fill.h"
#include "search/service/search_service_port.h"
#include "storage/repository/file_table.h"
#include "storage/repository/search_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

struct Start {
  double init_ms = 0, first_count_ms = 0, to_fast_ms = 0, shutdown_ms = 0;
  int64_t count = 0;
  int slow_searches = 0;
  bool from_image = false;
};

Start OneStart(const fs::path& root) {
  Start out;
  auto k = kernel::Kernel::NewKernel(bench::KernelOptionsFor(root));
  const auto t0 = Steady::now();
  if (auto st = k->Initialize(); !st) {
    fmt::print(stderr, "initialize failed: {}\n", st.error().Text());
    std::exit(1);
  }
  out.init_ms = msSince(t0);
  auto search = k->GetSearchService();
  auto repo = k->GetSearchRepo();
  storage::FileTable& table = repo->Table();
  const auto tc = Steady::now();
  out.count = search->GetFileCount().value_or(-1);
  out.first_count_ms = msSince(tc);
  const std::vector<std::string> words = {"report", "budget", "photo", "notes", "项目", "计划", "summary", "draft"};
  for (int64_t i = 0;; ++i) {
    foundation::SearchRequest req;
    req.Query = fmt::format("{}_{}", words[i % words.size()], 1000 + (i * 7919) % 90000);
    req.Limit = 50;
    const auto ts = Steady::now();
    (void)search->Search(req);
    if (msSince(ts) < 20.0 && table.Ready()) break;
    ++out.slow_searches;
    if (msSince(t0) > 600000) {
      fmt::print(stderr, "no fast search within 600 s\n");
      std::exit(1);
    }
  }
  out.to_fast_ms = msSince(t0);
  out.from_image = table.FromImage();
  const auto t1 = Steady::now();
  (void)k->Shutdown();
  out.shutdown_ms = msSince(t1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 1000000;
  int starts = 3;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) records = std::atoll(argv[++i]);
    else if (a == "--starts" && i + 1 < argc) starts = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
  }
  const bool own_dir = dir.empty();
  const fs::path base = own_dir ? fs::temp_directory_path() / fmt::format("start_search_bench_{}", ::getpid()) : fs::path(dir);
  fs::create_directories(base);
  {
    auto k = kernel::Kernel::NewKernel(bench::KernelOptionsFor(base));
    if (auto st = k->InitializeMinimal(); !st) {
      fmt::print(stderr, "boot failed: {}\n", st.error().Text());
      return 1;
    }
    if (auto err = bench::FillKernelStores(*k, records); !err.empty()) {
      fmt::print(stderr, "insert failed: {}\n", err);
      return 1;
    }
    (void)k->Shutdown();
  }
  fmt::print("records: {} files\n", records);
  for (int s = 0; s < starts; ++s) {
    const bool image = fs::exists(base / "data" / "file_table.img");
    const std::string kind = image ? fmt::format("image_{}", s) : "walk";
    const Start r = OneStart(base);
    fmt::print("start_{}_initialize: {:.1f} ms\n", kind, r.init_ms);
    fmt::print("start_{}_first_file_count: {:.1f} ms\n", kind, r.first_count_ms);
    fmt::print("start_{}_file_count: {} files\n", kind, r.count);
    fmt::print("start_{}_to_first_fast_search: {:.1f} ms\n", kind, r.to_fast_ms);
    fmt::print("start_{}_searches_before: {} searches\n", kind, r.slow_searches);
    fmt::print("start_{}_table_from_image: {} (1 yes)\n", kind, r.from_image ? 1 : 0);
    fmt::print("start_{}_shutdown: {:.1f} ms\n", kind, r.shutdown_ms);
    std::error_code ec;
    const auto bytes = fs::file_size(base / "data" / "file_table.img", ec);
    fmt::print("start_{}_image_written: {:.1f} MB\n", kind, ec ? 0.0 : static_cast<double>(bytes) / 1e6);
  }
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
