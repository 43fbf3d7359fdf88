/*
 * Checks the audit log, which keeps one JSON object per line in logs/skill_audit.jsonl under a
 * data folder. Helpers such as FileOpEntry build an Entry, Append fills in the missing time and
 * user and adds the line. A failed write loses that line without disturbing the caller, and lines
 * from several threads must stay whole.
 */
#include "foundation/audit/audit_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/format.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;

// The folder "logs" does not exist at first, so the first Append has to create it.
TEST(AuditLogTest, FillsTimeAndUserAndLeavesOutEmptyMembers) {
  TempDir dir;
  ManualClock clock;
  const std::string data = (dir / "data").string();
  EXPECT_EQ(LogPath(data), data + "/logs/skill_audit.jsonl");
  ASSERT_FALSE(fs::exists(dir / "data" / "logs"));

  Entry bare;
  bare.Category = "file_op";
  Append(data, bare, clock);
  EXPECT_EQ(bare.Time, "");  // the caller's record is not changed
  // Positional: time, user, category, skill, action, path, detail, result, duration. Time and user
  // are given here, and Append must keep them.
  Entry full{"2024-01-01T00:00:00+08:00", "alice", "plugin_data", "kb", "data.push", "/p/a.txt", "d", "ok", 42};
  Append(data, full, clock);

  // "result" is written even when empty, whereas skill, action, path, detail and a duration of 0
  // are left out.
  const std::string want_first = R"({"time":")" + format::FormatRFC3339Local(clock.Now()) + R"(","user":")" +
                                 currentUser() + R"(","category":"file_op","result":""})" + "\n";
  const std::string want_second =
      R"({"time":"2024-01-01T00:00:00+08:00","user":"alice","category":"plugin_data","skill":"kb",)"
      R"("action":"data.push","path":"/p/a.txt","detail":"d","result":"ok","duration_ms":42})"
      "\n";
  EXPECT_EQ(ReadFile(LogPath(data)), want_first + want_second);
  EXPECT_NE(currentUser(), "");
}

// The counts are plain integers in a row, so each has its own value here: a swapped pair would
// show in the detail text.
TEST(AuditLogTest, EntriesOfTheProgram) {
  Entry push = PluginDataPushEntry("notes", "note", "k-1", 10, 7, 2, 1, "ok");
  EXPECT_EQ(push.Category, "plugin_data");
  EXPECT_EQ(push.Skill, "notes");
  EXPECT_EQ(push.Action, "data.push");
  EXPECT_EQ(push.Detail, "entity=note key=k-1 records=10 applied=7 skipped=2 conflicts=1");
  EXPECT_EQ(push.Result, "ok");
  Entry ack = PluginDataAckEntry("notes", "note", 3);
  EXPECT_EQ(ack.Detail, "entity=note removed=3");
  EXPECT_EQ(ack.Result, "ok");
  Entry read = FileOpEntry("read_file", "/home/u/a.docx", "120 chars (extracted)", "ok");
  EXPECT_EQ(read.Skill, "");
  EXPECT_EQ(read.Path, "/home/u/a.docx");

  // The reference repairs are cut to 500 characters, never inside a character.
  std::vector<std::string> repairs(300, "修复");  // 300 × 2 + 299 × 2 = 1198 characters
  // Each repair with its "; " takes 4 characters, so 500 characters hold 125 of them, or 1000
  // bytes. A cut after 500 bytes would fall inside a character.
  Entry fix = RefFixEntry(repairs);
  EXPECT_EQ(fix.Skill, "archassist");
  EXPECT_EQ(fix.Action, "ref_fix");
  EXPECT_EQ(text::RuneCount(fix.Detail), 500u);
  EXPECT_TRUE(text::IsValidUtf8(fix.Detail));
  EXPECT_TRUE(fix.Detail.starts_with("修复; 修复"));
  EXPECT_EQ(RefFixEntry({"a", "b"}).Detail, "a; b");
  // Exactly at the limit nothing is cut and no mark is added.
  EXPECT_EQ(RefFixEntry({std::string(500, 'x')}).Detail.size(), 500u);
}

TEST(AuditLogTest, UnwritableLocationLosesTheLineQuietly) {
  TempDir dir;
  fs::create_directories(dir / "data" / "logs");
  ::chmod((dir / "data" / "logs").c_str(), 0500);
  Entry e;
  e.Category = "file_op";
  Append((dir / "data").string(), e);  // returns normally
  ::chmod((dir / "data" / "logs").c_str(), 0700);
  // Root may write in spite of the folder's mode, so the file's absence can be expected only for
  // other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(fs::exists(dir / "data" / "logs" / "skill_audit.jsonl"));
  }

  pelora::testing::WriteFile(dir / "file", "x");
  // This path fails for root too, as no folder can be made below a regular file.
  AppendToFile((dir / "file" / "logs" / "skill_audit.jsonl").string(), e);  // a file where a folder should be
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

// The order of lines between threads is open; only their number and wholeness are checked.
TEST(AuditLogTest, ConcurrentAppendsKeepWholeLines) {
  TempDir dir;
  const std::string data = dir.str();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Each thread repeats its own letter 300 times, which makes lines long enough for mixed
          // writes to break the start or end checked below.
          Append(data, FileOpEntry("read_file", "/f/" + std::to_string(t), std::string(300, 'a' + t), "ok"));
        }
      });
    }
  }
  std::string all = ReadFile(LogPath(data));
  auto lines = text::Split(all, "\n");
  // An assertion that stops the test, because the loop below indexes 200 pieces without checking.
  ASSERT_EQ(lines.size(), 201u);  // 200 lines and the empty piece after the last line feed
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"time\":")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("\"result\":\"ok\"}")) << lines[i];
  }
}

}  // namespace
}  // namespace pelora::foundation
