// Times how a first index's records are taken into the in-memory file table's rows: the serial
// step every record batch waits on before it is searchable. Records come a folder at a time, as
// a walk stores them, in a deep tree of folders of about 45 files.
//
// With --terms the rows are marked as in the full-text index and the table's term index cuts each
// one's words as it comes in, as it does while a first index feeds it; its build at the end is
// timed apart, as is the cutting of the words each writer does on its own thread beforehand.
//
//   table_apply_bench [--files N] [--per-folder K] [--terms]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "storage/repository/file_rows.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/term_index.h"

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
  r.FTSIndexed = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1000000, per_folder = 45;
  bool with_terms = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--terms") with_terms = true;
    if (i + 1 >= argc) continue;
    if (a == "--files") files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--per-folder") per_folder = std::strtoull(argv[++i], nullptr, 10);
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
  std::unique_ptr<pelora::storage::TermIndex> terms;
  if (with_terms) {
    terms = pelora::storage::TermIndex::Open(rows);
    if (!terms) {
      std::fprintf(stderr, "the term index's tokenizer did not open\n");
      return 1;
    }
    terms->BeginLoad();
  }
  // The words each writer cuts on its own thread before the table's lock, timed apart.
  std::vector<pelora::storage::TermIndex::RowCut> cuts(with_terms ? files : 0);
  const auto c0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cuts.size(); ++i) pelora::storage::TermIndex::CutAhead(recs[i], cuts[i]);
  if (with_terms)
    std::printf("table_apply_cut_ahead_per_record: %.3f us\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count() * 1e6 /
                    static_cast<double>(files));
  const auto t0 = std::chrono::steady_clock::now();
  // As the table's writer does: each key's slot is asked for a few keys ahead.
  for (size_t i = 0; i < files; ++i) {
    if (i + 8 < files) rows.PrefetchKey(hashes[i + 8]);
    if (rows.Find(keys[i], hashes[i]) != FileRows::kNone) continue;
    const uint32_t row = rows.Add(hashes[i], recs[i]);
    if (terms) terms->AddRow(row, pelora::storage::FileRowID(recs[i].Path), &cuts[i]);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (terms) {
    const auto t1 = std::chrono::steady_clock::now();
    terms->EndLoad();
    const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf("table_apply_terms_build: %.3f s\n", e);
  }
  size_t found = 0;
  for (size_t i = 0; i < files; i += 97) found += rows.Find(keys[i], hashes[i]) != FileRows::kNone;
  std::printf("table_apply_files: %zu files\n", files);
  std::printf("table_apply_live: %lld rows\n", static_cast<long long>(rows.Live()));
  std::printf("table_apply_found_again: %zu of %zu\n", found, (files + 96) / 97);
  std::printf("table_apply: %.3f s\n", s);
  std::printf("table_apply_per_record: %.3f us\n", s * 1e6 / static_cast<double>(files));
  return 0;
}
