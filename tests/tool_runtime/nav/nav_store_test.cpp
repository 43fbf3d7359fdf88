// The navigation tool's store on real files: categories, sites, search, orders, change records,
// bulk mode, the cache file and its recovery.
#include "tool_runtime/nav/nav_store.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/text.h"
#include "support/temp_dir.h"
#include "tool_runtime/outbox.h"

namespace pelora::tool_runtime::nav {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the site store against files in a fresh folder and compares what it answers, holds in
// memory and leaves on disk. A change can reach three places: the state Snapshot() returns, the
// outbox of records for the sync, and cache.json, which may be rewritten after the answer, so
// tests that compare that file call WaitSaved() first. Fixture supplies a manual clock and can
// reopen the store on the same folder to show what survives. Several tests build the expected
// result the plain way, scoring or encoding everything again, and hold the store to it.
struct Fixture {
  TempDir dir;
  ManualClock clock;
  std::string folder = (dir / "runtime_cache").string();
  // Declared last, so it is destroyed before the clock it points to and the folder it writes.
  std::unique_ptr<NavStore> store;
  Fixture() { reopen(); }
  void reopen() {
    // The old store is closed before the folder is opened again, so two stores do not hold the
    // same files at once.
    store.reset();
    auto s = NavStore::Open(folder, {&clock, nullptr});
    if (!s) ADD_FAILURE() << s.error().Text();
    store = std::move(*s);
  }
  std::vector<NavOutboxEntry> records() { return *store->PendingOutbox(); }
  fs::path path(const std::string& name) const { return fs::path(folder) / name; }
};

std::vector<int64_t> ids(const std::vector<NavSite>& sites) {
  std::vector<int64_t> out;
  for (const auto& s : sites) out.push_back(s.ID);
  return out;
}

TEST(NavStoreTest, CategoriesAndTheirRecords) {
  Fixture f;
  // A blank name stands for the built-in "uncategorised" name, which is why looking that name up
  // below finds the same id.
  const int64_t un = *f.store->EnsureCategory("  ");
  const std::string before = ReadFile(f.path("cache.json"));
  const size_t lines = f.records().size();
  EXPECT_EQ(*f.store->EnsureCategory("未分类"), un);  // found again without a write
  EXPECT_EQ(ReadFile(f.path("cache.json")), before);
  EXPECT_EQ(f.records().size(), lines);
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  EXPECT_EQ(f.store->RenameCategory(a, " ").error().Text(), "分类名不能为空");
  EXPECT_EQ(f.store->RenameCategory(99, "x").error().Text(), "分类不存在: 99");
  EXPECT_EQ(f.store->RenameCategory(a, "B").error().Text(), "分类名已存在: B");
  // Renaming a category to the name it already has is accepted; the check for duplicates must not
  // trip over the category itself.
  EXPECT_TRUE(f.store->RenameCategory(a, "A"));
  EXPECT_TRUE(f.store->UpdateCategoryIcon(b, " icon "));
  // The icon keeps its blanks, unlike names and addresses, which are trimmed.
  EXPECT_EQ(f.store->ListCategories()[2].Icon, " icon ");
  auto r = f.records().back();
  EXPECT_EQ(r.entity, "link_category");
  EXPECT_EQ(r.payload.meta, R"({"icon":" icon ","sort":3})");
  // The second record of category B: its creation was revision 1 and the icon is 2. Revisions
  // count per item, while the record id runs through the whole outbox.
  EXPECT_EQ(r.rev, 2);

  struct Move {
    int64_t index;
    std::vector<std::string> want;
  };
  // An index outside the list is clamped: -3 puts B first and 99 puts it last.
  for (const Move& m : {Move{-3, {"B", "未分类", "A"}}, Move{99, {"未分类", "A", "B"}}}) {
    ASSERT_TRUE(f.store->MoveCategory(b, m.index));
    std::vector<std::string> names;
    int64_t sort = 0;
    for (const auto& c : f.store->ListCategories()) {
      names.push_back(c.Name);
      // A move renumbers the positions from 1 without gaps, whatever they were before.
      EXPECT_EQ(c.Sort, ++sort);
    }
    EXPECT_EQ(names, m.want);
  }
  // Equal positions: the smaller id first.
  const size_t before_move = f.records().size();
  ASSERT_TRUE(f.store->MoveCategory(a, 0));
  EXPECT_EQ(f.records().size(), before_move + 3);  // every category renumbered with a record
}

TEST(NavStoreTest, SitesUpsertSearchAndOrder) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  EXPECT_EQ(f.store->UpsertSite(a, "t", "  ", "", "").error().Text(), "网址不能为空");
  EXPECT_EQ(f.store->UpsertSite(9, "t", "https://x", "", "").error().Text(), "分类不存在: 9");
  // The address is trimmed, and a blank title is replaced by the trimmed address.
  const int64_t gh = *f.store->UpsertSite(a, "", " https://github.com ", "Code hosting", "");
  EXPECT_EQ(f.store->GetSite(gh)->Title, "https://github.com");
  const int64_t docs = *f.store->UpsertSite(a, "Docs", "https://docs.example.com", "GitHub manual", "fav");
  const int64_t git = *f.store->UpsertSite(a, "git", "https://git-scm.com", "", "");
  // The same URL in another category moves the site, keeping its position and id.
  const int64_t sort_before = f.store->GetSite(docs)->Sort;
  // The address identifies a site across categories, so this updates the known site and returns
  // its id instead of adding a fourth one.
  EXPECT_EQ(*f.store->UpsertSite(b, "Docs 2", "https://docs.example.com", "d", "f"), docs);
  EXPECT_EQ(f.store->GetSite(docs)->CategoryID, b);
  EXPECT_EQ(f.store->GetSite(docs)->Sort, sort_before);

  EXPECT_EQ(ids(f.store->SearchSites("https://github.com")), std::vector<int64_t>{gh});  // blank title: its URL, 100
  // Docs is missing from the result because the upsert replaced its description, "GitHub manual",
  // by "d".
  EXPECT_EQ(ids(f.store->SearchSites("GIT")), (std::vector<int64_t>{git, gh}));  // 90 before 60
  EXPECT_EQ(ids(f.store->SearchSites("manual")), std::vector<int64_t>{});  // desc "d" now
  // The score tells where the text was found: 40 for the description, 80 for a part of the title.
  // The query is passed in lower case, as the function expects, while the site's own texts are in
  // mixed case.
  EXPECT_EQ(NavSiteSearchScore({.Title = "x", .URL = "u", .Desc = "Big Thing"}, "thing"), 40);
  EXPECT_EQ(NavSiteSearchScore({.Title = "Docs", .URL = "u"}, "oc"), 80);
  // A blank query matches every site.
  EXPECT_EQ(f.store->SearchSites(" ").size(), 3u);

  // Equal positions: the larger id first.
  ASSERT_TRUE(f.store->MoveSite(git, 0));
  auto in_a = f.store->ListSites(a);
  EXPECT_EQ(ids(in_a), (std::vector<int64_t>{git, gh}));
  EXPECT_EQ(f.store->UpdateSite(gh, a, " ", "").error().Text(), "站点名不能为空");
  EXPECT_EQ(f.store->UpdateSite(77, a, "t", "").error().Text(), "站点不存在: 77");
  EXPECT_EQ(f.store->UpdateSite(gh, 42, "t", "").error().Text(), "分类不存在: 42");
  EXPECT_EQ(f.store->DeleteSite(77).error().Text(), "站点不存在: 77");
  EXPECT_EQ(f.store->GetSite(77).error().Text(), "站点不存在: 77");
}

// Searches read lower-cased texts kept between calls; results must be those of scoring every site
// afresh (the two sorts: position then id, then score), for the full search and for the first few
// live sites, also after titles, descriptions, check results, positions and sites change.
TEST(NavStoreTest, SearchMatchesScoringEverySiteAfresh) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  const int64_t c = *f.store->EnsureCategory("C");
  // Umlauts, Chinese, a blank title and spellings that differ just in case: lower-casing has to
  // work beyond ASCII, and the blank title is searched by its address.
  const char* titles[] = {"GitHub Docs", "ÄRGER Ölung", "设计 Ideas", "  ", "Straße", "DOCS", "docs", "周报 站点"};
  std::vector<int64_t> sites;
  for (int i = 0; i < 48; ++i) {
    // Three categories: sites of equal position in different categories tie on position.
    const int64_t cat = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
    sites.push_back(*f.store->UpsertSite(cat, titles[i % 8], fmt::format("https://Site{}.Example.com/Docs", i),
                                         i % 4 ? "Ärger im Büro" : "", ""));
  }
  // Ten sites get a result; the odd ones, 5, 15, 25, 35 and 45, get status 1, which the limited
  // search below leaves out.
  for (int i = 0; i < 48; i += 5) ASSERT_TRUE(f.store->SetSiteCheck(sites[i], i % 2 ? 1 : 2, ""));
  // The reference: it reads every site in list order and scores it with the public function, using
  // none of the store's kept texts.
  const auto plain = [&](const std::string& q) {
    std::vector<std::pair<int, NavSite>> scored;
    const std::string lq = text::ToLower(text::TrimSpace(q));
    for (const auto& s : f.store->ListSites(0)) {
      if (lq.empty()) {
        scored.emplace_back(0, s);
      } else if (int score = NavSiteSearchScore(s, lq); score > 0) {
        scored.emplace_back(score, s);
      }
    }
    // The sort has to be stable, so that sites of equal score keep the list order of position and
    // then id.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    return scored;
  };
  const std::string queries[] = {"docs",   "DOCS",   " Docs ",  "github docs", "ärger",    "ÖLUNG",
                                 "设计",   "周报",   "周报 站点", "site1",      "example.com/docs",
                                 "büro",   "straße", "",        "   ",         "zzz-none", "ärger im büro!"};
  const auto check = [&] {
    for (const auto& q : queries) {
      const auto want = plain(q);
      std::vector<int64_t> want_ids;
      for (const auto& [score, s] : want) want_ids.push_back(s.ID);
      EXPECT_EQ(ids(f.store->SearchSites(q)), want_ids) << q;
      // One result, a few, and more than there are sites, so that both a cut-off list and a
      // complete one are compared.
      for (size_t limit : {size_t{1}, size_t{8}, size_t{100}}) {
        std::vector<std::pair<int, int64_t>> want_top, got_top;
        for (const auto& [score, s] : want) {
          // Sites with status 1 are skipped before they count towards the limit; cutting first and
          // filtering afterwards would return too few.
          if (want_top.size() < limit && s.Status != 1) want_top.emplace_back(score, s.ID);
        }
        for (const auto& [score, s] : f.store->SearchSitesTop(q, limit, 1)) got_top.emplace_back(score, s.ID);
        EXPECT_EQ(got_top, want_top) << q << " limit " << limit;
      }
    }
  };
  check();
  // The changes up to the next check each touch something the search keeps: texts, the set of
  // sites, the order and the status. A kept text that was not refreshed would show up as a
  // difference.
  ASSERT_TRUE(f.store->UpdateSite(sites[0], a, "Ärger NEU", "frisch"));
  ASSERT_TRUE(f.store->UpdateSite(sites[2], b, "docs again", ""));
  ASSERT_TRUE(f.store->DeleteSite(sites[1]));
  ASSERT_TRUE(f.store->MoveSite(sites[9], 0));
  ASSERT_TRUE(f.store->SetSiteCheck(sites[6], 1, "gone"));
  (void)*f.store->UpsertSite(a, "", "https://ÄRGER.example", "", "");
  // Both words must come from the new title; the old texts of this site no longer count.
  EXPECT_EQ(ids(f.store->SearchSites("ärger neu")), std::vector<int64_t>{sites[0]});
  check();
  f.store->BeginBulk();
  (void)*f.store->UpsertSite(c, "Docs bulk", "https://bulk.example", "", "");
  check();  // a search inside bulk mode sees the change before it is written
  f.store->EndBulk();
  // Removing a category takes its sites along, so their kept texts have to go too.
  ASSERT_TRUE(f.store->DeleteCategory(b));
  check();
  // After a reopen the kept texts are built from the file instead of from single changes.
  f.reopen();
  check();
}

TEST(NavStoreTest, SiteRecordsCarryBodyAndMeta) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("Dev");
  struct Case {
    std::string desc, url, body;
  };
  // The body carries the address exactly once: alone when there is no description, not repeated
  // when the description already holds it in any letter case, and otherwise on a line of its own.
  const Case cases[] = {
      {"", "https://a.example", "https://a.example"},
      {" See HTTPS://B.EXAMPLE here ", "https://b.example", "See HTTPS://B.EXAMPLE here"},
      {"Other", "https://c.example", "Other\nhttps://c.example"},
  };
  for (const Case& c : cases) {
    const int64_t id = *f.store->UpsertSite(a, "t", c.url, c.desc, "");
    auto r = f.records().back();
    EXPECT_EQ(r.payload.body, c.body);
    EXPECT_EQ(r.payload.tags, "Dev");
    EXPECT_EQ(r.local_id, std::to_string(id));
  }
  auto r = f.records().back();
  // The keys stand in alphabetical order, and sort is 3 because this is the third site of its
  // category.
  EXPECT_EQ(r.payload.meta,
            R"({"category_id":1,"category_name":"Dev","checked_at":"","favicon":"","last_error":"","sort":3,)"
            R"("status":0,"url":"https://c.example"})");
  // A link check changes the cache but makes no record.
  const size_t n = f.records().size();
  const std::string before = ReadFile(f.path("cache.json"));
  ASSERT_TRUE(f.store->SetSiteCheck(3, 1, "404"));
  EXPECT_EQ(f.records().size(), n);
  EXPECT_NE(ReadFile(f.path("cache.json")), before);
  EXPECT_EQ(f.store->SetSiteCheck(9, 1, "").error().Text(), "站点不存在: 9");
  EXPECT_EQ(f.store->CountInvalidSites(), 1);
  EXPECT_EQ(ids(f.store->ListInvalidSites()), std::vector<int64_t>{3});
  EXPECT_EQ(*f.store->DeleteInvalidSites(), 1);
  EXPECT_EQ(f.store->CountSites(), 2);

  // Deleting a category: its sites' deletions first, then its own.
  const size_t m = f.records().size();
  ASSERT_TRUE(f.store->UpsertSite(a, "t3", "https://d.example", "", ""));
  ASSERT_TRUE(f.store->DeleteCategory(a));
  auto all = f.records();
  std::vector<std::string> tail;
  for (size_t i = m + 1; i < all.size(); ++i) tail.push_back(all[i].op + " " + all[i].entity);
  EXPECT_EQ(tail, (std::vector<std::string>{"delete link", "delete link", "delete link", "delete link_category"}));
}

TEST(NavStoreTest, LimitOfTwentyThousandAndBulkWritesOnce) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  const std::string before = ReadFile(f.path("cache.json"));
  const size_t lines = f.records().size();
  // Bulk mode counts its nesting, so just the second EndBulk below writes.
  f.store->BeginBulk();
  f.store->BeginBulk();
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(f.store->UpsertSite(a, "", fmt::format("https://s{}.example", i), "", ""));
  f.store->EndBulk();
  EXPECT_EQ(ReadFile(f.path("cache.json")), before);  // nested: still in memory
  EXPECT_EQ(f.records().size(), lines);
  f.store->EndBulk();
  // All records go out at the end, one per site; bulk mode saves writes but drops no record.
  EXPECT_EQ(f.records().size(), lines + 20000);
  // The limit applies to new sites. The store is full here, yet the upsert below succeeds, since a
  // known address adds nothing.
  EXPECT_EQ(f.store->UpsertSite(a, "", "https://new.example", "", "").error().Text(), "书签数量已达上限 20000");
  // Ids start at 1, so "s5", the sixth address added, has id 6.
  EXPECT_EQ(*f.store->UpsertSite(b, "moved", "https://s5.example", "", ""), 6);  // an existing URL still moves
  f.reopen();
  EXPECT_EQ(f.store->CountSites(), 20000);
  EXPECT_EQ(f.store->GetSite(6)->CategoryID, b);
}

TEST(NavStoreTest, AFailedOutboxAppendStillWritesTheCacheAndKeepsTheRecords) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const size_t lines = f.records().size();
  const std::string outbox = f.store->OutboxPath();
  // The real outbox is put aside, not deleted, so that its earlier records are there again when
  // appends work once more.
  fs::rename(outbox, outbox + ".kept");
  fs::create_directory(outbox);  // appends fail while a folder holds the name
  auto r = f.store->UpsertSite(a, "x", "https://x.example", "", "");
  // The call reports the failure although the new site stays in memory and in the cache file, so
  // an error here does not mean that nothing was changed.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(outbox), std::string::npos) << r.error().Text();
  EXPECT_EQ(DecodeCacheFile(ReadFile(f.path("cache.json")))->sites.size(), 1u);  // the change is on disk
  fs::remove(outbox);
  fs::rename(outbox + ".kept", outbox);
  // The next change appends the record held back above before its own, so the sync sees both in
  // the order they were made.
  ASSERT_TRUE(f.store->UpsertSite(a, "y", "https://y.example", "", ""));
  f.store->WaitSaved();
  auto all = f.records();
  ASSERT_EQ(all.size(), lines + 2);  // the kept record went out first
  EXPECT_EQ(all[lines].payload.title, "x");
  EXPECT_EQ(all[lines + 1].payload.title, "y");
  EXPECT_EQ(ReadFile(f.path("cache.json")), EncodeCacheFile(f.store->Snapshot()));
}

TEST(NavStoreTest, CacheFileRecoveryAndOutboxSequence) {
  Fixture f;
  ASSERT_TRUE(f.store->EnsureCategory("A"));
  ASSERT_TRUE(f.store->EnsureCategory("B"));  // the second write keeps the first as cache.json.bak
  // A damaged main file: the backup loads and becomes the main file again.
  WriteFile(f.path("cache.json"), "{broken");
  f.reopen();
  // The backup dates from before B was added, so just A is back: recovery may lose the latest
  // write, but not more.
  EXPECT_EQ(f.store->ListCategories().size(), 1u);
  EXPECT_TRUE(DecodeCacheFile(ReadFile(f.path("cache.json"))));
  // Both damaged: empty, the main file moved aside.
  WriteFile(f.path("cache.json"), "{broken");
  // Valid JSON of the wrong shape has to count as damaged too, just like text that cannot be
  // parsed.
  WriteFile(f.path("cache.json.bak"), "[1]");
  f.reopen();
  EXPECT_TRUE(f.store->ListCategories().empty());
  // The name of the file moved aside carries the store's time in seconds; the manual clock stands
  // still, so the test can compute it.
  const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count();
  EXPECT_EQ(ReadFile(f.path(fmt::format("cache.json.corrupt-{}", unix_seconds))), "{broken");
  // Records in the outbox beyond the cache's sequence raise it.
  {
    auto lock = OutboxLock(f.store->OutboxPath());
    // The sequence has to rise to 40 and not to 90: the second line names no entity and is not
    // counted.
    ASSERT_TRUE(AppendOutboxLines(f.store->OutboxPath(),
                                  {R"({"id":40,"op":"upsert","entity":"link","local_id":"9","payload":{},"rev":1,"ts":"x"})",
                                   R"({"id":90,"op":"upsert","local_id":"h-1","rev":1,"ts":"x"})"}));
  }
  // The lock's scope has ended, so the store opens without this test still holding the outbox.
  f.reopen();
  EXPECT_EQ(f.store->Snapshot().outbox_seq, 40);
  ASSERT_TRUE(f.store->EnsureCategory("C"));
  // Continuing at 41 keeps record ids unique; a sequence taken from the cache alone would hand out
  // numbers already in the outbox.
  EXPECT_EQ(f.records().back().id, 41);
}

// Each write keeps the file it replaces as the backup, byte for byte.
TEST(NavStoreTest, EachWriteKeepsTheFileItReplacesAsTheBackup) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  for (int i = 0; i < 4; ++i) {
    // Read while no save is pending, since the last round waited for its own; this is the file the
    // next write replaces.
    const std::string before = ReadFile(f.path("cache.json"));
    ASSERT_TRUE(f.store->UpsertSite(a, "t", fmt::format("https://{}.example", i), "", ""));
    f.store->WaitSaved();  // the file is rewritten behind the answer
    EXPECT_EQ(ReadFile(f.path("cache.json.bak")), before) << i;
    EXPECT_EQ(ReadFile(f.path("cache.json")), EncodeCacheFile(f.store->Snapshot())) << i;
    EXPECT_FALSE(fs::exists(f.path("cache.json.tmp"))) << i;
    EXPECT_FALSE(fs::exists(f.path("cache.json.new"))) << i;
    EXPECT_EQ(ReadFile(f.path("cache.json.journal")), "") << i;  // emptied once the file holds its lines
  }
}

// A process killed while it writes sites one by one leaves a store that opens with every site whose
// UpsertSite had returned, and no torn cache file.
TEST(NavStoreTest, AKillDuringWritesLeavesEveryReturnedSite) {
  TempDir dir;
  const std::string folder = (dir / "runtime_cache").string();
  int64_t cat = 0;
  {
    auto store = std::move(*NavStore::Open(folder));
    cat = *store->EnsureCategory("A");
    // Bulk mode turns the 3000 starting sites into one write; their number makes the cache file
    // large enough for a kill to land while it is being written.
    store->BeginBulk();
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(store->UpsertSite(cat, "站点", fmt::format("https://pre{}.example/path", i), "描述 text", ""));
    }
    store->EndBulk();
  }
  int64_t returned = 3000;
  // The store is closed at the end of each round, so the next child opens a folder that the parent
  // no longer uses.
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs none of the parent's test teardown. Codes 2 to 4
    // mark a failed open, upsert or pipe write, and an exit of that kind fails the WIFSIGNALED
    // check below.
    if (pid == 0) {
      ::close(fds[0]);
      auto store = NavStore::Open(folder);
      if (!store) ::_exit(2);
      for (int i = 0;; ++i) {
        if (!(*store)->UpsertSite(cat, "x", fmt::format("https://r{}-{}.example", round, i), "", "")) ::_exit(3);
        // The byte is sent after UpsertSite has returned, so the parent counts no site that the
        // store had not yet confirmed.
        const char one = 1;
        if (::write(fds[1], &one, 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Kill after a few returned writes, at a different count each round.
    int64_t seen = 0;
    // The targets run 1, 2, 3, 1, 2, 3 over the six rounds.
    const int64_t target = 1 + round % 3;
    while (seen < target) {
      // The 30 seconds keep a child that hangs from blocking the whole test run.
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 30000), 0) << "round " << round;
      char buf[64];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "round " << round;
      seen += n;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[64];
    // The child is dead and the parent has closed its own write end, so the loop reads what is
    // left and then meets the end of the pipe. With that end still open, the last read would wait
    // forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen += n;  // writes that returned before the kill
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    returned += seen;
    const std::string main = (fs::path(folder) / "cache.json").string();
    // The main file may be missing if the kill came between two steps of replacing it, but if it
    // exists it must be whole.
    if (fs::exists(main)) {
      EXPECT_TRUE(DecodeCacheFile(ReadFile(main))) << "round " << round;
    }
    auto store = NavStore::Open(folder);
    ASSERT_TRUE(store) << store.error().Text();
    // At least, not exactly: the child may have stored one more site and been killed before it
    // sent the byte.
    EXPECT_GE((*store)->CountSites(), returned) << "round " << round;
    // The next round starts from what was really found, so such an extra site is not taken for a
    // new one.
    returned = (*store)->CountSites();
    EXPECT_TRUE(DecodeCacheFile(ReadFile(main))) << "round " << round;
  }
}

TEST(NavStoreTest, CacheFileMatchesItsGoldenForm) {
  NavCacheFile c;
  c.category_seq = 2;
  c.site_seq = 7;
  c.outbox_seq = 12;
  c.categories = {{1, "开发 <dev>", "", 1}, {2, "B", "★", 2}};
  // The "&" here and the angle brackets in the category name fix how these characters are written
  // in the file.
  c.sites = {{7, 1, "GitHub", "https://github.com/?a=1&b=2", "", "", 1, "2024-01-02T03:04:05Z", 0, "", ""}};
  c.revs = {{"link:7", 3}, {"link_category:1", 1}};
  c.created_at = {{"link:7", "2024-01-02T03:04:05Z"}};
  c.updated_at = {{"link:7", "2024-01-02T03:04:06.5Z"}};
  c.pull_cursors = {{"link", "c9"}};
  c.remote_max_site_id = 7;
  c.saved_at = "2024-01-02T03:04:07Z";
  const std::string golden = ReadFile(fs::path(NAV_TESTDATA) / "cache_golden.json");
  // Stops the test before anything is compared with an empty text.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(EncodeCacheFile(c), golden);
  auto back = DecodeCacheFile(golden);
  ASSERT_TRUE(back);
  // Decoding and encoding again gives the same bytes, so no field is lost or reordered on the way.
  EXPECT_EQ(EncodeCacheFile(*back), golden);
  // Null lists and maps read as empty; a wrong type is refused.
  auto nulls = DecodeCacheFile(R"({"version":1,"categories":null,"sites":null,"revs":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->categories.empty());
  // Empty lists and maps are written as empty ones, although null is accepted when reading.
  EXPECT_EQ(EncodeCacheFile(NavCacheFile{}).find("null"), std::string::npos);
  EXPECT_FALSE(DecodeCacheFile(R"({"sites":{}})"));
}

TEST(NavStoreTest, KeptSiteTextsGiveTheSameFileAsEncodingAllAgain) {
  NavCacheFile c;
  c.categories = {{1, "A", "", 1}};
  for (int64_t i = 1; i <= 6; ++i) {
    // The quotes in the address and the line break in the description have to be escaped, in the
    // kept text as well as in the plain one.
    c.sites.push_back({i, 1, fmt::format("站点 {}", i), fmt::format("https://s{}.example/\"q\"", i), "d\n", "", i,
                       "2024-01-02T03:04:05Z", 0, "", ""});
  }
  c.revs = {{"link:1", 1}};
  // One encoder serves all the steps, because the test is about texts left over from the step
  // before.
  NavCacheEncoder enc;
  // Each step changes the state the way a store operation can; every text must equal the plain one.
  const std::vector<std::pair<const char*, std::function<void(NavCacheFile&)>>> steps = {
      {"first", [](NavCacheFile&) {}},
      {"unchanged", [](NavCacheFile&) {}},
      {"title", [](NavCacheFile& f) { f.sites[2].Title = "新\t标题"; }},
      {"url", [](NavCacheFile& f) { f.sites[0].URL = "https://moved.example"; }},
      {"desc", [](NavCacheFile& f) { f.sites[1].Desc = ""; }},
      {"favicon", [](NavCacheFile& f) { f.sites[3].Favicon = "data:image/png;base64,AA=="; }},
      {"category and sort", [](NavCacheFile& f) { f.sites[4].CategoryID = 2, f.sites[4].Sort = 9; }},
      {"check", [](NavCacheFile& f) { f.sites[5].Status = 1, f.sites[5].CheckedAt = "t", f.sites[5].LastError = "404"; }},
      {"created", [](NavCacheFile& f) { f.sites[0].CreatedAt = ""; }},
      {"order", [](NavCacheFile& f) { std::reverse(f.sites.begin(), f.sites.end()); }},
      {"delete", [](NavCacheFile& f) { f.sites.erase(f.sites.begin() + 2); }},
      {"new site reusing a deleted id", [](NavCacheFile& f) { f.sites.push_back({4, 1, "again", "https://again", "", "", 1, "", 0, "", ""}); }},
      {"two sites with one id", [](NavCacheFile& f) { f.sites.push_back({1, 1, "twin", "https://twin", "", "", 2, "", 0, "", ""}); }},
      {"an empty site with id 0", [](NavCacheFile& f) { f.sites.push_back(NavSite{}); }},
      {"maps and sequences", [](NavCacheFile& f) { f.revs["link:9"] = 4, f.site_seq = 12, f.saved_at = "now"; }},
      {"map values", [](NavCacheFile& f) { f.revs["link:1"] = 2, f.updated_at["link:1"] = "t2"; }},
      {"keys before, between and after", [](NavCacheFile& f) {
         // The map holds "link:1" and "link:9" by now, so "link:0" sorts before them, "link:5"
         // between and "link_category:1" after, since "_" is greater than ":".
         f.revs["link:0"] = 1, f.revs["link:5"] = 1, f.revs["link_category:1"] = 1;
         f.created_at["link:3"] = "c", f.server_rev["link:3"] = 7, f.pull_cursors["link"] = "p";
       }},
      {"keys removed", [](NavCacheFile& f) { f.revs.erase("link:1"), f.revs.erase("link_category:1"), f.created_at.clear(); }},
      {"escaped values", [](NavCacheFile& f) { f.updated_at["link:\"q\""] = "line\nbreak"; }},
      {"no sites", [](NavCacheFile& f) { f.sites.clear(); }},
      {"sites back", [](NavCacheFile& f) { f.sites.push_back({2, 1, "b", "https://b", "", "", 1, "", 0, "", ""}); }},
      {"maps emptied", [](NavCacheFile& f) { f.revs.clear(), f.updated_at.clear(), f.server_rev.clear(), f.pull_cursors.clear(); }},
      {"maps back", [](NavCacheFile& f) { f.revs["link:2"] = 1; }},
  };
  // The steps build on each other. After the reversal the ids run 6 down to 1, so erasing the
  // third site removes id 4, and the step after it adds a different site under that id. A text
  // looked up by id alone would then be out of date.
  for (const auto& [name, step] : steps) {
    step(c);
    EXPECT_EQ(enc.Encode(c), EncodeCacheFile(c)) << name;
  }
}

TEST(NavStoreTest, EveryWriteOfTheStoreIsThePlainEncodingOfItsState) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  // Waits first, because the file may still be one save behind the answer of the last call.
  auto same = [&](const char* what) {
    f.store->WaitSaved();
    EXPECT_EQ(ReadFile(f.path("cache.json")), EncodeCacheFile(f.store->Snapshot())) << what;
  };
  std::vector<int64_t> sites;
  for (int i = 0; i < 8; ++i) {
    // Odd numbers go to A and even ones to B, which decides what goes when B is deleted further
    // down.
    sites.push_back(*f.store->UpsertSite(i % 2 ? a : b, fmt::format("s{}", i), fmt::format("https://s{}", i), "", ""));
  }
  same("added");
  // "s1" is in A, so this call moves it to B and changes its texts at the same time.
  ASSERT_TRUE(f.store->UpsertSite(b, "moved", "https://s1", "desc", "icon"));
  same("upsert of a known address");
  ASSERT_TRUE(f.store->UpdateSite(sites[2], a, "renamed", "d"));
  same("update");
  ASSERT_TRUE(f.store->MoveSite(sites[3], 0));
  same("move");
  ASSERT_TRUE(f.store->SetSiteCheck(sites[4], 1, "timeout"));
  same("check");
  ASSERT_TRUE(f.store->DeleteSite(sites[5]));
  same("delete");
  // Removes the site that the check above marked with status 1.
  ASSERT_TRUE(f.store->DeleteInvalidSites());
  same("delete invalid");
  ASSERT_TRUE(f.store->RenameCategory(a, "A2"));
  same("rename category");
  ASSERT_TRUE(f.store->DeleteCategory(b));
  same("delete category");
  // The record carries the id of "s0", which was deleted together with category B, and places it
  // in A; its time lies far ahead of the earlier changes.
  NavPulledRecord r{std::to_string(sites[0]), "remote title", "https://s0",
                    fmt::format(R"({{"category_id":{},"url":"https://s0","sort":3}})", a), 5, false, "", "2030-01-01T00:00:00Z"};
  ASSERT_TRUE(f.store->ApplyRemote("link", {r}, "c1"));
  same("remote");
  f.reopen();
  // "s7" is still in A, so the first write after the reopen updates a site that was loaded from
  // the file.
  ASSERT_TRUE(f.store->UpsertSite(a, "after reopen", "https://s7", "", ""));
  same("reopened");
}

// The time of saving differs between two stores that hold the same content, so it is blanked
// before they are compared.
std::string withoutSavedAt(NavCacheFile f) {
  f.saved_at.clear();
  return EncodeCacheFile(f);
}

// UpsertSite and UpdateSite answer once their records and a journal line are on the disk; a store
// opened on the file as it was before them plus the journal holds what they answered.
TEST(NavStoreTest, TheJournalRestoresWhatTheFileDoesNotYetHold) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  ASSERT_TRUE(f.store->UpsertSite(a, "one", "https://one.example", "d", ""));
  ASSERT_TRUE(f.store->UpsertSite(a, "two", "https://two.example", "", ""));
  f.store->WaitSaved();
  // The old file that each round starts from; everything done after this point has to come back
  // through the journal.
  const std::string before = ReadFile(f.path("cache.json"));
  const NavCacheFile old = f.store->Snapshot();
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  std::vector<Step> steps = {
      {"a new site", [&] { ASSERT_TRUE(f.store->UpsertSite(b, "three", "https://three.example", "desc", "ico")); }},
      {"a known address moved", [&] { ASSERT_TRUE(f.store->UpsertSite(b, "one again", "https://one.example", "", "")); }},
      {"an update", [&] { ASSERT_TRUE(f.store->UpdateSite(2, a, "two renamed", "x\ny \"q\"")); }},
      {"the new site again", [&] { ASSERT_TRUE(f.store->UpsertSite(a, "three", "https://three.example", "", "")); }},
  };
  // Each step adds to the ones before it, and each round restores all of them at once from the
  // same old file.
  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(steps[n - 1].what);
    steps[n - 1].run();
    f.store->WaitSaved();
    const NavCacheFile want = f.store->Snapshot();
    // The journal as it stood when the last call answered: one line per call since `before`, the
    // last line of each site carrying its state now.
    std::string journal;
    // Numbering goes on from the old file's last record, because lines at or below that number
    // count as already contained in the file.
    int64_t seq = old.outbox_seq;
    for (const NavSite& s : want.sites) {
      auto was = std::find_if(old.sites.begin(), old.sites.end(), [&](const NavSite& x) { return x.ID == s.ID; });
      // An unchanged site needs no line. A site changed twice gets one, with its latest state.
      if (was != old.sites.end() && *was == s) continue;
      const std::string k = fmt::format("link:{}", s.ID);
      journal += EncodeJournalLine({++seq, want.site_seq, s, want.revs.at(k), want.created_at.at(k), want.updated_at.at(k)}) + "\n";
    }
    // Several calls may touch one site: after the fourth step three sites have changed in four
    // calls, so three numbers are used and four were given out.
    ASSERT_LE(seq, want.outbox_seq);
    // Its number equals the old file's last one. If it were applied, site 1 would get a wrong
    // title and the site sequence would jump to 99, which the last check below would show as well.
    journal = EncodeJournalLine({old.outbox_seq, 99, NavSite{1, a, "older than the file", "https://old"}, 9, "", ""}) + "\n" +
              journal;  // passed over: the file already holds it
    journal += journal.substr(0, journal.size() / 2);  // a line cut short by a crash
    TempDir copy;
    const std::string folder = (copy / "runtime_cache").string();
    fs::create_directories(folder);
    WriteFile(fs::path(folder) / "cache.json", before);
    WriteFile(fs::path(folder) / "cache.json.journal", journal);
    // The outbox is copied as it stands now, since a call appends its records before it answers.
    WriteFile(fs::path(folder) / "outbox.jsonl", ReadFile(f.store->OutboxPath()));
    auto reopened = NavStore::Open(folder, {&f.clock, nullptr});
    ASSERT_TRUE(reopened) << reopened.error().Text();
    EXPECT_EQ(withoutSavedAt((*reopened)->Snapshot()), withoutSavedAt(want));
    // Opening writes the restored state back to the main file at once and then empties the
    // journal.
    EXPECT_EQ(ReadFile(fs::path(folder) / "cache.json"), EncodeCacheFile((*reopened)->Snapshot()));
    EXPECT_EQ(ReadFile(fs::path(folder) / "cache.json.journal"), "");
    // The next id follows the restored sequence; taken from the old file alone, it would reuse the
    // id of "three".
    EXPECT_EQ((*reopened)->GetSite(*(*reopened)->UpsertSite(a, "next", "https://next.example", "", ""))->ID, want.site_seq + 1);
  }
}

// The saver copies only the sites that journaled calls changed since its last copy, as long as
// nothing else changed: the file it writes is still the encoding of the whole state, whatever mix of
// calls came before.
TEST(NavStoreTest, TheFileWrittenBehindTheAnswersIsTheEncodingOfTheState) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  const int64_t b = *f.store->EnsureCategory("B");
  int n = 0;
  auto add = [&](int64_t cat) {
    // Moves the time before each new site, so that two sites added in one step carry different
    // times.
    f.clock.SetWall(f.clock.Now() + std::chrono::seconds(1));
    ASSERT_TRUE(f.store->UpsertSite(cat, fmt::format("s{}", n), fmt::format("https://s{}", n), "", ""));
    ++n;
  };
  int64_t tick = 0;  // every call at a time of its own, so that a record time not copied shows
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"first sites", [&] { add(a); add(b); add(a); }},
      {"one new site", [&] { add(b); }},
      {"a known address moved", [&] { ASSERT_TRUE(f.store->UpsertSite(b, "moved", "https://s0", "d", "i")); }},
      {"an update", [&] { ASSERT_TRUE(f.store->UpdateSite(2, a, "renamed", "desc")); }},
      {"several before one save", [&] { add(a); add(a); ASSERT_TRUE(f.store->UpdateSite(1, b, "again", "")); add(b); }},
      {"a link check between", [&] { add(a); ASSERT_TRUE(f.store->SetSiteCheck(3, 1, "404")); add(b); }},
      {"a delete, then new sites", [&] { ASSERT_TRUE(f.store->DeleteSite(4)); add(a); add(a); }},
      {"a move", [&] { ASSERT_TRUE(f.store->MoveSite(5, 0)); ASSERT_TRUE(f.store->UpdateSite(5, a, "moved first", "")); }},
      {"pulled records", [&] {
         // Id 2 is "s1", the second site of the first step. The pull changes it without a
         // journaled call, so the saver cannot rely on its list of changed sites.
         NavPulledRecord r{"2", "remote", "https://s1", fmt::format(R"({{"category_id":{},"url":"https://s1","sort":9}})", a), 7, false, "", "2030-01-01T00:00:00Z"};
         ASSERT_TRUE(f.store->ApplyRemote("link", {r}, "c1"));
         add(b);
       }},
      {"a refused call between", [&] { add(a); ASSERT_FALSE(f.store->UpsertSite(99, "x", "https://x", "", "")); add(a); }},
      {"after the last save only journaled calls", [&] { add(b); }},
      {"and again", [&] { ASSERT_TRUE(f.store->UpsertSite(a, "back", "https://s0", "", "")); }},
  };
  for (const auto& step : steps) {
    f.clock.SetWall(f.clock.Now() + std::chrono::seconds(++tick));
    step.run();
    // A single wait per step, so several calls may be covered by one save.
    f.store->WaitSaved();
    EXPECT_EQ(ReadFile(f.path("cache.json")), EncodeCacheFile(f.store->Snapshot())) << step.what;
    EXPECT_EQ(ReadFile(f.path("cache.json.journal")), "") << step.what;
  }
}

// A journal that cannot be appended to: the call writes the whole file before it answers.
TEST(NavStoreTest, AFailedJournalAppendWritesTheFileBeforeTheAnswer) {
  Fixture f;
  const int64_t a = *f.store->EnsureCategory("A");
  // A folder under the journal's name makes every append to it fail.
  fs::create_directory(f.path("cache.json.journal"));
  ASSERT_TRUE(f.store->UpsertSite(a, "x", "https://x.example", "", ""));
  // There is no WaitSaved() before this on purpose: with no journal line to fall back on, the file
  // must already hold the site when the call returns.
  EXPECT_EQ(ReadFile(f.path("cache.json")), EncodeCacheFile(f.store->Snapshot()));
  // One record for the category and one for the site: the failed journal neither drops nor repeats
  // any.
  EXPECT_EQ(f.records().size(), 2u);
  fs::remove(f.path("cache.json.journal"));
  // With the folder gone the journal can be created again, and the reopen shows that the change
  // was kept.
  ASSERT_TRUE(f.store->UpdateSite(1, a, "y", ""));
  f.reopen();
  EXPECT_EQ(f.store->GetSite(1)->Title, "y");
}

TEST(NavStoreTest, JournalLinesReadBackEveryField) {
  // Covers text that needs escaping, a negative position, the largest sequence number and a wholly
  // empty site.
  const std::vector<NavJournalEntry> cases = {
      {1, 1, NavSite{1, 2, "t", "https://a", "", "", 1, "2024-01-01T00:00:00Z", 0, "", ""}, 1, "c", "u"},
      {7, 40, NavSite{40, 3, "标题 \"q\"", "https://b/\\x", "line\nbreak\ttab", "data:x", -5, "", 1, "2024-01-01T00:00:00+08:00", "404"}, 12, "", ""},
      {std::numeric_limits<int64_t>::max(), 0, NavSite{}, 0, "", ""},
  };
  for (const auto& e : cases) {
    const std::string line = EncodeJournalLine(e);
    // The journal holds one entry per line, so a raw line break inside a value would split the
    // entry in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    NavJournalEntry back;
    ASSERT_TRUE(DecodeJournalLine(line, &back)) << line;
    EXPECT_EQ(back, e) << line;
  }
  NavJournalEntry back;
  // A line cut short, a missing site, a sequence of 0 and a sequence given as text are all
  // refused.
  for (const char* bad : {"", "{", "[]", R"({"seq":1})", R"({"seq":0,"site":{}})", R"({"seq":"1","site":{}})"}) {
    EXPECT_FALSE(DecodeJournalLine(bad, &back)) << bad;
  }
}

TEST(NavStoreTest, BodyHelpers) {
  EXPECT_EQ(NavURLFromBody("desc\nhttps://a\nhttp://b\nnot"), "http://b");
  // The scheme must be in lower case here, unlike in the test for an address within a description.
  EXPECT_EQ(NavURLFromBody("HTTPS://upper"), "");
  EXPECT_EQ(NavDescFromBody("text\nhttps://a", "https://a"), "text");
  EXPECT_EQ(NavDescFromBody("https://a", "https://a"), "");
  // The address is also cut from the end of a line, together with the blank before it.
  EXPECT_EQ(NavDescFromBody("see https://a", "https://a"), "see");
  EXPECT_EQ(NavDescFromBody(" only ", ""), "only");
}

}  // namespace
}  // namespace pelora::tool_runtime::nav
