// Fills a kernel's own stores as the program finds them after indexing n files: records and their
// full-text rows in batches of 10,000, simple names over a few words, first_run off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/model/file_index_record.h"
#include "kernel/kernel.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::bench {

// Options for a kernel over `root` whose only drive is one empty folder (an empty list would mean
// this machine's drives) and that watches no removable drives.
inline kernel::KernelOptions KernelOptionsFor(const std::filesystem::path& root) {
  kernel::KernelOptions o;
  o.data_root = root.string();
  o.working_dir = (root / "wd").string();
  o.executable_dir = (root / "exe").string();
  const auto drive = root / "empty-drive";
  std::filesystem::create_directories(drive);
  o.index_drives = [drive] { return std::vector<std::string>{drive.string()}; };
  o.monitor_drives = [] { return std::vector<foundation::DriveInfo>{}; };
  return o;
}

// Returns the error's text, or an empty string when every batch was written.
inline std::string FillKernelStores(kernel::Kernel& k, int64_t n) {
  auto repo = k.GetIndexRepo();
  auto fts = k.GetFTSIndex();
  std::vector<foundation::FileIndexRecord> batch;
  std::vector<storage::FileRecord> rows;
  batch.reserve(10000);
  rows.reserve(10000);
  const std::vector<std::string> words = {"report", "budget", "photo", "notes", "项目", "计划", "summary", "draft"};
  for (int64_t i = 0; i < n; ++i) {
    foundation::FileIndexRecord r;
    r.Name = fmt::format("{}_{}_{}.txt", words[i % words.size()], words[(i / 7) % words.size()], i);
    r.Path = fmt::format("/home/user/docs/d{}/s{}/{}", i % 97, i % 13, r.Name);
    r.LowerName = r.Name;
    r.LowerPath = r.Path;
    r.Size = 1000 + i % 5000;
    r.ModifiedTime = 1700000000000 + i;
    r.FileType = "file";
    r.Extension = ".txt";
    r.FTSIndexed = true;
    rows.push_back(storage::FileRecord{r.Path, r.Name, r.Path, ".txt"});
    batch.push_back(std::move(r));
    if (batch.size() == 10000 || i + 1 == n) {
      if (auto st = repo->BatchInsert(batch); !st) return st.error().Text();
      if (fts) (void)fts->BatchIndexFiles(rows);
      batch.clear();
      rows.clear();
    }
  }
  (void)k.GetCoreConfigService()->Set("first_run", false);
  return {};
}

}  // namespace pelora::bench
