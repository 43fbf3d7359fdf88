// The in-memory file table against the store's own scan: a generated tree with Chinese and Latin
// names, deep folders, two drive styles, noise folders, upper case outside ASCII, records whose
// texts are not the ones derived from their paths, and tombstones; a few hundred generated queries
// with filters, every sort and several pages. Both paths must give the same totals and pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/context.h"
#include "runtime/heap_trim.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/sqlite.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_query.h"
#include "storage/repository/file_table.h"
#include "storage/repository/match_expression.h"
#include "storage/repository/search_repo.h"
#include "storage/repository/table_image.h"
#include "storage/repository/term_index.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using foundation::FileIndexRecord;
using foundation::FileInfo;
using foundation::SearchFilters;

FileIndexRecord record(const std::string& path, int64_t size, int64_t mtime, const std::string& type = "file") {
  FileIndexRecord r;
  r.Path = path;
  const auto cut = path.find_last_of("/\\");
  r.Name = cut == std::string::npos ? path : path.substr(cut + 1);
  r.LowerPath = text::ToLower(r.Path);
  r.LowerName = text::ToLower(r.Name);
  r.Size = size;
  r.ModifiedTime = mtime;
  r.CreatedTime = mtime - 5;
  r.FileType = type;
  if (type != "directory") r.Extension = text::ToLower(paths::Ext(r.Name));
  r.Drive = DriveOfPath(path);
  r.VolumeSerial = r.Drive.empty() ? "" : "1A2B3C4D";
  return r;
}

const std::vector<std::string> kWords = {"report", "Invoice", "roadmap", "team", "plan", "test", "data", "Budget",
                                         "notes", "thesis", "ÄRGER", "Straße", "İstanbul", "ΣΟΦΙΑ", "合同",
                                         "会议纪要", "季度报告", "年度", "总结", "旅行", "预算", "file", "c"};
const std::vector<std::string> kExts = {".pdf", ".docx", ".TXT", ".md", ".xlsx", ".csv", ".tmp", ".log", "", ".Jpg"};
const std::vector<std::string> kRoots = {"C:\\Users\\Bob", "D:\\Work", "/home/ann", "C:\\Users\\Bob\\AppData\\Local\\Temp",
                                         "/srv/数据", "C:\\$Recycle.Bin"};

// A tree of `n` files over a few hundred folders, seeded so every run is the same.
std::vector<FileIndexRecord> generateTree(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  std::vector<std::string> folders;
  for (int i = 0; i < 300; ++i) {
    std::string dir = pick(kRoots);
    const char sep = dir[0] == '/' ? '/' : '\\';
    const int depth = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < depth; ++d) dir += sep + pick(kWords) + (rng() % 3 == 0 ? std::to_string(rng() % 50) : "");
    folders.push_back(dir);
  }
  std::vector<FileIndexRecord> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string& dir = pick(folders);
    const char sep = dir[0] == '/' ? '/' : '\\';
    std::string name = pick(kWords);
    if (rng() % 2) name += (rng() % 2 ? "_" : " ") + pick(kWords);
    name += "-" + std::to_string(i);
    const bool is_dir = rng() % 20 == 0;
    if (!is_dir) name += pick(kExts);
    auto r = record(dir + sep + name, static_cast<int64_t>(rng() % 40) * 1000, 1700000000000 + (rng() % 500) * 60000,
                    is_dir ? "directory" : "file");
    // A few records whose stored texts are not the plain ones of their path.
    if (i % 97 == 0) r.Name = "Other " + r.Name;
    if (i % 89 == 0) r.LowerPath = text::ToLower(r.Path) + " extra";
    out.push_back(std::move(r));
  }
  return out;
}

class FileTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = std::make_unique<SearchRepo>(db_);
  }

  FileTable& table() { return repo_->Table(); }

  std::string imagePath() const { return (tmp_ / "file_table.img").string(); }
  // Closes the store (which writes the table's image when it keeps one) and opens it again with a
  // fresh repository keeping its image, with the term index when `terms`; the table is not loaded.
  void reopen(bool terms, bool keep_image = true) {
    repo_.reset();
    ASSERT_TRUE(db_->Close());
    db_.reset();
    auto db = DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = std::make_unique<SearchRepo>(db_);
    if (terms) repo_->EnableTermIndex();
    if (keep_image) repo_->KeepFileTableImage(imagePath());
  }

  void load() {
    repo_->StartFileTable();
    ASSERT_TRUE(table().WaitReady());
  }

  struct Case {
    std::string query;
    SearchFilters filters;
    std::string sort_by, sort_order;
    int64_t limit, offset;
  };

  // Both paths answer `c` the same. Counts the cases that found something and the pages that held rows.
  int found_ = 0, shown_ = 0;
  void expectSame(const Case& c) {
    auto want = repo_->SearchStore(Context::Background(), c.query, c.filters, c.sort_by, c.sort_order, c.limit, c.offset);
    ASSERT_TRUE(want);
    auto got = table().Search(Context::Background(), c.query, c.filters, c.sort_by, c.sort_order, c.limit, c.offset);
    ASSERT_TRUE(got.has_value()) << "table not ready";
    ASSERT_TRUE(*got);
    const std::string what = "query \"" + c.query + "\" sort " + c.sort_by + " " + c.sort_order + " offset " +
                             std::to_string(c.offset);
    EXPECT_EQ((*got)->total, want->total) << what;
    found_ += want->total > 0;
    shown_ += !want->files.empty();
    ASSERT_EQ((*got)->files.size(), want->files.size()) << what;
    for (size_t i = 0; i < want->files.size(); ++i) EXPECT_EQ((*got)->files[i], want->files[i]) << what << " row " << i;
  }

  // The live count and the row fetch agree with the store for `paths`.
  void expectSameRows(const std::vector<std::string>& paths) {
    auto count = table().LiveCount();
    ASSERT_TRUE(count.has_value());
    int64_t stored = 0;
    ASSERT_TRUE(repo_->Records().IterateAll([&](const FileIndexRecord&) {
      ++stored;
      return Ok();
    }));
    EXPECT_EQ(*count, stored);
    const RecordMap live = repo_->GetMany(paths);
    std::vector<FileInfo> want;
    for (const auto& p : paths)
      if (auto it = live.find(p); it != live.end()) want.push_back(ToFileInfo(it->second));
    auto got = table().Lookup(paths, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->files, want);
  }

  std::vector<Case> generateCases(const std::vector<FileIndexRecord>& tree, uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<std::string> queries = {"", "zzqxv", "无此文件名", "file", "file:", "c:", ":\\", "\\users\\bob", "/home",
                                        "report", "REPORT", "äRGER", "ärger", "straße", "i̇stanbul", "σοφια", "ΣΟΦΙΑ",
                                        "合同", "会议", "报告", ".pdf", "temp", "extra", "other", "-1", "数据/"};
    // Pieces of real paths and names: common, rare, across the folder and the name.
    for (int i = 0; i < 150; ++i) {
      const auto& r = tree[rng() % tree.size()];
      const std::string& src = rng() % 2 ? r.Path : r.Name;
      const size_t start = rng() % src.size();
      std::string piece = src.substr(start, 1 + rng() % 12);
      if (!text::IsValidUtf8(piece)) continue;
      queries.push_back(rng() % 3 == 0 ? text::ToLower(piece) : piece);
    }
    const std::vector<std::string> sorts = {"", "name", "size", "modified"};
    std::vector<Case> out;
    for (size_t i = 0; i < n; ++i) {
      Case c;
      c.query = queries[i < queries.size() ? i : rng() % queries.size()];
      switch (rng() % 6) {
        case 0: c.filters.FileTypes = {".pdf", ".TXT"}; break;
        case 1: c.filters.MinSize = 10000; c.filters.MaxSize = 30000; break;
        case 2: c.filters.DateFrom = 1700000000000 + 100 * 60000; c.filters.DateTo = 1700000000000 + 300 * 60000; break;
        case 3: c.filters.Drives = {"C:"}; break;
        default: break;
      }
      c.sort_by = sorts[rng() % sorts.size()];
      c.sort_order = rng() % 2 ? "asc" : "desc";
      c.limit = rng() % 5 == 0 ? 0 : 50;
      c.offset = std::vector<int64_t>{0, 0, 50, 3000}[rng() % 4];
      out.push_back(std::move(c));
    }
    return out;
  }

  testing::TempDir tmp_;
  std::shared_ptr<DB> db_;
  std::unique_ptr<SearchRepo> repo_;
};

TEST_F(FileTableTest, AnswersEveryGeneratedSearchAsTheStoreScanDoes) {
  auto tree = generateTree(20000, 7);
  ASSERT_TRUE(repo_->Records().BatchInsert(tree));
  // Tombstones and removed records are not live.
  for (size_t i = 0; i < tree.size(); i += 53) ASSERT_TRUE(repo_->Records().MarkDeleted(tree[i].Path));
  for (size_t i = 1; i < tree.size(); i += 71) ASSERT_TRUE(repo_->Records().Delete(tree[i].Path));
  load();
  for (const auto& c : generateCases(tree, 11, 300)) {
    SCOPED_TRACE(c.query);
    expectSame(c);
    if (HasFatalFailure()) return;
  }
  // The cases are not mostly empty: most find files and many show a page.
  EXPECT_GT(found_, 200);
  EXPECT_GT(shown_, 100);
  std::vector<std::string> paths;
  for (size_t i = 0; i < tree.size(); i += 7) paths.push_back(tree[i].Path);
  paths.push_back(tree[0].Path);  // asked twice
  paths.push_back("C:\\nowhere\\x.txt");
  expectSameRows(paths);
  // SearchRepo::Search now answers from the table with the same page.
  auto via_repo = repo_->Search(Context::Background(), "report", {}, "size", "asc", 20, 10);
  auto store = repo_->SearchStore(Context::Background(), "report", {}, "size", "asc", 20, 10);
  ASSERT_TRUE(via_repo && store);
  EXPECT_EQ(via_repo->files, store->files);
  EXPECT_EQ(via_repo->total, store->total);
}

TEST_F(FileTableTest, LiveChangesAreSeenByTheNextSearch) {
  auto tree = generateTree(3000, 3);
  ASSERT_TRUE(repo_->Records().BatchInsert(tree));
  load();
  const auto cases = generateCases(tree, 5, 40);
  auto expectAllSame = [&] {
    for (const auto& c : cases) expectSame(c);
    expectSameRows({tree[1].Path, tree[2].Path, "D:\\Work\\moved\\fresh report.pdf", tree[10].Path});
  };

  // Create, change in place, tombstone, delete.
  ASSERT_TRUE(repo_->Records().Set(record("D:\\Work\\moved\\fresh report.pdf", 123, 1700000009999)));
  auto changed = tree[2];
  changed.Size = 987654;
  changed.Name = "renamed in record";
  changed.LowerName = "renamed in record";
  ASSERT_TRUE(repo_->Records().Update(changed));
  ASSERT_TRUE(repo_->Records().MarkDeleted(tree[1].Path));
  ASSERT_TRUE(repo_->Records().Delete(tree[10].Path));
  auto found = table().Search(Context::Background(), "fresh report", {}, "", "", 10, 0);
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->total, 1);
  expectAllSame();

  // A rename (the old key removed, the new written) and a folder moved, both as one batch each.
  auto batch = db_->NewBatch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->Delete(FileKeyForRecord(tree[3])));
  auto renamed = record(tree[3].Path + ".renamed", 5, 1700000000001);
  ASSERT_TRUE(batch->Set(FileKeyForRecord(renamed), foundation::MarshalFileIndexRecord(renamed)));
  ASSERT_TRUE(batch->Commit(false));
  std::vector<FileIndexRecord> moved;
  const std::string from = tree[4].Path.substr(0, tree[4].Path.find_last_of("/\\"));
  auto move = db_->NewBatch();
  ASSERT_TRUE(move);
  for (const auto& r : tree) {
    if (r.Path.size() <= from.size() || !r.Path.starts_with(from) || (r.Path[from.size()] != '\\' && r.Path[from.size()] != '/'))
      continue;
    ASSERT_TRUE(move->Delete(FileKeyForRecord(r)));
    auto m = record("D:\\Work\\moved" + r.Path.substr(from.size()), r.Size, r.ModifiedTime);
    ASSERT_TRUE(move->Set(FileKeyForRecord(m), foundation::MarshalFileIndexRecord(m)));
  }
  ASSERT_TRUE(move->Commit(true));
  expectAllSame();

  // Everything removed.
  ASSERT_TRUE(repo_->Records().DeleteAll());
  EXPECT_EQ(table().LiveCount(), 0);
  expectAllSame();
}

// More volume serials than a row holds inline, names in mixed case inside and outside ASCII, texts
// that are not the path's own; then most rows removed, so the table compacts, and every text is
// still read back as the store holds it.
TEST_F(FileTableTest, RowsKeepTheirTextsThroughCompaction) {
  std::vector<FileIndexRecord> tree;
  const std::vector<std::string> names = {"Report", "ÄRGER", "plain", "ΣΟΦΙΑ Notes", "合同"};
  for (int i = 0; i < 70000; ++i) {
    auto r = record("/srv/Vol" + std::to_string(i % 7) + "/Sub/" + names[i % names.size()] + "-" + std::to_string(i) + ".PDF",
                    i, 1700000000000 + i);
    r.VolumeSerial = "V" + std::to_string(i);
    if (i % 11 == 0) r.Name = "Other " + r.Name;
    tree.push_back(std::move(r));
  }
  ASSERT_TRUE(repo_->Records().BatchInsert(tree));
  load();
  auto batch = db_->NewBatch();
  ASSERT_TRUE(batch);
  std::vector<std::string> kept;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (i % 20 == 3 || i >= 69000) {
      kept.push_back(tree[i].Path);
      continue;
    }
    ASSERT_TRUE(batch->Delete(FileKeyForRecord(tree[i])));
  }
  ASSERT_TRUE(batch->Commit(false));
  EXPECT_EQ(table().LiveCount(), static_cast<int64_t>(kept.size()));
  kept.push_back(tree[4].Path);  // removed
  expectSameRows(kept);
  for (const std::string q : {"", "report", "ärger", "ÄRGER", "σοφια", "other", "合同-69", "sub/", "vol3/sub/rep", ".pdf"})
    for (const std::string sort : {"name", "size"}) expectSame({q, {}, sort, "asc", 50, 0});
}

TEST_F(FileTableTest, WritesDuringTheLoadAreKeptAndSearchesWaitForTheStore) {
  auto tree = generateTree(20000, 9);
  ASSERT_TRUE(repo_->Records().BatchInsert(tree));
  // Not ready yet: the table answers nothing and the repository reads the store.
  EXPECT_FALSE(table().Search(Context::Background(), "report", {}, "", "", 10, 0).has_value());
  EXPECT_FALSE(table().LiveCount().has_value());
  repo_->StartFileTable();
  // Writes race the walk: half before it reaches them, half after.
  std::vector<FileIndexRecord> more;
  for (int i = 0; i < 400; ++i) more.push_back(record("/home/ann/late/report-" + std::to_string(i) + ".md", i, 1700000000000 + i));
  for (size_t i = 0; i < more.size(); i += 50) {
    ASSERT_TRUE(repo_->Records().BatchInsert({more.begin() + static_cast<long>(i), more.begin() + static_cast<long>(i + 50)}));
    ASSERT_TRUE(repo_->Records().MarkDeleted(tree[i * 7].Path));
  }
  ASSERT_TRUE(table().WaitReady());
  for (const auto& c : generateCases(tree, 13, 40)) expectSame(c);
  expectSame({"late/report", {}, "name", "asc", 50, 0});
}

TEST_F(FileTableTest, ClosingTheStoreFreesTheTable) {
  ASSERT_TRUE(repo_->Records().BatchInsert(generateTree(2000, 1)));
  load();
  EXPECT_GT(table().MemoryBytes(), 2000u * 40);
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(table().Ready());
  EXPECT_LT(table().MemoryBytes(), 1024u);
  EXPECT_FALSE(table().Search(Context::Background(), "", {}, "", "", 10, 0).has_value());
}

TEST_F(FileTableTest, ClosingDuringTheLoadStopsIt) {
  ASSERT_TRUE(repo_->Records().BatchInsert(generateTree(20000, 2)));
  repo_->StartFileTable();
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(table().WaitReady());
}

// ---- the image of the table ----

// Every way an image can be wrong for the store it meets: each is passed over, the table is walked
// from the store and answers as the store does.
TEST_F(FileTableTest, AStaleOrDamagedImageIsNeverUsed) {
  auto tree = generateTree(6000, 31);
  const auto flip = [](const std::string& path, double where) {
    std::string bytes = testing::ReadFile(path);
    ASSERT_GT(bytes.size(), 100u);
    bytes[static_cast<size_t>(static_cast<double>(bytes.size() - 1) * where)] ^= 0x20;
    testing::WriteFile(path, bytes);
  };
  struct Case {
    std::string name;
    std::function<void()> spoil;  // run with the image written and the store closed... or open again
  };
  const std::vector<Case> cases = {
      {"none spoiled", [] {}},
      {"a write after the image", [&] {
         // The store opened and written without keeping the image: the image's stamp is behind.
         reopen(false, false);
         ASSERT_TRUE(repo_->Records().Set(record("/home/ann/after the image.txt", 1, 1700000000000)));
       }},
      {"a removal after the image", [&] {
         reopen(false, false);
         ASSERT_TRUE(repo_->Records().Delete(tree[10].Path));
       }},
      {"a flipped byte in the body", [&] { flip(imagePath(), 0.6); }},
      {"a flipped byte in the header", [&] { flip(imagePath(), 0.0001); }},
      {"the last byte flipped", [&] { flip(imagePath(), 1.0); }},
      {"cut short", [&] {
         std::string bytes = testing::ReadFile(imagePath());
         testing::WriteFile(imagePath(), bytes.substr(0, bytes.size() / 2));
       }},
      {"empty", [&] { testing::WriteFile(imagePath(), ""); }},
      {"another store's image", [&] {
         // The same records written the same way into a store made afresh: the same sequence, not
         // the same store.
         testing::TempDir other;
         {
           auto db = DB::NewDB((other / "pebble.db").string());
           ASSERT_TRUE(db);
           std::shared_ptr<DB> odb = std::move(*db);
           SearchRepo orepo(odb);
           orepo.KeepFileTableImage((other / "file_table.img").string());
           ASSERT_TRUE(orepo.Records().BatchInsert(tree));
           ASSERT_TRUE(orepo.Records().Delete(tree[12].Path));
           orepo.StartFileTable();
           ASSERT_TRUE(orepo.Table().WaitReady());
           ASSERT_TRUE(odb->Close());
         }
         ASSERT_TRUE(std::filesystem::exists(other / "file_table.img"));
         std::filesystem::copy_file(other / "file_table.img", imagePath(),
                                    std::filesystem::copy_options::overwrite_existing);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_ / "pebble.db");
    std::filesystem::remove(imagePath());
    reopen(false);
    ASSERT_TRUE(repo_->Records().BatchInsert(tree));
    ASSERT_TRUE(repo_->Records().MarkDeleted(tree[12].Path));
    load();
    reopen(false);  // writes the image
    ASSERT_TRUE(std::filesystem::exists(imagePath()));
    c.spoil();
    if (HasFatalFailure()) return;
    reopen(false);
    load();
    // Read once: the start that found it removed it.
    EXPECT_FALSE(std::filesystem::exists(imagePath()));
    EXPECT_EQ(table().FromImage(), c.name == "none spoiled");
    std::vector<std::string> paths = {"/home/ann/after the image.txt", tree[10].Path, tree[12].Path};
    for (size_t i = 0; i < tree.size(); i += 13) paths.push_back(tree[i].Path);
    expectSameRows(paths);
    for (const auto& q : generateCases(tree, 33, 30)) expectSame(q);
    expectSame({"after the image", {}, "name", "asc", 50, 0});
    if (HasFatalFailure()) return;
  }
}

// The count a status call reads is there as soon as the load has started from an image: it does not
// wait for the table, nor for a count of the store. The image on disk is a fraction of the table.
TEST_F(FileTableTest, AStartFromAnImageCountsTheFilesAtOnce) {
  auto tree = generateTree(30000, 41);
  ASSERT_TRUE(repo_->Records().BatchInsert(tree));
  reopen(false);
  load();
  const size_t held = table().MemoryBytes();
  reopen(false);
  // The image is compressed: it takes a fraction of the room the table holds in memory.
  EXPECT_LT(std::filesystem::file_size(imagePath()) * 2, held);
  repo_->StartFileTable();
  EXPECT_EQ(repo_->GetFileCount().value_or(-1), static_cast<int64_t>(tree.size()));
  EXPECT_EQ(table().LiveCount(), static_cast<int64_t>(tree.size()));
  ASSERT_TRUE(table().WaitReady());
  EXPECT_TRUE(table().FromImage());
  EXPECT_EQ(table().LiveCount(), static_cast<int64_t>(tree.size()));
}

// ---- the ranked step against FTS5 itself ----

struct Scored {
  int64_t rowid;
  double rank;
  std::string path, name, ext;  // the row's columns (name: the index's name column)
};

// FTS5's own answer: every matching row with its bm25 rank, best first (ties in FTS5's order).
// nullopt when FTS5 rejects the expression.
std::optional<std::vector<Scored>> fts5Ranked(sqlite::Connection& conn, const std::string& expression) {
  auto st = conn.Prepare(
      "SELECT rowid, bm25(files_fts, 10.0, 2.0, 0.5), path, name, ext FROM files_fts WHERE files_fts MATCH ? "
      "ORDER BY bm25(files_fts, 10.0, 2.0, 0.5)");
  if (!st || !st->Bind(1, expression)) return std::nullopt;
  std::vector<Scored> out;
  while (true) {
    auto row = st->Step();
    if (!row) return std::nullopt;
    if (!*row) break;
    out.push_back({st->ColumnInt64(0), st->ColumnDouble(1), st->ColumnText(2), st->ColumnText(3), st->ColumnText(4)});
  }
  return out;
}

// The expressions the full-text step sends for generated queries over `tree` (its first form, the
// whole-query form for Han, the OR fallback), and a few written in FTS5's own syntax.
std::vector<std::string> rankedExpressions(const std::vector<FileIndexRecord>& tree, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> queries = {"report", "rep", "team plan", "test data notes", "合同", "会议纪要", "季度报告",
                                      "年度 总结", "年度总结", "预算 report", "zzqxv", "无此文件名", "ärger", "straße",
                                      "ΣΟΦΙΑ", "istanbul", "c", "data-1", "a.b", "OR", "report_plan", "pdf", "1",
                                      "budget notes thesis", "旅行 预算 合同", "file", "echo", "report zzqxv",
                                      "echo 合同 年度", "zzqxv 无此"};
  for (int i = 0; i < 120; ++i) {
    const auto& r = tree[rng() % tree.size()];
    const auto words = TokenizeToSlice(r.Name);
    if (words.empty()) continue;
    std::string q = words[rng() % words.size()];
    if (rng() % 3 == 0) q = q.substr(0, std::max<size_t>(1, q.size() / 2));
    if (rng() % 2) q += " " + words[rng() % words.size()];
    if (text::IsValidUtf8(q)) queries.push_back(q);
  }
  std::vector<std::string> expressions = {"\"team plan\"",      "report NOT plan", "(notes OR thesis) AND data*",
                                          "\"report\" \"plan\"*", "report AND (合同* OR 预算*)", "\"echo echo\"",
                                          "\"budget report\"*",  "\"plan 1\"*",
                                          // A rare side and a common one, in both orders; sides that
                                          // match apart but never together; an AND that matches
                                          // nowhere beside an OR branch that does; NOT inside OR.
                                          "echo* AND report*", "report* AND echo", "echo AND 合同*",
                                          "(zzqxv* AND report*) OR plan*", "(echo AND 合同*) OR (预算* NOT report)",
                                          "(report NOT plan) OR 合同*", "report* AND plan* AND notes* AND data*",
                                          "((年* AND 度*) OR 总结*) NOT (echo OR zzqxv)"};
  // A long OR of prefixes: more phrases than one machine word holds.
  std::string many;
  for (const char* w : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q",
                        "r", "s", "t", "u", "v", "w", "x", "y", "z", "0", "1", "2", "3", "4", "5", "6", "7",
                        "8", "9", "合", "同", "年", "度", "报", "告", "季", "旅", "行", "预", "算", "会", "议",
                        "纪", "要", "总", "结", "文", "件", "名", "此", "无", "ab", "re", "pl", "no", "te",
                        "da", "bu", "th"}) {
    if (!many.empty()) many += " OR ";
    many += std::string(w) + "*";
  }
  expressions.push_back(many);
  for (const auto& q : queries) {
    expressions.push_back(buildFTSQuery(q));
    expressions.push_back(escapeFTS(q) + "*");
    const auto units = charFallbackUnits(q);
    if (units.size() >= 2) expressions.push_back(buildORPrefixQuery(units));
  }
  return expressions;
}

class RankedTest : public FileTableTest {
 protected:
  // Writes `rows` to the store and their full-text rows (for those marked FTSIndexed) to files_fts.
  void write(const std::vector<FileIndexRecord>& rows) {
    ASSERT_TRUE(repo_->Records().BatchInsert(rows));
    std::vector<FileRecord> fts_rows;
    for (const auto& r : rows)
      if (r.FTSIndexed) fts_rows.push_back({r.Path, FTSNameColumn(r.Name), r.Path, r.Extension});
    ASSERT_TRUE(fts_->BatchIndexFiles(fts_rows));
  }
  void remove(const std::vector<FileIndexRecord>& rows) {
    auto batch = db_->NewBatch();
    ASSERT_TRUE(batch);
    std::vector<std::string> paths;
    for (const auto& r : rows) {
      ASSERT_TRUE(batch->Delete(FileKeyForRecord(r)));
      paths.push_back(r.Path);
    }
    ASSERT_TRUE(batch->Commit(false));
    ASSERT_TRUE(fts_->BatchDeleteFiles(paths));
  }
  void open() {
    auto fts = FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
    ASSERT_TRUE(fts);
    fts_ = std::move(*fts);
  }

  // Loads `tree` and checks, for a few expressions matching most of it, every page against the
  // whole order; `many_ties`: most rows of the word tie with others.
  void expectBestPagesOfWholeOrder(const std::vector<FileIndexRecord>& tree, bool many_ties,
                                   const std::vector<std::string>& expressions = {
                                       "report", "report*", "rep*", "report OR plan", "report AND data*",
                                       "report NOT plan", "\"report plan\"*", "report* OR 合同*"}) {
    open();
    write(tree);
    repo_->EnableTermIndex();
    load();
    sqlite::OpenOptions ro;
    ro.read_only = true;
    auto conn = sqlite::Connection::Open((tmp_ / "fts_index.db").string(), ro);
    ASSERT_TRUE(conn);
    SearchFilters noise, pdf;
    pdf.FileTypes = {".pdf", ".TXT"};
    for (const std::string& e : expressions) {
      SCOPED_TRACE(e);
      const auto want = fts5Ranked(**conn, e);
      ASSERT_TRUE(want);
      const auto whole = table().Ranked(Context::Background(), e, 0);
      ASSERT_TRUE(whole && *whole);
      const auto& w = **whole;
      ASSERT_EQ(w.rowids.size(), want->size());
      for (size_t i = 0; i < w.rowids.size(); ++i)
        ASSERT_NEAR(w.ranks[i], (*want)[i].rank, 1e-9 * std::max(1.0, std::abs((*want)[i].rank))) << i;
      size_t ties = 0;
      for (size_t i = 1; i < w.rowids.size(); ++i) {
        if (w.ranks[i] != w.ranks[i - 1]) continue;
        ++ties;
        ASSERT_LT(w.rowids[i - 1], w.rowids[i]);
      }
      if (e == expressions.front()) {
        EXPECT_GT(w.rowids.size(), tree.size() / 2);
        if (many_ties) {
          EXPECT_GT(ties, w.rowids.size() / 2);
        }
      }
      // The whole order with each filter: the whole order's rows whose records the filter keeps.
      const RecordMap live = repo_->GetMany(w.paths);
      const std::vector<const SearchFilters*> each = {nullptr, &noise, &pdf};
      for (const SearchFilters* f : each) {
        std::vector<int64_t> order;
        for (size_t i = 0; i < w.rowids.size(); ++i) {
          const auto it = live.find(w.paths[i]);
          ASSERT_NE(it, live.end());
          if (!f || FilterFileRecord(it->second, *f)) order.push_back(w.rowids[i]);
        }
        for (const int page : {50, 200}) {
          for (const int offset : {0, 50, 350, 1000}) {
            const int limit = offset + page;
            const auto got = table().Ranked(Context::Background(), e, limit, nullptr, f);
            ASSERT_TRUE(got && *got);
            const auto& g = **got;
            ASSERT_EQ(g.rowids.size(), std::min<size_t>(static_cast<size_t>(limit), order.size()))
                << "page " << page << " offset " << offset;
            for (size_t i = static_cast<size_t>(offset); i < g.rowids.size(); ++i)
              ASSERT_EQ(g.rowids[i], order[i]) << "page " << page << " offset " << offset << " row " << i;
            EXPECT_EQ(g.matched, w.matched);
          }
        }
      }
    }
  }

  // For each expression, the best `limit` rows (with each filter, and without) are the first
  // `limit` of the whole order that the filter keeps, with their ranks; the count of matches is the
  // whole order's.
  void expectBestRowsHeadTheWholeOrder(const std::vector<std::string>& expressions,
                                       const std::vector<int>& limits) {
    SearchFilters noise, pdf, small;
    pdf.FileTypes = {".pdf", ".TXT"};
    small.MaxSize = 9000;
    for (const auto& e : expressions) {
      SCOPED_TRACE(e);
      const auto whole = table().Ranked(Context::Background(), e, 0);
      ASSERT_TRUE(whole && *whole);
      const auto& w = **whole;
      const RecordMap live = repo_->GetMany(w.paths);
      const std::vector<const SearchFilters*> each = {nullptr, &noise, &pdf, &small};
      for (const SearchFilters* f : each) {
        std::vector<size_t> order;  // places in the whole order
        for (size_t i = 0; i < w.rowids.size(); ++i) {
          const auto it = live.find(w.paths[i]);
          ASSERT_NE(it, live.end());
          if (!f || FilterFileRecord(it->second, *f)) order.push_back(i);
        }
        for (const int limit : limits) {
          const auto got = table().Ranked(Context::Background(), e, limit, nullptr, f);
          ASSERT_TRUE(got && *got);
          const auto& g = **got;
          ASSERT_EQ(g.rowids.size(), std::min<size_t>(static_cast<size_t>(limit), order.size())) << "limit " << limit;
          for (size_t i = 0; i < g.rowids.size(); ++i) {
            ASSERT_EQ(g.rowids[i], w.rowids[order[i]]) << "limit " << limit << " row " << i;
            ASSERT_EQ(g.ranks[i], w.ranks[order[i]]) << "limit " << limit << " row " << i;
          }
          EXPECT_EQ(g.matched, w.matched);
        }
      }
    }
  }

  // The table's ranked rows for each expression against FTS5's own, with and without a limit.
  void expectSameRanks(const std::vector<std::string>& expressions) {
    sqlite::OpenOptions ro;
    ro.read_only = true;
    auto conn = sqlite::Connection::Open((tmp_ / "fts_index.db").string(), ro);
    ASSERT_TRUE(conn);
    EXPECT_EQ(table().IndexedCount(), fts_->GetCount().value_or(-1));
    // Coverage terms (single and several tokens, Han and Latin, one in no row) and the rows FTS5
    // matches for each as a prefix query.
    const std::vector<std::string> cover = {"合", "同", "report", "年度", "echo", "zzqxv", "data-1", "pl"};
    std::vector<std::set<int64_t>> cover_rows;
    for (const auto& t : cover) {
      const auto rows = fts5Ranked(**conn, escapeFTS(t) + "*");
      ASSERT_TRUE(rows) << t;
      cover_rows.emplace_back();
      for (const auto& r : *rows) cover_rows.back().insert(r.rowid);
    }
    auto coverageOf = [&](int64_t rowid) {
      int n = 0;
      for (const auto& rows : cover_rows) n += rows.contains(rowid);
      return n;
    };
    int answered = 0, nonempty = 0;
    for (const auto& e : expressions) {
      SCOPED_TRACE(e);
      const auto want = fts5Ranked(**conn, e);
      const auto got = table().Ranked(Context::Background(), e, 0);
      if (!want) {
        EXPECT_FALSE(got.has_value()) << "FTS5 rejects it; the table must leave it to FTS5";
        continue;
      }
      if (!got) continue;  // a form the table leaves to FTS5
      ASSERT_TRUE(*got);
      ++answered;
      nonempty += !want->empty();
      const auto& g = **got;
      ASSERT_EQ(g.rowids.size(), want->size());
      EXPECT_EQ(g.matched, static_cast<int64_t>(want->size()));
      std::unordered_map<int64_t, const Scored*> ranks;
      for (const auto& w : *want) ranks.emplace(w.rowid, &w);
      ASSERT_EQ(g.paths.size(), g.rowids.size());
      ASSERT_EQ(g.names.size(), g.rowids.size());
      ASSERT_EQ(g.exts.size(), g.rowids.size());
      for (size_t i = 0; i < g.rowids.size(); ++i) {
        auto it = ranks.find(g.rowids[i]);
        ASSERT_NE(it, ranks.end()) << g.paths[i];
        EXPECT_NEAR(g.ranks[i], it->second->rank, 1e-9 * std::max(1.0, std::abs(it->second->rank))) << g.paths[i];
        // The row's texts as the index holds them: the path put together from its folder pieces.
        EXPECT_EQ(g.paths[i], it->second->path);
        EXPECT_EQ(FTSNameColumn(g.names[i]), it->second->name) << g.paths[i];
        EXPECT_EQ(g.exts[i], it->second->ext) << g.paths[i];
        // The same order as FTS5's: by rank; rows of equal rank are the one place the orders may
        // differ (FTS5 leaves it open, the table puts them in ascending row id).
        EXPECT_NEAR(g.ranks[i], (*want)[i].rank, 1e-9 * std::max(1.0, std::abs((*want)[i].rank)));
        if (i > 0 && g.ranks[i] == g.ranks[i - 1]) {
          EXPECT_LT(g.rowids[i - 1], g.rowids[i]);
        }
      }
      // A limit keeps the best rows.
      const auto top = table().Ranked(Context::Background(), e, 25);
      ASSERT_TRUE(top && *top);
      ASSERT_EQ((*top)->rowids.size(), std::min<size_t>(25, g.rowids.size()));
      for (size_t i = 0; i < (*top)->rowids.size(); ++i) EXPECT_EQ((*top)->rowids[i], g.rowids[i]);
      // So it does with coverage, which then comes from what scoring the best alone kept.
      const auto top_covered = table().Ranked(Context::Background(), e, 25, nullptr, nullptr, &cover);
      ASSERT_TRUE(top_covered && *top_covered);
      ASSERT_TRUE((*top_covered)->coverage.has_value());
      ASSERT_EQ((*top_covered)->coverage->size(), (*top)->rowids.size());
      for (size_t i = 0; i < (*top)->rowids.size(); ++i) {
        EXPECT_EQ((*top_covered)->rowids[i], g.rowids[i]);
        EXPECT_EQ((*(*top_covered)->coverage)[i], coverageOf(g.rowids[i])) << g.paths[i];
      }
      // Coverage counted while ranking equals the terms' own prefix queries; a term FTS5 would
      // reject leaves every row without it.
      const auto covered = table().Ranked(Context::Background(), e, 0, nullptr, nullptr, &cover);
      ASSERT_TRUE(covered && *covered);
      ASSERT_TRUE((*covered)->coverage.has_value());
      ASSERT_EQ((*covered)->coverage->size(), g.rowids.size());
      for (size_t i = 0; i < g.rowids.size(); ++i) {
        EXPECT_EQ((*covered)->rowids[i], g.rowids[i]);
        EXPECT_EQ((*(*covered)->coverage)[i], coverageOf(g.rowids[i])) << g.paths[i];
      }
      const std::vector<std::string> rejected = {"report", ""};
      const auto uncovered = table().Ranked(Context::Background(), e, 5, nullptr, nullptr, &rejected);
      ASSERT_TRUE(uncovered && *uncovered);
      EXPECT_FALSE((*uncovered)->coverage.has_value());
      // A filter sees the rows in rank order, and only the rows it keeps count toward the limit.
      size_t seen = 0;
      bool in_order = true;
      const FileTable::PathFilter odd = [&](const std::vector<std::string>& paths, std::vector<uint8_t>& keep) {
        for (size_t i = 0; i < paths.size(); ++i, ++seen) {
          in_order = in_order && paths[i] == g.paths[seen];
          keep[i] = seen % 2;
        }
      };
      const auto kept = table().Ranked(Context::Background(), e, 40, &odd, nullptr, &cover);
      ASSERT_TRUE(kept && *kept);
      EXPECT_TRUE(in_order);
      ASSERT_EQ((*kept)->paths.size(), std::min<size_t>(40, g.paths.size() / 2));
      ASSERT_TRUE((*kept)->coverage && (*kept)->coverage->size() == (*kept)->paths.size());
      for (size_t i = 0; i < (*kept)->paths.size(); ++i) {
        EXPECT_EQ((*kept)->paths[i], g.paths[2 * i + 1]);
        EXPECT_EQ((*(*kept)->coverage)[i], coverageOf(g.rowids[2 * i + 1]));
      }
      EXPECT_EQ((*kept)->matched, g.matched);
      // Filters tested row by row keep what the store's own filter keeps of the ranked rows, in rank
      // order and with the store's files; only kept rows count toward the limit.
      // Two filters an expression, in turn; the store is read only as far down the ranked rows as
      // the pages asked need.
      const bool whole = g.paths.size() <= 1500;
      const auto& all_filters = rowFilters();
      const std::vector<SearchFilters> filters = {all_filters[turn_ % all_filters.size()],
                                                  all_filters[(turn_ + 3) % all_filters.size()]};
      ++turn_;
      std::vector<std::vector<FileInfo>> want_files(filters.size());
      std::vector<std::vector<int64_t>> want_ids(filters.size());
      auto enough = [&] {
        return !whole && std::all_of(want_files.begin(), want_files.end(), [](const auto& w) { return w.size() >= 40; });
      };
      for (size_t at = 0; at < g.paths.size() && !enough(); at += 512) {
        const std::vector<std::string> part(g.paths.begin() + static_cast<std::ptrdiff_t>(at),
                                            g.paths.begin() + static_cast<std::ptrdiff_t>(std::min(at + 512, g.paths.size())));
        const RecordMap live = repo_->GetMany(part);
        for (size_t k = 0; k < filters.size(); ++k) {
          for (size_t i = 0; i < part.size(); ++i) {
            auto it = live.find(part[i]);
            if (it == live.end() || !FilterFileRecord(it->second, filters[k])) continue;
            want_files[k].push_back(ToFileInfo(it->second));
            want_ids[k].push_back(g.rowids[at + i]);
          }
        }
      }
      for (size_t k = 0; k < filters.size(); ++k) {
        const SearchFilters& f = filters[k];
        for (const int limit : {0, 40}) {
          if (limit == 0 && !whole) continue;
          const auto filtered = table().Ranked(Context::Background(), e, limit, nullptr, &f, &cover);
          ASSERT_TRUE(filtered && *filtered);
          const auto& r = **filtered;
          const size_t n = limit > 0 ? std::min<size_t>(static_cast<size_t>(limit), want_files[k].size())
                                     : want_files[k].size();
          ASSERT_EQ(r.files.size(), n) << "filter " << k << " limit " << limit;
          // The files carry the paths, names and extensions: they are not handed out twice.
          EXPECT_TRUE(r.paths.empty() && r.names.empty() && r.exts.empty());
          ASSERT_EQ(r.rowids.size(), n);
          for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(r.files[i], want_files[k][i]) << "filter " << k << " row " << i;
            EXPECT_EQ(r.rowids[i], want_ids[k][i]);
            ASSERT_TRUE(r.coverage && r.coverage->size() == n);
            EXPECT_EQ((*r.coverage)[i], coverageOf(want_ids[k][i]));
          }
          EXPECT_EQ(r.matched, g.matched);
          filtered_rows_ += n;
        }
      }
    }
    // The generated forms are answered by the table, not left to FTS5, and most find rows.
    EXPECT_GT(answered, static_cast<int>(expressions.size() * 8 / 10));
    EXPECT_GT(nonempty, answered / 2);
    EXPECT_GT(filtered_rows_, 0u);
  }

  // Filters of every kind the table tests per row; the empty one keeps all but noise.
  static const std::vector<SearchFilters>& rowFilters() {
    static const std::vector<SearchFilters> filters = [] {
      std::vector<SearchFilters> out(7);
      out[1].FileTypes = {".pdf", ".TXT"};
      out[2].FileTypes = {".JPG"};
      out[3].MinSize = 10000;
      out[3].MaxSize = 30000;
      out[4].DateFrom = 1700000000000 + 100 * 60000;
      out[4].DateTo = 1700000000000 + 300 * 60000;
      out[5].Drives = {"C:"};
      out[6].FileTypes = {".pdf", ".docx", ""};
      out[6].MinSize = 5000;
      out[6].DateTo = 1700000000000 + 250 * 60000;
      return out;
    }();
    return filters;
  }

  size_t filtered_rows_ = 0, turn_ = 0;
  std::shared_ptr<FTSIndex> fts_;
};

TEST_F(RankedTest, RanksEveryGeneratedExpressionAsFTS5Does) {
  auto tree = generateTree(20000, 21);
  for (auto& r : tree) r.FTSIndexed = true;
  // A few records not in the full-text index: the table leaves them out of the ranked step too.
  for (size_t i = 0; i < tree.size(); i += 101) tree[i].FTSIndexed = false;
  // Names and folders that repeat a word more often than a posting counts.
  for (int i = 0; i < 5; ++i) {
    auto r = record("/srv/echo/echo/echo echo/" + std::string(static_cast<size_t>(6 + i), 'x') + " echo echo echo echo" +
                        std::string(static_cast<size_t>(i) * 5, ' ') + " echo echo echo echo.echo",
                    1, 1700000000000);
    r.FTSIndexed = true;
    tree.push_back(std::move(r));
  }
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  expectSameRanks(rankedExpressions(tree, 3));
}

// A first index feeds a table loaded over an empty store: meanwhile rows answer and the ranked step
// is left to files_fts; once fed, it ranks every row as FTS5 does, with no fold-in along the way.
TEST_F(RankedTest, AFedTableRanksAsFTS5DoesOnceTheFeedingEnds) {
  auto tree = generateTree(12000, 27);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 61) tree[i].FTSIndexed = false;
  open();
  repo_->EnableTermIndex();
  load();
  table().BeginFeeding();
  for (size_t at = 0; at < tree.size(); at += 500)
    write(std::vector<FileIndexRecord>(tree.begin() + static_cast<std::ptrdiff_t>(at),
                                       tree.begin() + static_cast<std::ptrdiff_t>(std::min(tree.size(), at + 500))));
  EXPECT_EQ(table().LiveCount(), static_cast<int64_t>(tree.size()));
  EXPECT_FALSE(table().IndexedCount().has_value());
  EXPECT_FALSE(table().Ranked(Context::Background(), "report*", 10).has_value());
  std::vector<std::string> some;
  for (size_t i = 0; i < tree.size(); i += 997) some.push_back(tree[i].Path);
  expectSameRows(some);
  table().EndFeeding();
  int64_t indexed = 0;
  for (const auto& r : tree) indexed += r.FTSIndexed ? 1 : 0;
  EXPECT_EQ(table().IndexedCount(), indexed);
  expectSameRanks(rankedExpressions(tree, 5));
}

// Rows written after the table's load and before a feeding begins rank as FTS5 ranks them once the
// feeding ends, beside the fed ones.
TEST_F(RankedTest, RowsWrittenBeforeTheFeedingRankOnceItEnds) {
  auto tree = generateTree(6000, 29);
  for (auto& r : tree) r.FTSIndexed = true;
  open();
  repo_->EnableTermIndex();
  load();
  const auto at = [&](size_t i) { return tree.begin() + static_cast<std::ptrdiff_t>(std::min(tree.size(), i)); };
  write(std::vector<FileIndexRecord>(at(0), at(400)));
  table().BeginFeeding();
  for (size_t i = 400; i < tree.size(); i += 500) write(std::vector<FileIndexRecord>(at(i), at(i + 500)));
  table().EndFeeding();
  EXPECT_EQ(table().IndexedCount(), static_cast<int64_t>(tree.size()));
  expectSameRanks(rankedExpressions(std::vector<FileIndexRecord>(at(0), at(400)), 7));
}

// Batches made ready ahead of their insert (IndexRepo::Prepare) store the same keys and values and
// give the same table as plain inserts: fed and live, over tombstones, with a tombstone in a batch,
// made ready before the table was, and one made ready for other records.
TEST_F(RankedTest, BatchesPreparedAheadStoreAndRankAsPlainOnes) {
  auto tree = generateTree(9000, 31);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 43) tree[i].FTSIndexed = false;
  for (size_t i = 7; i < tree.size(); i += 211) tree[i].Deleted = true;
  auto twin_opened = DB::NewDB((tmp_ / "twin.db").string());
  ASSERT_TRUE(twin_opened);
  std::shared_ptr<DB> twin_db = std::move(*twin_opened);
  IndexRepo twin(twin_db);
  // Tombstones the bulk inserts must leave in place, in both stores.
  std::vector<FileIndexRecord> gone;
  for (size_t i = 3; i < tree.size(); i += 97) {
    auto r = tree[i];
    r.Deleted = true;
    r.DeletedAt = 9;
    gone.push_back(std::move(r));
  }
  ASSERT_TRUE(repo_->Records().BatchInsert(gone));
  ASSERT_TRUE(twin.BatchInsert(gone));
  open();
  repo_->EnableTermIndex();
  std::vector<FileIndexRecord> early(tree.end() - 500, tree.end());
  PreparedInsert before_ready = repo_->Records().Prepare(early);
  load();
  auto batches = [&](size_t from, size_t to, const std::function<void(std::vector<FileIndexRecord>&)>& each) {
    for (size_t at = from; at < to; at += 500) {
      std::vector<FileIndexRecord> rows(tree.begin() + static_cast<std::ptrdiff_t>(at),
                                        tree.begin() + static_cast<std::ptrdiff_t>(std::min(to, at + 500)));
      each(rows);
    }
  };
  auto insert = [&](std::vector<FileIndexRecord>& rows, PreparedInsert* ahead) {
    std::vector<uint8_t> stored, twin_stored;
    ASSERT_TRUE(repo_->Records().BatchInsert(rows, &stored, false, ahead));
    ASSERT_TRUE(twin.BatchInsert(rows, &twin_stored));
    EXPECT_EQ(stored, twin_stored);
    std::vector<FileRecord> fts_rows;
    for (size_t i = 0; i < rows.size(); ++i)
      if (stored[i] && rows[i].FTSIndexed && !rows[i].Deleted)
        fts_rows.push_back({rows[i].Path, FTSNameColumn(rows[i].Name), rows[i].Path, rows[i].Extension});
    ASSERT_TRUE(fts_->BatchIndexFiles(fts_rows));
  };
  table().BeginFeeding();
  batches(0, 6000, [&](std::vector<FileIndexRecord>& rows) {
    PreparedInsert p = repo_->Records().Prepare(rows);
    insert(rows, &p);
  });
  table().EndFeeding();
  bool other_one = false;
  batches(6000, tree.size() - 500, [&](std::vector<FileIndexRecord>& rows) {
    // Every other batch goes in with what was made ready for another vector: it is passed over.
    std::vector<FileIndexRecord> other = rows;
    other_one = !other_one;
    PreparedInsert p = repo_->Records().Prepare(other_one ? other : rows);
    insert(rows, &p);
  });
  insert(early, &before_ready);

  auto contents = [](DB& db) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = db.NewIter(FileFamilyWalk());
    EXPECT_TRUE(it);
    for (it->First(); it->Valid(); it->Next()) out.emplace_back(std::string(it->Key()), std::string(it->Value()));
    return out;
  };
  const auto mine = contents(*db_), theirs = contents(*twin_db);
  EXPECT_EQ(mine.size(), tree.size());
  EXPECT_TRUE(mine == theirs);
  std::vector<std::string> paths;
  for (size_t i = 0; i < tree.size(); i += 13) paths.push_back(tree[i].Path);
  expectSameRows(paths);
  for (const auto& c : generateCases(tree, 17, 60)) {
    SCOPED_TRACE(c.query);
    expectSame(c);
    if (HasFatalFailure()) return;
  }
  expectSameRanks(rankedExpressions(tree, 9));
}

// The body of the table image at `path` as written (after its header), decompressed.
std::string imageBody(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  ImageReader in(fd, static_cast<uint64_t>(std::filesystem::file_size(path)));
  const auto header = ReadImageHeader(in);
  EXPECT_TRUE(header) << path;
  std::string body(header ? header->body_bytes : 0, '\0');
  EXPECT_TRUE(in.Bytes(body.data(), body.size())) << path;
  ::close(fd);
  return body;
}

// A feeding's writes number their rows' words after the table's lock. Fed in the order of their
// keys by one writer (prepared batches and plain ones, tombstones among them), the table comes out
// exactly as the load's walk makes it from the same store: the images' bodies are the same bytes.
TEST_F(RankedTest, AFedTableIsTheTableALoadMakesFromTheSameStore) {
  auto tree = generateTree(7000, 33);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 37) tree[i].FTSIndexed = false;
  for (size_t i = 11; i < tree.size(); i += 173) tree[i].Deleted = true;
  std::sort(tree.begin(), tree.end(),
            [](const FileIndexRecord& a, const FileIndexRecord& b) { return FileKeyForRecord(a) < FileKeyForRecord(b); });
  const auto twin_dir = tmp_ / "twin";
  std::filesystem::create_directories(twin_dir);
  {
    auto opened = DB::NewDB((twin_dir / "pebble.db").string());
    ASSERT_TRUE(opened);
    std::shared_ptr<DB> twin_db = std::move(*opened);
    auto twin = std::make_unique<SearchRepo>(twin_db);
    twin->EnableTermIndex();
    twin->KeepFileTableImage((twin_dir / "file_table.img").string());
    ASSERT_TRUE(twin->Records().BatchInsert(tree));
    twin->StartFileTable();
    ASSERT_TRUE(twin->Table().WaitReady());
    twin.reset();
    ASSERT_TRUE(twin_db->Close());
  }
  open();
  repo_->EnableTermIndex();
  repo_->KeepFileTableImage(imagePath());
  load();
  table().BeginFeeding();
  bool prepared = false;
  for (size_t at = 0; at < tree.size(); at += 500) {
    std::vector<FileIndexRecord> rows(tree.begin() + static_cast<std::ptrdiff_t>(at),
                                      tree.begin() + static_cast<std::ptrdiff_t>(std::min(tree.size(), at + 500)));
    prepared = !prepared;
    PreparedInsert p = repo_->Records().Prepare(rows);
    ASSERT_TRUE(repo_->Records().BatchInsert(rows, nullptr, false, prepared ? &p : nullptr));
  }
  table().EndFeeding();
  int64_t indexed = 0;
  for (const auto& r : tree) indexed += r.FTSIndexed && !r.Deleted ? 1 : 0;
  EXPECT_EQ(table().IndexedCount(), indexed);
  reopen(true);
  const std::string fed = imageBody(imagePath()), walked = imageBody((twin_dir / "file_table.img").string());
  EXPECT_GT(fed.size(), 100000u);
  EXPECT_EQ(fed.size(), walked.size());
  EXPECT_TRUE(fed == walked);
}

// Four writers feed one table at once, so that one numbers its words while the next adds its rows:
// new files, files written again under new names, files removed, files outside the full-text
// index, prepared batches and plain ones. Once the feeding ends, rows, filters and the ranked step
// answer as the store and FTS5 do.
TEST_F(RankedTest, WritersFeedingAtOnceRankAsFTS5Does) {
  auto tree = generateTree(16000, 35);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 29) tree[i].FTSIndexed = false;
  open();
  repo_->EnableTermIndex();
  load();
  table().BeginFeeding();
  constexpr size_t kWriters = 4;
  std::vector<std::vector<FileIndexRecord>> renamed(kWriters), removed(kWriters);
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const size_t from = tree.size() * w / kWriters, to = tree.size() * (w + 1) / kWriters;
      bool prepared = w % 2 == 0;
      for (size_t at = from; at < to; at += 250) {
        std::vector<FileIndexRecord> rows(tree.begin() + static_cast<std::ptrdiff_t>(at),
                                          tree.begin() + static_cast<std::ptrdiff_t>(std::min(to, at + 250)));
        prepared = !prepared;
        PreparedInsert p = repo_->Records().Prepare(rows);
        EXPECT_TRUE(repo_->Records().BatchInsert(rows, nullptr, false, prepared ? &p : nullptr));
      }
      for (size_t i = from; i < to; i += 31) {
        auto r = tree[i];
        r.Name = (i % 2 ? "renamed echo " : "合同 report ") + r.Name;
        r.LowerName = text::ToLower(r.Name);
        r.FTSIndexed = i % 3 != 0;
        renamed[w].push_back(std::move(r));
      }
      EXPECT_TRUE(repo_->Records().BatchInsert(renamed[w]));
      for (size_t i = from + 5; i < to; i += 43) removed[w].push_back(tree[i]);
      auto batch = db_->NewBatch();
      ASSERT_TRUE(batch);
      for (const auto& r : removed[w]) ASSERT_TRUE(batch->Delete(FileKeyForRecord(r)));
      EXPECT_TRUE(batch->Commit(false));
    });
  }
  for (auto& t : writers) t.join();
  table().EndFeeding();
  // The store's final state, in files_fts.
  std::unordered_map<std::string, FileIndexRecord> final_rows;
  for (const auto& r : tree) final_rows[r.Path] = r;
  for (const auto& rs : renamed)
    for (const auto& r : rs) final_rows[r.Path] = r;
  for (const auto& rs : removed)
    for (const auto& r : rs) final_rows.erase(r.Path);
  std::vector<FileIndexRecord> live;
  for (const auto& r : tree)
    if (final_rows.contains(r.Path)) live.push_back(final_rows[r.Path]);
  std::vector<FileRecord> fts_rows;
  for (const auto& r : live)
    if (r.FTSIndexed) fts_rows.push_back({r.Path, FTSNameColumn(r.Name), r.Path, r.Extension});
  ASSERT_TRUE(fts_->BatchIndexFiles(fts_rows));
  EXPECT_EQ(table().LiveCount(), static_cast<int64_t>(live.size()));
  std::vector<std::string> paths;
  for (size_t i = 0; i < tree.size(); i += 7) paths.push_back(tree[i].Path);
  expectSameRows(paths);
  for (const auto& c : generateCases(live, 19, 40)) {
    SCOPED_TRACE(c.query);
    expectSame(c);
    if (HasFatalFailure()) return;
  }
  expectSameRanks(rankedExpressions(live, 11));
}

// Writes after the load (names changed in place, records removed, new ones in old and new folders,
// records entering the full-text index, a folder moved), then a compaction that cuts every row again.
TEST_F(RankedTest, RanksAsFTS5DoesThroughLiveChangesAndCompaction) {
  auto tree = generateTree(8000, 23);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 50) tree[i].FTSIndexed = false;
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();

  std::vector<FileIndexRecord> changed, removed, added;
  for (size_t i = 0; i < tree.size(); i += 37) {
    auto r = tree[i];
    r.Name = (i % 2 ? "budget report " : "合同 echo ") + r.Name;
    r.LowerName = text::ToLower(r.Name);
    r.FTSIndexed = true;  // also those not indexed before
    changed.push_back(r);
  }
  for (size_t i = 5; i < tree.size(); i += 41) removed.push_back(tree[i]);
  auto more = generateTree(600, 24);
  for (size_t i = 0; i < more.size(); ++i) {
    const std::string& old = tree[i * 7].Path;
    const std::string dir = i % 2 ? "D:\\Fresh\\季度报告 plan\\" : old.substr(0, old.find_last_of("/\\") + 1);
    auto r = record(dir + "new " + more[i].Name, 1, 1700000000000);
    r.FTSIndexed = true;
    added.push_back(std::move(r));
  }
  // A folder moved with its subfolders: the same files written under the new path, the old rows
  // removed (emptying folders and leaving holes in the runs of rows the load made).
  std::vector<FileIndexRecord> moved_from, moved_to;
  const std::string from = "C:\\Users\\Bob\\AppData\\Local";
  for (const auto& r : tree) {
    if (!r.Path.starts_with(from + "\\")) continue;
    moved_from.push_back(r);
    auto m = record("D:\\Moved\\年度 plan" + r.Path.substr(from.size()), r.Size, r.ModifiedTime, r.FileType);
    m.FTSIndexed = r.FTSIndexed;
    moved_to.push_back(std::move(m));
  }
  ASSERT_GT(moved_from.size(), 100u);
  write(changed);
  remove(removed);
  write(added);
  write(moved_to);
  remove(moved_from);
  auto all = tree;
  all.insert(all.end(), added.begin(), added.end());
  all.insert(all.end(), moved_to.begin(), moved_to.end());
  expectSameRanks(rankedExpressions(all, 5));

  // Enough rows written and removed again that the table compacts.
  std::vector<FileIndexRecord> bulk;
  for (int i = 0; i < 70000; ++i) {
    auto r = record("/bulk/" + std::to_string(i % 13) + "/report plan " + std::to_string(i) + ".txt", i, 1700000000000);
    r.FTSIndexed = true;
    bulk.push_back(std::move(r));
  }
  write(bulk);
  remove(bulk);
  expectSameRanks(rankedExpressions(all, 7));
}

// Rows of every length about the one a row's length still fits a byte in (255 tokens), beside
// short ones: their bm25 reads the whole length, when loaded, after a compaction and when the table
// is taken back from its image.
TEST_F(RankedTest, RowsOfManyTokensRankAsFTS5Does) {
  auto tree = generateTree(3000, 61);
  for (auto& r : tree) r.FTSIndexed = true;
  std::vector<FileIndexRecord> long_rows;
  for (int k = 100; k < 150; ++k) {
    std::string name;
    for (int w = 0; w < k; ++w) name += (w % 9 == 0 ? "echo " : "w" + std::to_string(w) + " ");
    name += k % 2 ? "report" : "plan";
    const std::string dir = k % 3 ? "/srv/long/" : "/srv/long/a b c/";
    auto r = record(dir + name + (k % 4 ? ".txt" : ""), k, 1700000000000 + k);
    r.FTSIndexed = true;
    long_rows.push_back(std::move(r));
  }
  tree.insert(tree.end(), long_rows.begin(), long_rows.end());
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  const std::vector<std::string> expressions = {"echo", "report", "plan", "echo report", "echo OR plan",
                                                "w1*", "echo NOT report", "\"w10 w11\""};
  expectSameRanks(expressions);

  // Enough rows written and removed again that the table compacts and renumbers the long rows.
  std::vector<FileIndexRecord> bulk;
  for (int i = 0; i < 70000; ++i) {
    auto r = record("/bulk/" + std::to_string(i % 13) + "/echo plan " + std::to_string(i) + ".txt", i, 1700000000000);
    r.FTSIndexed = true;
    bulk.push_back(std::move(r));
  }
  write(bulk);
  remove(bulk);
  remove(std::vector<FileIndexRecord>(tree.begin(), tree.begin() + 500));
  expectSameRanks(expressions);

  // The first start that keeps an image walks the store; the next takes the image back.
  reopen(true);
  load();
  ASSERT_FALSE(table().FromImage());
  reopen(true);
  load();
  ASSERT_TRUE(table().FromImage());
  expectSameRanks(expressions);
}

// A word in most rows: the best pages at every depth a caller pages to equal those of the whole
// order (and the whole order FTS5's), with and without filters, through rows of equal rank whose
// order only their row ids decide.
TEST_F(RankedTest, TheBestPagesOfAWordInMostRowsAreThoseOfTheWholeOrder) {
  std::mt19937 rng(31);
  std::vector<FileIndexRecord> tree;
  const std::vector<std::string> dirs = {"C:\\Users\\Bob\\report", "D:\\Work\\plan", "/home/ann/report/data",
                                         "C:\\Users\\Bob\\AppData\\Local\\Temp", "/srv/team"};
  for (int i = 0; i < 24000; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    const char sep = dir[0] == '/' ? '/' : '\\';
    // Two names in three hold the word; most names are as long as many others (equal ranks).
    std::string name = rng() % 3 ? "report" : kWords[rng() % kWords.size()];
    if (rng() % 4 == 0) name += " " + kWords[rng() % kWords.size()];
    if (rng() % 7 == 0) name += " report";
    name += "-" + std::to_string(i) + kExts[rng() % kExts.size()];
    auto r = record(dir + sep + std::to_string(i % 50) + sep + name, static_cast<int64_t>(rng() % 40) * 1000,
                    1700000000000 + (rng() % 500) * 60000);
    r.FTSIndexed = i % 53 != 0;
    tree.push_back(std::move(r));
  }
  const uint64_t set_before = MatchEvaluation::BarsSetAhead();
  expectBestPagesOfWholeOrder(tree, true);
  // The word's pages were found from a bar set before any row was scored.
  EXPECT_GT(MatchEvaluation::BarsSetAhead(), set_before);
}

// A word whose best ranked rows are all noise (short paths, a noise extension): the noise rules
// keep none of the rows past the bar set from the rows' lengths and frequencies, so the rows are
// scored again without it, and the best pages are still those of the whole order.
TEST_F(RankedTest, TheBestPagesHoldWhenTheNoiseRulesDropTheBestRanked) {
  std::mt19937 rng(59);
  std::vector<FileIndexRecord> tree;
  for (int i = 0; i < 9000; ++i) {
    const bool noise = i % 3 != 0;
    const std::string dir = noise ? "/srv/t" : "/srv/t/plan/team/data/echo";
    const std::string name = "report-" + std::to_string(i) + (noise ? ".tmp" : kExts[rng() % 6]);
    auto r = record(dir + "/" + name, static_cast<int64_t>(rng() % 40) * 1000, 1700000000000 + (rng() % 500) * 60000);
    r.FTSIndexed = true;
    tree.push_back(std::move(r));
  }
  const uint64_t set_before = MatchEvaluation::BarsSetAhead(), back_before = MatchEvaluation::BarsTakenBack();
  expectBestPagesOfWholeOrder(tree, false);
  EXPECT_GT(MatchEvaluation::BarsSetAhead(), set_before);
  EXPECT_GT(MatchEvaluation::BarsTakenBack(), back_before);
}

// The same through a tree whose folders lie at very different depths, a run of rows at a time (as
// a walk writes them), so that whole groups of rows are too long to reach the best pages and are
// left unscored: the pages are still those of the whole order.
TEST_F(RankedTest, TheBestPagesLeaveOutRowsTooLongToReachThem) {
  std::mt19937 rng(47);
  std::vector<FileIndexRecord> tree;
  for (int i = 0; i < 24000; ++i) {
    // Runs of 500 rows share a folder of 1 to 24 levels; some levels hold the word themselves.
    const int run = i / 500;
    const int depth = 1 + (run * 7) % 24;
    std::string dir = run % 2 ? "/home/ann" : "C:\\Users\\Bob";
    const char sep = run % 2 ? '/' : '\\';
    for (int d = 0; d < depth; ++d) dir += sep + (d % 5 == 4 ? std::string("report") : kWords[(run + d) % kWords.size()]);
    std::string name = rng() % 4 ? "report" : kWords[rng() % kWords.size()];
    if (rng() % 5 == 0) name += " report";
    if (rng() % 3 == 0) name += " " + kWords[rng() % kWords.size()];
    name += "-" + std::to_string(i) + kExts[rng() % kExts.size()];
    auto r = record(dir + sep + name, static_cast<int64_t>(rng() % 40) * 1000, 1700000000000 + (rng() % 500) * 60000);
    r.FTSIndexed = i % 61 != 0;
    tree.push_back(std::move(r));
  }
  const uint64_t left_before = MatchEvaluation::RowsLeftBehind();
  expectBestPagesOfWholeOrder(tree, false);
  EXPECT_GT(MatchEvaluation::RowsLeftBehind(), left_before);
}

// Han queries as the query rule builds them: an OR of the whole typed word as a prefix and an AND
// of its single characters as prefixes, whose phrases each match more than half the rows, so that a
// row's rank is a sum over the branches it matches. The best pages at every depth are those of the
// whole order (and the whole order FTS5's), with and without filters.
TEST_F(RankedTest, TheBestPagesOfHanWordsSplitIntoCharactersAreThoseOfTheWholeOrder) {
  std::mt19937 rng(71);
  const std::vector<std::string> names = {"合同", "合同模板", "合作同事", "合", "同", "年度总结", "年度",
                                          "总结", "合同年度总结", "年", "度假", "结合", "同年"};
  const std::vector<std::string> dirs = {"C:\\Users\\Bob\\合同", "D:\\Work\\年度报告\\合作", "/home/ann/合同/总结",
                                         "/srv/合伙人", "C:\\Users\\Bob\\AppData\\Local\\Temp\\合"};
  std::vector<FileIndexRecord> tree;
  for (int i = 0; i < 24000; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    const char sep = dir[0] == '/' ? '/' : '\\';
    std::string name = names[rng() % names.size()];
    if (rng() % 3 == 0) name += " " + names[rng() % names.size()];
    if (rng() % 4 == 0) name += " " + kWords[rng() % kWords.size()];
    name += "-" + std::to_string(i % 700) + kExts[rng() % kExts.size()];
    std::string path = dir;
    for (int d = static_cast<int>(rng() % 4); d > 0; --d) path += sep + names[rng() % names.size()];
    auto r = record(path + sep + std::to_string(i) + sep + name, static_cast<int64_t>(rng() % 40) * 1000,
                    1700000000000 + (rng() % 500) * 60000);
    r.FTSIndexed = i % 47 != 0;
    tree.push_back(std::move(r));
  }
  const uint64_t left_before = MatchEvaluation::RowsLeftBehind();
  expectBestPagesOfWholeOrder(tree, false,
                              {"(合同* OR (合* AND 同*))", "(年度* OR (年* AND 度*)) OR (总结* OR (总* AND 结*))",
                               "(合同年度* OR (合* AND 同* AND 年* AND 度*))", "(合同* OR (合* AND 同*)) OR report*",
                               "合* OR 同* OR 年*"});
  // Rows that could not reach the best pages were left unscored.
  EXPECT_GT(MatchEvaluation::RowsLeftBehind(), left_before);
}

// Random trees of few words, so that many rows share a rank and only their row ids order them,
// their folders of every depth side by side: the best rows of an expression of one phrase or of
// several, at every limit, are the head of its whole order, when loaded and after live changes
// (names rewritten longer and shorter, rows removed, rows added past the loaded ones).
TEST_F(RankedTest, TheBestRowsOfRandomTreesHeadTheWholeOrder) {
  const std::vector<std::string> words = {"report", "plan", "data", "team", "合同", "echo"};
  const std::vector<std::string> expressions = {"report",          "data*",          "report OR plan",
                                                "plan AND team*",  "report NOT echo", "合同*",
                                                "\"report plan\"*", "(report OR data) NOT team"};
  const std::vector<int> limits = {1, 7, 50, 333, 1000};
  const uint64_t left_before = MatchEvaluation::RowsLeftBehind();
  for (const unsigned seed : {3u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto word = [&](size_t among) { return words[rng() % among]; };
    const auto makeRow = [&](size_t i, const std::string& top) {
      const char sep = i % 2 ? '/' : '\\';
      std::string dir = i % 2 ? "/srv/" + top : "C:\\" + top;
      for (int d = static_cast<int>(rng() % 5); d > 0; --d) dir += sep + word(words.size());
      std::string name = word(3);
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) name += " " + word(words.size());
      auto r = record(dir + sep + name + "-" + std::to_string(i) + kExts[rng() % kExts.size()],
                      static_cast<int64_t>(rng() % 20) * 1000, 1700000000000 + (rng() % 100) * 60000);
      r.FTSIndexed = i % 29 != 0;
      return r;
    };
    std::vector<FileIndexRecord> tree;
    const size_t n = 7000 + rng() % 3000;
    const std::string top = "t" + std::to_string(seed);
    for (size_t i = 0; i < n; ++i) tree.push_back(makeRow(i, top));
    if (seed == 3) {
      open();
      write(tree);
      repo_->EnableTermIndex();
      load();
    } else {
      write(tree);  // the next tree beside the first, written live
    }
    expectBestRowsHeadTheWholeOrder(expressions, limits);

    std::vector<FileIndexRecord> changed, removed, added;
    for (size_t i = 0; i < tree.size(); i += 13) {
      auto r = tree[i];
      r.Name = i % 2 ? "report" + kExts[i % kExts.size()] : "plan team echo data report plan" + r.Name;
      r.LowerName = text::ToLower(r.Name);
      r.FTSIndexed = true;
      changed.push_back(r);
    }
    for (size_t i = 4; i < tree.size(); i += 17) removed.push_back(tree[i]);
    for (size_t i = 0; i < 1500; ++i) added.push_back(makeRow(n + i, top + "b"));
    write(changed);
    remove(removed);
    write(added);
    expectBestRowsHeadTheWholeOrder(expressions, limits);
  }
  // The best rows were found without scoring every match.
  EXPECT_GT(MatchEvaluation::RowsLeftBehind(), left_before);
}

// A late answer's files, rows, row ids and ranks put in rank order (RanksBefore): late files come
// unordered.
void inRankOrder(FileTable::RankedRows& l) {
  std::vector<size_t> at(l.files.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  std::sort(at.begin(), at.end(), [&l](size_t a, size_t b) {
    return RanksBefore(ScoredRow{l.ranks[a], l.rowids[a], 0}, ScoredRow{l.ranks[b], l.rowids[b], 0});
  });
  auto put = [&at](auto& v) {
    if (v.size() != at.size()) return;
    std::remove_reference_t<decltype(v)> ordered;
    for (size_t i : at) ordered.push_back(std::move(v[i]));
    v = std::move(ordered);
  };
  put(l.files);
  put(l.rows);
  put(l.rowids);
  put(l.ranks);
  if (l.coverage) put(*l.coverage);
}

// Files handed out before they are put together: each is empty until asked for, and its row shows
// its last path element, name, extension and age meanwhile; in rank order they are the whole
// answer; the files put in later are the whole answer's, and rows renumbered meanwhile give none
// (the files left as they were).
TEST_F(RankedTest, LateFilesAreThoseOfTheWholeAnswerUntilTheRowsAreRenumbered) {
  auto tree = generateTree(8000, 29);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 13) tree[i].Name = "kept aside " + tree[i].Name;
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  SearchFilters noise, pdf;
  pdf.FileTypes = {".pdf", ".TXT"};
  int compared = 0, aside = 0;
  for (const std::string e : {"report", "rep*", "report OR plan", "合同*", "plan NOT report"}) {
    for (const SearchFilters* f : {&noise, &pdf}) {
      SCOPED_TRACE(e);
      for (const int limit : {0, 50, 1000}) {
        const auto whole = table().Ranked(Context::Background(), e, limit, nullptr, f);
        auto late = table().Ranked(Context::Background(), e, limit, nullptr, f, nullptr, true);
        ASSERT_TRUE(whole && *whole && late && *late);
        const auto& w = **whole;
        auto& l = **late;
        ASSERT_FALSE(w.late);
        ASSERT_EQ(l.files.size(), w.files.size());
        ASSERT_EQ(l.ranks.size(), l.files.size());
        inRankOrder(l);
        ASSERT_EQ(l.rowids, w.rowids);
        ASSERT_EQ(l.ranks, w.ranks);
        if (w.files.empty()) continue;
        ASSERT_TRUE(l.late);
        ASSERT_EQ(l.rows.size(), l.files.size());
        for (const auto& file : l.files) ASSERT_EQ(file, FileInfo{});
        // Every row's glance, then those of a jumbled few, each in the order asked.
        std::vector<uint32_t> seen;
        ASSERT_TRUE(table().GlanceRows(l.generation, l.rows, nullptr, [&](uint32_t i, const LateGlance& g) {
          seen.push_back(i);
          const FileInfo& file = w.files[i];
          EXPECT_EQ(g.tail, std::string_view(file.Path).substr(file.Path.find_last_of("/\\") + 1)) << i;
          EXPECT_EQ(g.name, file.Name) << i;
          EXPECT_EQ(g.ext, file.Extension) << i;
          EXPECT_EQ(g.modified, file.ModifiedTime) << i;
          EXPECT_EQ(g.lower_tail, text::ToLower(g.tail)) << i;  // whatever lower-case texts the record holds
          aside += g.name != g.tail;
        }));
        ASSERT_EQ(seen.size(), l.files.size());
        for (uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
        std::vector<uint32_t> few;
        for (uint32_t i = static_cast<uint32_t>(l.files.size()); i-- > 0;) {
          if (i % 3 == 1) few.push_back(i);
        }
        seen.clear();
        ASSERT_TRUE(table().GlanceRows(l.generation, l.rows, &few, [&](uint32_t i, const LateGlance& g) {
          seen.push_back(i);
          EXPECT_EQ(g.name, w.files[i].Name) << i;
        }));
        ASSERT_EQ(seen, few);
        // Half the files first, in a jumbled order, then the other half.
        std::vector<uint32_t> odd, even;
        for (uint32_t i = 0; i < l.files.size(); ++i) (i % 2 ? odd : even).push_back(i);
        std::reverse(odd.begin(), odd.end());
        ASSERT_TRUE(table().FillFiles(l.generation, l.rows, odd, l.files));
        for (size_t i = 0; i < l.files.size(); ++i) ASSERT_EQ(l.files[i], i % 2 ? w.files[i] : FileInfo{}) << i;
        ASSERT_TRUE(table().FillFiles(l.generation, l.rows, even, l.files));
        ASSERT_EQ(l.files, w.files);
        ++compared;
      }
    }
  }
  EXPECT_GE(compared, 20);
  EXPECT_GT(aside, 0);

  // Enough rows written and removed again that the table compacts: the rows' numbers move.
  auto late = table().Ranked(Context::Background(), "report", 200, nullptr, &noise, nullptr, true);
  ASSERT_TRUE(late && *late && (*late)->late);
  auto& l = **late;
  const auto before = l.files;
  std::vector<FileIndexRecord> bulk;
  for (int i = 0; i < 70000; ++i) {
    auto r = record("/bulk/" + std::to_string(i % 13) + "/report " + std::to_string(i) + ".txt", i, 1700000000000);
    r.FTSIndexed = true;
    bulk.push_back(std::move(r));
  }
  write(bulk);
  remove(bulk);
  std::vector<uint32_t> all(l.files.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_FALSE(table().FillFiles(l.generation, l.rows, all, l.files));
  EXPECT_EQ(l.files, before);
  int called = 0;
  EXPECT_FALSE(table().GlanceRows(l.generation, l.rows, nullptr, [&](uint32_t, const LateGlance&) { ++called; }));
  EXPECT_EQ(called, 0);
}

// Concurrent queries share a few kept scratches: never more than the cap is kept, every answer is
// the one a lone query gives (a scratch comes back cleared), and a burst's end lets them all go.
TEST_F(RankedTest, ConcurrentQueriesReuseAFewScratchesAndABurstsEndFreesThem) {
  auto tree = generateTree(12000, 41);
  for (auto& r : tree) r.FTSIndexed = true;
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  const std::vector<std::string> expressions = {"report*", "team plan", "合同*", "data* OR notes*", "report NOT plan"};
  std::vector<std::vector<int64_t>> alone;
  for (const auto& e : expressions) {
    const auto got = table().Ranked(Context::Background(), e, 300);
    ASSERT_TRUE(got && *got);
    ASSERT_FALSE((*got)->rowids.empty()) << e;
    alone.push_back((*got)->rowids);
  }
  EXPECT_GE(TermIndex::KeptScratches(), 1u);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 12; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < 20; ++r) {
        const size_t k = static_cast<size_t>(c + r) % expressions.size();
        const auto got = table().Ranked(Context::Background(), expressions[k], 300);
        if (!got || !*got || (*got)->rowids != alone[k]) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(TermIndex::KeptScratches(), 1u);
  EXPECT_LE(TermIndex::KeptScratches(), 8u + 8u);  // scratches, hits' arrays
  // The program's trimmer runs once a burst has ended and it has been quiet a second.
  { HeapTrimmer::Burst burst(HeapTrimmer::Program()); }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (TermIndex::KeptScratches() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TermIndex::KeptScratches(), 0u);
}

// What the kept phrases hold is bounded: a phrase's arrays have the room of its rows, not up to twice
// that, and however many phrases are read, at most 64 (32 MB in all) are kept.
TEST_F(RankedTest, KeptPhrasesHoldNoMoreThanTheirRowsAndTheirCap) {
  // Nothing kept from the tests before: the program's trimmer empties the pools after a burst.
  { HeapTrimmer::Burst burst(HeapTrimmer::Program()); }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((TermIndex::KeptScratches() > 0 || TermIndex::KeptPhrases() > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(TermIndex::KeptScratches() + TermIndex::KeptPhrases(), 0u);

  // Each word in enough rows to be kept, and more words than are kept.
  constexpr int kWordsApart = 66, kRows = kWordsApart * 2100;
  std::vector<FileIndexRecord> tree;
  for (int i = 0; i < kRows; ++i) {
    auto r = record("/srv/f" + std::to_string(i % 97) + "/report w" + std::to_string(i % kWordsApart) + " " +
                        std::to_string(i) + ".txt",
                    i, 1700000000000);
    r.FTSIndexed = true;
    tree.push_back(std::move(r));
  }
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  const auto got = table().Ranked(Context::Background(), "report", 50);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->matched, kRows);
  ASSERT_EQ(TermIndex::KeptPhrases(), 1u);
  // A row number and a frequency per row.
  EXPECT_EQ(TermIndex::KeptPhraseBytes(), static_cast<size_t>(kRows) * (sizeof(uint32_t) + sizeof(float)));
  for (int k = 0; k < kWordsApart; ++k) {
    const auto one = table().Ranked(Context::Background(), "w" + std::to_string(k), 50);
    ASSERT_TRUE(one && *one);
    ASSERT_EQ((*one)->matched, kRows / kWordsApart);
    EXPECT_LE(TermIndex::KeptPhrases(), 64u);
    EXPECT_LE(TermIndex::KeptPhraseBytes(), size_t{32} << 20);
    EXPECT_LE(TermIndex::KeptPhraseBytes(), 64 * static_cast<size_t>(kRows) * (sizeof(uint32_t) + sizeof(float)));
  }
  EXPECT_EQ(TermIndex::KeptPhrases(), 64u);
  // The least recently read went first, and a small phrase read into a large phrase's arrays handed
  // back does not keep their room.
  EXPECT_EQ(TermIndex::KeptPhraseBytes(), 64 * static_cast<size_t>(kRows / kWordsApart) * (sizeof(uint32_t) + sizeof(float)));
}

// Phrases read again are handed out from those kept, yet every write (a name changed, a row
// removed or added, a compaction) is seen by the very next query of the same phrases.
TEST_F(RankedTest, KeptPhrasesNeverOutliveAWrite) {
  auto tree = generateTree(9000, 51);
  for (size_t i = 0; i < tree.size(); ++i) {
    tree[i].FTSIndexed = true;
    if (i % 3) tree[i].Name = "report " + tree[i].Name, tree[i].LowerName = text::ToLower(tree[i].Name);
  }
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  const std::vector<std::string> expressions = {"report*", "report", "report plan*", "report* OR data*",
                                                "report* NOT team", "\"report\" \"data\"*", "data*"};
  expectSameRanks(expressions);
  EXPECT_GE(TermIndex::KeptPhrases(), 2u);
  expectSameRanks(expressions);  // now from the kept ones

  std::vector<FileIndexRecord> renamed, removed, added;
  for (size_t i = 0; i < tree.size(); i += 5) {
    auto r = tree[i];
    r.Name = i % 3 ? r.Name.substr(7) : "report data " + r.Name;  // loses or gains the words
    r.LowerName = text::ToLower(r.Name);
    renamed.push_back(r);
    tree[i] = r;
  }
  write(renamed);
  expectSameRanks(expressions);
  for (size_t i = 1; i < tree.size(); i += 7) removed.push_back(tree[i]);
  remove(removed);
  expectSameRanks(expressions);
  for (int i = 0; i < 700; ++i) {
    auto r = record("/home/ann/fresh/report data " + std::to_string(i) + ".txt", i, 1700000000000);
    r.FTSIndexed = true;
    added.push_back(std::move(r));
  }
  write(added);
  expectSameRanks(expressions);
  std::vector<FileIndexRecord> bulk;
  for (int i = 0; i < 70000; ++i) {
    auto r = record("/bulk/" + std::to_string(i % 13) + "/report plan " + std::to_string(i) + ".txt", i, 1700000000000);
    r.FTSIndexed = true;
    bulk.push_back(std::move(r));
  }
  write(bulk);
  expectSameRanks(expressions);
  remove(bulk);
  expectSameRanks(expressions);
}

// The counts of phrases answered from the kept set and read afresh say what a figure of repeated
// queries owes to the set: a phrase of few rows counts in neither, a write makes the next read fresh.
TEST_F(RankedTest, KeptPhraseReadsCountWhatTheKeptSetAnswered) {
  std::vector<FileIndexRecord> tree;
  for (int i = 0; i < 3000; ++i) {
    auto r = record("/srv/f" + std::to_string(i % 31) + "/report " + (i % 100 == 0 ? "rare " : "") +
                        std::to_string(i) + ".txt",
                    i, 1700000000000);
    r.FTSIndexed = true;
    tree.push_back(std::move(r));
  }
  open();
  write(tree);
  repo_->EnableTermIndex();
  load();
  using Reads = TermIndex::PhraseReads;
  const auto delta = [](const Reads& from) {
    const Reads now = TermIndex::KeptPhraseReads();
    return std::pair<uint64_t, uint64_t>{now.found - from.found, now.missed - from.missed};
  };
  auto ask = [&](const std::string& expr, int64_t matched) {
    const auto got = table().Ranked(Context::Background(), expr, 50);
    ASSERT_TRUE(got && *got) << expr;
    EXPECT_EQ((*got)->matched, matched) << expr;
  };
  struct Case {
    std::string expr;
    int64_t matched;
    std::pair<uint64_t, uint64_t> found_missed;
  };
  const std::vector<Case> cases = {
      {"report", 3000, {0, 1}},       // read afresh, then kept
      {"report", 3000, {1, 0}},       // from the kept set
      {"rare", 30, {0, 0}},           // too few rows to be kept: neither
      {"report rare", 30, {1, 0}},    // the kept "report", the small "rare"
      {"report OR rare", 3000, {1, 0}},
  };
  for (const auto& c : cases) {
    const Reads from = TermIndex::KeptPhraseReads();
    ask(c.expr, c.matched);
    EXPECT_EQ(delta(from), c.found_missed) << c.expr;
  }
  // A write: the kept phrase was read before it and is read afresh.
  auto more = record("/srv/new/report 9999.txt", 9999, 1700000000000);
  more.FTSIndexed = true;
  write({more});  // the table takes the store's writes as they commit
  const Reads from = TermIndex::KeptPhraseReads();
  ask("report", 3001);
  EXPECT_EQ(delta(from), (std::pair<uint64_t, uint64_t>{0, 1}));
}

// A table taken back from its image answers every search, lookup and ranked query as the walked
// table did and as the store and FTS5 do; so does it through the writes that follow, and so does
// the table the next start walks without the image.
// Words first seen after the table's last build sit in its open-addressed slots, which the image
// keeps. Taken back from the image, the table finds them again when the same words come in new
// rows, beside words never seen before, and ranks them all as FTS5 does.
TEST_F(RankedTest, WordsAddedAfterTheBuildAreFoundAgainOnceTakenBackFromTheImage) {
  auto tree = generateTree(3000, 57);
  for (auto& r : tree) r.FTSIndexed = true;
  open();
  write(tree);
  reopen(true);
  load();
  auto fresh = [](const std::string& dir, int from, int to) {
    std::vector<FileIndexRecord> out;
    for (int i = from; i < to; ++i) {
      auto r = record(dir + "qzslot" + std::to_string(i % 700) + " wqnew" + std::to_string(i) + ".txt", i,
                      1700000000000 + i);
      r.FTSIndexed = true;
      out.push_back(std::move(r));
    }
    return out;
  };
  auto before = fresh("D:\\Slots\\", 0, 700);
  write(before);
  reopen(true);
  load();
  ASSERT_TRUE(table().FromImage());
  auto after = fresh("/srv/slots/", 0, 1400);
  write(after);
  auto all = tree;
  all.insert(all.end(), before.begin(), before.end());
  all.insert(all.end(), after.begin(), after.end());
  std::vector<std::string> expressions = {"qzslot5", "qzslot69*", "wqnew7*", "qzslot1 wqnew1*", "\"qzslot3 wqnew3\""};
  for (const auto& e : rankedExpressions(all, 13)) expressions.push_back(e);
  expectSameRanks(expressions);
}

TEST_F(RankedTest, ATableTakenBackFromItsImageAnswersAsTheWalkedOne) {
  auto tree = generateTree(8000, 51);
  for (auto& r : tree) r.FTSIndexed = true;
  for (size_t i = 0; i < tree.size(); i += 43) tree[i].FTSIndexed = false;
  open();
  write(tree);
  std::vector<std::string> gone;
  for (size_t i = 0; i < tree.size(); i += 57) {
    ASSERT_TRUE(repo_->Records().MarkDeleted(tree[i].Path));
    gone.push_back(tree[i].Path);
  }
  ASSERT_TRUE(fts_->BatchDeleteFiles(gone));
  reopen(true);
  load();
  ASSERT_FALSE(table().FromImage());
  // Writes after the load, so that the image holds postings added beside the built ones too.
  std::vector<FileIndexRecord> changed, added;
  for (size_t i = 3; i < tree.size(); i += 29) {
    if (i % 57 == 0) continue;  // tombstoned above
    auto r = tree[i];
    r.Name = "合同 budget " + r.Name;
    r.LowerName = text::ToLower(r.Name);
    changed.push_back(r);
  }
  for (int i = 0; i < 500; ++i) {
    auto r = record("D:\\Fresh\\年度 plan\\report new " + std::to_string(i) + ".pdf", i, 1700000000000 + i);
    r.FTSIndexed = i % 5 != 0;
    added.push_back(std::move(r));
  }
  write(changed);
  write(added);
  std::vector<FileIndexRecord> removed(added.begin(), added.begin() + 100);
  remove(removed);
  auto all = tree;
  all.insert(all.end(), added.begin() + 100, added.end());
  const auto cases = generateCases(all, 53, 120);
  const auto expressions = rankedExpressions(all, 9);
  std::vector<std::string> paths;
  for (size_t i = 0; i < all.size(); i += 11) paths.push_back(all[i].Path);
  paths.push_back(removed[0].Path);
  // The walked table's own answers, to compare with the image's.
  std::vector<SearchPage> walked;
  for (const auto& c : cases) {
    auto page = table().Search(Context::Background(), c.query, c.filters, c.sort_by, c.sort_order, c.limit, c.offset);
    ASSERT_TRUE(page && *page);
    walked.push_back(std::move(**page));
  }
  std::vector<std::vector<int64_t>> walked_ranks;
  for (const auto& e : expressions) {
    auto got = table().Ranked(Context::Background(), e, 50);
    walked_ranks.push_back(got && *got ? (*got)->rowids : std::vector<int64_t>{-1});
  }
  const auto walked_indexed = table().IndexedCount();

  reopen(true);
  load();
  ASSERT_TRUE(table().FromImage());
  EXPECT_EQ(table().IndexedCount(), walked_indexed);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto page = table().Search(Context::Background(), c.query, c.filters, c.sort_by, c.sort_order, c.limit, c.offset);
    ASSERT_TRUE(page && *page);
    EXPECT_EQ((*page)->total, walked[i].total) << c.query;
    EXPECT_EQ((*page)->files, walked[i].files) << c.query;
  }
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto got = table().Ranked(Context::Background(), expressions[i], 50);
    EXPECT_EQ(got && *got ? (*got)->rowids : std::vector<int64_t>{-1}, walked_ranks[i]) << expressions[i];
  }
  expectSameRows(paths);
  expectSameRanks(expressions);

  // Writes after the start reach the table taken back as they reach a walked one.
  std::vector<FileIndexRecord> later;
  for (int i = 0; i < 300; ++i) {
    auto r = record("/srv/数据/later/季度报告 echo " + std::to_string(i) + ".md", i, 1700000000000 + i);
    r.FTSIndexed = true;
    later.push_back(std::move(r));
  }
  write(later);
  remove(std::vector<FileIndexRecord>(tree.begin() + 1, tree.begin() + 40));
  all.insert(all.end(), later.begin(), later.end());
  for (const auto& c : generateCases(all, 55, 60)) expectSame(c);
  expectSameRanks(rankedExpressions(all, 11));

  // The image is read once: the next start without a close in between walks the store.
  ASSERT_FALSE(std::filesystem::exists(imagePath()));
}

}  // namespace
}  // namespace pelora::storage
