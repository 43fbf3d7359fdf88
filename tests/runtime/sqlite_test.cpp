/*
 * Exercises the SQLite wrapper on real database files, each test working in a temporary directory
 * of its own. A test opens a connection, usually through MustOpen, runs statements and then reads
 * the data or the settings back, so that what SQLite itself holds is compared with what was asked.
 * The damage tests add two helpers: MakeDamagedFile builds a file that still opens, and ReadAll
 * makes a statement run into its broken pages. Those tests also depend on files beside the
 * database, the marker above all, and on an observer set through a free function, so the order of
 * closing, moving and opening matters there.
 */
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/sqlite.h"
#include "support/temp_dir.h"

namespace pelora::sqlite {
namespace {

using pelora::testing::TempDir;

// A failed open is recorded with its error text but does not stop the test: the caller gets null
// and needs its own ASSERT_TRUE if it is to stop before using the pointer.
std::unique_ptr<Connection> MustOpen(const std::string& path, OpenOptions o = {}) {
  auto c = Connection::Open(path, o);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

TEST(SqliteTest, OpenAppliesWalSynchronousAndBusyTimeout) {
  TempDir dir;
  auto c = MustOpen((dir / "a.db").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->QueryText("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(c->QueryInt64("PRAGMA synchronous").value(), 1);  // NORMAL
  EXPECT_EQ(c->QueryInt64("PRAGMA busy_timeout").value(), 5000);

  OpenOptions o;
  o.busy_timeout_ms = 250;
  o.synchronous = "FULL";
  auto c2 = MustOpen((dir / "b.db").string(), o);
  // SQLite reports this setting as a number, and FULL reads back as 2.
  EXPECT_EQ(c2->QueryInt64("PRAGMA synchronous").value(), 2);
  EXPECT_EQ(c2->QueryInt64("PRAGMA busy_timeout").value(), 250);

  o.synchronous = "NORMAL; DROP TABLE x";
  EXPECT_FALSE(Connection::Open((dir / "c.db").string(), o));

  OpenOptions tuned;
  tuned.page_size = 8192;
  tuned.wal_autocheckpoint = 4096;
  tuned.journal_size_limit = 1 << 20;
  tuned.cache_size_kib = 8192;
  tuned.mmap_size = 1 << 24;
  auto c3 = MustOpen((dir / "d.db").string(), tuned);
  EXPECT_EQ(c3->QueryInt64("PRAGMA page_size").value(), 8192);
  EXPECT_EQ(c3->QueryInt64("PRAGMA wal_autocheckpoint").value(), 4096);
  EXPECT_EQ(c3->QueryInt64("PRAGMA journal_size_limit").value(), 1 << 20);
  // SQLite takes a positive cache_size as pages and a negative one as KiB, so 8192 KiB reads back
  // as -8192.
  EXPECT_EQ(c3->QueryInt64("PRAGMA cache_size").value(), -8192);
  EXPECT_EQ(c3->QueryInt64("PRAGMA mmap_size").value(), 1 << 24);
  // An existing file keeps its page size.
  c.reset();
  // SQLite cannot change the page size of a database in WAL mode, so the 8192 in `tuned` gives way
  // to the 4096 that a.db was made with.
  auto again = MustOpen((dir / "a.db").string(), tuned);
  EXPECT_EQ(again->QueryInt64("PRAGMA page_size").value(), 4096);
}

TEST(SqliteTest, BindByIndexAndNameKeepsValuesOutOfSql) {
  TempDir dir;
  auto c = MustOpen((dir / "a.db").string());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)"));
  // A named parameter gets the number after the largest one used so far, so :name is number 2 and
  // does not collide with ?3 and ?4.
  auto ins = c->Prepare("INSERT INTO t(id, name, score, data) VALUES(?1, :name, ?3, ?4)").value();
  // Pasted into the SQL, this text would end the literal and drop the table. Reading it back
  // unchanged shows that it travelled as a value.
  const std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(ins.Bind(1, int64_t{-42}));
  ASSERT_TRUE(ins.Bind(":name", evil));
  ASSERT_TRUE(ins.Bind(3, 1.5));
  const uint8_t bytes[] = {0, 1, 2};
  ASSERT_TRUE(ins.BindBlob(4, bytes, sizeof bytes));
  ASSERT_TRUE(ins.Run());
  EXPECT_EQ(c->Changes(), 1);
  // Reuse with new bindings, including an empty text (which must not read back as NULL).
  ASSERT_TRUE(ins.Bind(1, 7));
  // A default string_view has a null data pointer, and sqlite3_bind_text stores NULL for a null
  // pointer, so the wrapper has to treat this case apart.
  ASSERT_TRUE(ins.Bind(":name", std::string_view()));
  ASSERT_TRUE(ins.BindNull(3));
  ASSERT_TRUE(ins.BindNull(4));
  ASSERT_TRUE(ins.Run());
  // A name the statement does not have and an index beyond its four parameters are both reported
  // as errors.
  EXPECT_FALSE(ins.Bind(":nope", 1));
  EXPECT_FALSE(ins.Bind(9, 1));

  // SQLite itself answers `name IS NULL` here, since an empty ColumnText alone would not prove
  // that the row holds an empty text.
  auto q = c->Prepare("SELECT id, name, score, data, name IS NULL FROM t ORDER BY id").value();
  ASSERT_TRUE(q.Step().value());
  EXPECT_EQ(q.ColumnInt64(0), -42);
  EXPECT_EQ(q.ColumnText(1), evil);
  EXPECT_DOUBLE_EQ(q.ColumnDouble(2), 1.5);
  EXPECT_EQ(q.ColumnBlob(3), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(q.ColumnName(1), "name");
  ASSERT_TRUE(q.Step().value());
  EXPECT_EQ(q.ColumnInt64(0), 7);
  EXPECT_EQ(q.ColumnText(1), "");
  EXPECT_EQ(q.ColumnInt64(4), 0);
  EXPECT_TRUE(q.IsNull(2));
  // The end of the rows is a successful result holding false, not an error, which is why value()
  // can be called on it.
  EXPECT_FALSE(q.Step().value());

  ASSERT_TRUE(c->Exec("INSERT INTO t(id, name) VALUES(?, ?)", int64_t{8}, std::string("eight")));
  EXPECT_EQ(c->QueryText("SELECT name FROM t WHERE id = 8").value(), "eight");
  // Three outcomes are kept apart: an error, a row with a value, and no row at all, which is a
  // success holding nullopt.
  EXPECT_EQ(c->QueryInt64("SELECT id FROM t WHERE id = 999").value(), std::nullopt);
}

TEST(SqliteTest, TextsBoundWithoutACopyAreStoredAsTheTextsCopied) {
  TempDir dir;
  auto c = MustOpen((dir / "a.db").string());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT)"));
  auto ins = c->Prepare("INSERT INTO t(id, a, b) VALUES(?, ?, ?)").value();
  // The length 10 is needed because a string built from the bare literal would stop at the NUL and
  // hold 3 bytes. The last text is 6 bytes long but only two characters.
  const std::vector<std::string> texts = {"plain", "", std::string("nul\0inside", 10), "\xE4\xB8\xAD\xE6\x96\x87"};
  for (size_t i = 0; i < texts.size(); ++i) {
    ins.Reset();
    ASSERT_TRUE(ins.Bind(1, static_cast<int64_t>(i)));
    // The same text goes into column a without a copy and into column b with one. `texts` outlives
    // the loop, so the uncopied bytes are still there when Run reads them.
    ASSERT_TRUE(ins.BindStatic(2, texts[i]));
    ASSERT_TRUE(ins.Bind(3, texts[i]));
    ASSERT_TRUE(ins.Run());
  }
  EXPECT_FALSE(ins.BindStatic(9, "x"));
  // length() of a TEXT counts characters up to the first NUL. The cast makes it count bytes,
  // giving 10 rather than 3 for the text with the NUL and 6 rather than 2 for the last one.
  auto q = c->Prepare("SELECT a, b, a IS NULL, length(CAST(a AS BLOB)) FROM t ORDER BY id").value();
  for (const auto& text : texts) {
    ASSERT_TRUE(q.Step().value());
    EXPECT_EQ(q.ColumnText(0), q.ColumnText(1));
    EXPECT_EQ(q.ColumnText(0), text);
    EXPECT_EQ(q.ColumnInt64(2), 0);
    EXPECT_EQ(q.ColumnInt64(3), static_cast<int64_t>(text.size()));
  }
  EXPECT_FALSE(q.Step().value());
}

TEST(SqliteTest, TransactionRollsBackOnScopeExitAndCommits) {
  TempDir dir;
  auto c = MustOpen((dir / "a.db").string());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(v INTEGER)"));
  {
    // The guard needs a name: it lives to the end of the block, and its destruction without a
    // Commit is what undoes the insert.
    auto tx = Transaction::Begin(*c).value();
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(c->QueryInt64("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = Transaction::Begin(*c, Transaction::Mode::kImmediate).value();
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx.Commit());
    // The first Commit ended the transaction, so a second one fails, and the row stays stored.
    EXPECT_FALSE(tx.Commit());
  }
  EXPECT_EQ(c->QueryInt64("SELECT count(*) FROM t").value(), 1);
}

TEST(SqliteTest, ErrorsCarryExtendedCodes) {
  TempDir dir;
  // Not a database at all.
  pelora::testing::WriteFile(dir / "junk.db", std::string(8192, 'x'));
  auto bad = Connection::Open((dir / "junk.db").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsCorrupt(bad.error())) << bad.error().Text();
  // IsCorrupt therefore covers SQLITE_NOTADB as well as damage inside a real database.
  EXPECT_EQ(PrimaryCode(bad.error()), SQLITE_NOTADB);
  EXPECT_NE(bad.error().Text().find("junk.db"), std::string::npos);

  auto c = MustOpen((dir / "a.db").string());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES(1)"));
  auto dup = c->Exec("INSERT INTO t VALUES(?)", 1);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraint(dup.error()));
  // An extended code holds the primary code in its low byte: this one is 1555, which is 6 * 256 +
  // 19, and 19 is SQLITE_CONSTRAINT.
  EXPECT_EQ(ErrorCode(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(dup.error().Text().find("UNIQUE constraint failed"), std::string::npos) << dup.error().Text();
  auto syn = c->Prepare("SELEC nonsense");
  ASSERT_FALSE(syn);
  EXPECT_EQ(PrimaryCode(syn.error()), SQLITE_ERROR);
  EXPECT_FALSE(IsCorrupt(syn.error()));
  // An error that did not come from SQLite has no code, which is told apart from any code value by
  // nullopt.
  EXPECT_EQ(ErrorCode(Error::New("plain")), std::nullopt);

  // A second writer gives up with SQLITE_BUSY after its own timeout.
  OpenOptions quick;
  quick.busy_timeout_ms = 50;
  auto other = MustOpen((dir / "a.db").string(), quick);
  // An immediate transaction takes the write lock at BEGIN, so the second Begin is already the
  // call that waits, for 50 ms here instead of the default 5000. `tx` must stay alive until then.
  auto tx = Transaction::Begin(*c, Transaction::Mode::kImmediate).value();
  auto busy = Transaction::Begin(*other, Transaction::Mode::kImmediate);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsBusy(busy.error())) << busy.error().Text();
  EXPECT_TRUE(IsBusy(Wrap(busy.error(), "outer")));
}

TEST(SqliteTest, ReadOnlyConnectionRefusesWrites) {
  TempDir dir;
  auto c = MustOpen((dir / "a.db").string());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(v)"));
  OpenOptions ro;
  ro.read_only = true;
  auto r = MustOpen((dir / "a.db").string(), ro);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ReadOnly());
  EXPECT_FALSE(r->Exec("INSERT INTO t VALUES(1)"));
  // A read-only open does not create a file, so a missing path is an error.
  EXPECT_FALSE(Connection::Open((dir / "missing.db").string(), ro));
}

TEST(SqliteTest, ReaderPoolReadsWhileWriterHoldsTransaction) {
  TempDir dir;
  const std::string path = (dir / "a.db").string();
  auto w = MustOpen(path);
  ASSERT_TRUE(w->Exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1),(2),(3)"));
  auto pool = ReaderPool::Open(path, 3).value();
  EXPECT_EQ(pool->Size(), 3);

  auto tx = Transaction::Begin(*w, Transaction::Mode::kImmediate).value();
  ASSERT_TRUE(w->Exec("INSERT INTO t VALUES(4)"));

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Six threads share three connections, so some may have to wait until a lease is given back at
  // the end of another thread's lambda. All six must still succeed.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto lease = pool->Acquire();
      if (!lease) return;
      // Readers see the last committed state and are not blocked by the open write.
      auto n = (*lease)->QueryInt64("SELECT count(*) FROM t");
      if (n && *n == 3) ok++;
      EXPECT_FALSE((*lease)->Exec("INSERT INTO t VALUES(9)"));
    });
  }
  // The threads must be done before the commit below, because a reader that ran after it would
  // count 4 rows instead of 3.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  ASSERT_TRUE(tx.Commit());
  {
    auto lease = pool->Acquire().value();
    // The pooled connections keep no old snapshot between leases, so the row committed in the
    // meantime is visible.
    EXPECT_EQ(lease->QueryInt64("SELECT count(*) FROM t").value(), 4);
  }
  pool->Close();
  EXPECT_FALSE(pool->Acquire());
}

// A file of `rows` rows over many pages, closed, then garbage written over pages in its middle
// (never page 1, so that opening still works): the damage shows only when a statement reads them.
void MakeDamagedFile(const std::string& path, int rows) {
  {
    OpenOptions o;
    // Without WAL the rows go into the main file itself, so no -wal file can hold good copies of
    // the pages overwritten below.
    o.wal = false;
    auto c = MustOpen(path, o);
    ASSERT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    // One transaction around the inserts saves a commit for each row.
    ASSERT_TRUE(c->Exec("BEGIN"));
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(c->Exec("INSERT INTO t(v) VALUES(?1)", std::string(200, 'a' + i % 26)));
    ASSERT_TRUE(c->Exec("COMMIT"));
  }
  const auto size = std::filesystem::file_size(path);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::string garbage(4096, '\xa5');
  // The start is rounded down to a page boundary, then every third page is hit. With 151 pages of
  // 4096 bytes, size / 3 is 206165, which rounds to page index 50, and the loop writes indexes 50,
  // 53 and so on up to 98. `rows` must fill at least three pages, or the start would be 0, which
  // is page 1.
  for (auto at = size / 3 / 4096 * 4096; at < size * 2 / 3; at += 3 * 4096) {
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fwrite(garbage.data(), 1, garbage.size(), f);
  }
  std::fclose(f);
}

Status ReadAll(Connection& c) {
  // Summing the lengths makes SQLite visit the pages of every row, so the scan cannot miss the
  // damage. A failed Prepare returns early through TRY.
  auto st = TRY(c.Prepare("SELECT sum(length(v)) FROM t"));
  return st.Run();
}

// A read that meets a damaged page leaves the marker once and tells the observer once; the next
// read-write open of a store that marks damage refuses the file with a corruption code (so the
// store's recovery at open runs), other opens are not changed, and moving the file aside clears it.
TEST(SqliteTest, DamageMetByAStatementMarksTheFileForTheNextOpen) {
  TempDir dir;
  const std::string path = (dir / "store.db").string();
  MakeDamagedFile(path, 3000);
  std::vector<std::string> told;
  SetDamageObserver([&](const std::string& p, const std::string& text) { told.push_back(p + " | " + text); });

  OpenOptions marking;
  marking.mark_damage = true;
  {
    // A connection that does not mark leaves nothing behind.
    auto plain = MustOpen(path);
    ASSERT_TRUE(plain);
    auto st = ReadAll(*plain);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCorrupt(st.error())) << st.error().Text();
    EXPECT_FALSE(std::filesystem::exists(DamageMarkerPath(path)));
  }
  {
    auto c = MustOpen(path, marking);
    ASSERT_TRUE(c) << "the open reads no damaged page";
    auto st = ReadAll(*c);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCorrupt(st.error()));
    EXPECT_TRUE(std::filesystem::exists(DamageMarkerPath(path)));
    EXPECT_FALSE(ReadAll(*c));
    // One entry stands for both failed reads on this connection, and it also shows that the plain
    // connection before it told nothing.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(path + " | ")) << told[0];
  }
  // The same file opened with the same options a moment ago, so it is the marker, not the broken
  // pages, that causes this refusal.
  auto refused = Connection::Open(path, marking);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsCorrupt(refused.error()));
  EXPECT_NE(refused.error().Text().find("found damaged while it was read"), std::string::npos) << refused.error().Text();
  // Opens of other kinds are as before: the reader of a user's file, or a store that does not mark.
  OpenOptions ro;
  ro.read_only = true;
  EXPECT_TRUE(Connection::Open(path, ro));
  EXPECT_TRUE(Connection::Open(path));

  auto moved = MoveAside(path, "20260101-000000");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(std::filesystem::exists(DamageMarkerPath(path)));
  auto fresh = MustOpen(path, marking);
  ASSERT_TRUE(fresh);
  // Creating t again succeeds only because the path now holds a new, empty database.
  EXPECT_TRUE(fresh->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  // The same path damaged again in this run is marked and told again.
  fresh.reset();
  std::filesystem::remove(path);
  // A leftover -wal file could be taken for part of the next database at this path. Removing a
  // file that does not exist is no error.
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  MakeDamagedFile(path, 3000);
  auto again = MustOpen(path, marking);
  ASSERT_TRUE(again);
  EXPECT_FALSE(ReadAll(*again));
  EXPECT_EQ(told.size(), 2u);
  // The observer holds a reference to `told`, so it is unset before that vector goes away.
  SetDamageObserver(nullptr);
}

// A marker whose file is gone (the user deleted the store) is stale: the open makes a new file.
TEST(SqliteTest, MarkerWithoutItsFileIsRemovedAtOpen) {
  TempDir dir;
  const std::string path = (dir / "gone.db").string();
  { std::FILE* f = std::fopen(DamageMarkerPath(path).c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  OpenOptions marking;
  marking.mark_damage = true;
  // The marker was made empty, so its existence alone counts. The temporary connection is closed
  // again at the end of this statement.
  EXPECT_TRUE(MustOpen(path, marking));
  EXPECT_FALSE(std::filesystem::exists(DamageMarkerPath(path)));
}

}  // namespace
}  // namespace pelora::sqlite
