// Times how a first index's records are taken into the in-memory file table's rows: the serial
// step every record batch waits on before it is searchable. Records come a folder at a time, as
// a walk stores them, in a deep tree of folders of about 45 files.
//
//   table_apply_bench [--files N] [--per-folder K]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "storage/repository/file_rows.h"
#include "storage/repository/index_repo.h"

using pelora::foundation::FileIndexRecord;
using pelora::storage::FileRows;

namespace {

FileIndexRecord recordOf(const std::string& dir, size_t i) {
  FileIndexRecord r;
  r.Name = "Report_" + std::to_string(i * 7919 % 100003) + (i % 3 ? ".txt" : ".pdf");
  r.Path = dir + r.Name;
  r.LowerPath = r.Path;
  for (char& c : r.LowerPath) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  r.LowerName = r.LowerPath.substr(dir.size());
  r.Extension = i % 3 ? ".txt" : ".pdf";
  r.Drive = "C:";
  r.VolumeSerial = "0A1B2C3D";
  r.Size = static_cast<int64_t>(i * 31);
  r.ModifiedTime = r.CreatedTime = 1700000000000 + static_cast<int64_t>(i);
  r.FileType = "file";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1000000, per_folder = 45;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--per-folder") per_folder = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::vector<FileIndexRecord> recs;
  std::vector<std::string> keys;
  std::vector<uint64_t> hashes;
  recs.reserve(files);
  for (size_t i = 0; i < files; ++i) {
    const size_t f = i / per_folder;
    const std::string dir = "C:/Users/Me/Work/p" + std::to_string(f / 400) + "/Deep" + std::to_string(f / 20 % 20) +
                            "/f" + std::to_string(f) + "/";
    recs.push_back(recordOf(dir, i));
    keys.push_back(pelora::storage::FileKeyForRecord(recs.back()));
    hashes.push_back(FileRows::HashKey(keys.back()));
  }
  FileRows rows;
  const auto t0 = std::chrono::steady_clock::now();
  // As the table's writer does: each key's slot is asked for a few keys ahead.
  for (size_t i = 0; i < files; ++i) {
    if (i + 8 < files) rows.PrefetchKey(hashes[i + 8]);
    if (rows.Find(keys[i], hashes[i]) == FileRows::kNone) rows.Add(hashes[i], recs[i]);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t found = 0;
  for (size_t i = 0; i < files; i += 97) found += rows.Find(keys[i], hashes[i]) != FileRows::kNone;
  std::printf("table_apply_files: %zu files\n", files);
  std::printf("table_apply_live: %lld rows\n", static_cast<long long>(rows.Live()));
  std::printf("table_apply_found_again: %zu of %zu\n", found, (files + 96) / 97);
  std::printf("table_apply: %.3f s\n", s);
  std::printf("table_apply_per_record: %.3f us\n", s * 1e6 / static_cast<double>(files));
  return 0;
}
