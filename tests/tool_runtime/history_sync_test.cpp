// The sync side of the clipboard history store: revisions, outbox lines, pulled records, bootstrap.
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/sqlite.h"
#include "support/temp_dir.h"
#include "tool_runtime/history_store.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The change hook captures this, so a Fixture must stay where it was built and not be copied or
// moved. The folder string is built from dir and therefore has to be declared after it.
struct Fixture {
  TempDir dir;
  ManualClock clock;
  std::unique_ptr<HistoryStore> store;
  std::string folder = (dir / "runtime_cache").string();
  int changes = 0;
  explicit Fixture(std::shared_ptr<foundation::Logger> logger = nullptr) {
    store = std::move(*HistoryStore::Open(folder, {&clock, std::move(logger)}));
    store->SetChangeHook([this] { ++changes; });
  }
  // A second connection to the file, for setting up and reading columns the store does not show.
  std::unique_ptr<sqlite::Connection> raw() {
    return std::move(*sqlite::Connection::Open(store->Path(), {.wal = false}));
  }
  // The connection is a temporary that closes at the end of the statement, so it holds no lock
  // when the store next writes. ASSERT_TRUE leaves only this helper, and the calling test runs on
  // after a failure.
  void exec(const std::string& sql) { ASSERT_TRUE(raw()->Exec(sql)); }
  // A query without a value gives -1, which no revision or id in these tests uses.
  int64_t col(const std::string& sql) { return raw()->QueryInt64(sql)->value_or(-1); }
  // A row that has not been given a sync id reads as an empty string.
  std::string syncId(int64_t id) {
    return raw()->QueryText(fmt::format("SELECT sync_id FROM history WHERE id={}", id))->value_or("");
  }
  std::vector<HistoryOutboxEntry> lines() { return *store->PendingOutbox(); }
};

TEST(HistorySyncTest, ChangeTakesLargerRevisionPlusOne) {
  Fixture f;
  const int64_t id = *f.store->Add("text", "a");
  ASSERT_EQ(f.lines().size(), 1u);
  EXPECT_EQ(f.lines()[0].rev, 1);
  EXPECT_EQ(f.changes, 1);
  // The two revisions are set apart by hand: max(3, 7) + 1 gives 8, whereas counting from rev
  // alone would give 4.
  f.exec(fmt::format("UPDATE history SET rev=3, server_rev=7 WHERE id={}", id));
  ASSERT_TRUE(f.store->Pin(id, true));
  EXPECT_EQ(f.col(fmt::format("SELECT rev FROM history WHERE id={}", id)), 8);
  auto l = f.lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].rev, 8);
  EXPECT_EQ(l[1].op, "upsert");
  EXPECT_EQ(l[1].local_id, f.syncId(id));
  // The line's own id is a running number in the outbox and has nothing to do with the revision:
  // here it is 2 while rev is 8.
  EXPECT_EQ(l[1].id, 2);
  EXPECT_TRUE(l[1].local_id.starts_with("h-"));
  EXPECT_EQ(l[1].local_id.size(), 18u);
}

TEST(HistorySyncTest, DeletingARowNeverSyncedAddsNoLine) {
  Fixture f;
  // Inserted past the store, the row has no sync id. No other side can know of it, so its deletion
  // needs no outbox line.
  f.exec("INSERT INTO history(kind, content, created_at) VALUES('text', 'legacy', '2020-01-01T00:00:00Z')");
  const int64_t id = f.col("SELECT id FROM history");
  ASSERT_TRUE(f.store->Delete(id));
  EXPECT_TRUE(f.lines().empty());
  // A synced row leaves a delete line with the next revision.
  const int64_t id2 = *f.store->Add("text", "b");
  ASSERT_TRUE(f.store->Delete(id2));
  auto l = f.lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].op, "delete");
  EXPECT_EQ(l[1].rev, 2);
}

TEST(HistorySyncTest, ServerRevisionsRaiseButNeverLower) {
  Fixture f;
  const int64_t id = *f.store->Add("text", "a");
  f.exec(fmt::format("UPDATE history SET rev=8 WHERE id={}", id));
  const std::string sid = f.syncId(id);
  // Server revision 5 is stored as server_rev, but rev stays at 8 because it takes the larger of
  // the two. The later 9 raises both. The empty and the unknown id are passed over without
  // disturbing the one row.
  f.store->ApplyServerRevs({{sid, 5}, {"", 9}, {"h-unknown", 3}});
  EXPECT_EQ(f.col("SELECT server_rev FROM history"), 5);
  EXPECT_EQ(f.col("SELECT rev FROM history"), 8);
  f.store->ApplyServerRevs({{sid, 9}});
  EXPECT_EQ(f.col("SELECT server_rev FROM history"), 9);
  EXPECT_EQ(f.col("SELECT rev FROM history"), 9);
}

// An equal revision still applies: h-4 is at 4 and takes the pulled 4. h-5 is at 5 and keeps its
// text. The third record has the high revision 99 but loses to the local change waiting in the
// outbox, and the blank id is skipped.
TEST(HistorySyncTest, PulledRecordsApplyOnlyWhenNotNewerHereAndNotPending) {
  Fixture f;
  f.exec(
      "INSERT INTO history(kind, content, created_at, sync_id, rev) VALUES"
      " ('text','four','2020-01-01T00:00:00Z','h-4',4), ('text','five','2020-01-01T00:00:00Z','h-5',5)");
  const int64_t pending_id = *f.store->Add("text", "pending");
  const std::string pending = f.syncId(pending_id);
  auto counts = f.store->ApplyRemote({{"h-4", "four*", "{}", 4}, {"h-5", "five*", "{}", 4}, {pending, "x", "{}", 99},
                                      {"  ", "blank", "{}", 1}},
                                     "");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->applied, 1);
  EXPECT_EQ(*f.raw()->QueryText("SELECT content FROM history WHERE sync_id='h-4'"), "four*");
  EXPECT_EQ(*f.raw()->QueryText("SELECT content FROM history WHERE sync_id='h-5'"), "five");
  EXPECT_EQ(*f.raw()->QueryText(fmt::format("SELECT content FROM history WHERE id={}", pending_id)), "pending");
  EXPECT_EQ(f.lines().size(), 1u);  // applying appends nothing
  // The one call came from Add. Applying pulled records does not fire the hook, so a pull does not
  // set off another push.
  EXPECT_EQ(f.changes, 1);
}

TEST(HistorySyncTest, PulledPictureTakesPathAndPinnedFromMeta) {
  Fixture f;
  auto counts = f.store->ApplyRemote(
      {{"h-img", "ignored", R"({"kind":"image","path":"/p/x.png","pinned":"true","hash":"ab","n":1})", 3, false, "",
        "2024-05-05T05:05:05Z"},
       {"h-txt", "words", R"({"kind":"text","pinned":"0"})", 2}},
      "c1");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->applied, 2);
  auto items = *f.store->List("", "", 10);
  ASSERT_EQ(items.size(), 2u);
  // For a picture the content comes from "path" in the meta and the record's own content is
  // dropped. kind, path and pinned become columns and leave the meta, and the number n is dropped
  // too, which leaves only the hash. pinned arrives as text: "true" pins and "0" does not.
  EXPECT_EQ(items[0].kind, "image");
  EXPECT_EQ(items[0].content, "/p/x.png");
  EXPECT_TRUE(items[0].pinned);
  EXPECT_EQ(items[0].meta, (std::map<std::string, std::string>{{"hash", "ab"}}));
  EXPECT_EQ(items[0].created_at, "2024-05-05T05:05:05Z");
  EXPECT_EQ(items[1].content, "words");
  EXPECT_FALSE(items[1].pinned);
  EXPECT_EQ(f.col("SELECT server_rev FROM history WHERE sync_id='h-img'"), 3);
  // A deletion, then a blank cursor that keeps the saved one.
  counts = f.store->ApplyRemote({{"h-img", "", "", 4, true}, {"h-never", "", "", 1, true}}, "  ");
  ASSERT_TRUE(counts);
  // The deletion of h-never counts as well, although no such row was stored.
  EXPECT_EQ(counts->deleted, 2);
  EXPECT_EQ(f.store->PullCursor(), "c1");
  EXPECT_EQ(f.store->List("", "", 10)->size(), 1u);
}

// A pulled record can carry a path to any place on disk. Both rows are deleted, but only the
// picture inside the image folder is removed with its row. The doubled braces in the format
// strings stand for single ones in the JSON.
TEST(HistorySyncTest, PulledDeletionRemovesThePictureInsideTheFolderOnly) {
  Fixture f;
  const fs::path inside = fs::path(f.store->ImagesDir()) / "in.png";
  TempDir elsewhere;
  const fs::path outside = elsewhere / "out.png";
  testing::WriteFile(inside, "i");
  testing::WriteFile(outside, "o");
  ASSERT_TRUE(f.store->ApplyRemote({{"h-in", "", fmt::format(R"({{"kind":"image","path":"{}"}})", inside.string()), 1},
                                    {"h-out", "", fmt::format(R"({{"kind":"image","path":"{}"}})", outside.string()), 1}},
                                   ""));
  auto counts = f.store->ApplyRemote({{"h-in", "", "", 2, true}, {"h-out", "", "", 2, true}}, "");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->deleted, 2);
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(f.store->List("", "", 10)->empty());
}

// Rows a and b predate syncing and get a line each, which makes the count 2. Row c already has its
// line from Add, so it is not queued twice and stays first in the outbox.
TEST(HistorySyncTest, BootstrapRunsOnceAndSkipsPendingRows) {
  Fixture f;
  f.exec(
      "INSERT INTO history(kind, content, created_at, rev, server_rev) VALUES"
      " ('text','a','2020-01-01T00:00:01Z',2,0), ('text','b','2020-01-01T00:00:02Z',0,0)");
  const int64_t c = *f.store->Add("text", "c");  // already pending
  auto n = f.store->EnqueueAllHistoryForBootstrap();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto l = f.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].rev, 3);  // max(2, 0) + 1; the stored rev is not changed
  EXPECT_EQ(f.col("SELECT rev FROM history WHERE content='a'"), 2);
  EXPECT_EQ(l[1].updated_at, "2020-01-01T00:00:01Z");
  EXPECT_NE(f.syncId(c), "");
  // The second run adds nothing, and the flag that marks the first run as done is kept in
  // history_sync.json, beside the database.
  EXPECT_EQ(*f.store->EnqueueAllHistoryForBootstrap(), 0);
  EXPECT_EQ(f.lines().size(), 3u);
  // Only Add fired the hook; the bootstrap appends its lines without calling it.
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(testing::ReadFile(fs::path(f.folder) / "history_sync.json"), R"({"bootstrapped":true})");
}

TEST(HistorySyncTest, FailedAppendStaysQueuedBlocksItsPullAndGoesOutNext) {
  TempDir logs;
  auto logger = foundation::Logger::NewLoggerWithDir(logs.str());
  Fixture f(logger);
  const std::string outbox = f.store->OutboxPath();
  // The outbox reads as empty but cannot be written: a link to a folder that does not exist.
  fs::create_symlink(f.dir / "missing" / "outbox.jsonl", outbox);
  // Add still succeeds and returns an id when the outbox line cannot be written. The hook stays
  // silent, as nothing has reached the outbox yet.
  const int64_t id = *f.store->Add("text", "secret words");
  const std::string sid = f.syncId(id);
  EXPECT_EQ(f.changes, 0);
  EXPECT_TRUE(f.store->PendingOutbox()->empty());
  // The queued change blocks the pulled copy of its record.
  auto counts = f.store->ApplyRemote({{sid, "remote", "{}", 50}}, "");
  ASSERT_TRUE(counts);
  // Revision 50 is far above the local 1, so only the change queued in memory can be what holds
  // the record back.
  EXPECT_EQ(counts->applied, 0);
  // This removes the link itself, after which the next append can create a real file under that
  // name.
  fs::remove(outbox);
  const int64_t id2 = *f.store->Add("text", "next");
  auto l = f.lines();
  ASSERT_EQ(l.size(), 2u);
  // The queued line goes out ahead of the new one, so the outbox keeps the order of the changes.
  // Both lines together cause one hook call.
  EXPECT_EQ(l[0].local_id, sid);
  EXPECT_EQ(l[1].local_id, f.syncId(id2));
  EXPECT_EQ(f.changes, 1);
  logger->Close();
  std::string log;
  for (const auto& e : fs::directory_iterator(logs.path())) log += testing::ReadFile(e.path());
  // The failure is logged with the record's sync id, but the clipboard text must not appear in the
  // log.
  EXPECT_NE(log.find(sid), std::string::npos);
  EXPECT_EQ(log.find("secret words"), std::string::npos);
}

TEST(HistorySyncTest, RemoveOutboxEntriesAndReopenKeepsSequence) {
  Fixture f;
  ASSERT_TRUE(f.store->Add("text", "a"));
  ASSERT_TRUE(f.store->Add("text", "b"));
  ASSERT_TRUE(f.store->RemoveOutboxEntries({1}));
  auto l = f.lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].id, 2);
  // The first store is destroyed before the second opens the same files. Numbering then continues
  // at 3, so an id is not given to a different line after a restart.
  f.store.reset();
  f.store = std::move(*HistoryStore::Open(f.folder, {&f.clock, nullptr}));
  ASSERT_TRUE(f.store->Add("text", "c"));
  EXPECT_EQ(f.lines().back().id, 3);
}

}  // namespace
}  // namespace pelora::tool_runtime
