// Real stores for the search tests: a RocksDB folder with the file records and search keys, and a
// fts_index.db beside it, both in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/search_repo.h"
#include "support/temp_dir.h"

namespace pelora::testing {

class Stores {
 public:
  Stores() {
    auto db = storage::DB::NewDB((dir_ / "pebble.db").string());
    EXPECT_TRUE(db) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::SearchRepo>(db_);
  }

  // Opens fts_index.db beside the store.
  std::shared_ptr<storage::FTSIndex> OpenFTS() {
    auto fts = storage::FTSIndex::NewFTSIndex((dir_ / "fts_index.db").string());
    EXPECT_TRUE(fts) << fts.error().Text();
    fts_ = *fts;
    return fts_;
  }

  // A record of a file of `size` bytes modified at `mtime` (ms); the name is the last element of
  // the path (after "/" or "\").
  static foundation::FileIndexRecord Record(const std::string& path, int64_t size = 100, int64_t mtime = 1700000000000,
                                       const std::string& serial = "") {
    foundation::FileIndexRecord r;
    r.Path = path;
    const auto cut = path.find_last_of("/\\");
    r.Name = cut == std::string::npos ? path : path.substr(cut + 1);
    r.LowerPath = text::ToLower(r.Path);
    r.LowerName = text::ToLower(r.Name);
    r.Size = size;
    r.ModifiedTime = mtime;
    r.FileType = "file";
    r.Extension = text::ToLower(paths::Ext(r.Name));
    r.Drive = storage::DriveOfPath(path);
    r.VolumeSerial = serial;
    return r;
  }

  // Writes the records, their search keys and (when the index is open) their full-text rows.
  void Add(const std::vector<foundation::FileIndexRecord>& records, bool with_fts = true) {
    ASSERT_TRUE(repo_->Records().BatchInsert(records));
    ASSERT_TRUE(repo_->BuildSearchIndex(records));
    if (!fts_ || !with_fts) return;
    std::vector<storage::FileRecord> rows;
    for (const auto& r : records) rows.push_back({r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension});
    ASSERT_TRUE(fts_->BatchIndexFiles(rows));
  }

  const TempDir& dir() const { return dir_; }
  std::shared_ptr<storage::DB> db() const { return db_; }
  std::shared_ptr<storage::SearchRepo> repo() const { return repo_; }
  std::shared_ptr<storage::FTSIndex> fts() const { return fts_; }

 private:
  TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::SearchRepo> repo_;
  std::shared_ptr<storage::FTSIndex> fts_;
};

inline std::vector<std::string> PathsOf(const std::vector<foundation::FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

}  // namespace pelora::testing
