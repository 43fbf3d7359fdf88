/*
 * Drives the clipboard history store on real files in a temporary folder, with a clock that the
 * tests move by hand. Entries go in through Add, and List returns them with pinned ones first and
 * then the newest. The tests follow what happens to an entry's picture file when the entry is
 * pruned, deleted or cleared, and which files must survive. They also cover opening a database
 * with the earlier table layout and the permission bits of what the store creates.
 */
#include "tool_runtime/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/sqlite.h"
#include "support/temp_dir.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// The store holds a pointer to the clock and works in the folder, so it is declared after both and
// is destroyed before them.
struct Fixture {
  TempDir dir;
  ManualClock clock;
  std::unique_ptr<HistoryStore> store;
  Fixture() { reopen(); }
  void reopen() {
    // The old store is destroyed first, so two stores never have the same folder open at once.
    store.reset();
    auto s = HistoryStore::Open((dir / "runtime_cache").string(), {&clock, nullptr});
    EXPECT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }
  std::vector<HistoryItem> all() { return *store->List("", "", 1000); }
  int64_t add(const std::string& kind, const std::string& content, std::map<std::string, std::string> meta = {}) {
    // One second passes before each entry, which gives every entry its own created_at and makes
    // the newest-first order predictable.
    clock.Advance(seconds(1));
    auto id = store->Add(kind, content, meta);
    EXPECT_TRUE(id);
    return *id;
  }
  // A picture file in the image folder with its entry.
  std::pair<int64_t, fs::path> addImage(const std::string& name) {
    fs::path p = fs::path(store->ImagesDir()) / name;
    WriteFile(p, "png");
    // The file name, extension included, doubles as the hash, so hash lookups in these tests use
    // names such as "abc.png".
    return {add("image", p.string(), {{"hash", name}}), p};
  }
};

TEST(HistoryStoreTest, SameTextMergesIntoFirstEntryWithLaterTime) {
  Fixture f;
  const int64_t first = f.add("text", "hello");
  const std::string t1 = f.all()[0].created_at;
  f.add("text", "other");
  EXPECT_EQ(f.add("text", "hello"), first);
  auto items = f.all();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, first);  // moved to the front
  EXPECT_GT(items[0].created_at, t1);
  // Empty text is never merged.
  const int64_t e1 = f.add("text", "");
  const int64_t e2 = f.add("text", "");
  EXPECT_NE(e1, e2);
}

TEST(HistoryStoreTest, FiftyFirstEntryPrunesOldestUnpinnedAndItsPicture) {
  Fixture f;
  const int64_t pinned = f.add("text", "keep me");
  ASSERT_TRUE(f.store->Pin(pinned, true));
  auto [img, img_path] = f.addImage("aa.png");
  // The picture and these 49 texts make 50 unpinned entries, exactly the default limit. The pinned
  // entry does not count towards it. The picture is the oldest unpinned entry, so the next Add
  // pushes it out together with its file.
  for (int i = 0; i < 49; ++i) f.add("text", "t" + std::to_string(i));
  EXPECT_EQ(f.all().size(), 51u);  // 50 unpinned + 1 pinned
  EXPECT_TRUE(fs::exists(img_path));
  f.add("text", "the 51st");
  auto items = f.all();
  EXPECT_EQ(items.size(), 51u);
  EXPECT_EQ(items[0].id, pinned);
  for (const auto& it : items) EXPECT_NE(it.id, img);
  EXPECT_FALSE(fs::exists(img_path));
}

TEST(HistoryStoreTest, ListLimitsAndOrder) {
  Fixture f;
  // With the default limit of 50 most of the 251 entries below would be pruned before List could
  // be checked.
  f.store->SetMaxKeep(1000);
  const int64_t old_pinned = f.add("text", "old");
  ASSERT_TRUE(f.store->Pin(old_pinned, true));
  for (int i = 0; i < 250; ++i) f.add("text", "n" + std::to_string(i));
  // Zero, a negative number and a number that is too large all give a page of 200, and the oldest
  // entry still comes first because it is pinned.
  for (int limit : {0, 5000, -1}) {
    auto items = f.store->List("", "", limit);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 200u) << limit;
    EXPECT_EQ((*items)[0].id, old_pinned);
  }
  EXPECT_EQ(f.store->List("", "N24", 1000)->size(), 11u);  // n24, n240..n249: ASCII case ignored
  EXPECT_EQ(f.store->List("image", "", 10)->size(), 0u);
}

// Three entries are about ten days old when the five-day prune runs. The text and the picture go,
// which makes the count 2, and the pinned one stays. An age of 0 removes nothing, so it works as
// "keep forever" and not as "remove all".
TEST(HistoryStoreTest, PruneOlderThanByCalendarDays) {
  Fixture f;
  const int64_t old1 = f.add("text", "old");
  const int64_t old_pinned = f.add("text", "old pinned");
  ASSERT_TRUE(f.store->Pin(old_pinned, true));
  auto [old_img, old_img_path] = f.addImage("old.png");
  f.clock.Advance(hours(24 * 10));
  const int64_t fresh = f.add("text", "fresh");
  EXPECT_EQ(*f.store->PruneOlderThan(0), 0);
  auto n = f.store->PruneOlderThan(5);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  std::set<int64_t> left;
  for (const auto& it : f.all()) left.insert(it.id);
  EXPECT_EQ(left, (std::set<int64_t>{old_pinned, fresh}));
  EXPECT_FALSE(left.contains(old1));
  EXPECT_FALSE(fs::exists(old_img_path));
}

// An entry's content is only a path and may point anywhere. Deleting the entry must succeed in
// each case, but the file may be removed only if it really lies in the image folder.
TEST(HistoryStoreTest, PicturesOutsideTheImageFolderAreNeverDeleted) {
  Fixture f;
  TempDir outside;
  const fs::path target = outside / "precious.png";
  WriteFile(target, "mine");
  // The link below can be created only in a folder that exists.
  fs::create_directories(f.store->ImagesDir());
  const fs::path link = fs::path(f.store->ImagesDir()) / "link.png";
  fs::create_symlink(target, link);
  // As text this path begins with the image folder, yet it resolves to a place two levels above
  // it. Comparing prefixes without resolving ".." would take it for an inside path.
  const fs::path dotdot = fs::path(f.store->ImagesDir()) / ".." / ".." / "sibling.png";
  WriteFile(dotdot, "sibling");
  struct Case {
    std::string content;
    fs::path survives;
  } cases[] = {
      {target.string(), target},  // outside the folder
      {link.string(), target},    // a link out: the link goes, its target stays
      {dotdot.string(), dotdot},  // climbs out of the folder
  };
  for (const auto& c : cases) {
    const int64_t id = f.add("image", c.content);
    ASSERT_TRUE(f.store->Delete(id));
    EXPECT_TRUE(fs::exists(c.survives)) << c.content;
  }
  // is_symlink looks at the link itself, whereas exists would follow it to the target, which is
  // still there.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(target), "mine");
  EXPECT_TRUE(f.all().empty());
}

TEST(HistoryStoreTest, OrphanPicturesGoByAgeAndNameInAnyCase) {
  Fixture f;
  auto [id, named] = f.addImage("Ref.PNG");
  const fs::path images = f.store->ImagesDir();
  // The entry names "Ref.PNG"; the file on disk is the same name in another case.
  const fs::path ref = images / "rEF.png";
  fs::rename(named, ref);
  const fs::path old_orphan = images / "old.png", new_orphan = images / "new.png", sub = images / "sub";
  WriteFile(old_orphan, "o");
  WriteFile(new_orphan, "n");
  fs::create_directories(sub);
  // File times are set relative to the manual clock, since the store measures age by that clock
  // and not by the real time. utimensat takes access time and modification time as a pair, and
  // both get the same value, split into whole seconds and the remaining nanoseconds.
  auto setAge = [&](const fs::path& p, Duration age) {
    const auto t = f.clock.Now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  setAge(ref, hours(5));
  setAge(old_orphan, hours(2));
  setAge(new_orphan, minutes(5));
  setAge(sub, hours(5));
  EXPECT_EQ(f.store->CleanupOrphanImages(hours(1)), 1);
  EXPECT_TRUE(fs::exists(ref));
  EXPECT_FALSE(fs::exists(old_orphan));
  EXPECT_TRUE(fs::exists(new_orphan));
  EXPECT_TRUE(fs::exists(sub));
}

TEST(HistoryStoreTest, ImagesFoundByHashAreTouched) {
  Fixture f;
  auto [id, path] = f.addImage("abc.png");
  f.add("text", "later");
  EXPECT_FALSE(f.store->FindImageByHash(""));
  EXPECT_FALSE(f.store->FindImageByHash("nope"));
  // A hit gives the entry the current time. Without this step it could share its time with the
  // "later" text, and the order checked below would not be certain.
  f.clock.Advance(seconds(1));
  EXPECT_EQ(f.store->FindImageByHash("ABC.png"), id);  // LIKE ignores ASCII case
  EXPECT_EQ(f.all()[0].id, id);
}

TEST(HistoryStoreTest, OlderFilesAreMigratedAndFilesArePrivate) {
  TempDir dir;
  const fs::path folder = dir / "runtime_cache";
  fs::create_directories(folder);
  {
    // The inner block closes this connection before the store opens the same file. The table has
    // the earlier layout, without sync_id, rev and server_rev.
    auto db = sqlite::Connection::Open((folder / "history.db").string(), {.wal = false});
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, content TEXT NOT NULL,"
        " meta TEXT NOT NULL DEFAULT '{}', pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
        "INSERT INTO history(kind, content, created_at) VALUES('text', 'legacy', '2020-01-01T00:00:00Z');"));
  }
  ManualClock clock;
  auto store = HistoryStore::Open(folder.string(), {&clock, nullptr});
  ASSERT_TRUE(store) << store.error().Text();
  auto items = (*store)->List("", "", 10);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].content, "legacy");
  // Adding to the migrated table shows that the new columns are usable, not merely that the old
  // row can be read.
  ASSERT_TRUE((*store)->Add("text", "new"));
  (*store)->Close();
  auto db = sqlite::Connection::Open((folder / "history.db").string(), {.wal = false});
  ASSERT_TRUE(db);
  EXPECT_EQ(*(*db)->QueryText("SELECT name FROM sqlite_master WHERE name='idx_history_sync_id'"),
            std::optional<std::string>("idx_history_sync_id"));
  EXPECT_EQ(*(*db)->QueryInt64("SELECT COUNT(*) FROM pragma_table_info('history') WHERE name IN "
                               "('sync_id','rev','server_rev')"),
            std::optional<int64_t>(3));

  TempDir fresh;
  // Neither "a" nor the folder below it exists yet, so Open has to create the whole chain.
  auto s2 = HistoryStore::Open((fresh / "a" / "runtime_cache").string(), {&clock, nullptr});
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->Add("text", "x"));
  struct stat st{};
  ASSERT_EQ(::stat((fresh / "a" / "runtime_cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*s2)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The outbox file is there to be checked because the Add above appended a line to it.
  ASSERT_EQ(::stat((*s2)->OutboxPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Clear takes a kind, and an empty kind means all entries. Clearing pictures removes their files
// as well. After Close the store object still exists, but Add returns an error.
TEST(HistoryStoreTest, ClearAndStats) {
  Fixture f;
  auto [img, path] = f.addImage("c.png");
  f.add("text", "a");
  f.add("color", "#fff");
  EXPECT_EQ(*f.store->Stats(), (std::map<std::string, int64_t>{{"color", 1}, {"image", 1}, {"text", 1}}));
  ASSERT_TRUE(f.store->Clear("image"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(f.all().size(), 2u);
  ASSERT_TRUE(f.store->Clear(""));
  EXPECT_TRUE(f.all().empty());
  f.store->Close();
  EXPECT_FALSE(f.store->Add("text", "closed"));
}

}  // namespace
}  // namespace pelora::tool_runtime
