/*
 * Checks a ledger that counts file changes per calendar day, from the grouping of paths and day
 * keys to the JSON files it keeps. Record adds to the day the manual clock shows, Flush writes the
 * changed days as one file each, and Load brings recent files back into memory. The tests move the
 * clock to cross midnight or the retention cut-off, then compare Day() with the bytes on disk or
 * with the log text.
 */
#include "indexing/activity/activity_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "foundation/log/logger.h"
#include "support/temp_dir.h"
#include "support/local_time.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;
constexpr auto W = paths::PathStyle::kWindows;
constexpr auto P = paths::PathStyle::kPosix;

using pelora::testing::LocalTime;

// Joins the log files in whatever order the folder lists them, so callers should search for
// fragments and not rely on order between files. A missing folder gives an empty string.
std::string ReadLogs(const fs::path& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) all += ReadFile(e.path());
  return all;
}

// Member order matters: the logger's initializer uses tmp_ and clock_, so both must be declared
// before it. A ledger holds a pointer to clock_ and must not outlive the fixture.
class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() : clock_(LocalTime(2026, 3, 7, 12)) {}

  // Each call builds a fresh ledger over the same folder, so a second one knows only what an
  // earlier one flushed and it has loaded.
  std::unique_ptr<FileActivityLedger> Make(paths::PathStyle style = W) {
    return std::make_unique<FileActivityLedger>(dir(), logger_, FileActivityLedger::Options{&clock_, style});
  }
  // Only names the folder without creating it, which lets tests check that it stays absent or put
  // something else at that path.
  std::string dir() const { return (tmp_ / "activity").string(); }
  std::string LogText() { return ReadLogs(tmp_ / "logs"); }

  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
};

TEST(ActivityDirKeyTest, BothPathStyles) {
  struct Case {
    const char* path;
    paths::PathStyle style;
    const char* key;
  };
  // A key keeps the root and at most two folders below it: C:\Users\ann\Documents\a.txt loses the
  // file name, then Documents. For a network path the share belongs to the root, so
  // \\srv\share\x\y\z.txt still keeps x and y.
  const Case cases[] = {
      {"C:\\Users\\ann\\Documents\\a.txt", W, "C:\\Users\\ann"},
      {"C:\\Users\\ann\\b.txt", W, "C:\\Users\\ann"},
      {"D:\\Work\\x.txt", W, "D:\\Work"},
      {"C:\\a.txt", W, "C:\\"},
      {"C:/Users/ann/Documents/a.txt", W, "C:\\Users\\ann"},
      {"\\\\srv\\share\\x\\y\\z.txt", W, "\\\\srv\\share\\x\\y"},
      {"\\\\srv\\share\\x.txt", W, "\\\\srv\\share\\"},
      {"a.txt", W, "."},
      {"\\a.txt", W, "\\"},
      {"/home/ann/docs/a.txt", P, "/home/ann"},
      {"/home/ann/a.txt", P, "/home/ann"},
      {"/home/a.txt", P, "/home"},
      {"/a.txt", P, "/"},
      {"//srv//deep/x/y/z.txt", P, "/srv/deep"},
      {"a.txt", P, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(activityDirKey(c.path, c.style), c.key) << c.path;
}

TEST(TopGroupsTest, CountThenKey) {
  using V = std::vector<GroupCount>;
  // a and c tie at 2, so the smaller key takes the last place.
  EXPECT_EQ(topGroups({{"a", 2}, {"b", 5}, {"c", 2}}, 2), (V{{"b", 5}, {"a", 2}}));
  EXPECT_EQ(topGroups({{"a", 2}, {"b", 5}, {"c", 2}}, 10), (V{{"b", 5}, {"a", 2}, {"c", 2}}));
  EXPECT_EQ(topGroups({{"a", 2}}, 0), V{});
  EXPECT_EQ(topGroups({}, 6), V{});
}

TEST(DayKeyTest, CalendarDates) {
  EXPECT_TRUE(IsValidDayKey("2026-03-07"));
  EXPECT_TRUE(IsValidDayKey("2024-02-29"));
  // The first three are well formed but name no real date; the others break the fixed YYYY-MM-DD
  // shape.
  for (const char* bad : {"2026-02-30", "2025-02-29", "2026-13-01", "2026-3-07", "notes", "2026-03-07x", "2026/03/07"}) {
    EXPECT_FALSE(IsValidDayKey(bad)) << bad;
  }
  EXPECT_EQ(AddDays("2026-03-01", -1), "2026-02-28");
  EXPECT_EQ(AddDays("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(AddDays("2026-01-01", -30), "2025-12-02");
}

TEST_F(LedgerTest, DayFileIsByteExact) {
  auto l = Make();
  l->Record("created", "C:\\Users\\ann\\Documents\\a.txt");
  l->Record("modified", "C:\\Users\\ann\\Report.PDF");
  l->Record("deleted", "D:\\Work\\x.txt");
  l->Record("renamed", "C:\\a.txt");
  l->Record("modified", "C:\\Users\\ann\\Makefile");
  ASSERT_TRUE(l->Flush());

  const fs::path file = fs::path(dir()) / "2026-03-07.json";
  // The five records give three .txt and one .pdf, because Makefile has no extension and .PDF is
  // counted in lower case.
  EXPECT_EQ(ReadFile(file),
            R"({"date":"2026-03-07","created":1,"modified":2,"deleted":1,"renamed":1,)"
            R"("dirs":{"C:\\":1,"C:\\Users\\ann":3,"D:\\Work":1},"exts":{".pdf":1,".txt":3}})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask can only be read by setting it, so the second call puts it back. With a mask of 022
  // the file must be 0644, with 077 it must be 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // A day of renames only keeps no empty maps in its file.
  clock_.SetWall(LocalTime(2026, 3, 8, 9));
  l->Record("renamed", "C:\\x");
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(ReadFile(fs::path(dir()) / "2026-03-08.json"),
            R"({"date":"2026-03-08","created":0,"modified":0,"deleted":0,"renamed":1,"dirs":{"C:\\":1}})");
  EXPECT_EQ(EncodeDayActivity(DayActivity{.Date = "2026-03-09"}),
            R"({"date":"2026-03-09","created":0,"modified":0,"deleted":0,"renamed":0})");
}

TEST_F(LedgerTest, IgnoredChangesAndExtensions) {
  auto l = Make();
  l->Record("attrib", "C:\\Users\\ann\\a.txt");
  l->Record("created", "");
  // Change names are matched by exact case, so this one is ignored as well.
  l->Record("CREATED", "C:\\Users\\ann\\a.txt");
  EXPECT_EQ(l->Day("2026-03-07"), DayActivity{.Date = "2026-03-07"});
  EXPECT_FALSE(l->HasData());
  ASSERT_TRUE(l->Flush());
  EXPECT_FALSE(fs::exists(dir())) << "nothing recorded, nothing written";

  l->Record("created", "C:\\Users\\ann\\README");
  l->Record("created", "C:\\Users\\ann\\Report.PDF");
  const DayActivity d = l->Day("2026-03-07");
  // README counts as a created file though it adds no extension entry.
  EXPECT_EQ(d.Created, 2);
  EXPECT_EQ(d.Exts, (std::map<std::string, int64_t>{{".pdf", 1}}));
  EXPECT_TRUE(l->HasData());
}

TEST_F(LedgerTest, FolderAndExtensionCaps) {
  auto l = Make();
  // Makes 201 distinct folders and extensions, passing both caps. The created total must still
  // reach 201, since a full map drops only its own entry.
  for (int i = 0; i < 201; ++i) l->Record("created", fmt::format("C:\\f{}\\x\\a.e{}", i, i));
  l->Record("modified", "C:\\f0\\x\\b.e0");
  const DayActivity d = l->Day("2026-03-07");
  EXPECT_EQ(d.Created, 201);
  EXPECT_EQ(d.Modified, 1);
  ASSERT_EQ(d.Dirs.size(), kActivityMaxDirs);
  EXPECT_FALSE(d.Dirs.contains("C:\\f200\\x")) << "the 201st folder is not added";
  EXPECT_EQ(d.Dirs.at("C:\\f0\\x"), 2) << "existing folders keep counting";
  ASSERT_EQ(d.Exts.size(), kActivityMaxExts);
  EXPECT_FALSE(d.Exts.contains(".e100"));
  EXPECT_EQ(d.Exts.at(".e0"), 2);
}

TEST_F(LedgerTest, LoadSkipsBadFilesAndOldDays) {
  const fs::path d = dir();
  // The date inside disagrees with the file name on purpose.
  WriteFile(d / "2026-03-06.json", R"({"date":"1999-01-01","created":3,"dirs":{"C:\\a":3}})");
  WriteFile(d / "2026-03-05.json", R"({"date":"2026-03-05","modified":2,"exts":{".md":2}})");
  WriteFile(d / "2026-03-04.json", "{not json");
  // Valid JSON with a wrong value type must be reported like broken JSON.
  WriteFile(d / "2026-03-03.json", R"({"date":"2026-03-03","dirs":{"C:\\a":"many"}})");
  WriteFile(d / "2026-02-30.json", R"({"created":9})");
  WriteFile(d / "notes.json", R"({"created":9})");
  WriteFile(d / "2026-03-02.txt", R"({"created":9})");
  WriteFile(d / "2026-02-05.json", R"({"created":9})");  // 30 days before today: the cut-off itself
  WriteFile(d / "2026-02-04.json", R"({"created":9})");  // older: stays on disk, not loaded
  // A folder named like a day file must not count as a snapshot.
  fs::create_directories(d / "2026-03-01.json");

  auto l = Make();
  l->Load();
  EXPECT_EQ(l->Day("2026-03-06").Date, "2026-03-06") << "the name's date wins";
  EXPECT_EQ(l->Day("2026-03-06").Created, 3);
  EXPECT_EQ(l->Day("2026-03-06").Dirs.at("C:\\a"), 3);
  EXPECT_EQ(l->Day("2026-03-05").Exts.at(".md"), 2);
  EXPECT_EQ(l->Day("2026-03-04").Total(), 0);
  EXPECT_EQ(l->Day("2026-03-03").Total(), 0);
  EXPECT_EQ(l->Day("2026-02-05").Created, 9);
  EXPECT_EQ(l->Day("2026-02-04").Total(), 0);
  EXPECT_TRUE(fs::exists(d / "2026-02-04.json"));
  EXPECT_TRUE(l->HasData());

  const std::string logs = LogText();
  EXPECT_NE(logs.find("[警告] [ActivityLedger] 解析快照 2026-03-04.json 失败（忽略）："), std::string::npos) << logs;
  EXPECT_NE(logs.find("[ActivityLedger] 解析快照 2026-03-03.json 失败（忽略）："), std::string::npos) << logs;
  // The three are 03-06, 03-05 and 02-05.
  EXPECT_NE(logs.find("[ActivityLedger] 已加载 3 天文件活动快照"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("notes.json"), std::string::npos);

  // Loading did not make anything dirty.
  ASSERT_TRUE(l->Flush());
  // This file lacks the zero counters the encoder writes, so a needless rewrite would change its
  // bytes.
  EXPECT_EQ(ReadFile(d / "2026-03-05.json"), R"({"date":"2026-03-05","modified":2,"exts":{".md":2}})");
}

TEST_F(LedgerTest, MissingFolderLoadsQuietly) {
  auto l = Make();
  l->Load();
  EXPECT_FALSE(l->HasData());
  EXPECT_EQ(LogText().find("ActivityLedger"), std::string::npos);
}

TEST_F(LedgerTest, TwoDaysFlushTwoFilesAndOldDaysLeaveMemory) {
  auto l = Make();
  l->Record("created", "C:\\a\\b\\c.txt");
  // One second past midnight puts the next record in a new day, leaving two unsaved days for a
  // single Flush.
  clock_.SetWall(LocalTime(2026, 3, 8, 0, 0, 1));
  l->Record("deleted", "C:\\a\\b\\c.txt");
  ASSERT_TRUE(l->Flush());
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "2026-03-07.json"));
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "2026-03-08.json"));
  // Days are counted back from today, newest first, and 03-06 is listed though nothing was
  // recorded on it.
  EXPECT_EQ(l->RecentDays(3), (std::vector<std::string>{"2026-03-08", "2026-03-07", "2026-03-06"}));
  EXPECT_TRUE(l->RecentDays(0).empty());

  // 31 days later the first new record drops the days before the cut-off; their files stay.
  clock_.SetWall(LocalTime(2026, 4, 7, 12));
  // Thirty days before 7 April is 8 March, so 03-08 is just kept and 03-07 goes.
  l->Record("created", "C:\\a\\b\\d.txt");
  EXPECT_EQ(l->Day("2026-03-07").Total(), 0);
  EXPECT_EQ(l->Day("2026-03-08").Deleted, 1);
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "2026-03-07.json"));
}

TEST_F(LedgerTest, FailedFlushIsRetried) {
  // A plain file at this path makes creating the folder fail, whatever the user's permissions.
  testing::WriteFile(dir(), "a file where the folder should be");
  auto l = Make();
  l->Record("created", "C:\\a\\b\\c.txt");
  auto s = l->Flush();
  ASSERT_FALSE(s);
  EXPECT_NE(LogText().find("[ActivityLedger] 创建活动快照目录失败："), std::string::npos);
  fs::remove(dir());
  // The day must stay marked as unsaved after the failure, or this call would write nothing.
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(ReadFile(fs::path(dir()) / "2026-03-07.json"),
            R"({"date":"2026-03-07","created":1,"modified":0,"deleted":0,"renamed":0,"dirs":{"C:\\a\\b":1},"exts":{".txt":1}})");
}

TEST_F(LedgerTest, ConcurrentRecordAndFlush) {
  auto l = Make(P);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) l->Record("modified", fmt::format("/home/u{}/d/f{}.txt", t, i));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)l->Flush();
  });
  // Destroying the jthreads joins them, so every Record has finished before the last Flush.
  threads.clear();
  ASSERT_TRUE(l->Flush());
  const DayActivity d = l->Day("2026-03-07");
  // Four threads record 500 changes each; a lost update would show as a smaller total.
  EXPECT_EQ(d.Modified, 2000);
  EXPECT_EQ(d.Dirs.at("/home/u3"), 500);
  // The new ledger starts empty, so equality shows that the last file holds the complete day.
  auto reread = Make(P);
  reread->Load();
  EXPECT_EQ(reread->Day("2026-03-07"), d);
}

}  // namespace
}  // namespace pelora::indexing
