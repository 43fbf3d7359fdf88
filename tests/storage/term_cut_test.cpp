// The words a writer cuts on its own thread before the file table's lock are the ones the term
// index would cut under it: the same rows, counts, lengths and postings either way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_rows.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/table_image.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {
namespace {

using foundation::FileIndexRecord;

// Builds the fixture record; the lower-case fields are derived here, so a case cannot pass a name
// and a folded name that disagree. Drive, serial and type are the same for every case.
FileIndexRecord record(std::string path, std::string name, std::string ext, bool marked) {
  FileIndexRecord r;
  r.Path = std::move(path);
  r.Name = std::move(name);
  r.LowerPath = r.Path;
  // Folds ASCII letters only: 'Q' (81) becomes 'q' (113), while the bytes of a UTF-8 letter such
  // as "Ü" fall outside A-Z and stay as they are.
  for (char& c : r.LowerPath) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  r.LowerName = r.Name;
  for (char& c : r.LowerName) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  r.Extension = std::move(ext);
  r.Drive = "C:";
  r.VolumeSerial = "0A1B2C3D";
  r.FileType = "file";
  r.FTSIndexed = marked;
  return r;
}

// Writes the index to a file and reads it back as raw bytes, so two indexes can be compared whole
// with one string comparison.
std::string imageOf(const TermIndex& terms, const std::string& path) {
  {
    // O_TRUNC matters when the path is left from an earlier run: a longer old image would
    // otherwise leave its tail behind the new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ImageWriter out(fd);
    terms.SaveImage(out);
    out.Seal();
    EXPECT_TRUE(out.Finish());
    ::close(fd);
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TermCutTest, WordsCutAheadIndexAsThoseCutUnderTheLock) {
  const std::vector<FileIndexRecord> cases = {
      record("C:/Work/Quarterly Report 2024.pdf", "Quarterly Report 2024.pdf", ".pdf", true),
      record("C:/Work/UPPER_case-Name.TXT", "UPPER_case-Name.TXT", ".txt", true),
      record("C:/Work/报告/年度总结.docx", "年度总结.docx", ".docx", true),
      record("C:/Work/Résumé Ünïcode.PDF", "Résumé Ünïcode.PDF", ".pdf", true),
      record("C:/Work/.bashrc", ".bashrc", "", true),
      record("C:/Work/no_extension", "no_extension", "", true),
      record("C:/Work/a.b.c.tar.gz", "a.b.c.tar.gz", ".gz", true),
      // A record whose name is not its path's last element keeps it aside; its words are its name's.
      record("C:/Work/stored-as.bin", "Shown Name.bin", ".bin", true),
      record("C:/Work/not in the index.txt", "not in the index.txt", ".txt", false),
      record("C:/Work/bad\xff\xfe bytes.txt", "bad\xff\xfe bytes.txt", ".txt", true),
  };
  for (const bool loading : {false, true}) {
    SCOPED_TRACE(loading ? "during a load" : "live");
    // Each index gets its own rows. They are declared before the indexes, so they are destroyed
    // after them.
    FileRows rows_under, rows_ahead;
    auto under = TermIndex::Open(rows_under);
    auto ahead = TermIndex::Open(rows_ahead);
    ASSERT_TRUE(under && ahead);
    if (loading) {
      under->BeginLoad();
      ahead->BeginLoad();
    }
    for (const auto& r : cases) {
      const std::string key = FileKeyForRecord(r);
      const uint64_t h = FileRows::HashKey(key);
      // A new cut for each record, so no words carry over from the one before.
      TermIndex::RowCut cut;
      TermIndex::CutAhead(r, cut);
      if (!r.FTSIndexed) {
        EXPECT_FALSE(cut.ok) << r.Path;  // nothing to cut: the row is not indexed
      }
      // Both sides add the same records in the same order, which lets the checks below compare
      // them by row number.
      under->AddRow(rows_under.Add(h, r), FileRowID(r.Path));
      ahead->AddRow(rows_ahead.Add(h, r), FileRowID(r.Path), &cut);
    }
    // A rewrite cuts the row again: with a new name aside.
    FileIndexRecord again = cases[0];
    // Only the name changes; the path stays, and the lookup below must still find the existing row
    // by the key of the changed record.
    again.Name = "Renamed Entirely.pdf";
    again.LowerName = "renamed entirely.pdf";
    TermIndex::RowCut cut;
    TermIndex::CutAhead(again, cut);
    EXPECT_TRUE(cut.ok);
    // The cast gives both tuples one type, which the braced list needs; a bare nullptr would
    // deduce a different one.
    for (auto [rows, terms, given] : {std::tuple{&rows_under, under.get(), static_cast<TermIndex::RowCut*>(nullptr)},
                                      std::tuple{&rows_ahead, ahead.get(), &cut}}) {
      const uint32_t at = rows->Find(FileKeyForRecord(again), FileRows::HashKey(FileKeyForRecord(again)));
      ASSERT_NE(at, FileRows::kNone);
      // Unindex receives only the row number, so it runs while the row still holds the old name;
      // Reindex follows once the new record is in place.
      terms->Unindex(at);
      rows->Rewrite(at, again);
      terms->Reindex(at, given);
    }
    if (loading) {
      under->EndLoad();
      ahead->EndLoad();
    }
    // Without this, two empty indexes would pass the equality checks.
    EXPECT_GT(under->Rows(), 0);
    EXPECT_EQ(ahead->Rows(), under->Rows());
    EXPECT_EQ(ahead->Tokens(), under->Tokens());
    for (uint32_t row = 0; row < rows_under.RowCount(); ++row) {
      EXPECT_EQ(ahead->RowLength(row), under->RowLength(row)) << rows_under.PathOf(row);
      EXPECT_EQ(rows_ahead.IsMarked(row), rows_under.IsMarked(row)) << rows_under.PathOf(row);
    }
    if (loading) {
      const std::string dir = ::testing::TempDir();
      EXPECT_EQ(imageOf(*ahead, dir + "/terms_ahead.img"), imageOf(*under, dir + "/terms_under.img"));
    }
  }
}

}  // namespace
}  // namespace pelora::storage
