/*
 * Runs DB, a key-value store on top of RocksDB, against real directories: plain reads and writes,
 * iterators, batches, bulk loads, closing, and the recovery of damaged stores. A batch or iterator
 * holds the store open, so Close waits for it, while new work is refused with the closed error.
 * Two hooks follow writes: a watched WriteListener is told of the writes under its prefix, and
 * MayBeMarked names the asked keys that may hold a marked value, or gives no answer when it cannot
 * tell. The threaded tests start these hooks while writers run, because a batch filled before the
 * start and committed after it is the write most easily lost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/perf_context.h>

#include "runtime/clock.h"
#include "storage/database/db.h"
#include "storage/database/sorted_load.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
// here and comes back as null; callers have to check the pointer before using it.
std::unique_ptr<DB> mustOpen(const std::string& path, const DBOptions& opts = {}) {
  auto db = DB::NewDB(path, opts);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
  return db ? std::move(*db) : nullptr;
}

// Closes its iterator before returning; one left open would make a later Close of the store wait.
std::vector<std::string> keysOf(DB& db, const IterOptions& o) {
  std::vector<std::string> out;
  auto it = db.NewIter(o);
  EXPECT_TRUE(it.has_value());
  for (it->First(); it->Valid(); it->Next()) out.emplace_back(it->Key());
  // Valid() turns false at the end of the range but also when a read fails, so the loop alone does
  // not show that all keys were seen.
  EXPECT_TRUE(it->Error().has_value());
  EXPECT_TRUE(it->Close().has_value());
  return out;
}

// A store with a few flushed keys, closed again.
void makeStore(const std::string& path) {
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->Set("k" + std::to_string(i), std::string(64, 'v')));
  ASSERT_TRUE(db->Close());
}

// CURRENT holds the name of the live manifest and a newline, which has to go before the name can
// be part of a path.
std::string manifestOf(const std::string& path) {
  std::string current = ReadFile(fs::path(path) / "CURRENT");
  if (!current.empty() && current.back() == '\n') current.pop_back();
  return (fs::path(path) / current).string();
}

// Takes files as well as directories, and sorts the names because a directory is listed in no
// fixed order.
std::vector<std::string> corruptSiblings(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(name + ".corrupt-", 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KvStoreTest, SetGetDeleteAndNotFound) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetCorruptBackupPath(), "");
  ASSERT_TRUE(db->Set("a", "1"));
  auto v = db->Get("a");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "1");
  ASSERT_TRUE(db->Set("empty", ""));
  // An empty value is still a stored value; "x" would come out if the key counted as missing.
  EXPECT_EQ(db->Get("empty").value_or("x"), "");
  ASSERT_TRUE(db->Delete("a"));
  auto gone = db->Get("a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound()));
  EXPECT_TRUE(db->Delete("never-there")) << "deleting a missing key is no error";
}

// The stamp moves with every kind of write, outlives a reopen unchanged when nothing was written, is
// told to a listener as the store closes, and is another store's for a store made afresh.
TEST(KvStoreTest, TheStampNamesOneStateOfOneStore) {
  TempDir tmp;
  // The test writes nothing under this prefix and never calls Watch, so a stamp received at the
  // close shows that Settled depends on neither.
  struct Seen final : WriteListener {
    std::vector<StoreStamp> stamps;
    std::string_view Prefix() const override { return "x:"; }
    void Applied(const std::vector<WriteOp>&) override {}
    void Closed() override {}
    void Settled(const StoreStamp& s) override { stamps.push_back(s); }
  };
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  // The listener is kept in the store under its name, so the cast holds only as long as one name
  // stands for one type.
  auto seen = std::static_pointer_cast<Seen>(db->Listener("seen", [] { return std::make_shared<Seen>(); }));
  auto first = db->Stamp();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->identity.empty());
  std::vector<StoreStamp> stamps = {*first};
  const std::vector<std::function<void()>> writes = {
      [&] { ASSERT_TRUE(db->Set("a", "1")); },
      [&] { ASSERT_TRUE(db->Delete("a")); },
      [&] {
        auto b = db->NewBatch();
        ASSERT_TRUE(b && b->Set("b", "2") && b->Commit(false));
      },
      [&] {
        auto b = db->NewBatch();
        // This key is read again after the reopen below, so the close has to keep writes that were
        // committed unlogged.
        ASSERT_TRUE(b && b->Set("c", "3") && b->CommitUnlogged());
      },
  };
  for (const auto& write : writes) {
    write();
    auto now = db->Stamp();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->identity, first->identity);
    // Strictly greater, since two states with an equal stamp could not be told apart.
    EXPECT_GT(now->sequence, stamps.back().sequence);
    stamps.push_back(*now);
  }
  ASSERT_TRUE(db->Close());
  // Told once, with the stamp of the last write, which is also the one the reopened store must
  // show.
  ASSERT_EQ(seen->stamps.size(), 1u);
  EXPECT_EQ(seen->stamps[0], stamps.back());
  EXPECT_FALSE(db->Stamp());
  db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Stamp().value_or(StoreStamp{}), stamps.back());
  EXPECT_EQ(db->Get("c").value_or(""), "3");
  auto other = mustOpen((tmp / "other.db").string());
  ASSERT_TRUE(other);
  EXPECT_NE(other->Stamp().value_or(StoreStamp{}).identity, first->identity);
}

TEST(KvStoreTest, GetManyMixesPresentAndMissing) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set("a", "A"));
  ASSERT_TRUE(db->Set("c", "C"));
  // "a" is asked for twice and must be answered at both positions, while the missing "b" gives an
  // empty value and no error.
  const std::vector<std::string> keys = {"a", "b", "c", "a"};
  // The number of workers may change the speed but not the answer, even at 0 or at far more
  // workers than keys.
  for (int workers : {0, 1, 3, 8, 100}) {
    auto r = db->GetMany(keys, workers);
    ASSERT_EQ(r.values.size(), 4u);
    ASSERT_EQ(r.errors.size(), 4u);
    EXPECT_EQ(r.values, (std::vector<std::string>{"A", "", "C", "A"})) << workers;
    for (const auto& e : r.errors) EXPECT_FALSE(e.has_value()) << workers;
  }
  // Many keys, read in slices side by side, each answered at its own position.
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back("m" + std::to_string(i));
    // Only even numbers are stored, so an answer that slipped by one position would show at once.
    if (i % 2 == 0) {
      ASSERT_TRUE(db->Set(many.back(), std::to_string(i)));
    }
  }
  auto r = db->GetMany(many, 8);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(r.values[i], i % 2 == 0 ? std::to_string(i) : "") << i;
}

TEST(KvStoreTest, GetManyOnEmptyAndClosed) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  auto none = db->GetMany({}, 8);
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(none.errors.empty());
  ASSERT_TRUE(db->Close());

  auto none2 = db->GetMany({}, 8);
  EXPECT_TRUE(none2.values.empty()) << "no keys: the guard is not even entered";
  EXPECT_TRUE(none2.errors.empty());

  // A closed store reports an error for each key, and both lists keep the length of the request so
  // that positions still match.
  auto closed = db->GetMany({"a", "b"}, 8);
  ASSERT_EQ(closed.errors.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(closed.errors[i].has_value());
    EXPECT_EQ(closed.errors[i]->Text(), "database: closed");
    EXPECT_EQ(closed.values[i], "");
  }
}

TEST(KvStoreTest, IteratorBounds) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  for (const char* k : {"a", "file:", "file:C::C:\\x", "file:\xff", "file;", "fila", "search:x:1"})
    ASSERT_TRUE(db->Set(k, "v"));

  // The lower bound belongs to the range and the upper one does not. The prefix followed by 0xFF
  // is therefore too low as an end and misses a key equal to it; PrefixUpperBound gives "file;",
  // which takes that key in and still leaves "file;" out.
  EXPECT_EQ(keysOf(*db, {"file:", std::string("file:") + '\xff'}),
            (std::vector<std::string>{"file:", "file:C::C:\\x"}));
  EXPECT_EQ(keysOf(*db, {"file:", PrefixUpperBound("file:")}),
            (std::vector<std::string>{"file:", "file:C::C:\\x", "file:\xff"}));
  // An empty string on either side means no bound there.
  EXPECT_EQ(keysOf(*db, {"", "file:"}), (std::vector<std::string>{"a", "fila"}));
  EXPECT_EQ(keysOf(*db, {"file;", ""}), (std::vector<std::string>{"file;", "search:x:1"}));
  EXPECT_TRUE(keysOf(*db, {"q", "r"}).empty());
  EXPECT_EQ(keysOf(*db, {}).size(), 7u);

  // The last byte is raised by one, ":" becoming ";". A trailing 0xFF cannot be raised and is
  // dropped first, so "a" with two of them gives "b", and an empty prefix gives an empty bound,
  // which means no limit.
  EXPECT_EQ(PrefixUpperBound("search:a:"), "search:a;");
  EXPECT_EQ(PrefixUpperBound(std::string("a\xff\xff")), "b");
  EXPECT_EQ(PrefixUpperBound(""), "");
}

TEST(KvStoreTest, IteratorSeesValuesAndClosesOnce) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set("k1", "v1"));
  auto it = db->NewIter({"k", "l"});
  ASSERT_TRUE(it);
  // First() and Next() return whether they now stand on a key, so the false from Next() below
  // means that the range is used up.
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "k1");
  EXPECT_EQ(it->Value(), "v1");
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Close());
  EXPECT_TRUE(it->Close()) << "a second close is no error";
  EXPECT_FALSE(it->Valid());
}

TEST(KvStoreTest, BatchesCommitWithAndWithoutSync) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    std::vector<std::pair<size_t, bool>> commits;
    db->SetBatchCommitObserver([&](size_t ops, bool sync) { commits.emplace_back(ops, sync); });

    auto b1 = db->NewBatch();
    ASSERT_TRUE(b1);
    ASSERT_TRUE(b1->Set("x", "1"));
    ASSERT_TRUE(b1->Set("y", "2"));
    EXPECT_EQ(b1->Count(), 2u);
    EXPECT_FALSE(db->Get("x")) << "nothing is visible before the commit";
    ASSERT_TRUE(b1->Commit(false));
    ASSERT_TRUE(b1->Close());

    auto b2 = db->NewBatch();
    ASSERT_TRUE(b2);
    ASSERT_TRUE(b2->Delete("x"));
    ASSERT_TRUE(b2->Set("z", "3"));
    ASSERT_TRUE(b2->Commit(true));
    ASSERT_TRUE(b2->Close());
    EXPECT_TRUE(b2->Close());
    EXPECT_FALSE(b2->Set("w", "4")) << "a closed batch refuses work";

    // A batch closed without a commit writes nothing.
    {
      // Nobody closes this batch by hand. Its destructor has to give up its hold on the store, or
      // the Close() below would wait for it without end.
      auto b3 = db->NewBatch();
      ASSERT_TRUE(b3);
      ASSERT_TRUE(b3->Set("dropped", "1"));
    }
    // Deletes count as operations just like sets, and the dropped batch leaves no entry.
    EXPECT_EQ(commits, (std::vector<std::pair<size_t, bool>>{{2, false}, {2, true}}));
    ASSERT_TRUE(db->Close());
  }
  // Reading through a new handle shows what reached the disk and not only what the old handle had
  // in memory.
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Get("x"));
  EXPECT_EQ(db->Get("y").value_or(""), "2");
  EXPECT_EQ(db->Get("z").value_or(""), "3");
  EXPECT_FALSE(db->Get("dropped"));
}

// The settings the store last wrote down (the newest OPTIONS file): `name` = its value.
std::string storedOption(const std::string& dir, const std::string& name) {
  std::string newest;
  long number = -1;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // A name ending in .dbtmp belongs to a file that is still being written and may be incomplete.
    if (n.rfind("OPTIONS-", 0) != 0 || n.ends_with(".dbtmp")) continue;
    // Eight characters are "OPTIONS-"; what follows is compared as a number and not as text.
    if (const long at = std::stol(n.substr(8)); at > number) {
      number = at;
      newest = n;
    }
  }
  if (newest.empty()) return "";
  const std::string text = ReadFile(fs::path(dir) / newest);
  // The line break, the indent and the "=" tie the match to a whole name, so a setting whose name
  // merely contains this one is not taken for it.
  const size_t at = text.find("\n  " + name + "=");
  if (at == std::string::npos) return "";
  // The four characters beside the name are the line break, two blanks and the "=".
  const size_t from = at + 4 + name.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The store's table files.
size_t tableFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".sst";
  return n;
}

// A load that favours bulk writes through a tiny memory table keeps every key, with the settings
// raised while it runs and the usual ones after: its many level-0 tables stay as they are written
// until its end compacts them into a few.
TEST(KvStoreTest, BulkWritesKeepEveryKeyAndTheUsualSettingsComeBack) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  DBOptions small;
  // 40000 keys of 20 bytes with values of 40 bytes come to 2.4 MB, over 36 times this memory
  // table, so the load has to flush many tables.
  small.memtable_bytes = 64 << 10;
  const struct {
    const char* name;
    const char* during;
    const char* after;
  } settings[] = {{"disable_auto_compactions", "true", "false"},
                  {"max_background_jobs", "4", "2"},
                  {"max_subcompactions", "2", "1"},
                  {"level0_slowdown_writes_trigger", "48", "20"},
                  {"level0_stop_writes_trigger", "64", "36"}};
  constexpr int kKeys = 40000;
  // The multiplication scatters neighbours: 0, 1 and 2 go to d000, d940 and d883. Keys thus arrive
  // out of order and the flushed tables overlap, while the number at the end keeps each key
  // distinct.
  const auto keyOf = [](int i) { return fmt::format("file:C:/d{:03}/f{:06}", (i * 7919) % 997, i); };
  {
    auto db = mustOpen(path, small);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->FavourBulkWrites(true));
    // Read from the settings file, which shows that the change reached the library itself.
    for (const auto& s : settings) EXPECT_EQ(storedOption(path, s.name), s.during) << s.name;
    EXPECT_NE(storedOption(path, "compression_opts").find("max_dict_bytes=0;"), std::string::npos)
        << "the load's short-lived tables go without a dictionary";
    for (int at = 0; at < kKeys; at += 1000) {
      auto b = db->NewBatch();
      ASSERT_TRUE(b);
      for (int i = at; i < at + 1000; ++i) ASSERT_TRUE(b->Set(keyOf(i), std::string(40, 'v')));
      ASSERT_TRUE(b->Commit(false));
    }
    // At most two memory tables wait for their flush, so nearly every one is a table by now.
    EXPECT_GE(tableFiles(path), 20u) << "no compaction while the load runs";
    ASSERT_TRUE(db->FavourBulkWrites(false));
    for (const auto& s : settings) EXPECT_EQ(storedOption(path, s.name), s.after) << s.name;
    EXPECT_NE(storedOption(path, "compression_opts").find("max_dict_bytes=16384;"), std::string::npos);
    ASSERT_TRUE(db->Close());
    EXPECT_FALSE(db->FavourBulkWrites(true)) << "a closed store refuses";
  }
  // Opened with the default options this time, so the small memory table is gone as well.
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  for (const auto& s : settings) EXPECT_EQ(storedOption(path, s.name), s.after) << s.name << " after a reopen";
  EXPECT_LE(tableFiles(path), 2u) << "the load's end compacted its tables";
  IterOptions all;
  auto keys = keysOf(*db, all);
  std::vector<std::string> want;
  for (int i = 0; i < kKeys; ++i) want.push_back(keyOf(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  // A sample of whole values; the comparison above covered only the keys.
  for (int i = 0; i < kKeys; i += 997) {
    auto v = db->Get(keyOf(i));
    ASSERT_TRUE(v) << keyOf(i);
    EXPECT_EQ(*v, std::string(40, 'v'));
  }
}

// Every open begins a new info log and keeps the one before; only the last few stay beside the store.
TEST(KvStoreTest, OldInfoLogsDoNotPileUp) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  const auto oldLogs = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(path)) n += e.path().filename().string().starts_with("LOG.old");
    return n;
  };
  // Ten opens would leave nine old logs if none were removed.
  for (int i = 0; i < 10; ++i) {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Set("k", std::to_string(i)));
    ASSERT_TRUE(db->Close());
  }
  // The lower limit matters as well: a store that threw away each old log would pass the upper
  // one.
  EXPECT_GE(oldLogs(), 1u);
  EXPECT_LE(oldLogs(), 4u);
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->Get("k"), "9");
}

// The library's per-thread work counters stay off on every thread that uses the store, the one that
// commits a batch made elsewhere included: counted, they cost a bulk write a seventh of its work.
TEST(KvStoreTest, ThreadsUsingTheStoreLeaveTheLibrarysCountersOff) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  // The library keeps this context per thread, so the lambda reads the counter of whichever thread
  // calls it and has to be called inside the thread under test.
  const auto comparisons = [] { return rocksdb::get_perf_context()->user_key_comparison_count; };
  // Carries the batch from the thread that fills it to the one that commits it, and stays empty
  // until then.
  std::optional<Batch> made;
  std::thread maker([&] {
    ASSERT_TRUE(db->Set("plain", "1"));
    auto b = db->NewBatch();
    ASSERT_TRUE(b.has_value());
    // 7919 and 500 have no common factor, so the remainders run through 0 to 499 once each: 500
    // distinct keys in scattered order, whose insertion needs many comparisons.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(b->Set(fmt::format("k{:04}", (i * 7919) % 500), std::to_string(i)));
    made.emplace(std::move(*b));
    EXPECT_EQ(*db->Get("plain"), "1");
    EXPECT_EQ(comparisons(), 0u);
  });
  // Joined before `made` is looked at, so the second thread starts only when the batch is
  // complete.
  maker.join();
  ASSERT_TRUE(made);
  std::thread committer([&] {
    ASSERT_TRUE(made->CommitUnlogged());
    EXPECT_EQ(comparisons(), 0u) << "500 keys went into the memtable uncounted";
  });
  committer.join();
  IterOptions o;
  // The range from "k" to "l" leaves out the key "plain".
  o.lower_bound = "k";
  o.upper_bound = "l";
  EXPECT_EQ(keysOf(*db, o).size(), 500u);
}

TEST(KvStoreTest, EveryOperationFailsAfterClose) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set("a", "1"));
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->Close()) << "a second close does nothing";

  auto expectClosed = [](const Error& e) {
    EXPECT_EQ(e.Text(), "database: closed");
    EXPECT_TRUE(Is(e, ErrClosed()));
  };
  expectClosed(db->Get("a").error());
  expectClosed(db->Set("a", "2").error());
  expectClosed(db->Delete("a").error());
  expectClosed(db->NewIter({}).error());
  expectClosed(db->NewBatch().error());
}

TEST(KvStoreTest, CloseWaitsForOpenIteratorAndBatch) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set("a", "1"));
  auto it = db->NewIter({});
  ASSERT_TRUE(it);
  auto batch = db->NewBatch();
  ASSERT_TRUE(batch);

  // Close() is expected to block, so it runs on a thread of its own while this one still holds the
  // iterator and the batch.
  auto closing = std::async(std::launch::async, [&] { return db->Close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // New work is refused as soon as the close has begun, while old work may finish.
  for (int i = 0; i < 200 && db->Get("a"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above allows the closing thread about a second, 200 waits of 5 ms, to get as far as
  // refusing work, as nothing else tells when it has started.
  EXPECT_FALSE(db->Get("a"));
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "a");
  ASSERT_TRUE(batch->Set("b", "2"));
  ASSERT_TRUE(batch->Commit(false));
  ASSERT_TRUE(it->Close());
  // With the iterator gone, the batch alone must hold the close back, even though it is already
  // committed: what counts is its Close() and not its Commit().
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the batch is still open";
  ASSERT_TRUE(batch->Close());
  EXPECT_TRUE(closing.get());
}

TEST(KvStoreTest, GarbledStoreIsMovedAsideAndFreshOneWorks) {
  struct Case {
    const char* name;
    // A plain function pointer, so the damage functions capture nothing and work from the path
    // alone.
    void (*damage)(const std::string& path);
  };
  const Case cases[] = {
      {"garbled CURRENT", [](const std::string& p) { WriteFile(fs::path(p) / "CURRENT", "\x01\x02garbage"); }},
      {"CURRENT names a missing manifest",
       [](const std::string& p) { WriteFile(fs::path(p) / "CURRENT", "MANIFEST-999999\n"); }},
      {"garbled MANIFEST", [](const std::string& p) { WriteFile(manifestOf(p), "garbage garbage garbage"); }},
      {"missing MANIFEST", [](const std::string& p) { fs::remove(manifestOf(p)); }},
      {"missing CURRENT", [](const std::string& p) { fs::remove(fs::path(p) / "CURRENT"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = (tmp / "pebble.db").string();
    makeStore(path);
    // Done while no handle is open, as makeStore has closed its own.
    c.damage(path);

    // A damaged store does not make the open fail: the caller gets a working handle and learns of
    // the damage from GetCorruptBackupPath(), which is empty after an ordinary open.
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    const std::string backup = db->GetCorruptBackupPath();
    EXPECT_EQ(backup.rfind(path + ".corrupt-", 0), 0u) << backup;
    EXPECT_TRUE(fs::is_directory(backup));
    // The old directory is moved with what it still holds, so CURRENT is absent only in the case
    // that removed it.
    EXPECT_TRUE(fs::exists(fs::path(backup) / "CURRENT") || std::string(c.name) == "missing CURRENT");
    // The tables were sound: what they hold is salvaged into the fresh store.
    EXPECT_EQ(db->Get("k1").value_or(""), std::string(64, 'v')) << db->GetSalvageReport().note;
    ASSERT_TRUE(db->Set("new", "1"));
    EXPECT_EQ(db->Get("new").value_or(""), "1");
  }
}

TEST(KvStoreTest, StampCollisionsGetACounter) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  // This clock is never moved on, so all three stores are set aside at the same moment and would
  // get the same name without the counter.
  ManualClock clock;
  DBOptions opts;
  opts.clock = &clock;
  std::vector<std::string> backups;
  for (int i = 0; i < 3; ++i) {
    // The handle of the round before is gone by now, so the same path can be opened, filled and
    // damaged again.
    makeStore(path);
    WriteFile(fs::path(path) / "CURRENT", "broken");
    auto db = mustOpen(path, opts);
    ASSERT_TRUE(db);
    backups.push_back(db->GetCorruptBackupPath());
  }
  ASSERT_EQ(backups.size(), 3u);
  // The first name has no counter and the numbering goes on from 2.
  EXPECT_EQ(backups[1], backups[0] + "-2");
  EXPECT_EQ(backups[2], backups[0] + "-3");
  // "<path>.corrupt-YYYYMMDD-HHMMSS.mmm"
  const std::string stamp = backups[0].substr(path.size() + std::string(".corrupt-").size());
  // Eight digits of date, a dash, six of time, a dot and three of milliseconds make 19, with the
  // separators at 8 and 15.
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  EXPECT_EQ(stamp[8], '-');
  EXPECT_EQ(stamp[15], '.');
}

TEST(KvStoreTest, OnlyFiveMovedAsideStoresRemain) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  // Five older moved-aside stores, oldest first, and a file that merely matches the pattern.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 5; ++i) {
    const fs::path dir = tmp / ("pebble.db.corrupt-old" + std::to_string(i));
    fs::create_directories(dir);
    // Age is read from the modification time: old0 is ten hours back and old4 six.
    fs::last_write_time(dir, base + std::chrono::hours(i));
  }
  WriteFile(tmp / "pebble.db.corrupt-file", "not a directory");
  // The file is older than all the directories, so it would be the first to go if files were
  // counted.
  fs::last_write_time(tmp / "pebble.db.corrupt-file", base - std::chrono::hours(1));

  makeStore(path);
  // Damaging the store makes the next open set aside a sixth directory, one more than may stay,
  // and that is what removes old0.
  WriteFile(fs::path(path) / "CURRENT", "broken");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);

  const auto left = corruptSiblings(tmp.path(), "pebble.db");
  EXPECT_EQ(left.size(), 6u);  // five directories and the file
  EXPECT_TRUE(std::find(left.begin(), left.end(), "pebble.db.corrupt-old0") == left.end()) << "oldest removed";
  EXPECT_TRUE(std::find(left.begin(), left.end(), "pebble.db.corrupt-old1") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "pebble.db.corrupt-file") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), fs::path(db->GetCorruptBackupPath()).filename().string()) !=
              left.end());
}

TEST(KvStoreTest, LockFileIsKeptAndGuardsTheStore) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Set("a", "1"));

    // A second open while the first is live fails and is not taken for corruption.
    auto second = DB::NewDB(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(corruptSiblings(tmp.path(), "pebble.db").empty());
    EXPECT_EQ(db->Get("a").value_or(""), "1");
    ASSERT_TRUE(db->Close());
  }
  EXPECT_TRUE(fs::exists(fs::path(path) / "LOCK")) << "the lock file is never deleted";

  // A leftover lock file (of any size) from a process that died does not stop the next open.
  WriteFile(fs::path(path) / "LOCK", std::string(4096, 'x'));
  // What guards the store is the lock a living process holds on the file, not the file's existence
  // or content, so one left behind keeps nobody out.
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Get("a").value_or(""), "1");
  EXPECT_EQ(db->GetCorruptBackupPath(), "");
}

// An open can fail for reasons other than a damaged store. Such a failure must come back as an
// error, with whatever stands at the path left alone.
TEST(KvStoreTest, OpenFailureWithoutCorruptionMovesNothing) {
  TempDir tmp;
  const std::string path = (tmp / "pebble.db").string();
  WriteFile(path, "a plain file where the store should be");
  auto db = DB::NewDB(path);
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().Text().empty());
  EXPECT_TRUE(corruptSiblings(tmp.path(), "pebble.db").empty());
  EXPECT_EQ(ReadFile(path), "a plain file where the store should be");
}

// Keeps the keys it is told of, and how many calls it had.
class KeyRecorder final : public WriteListener {
 public:
  std::string_view Prefix() const override { return "w:"; }
  // Writers on several threads end up here, hence the lock. The set makes its own copy of each
  // key, so nothing of `ops` is needed after the call.
  void Applied(const std::vector<WriteOp>& ops) override {
    std::lock_guard lock(mu_);
    ++calls_;
    for (const auto& op : ops) keys_.emplace(op.key);
  }
  void Closed() override {}
  std::set<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> keys_;
  int calls_ = 0;
};

// Asking again under the same name gives back the recorder made the first time, not a new one.
std::shared_ptr<KeyRecorder> recorderOf(DB& db) {
  return std::static_pointer_cast<KeyRecorder>(
      db.Listener("recorder", [] { return std::make_shared<KeyRecorder>(); }));
}

TEST(KvStoreTest, ListenerHearsNothingUntilWatchedAndThenEveryWriteOfItsPrefix) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  auto rec = recorderOf(*db);
  EXPECT_EQ(recorderOf(*db), rec);
  ASSERT_TRUE(db->Set("w:before", "1"));
  auto straddling = db->NewBatch();  // filled before the watch, committed after it
  ASSERT_TRUE(straddling);
  ASSERT_TRUE(straddling->Set("w:straddling", "1"));
  ASSERT_TRUE(straddling->Set("x:other", "1"));
  EXPECT_EQ(rec->Calls(), 0);

  db->Watch(*rec);
  db->Watch(*rec);  // a second call changes nothing
  // The commit decides, not the filling: this batch was filled before the watch and is still told,
  // though only its "w:" key.
  ASSERT_TRUE(straddling->Commit(false));
  ASSERT_TRUE(db->Set("w:single", "1"));
  ASSERT_TRUE(db->Delete("w:before"));
  ASSERT_TRUE(db->Set("x:unwatched", "1"));
  auto b = db->NewBatch();
  ASSERT_TRUE(b);
  // A batch without a key of the prefix must cause no call at all, not even one with an empty
  // list.
  ASSERT_TRUE(b->Set("x:only-other", "1"));
  ASSERT_TRUE(b->Commit(true));
  // "w:before" is here because of its delete; the set that created it came before the watch and
  // went unheard.
  EXPECT_EQ(rec->Keys(), (std::set<std::string>{"w:before", "w:single", "w:straddling"}));
  // The straddling batch, the single set and the delete. A listener entered twice by the second
  // Watch() would have heard each of them twice.
  EXPECT_EQ(rec->Calls(), 3);
}

// What a listener that loads its state from one read relies on: every write of its prefix is either
// told to it or seen by a read begun after Watch() returned, even while writers run through the call.
TEST(KvStoreTest, AWriteRacingWatchIsToldOrSeenByTheNextRead) {
  // Each round waits for more commits before watching, from 20 in the first to 120 in the last, so
  // the call falls at different points of the writers' work.
  TempDir tmp;
  for (int round = 0; round < 6; ++round) {
    auto db = mustOpen((tmp / ("pebble" + std::to_string(round) + ".db")).string());
    ASSERT_TRUE(db);
    auto rec = recorderOf(*db);
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; !stop.load() || i < 40; ++i) {
          const std::string key = "w:" + std::to_string(t) + ":" + std::to_string(i);
          // Every fifth write is a single Set and the others go through a batch, so both ways into
          // the store race with the watch.
          if (i % 5 == 4) {
            ASSERT_TRUE(db->Set(key, "v"));
          } else {
            auto batch = db->NewBatch();
            ASSERT_TRUE(batch);
            ASSERT_TRUE(batch->Set(key, "v"));
            ASSERT_TRUE(batch->Set("x:" + std::to_string(t) + ":" + std::to_string(i), "v"));
            std::this_thread::yield();  // widens the gap between filling and committing
            ASSERT_TRUE(batch->Commit(false));
          }
          committed.fetch_add(1);
        }
      });
    }
    while (committed.load() < 20 * (round + 1)) std::this_thread::yield();
    db->Watch(*rec);
    // Has to come after Watch() has returned: for a read begun earlier, a write could fall between
    // the two and be neither seen nor told.
    const auto seen = keysOf(*db, {"w:", "w;"});
    stop = true;
    // Clearing the vector joins the threads, so the two lists taken next are final.
    writers.clear();
    const auto told = rec->Keys();
    const auto all = keysOf(*db, {"w:", "w;"});
    // Four writers make at least 40 keys each, whenever they are told to stop.
    ASSERT_GE(all.size(), 160u);
    for (const auto& key : all)
      EXPECT_TRUE(told.count(key) || std::find(seen.begin(), seen.end(), key) != seen.end())
          << "round " << round << ": " << key << " neither told nor seen";
    ASSERT_TRUE(db->Close());
  }
}

// Keeps, for every key, what the last write it was told of left there ("" for a delete).
class LastValues final : public WriteListener {
 public:
  std::string_view Prefix() const override { return "w:"; }
  void Applied(const std::vector<WriteOp>& ops) override {
    std::lock_guard lock(mu_);
    // Later operations overwrite earlier ones, so the result is right only if the calls, and the
    // operations within a call, come in the store's order.
    for (const auto& op : ops) last_[std::string(op.key)] = op.deleted ? "" : std::string(op.value);
  }
  void Closed() override {}
  std::map<std::string, std::string> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> last_;
};

// Watched writes of other keys go to the store side by side; writes of one key from several threads
// must still reach the listener in the store's order, or a listener that mirrors the store ends
// with a value the store no longer holds.
TEST(KvStoreTest, WritesOfOneKeyFromManyThreadsReachTheListenerInTheStoresOrder) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  auto last = std::static_pointer_cast<LastValues>(
      db->Listener("last", [] { return std::make_shared<LastValues>(); }));
  db->Watch(*last);
  constexpr int kKeys = 24;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        // All threads share the same 24 keys. As 7 and 24 have no common factor, each thread goes
        // through all of them, and t only shifts where it starts.
        const int k = (i * 7 + t) % kKeys;
        const std::string key = "w:" + std::to_string(k);
        // A quarter of the writes are sets, a quarter are deletes and half are batches.
        switch (i % 4) {
          case 0:
            ASSERT_TRUE(db->Set(key, value));
            break;
          case 1:
            ASSERT_TRUE(db->Delete(key));
            break;
          default: {
            // A batch of several shared keys, one of them twice (the later value wins), and a key of
            // this writer's own.
            auto b = db->NewBatch();
            ASSERT_TRUE(b);
            ASSERT_TRUE(b->Set(key, value + "a"));
            ASSERT_TRUE(b->Set("w:" + std::to_string((k + 5) % kKeys), value + "b"));
            ASSERT_TRUE(b->Set(key, value + "c"));
            ASSERT_TRUE(b->Set("w:own" + std::to_string(t), value));
            ASSERT_TRUE(b->Commit(false));
          }
        }
      }
    });
  }
  // Joins the writers; the comparison makes sense only once both sides have come to rest.
  writers.clear();
  const auto told = last->Last();
  ASSERT_GE(told.size(), static_cast<size_t>(kKeys));
  for (const auto& [key, value] : told) {
    auto stored = db->Get(key);
    // No writer stores an empty value, so an empty string on either side can only mean that the
    // key is gone.
    const std::string held = stored ? *stored : "";
    EXPECT_EQ(held, value) << key;
  }
  ASSERT_TRUE(db->Close());
}

// Marked values for the tests below: under "t:", a value beginning with "X", or empty (what a table
// file of SortedKeyLoad holds).
bool markedValue(std::string_view v) { return v.empty() || v[0] == 'X'; }
// With a limit of 3, a fourth marked key is more than the store remembers, and MayBeMarked then
// gives no answer at all.
void trackT(DB& db) { db.TrackMarked("t:", markedValue, 3); }

// Each case marks keys by another route, before or after the first answer, and then compares what
// MayBeMarked says. The answer lists positions in the asked keys: {1} stands for "t:b".
TEST(KvStoreTest, MarkedKeysAreKnownHoweverTheyCameIntoTheStore) {
  const std::vector<std::string> owned = {"t:a", "t:b", "t:c"};
  // These are views into `owned`, which therefore has to outlive them.
  const std::vector<std::string_view> asked(owned.begin(), owned.end());
  auto reopen = [](std::unique_ptr<DB>& db, const std::string& path) {
    // The old handle has to be closed first, as a second open of a live store fails.
    ASSERT_TRUE(db->Close());
    db = mustOpen(path);
  };
  struct Case {
    const char* name;
    bool track = true;
    // Before the handle tracks anything (it may reopen the store), then after the first answer.
    std::function<void(std::unique_ptr<DB>&, const std::string&)> before;
    std::function<void(DB&)> after;
    // An empty list says that none of the asked keys is marked. No list says that the store cannot
    // tell, so the caller has to treat each key as doubtful.
    std::optional<std::vector<size_t>> want;
  };
  auto batchSet = [](DB& db, std::string_view k, std::string_view v) {
    auto b = db.NewBatch();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Set(k, v));
    ASSERT_TRUE(b->Commit(false));
  };
  // Kept outside the cases because one function fills it and another commits it.
  std::optional<Batch> early;  // filled before tracking began
  const std::vector<Case> cases = {
      {.name = "nothing tracked", .track = false, .want = std::nullopt},
      {.name = "empty store", .want = std::vector<size_t>{}},
      {.name = "marked before the store was opened",
       .before = [&](auto& db, const auto& path) {
         // The reopened handle never saw this write, so only a look at the stored values can find
         // it.
         ASSERT_TRUE(db->Set("t:b", "X1"));
         reopen(db, path);
       },
       .want = std::vector<size_t>{1}},
      {.name = "marked on this handle before tracking",
       .before = [&](auto& db, const auto&) { batchSet(*db, "t:c", "X"); },
       .want = std::vector<size_t>{2}},
      {.name = "unmarked values and marked ones of another prefix",
       .before = [&](auto& db, const auto&) { ASSERT_TRUE(db->Set("t:a", "Y")); ASSERT_TRUE(db->Set("u:a", "X")); },
       .after = [&](DB& db) { ASSERT_TRUE(db.Set("t:b", "Y")); batchSet(db, "s:b", "X"); },
       .want = std::vector<size_t>{}},
      {.name = "single set after the first answer",
       .after = [&](DB& db) { ASSERT_TRUE(db.Set("t:a", "X")); },
       .want = std::vector<size_t>{0}},
      {.name = "batch after the first answer",
       .after = [&](DB& db) { batchSet(db, "t:c", "X"); },
       .want = std::vector<size_t>{2}},
      {.name = "batch filled before tracking, committed after the first answer",
       .before = [&](auto& db, const auto&) {
         auto b = db->NewBatch();
         ASSERT_TRUE(b);
         ASSERT_TRUE(b->Set("t:b", "X"));
         early.emplace(std::move(*b));
       },
       .after = [&](DB&) {
         ASSERT_TRUE(early->Commit(false));
         // Lets go of the batch, which would otherwise make the Close() at the end of this case
         // wait.
         early.reset();
       },
       .want = std::vector<size_t>{1}},
      {.name = "a batch never committed",
       .after = [&](DB& db) {
         auto b = db.NewBatch();
         ASSERT_TRUE(b);
         // The batch goes out of scope uncommitted, so its value never reaches the store and must
         // not count.
         ASSERT_TRUE(b->Set("t:b", "X"));
       },
       .want = std::vector<size_t>{}},
      {.name = "a marked value replaced or deleted is still doubtful",
       .after = [&](DB& db) {
         ASSERT_TRUE(db.Set("t:a", "X"));
         // Doubt is not taken back when the value changes. The answer may name a key too many,
         // which costs the caller a needless read, but not one too few.
         ASSERT_TRUE(db.Set("t:a", "Y"));
         batchSet(db, "t:c", "X");
         ASSERT_TRUE(db.Delete("t:c"));
       },
       .want = std::vector<size_t>{0, 2}},
      {.name = "more marked values than it keeps",
       .before = [&](auto& db, const auto&) {
         // Only "t:a" is among the asked keys, yet the other three use up the limit just the same.
         for (const char* k : {"t:a", "t:x", "t:y", "t:z"}) ASSERT_TRUE(db->Set(k, "X"));
       },
       .want = std::nullopt},
      {.name = "more marked writes than it keeps after the first answer",
       .after = [&](DB& db) {
         for (const char* k : {"t:a", "t:x", "t:y", "t:z"}) ASSERT_TRUE(db.Set(k, "X"));
       },
       .want = std::nullopt},
      {.name = "table files reaching into the prefix",
       .after = [&](DB& db) {
         SortedKeyLoad load(db);
         // This makes the key "t:c" with an empty value, which counts as marked, and it arrives in
         // a table file and not by way of Set or a batch.
         ASSERT_TRUE(load.Add({"t:"}, "c"));
         ASSERT_TRUE(load.Finish());
       },
       .want = std::vector<size_t>{2}},
      {.name = "table files of another prefix",
       .after = [&](DB& db) {
         SortedKeyLoad load(db);
         ASSERT_TRUE(load.Add({"search:"}, "c"));
         ASSERT_TRUE(load.Finish());
       },
       .want = std::vector<size_t>{}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = (tmp / ("s" + std::to_string(n++))).string();
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    if (c.before) c.before(db, path);
    // The function just called may have replaced the handle by reopening the store.
    ASSERT_TRUE(db);
    if (c.track) {
      trackT(*db);
      trackT(*db);  // a second call changes nothing
    }
    (void)db->MayBeMarked(asked);  // the first answer walks what the store holds
    // These writes come after the store has been walked, so they have to be noticed as they are
    // made.
    if (c.after) c.after(*db);
    const auto got = db->MayBeMarked(asked);
    EXPECT_EQ(got, c.want);
    ASSERT_TRUE(db->Close());
  }
}

// What a bulk writer that reads only the doubtful keys relies on: a marked value whose write ended
// before MayBeMarked began is among its answer, even while writers run through the tracking's start
// and its first walk.
TEST(KvStoreTest, AMarkedWriteRacingTheTrackingIsNeverMissed) {
  TempDir tmp;
  // Counts the rounds that ended with an answer; without it the test would also pass if the store
  // never gave one.
  int known_rounds = 0;
  for (int round = 0; round < 6; ++round) {
    auto db = mustOpen((tmp / ("pebble" + std::to_string(round) + ".db")).string());
    ASSERT_TRUE(db);
    constexpr int kWriters = 4, kWrites = 160;
    // Adding 1000 gives all the numbers four digits, so their order as text is also their order as
    // numbers.
    auto keyOf = [](int t, int i) { return "t:" + std::to_string(t) + ":" + std::to_string(1000 + i); };
    std::vector<std::string> owned;
    for (int t = 0; t < kWriters; ++t)
      for (int i = 0; i < kWrites; ++i) owned.push_back(keyOf(t, i));
    std::sort(owned.begin(), owned.end());
    const std::vector<std::string_view> asked(owned.begin(), owned.end());
    auto marks = [](int i) { return i % 3 == 0; };
    std::array<std::atomic<int>, kWriters> done{};
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const std::string value = marks(i) ? "X" : "Y";
          if (i % 4 == 3) {
            ASSERT_TRUE(db->Set(keyOf(t, i), value));
          } else {
            auto batch = db->NewBatch();
            ASSERT_TRUE(batch);
            ASSERT_TRUE(batch->Set(keyOf(t, i), value));
            std::this_thread::yield();  // widens the gap between filling and committing
            ASSERT_TRUE(batch->Commit(false));
          }
          // Stored only after the write has returned, so whoever reads n here knows that writes 0
          // to n - 1 have ended.
          done[t].store(i + 1);
        }
      });
    }
    while (done[0].load() < 8 * round) std::this_thread::yield();
    // Starts once the first writer has made 8 writes per round number, from none in round 0 to 40
    // in round 5. The limit is far above the 640 keys of a round and is not reached.
    db->TrackMarked("t:", markedValue, 100'000);
    auto check = [&](const std::array<int, kWriters>& ended, const std::optional<std::vector<size_t>>& got) {
      // Giving no answer is allowed, since the caller then reads every key and misses nothing.
      if (!got) return;
      std::set<std::string_view> doubtful;
      for (size_t j : *got) doubtful.insert(asked[j]);
      for (int t = 0; t < kWriters; ++t)
        for (int i = 0; i < ended[t]; ++i)
          if (marks(i)) {
            EXPECT_TRUE(doubtful.count(keyOf(t, i))) << "round " << round << ": " << keyOf(t, i) << " missed";
          }
    };
    // The loop ends after a pass that found all writers finished before it asked.
    for (bool running = true; running;) {
      std::array<int, kWriters> ended{};
      running = false;
      for (int t = 0; t < kWriters; ++t) {
        // Read before MayBeMarked is called, because the promise covers only writes that had ended
        // by then; counts taken afterwards would demand too much.
        ended[t] = done[t].load();
        running |= ended[t] < kWrites;
      }
      check(ended, db->MayBeMarked(asked));
    }
    writers.clear();
    const auto last = db->MayBeMarked(asked);
    std::array<int, kWriters> all{};
    all.fill(kWrites);
    check(all, last);
    if (last) {
      ++known_rounds;
      // Each key is written once, so here the answer has to be exact: 0, 3 and so on up to 159 are
      // 54 marked keys per writer, 216 in all.
      EXPECT_EQ(last->size(), static_cast<size_t>(kWriters * ((kWrites + 2) / 3))) << "only marked keys";
    }
    ASSERT_TRUE(db->Close());
  }
  EXPECT_GT(known_rounds, 0) << "the walk never once got through";
}

TEST(KvStoreTest, ConcurrentWritersAndReaders) {
  TempDir tmp;
  auto db = mustOpen((tmp / "pebble.db").string());
  ASSERT_TRUE(db);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto b = db->NewBatch();
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->Set("t" + std::to_string(t) + ":" + std::to_string(i), "v"));
        ASSERT_TRUE(b->Commit(false));
        // Iterators are opened and dropped while other threads commit; what they find is left
        // unchecked, since it depends on timing.
        auto it = db->NewIter({"t", "u"});
        ASSERT_TRUE(it);
        it->First();
      }
    });
  }
  // Waits for the writers, after which 4 times 100 distinct keys must be there.
  threads.clear();
  EXPECT_EQ(keysOf(*db, {"t", "u"}).size(), 400u);
}

}  // namespace
}  // namespace pelora::storage
