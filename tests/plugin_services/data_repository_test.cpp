// The plugin data store on real SQLite files: the schema and its migration, the merge of pushed
// records, receipts, pulls by cursor and by id, acks, and the search projection.
#include "plugin_services/data/repository.h"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "support/permissions_bind.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

// Op and Meta already hold the values normalisation would fill in, so tests built on this record
// exercise the merge and not the defaults.
Record R(std::string id, std::string updated, int64_t rev = 0, std::string title = "t") {
  Record r;
  r.LocalID = std::move(id);
  r.Op = "upsert";
  r.Title = std::move(title);
  r.Meta = "{}";
  r.Rev = rev;
  r.UpdatedAt = std::move(updated);
  return r;
}
// A delete carries the same title and meta as an upsert; Op alone makes it a delete.
Record Del(std::string id, std::string updated, int64_t rev = 0) {
  Record r = R(std::move(id), std::move(updated), rev);
  r.Op = "delete";
  return r;
}

// Each test gets its own folder and database file. The repository is driven through its methods,
// while Raw() opens a second connection to the same file to inspect or damage what is stored.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  // The old repository is closed before the same file is opened again, so nothing it held in
  // memory carries over. Any clock set in the options is replaced by the fixture's.
  void Reopen(RepositoryOptions o = {}) {
    repo_.reset();
    o.clock = &clock_;
    auto r = Repository::Open(path_, o);
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
  }
  // Callers need a new key for each push in a test, because a key already used replays its stored
  // result and merges nothing. The replay flag, the second half of the pair, is dropped here;
  // tests that need it or expect a failure call repo_->Push directly.
  PushResult Push(std::vector<Record> recs, std::string key, std::string entity = "note", std::string plugin = "p1") {
    auto r = repo_->Push({plugin, entity, key, std::move(recs)});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->first : PushResult{};
  }
  std::unique_ptr<sqlite::Connection> Raw() { return sqlite::Connection::Open(path_).value(); }

  // The order of these members matters. path_ is built from tmp_, and repo_ holds a pointer to
  // clock_ and an open file in the folder, so repo_ comes last and is destroyed first.
  testing::TempDir tmp_;
  std::string path_ = tmp_.str() + "/data/app.db";
  ManualClock clock_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, SchemaAsGivenAndSecondOpenChangesNothing) {
  auto db = Raw();
  // "notnull" is quoted because NOTNULL is an SQLite keyword. A column without a default gives
  // empty text, hence the double spaces in the expected rows.
  auto cols = db->Prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('plugin_links')").value();
  std::string got;
  while (cols.Step().value()) {
    got += cols.ColumnText(0) + " " + cols.ColumnText(1) + " " + cols.ColumnText(2) + " " + cols.ColumnText(3) + " " +
           cols.ColumnText(4) + "\n";
  }
  EXPECT_EQ(got,
            "gid TEXT 0  1\nplugin_id TEXT 1  0\nlocal_id TEXT 1  0\ntitle TEXT 1 '' 0\nbody TEXT 1 '' 0\n"
            "tags TEXT 1 '' 0\nmeta TEXT 1 '{}' 0\nrev INTEGER 1 1 0\ndeleted_at TEXT 1 '' 0\ncreated_at TEXT 1  0\n"
            "updated_at TEXT 1  0\nsynced_at TEXT 1  0\n");
  // Leaves out SQLite's own objects and the helper tables of the full-text index. The pattern
  // needs at least one character after "plugin_items_fts", so the index table itself is still
  // listed.
  auto names = [&](const char* type) {
    auto q = db->Prepare(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                         "' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'plugin_items_fts_%' ORDER BY name")
                 .value();
    std::string out;
    while (q.Step().value()) out += q.ColumnText(0) + " ";
    return out;
  };
  EXPECT_EQ(names("table"),
            "data_meta plugin_bodies plugin_history plugin_items_fts plugin_link_categories plugin_links plugin_notes "
            "plugin_sync_conflicts plugin_sync_receipts plugin_todos ");
  EXPECT_EQ(names("index"),
            "idx_conflicts_plugin idx_history_created idx_history_pull idx_link_categories_pull idx_links_plugin "
            "idx_links_pull idx_notes_pull idx_notes_updated idx_receipts_plugin idx_todos_pull idx_todos_updated ");
  EXPECT_EQ(db->QueryText("SELECT group_concat(key || '=' || value, ',') FROM data_meta").value(),
            std::optional<std::string>("schema_version=2,synced_at_format=v2"));
  const auto changes = db->QueryInt64("SELECT total_changes()").value();
  db.reset();
  Reopen();
  // A second open must leave the two markers exactly as the first wrote them, with no extra rows.
  EXPECT_EQ(Raw()->QueryText("SELECT group_concat(key || '=' || value, ',') FROM data_meta").value(),
            std::optional<std::string>("schema_version=2,synced_at_format=v2"));
  (void)changes;
}

TEST_F(RepositoryTest, MigrationRewritesOldStampsOnce) {
  // The repository must let go of the file before the test turns it back into an old one.
  repo_.reset();
  {
    auto db = Raw();
    // Removing the format marker and setting the version to 1 makes the next open treat the file
    // as not yet converted. The block around this closes the raw connection before that open.
    ASSERT_TRUE(db->Exec("DELETE FROM data_meta WHERE key = 'synced_at_format'"));
    ASSERT_TRUE(db->Exec("UPDATE data_meta SET value = '1' WHERE key = 'schema_version'"));
    // One stamp for each path: an offset time to convert, a text that is no time, and one already
    // in the new form. 10:00 at +08:00 becomes 02:00 UTC with nine fraction digits, and the other
    // two must come through unchanged, so one unreadable stamp doesn't stop the migration.
    ASSERT_TRUE(db->Exec("INSERT INTO plugin_notes(gid, plugin_id, local_id, created_at, updated_at, synced_at) VALUES "
                         "('p:a','p','a','x','x','2024-05-01T10:00:00+08:00'), ('p:b','p','b','x','x','not a time'), "
                         "('p:c','p','c','x','x','2024-05-01T02:00:00.000000000Z')"));
  }
  Reopen();
  auto db = Raw();
  auto q = db->Prepare("SELECT synced_at FROM plugin_notes ORDER BY gid").value();
  std::vector<std::string> got;
  while (q.Step().value()) got.push_back(q.ColumnText(0));
  EXPECT_EQ(got, (std::vector<std::string>{"2024-05-01T02:00:00.000000000Z", "not a time", "2024-05-01T02:00:00.000000000Z"}));
  EXPECT_EQ(db->QueryText("SELECT value FROM data_meta WHERE key = 'schema_version'").value(), std::optional<std::string>("2"));
  EXPECT_EQ(db->QueryText("SELECT value FROM data_meta WHERE key = 'synced_at_format'").value(), std::optional<std::string>("v2"));
}

TEST(RepositoryOpenTest, UncreatableFolderFailsAndTouchesNothing) {
  testing::TempDir tmp;
  testing::PermissionsBindThisThread bind;
  // A privileged user can write in spite of the mode bits. The open would then succeed and the
  // test would show nothing, so it is skipped.
  if (!bind.Binding()) GTEST_SKIP() << "permissions do not bind this thread";
  // Mode 0500 lets the folder be entered but not written to, so creating "sub" fails while the
  // exists() check below can still look inside.
  ASSERT_EQ(::mkdir((tmp.str() + "/locked").c_str(), 0500), 0);
  auto r = Repository::Open(tmp.str() + "/locked/sub/app.db");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The rest of the message is the reason for the
  // failure, which the test leaves open.
  EXPECT_EQ(r.error().Text().rfind("create data directory: ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(std::filesystem::exists(tmp.str() + "/locked/sub"));
}

// The data folder is private before the store opens in it; opening must not widen it, and a folder the
// store makes is the user's alone.
TEST(RepositoryOpenTest, FolderModesStayPrivate) {
  testing::TempDir tmp;
  const std::string existing = tmp.str() + "/data";
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_TRUE(Repository::Open(existing + "/app.db"));
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The same check on "made" below
  // shows that the store sets 0700 itself; a common umask of 022 would otherwise leave a new
  // folder at 0755.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(Repository::Open(tmp.str() + "/made/app.db"));
  ASSERT_EQ(::stat((tmp.str() + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The rows run in order against one database and build on each other, so moving or adding one
// changes the revs expected later. "live", for example, goes from rev 3 to 4, then 10, then 11.
TEST_F(RepositoryTest, DecisionTable) {
  // T0 and T0z are the same instant written with different offsets, so the "same instant" rows
  // fail if times are compared as text. Tm is an hour earlier and T1 an hour later.
  const std::string T0 = "2024-05-01T10:00:00+08:00", T0z = "2024-05-01T02:00:00Z", T1 = "2024-05-01T11:00:00+08:00",
                    Tm = "2024-05-01T09:00:00+08:00";
  // Seed: "live" at rev 3 / T0, "tomb" deleted at rev 5.
  Push({R("live", T0, 3), R("tomb", T0, 4)}, "seed");
  // The delete is an applied change like any other and raises the rev from 4 to 5, which is what
  // the tombstone rows below expect.
  Push({Del("tomb", T1, 4)}, "seed2");
  struct Case {
    const char* name;
    Record rec;
    const char* outcome;  // "applied", "skipped", "conflict"
    int64_t server_rev;
  };
  // Time decides first, so an older record loses even with rev 99. At the same instant the higher
  // rev wins, and at the same rev only an upsert with other content is a conflict. An applied
  // change stores the larger of both revs plus one: max(3, 1) + 1 = 4, then max(4, 9) + 1 = 10. An
  // insert keeps the client's rev but starts at 1. A tombstone ignores further deletes, however
  // late, but a later upsert revives it.
  const Case cases[] = {
      {"delete of unknown", Del("ghost", T0), "skipped", 0},
      {"insert", R("new", T0, 0), "applied", 1},
      {"insert keeps a higher rev", R("new7", T0, 7), "applied", 7},
      {"delete of a tombstone", Del("tomb", "2030-01-01T00:00:00Z", 9), "skipped", 5},
      {"older time", R("live", Tm, 99), "skipped", 3},
      {"same instant, lower rev", R("live", T0z, 2), "skipped", 3},
      {"same instant, same rev, same content", R("live", T0z, 3), "skipped", 3},
      {"same instant, same rev, other content", R("live", T0z, 3, "other"), "conflict", 3},
      {"same rev and time, delete of live", Del("live", T0, 3), "skipped", 3},
      {"later time updates", R("live", T1, 1, "v2"), "applied", 4},
      {"same instant, higher rev updates", R("live", T1, 9, "v3"), "applied", 10},
      {"tombstone back to life", R("tomb", "2030-01-01T00:00:00Z", 0, "back"), "applied", 6},
      {"later delete", Del("live", "2031-01-01T00:00:00Z", 0), "applied", 11},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new key for each row keeps a receipt from answering in place of the merge.
    PushResult r = Push({c.rec}, "k" + std::to_string(i++));
    // The server's rev is reported for skipped and conflicting records too, so the client learns
    // what it lost against; 0 means that no such row exists.
    EXPECT_EQ(r.ServerRev.at(c.rec.LocalID), c.server_rev) << c.name;
    EXPECT_EQ(r.Applied, std::string(c.outcome) == "applied" ? 1 : 0) << c.name;
    EXPECT_EQ(r.Skipped, std::string(c.outcome) == "skipped" ? 1 : 0) << c.name;
    EXPECT_EQ(r.Conflicts, std::string(c.outcome) == "conflict" ? 1 : 0) << c.name;
    if (r.Conflicts == 1) {
      EXPECT_EQ(r.ConflictDetails, (std::vector<ConflictDetail>{{"live", 3, 3, std::string(kConflictReason)}}));
    }
  }
  // A conflict is also recorded in a table of its own, beyond the reply to the client.
  EXPECT_EQ(Raw()->QueryInt64("SELECT COUNT(*) FROM plugin_sync_conflicts WHERE reason = 'updated_at 与 rev 相同但内容不同'").value(),
            std::optional<int64_t>(1));
  // Deleting an unknown id leaves no tombstone behind.
  EXPECT_EQ(Raw()->QueryInt64("SELECT COUNT(*) FROM plugin_notes WHERE local_id = 'ghost'").value(), std::optional<int64_t>(0));
}

TEST_F(RepositoryTest, ReceiptsReplayAndGuardTheirKey) {
  // A push without records still writes a receipt, and that receipt is what the rest of this test
  // replays.
  PushResult empty = Push({}, "k1");
  EXPECT_EQ(nlohmann::json(nlohmann::json::parse(Raw()->QueryText("SELECT result FROM plugin_sync_receipts").value().value())),
            nlohmann::json::parse(R"({"applied":0,"skipped":0,"conflicts":0,"server_rev":{},"conflict_detail":[]})"));
  // The key alone decides on a replay. The record sent this time is neither compared nor stored,
  // and the flag in second tells the caller that the result is an old one.
  auto again = repo_->Push({"p1", "note", "k1", {R("x", "2024-01-01T00:00:00Z")}}).value();
  EXPECT_TRUE(again.second);
  EXPECT_EQ(again.first, empty);
  EXPECT_EQ(Raw()->QueryInt64("SELECT COUNT(*) FROM plugin_notes").value(), std::optional<int64_t>(0));
  // A key belongs to the plugin and entity that used it first. Changing either one is an error and
  // not a replay, so no plugin is handed another's result.
  for (auto [plugin, entity] : {std::pair{"p2", "note"}, std::pair{"p1", "todo"}}) {
    auto r = repo_->Push({plugin, entity, "k1", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), R"(idempotency key "k1" 已被其他插件/实体占用)");
    EXPECT_EQ(foundation::GetCode(r.error()), foundation::ErrDataSchemaInvalid);
  }
  // A receipt whose result can't be read counts as no receipt: the push is merged as new and the
  // bad text is overwritten.
  ASSERT_TRUE(Raw()->Exec("UPDATE plugin_sync_receipts SET result = 'garbage'"));
  auto fresh = repo_->Push({"p1", "note", "k1", {R("x", "2024-01-01T00:00:00Z")}}).value();
  EXPECT_FALSE(fresh.second);
  EXPECT_EQ(fresh.first.Applied, 1);
  EXPECT_NE(Raw()->QueryText("SELECT result FROM plugin_sync_receipts").value().value(), "garbage");
}

TEST_F(RepositoryTest, CapacityRefusesTheWholeBatch) {
  Reopen(RepositoryOptions{.capacity = 3});
  Push({R("a", "2024-01-01T00:00:00Z"), R("b", "2024-01-01T00:00:00Z")}, "k1");
  // Two rows are stored and two more would make 4, over the limit of 3. Nothing of the batch may
  // remain, neither "c", which would have fitted, nor a receipt that would later replay a push
  // that never happened.
  auto r = repo_->Push({"p1", "note", "k2", {R("c", "2024-01-01T00:00:00Z"), R("d", "2024-01-01T00:00:00Z")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "插件 p1 实体 note 行数将超过上限 3，整批拒绝");
  EXPECT_EQ(foundation::GetCode(r.error()), foundation::ErrDataCapacityExceeded);
  EXPECT_EQ(Raw()->QueryInt64("SELECT COUNT(*) FROM plugin_notes").value(), std::optional<int64_t>(2));
  EXPECT_EQ(Raw()->QueryInt64("SELECT COUNT(*) FROM plugin_sync_receipts").value(), std::optional<int64_t>(1));
  // Only new rows count towards the limit: one insert and two updates bring 2 rows to 3, which is
  // still allowed.
  PushResult ok = Push({R("c", "2024-01-01T00:00:00Z"), R("a", "2025-01-01T00:00:00Z"), R("b", "2025-01-01T00:00:00Z")}, "k3");
  EXPECT_EQ(ok.Applied, 3);
}

TEST_F(RepositoryTest, CreatedAtKeptOnUpdateAndFilledOnInsert) {
  Record first = R("a", "2024-01-01T00:00:00Z");
  first.CreatedAt = "2023-06-01T00:00:00Z";
  Push({first, R("b", "2024-01-01T00:00:00Z")}, "k1");
  // This update carries no created_at, so the value from the first push has to survive it. "b"
  // never had one and takes its updated_at.
  Push({R("a", "2024-02-01T00:00:00Z")}, "k2");
  auto page = repo_->Pull({"p1", "note", "", 0, {}}).value();
  ASSERT_EQ(page.Records.size(), 2u);
  // Records come in the order the server last wrote them. The second push rewrote "a", so "b" is
  // now first.
  EXPECT_EQ(page.Records[0].LocalID, "b");
  EXPECT_EQ(page.Records[0].CreatedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(page.Records[1].CreatedAt, "2023-06-01T00:00:00Z");
  EXPECT_EQ(page.Records[1].UpdatedAt, "2024-02-01T00:00:00Z");
}

TEST_F(RepositoryTest, PagesByCursorAndPicksById) {
  for (int i = 0; i < 4; ++i) Push({R("n" + std::to_string(i), "2024-01-01T00:00:00Z")}, "k" + std::to_string(i));
  // The delete writes n1 again, which moves it to the end: the pull order is n0, n2, n3, n1.
  // Tombstones are pulled like other records, so clients hear of the deletion.
  Push({Del("n1", "2025-01-01T00:00:00Z")}, "kd");
  auto p1 = repo_->Pull({"p1", "note", "", 2, {}}).value();
  ASSERT_EQ(p1.Records.size(), 2u);
  EXPECT_TRUE(p1.HasMore);
  auto p2 = repo_->Pull({"p1", "note", p1.NextCursor, 2, {}}).value();
  ASSERT_EQ(p2.Records.size(), 2u);  // exactly L remained
  // A full page reports more even when nothing is left. The caller finds the end one pull later,
  // on an empty page with no cursor, so a client has to accept an empty last page.
  EXPECT_TRUE(p2.HasMore);
  EXPECT_EQ(p2.Records[1].LocalID, "n1");  // rewritten last
  EXPECT_TRUE(p2.Records[1].Deleted);
  auto p3 = repo_->Pull({"p1", "note", p2.NextCursor, 2, {}}).value();
  EXPECT_TRUE(p3.Records.empty());
  EXPECT_FALSE(p3.HasMore);
  EXPECT_EQ(p3.NextCursor, "");
  // Ids are trimmed, blanks dropped, repeats counted once and unknown ids passed over, so five
  // entries give two records.
  auto picked = repo_->Pull({"p1", "note", "", 0, {" n3 ", "n0", "n3", "", "missing"}}).value();
  ASSERT_EQ(picked.Records.size(), 2u);
  EXPECT_FALSE(picked.HasMore);
  // A list holding only blank ids matches nothing. It must not turn into an ordinary pull of the
  // whole entity.
  EXPECT_TRUE(repo_->Pull({"p1", "note", "", 0, {" "}}).value().Records.empty());
  // An id whose bytes are not UTF-8 matches nothing and fails nothing.
  auto odd = repo_->Pull({"p1", "note", "", 0, {"n0", "n\xff"}});
  ASSERT_TRUE(odd) << odd.error().Text();
  ASSERT_EQ(odd->Records.size(), 1u);
  EXPECT_EQ(odd->Records[0].LocalID, "n0");
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("id" + std::to_string(i));
  auto too_many = repo_->Pull({"p1", "note", "", 0, many});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "101 local ids exceeds limit 100");
}

TEST_F(RepositoryTest, BadCursorsAreRefused) {
  // The unchanged cursor is decoded first, so the refusal of the same text with "=" added is known
  // to come from that one character. All bad cursors give the same message, whatever is wrong with
  // them.
  const std::string good = EncodePullCursor("2024-01-01T00:00:00.000000000Z", "p1:a");
  EXPECT_TRUE(DecodePullCursor(good));
  for (const std::string& c : {good + "=", EncodePullCursor("", "p1:a"), std::string("bm8tc2VwYXJhdG9y"), std::string("a+b/"),
                               std::string("!!!!")}) {
    auto r = repo_->Pull({"p1", "note", c, 0, {}});
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().Text(), "invalid pull cursor") << c;
    EXPECT_EQ(foundation::GetCode(r.error()), foundation::ErrDataSchemaInvalid);
  }
}

TEST_F(RepositoryTest, StampsNeverGoBackwards) {
  Push({R("a", "2024-01-01T00:00:00Z")}, "k1");
  auto page = repo_->Pull({"p1", "note", "", 1, {}}).value();
  // One record fills a page of one, which is why there is a cursor to continue from. It marks the
  // stamp of "a".
  ASSERT_TRUE(page.HasMore);
  // Stamped straight from this clock, "b" would sort before the cursor and a client that had
  // already pulled "a" would never see it. New stamps must therefore stay above the newest one
  // stored.
  clock_.SetWall(clock_.Now() - std::chrono::hours(24));  // the clock steps back a day
  Reopen();  // the newest stamp is read again at open
  Push({R("b", "2024-01-01T00:00:00Z")}, "k2");
  auto next = repo_->Pull({"p1", "note", page.NextCursor, 10, {}}).value();
  ASSERT_EQ(next.Records.size(), 1u);
  EXPECT_EQ(next.Records[0].LocalID, "b");
}

TEST_F(RepositoryTest, AckByKeysBeforeAndAll) {
  // Receipts take their time from this clock: a1 and a2 are written at 02:00 UTC and a3 at 03:00.
  clock_.SetWall(std::chrono::system_clock::from_time_t(1714528800));  // 2024-05-01T02:00:00Z
  Push({}, "a1");
  Push({}, "a2", "todo");
  clock_.SetWall(std::chrono::system_clock::from_time_t(1714528800 + 3600));
  Push({}, "a3");
  // Keys win over Before; blank keys are passed over.
  EXPECT_EQ(repo_->Ack({"p1", "", {" a1 ", " ", "nope"}, "2030-01-01T00:00:00Z"}).value().Removed, 1);
  // Before compares instants, whatever offset the receipts were written in.
  EXPECT_EQ(repo_->Ack({"p1", "", {}, "2024-05-01T10:30:00+08:00"}).value().Removed, 1);  // a2 only
  // A time that can't be read is an error. Treating it as no limit would remove every receipt of
  // the plugin.
  auto bad = repo_->Ack({"p1", "", {}, "soon"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid before time \"soon\": ", 0), 0u);
  EXPECT_EQ(repo_->Ack({"p1", "todo", {}, ""}).value().Removed, 0);
  EXPECT_EQ(repo_->Ack({"p1", "", {}, ""}).value().Removed, 1);
}

TEST_F(RepositoryTest, ProjectionFollowsRecords) {
  auto link = [](std::string id, std::string meta, std::string updated, std::string title = "", std::string body = "") {
    Record r = R(std::move(id), std::move(updated), 0, std::move(title));
    r.Meta = std::move(meta);
    r.Body = std::move(body);
    return r;
  };
  // Reads the projection from the file, one text per row in order of local id, so an expected list
  // shows missing, extra and changed rows alike.
  auto rows = [&] {
    auto db = Raw();
    auto q = db->Prepare("SELECT source, local_id, payload, title, subtitle, type, action, icon FROM plugin_items_fts ORDER BY local_id").value();
    std::vector<std::string> out;
    while (q.Step().value()) {
      std::string row;
      for (int i = 0; i < 8; ++i) row += q.ColumnText(i) + "|";
      out.push_back(row);
    }
    return out;
  };
  Push({link("l1", R"({"url":" https://a.example ","favicon":"f.ico","icon":"i.png"})", "2024-01-01T00:00:00Z"),
        link("l2", R"({"icon":"i.png"})", "2024-01-01T00:00:00Z")},
       "k1", "link");
  Record note = R("n1", "2024-01-01T00:00:00Z", 0, "");
  Push({note}, "k2", "note");
  Push({R("h1", "2024-01-01T00:00:00Z")}, "k3", "history");
  Push({R("c1", "2024-01-01T00:00:00Z")}, "k4", "link_category");
  // Four entities were pushed but just two rows appear: l2 has no URL, and history and link
  // categories are not projected. The link without a title shows its URL as title and subtitle,
  // and the note without one keeps an empty title and shows its id as subtitle.
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1|l1|https://a.example|https://a.example|https://a.example|url|open_url|f.ico|",
                                              "p1|n1|n1||n1|note|open_note||"}));
  // The same URL under another link moves the row; losing the URL keeps the old row; delete removes it.
  Push({link("l3", R"({"url":"https://a.example"})", "2024-01-01T00:00:00Z", "Three", "desc")}, "k5", "link");
  EXPECT_EQ(rows()[0], "p1|l3|https://a.example|Three|desc|url|open_url||");
  // The later time is needed for the update to be applied at all. The record then has no URL, yet
  // its old search row stays until the delete below.
  Push({link("l3", "{}", "2024-02-01T00:00:00Z")}, "k6", "link");
  EXPECT_EQ(rows().size(), 2u);
  Push({Del("l3", "2024-03-01T00:00:00Z")}, "k7", "link");
  // l1 still has the URL in its own record, but deleting l3 doesn't bring its row back.
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1|n1|n1||n1|note|open_note||"}));
  // Long titles are cut to 2048 characters; pushed items keep their payload whole.
  Push({R("n2", "2024-01-01T00:00:00Z", 0, std::string(3000, 'T'))}, "k8", "note");
  EXPECT_EQ(Raw()->QueryInt64("SELECT length(title) FROM plugin_items_fts WHERE local_id = 'n2'").value(),
            std::optional<int64_t>(2048));
  const std::string long_payload(3000, 'p');
  // The source is trimmed to "nav". A has a blank payload and is passed over; B and C share one
  // payload, so both count in the 2 returned, but the later C replaces B. The payload keeps all
  // 3000 characters, unlike a title.
  EXPECT_EQ(repo_->SyncPluginSearchItems(" nav ", {{"url", "", "A", "", "", "open_url", "  ", "", 0},
                                                   {"url", "", "B", "", "", "open_url", long_payload, "", 0},
                                                   {"url", "", "C", "", "", "open_url", long_payload, "", 0}})
                .value(),
            2);
  EXPECT_EQ(Raw()->QueryText("SELECT title || length(payload) FROM plugin_items_fts WHERE source = 'nav'").value(),
            std::optional<std::string>("C3000"));
  auto hits = repo_->SearchPluginItems("Three", 8);
  ASSERT_TRUE(hits);
  ASSERT_TRUE(repo_->ClearPluginSearchItems("p1"));
  EXPECT_EQ(Raw()->QueryInt64("SELECT COUNT(*) FROM plugin_items_fts WHERE source = 'p1'").value(), std::optional<int64_t>(0));
  // A blank source is refused, so a missing plugin id can't pass for a successful clear.
  EXPECT_FALSE(repo_->ClearPluginSearchItems("  "));
  // The import goes only into an empty projection.
  EXPECT_EQ(repo_->ImportLegacySearchItems({{"url", "old", "X", "", "", "open_url", "https://x", "", 0}}).value(), 0);
  ASSERT_TRUE(repo_->ClearPluginSearchItems("nav"));
  EXPECT_EQ(repo_->ImportLegacySearchItems({{"url", "old", "X", "", "", "open_url", "https://x", "", 0},
                                            {"url", " ", "Y", "", "", "open_url", "https://y", "", 0}})
                .value(),
            1);
}

TEST_F(RepositoryTest, SearchFindsProjectedNotesAndLinks) {
  Record note = R("n1", "2024-01-01T00:00:00Z", 0, "quarterly budget");
  note.Content = "numbers for the plan";
  Push({note}, "k1", "note");
  Record link = R("l1", "2024-01-01T00:00:00Z", 0, "budget portal");
  link.Meta = R"({"url":"https://budget.example"})";
  Push({link}, "k2", "link");
  auto hits = repo_->SearchPluginItems("budget", 8).value();
  ASSERT_EQ(hits.size(), 2u);
  std::set<std::string> types;
  // Type and payload are gathered into a set because the test doesn't fix the order of the hits. A
  // note is found under its local id and a link under its URL.
  for (const auto& h : hits) types.insert(h.Type + ":" + h.Payload);
  EXPECT_EQ(types, (std::set<std::string>{"note:n1", "url:https://budget.example"}));
}

}  // namespace
}  // namespace pelora::plugin_services
