// The navigation store's sync side, the import of the older nav.db, and two tool instances syncing
// through the driver and the tests' in-memory data service, with the host's own navigation-site
// store receiving the pushed set.
#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/sqlite.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_host.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "search/navsite/nav_site_store.h"
#include "support/fake_plugin_data.h"
#include "support/temp_dir.h"
#include "tool_runtime/nav/nav_snapshot.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/outbox.h"
#include "tool_runtime/sync/sync_driver.h"

namespace pelora::tool_runtime::nav {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// One store over its own temporary folder and a clock the test moves by hand. The member order
// matters: folder is built from dir, and because members are destroyed in reverse, the store goes
// before the clock it points at and the directory its files live in.
struct Fixture {
  TempDir dir;
  ManualClock clock;
  std::string folder = (dir / "runtime_cache").string();
  std::unique_ptr<NavStore> store;
  Fixture() { reopen(); }
  // The old store is released before the new one opens, so two instances never work on the same
  // folder at once and the new one starts from what is on disk.
  void reopen() {
    store.reset();
    auto s = NavStore::Open(folder, {&clock, nullptr});
    if (!s) ADD_FAILURE() << s.error().Text();
    store = std::move(*s);
  }
  fs::path path(const std::string& name) const { return fs::path(folder) / name; }
};

NavPulledRecord siteRecord(int64_t id, const std::string& url, int64_t rev, const std::string& updated = "") {
  return {std::to_string(id), "site " + std::to_string(id), "",
          fmt::format(R"({{"category_id":1,"url":"{}","sort":{}}})", url, id), rev, false, "", updated};
}

// Counts hook calls against the exact number of outbox appends expected, so both a missed call and
// a surplus one fail the test.
TEST(NavSyncTest, TheChangeHookFollowsRecordsReachingTheOutbox) {
  Fixture f;
  int changes = 0;
  f.store->SetChangeHook([&] { ++changes; });
  const int64_t c = *f.store->EnsureCategory("A");
  EXPECT_EQ(changes, 1);
  const int64_t s = *f.store->UpsertSite(c, "one", "https://one.example", "", "");
  EXPECT_EQ(changes, 2);
  // Three inserts inside the bulk must add up to a single call, taking the count from 2 to 3 and
  // not to 5.
  f.store->BeginBulk();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store->UpsertSite(c, "", fmt::format("https://b{}.example", i), "", ""));
  EXPECT_EQ(changes, 2);  // held until the bulk ends
  f.store->EndBulk();
  EXPECT_EQ(changes, 3);
  ASSERT_TRUE(f.store->SetSiteCheck(s, 1, "404"));  // a link check makes no record
  ASSERT_TRUE(f.store->ApplyRemote("link", {siteRecord(40, "https://pulled.example", 2)}, "c1"));
  EXPECT_EQ(changes, 3);  // a pull feeds nothing
  // A failed append leaves the records pending and calls nothing; the next change sends both.
  const std::string outbox = f.store->OutboxPath();
  // Putting a directory where the outbox file belongs makes the append fail whatever the user's
  // file permissions are. The real file is kept under another name so that its records survive.
  fs::rename(outbox, outbox + ".kept");
  fs::create_directory(outbox);
  EXPECT_FALSE(f.store->UpdateSite(s, c, "two", ""));
  EXPECT_EQ(changes, 3);
  // The empty directory has to go first, or the kept file could not be renamed back into place.
  fs::remove(outbox);
  fs::rename(outbox + ".kept", outbox);
  // Two records are waiting by now, "two" and "three", yet the count rises only from 3 to 4: the
  // hook follows a successful append, not the number of records in it.
  ASSERT_TRUE(f.store->UpdateSite(s, c, "three", ""));
  EXPECT_EQ(changes, 4);
  // With the hook cleared, the delete must still succeed and the count must stay at 4.
  f.store->SetChangeHook(nullptr);
  ASSERT_TRUE(f.store->DeleteSite(s));
  EXPECT_EQ(changes, 4);
}

// A site with an unsent record must not be overwritten by a pull, but the host's revision still
// has to be learned, or the next local edit would be numbered below it.
TEST(NavSyncTest, PendingKeysKeepLocalContent) {
  Fixture f;
  const int64_t c = *f.store->EnsureCategory("A");
  const int64_t s = *f.store->UpsertSite(c, "mine", "https://mine.example", "", "");
  auto r = f.store->ApplyRemote("link", {{std::to_string(s), "theirs", "", "", 5, false, "", ""}}, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 0);
  EXPECT_EQ(f.store->GetSite(s)->Title, "mine");
  auto snap = f.store->Snapshot();
  // The literal key "link:1" relies on the first site of a fresh store getting id 1.
  EXPECT_EQ(snap.server_rev["link:1"], 5);
  EXPECT_EQ(snap.revs["link:1"], 5);
  // The local revision was lifted from 1 to 5 by the pull, so this edit becomes 6. Had only the
  // title been protected, it would have been numbered 2.
  ASSERT_TRUE(f.store->UpdateSite(s, c, "mine 2", ""));
  EXPECT_EQ(f.store->PendingOutbox()->back().rev, 6);  // above the host's
  // Acknowledgements raise, never lower.
  f.store->ApplyServerRevs("link", {{"1", 3}});
  // The two maps treat an acknowledged 3 differently: revs keeps the larger of 6 and 3, while
  // server_rev takes the 3 as given, replacing the 5 left by the pull.
  EXPECT_EQ(f.store->Snapshot().revs["link:1"], 6);
  EXPECT_EQ(f.store->Snapshot().server_rev["link:1"], 3);
}

// History records and navigation records share one outbox file, and their ids can collide. Removal
// by id must therefore touch navigation records only.
TEST(NavSyncTest, RemovingRecordsLeavesHistoryLinesAlone) {
  Fixture f;
  const std::string history = R"({"id":1,"op":"upsert","local_id":"h-abc","rev":1,"ts":"x"})";
  {
    // The block limits the lock to this one append, so it is released before the store is opened
    // again below.
    auto lock = OutboxLock(f.store->OutboxPath());
    ASSERT_TRUE(AppendOutboxLines(f.store->OutboxPath(), {history}));
  }
  f.reopen();
  ASSERT_TRUE(f.store->EnsureCategory("A"));
  ASSERT_TRUE(f.store->EnsureCategory("B"));
  auto recs = *f.store->PendingOutbox();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].id, 1);  // the store's own sequence: the history line also has id 1
  // Both ids are 1 here, so the call also covers a duplicate in the list. Exactly one navigation
  // record goes, leaving "B", and the history line with the same id stays.
  ASSERT_TRUE(f.store->RemoveOutboxEntries({1, recs[0].id}));
  const std::string rest = ReadFile(f.store->OutboxPath());
  // The history line must survive byte for byte at the head of the file, including its newline,
  // and not merely as an equivalent JSON object.
  EXPECT_TRUE(rest.starts_with(history + "\n")) << rest;
  EXPECT_EQ(f.store->PendingOutbox()->size(), 1u);
  // The history reader counts only its own line, although the record for "B" is still in the same
  // file.
  EXPECT_EQ(ReadHistoryOutbox(f.store->OutboxPath())->size(), 1u);
}

TEST(NavSyncTest, PulledRecords) {
  Fixture f;
  // Two categories that need tidying: " Tools " is trimmed, and the blank name of record 4 is
  // replaced by "未分类". Record 4 carries no sort and lists ahead of Tools with its 4.
  auto r = f.store->ApplyRemote(
      "link_category", {{"3", " Tools ", "", R"({"icon":"i","sort":4})", 2, false, "", ""}, {"4", "", "", "", 1, false, "", ""}},
      "cc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 2);
  auto cats = f.store->ListCategories();
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].Name, "未分类");
  EXPECT_EQ(cats[1].Name, "Tools");
  EXPECT_EQ(cats[1].Icon, "i");
  EXPECT_EQ(*f.store->EnsureCategory("New"), 5);  // ids continue past the remote ones

  // Four awkward links in one batch: a key that is not a number, a URL found only in the content,
  // extra JSON that does not parse, and a deletion of an unknown key.
  r = f.store->ApplyRemote("link",
                           {{"abc", "t", "", "", 3, false, "", ""},
                            {"8", "", "About it\nhttps://x.example/a", R"({"category_id":3})", 2, false, "", ""},
                            {"9", "", "", "{bad", 2, false, "", ""},
                            {"77", "", "", "", 4, true, "", ""}},
                           "");
  ASSERT_TRUE(r);
  // The two are 8 and 9. Broken extra JSON does not cost a record its place, while "abc" is left
  // out because its key cannot serve as a site id.
  EXPECT_EQ(r->applied, 2);
  EXPECT_EQ(r->deleted, 0);  // 77 was never here
  auto snap = f.store->Snapshot();
  EXPECT_EQ(snap.server_rev["link:abc"], 3);  // noted, not applied
  EXPECT_FALSE(snap.server_rev.contains("link:77"));  // its key dropped
  auto s8 = *f.store->GetSite(8);
  // The extra JSON of record 8 has no url, so the address comes from the content's second line and
  // the text before it becomes the description. The empty title then falls back to the URL.
  EXPECT_EQ(s8.URL, "https://x.example/a");
  EXPECT_EQ(s8.Desc, "About it");
  EXPECT_EQ(s8.Title, "https://x.example/a");
  EXPECT_EQ(s8.CategoryID, 3);
  // The record came without a timestamp, so both times are filled with the same value.
  EXPECT_EQ(snap.created_at["link:8"], snap.updated_at["link:8"]);
  // Cursors are kept per entity: the link pull in between did not disturb the one for categories.
  EXPECT_EQ(f.store->PullCursor("link_category"), "cc");
  EXPECT_EQ(f.store->PullCursor("link"), "");  // a blank next position changes nothing
  // This time the key exists, so the deletion counts and the site is gone, unlike 77 above.
  r = f.store->ApplyRemote("link", {{"8", "", "", "", 5, true, "", ""}}, "");
  EXPECT_EQ(r->deleted, 1);
  EXPECT_FALSE(f.store->GetSite(8));
}

// The records arrive as 7 then 3 for categories and 4 then 9 for sites, so neither expected order
// can come from simply keeping the order of arrival.
TEST(NavSyncTest, EqualPositionsListInTheirOrder) {
  Fixture f;
  ASSERT_TRUE(f.store->ApplyRemote("link_category",
                                   {{"7", "Late", "", R"({"sort":1})", 1, false, "", ""},
                                    {"3", "Early", "", R"({"sort":1})", 1, false, "", ""}},
                                   ""));
  auto cats = f.store->ListCategories();
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].ID, 3);  // equal positions: the smaller id first
  // The first pull gives the sites different sorts, 4 and 9, in category 1. The second, at a
  // higher revision, moves both to category 3 with sort 2, so the tie arises from updates to
  // existing rows.
  ASSERT_TRUE(f.store->ApplyRemote("link", {siteRecord(4, "https://a", 1), siteRecord(9, "https://b", 1)}, ""));
  ASSERT_TRUE(f.store->ApplyRemote("link",
                                   {{"4", "a", "", R"({"category_id":3,"url":"https://a","sort":2})", 2, false, "", ""},
                                    {"9", "b", "", R"({"category_id":3,"url":"https://b","sort":2})", 2, false, "", ""}},
                                   ""));
  auto sites = f.store->ListSites(3);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].ID, 9);  // equal positions: the larger id first
}

// 20 pending local sites and 580 pulled ones make 600. All 20 stay and 500 of the pulled ones
// remain, which gives the 520 checked below; 1000 to 1079 are dropped and 1080 to 1579 kept.
TEST(NavSyncTest, PruningKeepsPendingAndTheNewestFiveHundred) {
  Fixture f;
  const int64_t c = *f.store->EnsureCategory("A");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.store->UpsertSite(c, "", fmt::format("https://local{}.example", i), "", ""));
  std::vector<NavPulledRecord> recs;
  for (int i = 0; i < 580; ++i) {
    // Each record is one second newer than the one before, so id order is also age order. For i =
    // 579 the time is 00:09:39.
    recs.push_back(siteRecord(1000 + i, fmt::format("https://r{}.example", i), 1,
                              fmt::format("2030-01-01T00:{:02d}:{:02d}+08:00", i / 60, i % 60)));
  }
  auto r = f.store->ApplyRemote("link", recs, "p1");
  ASSERT_TRUE(r);
  // The count covers what was written by the pull, before pruning took 80 of them away.
  EXPECT_EQ(r->applied, 580);
  EXPECT_EQ(f.store->CountSites(), 520);
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(f.store->GetSite(i)) << i;
  EXPECT_FALSE(f.store->GetSite(1000));  // the oldest remote ones went
  EXPECT_TRUE(f.store->GetSite(1579));
  // The revision entry is dropped along with its site, so the bookkeeping does not outgrow the
  // cache.
  EXPECT_FALSE(f.store->Snapshot().revs.contains("link:1000"));
  EXPECT_TRUE(f.store->PruneCache());
}

// ---- The older database ----

void makeLegacy(const fs::path& path, bool check_columns, const std::vector<std::string>& extra = {}) {
  // Without WAL the finished database is a single file, so a test that wants the -wal and -shm
  // companions has to create them itself.
  auto db = std::move(*sqlite::Connection::Open(path.string(), {.wal = false}));
  ASSERT_TRUE(db->Exec("CREATE TABLE categories(id INTEGER, name TEXT, icon TEXT, sort INTEGER)"));
  ASSERT_TRUE(db->Exec(check_columns
                           ? "CREATE TABLE sites(id INTEGER, category_id INTEGER, title TEXT, url TEXT, desc TEXT,"
                             " favicon TEXT, sort INTEGER, created_at TEXT, status INTEGER, checked_at TEXT, last_error TEXT)"
                           : "CREATE TABLE sites(id INTEGER, category_id INTEGER, title TEXT, url TEXT, desc TEXT,"
                             " favicon TEXT, sort INTEGER, created_at TEXT)"));
  // The columns have no constraints, which lets these rows include a NULL name here and, among the
  // sites below, a NULL title and two references to category 9, which does not exist.
  ASSERT_TRUE(db->Exec("INSERT INTO categories VALUES (1, 'Dev', 'd', 2), (2, 'News', '', 1), (3, NULL, '', 3)"));
  ASSERT_TRUE(db->Exec("INSERT INTO sites(id, category_id, title, url, desc, favicon, sort, created_at) VALUES"
                       " (10, 1, 'GitHub', 'https://github.com', '', '', 1, '2020-01-01 10:00:00'),"
                       " (11, 9, '', 'https://orphan1.example', '', '', 2, 'old'),"
                       " (12, 9, 'o2', 'https://orphan2.example', '', '', 3, 'old'),"
                       " (13, 2, NULL, 'https://null.example', '', '', 4, 'old')"));
  // Extra statements run last, so they can change the rows inserted above.
  for (const auto& sql : extra) ASSERT_TRUE(db->Exec(sql));
}

TEST(NavLegacyTest, ImportsOnceAndMovesTheFileAside) {
  Fixture f;  // opened once already: nothing to import, no cache written
  f.store.reset();
  // The import depends on there being no loadable cache, so this is checked before the old
  // database is put in place.
  ASSERT_FALSE(fs::exists(f.path("cache.json")));
  makeLegacy(f.path("nav.db"), false);
  f.reopen();
  auto cats = f.store->ListCategories();
  ASSERT_EQ(cats.size(), 3u);  // the NULL-named row skipped, "未分类" made for the orphans
  EXPECT_EQ(cats[0].Name, "News");
  EXPECT_EQ(cats[2].Name, "未分类");
  // The row with id 3 was skipped for its NULL name, leaving 2 as the largest imported id, and so
  // 3 is free to be given out.
  EXPECT_EQ(cats[2].ID, 3);  // after the largest imported id
  auto sites = f.store->ListSites(0);
  // Site 13 is missing because its title is NULL. Site 11 has an empty title instead, and that
  // reads normally.
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(f.store->GetSite(11)->CategoryID, 3);
  EXPECT_EQ(f.store->GetSite(12)->CategoryID, 3);
  EXPECT_EQ(f.store->GetSite(11)->Title, "");  // taken unchanged
  EXPECT_EQ(f.store->GetSite(10)->Status, 0);
  EXPECT_EQ(f.store->GetSite(10)->CreatedAt, "2020-01-01 10:00:00");
  auto recs = *f.store->PendingOutbox();
  // Four category records and three site records. There are only three categories, but the one
  // made for the orphans is recorded twice, at revisions 1 and 2.
  ASSERT_EQ(recs.size(), 4u + 3u);
  std::vector<int64_t> uncategorized_revs;
  for (const auto& r : recs) {
    if (r.entity == "link_category" && r.local_id == "3") uncategorized_revs.push_back(r.rev);
  }
  EXPECT_EQ(uncategorized_revs, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(fs::exists(f.path("nav.db.migrated")));
  for (const char* gone : {"nav.db", "nav.db-wal", "nav.db-shm"}) EXPECT_FALSE(fs::exists(f.path(gone))) << gone;
  // With a loadable cache a new nav.db is left alone.
  makeLegacy(f.path("nav.db"), true);
  // Comparing the bytes shows that the second database was not even modified, which checking for
  // its existence alone would miss.
  const std::string bytes = ReadFile(f.path("nav.db"));
  f.reopen();
  EXPECT_EQ(ReadFile(f.path("nav.db")), bytes);
  EXPECT_EQ(f.store->CountSites(), 3);
}

// The folder is prepared by hand instead of through Fixture, so the old database is already there
// when the store opens for the first time.
TEST(NavLegacyTest, CheckColumnsAndWalFiles) {
  TempDir dir;
  ManualClock clock;
  const fs::path folder = dir / "rc";
  fs::create_directories(folder);
  // Only site 10 gets its check columns filled; in the other three rows they stay NULL.
  makeLegacy(folder / "nav.db", true,
             {"UPDATE sites SET status=1, checked_at='2024-01-01T00:00:00Z', last_error='404' WHERE id=10"});
  // A writer still holding the file in WAL mode leaves both companion files beside it.
  auto writer = std::move(*sqlite::Connection::Open((folder / "nav.db").string()));
  // The writer stays open to the end of the test, so this row is still in the log when the import
  // runs, and the import has to cope with another live connection.
  ASSERT_TRUE(writer->Exec("INSERT INTO categories VALUES (5, 'Late', '', 9)"));
  ASSERT_TRUE(fs::exists(folder / "nav.db-wal"));
  auto store = NavStore::Open(folder.string(), {&clock, nullptr});
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->GetSite(10)->LastError, "404");
  EXPECT_EQ((*store)->CountInvalidSites(), 1);
  EXPECT_EQ((*store)->CountSites(), 1);  // the others hold NULL check columns: rows that do not read
  // Dev, News and Late. No "未分类" is added, because the two orphan sites were among the rows that
  // did not read.
  EXPECT_EQ((*store)->ListCategories().size(), 3u);  // "Late" read from the write-ahead log
  for (const char* gone : {"nav.db", "nav.db-wal", "nav.db-shm"}) EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  EXPECT_TRUE(fs::exists(folder / "nav.db.migrated"));
}

// A failed import must neither stop the store from opening nor leave behind anything that blocks a
// later attempt.
TEST(NavLegacyTest, ADamagedDatabaseStaysAndIsTriedAgain) {
  TempDir dir;
  ManualClock clock;
  const fs::path folder = dir / "rc";
  WriteFile(folder / "nav.db", "this is not a database at all, not even close, really not");
  {
    // The block closes this store before the file is swapped, so the second open starts afresh
    // from the folder.
    auto store = NavStore::Open(folder.string(), {&clock, nullptr});
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->CountSites(), 0);
  }
  EXPECT_TRUE(fs::exists(folder / "nav.db"));
  fs::remove(folder / "nav.db");
  makeLegacy(folder / "nav.db", false);
  auto store = NavStore::Open(folder.string(), {&clock, nullptr});
  // A count of 3 shows the first, failed attempt did not leave a loadable cache, since that would
  // have made this open skip the import.
  EXPECT_EQ((*store)->CountSites(), 3);
}

// ---- Two instances through the driver ----

class HostSink final : public NavSitesPusher {
 public:
  explicit HostSink(std::shared_ptr<search::NavSiteStore> s) : store(std::move(s)) {}
  // Hands the set straight to the host's store in the same process. The counter goes up before the
  // store is called, so a push that fails is counted too.
  Result<int64_t> PushNavSites(const std::string& scope, int64_t category_id,
                               const std::vector<foundation::NavSiteGroup>& groups) override {
    ++pushes;
    return store->ReplaceNavSites(scope, category_id, groups);
  }
  std::shared_ptr<search::NavSiteStore> store;
  int pushes = 0;
};

// One complete tool instance: store, snapshot, two sources and a driver. The driver is given raw
// pointers to the sources, and they in turn point at the snapshot, so the declaration order keeps
// each object alive until its users are destroyed.
struct Tool {
  Fixture f;
  std::unique_ptr<NavSnapshot> snapshot;
  std::unique_ptr<sync::NavSyncSource> cats, links;
  std::unique_ptr<sync::SyncDriver> driver;
  Tool(fakes::FakePluginData& service, NavSitesPusher& pusher) {
    snapshot = std::make_unique<NavSnapshot>(*f.store, pusher);
    // Both sources share one snapshot, so changes to categories and links end up in the same
    // pushed set.
    cats = std::make_unique<sync::NavSyncSource>(*f.store, "link_category", snapshot.get());
    links = std::make_unique<sync::NavSyncSource>(*f.store, "link", snapshot.get());
    sync::SyncDriverOptions o;
    o.plugin_id = "nav";
    o.clock = &f.clock;
    driver = std::make_unique<sync::SyncDriver>(service, std::vector<sync::SyncSource*>{cats.get(), links.get()}, o);
  }
};

TEST(NavSyncTest, ASiteMadeInOneInstanceReachesAnotherAndTheHost) {
  fakes::FakePluginData service;
  TempDir host_dir;
  HostSink host(search::NavSiteStore::NewNavSiteStore((host_dir / "nav_sites.json").string(), nullptr));
  // The two instances have separate stores and clocks and meet only through the shared service and
  // host.
  Tool a(service, host), b(service, host);
  const int64_t cat = *a.f.store->EnsureCategory("Dev");
  const int64_t site = *a.f.store->UpsertSite(cat, "GitHub", "https://github.com", "code", "");
  ASSERT_TRUE(a.driver->RunOnce());
  EXPECT_TRUE(a.f.store->PendingOutbox()->empty());
  EXPECT_EQ(service.Live("nav", "link").size(), 1u);
  // A new category and a new site were synced in this run, yet the host received the set just
  // once.
  EXPECT_EQ(host.pushes, 1);
  EXPECT_EQ(host.store->Count(), 1);
  EXPECT_EQ(host.store->Search("github", 10).size(), 1u);

  ASSERT_TRUE(b.driver->RunOnce());
  // The lookup uses the id A assigned: ids travel with the records and are not renumbered by the
  // receiving store.
  auto got = b.f.store->GetSite(site);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->URL, "https://github.com");
  EXPECT_EQ(got->Desc, "code");
  EXPECT_EQ(b.f.store->ListCategories().at(0).Name, "Dev");

  // B changes the site locally while A changes it too: B's pending change survives the pull.
  a.f.clock.Advance(seconds(10));
  ASSERT_TRUE(a.f.store->UpdateSite(site, cat, "From A", ""));
  ASSERT_TRUE(a.driver->RunOnce());
  b.f.clock.Advance(seconds(20));
  ASSERT_TRUE(b.f.store->UpdateSite(site, cat, "From B", ""));
  // The pull is applied directly instead of through the driver, so B's record is certainly still
  // unsent. Even revision 99 does not displace the local title.
  ASSERT_TRUE(b.f.store->ApplyRemote("link", {{std::to_string(site), "From A", "", "", 99, false, "", ""}}, ""));
  EXPECT_EQ(b.f.store->GetSite(site)->Title, "From B");
}

}  // namespace
}  // namespace pelora::tool_runtime::nav

namespace pelora::tool_runtime::nav {
namespace {

// The host's side of the plugin RPC with nothing but its navigation-site store.
class NavHost final : public plugin_services::ParentRPCHost {
 public:
  explicit NavHost(std::shared_ptr<search::NavSiteStore> s) : sites(std::move(s)) {}
  // The overrides from here to HostLogger are inert answers, present because the interface
  // requires them; the test below exercises only the navigation push.
  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>&) override { return Ok(); }
  std::optional<Result<std::vector<std::string>>> SearchHistory(int) override { return std::nullopt; }
  std::optional<std::vector<plugin_services::HotFileItem>> HotFiles(int64_t, double) override { return std::nullopt; }
  std::optional<plugin_services::PluginConfigView> PluginConfig() override { return std::nullopt; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return "{}"; }
  std::optional<bool> RequestMainUI(std::string_view, std::string_view) override { return std::nullopt; }
  std::shared_ptr<foundation::Logger> HostLogger() override { return nullptr; }
  // Returns the very store the test reads through sites, so what arrives over RPC can be checked
  // directly.
  std::shared_ptr<search::NavSiteSink> NavSites() override { return sites; }
  std::shared_ptr<search::NavSiteStore> sites;
};

TEST(NavSyncTest, TheSnapshotReachesTheHostOverThePluginRPC) {
  TempDir host_dir;
  auto host = std::make_shared<NavHost>(search::NavSiteStore::NewNavSiteStore((host_dir / "nav_sites.json").string(), nullptr));
  auto server = plugin_services::ParentRPCServer::NewParentRPCServer(host);
  ASSERT_TRUE(server) << server.error().Text();
  std::shared_ptr<plugin_services::ParentRPCClient> client;
  // The lambda captures client by reference and is asked for it anew, so assigning another client
  // later changes the connection without rebuilding the pusher or the snapshot.
  RPCNavSitesPusher pusher([&] { return client; });
  Fixture f;
  const int64_t dev = *f.store->EnsureCategory("Dev");
  ASSERT_TRUE(f.store->UpsertSite(dev, "GitHub", "https://github.com", "code", ""));
  ASSERT_TRUE(f.store->UpsertSite(*f.store->EnsureCategory("News"), "HN", "https://news.ycombinator.com", "", ""));
  NavSnapshot snapshot(*f.store, pusher);
  // Marked once for the whole test. The two failed flushes must leave the set due, or the last one
  // would have nothing to send.
  snapshot.MarkChanged();

  // No client yet: the push fails and stays due.
  EXPECT_FALSE(snapshot.Flush());
  EXPECT_EQ(host->sites->Count(), 0);
  // A token bound to another plugin: the host refuses it.
  client = *plugin_services::ParentRPCClient::NewParentRPCClient((*server)->Addr(), (*server)->NewTokenForPlugin("notes"));
  auto refused = snapshot.Flush();
  ASSERT_FALSE(refused);
  // The host's own wording has to come back through the client and Flush, which tells this refusal
  // apart from a connection failure.
  EXPECT_NE(refused.error().Text().find("is not allowed to push nav sites"), std::string::npos) << refused.error().Text();
  // The tool's own token: the whole set arrives, grouped as the store holds it.
  client = *plugin_services::ParentRPCClient::NewParentRPCClient((*server)->Addr(), (*server)->NewTokenForPlugin("nav"));
  ASSERT_TRUE(snapshot.Flush());
  EXPECT_EQ(host->sites->Count(), 2);
  EXPECT_EQ(host->sites->Search("github", 10).size(), 1u);
  // The set is also written to disk on the host's side, not just held in memory.
  EXPECT_TRUE(fs::exists(host_dir / "nav_sites.json"));
}

}  // namespace
}  // namespace pelora::tool_runtime::nav
