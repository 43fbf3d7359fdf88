#include "storage/database/sorted_load.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/database/db.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

namespace fs = std::filesystem;
using pelora::testing::TempDir;

std::map<std::string, std::string> Dump(DB& db) {
  std::map<std::string, std::string> all;
  auto it = db.NewIter(IterOptions{});
  EXPECT_TRUE(it);
  for (bool ok = it->First(); ok; ok = it->Next()) all.emplace(std::string(it->Key()), std::string(it->Value()));
  (void)it->Close();
  return all;
}

struct Key {
  std::string group, rest;
};

// Keys as a walk gathers them: groups of tokens, paths ascending within each group.
std::vector<Key> WalkKeys(int files) {
  std::vector<Key> keys;
  for (int i = 0; i < files; ++i) {
    const std::string path = fmt::format("/home/u/项目{}/report {:05d}.txt", i % 13, i);
    keys.push_back({"search:report:", path});
    keys.push_back({fmt::format("search:{:05d}:", i), path});
    keys.push_back({"search:report:", path});  // a token twice in one name
    keys.push_back({"search:path:home:", path});
    keys.push_back({fmt::format("search:path:项目{}:", i % 13), path});
  }
  return keys;
}

// Groups whose names begin other groups' names, and paths out of order: a group-only order would be
// wrong here.
std::vector<Key> TangledKeys(int files) {
  std::vector<Key> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    const std::string path = fmt::format("/d/{}:{}", rng() % 1000, i);
    keys.push_back({"search:path:x:", path});
    keys.push_back({"search:path:x:y:", path});
    keys.push_back({"search:path:x", fmt::format(":{}", path)});
  }
  return keys;
}

TEST(SortedKeyLoadTest, StoresEveryDistinctKeyOnceWithAnEmptyValue) {
  struct Case {
    std::string name;
    std::vector<Key> keys;
    SortedKeyLoadOptions options;
    bool several_runs;
    bool several_files;
  };
  const std::vector<Case> cases = {
      {"all in memory", WalkKeys(300), {}, false, false},
      {"runs on disk, several tables", WalkKeys(3000), {.run_bytes = 40 << 10, .file_bytes = 8 << 10}, true, true},
      {"tangled groups", TangledKeys(2000), {.run_bytes = 16 << 10, .file_bytes = 1 << 20}, true, false},
      {"nothing", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "pebble.db").string();
    auto opened = DB::NewDB(path);
    ASSERT_TRUE(opened);
    std::unique_ptr<DB> db = std::move(*opened);
    // Keys of other families stay; a loaded key that was stored before now holds the empty value.
    ASSERT_TRUE(db->Set("file:/a", "record"));
    ASSERT_TRUE(db->Set("search:report:/home/u/项目0/report 00000.txt", "old"));
    // Runs left by a load that a crash cut short are dropped when the next load begins.
    fs::create_directories(fs::path(path) / "bulk-load.tmp");
    std::ofstream(fs::path(path) / "bulk-load.tmp" / "run-00000") << "left over";

    std::set<std::string> want;
    {
      SortedKeyLoad load(*db, c.options);
      for (const auto& k : c.keys) {
        ASSERT_TRUE(load.Add({k.group}, k.rest));
        want.insert(k.group + k.rest);
      }
      ASSERT_TRUE(load.Finish());
      EXPECT_EQ(load.Keys(), static_cast<int64_t>(want.size()));
      EXPECT_EQ(load.Runs() > 0, c.several_runs);
      EXPECT_EQ(load.Files() > 1, c.several_files);
    }
    EXPECT_FALSE(fs::exists(fs::path(path) / "bulk-load.tmp"));

    // The keys are in the store's files, not only in memory: a reopened store has them.
    ASSERT_TRUE(db->Close());
    opened = DB::NewDB(path);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    auto all = Dump(*db);
    EXPECT_EQ(all.at("file:/a"), "record");
    all.erase("file:/a");
    if (!want.contains("search:report:/home/u/项目0/report 00000.txt")) {
      EXPECT_EQ(all.at("search:report:/home/u/项目0/report 00000.txt"), "old");
      all.erase("search:report:/home/u/项目0/report 00000.txt");
    }
    ASSERT_EQ(all.size(), want.size());
    auto w = want.begin();
    for (const auto& [k, v] : all) {
      EXPECT_EQ(k, *w++);
      EXPECT_EQ(v, "");
    }
    ASSERT_TRUE(db->Close());
  }
}

// Runs that grow with the load hold the same keys in the same order as runs of one size, and as a
// plain sort of what was added; they only come fewer.
TEST(SortedKeyLoadTest, RunsThatGrowWithTheLoadStoreWhatRunsOfOneSizeStore) {
  struct Case {
    std::string name;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases = {{"walk", WalkKeys(6000)}, {"tangled groups", TangledKeys(6000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> plain;
    for (const auto& k : c.keys) plain.insert(k.group + k.rest);
    std::vector<std::map<std::string, std::string>> stored;
    std::vector<size_t> runs;
    for (const size_t most : {size_t{2} << 10, size_t{32} << 10}) {
      TempDir dir;
      auto opened = DB::NewDB((dir.path() / "pebble.db").string());
      ASSERT_TRUE(opened);
      SortedKeyLoad load(**opened, {.run_bytes = 2 << 10, .file_bytes = 64 << 10, .grow_after_runs = 4, .max_run_bytes = most});
      for (const auto& k : c.keys) ASSERT_TRUE(load.Add({k.group}, k.rest));
      runs.push_back(load.Runs());
      ASSERT_TRUE(load.Finish());
      EXPECT_EQ(load.Keys(), static_cast<int64_t>(plain.size()));
      stored.push_back(Dump(**opened));
      ASSERT_TRUE((*opened)->Close());
    }
    EXPECT_EQ(stored[0], stored[1]);
    ASSERT_EQ(stored[1].size(), plain.size());
    auto w = plain.begin();
    for (const auto& [k, v] : stored[1]) {
      EXPECT_EQ(k, *w++);
      EXPECT_EQ(v, "");
    }
    EXPECT_GT(runs[1], 4u) << "the runs grew";
    EXPECT_LT(runs[1] * 4, runs[0]) << runs[1] << " growing runs against " << runs[0] << " of one size";
  }
}

// Records handed over in no order, a path's keys added again apart from its first ones, and groups
// that begin other groups in some runs only: the store holds what a plain sort of the keys holds. A
// record's keys share its path, kept once, so a run holds more than its bytes of joined keys.
TEST(SortedKeyLoadTest, KeysInAnyOrderStoreWhatAPlainSortStores) {
  struct Case {
    std::string name;
    std::vector<Key> keys;
    size_t run_bytes;
  };
  std::vector<Key> shuffled = WalkKeys(4000);
  std::mt19937 rng(11);
  // Shuffled a record (5 keys) at a time, as walkers hand over folders in no order.
  std::vector<size_t> records(shuffled.size() / 5);
  std::iota(records.begin(), records.end(), size_t{0});
  std::shuffle(records.begin(), records.end(), rng);
  std::vector<Key> walk_order;
  for (size_t r : records)
    for (size_t k = 0; k < 5; ++k) walk_order.push_back(shuffled[r * 5 + k]);
  std::vector<Key> repeated = walk_order;
  for (size_t i = 0; i < 3000; i += 7) repeated.push_back(walk_order[i]);   // a path's keys again, later
  for (size_t i = 0; i < 600; i += 3) repeated.push_back(TangledKeys(600)[i]);  // nested groups at the end
  // A file named "path": its token's group begins every path segment's group.
  std::vector<Key> token_path;
  for (size_t i = 0; i < walk_order.size(); ++i) {
    token_path.push_back(walk_order[i]);
    if (i % 50 == 0) token_path.push_back({"search:path:", walk_order[i].rest});
  }
  std::vector<Key> empty_rests = {{"search:a:", ""}, {"search:b:", ""}, {"search:a:", ""}, {"search:", "a:"}};
  const std::vector<Case> cases = {
      {"walk order, several runs", walk_order, 24 << 10},
      {"walk order, in memory", walk_order, 64 << 20},
      {"repeated paths and nested groups", repeated, 24 << 10},
      {"repeated paths and nested groups, in memory", repeated, 64 << 20},
      {"a token that begins the path groups", token_path, 24 << 10},
      {"a token that begins the path groups, in memory", token_path, 64 << 20},
      {"empty rests", empty_rests, 64 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> plain;
    size_t joined = 0;
    for (const auto& k : c.keys) {
      plain.insert(k.group + k.rest);
      joined += k.group.size() + k.rest.size();
    }
    TempDir dir;
    auto opened = DB::NewDB((dir.path() / "pebble.db").string());
    ASSERT_TRUE(opened);
    SortedKeyLoad load(**opened, {.run_bytes = c.run_bytes, .file_bytes = 64 << 10});
    for (const auto& k : c.keys) ASSERT_TRUE(load.Add({k.group}, k.rest));
    const size_t runs = load.Runs();
    ASSERT_TRUE(load.Finish());
    EXPECT_EQ(load.Keys(), static_cast<int64_t>(plain.size()));
    const auto stored = Dump(**opened);
    ASSERT_EQ(stored.size(), plain.size());
    auto w = plain.begin();
    for (const auto& [k, v] : stored) {
      EXPECT_EQ(k, *w++);
      EXPECT_EQ(v, "");
    }
    if (c.run_bytes < joined) {
      EXPECT_GT(runs, 1u);
      EXPECT_LT(runs * 4, joined / c.run_bytes * 3) << runs << " runs for " << joined << " bytes of keys";
    }
    ASSERT_TRUE((*opened)->Close());
  }
}

// Keys handed as views, equal texts as the very same bytes (as a batch of search keys hands a
// folder's groups and a record's path) and some as shorter views of another's bytes, a few at a
// time or all at once: the load writes the runs and stores the keys that adding them one by one does.
TEST(SortedKeyLoadTest, KeysHandedAsSharedViewsStoreWhatKeysAddedOneByOneStore) {
  std::vector<Key> walk = WalkKeys(3000);
  std::vector<Key> mixed = walk;
  for (size_t i = 0; i < 1500; i += 3) mixed.push_back(TangledKeys(1500)[i]);
  for (size_t i = 0; i < 2000; i += 9) mixed.push_back(walk[i]);  // a path's keys again, later
  mixed.push_back({"search:a:", ""});
  mixed.push_back({"search:b:", ""});
  mixed.push_back({"search:a:", ""});
  // Every distinct text once: keys of one text share its bytes.
  std::map<std::string, std::string> own;
  for (const auto& k : mixed) {
    own.emplace(k.group, k.group);
    own.emplace(k.rest, k.rest);
  }
  // One text's bytes also stand, shorter, for the texts it begins ("search:path:home:" for
  // "search:path:" and "search:"), as different keys.
  const std::string& home = own.at("search:path:home:");
  std::vector<SortedKeyLoad::KeyView> views;
  std::vector<Key> plain_keys;
  for (size_t i = 0; i < mixed.size(); ++i) {
    views.push_back({own.at(mixed[i].group), own.at(mixed[i].rest)});
    plain_keys.push_back(mixed[i]);
    if (i % 40 == 0) {
      for (const size_t len : {size_t{12}, size_t{7}}) {
        views.push_back({std::string_view(home).substr(0, len), own.at(mixed[i].rest)});
        plain_keys.push_back({home.substr(0, len), mixed[i].rest});
      }
    }
  }
  std::set<std::string> plain;
  for (const auto& k : plain_keys) plain.insert(k.group + k.rest);
  for (const size_t run_bytes : {size_t{8} << 10, size_t{64} << 20}) {
    struct Loaded {
      std::map<std::string, std::string> stored;
      size_t runs = 0;
      int64_t keys = 0;
    };
    // 0: one by one through Add; then through AddViews, `batch` keys a call.
    std::vector<Loaded> loaded;
    for (const size_t batch : {size_t{0}, size_t{37}, views.size()}) {
      SCOPED_TRACE(fmt::format("run bytes {}, batch {}", run_bytes, batch));
      TempDir dir;
      auto opened = DB::NewDB((dir.path() / "pebble.db").string());
      ASSERT_TRUE(opened);
      SortedKeyLoad load(**opened, {.run_bytes = run_bytes, .file_bytes = 64 << 10});
      if (batch == 0) {
        for (const auto& k : plain_keys) {
          ASSERT_TRUE(load.Add({k.group}, k.rest));
        }
      } else {
        for (size_t at = 0; at < views.size(); at += batch) {
          ASSERT_TRUE(load.AddViews(std::span(views).subspan(at, std::min(batch, views.size() - at))));
        }
      }
      Loaded l;
      l.runs = load.Runs();
      ASSERT_TRUE(load.Finish());
      l.keys = load.Keys();
      l.stored = Dump(**opened);
      ASSERT_TRUE((*opened)->Close());
      loaded.push_back(std::move(l));
    }
    SCOPED_TRACE(fmt::format("run bytes {}", run_bytes));
    if (run_bytes < (64 << 20)) {
      EXPECT_GT(loaded[0].runs, 4u);
    }
    for (size_t i = 1; i < loaded.size(); ++i) {
      EXPECT_EQ(loaded[i].runs, loaded[0].runs);
      EXPECT_EQ(loaded[i].keys, loaded[0].keys);
      EXPECT_EQ(loaded[i].stored, loaded[0].stored);
    }
    ASSERT_EQ(loaded[0].stored.size(), plain.size());
    auto w = plain.begin();
    for (const auto& [k, v] : loaded[0].stored) EXPECT_EQ(k, *w++);
  }
}

// Runs are written behind the caller: a run that cannot be written fails a later Add or the
// Finish, and the load leaves nothing in the store.
// Runs merged on several threads, each over its own range of keys, store what one thread stores and
// what a plain sort holds, keys added again in later runs (so lying on both sides of a range's
// beginning in some runs) included; each range writes table files of its own.
TEST(SortedKeyLoadTest, AMergeOnSeveralThreadsStoresWhatOneThreadStores) {
  struct Case {
    std::string name;
    std::vector<Key> keys;
  };
  std::vector<Key> again = WalkKeys(5000);
  const std::vector<Key> first = WalkKeys(800);
  again.insert(again.end(), first.begin(), first.end());
  const std::vector<Case> cases = {{"walk, some files added again", again}, {"tangled groups", TangledKeys(5000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> plain;
    for (const auto& k : c.keys) plain.insert(k.group + k.rest);
    std::vector<std::map<std::string, std::string>> stored;
    std::vector<size_t> files;
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(threads);
      TempDir dir;
      auto opened = DB::NewDB((dir.path() / "pebble.db").string());
      ASSERT_TRUE(opened);
      ASSERT_TRUE((*opened)->Set("file:/a", "record"));
      SortedKeyLoad load(**opened, {.run_bytes = 8 << 10, .file_bytes = 64 << 20, .merge_threads = threads});
      for (const auto& k : c.keys) ASSERT_TRUE(load.Add({k.group}, k.rest));
      ASSERT_TRUE(load.Finish());
      EXPECT_GT(load.Runs(), 8u);
      EXPECT_EQ(load.Keys(), static_cast<int64_t>(plain.size()));
      files.push_back(load.Files());
      auto all = Dump(**opened);
      EXPECT_EQ(all["file:/a"], "record");
      all.erase("file:/a");
      stored.push_back(std::move(all));
      ASSERT_TRUE((*opened)->Close());
    }
    EXPECT_EQ(files[0], 1u);
    EXPECT_EQ(files[1], 4u) << "one table file per range";
    EXPECT_EQ(stored[0], stored[1]);
    ASSERT_EQ(stored[1].size(), plain.size());
    auto w = plain.begin();
    for (const auto& [k, v] : stored[1]) {
      EXPECT_EQ(k, *w++);
      EXPECT_EQ(v, "");
    }
  }
}

// A run gone before the merge fails the load on several threads as on one, and nothing is stored.
TEST(SortedKeyLoadTest, AMergeOnSeveralThreadsFailsWhenARunCannotBeRead) {
  TempDir dir;
  auto opened = DB::NewDB((dir.path() / "pebble.db").string());
  ASSERT_TRUE(opened);
  SortedKeyLoad load(**opened, {.run_bytes = 8 << 10, .merge_threads = 3});
  for (const auto& k : WalkKeys(3000)) ASSERT_TRUE(load.Add({k.group}, k.rest));
  ASSERT_GT(load.Runs(), 4u);
  fs::remove(dir.path() / "pebble.db" / "bulk-load.tmp" / "run-00002");
  auto finished = load.Finish();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().Text().find("read sorted run"), std::string::npos) << finished.error().Text();
  EXPECT_TRUE(Dump(**opened).empty());
  ASSERT_TRUE((*opened)->Close());
}

TEST(SortedKeyLoadTest, ARunThatCannotBeWrittenFailsTheLoad) {
  for (const bool finish_at_once : {false, true}) {
    SCOPED_TRACE(finish_at_once ? "finished after one run" : "adding on");
    TempDir dir;
    const std::string path = (dir.path() / "pebble.db").string();
    auto db = DB::NewDB(path);
    ASSERT_TRUE(db);
    SortedKeyLoad load(**db, {.run_bytes = 4 << 10});
    fs::remove_all(fs::path(path) / "bulk-load.tmp");  // where the runs go
    Status failed = Ok();
    const auto keys = WalkKeys(finish_at_once ? 60 : 2000);
    for (const auto& k : keys)
      if (failed = load.Add({k.group}, k.rest); !failed) break;
    if (failed) failed = load.Finish();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find("write sorted run"), std::string::npos) << failed.error().Text();
    EXPECT_FALSE(load.Finish()) << "a failed load stays failed";
    EXPECT_TRUE(Dump(**db).empty());
    ASSERT_TRUE((*db)->Close());
  }
}

TEST(SortedKeyLoadTest, AnUnfinishedLoadLeavesNothingInTheStore) {
  TempDir dir;
  const std::string path = (dir.path() / "pebble.db").string();
  auto db = DB::NewDB(path);
  ASSERT_TRUE(db);
  {
    SortedKeyLoad load(**db, {.run_bytes = 4 << 10});
    for (const auto& k : WalkKeys(500)) ASSERT_TRUE(load.Add({k.group}, k.rest));
    EXPECT_GT(load.Runs(), 0u);
  }
  EXPECT_TRUE(Dump(**db).empty());
  EXPECT_FALSE(fs::exists(fs::path(path) / "bulk-load.tmp"));
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace pelora::storage
