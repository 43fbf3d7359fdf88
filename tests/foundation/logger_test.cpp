#include "foundation/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/paths.h"
#include "runtime/text.h"
#include "platform/system_facts.h"
#include "support/temp_dir.h"
#include "support/local_time.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

using pelora::testing::LocalTime;

// Captures standard error and makes the loggers notice the redirection at once.
void CaptureStderr() {
  ::testing::internal::CaptureStderr();
  RecheckStandardError();
}

void SetMtime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(LoggerTest, GoldenLines) {
  TempDir dir;
  ManualClock clock(LocalTime(2024, 1, 2, 3, 4, 5));
  auto log = Logger::NewLoggerWithDir(dir.str(), clock);
  log->Info("hello");
  log->WithTraceID("abc").Warn("hello");
  log->Errorf("[Kernel] failed {} times", 3);
  log->WithFields({{"trace_id", int64_t{7}}}).Info("number id");
  log->WithFields({{"trace_id", std::string()}}).Info("empty id");
  log->WithFields({{"trace_id", "t1"}, {"other", "x"}}).Infof("with {}", "fields");
  log->Debug("never");
  log->Debugf("never {}", 1);
  log->WithTraceID("abc").Debug("never");
  EXPECT_EQ(ReadFile(dir / "app-2024-01-02.log"),
            "[2024-01-02 03:04:05] hello\n"
            "[2024-01-02 03:04:05] [警告] [ID:abc] hello\n"
            "[2024-01-02 03:04:05] [错误] [Kernel] failed 3 times\n"
            "[2024-01-02 03:04:05] number id\n"
            "[2024-01-02 03:04:05] empty id\n"
            "[2024-01-02 03:04:05] [ID:t1] with fields\n");
  EXPECT_EQ(log->RetentionDays(), 15);
  EXPECT_EQ(log->CurrentDay(), "2024-01-02");
}

TEST(LoggerTest, EntryAtMapsLevels) {
  struct Case {
    int level;
    std::string prefix;  // "" means no line at all
  };
  const std::vector<Case> cases = {
      {0, "[错误] "}, {1, "[错误] "}, {2, "[错误] "}, {3, "[警告] "}, {4, "- "},
      {5, ""},       {6, "- "},      {-1, "[错误] "}, {42, "- "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ManualClock clock(LocalTime(2024, 1, 2, 3, 4, 5));
    auto log = Logger::NewLoggerWithDir(dir.str(), clock);
    log->EntryAt(c.level, {{"trace_id", "t"}}, "m {}", c.level);
    const std::string got = ReadFile(dir / "app-2024-01-02.log");
    if (c.prefix.empty()) {
      EXPECT_EQ(got, "") << c.level;
    } else {
      const std::string tag = c.prefix == "- " ? "" : c.prefix;
      EXPECT_EQ(got, fmt::format("[2024-01-02 03:04:05] {}[ID:t] m {}\n", tag, c.level)) << c.level;
    }
  }
}

TEST(LoggerTest, LinesAlsoGoToStandardErrorUntilClosed) {
  TempDir dir;
  ManualClock clock(LocalTime(2024, 1, 2, 3, 4, 5));
  auto log = Logger::NewLoggerWithDir(dir.str(), clock);
  CaptureStderr();
  log->Warn("to both");
  log->Close();
  log->Error("after close");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[2024-01-02 03:04:05] [警告] to both\n");
  EXPECT_EQ(ReadFile(dir / "app-2024-01-02.log"), "[2024-01-02 03:04:05] [警告] to both\n");

  // A later day still switches to that day's file.
  clock.Advance(std::chrono::hours(24));
  CaptureStderr();
  log->Info("next day");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[2024-01-03 03:04:05] next day\n");
  EXPECT_EQ(ReadFile(dir / "app-2024-01-03.log"), "[2024-01-03 03:04:05] next day\n");
}

TEST(LoggerTest, FolderThatCannotBeMadeFallsBackToStandardError) {
  TempDir dir;
  WriteFile(dir / "blocker", "a file where the folder should be");
  const std::string logs = (dir / "blocker" / "logs").string();
  ManualClock clock(LocalTime(2024, 1, 2, 3, 4, 5));
  CaptureStderr();
  auto log = Logger::NewLoggerWithDir(logs, clock);
  log->Info("still logged");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("level=error msg=\"Failed to create log directory: mkdir " + logs));
  EXPECT_THAT(err, HasSubstr("[2024-01-02 03:04:05] [错误] Failed to open log file, falling back to stderr: open " +
                             logs + "/app-2024-01-02.log: "));
  EXPECT_THAT(err, HasSubstr("[2024-01-02 03:04:05] still logged\n"));
}

TEST(LoggerTest, RotatesOnFirstWriteOfNewDayAndRunsMaintenance) {
  TempDir dir;
  ManualClock clock(LocalTime(2024, 1, 2, 23, 59, 59));
  auto log = Logger::NewLoggerWithDir(dir.str(), clock);
  log->Info("before midnight");

  // Old logs appear after the logger's own start-up maintenance.
  WriteFile(dir / "app-2023-12-26.log", "old\n");
  SetMtime(dir / "app-2023-12-26.log", LocalTime(2023, 12, 26, 12, 0, 0));  // more than 7 days before the switch
  WriteFile(dir / "crash-20231226.log", "trace\n");
  SetMtime(dir / "crash-20231226.log", LocalTime(2023, 12, 26, 12, 0, 0));
  WriteFile(dir / "app-2023-12-30.log", "recent\n");
  SetMtime(dir / "app-2023-12-30.log", LocalTime(2023, 12, 30, 12, 0, 0));
  WriteFile(dir / "notes.txt", "not a log\n");
  SetMtime(dir / "notes.txt", LocalTime(2023, 1, 1, 0, 0, 0));
  WriteFile(dir / "crash-empty.log", "");
  WriteFile(dir / "archive" / "purged.log", "x");
  SetMtime(dir / "archive" / "purged.log", LocalTime(2023, 10, 1, 0, 0, 0));  // more than 90 days before
  WriteFile(dir / "archive" / "kept.log", "x");
  SetMtime(dir / "archive" / "kept.log", LocalTime(2023, 11, 1, 0, 0, 0));

  clock.Advance(std::chrono::seconds(2));
  log->Info("after midnight");
  EXPECT_EQ(log->CurrentDay(), "2024-01-03");
  EXPECT_EQ(ReadFile(dir / "app-2024-01-02.log"), "[2024-01-02 23:59:59] before midnight\n");
  EXPECT_EQ(ReadFile(dir / "app-2024-01-03.log"), "[2024-01-03 00:00:01] after midnight\n");

  EXPECT_FALSE(fs::exists(dir / "app-2023-12-26.log"));
  EXPECT_EQ(ReadFile(dir / "archive" / "app-2023-12-26.log"), "old\n");
  EXPECT_TRUE(fs::exists(dir / "archive" / "crash-20231226.log"));
  EXPECT_TRUE(fs::exists(dir / "app-2023-12-30.log"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_FALSE(fs::exists(dir / "crash-empty.log"));
  EXPECT_FALSE(fs::exists(dir / "archive" / "purged.log"));
  EXPECT_TRUE(fs::exists(dir / "archive" / "kept.log"));

  // Entries made through WithFields skip the day check: they go to the current file.
  clock.Advance(std::chrono::hours(24));
  log->WithTraceID("x").Info("no check");
  EXPECT_EQ(log->CurrentDay(), "2024-01-03");
  EXPECT_THAT(ReadFile(dir / "app-2024-01-03.log"), HasSubstr("[2024-01-04 00:00:01] [ID:x] no check\n"));
  EXPECT_FALSE(fs::exists(dir / "app-2024-01-04.log"));
}

TEST(LoggerTest, ConcurrentWritersSwitchOnceAndLoseNoLine) {
  TempDir dir;
  ManualClock clock(LocalTime(2024, 1, 2, 23, 59, 59));
  auto log = Logger::NewLoggerWithDir(dir.str(), clock);
  clock.Advance(std::chrono::seconds(2));
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log->Infof("line {} {}", t, i);
      });
    }
  }
  EXPECT_EQ(ReadFile(dir / "app-2024-01-02.log"), "");
  const std::string day = ReadFile(dir / "app-2024-01-03.log");
  std::set<std::string> lines;
  for (const std::string& l : text::Split(day, "\n")) {
    if (!l.empty()) lines.insert(l);
  }
  EXPECT_EQ(lines.size(), size_t{kThreads * kLines});
  EXPECT_EQ(std::count(day.begin(), day.end(), '\n'), kThreads * kLines);
}

TEST(LoggerTest, DayFileThatCannotBeOpenedSendsTheDayToStandardError) {
  TempDir dir;
  ManualClock clock(LocalTime(2024, 1, 2, 12, 0, 0));
  auto log = Logger::NewLoggerWithDir(dir.str(), clock);
  fs::create_directory(dir / "app-2024-01-03.log");  // a folder in the way of tomorrow's file
  clock.Advance(std::chrono::hours(24));
  CaptureStderr();
  log->Info("first");
  log->Info("second");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[2024-01-03 12:00:00] [错误] Failed to open log file: open "));
  EXPECT_THAT(err, HasSubstr("[2024-01-03 12:00:00] first\n[2024-01-03 12:00:00] second\n"));
  EXPECT_EQ(log->CurrentDay(), "2024-01-03");
  EXPECT_THAT(ReadFile(dir / "app-2024-01-02.log"), Not(HasSubstr("first")));
}

TEST(RedactTest, SensitiveValues) {
  struct Case {
    std::string in, out;
  };
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::vector<Case> cases = {
      {"", ""},
      {"[Search] took 12ms for 3 results", "[Search] took 12ms for 3 results"},
      {"password=hunter22", "password=[****]"},
      {"login passwd: abcd", "login passwd: [****]"},
      {"api_key: abcd1234 next", "api_key: [****] next"},
      {"MY_API-KEY=abcd1234", "MY_API-KEY=[****]"},
      {"OPENAI_APIKEY = 'sk-123456'", "OPENAI_APIKEY = '[****]'"},
      {R"({"token":"abcdefgh","n":1})", R"({"token":"[****]","n":1})"},
      {"client-secret=xyz12345&next=1", "client-secret=[****]&next=1"},
      {"private_key: [abc]", "private_key: [abc]"},  // brackets end a value before it starts
      {"token=abc", "token=abc"},                    // three characters are left alone
      {"Authorization: Bearer abc.def.ghi", "Authorization: [****]"},
      {R"("authorization": "Bearer xyz123", "x": 1)", R"("authorization": "[****]", "x": 1)"},
      {"proxy_authorization=Basic dXNlcjpwYXNz; path=/", "proxy_authorization=[****]; path=/"},
      {"jwt " + jwt + " end", "jwt [JWT_****] end"},
      {"token=" + jwt, "token=[JWT_****]"},
      {"id 11010519491231002X ok", "id ************[IDCARD_****] ok"},
      {"id 110105194912310021", "id ************[IDCARD_****]"},
      {"n 1234567890123456789 long", "n 1234567890123456789 long"},  // 19 digits are not an id
      {"ab110105194912310021", "ab110105194912310021"},              // no word boundary before
      {"中文 password=密码很长很长 结束", "中文 password=[****] 结束"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSensitive(c.in), c.out) << c.in;
}

TEST(RedactTest, PathPairsAreTriedInOrderWithoutOverlap) {
  const PathRedactor r = PathRedactor::ForFolders("/Opt/Pelora", "/home/Ann");
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"open /Opt/Pelora/data/x.db", "open [安装目录]/data/x.db"},
      {"open /opt/pelora/data/x.db", "open [安装目录]/data/x.db"},
      {"/OPT/PELORA/x", "/OPT/PELORA/x"},  // other case forms stay
      {"/home/Ann/a and /home/ann/b", "[用户目录]/a and [用户目录]/b"},
      {"nothing here", "nothing here"},
      // A folder counts only where a path begins with it and the folder ends there.
      {"/tmp/x/home/Ann/data", "/tmp/x/home/Ann/data"},
      {"/home/Anna/a", "/home/Anna/a"},
      {"dir=/home/Ann,'/home/Ann/b' (/home/Ann)", "dir=[用户目录],'[用户目录]/b' ([用户目录])"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Redact(c.in), c.out) << c.in;

  const PathRedactor nested = PathRedactor::ForFolders("/home/ann/pelora", "/home/ann");
  EXPECT_EQ(nested.Redact("/home/ann/pelora/x and /home/ann/y"), "[安装目录]/x and [用户目录]/y");

  // With HOME=/root a data root below another folder's "root" stays as it is.
  const PathRedactor root_home = PathRedactor::ForFolders("", "/root");
  EXPECT_EQ(root_home.Redact("data root /tmp/x/root/data"), "data root /tmp/x/root/data");
  EXPECT_EQ(root_home.Redact("open /root/.cache and /root"), "open [用户目录]/.cache and [用户目录]");

  // The bare root is never a rule, and nothing is left with no folders.
  EXPECT_EQ(PathRedactor::ForFolders("", "/").Redact("/a/b"), "/a/b");
  EXPECT_TRUE(PathRedactor::ForFolders("", "/").pairs().empty());
}

TEST(RedactTest, LoggerRedactsMessagesAndFieldsWithTheProcessFolders) {
  const std::string home = platform::HomeDirectory();
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string install = paths::Dir(*exe);
  EXPECT_EQ(RedactPaths(install + "/tests.bin"), "[安装目录]/tests.bin");
  EXPECT_EQ(RedactPaths(text::ToLower(install) + "/x"), "[安装目录]/x");

  TempDir dir;
  ManualClock clock(LocalTime(2024, 1, 2, 3, 4, 5));
  auto log = Logger::NewLoggerWithDir(dir.str(), clock);
  std::string msg = "[Config] saved password=abcdefg";
  std::string want = "[2024-01-02 03:04:05] [ID:token=[****]] [Config] saved password=[****]";
  if (!home.empty() && home != "/" && install.find(home) != 0) {
    msg += " to " + home + "/cfg.json";
    want += " to [用户目录]/cfg.json";
  }
  log->WithTraceID("token=secret123").Info(msg);
  EXPECT_EQ(ReadFile(dir / "app-2024-01-02.log"), want + "\n");
}

TEST(LogMaintenanceTest, CleanEmptyCrashLogsDeletesOnlyEmptyCrashLogs) {
  TempDir dir;
  WriteFile(dir / "crash-1.log", "");
  WriteFile(dir / "crash-2.log", "x");
  WriteFile(dir / "crash-3.txt", "");
  WriteFile(dir / "app-2024-01-01.log", "");
  fs::create_directory(dir / "crash-dir.log");
  const std::string own = "crash-20260101-000000-" + std::to_string(::getpid()) + ".log";
  WriteFile(dir / own, "");
  CleanEmptyCrashLogs(dir.str());
  EXPECT_TRUE(fs::exists(dir / own)) << "this process's own crash log is still waiting for a report";
  EXPECT_FALSE(fs::exists(dir / "crash-1.log"));
  EXPECT_TRUE(fs::exists(dir / "crash-2.log"));
  EXPECT_TRUE(fs::exists(dir / "crash-3.txt"));
  EXPECT_TRUE(fs::exists(dir / "app-2024-01-01.log"));
  EXPECT_TRUE(fs::exists(dir / "crash-dir.log"));
  CleanEmptyCrashLogs((dir / "missing").string());  // a folder that cannot be listed is left alone
}

TEST(LogMaintenanceTest, ArchiveBoundariesAreInclusive) {
  TempDir dir;
  const WallTime now = LocalTime(2024, 3, 20, 10, 0, 0);
  WriteFile(dir / "app-exact.log", "x");
  SetMtime(dir / "app-exact.log", LocalTime(2024, 3, 13, 10, 0, 0));  // exactly 7 days: archived
  WriteFile(dir / "app-newer.log", "x");
  SetMtime(dir / "app-newer.log", LocalTime(2024, 3, 13, 10, 0, 1));
  WriteFile(dir / "archive" / "exact.txt", "x");
  SetMtime(dir / "archive" / "exact.txt", LocalTime(2023, 12, 21, 10, 0, 0));  // exactly 90 days: purged
  WriteFile(dir / "archive" / "newer.txt", "x");
  SetMtime(dir / "archive" / "newer.txt", LocalTime(2023, 12, 21, 10, 0, 1));
  ArchiveOldLogs(dir.str(), now);
  EXPECT_TRUE(fs::exists(dir / "archive" / "app-exact.log"));
  EXPECT_TRUE(fs::exists(dir / "app-newer.log"));
  EXPECT_FALSE(fs::exists(dir / "archive" / "exact.txt"));
  EXPECT_TRUE(fs::exists(dir / "archive" / "newer.txt"));
}

TEST(LogMaintenanceTest, ArchiveThatCannotBeMadeStopsThePass) {
  TempDir dir;
  WriteFile(dir / "archive", "a file in the way");
  WriteFile(dir / "app-old.log", "x");
  SetMtime(dir / "app-old.log", LocalTime(2020, 1, 1, 0, 0, 0));
  ArchiveOldLogs(dir.str(), LocalTime(2024, 1, 1, 0, 0, 0));
  EXPECT_TRUE(fs::exists(dir / "app-old.log"));
}

TEST(ParseLogLevelTest, Table) {
  struct Case {
    std::string line;
    std::optional<int> level;
  };
  const std::vector<Case> cases = {
      {"time=x level='Warning' msg=y", 3},
      {"level=trace msg=y", 5},
      {"level=debug", 5},
      {"a level=\"error\" b", 2},
      {"level=PANIC", 0},
      {"level=fatal\tmsg", 1},
      {"level=warn", 3},
      {"level=info", 4},
      {"level=verbose", std::nullopt},
      {"no level here", std::nullopt},
      {"level= info", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.line), c.level) << c.line;
}

TEST(LoggerHelpersTest, TimestampFilenameAndTraceIDs) {
  EXPECT_EQ(TimestampFilename(LocalTime(2024, 1, 2, 3, 4, 5) + std::chrono::milliseconds(7)), "20240102-030405.007");
  EXPECT_EQ(TimestampFilename(LocalTime(2024, 12, 31, 23, 59, 59) + std::chrono::microseconds(999999)),
            "20241231-235959.999");

  const std::string a = GenerateTraceID(), b = GenerateTraceID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  EXPECT_EQ(TraceIDFromContext(Context::Background()), "");
  Context ctx = ContextWithTraceID(Context::Background(), "abc");
  EXPECT_EQ(TraceIDFromContext(ctx), "abc");
  EXPECT_EQ(TraceIDFromContext(WithValue(ctx, "other", 1)), "abc");
}

TEST(LoggerHelpersTest, FallbackLoggerIsMadeOnceOverDotLogs) {
  TempDir dir;
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir.path());
  auto a = Logger::NewLogger();
  auto b = Logger::NewLogger();
  fs::current_path(cwd);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->Dir(), "./logs");
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  a->Close();
}

TEST(LoggerDeathTest, FatalLogsAndExitsWithOne) {
  TempDir dir;
  auto log = Logger::NewLoggerWithDir(dir.str());
  EXPECT_EXIT(log->Fatalf("[Kernel] cannot go on: {}", "disk"), ::testing::ExitedWithCode(1),
              "\\[错误\\] \\[Kernel\\] cannot go on: disk");
}

}  // namespace
}  // namespace pelora::foundation
