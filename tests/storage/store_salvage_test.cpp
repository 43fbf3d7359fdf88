// A damaged key-value store keeps what its files still hold: the store is moved aside, and what its
// tables (and, where the repair can read it, its write-ahead log) hold is copied into the fresh one.
// A table whose damage the open does not notice is taken for damaged at the first read that meets
// it, and salvaged at the next open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/database/db.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

constexpr int kTables = 4;
constexpr int kPerTable = 500;
const std::string kSettings = R"({"close_behavior":"tray","theme":"dark","watcher_paths":["/home/u/docs"]})";

std::string keyOf(int table, int i) { return fmt::format("file:/home/u/docs/t{}/f{:05d}.txt", table, i); }
std::string valueOf(int table, int i) { return fmt::format("{{\"size\":{},\"pad\":\"{}\"}}", table * 100000 + i, std::string(150, 'p')); }

// Four tables of records (each written out on its own), the settings document in the first, and a
// few last writes only in the write-ahead log.
void makeStore(const std::string& path) {
  auto db = DB::NewDB(path);
  ASSERT_TRUE(db) << db.error().Text();
  for (int t = 0; t < kTables; ++t) {
    auto batch = (*db)->NewBatch();
    ASSERT_TRUE(batch);
    if (t == 0) {
      ASSERT_TRUE(batch->Set("config:app", kSettings));
    }
    for (int i = 0; i < kPerTable; ++i) ASSERT_TRUE(batch->Set(keyOf(t, i), valueOf(t, i)));
    ASSERT_TRUE(batch->Commit(true));
    ASSERT_TRUE(batch->Close());
    ASSERT_TRUE((*db)->Flush());
  }
  ASSERT_TRUE((*db)->Close());
}

std::vector<fs::path> tablesOf(const std::string& path) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(path))
    if (e.path().extension() == ".sst") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string manifestOf(const std::string& path) {
  std::string current = ReadFile(fs::path(path) / "CURRENT");
  if (!current.empty() && current.back() == '\n') current.pop_back();
  return (fs::path(path) / current).string();
}

void overwrite(const fs::path& file, uint64_t at, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How many of the records are in `db` with their value.
int recordsKept(DB& db) {
  int kept = 0;
  for (int t = 0; t < kTables; ++t)
    for (int i = 0; i < kPerTable; ++i)
      if (auto v = db.Get(keyOf(t, i)); v && *v == valueOf(t, i)) ++kept;
  return kept;
}

// Every key of the store read in one walk; false when the walk met an error.
bool walkAll(DB& db, int& keys) {
  keys = 0;
  auto it = db.NewIter({});
  if (!it) return false;
  for (it->First(); it->Valid(); it->Next()) ++keys;
  return it->Error().has_value();
}

// Where each whole record of a manifest ends (the store's log format: 32 KiB blocks of records with
// a 7-byte header of checksum, length and type).
std::vector<uint64_t> recordEnds(const std::string& file) {
  const std::string bytes = ReadFile(file);
  std::vector<uint64_t> ends;
  size_t pos = 0;
  while (pos + 7 <= bytes.size()) {
    const size_t left = 32768 - pos % 32768;
    if (left < 7) {
      pos += left;
      continue;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const size_t len = size_t(h[4]) | (size_t(h[5]) << 8);
    if (h[6] == 0 && len == 0) break;
    pos += 7 + len;
    if (h[6] == 1 || h[6] == 4) ends.push_back(pos);
  }
  return ends;
}

// The manifest cut at the end of the record nearest its middle: it reads whole, yet lost the
// records that named the tables written after that point.
void cutManifestAtARecordBoundary(const std::string& p) {
  const std::string m = manifestOf(p);
  const auto ends = recordEnds(m);
  ASSERT_GE(ends.size(), 3u);
  const uint64_t half = fs::file_size(m) / 2;
  uint64_t cut = ends.front();
  for (uint64_t e : ends)
    if (e <= half) cut = e;
  fs::resize_file(m, cut);
}

struct Damage {
  const char* name;
  void (*apply)(const std::string& path);
  int min_kept;  // records that must come back
  bool complete;  // nothing known lost
};

TEST(StoreSalvageTest, DamagedStoreAtOpenKeepsWhatItsFilesHold) {
  const Damage cases[] = {
      {"garbled MANIFEST", [](const std::string& p) { WriteFile(manifestOf(p), "garbage garbage garbage"); },
       kTables * kPerTable, true},
      {"MANIFEST cut short",
       [](const std::string& p) { fs::resize_file(manifestOf(p), fs::file_size(manifestOf(p)) / 2); },
       kTables * kPerTable, true},
      {"MANIFEST cut by one byte",
       [](const std::string& p) { fs::resize_file(manifestOf(p), fs::file_size(manifestOf(p)) - 1); },
       kTables * kPerTable, true},
      {"missing MANIFEST", [](const std::string& p) { fs::remove(manifestOf(p)); }, kTables * kPerTable, true},
      {"MANIFEST cut at a record boundary", cutManifestAtARecordBoundary, kTables * kPerTable, true},
      // The last table loses its second half: its first half and the other tables come back.
      {"table cut short",
       [](const std::string& p) {
         const fs::path last = tablesOf(p).back();
         fs::resize_file(last, fs::file_size(last) / 2);
       },
       (kTables - 1) * kPerTable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = (tmp / "pebble.db").string();
    makeStore(path);
    ASSERT_EQ(tablesOf(path).size(), static_cast<size_t>(kTables));
    c.apply(path);

    auto db = DB::NewDB(path);
    ASSERT_TRUE(db) << db.error().Text();
    const std::string backup = (*db)->GetCorruptBackupPath();
    ASSERT_FALSE(backup.empty()) << "the damage was not noticed at open; kept " << recordsKept(**db) << " tables " << tablesOf(path).size();
    EXPECT_TRUE(fs::is_directory(backup));
    EXPECT_FALSE(fs::exists(backup + ".salvage")) << "the scratch copy is removed";
    const SalvageReport& r = (*db)->GetSalvageReport();
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.settings_kept) << r.note;
    EXPECT_EQ((*db)->Get("config:app").value_or(""), kSettings);
    const int kept = recordsKept(**db);
    EXPECT_GE(kept, c.min_kept) << r.note;
    if (c.complete) {
      EXPECT_TRUE(r.complete) << r.note;
    } else {
      EXPECT_LT(kept, kTables * kPerTable);
    }
    int keys = 0;
    EXPECT_TRUE(walkAll(**db, keys)) << "the fresh store reads whole";
    EXPECT_EQ((*db)->Damage(), "");
    ASSERT_TRUE((*db)->Set("new", "1"));
    ASSERT_TRUE((*db)->Close());

    // The next open is an ordinary one.
    auto again = DB::NewDB(path);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->GetCorruptBackupPath(), "");
    EXPECT_FALSE((*again)->GetSalvageReport().ran);
    EXPECT_EQ(recordsKept(**again), kept);
    EXPECT_EQ((*again)->Get("new").value_or(""), "1");
  }
}

// A garbage block inside a table passes the open; the first read of it marks the store damaged
// (told at once), and the next open salvages every other block.
TEST(StoreSalvageTest, GarbageBlockFoundWhileReadingIsSalvagedAtTheNextOpen) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  makeStore(path);
  const fs::path second = tablesOf(path)[1];
  // Data blocks come first in a table, before the meta blocks (the compression dictionary among them)
  // that the open reads.
  overwrite(second, 64, std::string(200, '\xab'));

  {
    auto db = DB::NewDB(path);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ((*db)->GetCorruptBackupPath(), "") << "the open reads no data block";
    std::atomic<int> told{0};
    std::string told_text;
    (*db)->SetDamageObserver([&](const std::string& text) {
      ++told;
      told_text = text;
    });
    int keys = 0;
    EXPECT_FALSE(walkAll(**db, keys)) << "the walk meets the garbage block";
    EXPECT_EQ(told.load(), 1);
    EXPECT_NE(told_text.find("Corruption"), std::string::npos) << told_text;
    EXPECT_EQ((*db)->Damage(), told_text);
    EXPECT_TRUE(fs::exists(path + ".damaged"));
    // Every later failure of the same damage is no new news.
    EXPECT_LT(recordsKept(**db), kTables * kPerTable);
    EXPECT_EQ(told.load(), 1);
    ASSERT_TRUE((*db)->Close());
  }

  auto db = DB::NewDB(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_FALSE((*db)->GetCorruptBackupPath().empty()) << "the store found damaged is moved aside";
  EXPECT_FALSE(fs::exists(path + ".damaged"));
  const SalvageReport& r = (*db)->GetSalvageReport();
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(r.complete) << "a block was lost";
  EXPECT_GE(r.damaged_tables, 1);
  EXPECT_EQ((*db)->Get("config:app").value_or(""), kSettings);
  const int kept = recordsKept(**db);
  // One 16 KiB block holds about 75 records; the damage costs at most three blocks' records.
  EXPECT_GE(kept, kTables * kPerTable - 240) << r.note << " repaired " << r.repaired << " damaged " << r.damaged_tables << " keys " << r.keys;
  EXPECT_LT(kept, kTables * kPerTable);
  int keys = 0;
  EXPECT_TRUE(walkAll(**db, keys)) << "the fresh store reads whole";
  EXPECT_EQ((*db)->Damage(), "");
}

// A store that is not damaged is opened as it is: nothing is moved, nothing salvaged.
TEST(StoreSalvageTest, SoundStoreIsLeftAlone) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  makeStore(path);
  auto db = DB::NewDB(path);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->GetCorruptBackupPath(), "");
  EXPECT_FALSE((*db)->GetSalvageReport().ran);
  EXPECT_EQ(recordsKept(**db), kTables * kPerTable);
  int keys = 0;
  EXPECT_TRUE(walkAll(**db, keys));
  EXPECT_EQ(keys, kTables * kPerTable + 1);
  EXPECT_EQ((*db)->Damage(), "");
  EXPECT_FALSE(fs::exists(path + ".damaged"));
}

// Tables the manifest does not name that a crash leaves behind are no damage: one mid-flush or
// mid-compaction holds only keys the store still has, one half-written does not read as a table.
// The store opens as it is.
TEST(StoreSalvageTest, LeftoverTablesOfACrashAreNoDamage) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  makeStore(path);
  const auto tables = tablesOf(path);
  ASSERT_EQ(tables.size(), static_cast<size_t>(kTables));
  fs::copy_file(tables[1], fs::path(path) / "900001.sst");
  WriteFile(fs::path(path) / "900002.sst", std::string(5000, '\x11'));
  auto db = DB::NewDB(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->GetCorruptBackupPath(), "");
  EXPECT_FALSE((*db)->GetSalvageReport().ran);
  EXPECT_EQ(recordsKept(**db), kTables * kPerTable);
}

// A kill -9 between an ingest's (or an unlogged flush's) table and its manifest record leaves a table
// the manifest does not name, holding keys the store never had: without a clean close before, that is
// no damage (the ordinary open drops the table), while the same manifest after a clean close is.
TEST(StoreSalvageTest, TablesACrashLeftUnnamedAreNoDamage) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  makeStore(path);
  ASSERT_TRUE(fs::exists(path + ".closed"));
  cutManifestAtARecordBoundary(path);
  fs::remove(path + ".closed");  // the run that wrote the tables was killed
  {
    auto db = DB::NewDB(path);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ((*db)->GetCorruptBackupPath(), "");
    EXPECT_FALSE((*db)->GetSalvageReport().ran);
  }
  // That open ended with a clean close: a store still short of tables would now be taken for damaged.
  EXPECT_TRUE(fs::exists(path + ".closed"));
}

}  // namespace
}  // namespace pelora::storage
