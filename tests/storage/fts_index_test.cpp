/*
 * Exercises the full-text index on real SQLite files in temporary folders: opening and migrating
 * its tables, bulk loads, single and batch writes, paging, snapshots, damaged files, ranked
 * searches and checkpoints of the write-ahead log. Tests often write through the index and then
 * look at the same file over a separate raw connection, which sees only what has been committed.
 * Where a test prepares or damages tables itself, it does so before the index is opened, because
 * the repair it checks happens at open. Two tests hand the search a record source of their own, to
 * tell rows ranked by records from rows ranked by the index.
 */
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/clock.h"
#include "runtime/sqlite.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_query.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

namespace fs = std::filesystem;
using pelora::testing::TempDir;

// A failed open is recorded without ending the test, because a fatal assertion cannot be used in a
// function that returns a value. The caller then gets null, so a test that goes on to use the
// index should assert on the pointer first.
std::shared_ptr<FTSIndex> MustOpen(const std::string& path, FTSIndexOptions o = {}) {
  auto idx = FTSIndex::NewFTSIndex(path, std::move(o));
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().Text());
  return idx ? *idx : nullptr;
}

// Opens a second connection beside the index's own. It goes through SQLite's normal locking and
// sees only committed rows, which makes it a check of what really reached the file.
std::unique_ptr<sqlite::Connection> Raw(const std::string& path) {
  auto c = sqlite::Connection::Open(path);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

// Builds a record whose id and path are the same string and whose name column comes from the last
// path segment: "/a/one" gives "one". A path without a slash is taken whole, since npos + 1 wraps
// to 0. The extension is ".txt" whatever the path ends in.
FileRecord Row(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return FileRecord{path, FTSNameColumn(name), path, ".txt"};
}

TEST(FTSIndexTest, CreatesTablesAndHashVersion) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx);
  auto raw = Raw(path);
  for (const char* t : {"files_fts", "fts_meta", "file_chunks", "file_chunks_fts", "plugin_items_fts"}) {
    auto st = raw->Prepare("SELECT count(*) FROM sqlite_master WHERE name = ?").value();
    ASSERT_TRUE(st.Bind(1, t));
    ASSERT_TRUE(st.Step().value());
    EXPECT_EQ(st.ColumnInt64(0), 1) << t;
  }
  // The version string and the hash value below are pinned together. Row ids are derived from the
  // hash, so a changed hash under an unchanged version would leave stored rows under ids that
  // lookups no longer compute.
  EXPECT_EQ(raw->QueryText("SELECT value FROM fts_meta WHERE key='hash_version'").value(), "xxhash64-v2");
  EXPECT_EQ(raw->QueryText("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(FileRowID("abc"), static_cast<int64_t>(0x44BC2CF5AD770999ULL));
}

TEST(FTSIndexTest, TrigramTableComesOutEmptyWithUnicode61) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  {
    auto raw = Raw(path);
    // The table is made before the index first opens the file, so opening has to notice the wrong
    // tokenizer on a table that already exists. Creating tables only where they are missing would
    // leave this one as it is.
    ASSERT_TRUE(raw->Exec("CREATE VIRTUAL TABLE files_fts USING fts5(name, path, ext, tokenize='trigram')"));
    ASSERT_TRUE(raw->Exec("INSERT INTO files_fts(rowid, name, path, ext) VALUES (1, 'old', '/old', '')"));
  }
  auto idx = MustOpen(path);
  EXPECT_EQ(idx->GetCount().value(), 0);
  auto raw = Raw(path);
  auto sql = raw->QueryText("SELECT sql FROM sqlite_master WHERE name='files_fts'").value();
  ASSERT_TRUE(sql);
  EXPECT_NE(sql->find("unicode61"), std::string::npos) << *sql;
  EXPECT_EQ(sql->find("trigram"), std::string::npos);
}

// Opening compares the stored definition of files_fts, not just its tokenizer. A prefix option of
// either form makes the table start over empty, while a table that already has the plain
// definition must keep its row, so that an ordinary reopen costs no rebuild.
TEST(FTSIndexTest, ATableWithAPrefixIndexComesOutEmptyWithThePlainDefinition) {
  struct Case {
    const char* name;
    const char* ddl;
    int64_t rows_after;
  };
  const Case cases[] = {
      {"one-character prefix index", "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, ext, tokenize='unicode61', prefix='1')", 0},
      {"two prefix lengths", "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, ext, tokenize='unicode61', prefix='1 2')", 0},
      {"plain table keeps its rows", "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, ext, tokenize='unicode61')", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "fts_index.db").string();
    {
      auto raw = Raw(path);
      ASSERT_TRUE(raw->Exec(c.ddl));
      // The name holds the Han characters both joined and spaced apart. The unicode61 tokenizer
      // takes an unbroken Han run as one token, so the spaced copies are what give single
      // characters tokens of their own.
      ASSERT_TRUE(raw->Exec("INSERT INTO files_fts(rowid, name, path, ext) VALUES (1, '中文 中 文', '/old/中文', '')"));
    }
    auto idx = MustOpen(path);
    EXPECT_EQ(idx->GetCount().value(), c.rows_after);
    auto sql = Raw(path)->QueryText("SELECT sql FROM sqlite_master WHERE name='files_fts'").value();
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->find("prefix"), std::string::npos) << *sql;
    EXPECT_NE(sql->find("unicode61"), std::string::npos) << *sql;
    // Refilled, the table answers Chinese prefix queries without the prefix index.
    ASSERT_TRUE(idx->BatchIndexFiles({Row("/新/中文报告.txt")}));
    // The new row matches in each case and the old one only where it survived: the plain table
    // gives 1 + 1 = 2 hits, the two prefix tables 1 + 0 = 1.
    EXPECT_EQ(idx->Search("中", 10).value().size(), 1u + static_cast<size_t>(c.rows_after));
  }
}

// Row ids depend on the hash, so rows stored under another version are dropped at open. A missing
// key is not taken as another version: the rows stay and the current version is written in, which
// the last check requires in all three cases.
TEST(FTSIndexTest, HashVersionMigration) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no key
    int64_t rows_after;
  };
  const Case cases[] = {
      {"other version empties", std::string("xxhash64-v1"), 0},
      {"missing key keeps rows", std::nullopt, 2},
      {"current version keeps rows", std::string("xxhash64-v2"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "fts_index.db").string();
    {
      auto idx = MustOpen(path);
      ASSERT_TRUE(idx->BatchIndexFiles({Row("/a/one"), Row("/a/two")}));
      // The index is closed before its metadata is edited, so the next open is the first to see
      // the changed version.
      ASSERT_TRUE(idx->Close());
      auto raw = Raw(path);
      ASSERT_TRUE(raw->Exec("DELETE FROM fts_meta"));
      if (c.stored) {
        ASSERT_TRUE(raw->Exec("INSERT INTO fts_meta VALUES ('hash_version', ?)", *c.stored));
      }
    }
    auto idx = MustOpen(path);
    EXPECT_EQ(idx->GetCount().value(), c.rows_after);
    EXPECT_EQ(Raw(path)->QueryText("SELECT value FROM fts_meta WHERE key='hash_version'").value(), "xxhash64-v2");
  }
}

// The chunk rows and their search index are separate tables that can fall out of step. Opening has
// to notice rows without index entries and fill the index from the rows, with no new write to
// trigger it.
TEST(FTSIndexTest, EmptyChunkIndexIsRebuiltAtOpen) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  {
    auto idx = MustOpen(path);
    ASSERT_TRUE(idx->UpsertChunks("/doc/a.pdf", {foundation::ChunkRecord{"", 0, "季度预算 overview", 1}}));
    ASSERT_TRUE(idx->Close());
    // Rows stay, the index loses its entries (as after a copy of file_chunks alone).
    auto raw = Raw(path);
    // FTS5 accepts 'delete-all' only for tables that do not store their own content, so this
    // empties the index and leaves file_chunks alone.
    ASSERT_TRUE(raw->Exec("INSERT INTO file_chunks_fts(file_chunks_fts) VALUES('delete-all')"));
    // The check goes through MATCH because that reads the index entries themselves. A bare count
    // on a table with outside content could be answered from the content rows and would not show
    // the loss.
    EXPECT_EQ(raw->QueryInt64("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'overview'").value(), 0);
    EXPECT_EQ(raw->QueryInt64("SELECT count(*) FROM file_chunks").value(), 1);
  }
  {
    auto idx = MustOpen(path);
    // The word sits in the middle of the run 季度预算, so the rebuilt index has to find words inside a
    // Han run and not only at its start.
    auto hits = idx->SearchChunks("预算", 10);
    ASSERT_TRUE(hits) << hits.error().Text();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].FileID, "/doc/a.pdf");
    EXPECT_EQ(idx->SearchChunks("overview", 10)->size(), 1u);
  }
}

// A load over a file that held rows (a forced rebuild) frees the old table's pages and those of the
// segments it merges; a file made by this program hands them back at the load's end, while one made
// without the page map keeps them for later writes and loads all the same. Either way the log the
// load leaves is cut after its end, before the close.
TEST(FTSIndexTest, ABulkLoadHandsItsFreePagesBack) {
  // Loads the rows in ascending row id order, cut into at most the given number of slices by
  // rounding the slice size up: 3000 rows in 3 slices are 1000 each, 1000 rows in 2 are 500 each.
  // A failed assertion leaves only this lambda, so the test goes on to its later checks.
  const auto load = [](FTSIndex& idx, int rows, int slices) {
    ASSERT_TRUE(idx.BeginBulkLoad(true));
    std::vector<FileRecord> all;
    for (int i = 0; i < rows; ++i) all.push_back(Row(fmt::format("/data/folder {}/report {}.txt", i % 37, i)));
    std::sort(all.begin(), all.end(),
              [](const FileRecord& a, const FileRecord& b) { return FileRowID(a.FileID) < FileRowID(b.FileID); });
    const size_t per = (all.size() + slices - 1) / slices;
    for (size_t at = 0; at < all.size(); at += per) {
      std::vector<FileRecord> slice(all.begin() + at, all.begin() + std::min(all.size(), at + per));
      ASSERT_TRUE(idx.BulkLoadFiles(slice));
    }
    ASSERT_TRUE(idx.EndBulkLoad(true));
    ASSERT_TRUE(idx.CutLogAfterLoad());
  };
  struct Case {
    const char* name;
    bool older_file;
  };
  for (const Case c : {Case{"made here", false}, Case{"made without the page map", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "fts_index.db").string();
    if (c.older_file) {
      auto raw = Raw(path);
      // SQLite fixes the auto-vacuum mode once the first table exists, short of a full VACUUM.
      // Creating any table here therefore makes a file on which the index can no longer switch on
      // the page map when it opens it.
      ASSERT_TRUE(raw->Exec("CREATE TABLE older (x)"));
    }
    auto idx = MustOpen(path);
    ASSERT_TRUE(idx);
    load(*idx, 3000, 3);
    // The second load repeats the first 1000 paths of the earlier 3000. A count of 1000 afterwards
    // shows that the other 2000 are gone and that the repeated ones were not doubled.
    load(*idx, 1000, 2);
    // This has to be read before the close, as closing the last connection may itself empty or
    // remove the log.
    EXPECT_EQ(fs::file_size(path + "-wal"), 0u) << "the load's log is cut after its end, not only at the close";
    EXPECT_EQ(idx->GetCount().value(), 1000);
    EXPECT_EQ(idx->SearchWithCoverage("report", 2000)->paths.size(), 1000u);
    ASSERT_TRUE(idx->Close());
    auto raw = Raw(path);
    const int64_t free_pages = raw->QueryInt64("PRAGMA freelist_count").value().value_or(-1);
    if (c.older_file) {
      EXPECT_GT(free_pages, 0);
    } else {
      // Mode 2 is incremental auto-vacuum: freed pages stay on the free list until they are asked
      // back. The empty free list below is therefore the work of the load, not something SQLite
      // does at each commit.
      EXPECT_EQ(raw->QueryInt64("PRAGMA auto_vacuum").value(), 2);
      EXPECT_EQ(free_pages, 0);
    }
  }
}

// Every slice of a load writes its rows' terms out as segments of their own. They wait for the
// load's closing merge, however many there are: merging them on the way would write most rows twice.
// The merge leaves one segment and the usual merge settings.
TEST(FTSIndexTest, ABulkLoadMergesItsSegmentsOnceAtItsEnd) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx);
  std::vector<FileRecord> all;
  for (int i = 0; i < 600; ++i) all.push_back(Row(fmt::format("/data/box {}/note {}.txt", i % 11, i)));
  std::sort(all.begin(), all.end(),
            [](const FileRecord& a, const FileRecord& b) { return FileRowID(a.FileID) < FileRowID(b.FileID); });
  ASSERT_TRUE(idx->BeginBulkLoad(true));
  constexpr int kSlices = 300;
  // The step is 600 / 300 = 2 rows. The row count must stay a multiple of kSlices, because the
  // slice end is not clamped: with 601 rows the last slice would run past the end of the vector.
  for (size_t at = 0; at < all.size(); at += all.size() / kSlices) {
    std::vector<FileRecord> slice(all.begin() + at, all.begin() + at + all.size() / kSlices);
    ASSERT_TRUE(idx->BulkLoadFiles(slice));
  }
  auto raw = Raw(path);
  // FTS5 keeps its segment directory in the _idx shadow table, so the distinct segment ids there
  // count the segments. The raw connection can see them before the load ends only because the
  // slices are already committed.
  const auto segments = [&] { return raw->QueryInt64("SELECT count(DISTINCT segid) FROM files_fts_idx").value(); };
  EXPECT_EQ(segments(), kSlices) << "no segment is merged before the load's end";
  ASSERT_TRUE(idx->EndBulkLoad(true));
  EXPECT_EQ(segments(), 1);
  // 16 and 4 are FTS5's defaults. With a crisis merge at 16 segments the 300 above could not have
  // stood unmerged, so the load has to run under other settings. These are stored in the file, and
  // values left behind would go on to govern ordinary writes.
  EXPECT_EQ(raw->QueryInt64("SELECT v FROM files_fts_config WHERE k = 'crisismerge'").value(), 16);
  EXPECT_EQ(raw->QueryInt64("SELECT v FROM files_fts_config WHERE k = 'automerge'").value(), 4);
  EXPECT_EQ(idx->GetCount().value(), 600);
  EXPECT_EQ(idx->SearchWithCoverage("note", 1000)->paths.size(), 600u);
  // FTS5 compares the index with the stored rows here and returns an error if they disagree, which
  // finds damage that the counts above would miss.
  EXPECT_TRUE(raw->Exec("INSERT INTO files_fts(files_fts) VALUES('integrity-check')"));
}

// The closing merge rewrites the whole index. It commits in steps that each fit between two
// checkpoints, so its log stays within the checkpoint bound instead of holding the new index whole
// until the load's end.
TEST(FTSIndexTest, TheClosingMergeKeepsItsLogWithinTheCheckpointBound) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  auto idx = MustOpen(path, FTSIndexOptions{.checkpoint_pages = 32});
  ASSERT_TRUE(idx);
  std::vector<FileRecord> all;
  for (int i = 0; i < 30000; ++i) {
    // The last number spreads the names over many different terms, so the index grows large enough
    // to test the bound. As 100003 is prime, no value repeats for these i: 1 gives 7919 and 13
    // gives 102947 % 100003 = 2944.
    all.push_back(Row(fmt::format("/data/project {}/part {}/sheet {} of {}.txt", i % 97, i % 13, i, i * 7919 % 100003)));
  }
  std::sort(all.begin(), all.end(),
            [](const FileRecord& a, const FileRecord& b) { return FileRowID(a.FileID) < FileRowID(b.FileID); });
  ASSERT_TRUE(idx->BeginBulkLoad(true));
  for (size_t at = 0; at < all.size(); at += 1000) {
    ASSERT_TRUE(idx->BulkLoadFiles(std::vector<FileRecord>(all.begin() + at, all.begin() + at + 1000)));
  }
  // The log may be absent at the moment it is measured, so a failed lookup counts as 0. The
  // throwing form of file_size would end the process if it failed on the watcher thread.
  const auto wal_size = [&] {
    std::error_code ec;
    const auto n = fs::file_size(path + "-wal", ec);
    return ec ? uintmax_t{0} : n;
  };
  std::atomic<bool> merging{true};
  std::atomic<uintmax_t> most{0};
  // Samples the log's size for as long as the merge runs. Only this thread writes the maximum, so
  // the separate load and store lose nothing, and the main thread reads it after the join.
  std::thread watcher([&] {
    while (merging.load()) most = std::max(most.load(), wal_size());
  });
  // The status is kept and asserted only after the join. A fatal assertion here would return while
  // the watcher is still joinable, and destroying a joinable std::thread terminates the program.
  Status ended = idx->EndBulkLoad(true);
  merging = false;
  watcher.join();
  ASSERT_TRUE(ended);
  EXPECT_GT(wal_size(), 0u) << "the load's end leaves its log for the cut";
  ASSERT_TRUE(idx->CutLogAfterLoad());
  const uintmax_t index_bytes = fs::file_size(path);
  // Without this floor the next check could pass on an index too small to matter. The index must
  // exceed 6 MiB while the log stays under 2 MiB, so a merge that held the whole new index in the
  // log would fail.
  ASSERT_GT(index_bytes, uintmax_t{6} << 20) << "the merge must be much larger than the bound";
  EXPECT_LT(most.load(), uintmax_t{2} << 20) << "index " << index_bytes << " bytes";
  EXPECT_EQ(wal_size(), 0u) << "the log is cut after the load's end, whatever round of checkpoints was under way";
  auto raw = Raw(path);
  EXPECT_EQ(raw->QueryInt64("SELECT count(DISTINCT segid) FROM files_fts_idx").value(), 1);
  // The limit of 40000 lies above the 30000 rows, so it cannot hide rows that the merge lost or
  // doubled.
  EXPECT_EQ(idx->SearchWithCoverage("sheet", 40000)->paths.size(), all.size());
}

TEST(FTSIndexTest, WritesReplaceAndDelete) {
  TempDir dir;
  auto idx = MustOpen((dir / "fts_index.db").string());
  EXPECT_FALSE(idx->HasAny().value());
  EXPECT_TRUE(idx->BatchIndexFiles({}));
  EXPECT_TRUE(idx->BatchDeleteFiles({}));

  ASSERT_TRUE(idx->IndexFile("/a/x.txt", "first", "/a/x.txt", ".txt"));
  // The same id is written again with another name and extension. The count must stay at 1 and the
  // old name must stop matching, so a write has to remove the earlier terms as well as the earlier
  // row.
  ASSERT_TRUE(idx->IndexFile("/a/x.txt", "second", "/a/x.txt", ".md"));
  EXPECT_EQ(idx->GetCount().value(), 1);
  EXPECT_TRUE(idx->SearchWithCoverage("first", 10)->paths.empty());
  EXPECT_EQ(idx->SearchWithCoverage("second", 10)->paths.size(), 1u);
  EXPECT_TRUE(idx->HasAny().value());

  ASSERT_TRUE(idx->BatchIndexFiles({Row("/b/1"), Row("/b/2"), Row("/b/3")}));
  EXPECT_EQ(idx->GetCount().value(), 4);
  ASSERT_TRUE(idx->DeleteFile("/b/1"));
  // Deleting a path that was never indexed succeeds and changes nothing: the count goes from 4 to
  // 3 with /b/1 and to 1 with the batch, leaving only /a/x.txt.
  ASSERT_TRUE(idx->DeleteFile("/never/there"));
  ASSERT_TRUE(idx->BatchDeleteFiles({"/b/2", "/b/3"}));
  EXPECT_EQ(idx->GetCount().value(), 1);

  ASSERT_TRUE(idx->RebuildFromRecords({Row("/c/1"), Row("/c/2")}));
  EXPECT_EQ(idx->GetCount().value(), 2);
  EXPECT_TRUE(idx->SearchWithCoverage("second", 10)->paths.empty());
}

// Walks the whole index by cursor. Zero serves both as the starting cursor and as the sign that
// the walk is over, and a page size of 0 asks for the default of 1000 rows.
TEST(FTSIndexTest, GetAllPathsPagesByRowID) {
  TempDir dir;
  auto idx = MustOpen((dir / "fts_index.db").string());
  std::vector<FileRecord> rows;
  std::set<std::string> want;
  for (int i = 0; i < 2500; ++i) {
    rows.push_back(Row(fmt::format("/p/{}", i)));
    want.insert(rows.back().Path);
  }
  ASSERT_TRUE(idx->BatchIndexFiles(rows));

  std::vector<size_t> sizes;
  std::set<std::string> got;
  int64_t cursor = 0;
  // Row ids are hashes cast to a signed type and can be negative, so the comparison starts at the
  // smallest value instead of 0. It also means that cursor 0 must begin below the negative ids and
  // not at row id 0.
  int64_t last_rowid = std::numeric_limits<int64_t>::min();
  do {
    auto page = idx->GetAllPaths(cursor, 0);
    ASSERT_TRUE(page) << page.error().Text();
    sizes.push_back(page->paths.size());
    for (const auto& p : page->paths) {
      EXPECT_GT(FileRowID(p), last_rowid);  // ascending row id
      last_rowid = FileRowID(p);
      got.insert(p);
    }
    cursor = page->next_cursor;
  } while (cursor != 0);
  // The 2500 rows come as two full pages and a short one. The short page ends the walk, so no
  // fourth, empty page is fetched. Strictly rising row ids rule out repeats, and the set
  // comparison rules out gaps.
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(got, want);

  auto exact = idx->GetAllPaths(0, 2500);
  ASSERT_TRUE(exact);
  EXPECT_NE(exact->next_cursor, 0);  // a full page: the walker asks once more
  EXPECT_TRUE(idx->GetAllPaths(exact->next_cursor, 2500)->paths.empty());
}

TEST(FTSIndexTest, ExportSnapshotReplacesFileAndTakesQuotes) {
  TempDir dir;
  auto idx = MustOpen((dir / "fts_index.db").string());
  ASSERT_TRUE(idx->BatchIndexFiles({Row("/s/1"), Row("/s/2"), Row("/s/3")}));
  ASSERT_TRUE(idx->UpsertChunks("/s/1", {foundation::ChunkRecord{"", 0, "hello"}, foundation::ChunkRecord{"", 1, "world"}}));
  ASSERT_TRUE(idx->SyncPluginItems("nav", {foundation::SearchItem{"url", "", "Site", "", "", "open_url", "https://x"}}));

  // The second name carries a quote and SQL text. The export must treat the whole of it as a file
  // name, as pasting it unescaped into a statement would end the string early.
  for (std::string name : {"snap.db", "it's a snap'; DROP TABLE x; --.db"}) {
    SCOPED_TRACE(name);
    const auto dest = dir / name;
    pelora::testing::WriteFile(dest, "old content that is not a database");
    auto counts = idx->ExportSnapshot(dest.string());
    ASSERT_TRUE(counts) << counts.error().Text();
    EXPECT_EQ(counts->files, 3);
    EXPECT_EQ(counts->chunks, 2);
    // The copy is a whole index of its own (opened in WAL again).
    auto copy = MustOpen(dest.string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetCount().value(), 3);
    EXPECT_EQ(copy->ChunkCount().value(), 2);
    EXPECT_EQ(copy->SearchPluginItems("site", 5)->size(), 1u);
  }
  // Opening the copies and searching them leaves the source index as it was.
  EXPECT_EQ(idx->GetCount().value(), 3);
}

TEST(FTSIndexTest, DamagedFileIsMovedAsideAndReplaced) {
  TempDir dir;
  const auto path = dir / "fts_index.db";
  const std::string junk(8192, 'j');
  pelora::testing::WriteFile(path, junk);
  // The options hold only a pointer to the clock. It is declared before the index, so it is still
  // alive when the index is destroyed.
  ManualClock clock;
  FTSIndexOptions o;
  o.clock = &clock;
  auto idx = MustOpen(path.string(), o);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->GetCount().value(), 0);
  ASSERT_TRUE(idx->IndexFile("/n/1", "one", "/n/1", ""));

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Only the start of the new name is checked, as the rest varies. Exactly one such file may
    // appear, and it must hold the old bytes unchanged, so that whatever was in the damaged file
    // can still be examined.
    if (e.path().filename().string().starts_with("fts_index.db.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(pelora::testing::ReadFile(aside[0]), junk);
}

TEST(FTSIndexTest, ClosedIndexRefusesWork) {
  TempDir dir;
  auto idx = MustOpen((dir / "fts_index.db").string());
  ASSERT_TRUE(idx->Close());
  // A second close succeeds. After it, reads and writes alike return an error instead of touching
  // the connections, and the two checked in detail carry the closed error that callers can test
  // for.
  ASSERT_TRUE(idx->Close());
  auto s = idx->IndexFile("/x", "x", "/x", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrFTSClosed()));
  auto c = idx->GetCount();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrFTSClosed()));
  EXPECT_FALSE(idx->SearchWithCoverage("x", 10));
  EXPECT_FALSE(idx->UpsertChunks("/x", {foundation::ChunkRecord{}}));
}

// A query of three Han words keeps, of the rows its expression ranks, those its ranking tokens cover
// enough of, in FTS5's rank order, each with its count: the same as FTS5's own ranked rows with the
// weak ones struck out one by one. Many rows are kept, more are dropped; with a limit too.
TEST(FTSIndexTest, ThreeWordsKeepTheRowsTheirTokensCoverInRankOrder) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx);
  const std::vector<std::string> words = {"年度", "总结", "报告", "计划"};
  std::vector<FileRecord> rows;
  for (int i = 0; i < 900; ++i) {
    std::string name;
    for (size_t w = 0; w < words.size(); ++w) {
      // The bits of i * 7 + 3 choose the words, and word i % 4 is added so that no name is left
      // without one. For i = 2 the value 17 has bit 0 set, which gives 年度, and 2 % 4 adds 报告.
      if ((i * 7 + 3) >> w & 1 || w == static_cast<size_t>(i % 4)) name += words[w] + " ";
    }
    rows.push_back(Row(fmt::format("/d{}/{}{}", i % 7, name, i)));
  }
  ASSERT_TRUE(idx->BatchIndexFiles(rows));
  const std::string query = "年度 总结 报告";
  // The ranking tokens are the query's Han characters, each a token of its own in a row: one counts
  // where the row holds it.
  const auto tokens = ftsQueryTokens(query);
  ASSERT_GE(tokens.size(), 3u);
  const auto held = [&](const std::string& p) {
    int n = 0;
    for (const auto& t : tokens) n += p.find(t) != std::string::npos;
    return n;
  };
  auto raw = Raw(path);
  // Ranks with weights for name, path and extension, in the order of the table's columns. The
  // expected order holds only while these match the weights the index itself uses.
  auto st = raw->Prepare("SELECT path FROM files_fts WHERE files_fts MATCH ? AND rank MATCH 'bm25(10.0, 2.0, 0.5)' "
                         "ORDER BY rank");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Bind(1, buildFTSQuery(query)));
  std::vector<std::string> ranked;
  while (true) {
    auto row = st->Step();
    ASSERT_TRUE(row);
    if (!*row) break;
    ranked.push_back(st->ColumnText(0));
  }
  for (const size_t limit : {size_t{0}, size_t{650}}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> want_paths;
    std::vector<int> want_counts;
    // The limit cuts the ranked rows before the weak ones are struck out, so a limited search may
    // return fewer rows than asked. A limit of 0 stands for all of them.
    const size_t asked = limit ? std::min(limit, ranked.size()) : ranked.size();
    for (size_t i = 0; i < asked; ++i) {
      const int n = held(ranked[i]);
      if (static_cast<size_t>(n) < CoverageThreshold(tokens.size())) continue;
      want_paths.push_back(ranked[i]);
      want_counts.push_back(n);
    }
    // These two guards keep the comparison meaningful: more than a tenth of the rows must be kept,
    // and at least one must be dropped.
    ASSERT_GT(want_paths.size(), asked / 10) << buildFTSQuery(query);
    ASSERT_LT(want_paths.size(), asked) << buildFTSQuery(query);
    auto got = idx->SearchWithCoverage(query, static_cast<int>(limit));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->paths, want_paths);
    ASSERT_TRUE(got->coverage);
    EXPECT_EQ(*got->coverage, want_counts);
  }
}

TEST(FTSIndexTest, CoverageHoldsNoReaderConnection) {
  // With the rows answered by a ranked source, counting their coverage needs no connection once a
  // tokenizer was made: a search finishes while the only reader connection is leased elsewhere.
  TempDir dir;
  FTSIndexOptions o;
  // With a pool of one, a search that needed a connection inside the lease below could not get one
  // until that lease ended, which in turn waits for the search.
  o.reader_pool_size = 1;
  auto idx = MustOpen((dir / "fts_index.db").string(), o);
  ASSERT_TRUE(idx);
  // Records that rank the index's very rows (as the store's file table does) answer every search.
  class Records final : public FileRecordSource {
   public:
    explicit Records(int64_t rows) : rows_(rows) {}
    LiveFiles FilteredFiles(const std::vector<std::string>&, const foundation::SearchFilters&) override { return {}; }
    std::optional<int64_t> RankedRowCount() override { return rows_; }
    std::optional<Result<RankedRows>> RankRows(const Context&, std::string_view, int, const foundation::SearchFilters*,
                                               const std::vector<std::string>*, bool) override {
      RankedRows r;
      r.base_names = true;
      for (const char* name : {"年度总结.docx", "年度计划.docx", "其他.txt"}) {
        foundation::FileInfo f;
        f.Path = std::string("/d/") + name;
        f.Name = name;
        f.Extension = std::string(name).substr(std::string(name).rfind('.'));
        r.rowids.push_back(FileRowID(f.Path));
        r.files.push_back(std::move(f));
      }
      r.matched = r.live = 3;
      return Result<RankedRows>(std::move(r));
    }
    std::optional<bool> MayHoldUnits(const FallbackUnits&) override { return std::nullopt; }

   private:
    int64_t rows_;
  };
  // The index has no rows of its own here. The source reports that same count, which is what lets
  // it rank in place of the index, although it answers with three files.
  Records records(*idx->GetCount());
  const FTSIndex::RowFilter keep{nullptr, &records};
  // This first search runs while the reader connection is free, so that the tokenizer can be made.
  // Its answer is then the reference for the search under the lease.
  auto free_conn = idx->SearchWithCoverage(Context::Background(), "年度 总结", 10, keep);
  ASSERT_TRUE(free_conn) << free_conn.error().Text();
  ASSERT_TRUE(free_conn->coverage);
  ASSERT_FALSE(free_conn->files.empty());
  EXPECT_EQ(free_conn->files.front().Path, "/d/年度总结.docx");
  ASSERT_TRUE(idx->Querier().WithReadConnection([&](sqlite::Connection&) -> Status {
    auto held = idx->SearchWithCoverage(Context::Background(), "年度 总结", 10, keep);
    // The lambda returns a Status, so a fatal assertion, which returns nothing, would not compile
    // here. The check is non-fatal and the comparison is guarded instead.
    EXPECT_TRUE(held) << (held ? "" : held.error().Text());
    if (held) {
      EXPECT_EQ(held->files, free_conn->files);
      EXPECT_EQ(held->coverage, free_conn->coverage);
    }
    return Ok();
  }));
}

TEST(FTSIndexTest, RecordsRankOnlyWhileTheyHoldAsManyRowsAsTheIndex) {
  // The index's own row count, kept between searches, is read again after every write: records that
  // held the index's rows before a write do not rank after it until they hold as many again.
  TempDir dir;
  auto idx = MustOpen((dir / "fts_index.db").string());
  ASSERT_TRUE(idx);
  ASSERT_TRUE(idx->IndexFile("/d/alpha one.txt", "alpha one.txt", "/d/alpha one.txt", ".txt"));
  class Records final : public FileRecordSource {
   public:
    int64_t rows = 1;
    int ranked = 0;
    // Used when the index does the ranking: each path it is given comes back as a live file, so
    // the index's own hits reach the result unfiltered.
    LiveFiles FilteredFiles(const std::vector<std::string>& paths, const foundation::SearchFilters&) override {
      LiveFiles out;
      for (const auto& p : paths) {
        foundation::FileInfo f;
        f.Path = p;
        out.files.push_back(std::move(f));
      }
      out.live = static_cast<int64_t>(paths.size());
      return out;
    }
    std::optional<int64_t> RankedRowCount() override { return rows; }
    std::optional<Result<RankedRows>> RankRows(const Context&, std::string_view, int, const foundation::SearchFilters*,
                                               const std::vector<std::string>*, bool) override {
      ++ranked;
      RankedRows r;
      foundation::FileInfo f;
      // This path is not in the index, so seeing it in a result proves that the records did the
      // ranking.
      f.Path = "/from/the/records.txt";
      r.files.push_back(std::move(f));
      r.rowids.push_back(1);
      r.matched = r.live = 1;
      return Result<RankedRows>(std::move(r));
    }
    std::optional<bool> MayHoldUnits(const FallbackUnits&) override { return std::nullopt; }
  } records;
  const FTSIndex::RowFilter keep{nullptr, &records};
  auto paths = [&] {
    std::vector<std::string> out;
    auto got = idx->SearchWithCoverage(Context::Background(), "alpha", 10, keep);
    EXPECT_TRUE(got) << got.error().Text();
    if (got) {
      for (const auto& f : got->files) out.push_back(f.Path);
    }
    return out;
  };
  struct Step {
    const char* write;  // a file indexed before the search, if any
    int64_t records_hold;
    std::vector<std::string> want;
    int ranked;  // searches the records ranked so far
  };
  // The third step writes a second file, so the index holds 2 rows against the records' 1 and
  // ranks by itself; the records' tally stays at 2. In the fourth step both hold 2 and the records
  // rank again. An index that kept its old count of 1 would fail the third step.
  const std::vector<Step> steps = {
      {nullptr, 1, {"/from/the/records.txt"}, 1},
      {nullptr, 1, {"/from/the/records.txt"}, 2},  // the kept count answers
      {"/d/alpha two.txt", 1, {"/d/alpha one.txt", "/d/alpha two.txt"}, 2},
      {nullptr, 2, {"/from/the/records.txt"}, 3},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.write) {
      const std::string name = std::string(s.write).substr(3);
      ASSERT_TRUE(idx->IndexFile(s.write, name, s.write, ".txt"));
    }
    records.rows = s.records_hold;
    auto got = paths();
    // Sorted because the step checks which files are found, not the order in which the two alpha
    // files rank.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, s.want) << i;
    EXPECT_EQ(records.ranked, s.ranked) << i;
  }
}

TEST(FTSIndexTest, ReadersAnswerBesideABusyWriter) {
  TempDir dir;
  const std::string path = (dir / "fts_index.db").string();
  auto idx = MustOpen(path);
  ASSERT_TRUE(idx->BatchIndexFiles({Row("/r/alpha"), Row("/r/beta")}));

  // Another connection holds the write lock of the file with uncommitted rows.
  auto other = Raw(path);
  // An immediate transaction takes the write lock at once instead of at its first write. In WAL
  // mode readers go on beside it and see the last committed state, so gamma must stay hidden until
  // the commit.
  auto tx = sqlite::Transaction::Begin(*other, sqlite::Transaction::Mode::kImmediate).value();
  ASSERT_TRUE(other->Exec("INSERT INTO files_fts(rowid, name, path, ext) VALUES (7, 'gamma', '/r/gamma', '')"));
  EXPECT_EQ(idx->GetCount().value(), 2);
  EXPECT_EQ(idx->SearchWithCoverage("alpha", 10)->paths.size(), 1u);
  EXPECT_TRUE(idx->SearchWithCoverage("gamma", 10)->paths.empty());
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(idx->GetCount().value(), 3);

  // The index's own writer is busy with a large batch: reads still answer, from the committed state.
  std::vector<FileRecord> big;
  for (int i = 0; i < 30000; ++i) big.push_back(Row(fmt::format("/big/file{}", i)));
  std::atomic<bool> writer_done{false};
  std::atomic<bool> writer_started{false};
  std::thread writer([&] {
    writer_started = true;
    EXPECT_TRUE(idx->BatchIndexFiles(big));
    writer_done = true;
  });
  while (!writer_started) std::this_thread::yield();
  int reads_during_write = 0;
  for (int i = 0; i < 20 && !writer_done; ++i) {
    auto n = idx->GetCount();
    ASSERT_TRUE(n) << n.error().Text();
    // The batch commits as one transaction, so a reader sees either the 3 rows from before or all
    // 30003. A number in between would mean it was committed in parts.
    EXPECT_TRUE(*n == 3 || *n == 30003);
    EXPECT_EQ(idx->SearchWithCoverage("alpha", 10)->paths.size(), 1u);
    // A read counts only if the writer is still unfinished after it. The batch is large so that at
    // least one read can fall inside the write.
    if (!writer_done) ++reads_during_write;
  }
  writer.join();
  EXPECT_GT(reads_during_write, 0);
  EXPECT_EQ(idx->GetCount().value(), 30003);
}

}  // namespace
}  // namespace pelora::storage

namespace pelora::storage {
namespace {

// The rows of file_chunks the main file holds by itself (its log left aside); -1 while a copy taken
// in the middle of a checkpoint does not read.
int64_t ChunkRowsInMainFile(const fs::path& dir) {
  // Copying the main file without its log shows just what a checkpoint has moved over. The
  // previous round's copy goes first, with its log, so that no old log is paired with the new
  // copy. The query also fails, and gives -1, while the table itself has not yet reached the main
  // file.
  std::error_code ec;
  fs::remove(dir / "alone.db", ec);
  fs::remove(dir / "alone.db-wal", ec);
  fs::copy_file(dir / "fts_index.db", dir / "alone.db", ec);
  if (ec) return -1;
  auto c = sqlite::Connection::Open((dir / "alone.db").string());
  if (!c) return -1;
  auto n = (*c)->QueryInt64("SELECT count(*) FROM file_chunks");
  return n ? n->value_or(0) : -1;
}

std::vector<foundation::ChunkRecord> Passages(int n, int round) {
  std::vector<foundation::ChunkRecord> out;
  for (int i = 0; i < n; ++i) {
    foundation::ChunkRecord r;
    r.ChunkIndex = i;
    // The prefix lets a search pick out one round, and the filler makes each passage large. Its
    // letter changes with both numbers, so a rewrite really differs: round 3, passage 25 gives 28
    // % 26 = 2, the letter c.
    r.Text = fmt::format("第{}轮 第{}段 ", round, i) + std::string(3000, static_cast<char>('a' + (i + round) % 26));
    r.Source = "text";
    out.push_back(std::move(r));
  }
  return out;
}

TEST(FTSIndexTest, TheLogIsCopiedBackAfterAWriteWithNoFurtherWrite) {
  TempDir dir;
  FTSIndexOptions o;
  o.checkpoint_pages = 64;
  auto idx = MustOpen((dir.path() / "fts_index.db").string(), o);
  ASSERT_TRUE(idx);
  // One write of about 100 pages: past the size, and the last one for a while.
  ASSERT_TRUE(idx->UpsertChunks("/a.txt", Passages(200, 0)));
  // The text alone is 200 * 3000 = 600000 bytes, about 73 pages of 8192 and so above the limit of
  // 64. No later write comes to trigger the copying, so the test polls until the rows show up in
  // the main file.
  EXPECT_TRUE(pelora::testing::Eventually([&] { return ChunkRowsInMainFile(dir.path()) == 200; }));
  ASSERT_TRUE(idx->Close());
  const fs::path wal = dir.path() / "fts_index.db-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST(FTSIndexTest, TheLogStaysBoundedUnderWritesWithoutPause) {
  TempDir dir;
  FTSIndexOptions o;
  o.checkpoint_pages = 64;
  const fs::path path = dir.path() / "fts_index.db";
  auto idx = MustOpen(path.string(), o);
  ASSERT_TRUE(idx);
  uintmax_t largest = 0;
  for (int round = 0; round < 60; ++round) {
    // Three paths take turns, so each is replaced 20 times and only the last round of each stays:
    // 3 * 200 = 600 chunks at the end. Round 59 falls on /f2.txt and must answer with exactly its
    // 200 passages.
    ASSERT_TRUE(idx->UpsertChunks(fmt::format("/f{}.txt", round % 3), Passages(200, round)));
    largest = std::max(largest, fs::file_size(fs::path(path.string() + "-wal")));
  }
  // Twice the size, and the transaction that crosses it, at most (a write is about 200 pages here).
  EXPECT_LE(largest, (2 * 64 + 2 * 260) * 8192u) << largest / 8192 << " pages";
  auto hits = idx->SearchChunks("第59轮", 500);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 200u);
  ASSERT_TRUE(idx->Close());
  auto again = MustOpen(path.string(), o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ChunkCount().value_or(0), 600);
}

}  // namespace
}  // namespace pelora::storage
