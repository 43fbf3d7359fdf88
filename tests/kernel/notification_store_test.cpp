// The notification store on a real SQLite file.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/sqlite.h"
#include "kernel/notification/repository.h"
#include "support/temp_dir.h"

namespace pelora::kernel {
namespace {

using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Checks the repository directly: table layout, reading and writing, merging, pruning, the import
// of the older JSON file, and opening and closing. The fixture gives each test a new database; Row
// builds an entry, Put stores it, and Get and Ids read back through List, so they see what List
// shows and no suppressed rows. Where the stored text itself matters, a test opens a second
// connection to the same file. The last tests open repositories of their own, because they need a
// damaged file, a reopening or a closed store.
constexpr int64_t kDay = 24 * 3600 * 1000LL;
// Milliseconds like the timestamps. The 64-bit type matters for the long ages: 200 days are
// 17,280,000,000 ms, too many for 32 bits.
constexpr int64_t kHour = 3600 * 1000LL;

class NotificationStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory does not exist yet; opening the repository has to create it.
    path_ = (dir_ / "data" / "notifications.db").string();
    auto repo = Repository::Open(path_);
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = std::move(*repo);
  }

  // Builds a plain entry whose creation and update times are equal. Tests that need them to
  // differ, such as those on progress, set the update time afterwards.
  static foundation::Notification Row(const std::string& id, int64_t created, bool read = false,
                                 const std::string& category = "info", const std::string& status = "sent") {
    foundation::Notification n;
    n.ID = id;
    n.Source = "system";
    n.Category = category;
    n.Priority = 1;
    n.Lifecycle = category == "progress" ? "progress" : "informational";
    n.Title = "title " + id;
    n.Occurrences = 1;
    n.Read = read;
    // A read row gets a reading time just after its creation, an unread one zero.
    n.ReadAt = read ? created + 1 : 0;
    n.CreatedAt = created;
    n.UpdatedAt = created;
    n.Status = status;
    return n;
  }

  // The assertion ends only this helper. The test goes on after a failed insert, with the failure
  // recorded.
  void Put(const foundation::Notification& n) { ASSERT_TRUE(repo_->Insert(n)) << n.ID; }

  // Searches the newest 500 visible rows, so it cannot find a suppressed row or one beyond that
  // limit. A missing id is recorded as a failure and an empty entry is returned, so the caller's
  // checks still run.
  foundation::Notification Get(const std::string& id) {
    auto all = repo_->List(500);
    EXPECT_TRUE(all);
    for (const auto& n : *all) {
      if (n.ID == id) return n;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  // Keeps the order of List, newest first; tests that compare names sort them.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    auto all = repo_->List(500);
    EXPECT_TRUE(all);
    for (const auto& n : *all) ids.push_back(n.ID);
    return ids;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(NotificationStore, SchemaIsExactlyAsStored) {
  // A second, read-only connection looks at the file while the repository has it open.
  auto conn = sqlite::Connection::Open(path_, {.read_only = true});
  ASSERT_TRUE(conn);
  auto st = (*conn)->Prepare("PRAGMA table_info(notifications)");
  ASSERT_TRUE(st);
  struct Col {
    std::string name, type;
    bool notnull;
    std::string dflt;
    bool pk;
  };
  // Defaults are the SQL text of the declaration, so strings keep their quotes, and a column
  // without a default reads as empty. The id is a text primary key, which SQLite does not report
  // as NOT NULL.
  const std::vector<Col> want = {
      {"id", "TEXT", false, "", true},
      {"source", "TEXT", true, "", false},
      {"category", "TEXT", true, "'info'", false},
      {"priority", "INTEGER", true, "1", false},
      {"lifecycle", "TEXT", true, "'informational'", false},
      {"event_key", "TEXT", true, "''", false},
      {"group_key", "TEXT", true, "''", false},
      {"title", "TEXT", true, "", false},
      {"content", "TEXT", true, "''", false},
      {"link", "TEXT", true, "''", false},
      {"action_json", "TEXT", true, "'{}'", false},
      {"progress", "INTEGER", true, "0", false},
      {"occurrences", "INTEGER", true, "1", false},
      {"is_read", "INTEGER", true, "0", false},
      {"read_at", "INTEGER", true, "0", false},
      {"scheduled_at", "INTEGER", true, "0", false},
      {"created_at", "INTEGER", true, "", false},
      {"updated_at", "INTEGER", true, "", false},
      {"expires_at", "INTEGER", true, "0", false},
      {"status", "TEXT", true, "'sent'", false},
  };
  size_t i = 0;
  while (*st->Step()) {
    // Stops before reading past the list if the table has an extra column; the count after the
    // loop catches a missing one.
    ASSERT_LT(i, want.size());
    EXPECT_EQ(st->ColumnText(1), want[i].name);
    EXPECT_EQ(st->ColumnText(2), want[i].type) << want[i].name;
    EXPECT_EQ(st->ColumnInt(3) != 0, want[i].notnull) << want[i].name;
    EXPECT_EQ(st->ColumnText(4), want[i].dflt) << want[i].name;
    EXPECT_EQ(st->ColumnInt(5) != 0, want[i].pk) << want[i].name;
    ++i;
  }
  EXPECT_EQ(i, want.size());

  // The index SQLite makes for the primary key has no SQL text, so the condition leaves it out.
  // Ordering by rowid compares the others in the order of their creation.
  auto idx = (*conn)->Prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'notifications' AND sql IS NOT NULL "
      "ORDER BY rowid");
  ASSERT_TRUE(idx);
  const std::vector<std::pair<std::string, std::string>> want_idx = {
      {"idx_notifications_source_time", "(source, created_at DESC)"},
      {"idx_notifications_read_time", "(is_read, created_at DESC)"},
      {"idx_notifications_event_time", "(source, event_key, created_at DESC)"},
      {"idx_notifications_group", "(group_key)"},
      {"idx_notifications_schedule", "(status, scheduled_at)"},
  };
  i = 0;
  while (*idx->Step()) {
    ASSERT_LT(i, want_idx.size());
    EXPECT_EQ(idx->ColumnText(0), want_idx[i].first);
    // Only the column list is compared, so the rest of the CREATE INDEX wording is free.
    EXPECT_NE(idx->ColumnText(1).find(want_idx[i].second), std::string::npos) << idx->ColumnText(1);
    ++i;
  }
  EXPECT_EQ(i, want_idx.size());
  EXPECT_EQ(*(*conn)->QueryText("PRAGMA journal_mode"), "wal");
}

// Writes an entry with several values that are not kept as given, then changes the expected copy
// to what must come back. Kind and Level have no column: Kind reads as empty, and Level follows
// from the category, so alert gives error whatever was passed in.
TEST_F(NotificationStore, InsertAndReadBack) {
  foundation::Notification n = Row("a", 1000);
  n.Kind = "ignored";
  n.EventKey = "system.index.failed";
  n.GroupKey = "g";
  n.Category = "alert";
  n.Priority = 3;
  n.Content = "内容 <b>";
  n.Link = "settings.index";
  n.Action = foundation::NotificationAction{.Type = "open", .Target = "x"};
  n.Progress = 40;
  n.Occurrences = 0;  // stored as 1
  n.Level = "whatever";
  n.ScheduledAt = 7;
  n.ExpiresAt = 9;
  n.Status = "";  // stored as sent
  Put(n);
  foundation::Notification got = Get("a");
  n.Kind = "";
  n.Occurrences = 1;
  n.Level = "error";
  n.Status = "sent";
  EXPECT_EQ(got, n);

  auto conn = sqlite::Connection::Open(path_);
  ASSERT_TRUE(conn);
  // The raw text shows that an empty label is not written.
  EXPECT_EQ(*(*conn)->QueryText("SELECT action_json FROM notifications WHERE id = 'a'"),
            R"({"type":"open","target":"x"})");

  n.Title = "replaced";
  // An entry without an action is stored as an empty object, not as null or empty text.
  n.Action.reset();
  Put(n);  // INSERT OR REPLACE: same id, whole row
  EXPECT_EQ(*repo_->Count(), 1);
  EXPECT_EQ(Get("a").Title, "replaced");
  EXPECT_EQ(*(*conn)->QueryText("SELECT action_json FROM notifications WHERE id = 'a'"), "{}");
}

TEST_F(NotificationStore, ActionJSONForms) {
  auto conn = sqlite::Connection::Open(path_);
  ASSERT_TRUE(conn);
  // The first five forms must read as no action, without an error that would lose the whole list.
  // The sixth is an object with content.
  const std::pair<std::string, bool> cases[] = {
      {"null", false}, {"{}", false}, {"", false}, {"not json", false}, {"[1]", false},
      {R"({"type":"link","label":"打开"})", true},
  };
  int i = 0;
  for (const auto& [text, has] : cases) {
    const std::string id = "r" + std::to_string(i++);
    Put(Row(id, 100 + i));
    // Written past the repository, because these texts have to reach the column unchanged.
    ASSERT_TRUE((*conn)->Exec("UPDATE notifications SET action_json = ?1 WHERE id = ?2", text, id));
    EXPECT_EQ(Get(id).Action.has_value(), has) << text;
  }
  // Ids start at r0, so the sixth form is r5.
  EXPECT_EQ(Get("r5").Action->Label, "打开");
}

TEST_F(NotificationStore, ListCapsAtFiveHundredNewestFirst) {
  for (int i = 0; i < 520; ++i) Put(Row("n" + std::to_string(i), 1000 + i));
  // Newer than all the others, so it would head the list if suppressed rows were not left out.
  Put(Row("hidden", 99999, false, "info", "suppressed"));
  // Zero, a negative limit and one above 500 all mean 500. Of n0 to n519 that leaves n519 down to
  // n20.
  for (int limit : {0, 1000, -3}) {
    auto all = repo_->List(limit);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 500u) << limit;
    EXPECT_EQ(all->front().ID, "n519");
    EXPECT_EQ(all->back().ID, "n20");
  }
  auto three = repo_->List(3);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].ID, "n517");
}

TEST_F(NotificationStore, BumpAndProgressMakeRowsUnread) {
  foundation::Notification n = Row("a", 1000, /*read=*/true);
  n.Content = "first";
  Put(n);
  // Empty content keeps the old text, and a count of 0 still adds one: 1 becomes 2.
  ASSERT_TRUE(repo_->Bump("a", "", 0, 2000));
  foundation::Notification got = Get("a");
  EXPECT_EQ(got.Content, "first");
  EXPECT_EQ(got.Occurrences, 2);
  EXPECT_EQ(got.UpdatedAt, 2000);
  EXPECT_FALSE(got.Read);
  EXPECT_EQ(got.ReadAt, 0);
  // A count of 3 is added as it is: 2 becomes 5.
  ASSERT_TRUE(repo_->Bump("a", "second", 3, 3000));
  got = Get("a");
  EXPECT_EQ(got.Content, "second");
  EXPECT_EQ(got.Occurrences, 5);
  // An empty or unknown id changes nothing and is no error.
  EXPECT_TRUE(repo_->Bump("", "x", 1, 1));
  EXPECT_TRUE(repo_->Bump("missing", "x", 1, 1));

  // Makes the row read again, so that the progress update has a mark to clear.
  ASSERT_TRUE(repo_->MarkRead("a", 3500));
  foundation::Notification step = got;
  step.Title = "step";
  step.Content = "50%";
  step.Progress = 50;
  step.Action = foundation::NotificationAction{.Type = "cancel"};
  step.UpdatedAt = 4000;
  step.CreatedAt = 1;  // not written
  ASSERT_TRUE(repo_->UpdateProgress(step));
  got = Get("a");
  EXPECT_EQ(got.Title, "step");
  EXPECT_EQ(got.Content, "50%");
  EXPECT_EQ(got.Progress, 50);
  EXPECT_EQ(got.Action->Type, "cancel");
  EXPECT_EQ(got.UpdatedAt, 4000);
  EXPECT_EQ(got.CreatedAt, 1000);
  // The store adds one to its own 5; the count in the passed entry is not taken over.
  EXPECT_EQ(got.Occurrences, 6);
  EXPECT_FALSE(got.Read);
  EXPECT_EQ(got.ReadAt, 0);
  // An entry with an empty id is accepted and does nothing.
  EXPECT_TRUE(repo_->UpdateProgress(foundation::Notification{}));
}

TEST_F(NotificationStore, FindActiveByGroup) {
  // All rows are created at 100, so only the update time can decide which is newest and which
  // passes the cutoff.
  auto g = [](std::string id, int64_t updated, std::string group, std::string status = "sent") {
    foundation::Notification n = Row(id, 100, false, "progress", status);
    n.GroupKey = group;
    n.UpdatedAt = updated;
    return n;
  };
  Put(g("old", 1000, "job"));
  Put(g("new", 2000, "job"));
  // Has the latest update in the group but is suppressed, so it must not win over new.
  Put(g("hidden", 3000, "job", "suppressed"));
  Put(g("other", 5000, "job2"));
  auto found = repo_->FindActiveByGroup("job", 0);
  // Two levels: the result says that the query worked, the optional inside whether it found a row.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, "new");
  EXPECT_EQ((*found)->Level, "info");
  found = repo_->FindActiveByGroup("job", 2000);  // at or after
  ASSERT_TRUE(found && *found);
  found = repo_->FindActiveByGroup("job", 2001);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // Many entries have no group. An empty key must match none of them instead of all.
  found = repo_->FindActiveByGroup("", 0);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(NotificationStore, MarkRemoveAndCount) {
  Put(Row("a", 1000));
  Put(Row("b", 2000));
  foundation::Notification p = Row("c", 3000);
  p.Source = "plugin:x";
  Put(p);
  // The oldest row and a suppressed one, kept to show which operations look at it.
  Put(Row("d", 500, false, "info", "suppressed"));
  EXPECT_TRUE(repo_->MarkRead("nobody", 1));
  EXPECT_TRUE(repo_->MarkRead("", 1));
  ASSERT_TRUE(repo_->MarkRead("a", 1500));
  EXPECT_TRUE(Get("a").Read);
  EXPECT_EQ(Get("a").ReadAt, 1500);
  ASSERT_TRUE(repo_->MarkAllRead(4000));
  EXPECT_EQ(Get("a").ReadAt, 1500);  // already read: untouched
  EXPECT_EQ(Get("b").ReadAt, 4000);
  EXPECT_EQ(*repo_->CountBySourceSince("system", 1000), 2);  // a, b (d is older)
  EXPECT_EQ(*repo_->CountBySourceSince("system", 0), 3);     // suppressed rows count too
  // The start time itself counts: 3000 includes the row created at 3000, and 3001 no longer does.
  EXPECT_EQ(*repo_->CountBySourceSince("plugin:x", 3000), 1);
  EXPECT_EQ(*repo_->CountBySourceSince("plugin:x", 3001), 0);
  ASSERT_TRUE(repo_->Remove("b"));
  // Removing a row a second time is no error.
  EXPECT_TRUE(repo_->Remove("b"));
  EXPECT_TRUE(repo_->Remove(""));
  // a, c and d remain; unlike List, Count includes the suppressed row.
  EXPECT_EQ(*repo_->Count(), 3);
}

// Places rows on both sides of each age limit. Unread rows survive 89 days and not 91, read rows
// 29 and not 31, progress rows 23 hours since their last update and not 25. Scheduled rows are
// spared by the first two limits but not by the progress limit.
TEST_F(NotificationStore, PruneByAge) {
  const WallTime now = RealClock().Now();
  // Ages are counted back from the same instant that is passed to Prune, so the time the test
  // takes does not matter.
  const int64_t ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  Put(Row("unread-89d", ms - 89 * kDay));
  Put(Row("unread-91d", ms - 91 * kDay));
  Put(Row("read-29d", ms - 29 * kDay, true));
  Put(Row("read-31d", ms - 31 * kDay, true));
  Put(Row("sched-read-31d", ms - 31 * kDay, true, "info", "scheduled"));
  Put(Row("sched-unread-200d", ms - 200 * kDay, false, "warning", "scheduled"));
  foundation::Notification p23 = Row("progress-23h", ms - 40 * kDay, false, "progress");
  // Created 40 days ago but updated 23 hours ago: for progress the update time decides.
  p23.UpdatedAt = ms - 23 * kHour;
  Put(p23);
  foundation::Notification p25 = Row("progress-25h", ms - 2 * kDay, false, "progress");
  p25.UpdatedAt = ms - 25 * kHour;
  Put(p25);
  foundation::Notification sp = Row("sched-progress-25h", ms - 2 * kDay, false, "progress", "scheduled");
  sp.UpdatedAt = ms - 25 * kHour;
  Put(sp);
  auto removed = repo_->Prune(now);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Removed are unread-91d, read-31d, progress-25h and sched-progress-25h.
  EXPECT_EQ(*removed, 4);
  auto ids = Ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"progress-23h", "read-29d", "sched-read-31d", "sched-unread-200d",
                                           "unread-89d"}));
}

TEST_F(NotificationStore, PruneTrimsReadRowsFirstThenOldest) {
  const WallTime now = RealClock().Now();
  // All rows here are minutes old, so the age limits remove nothing and only the limit of 500 rows
  // is at work.
  const int64_t ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  // 600 recent rows: every sixth one read (100 read rows).
  for (int i = 0; i < 600; ++i) Put(Row(fmt::format("r{:03}", i), ms - 600000 + i * 10, i % 6 == 0));
  auto removed = repo_->Prune(now);
  ASSERT_TRUE(removed);
  // 600 rows are 100 too many, exactly the number of read ones. A recent read row such as r594
  // goes while the older unread r001 stays.
  EXPECT_EQ(*removed, 100);
  auto all = repo_->List(500);
  ASSERT_EQ(all->size(), 500u);
  for (const auto& n : *all) EXPECT_FALSE(n.Read) << n.ID;

  // 550 rows of which only 20 are read: the 20 read rows go, then the 30 oldest unread, even a
  // scheduled one.
  for (int i = 0; i < 50; ++i) Put(Row(fmt::format("s{:03}", i), ms - 700000 + i * 10, i < 20, "info",
                                       i == 25 ? "scheduled" : "sent"));
  removed = repo_->Prune(now);
  ASSERT_TRUE(removed);
  // The s rows are all older than the r rows, so after the 20 read ones the 30 oldest unread are
  // s020 to s049, among them the scheduled s025.
  EXPECT_EQ(*removed, 50);
  auto ids = Ids();
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id[0] == 's'; }), 0);
  // Nothing more to do.
  EXPECT_EQ(*repo_->Prune(now), 0);
}

TEST_F(NotificationStore, MigrateJSONImportsOnceAndRenames) {
  const auto legacy = dir_ / "data" / "notifications.json";
  // The entries cover blanks around id and kind, an empty id, a creation time of zero, an unknown
  // field and a missing read flag.
  WriteFile(legacy, R"([
    {"id":" old-1 ","kind":" system ","title":"索引完成","content":"c","link":"settings.index","level":"info","created_at":1700000000000,"read":true},
    {"id":"","kind":"plugin","title":"崩溃","level":"error","created_at":0,"read":false,"extra":1},
    {"id":"old-3","kind":"","title":"w","level":"warning","created_at":5}
  ])");
  // A fixed time makes the generated id and the replaced creation time predictable.
  const WallTime now = WallTime{} + milliseconds(1'800'000'000'000);
  auto res = MigrateJSON(repo_.get(), legacy.string(), now);
  ASSERT_FALSE(res.Err) << res.Err->Text();
  EXPECT_EQ(res.Imported, 3);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // Renamed and not deleted, so the old data is still there after the import.
  EXPECT_TRUE(std::filesystem::exists(legacy.string() + ".migrated"));

  foundation::Notification a = Get("old-1");
  EXPECT_EQ(a.Source, "system");
  EXPECT_EQ(a.Category, "info");
  EXPECT_EQ(a.Priority, 1);
  EXPECT_EQ(a.Lifecycle, "informational");
  EXPECT_EQ(a.Occurrences, 1);
  EXPECT_EQ(a.Status, "sent");
  EXPECT_EQ(a.CreatedAt, 1700000000000);
  EXPECT_EQ(a.UpdatedAt, 1700000000000);
  EXPECT_TRUE(a.Read);
  // The old format has a read flag but no reading time, so the time stays zero.
  EXPECT_EQ(a.ReadAt, 0);
  EXPECT_EQ(a.Link, "settings.index");

  auto all = repo_->List(10);
  // Looked up by title, because its id was empty and a new one was generated.
  const auto crash = std::find_if(all->begin(), all->end(), [](const auto& n) { return n.Title == "崩溃"; });
  ASSERT_NE(crash, all->end());
  EXPECT_EQ(crash->Source, "official");
  EXPECT_EQ(crash->Category, "alert");
  EXPECT_EQ(crash->Priority, 3);
  EXPECT_EQ(crash->Level, "error");
  // A creation time of zero is replaced by the time of the import.
  EXPECT_EQ(crash->CreatedAt, 1'800'000'000'000);
  EXPECT_TRUE(crash->ID.starts_with("1800000000000-")) << crash->ID;
  // Thirteen digits of milliseconds and a dash make 14, followed by twelve more characters.
  EXPECT_EQ(crash->ID.size(), 14u + 12u);
  EXPECT_EQ(Get("old-3").Category, "warning");
  EXPECT_EQ(Get("old-3").Priority, 2);

  // A second file finds the table holding rows: nothing imported, the file stays.
  WriteFile(legacy, R"([{"id":"x","title":"t"}])");
  res = MigrateJSON(repo_.get(), legacy.string(), now);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Imported, 0);
  EXPECT_TRUE(std::filesystem::exists(legacy));
  EXPECT_EQ(*repo_->Count(), 3);
}

TEST_F(NotificationStore, MigrateJSONMissingAndBadFiles) {
  const auto legacy = dir_ / "data" / "notifications.json";
  // A missing file is the normal case of nothing to import, not an error.
  auto res = MigrateJSON(repo_.get(), legacy.string());
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Imported, 0);
  EXPECT_FALSE(MigrateJSON(nullptr, legacy.string()).Err);

  // A syntax error, an object where an array belongs and text where a number belongs. Each must be
  // reported, leave the file under its name and store no row.
  for (const std::string bad : {"{not json", R"({"id":"x"})", R"([{"created_at":"yesterday"}])"}) {
    WriteFile(legacy, bad);
    res = MigrateJSON(repo_.get(), legacy.string());
    ASSERT_TRUE(res.Err) << bad;
    EXPECT_TRUE(res.Err->Text().starts_with("parse legacy notifications: ")) << res.Err->Text();
    EXPECT_TRUE(std::filesystem::exists(legacy));
  }
  EXPECT_EQ(*repo_->Count(), 0);
}

TEST(NotificationStoreOpen, DamagedFileFailsAndIsLeftUntouched) {
  TempDir dir;
  const auto path = dir / "notifications.db";
  std::string junk = "this is not a database, it is the user's damaged history ";
  // Pads the text well beyond the 100 bytes of an SQLite header, so the file is rejected for its
  // content and not for being short.
  for (int i = 0; i < 200; ++i) junk += static_cast<char>('a' + i % 26);
  WriteFile(path, junk);
  auto repo = Repository::Open(path.string());
  ASSERT_FALSE(repo);
  EXPECT_TRUE(repo.error().Text().starts_with("open notifications.db: ")) << repo.error().Text();
  // The error must stay recognisable as corruption through the added prefix.
  EXPECT_TRUE(sqlite::IsCorrupt(repo.error()));
  // Byte for byte the same: opening must neither repair the file nor replace it with an empty
  // database.
  EXPECT_EQ(ReadFile(path), junk);
}

// Checkpoints left the pushing thread; the log must still be copied back and started over, whether the
// checkpoint thread keeps up or a steady writer outruns it, and every row must be there on reopening.
TEST(NotificationStoreOpen, LogStaysBoundedAndRowsSurviveReopening) {
  TempDir dir;
  const auto path = dir / "notifications.db";
  const std::string body(2000, 'x');
  {
    auto repo = Repository::Open(path.string());
    ASSERT_TRUE(repo);
    // Sampled after each insert, because the log can shrink again and its size at the end would
    // say little.
    uintmax_t largest_log = 0;
    for (int i = 0; i < 12000; ++i) {
      ASSERT_TRUE((*repo)->Insert(foundation::Notification{
          .ID = "n" + std::to_string(i), .Source = "system", .Title = "t", .Content = body, .CreatedAt = i}));
      // This overload does not throw. If the size cannot be read it returns the largest possible
      // value, which would break the bound below.
      std::error_code ec;
      largest_log = std::max(largest_log, std::filesystem::file_size(dir / "notifications.db-wal", ec));
    }
    // About 400 MB of pages went through the log. It starts over each time a checkpoint has copied all
    // of it; how far it grows before that depends on how fast the writer runs beside the checkpoint
    // thread (here as fast as it can), but never towards what went through it.
    EXPECT_LT(largest_log, 100u << 20);
    // Closed inside the block, so the reopening below starts from what is in the files.
    ASSERT_TRUE((*repo)->Close());
  }
  auto again = Repository::Open(path.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Count(), 12000);
}

TEST(NotificationStoreOpen, ClosedRepositoryRefusesWork) {
  TempDir dir;
  // Neither directory level exists, so both have to be created on opening.
  auto repo = Repository::Open((dir / "sub" / "dir" / "notifications.db").string());
  ASSERT_TRUE(repo);
  ASSERT_TRUE((*repo)->Close());
  // Closing twice is allowed.
  EXPECT_TRUE((*repo)->Close());
  auto s = (*repo)->Insert(foundation::Notification{.ID = "a", .Source = "system", .Title = "t"});
  ASSERT_FALSE(s);
  // A closed store is reported with the same error the service passes on to its callers.
  EXPECT_TRUE(Is(s.error(), kErrRepositoryUnavailable));
  EXPECT_FALSE((*repo)->List(10));
  EXPECT_FALSE((*repo)->Prune(RealClock().Now()));
}

}  // namespace
}  // namespace pelora::kernel
