/*
 * Checks the life of a process's crash log: opening it in a folder, sweeping empty leftovers
 * there, and removing it again if nothing was written. The open log is process-wide state, seen
 * through CrashLogPath, so a test that opens one in this process also calls RemoveCrashLogIfEmpty
 * before it ends. The death tests instead open the log in a child that dies, and the parent then
 * reads the report left on disk.
 */
#include "shell/crash_log.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::shell {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Throws if `dir` does not exist, so a child that never made the folder fails the test here. The
// order is that of the directory iteration, so callers check the count before taking the first
// entry.
std::vector<std::string> CrashFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("crash-") && name.ends_with(".log")) out.push_back(e.path().string());
  }
  return out;
}

TEST(CrashLogName, IsLocalTimeAndProcessId) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // Months count from 0, so 11 is December and appears as 12 in the name.
  tm.tm_mon = 11;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // Lets mktime decide whether daylight saving applies, so that 09:05:03 survives the round trip
  // through local time.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(CrashLogFileName(t, 4242), "crash-20261207-090503-4242.log");
}

TEST(CrashLog, EmptyLogIsRemovedAndASecondRemovalDoesNothing) {
  TempDir root;
  const fs::path logs = root / "logs";
  std::string path = OpenCrashLog(logs.string());
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), logs);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("crash-"));
  EXPECT_TRUE(fs::path(path).filename().string().ends_with("-" + std::to_string(::getpid()) + ".log"));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(CrashLogPath(), path);

  RemoveCrashLogIfEmpty();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(CrashLogPath(), "");
  // A file of that name appearing later is not the process's log any more.
  WriteFile(path, "");
  RemoveCrashLogIfEmpty();
  EXPECT_TRUE(fs::exists(path));
}

TEST(CrashLog, LogWithContentStaysAndASecondRemovalDoesNothing) {
  TempDir root;
  const fs::path logs = root / "logs";
  std::string path = OpenCrashLog(logs.string());
  ASSERT_FALSE(path.empty());
  {
    // The inner block closes this stream, which flushes the text; otherwise the removal below
    // could still find an empty file.
    std::ofstream out(path, std::ios::app);
    out << "fatal error: something\n";
  }
  RemoveCrashLogIfEmpty();
  EXPECT_TRUE(fs::exists(path));
  RemoveCrashLogIfEmpty();
  EXPECT_EQ(ReadFile(path), "fatal error: something\n");
}

TEST(CrashLog, OpeningCleansEmptyCrashLogsOnly) {
  TempDir root;
  const fs::path logs = root / "logs";
  // Only this entry may go: the next has content, the third lacks the crash- prefix, and the
  // fourth has a matching name but is a folder.
  WriteFile(logs / "crash-20250101-000000-1.log", "");
  WriteFile(logs / "crash-20250101-000000-2.log", "report");
  WriteFile(logs / "app-2025-01-01.log", "");
  fs::create_directories(logs / "crash-folder.log");
  std::string path = OpenCrashLog(logs.string());
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(logs / "crash-20250101-000000-1.log"));
  EXPECT_TRUE(fs::exists(logs / "crash-20250101-000000-2.log"));
  EXPECT_TRUE(fs::exists(logs / "app-2025-01-01.log"));
  EXPECT_TRUE(fs::exists(logs / "crash-folder.log"));
  // Drops the log opened above, so that no open log carries over into the next test.
  RemoveCrashLogIfEmpty();
}

TEST(CrashLog, FolderThatCannotBeCreatedGivesNoLog) {
  TempDir root;
  // A regular file takes the folder's name, so opening must report failure by an empty path and
  // leave the file as it was.
  WriteFile(root / "logs", "a file in the way");
  EXPECT_EQ(OpenCrashLog((root / "logs").string()), "");
  EXPECT_EQ(CrashLogPath(), "");
  RemoveCrashLogIfEmpty();  // nothing open: nothing happens
  EXPECT_EQ(ReadFile(root / "logs"), "a file in the way");
}

// The crash output of a process that dies reaches its log, which stays.
TEST(CrashLogDeathTest, UnhandledExceptionIsReported) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's folder
  TempDir root;
  const fs::path logs = root / "logs";
  EXPECT_EXIT(
      {
        OpenCrashLog(logs.string());
        try {
          throw std::runtime_error("disk on fire");
        } catch (...) {
          // Called inside the handler, while the exception is still the current one, so its type
          // and message can reach the report.
          std::terminate();  // as when an exception leaves a thread or a noexcept function
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto files = CrashFiles(logs);
  ASSERT_EQ(files.size(), 1u);
  const std::string report = ReadFile(files[0]);
  EXPECT_NE(report.find("fatal error: unhandled exception of type std::runtime_error: disk on fire"), std::string::npos)
      << report;
  // std::terminate ends in abort, so the same report also names the signal.
  EXPECT_NE(report.find("SIGABRT"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:"), std::string::npos) << report;
}

TEST(CrashLogDeathTest, FatalSignalIsReported) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's folder
  TempDir root;
  const fs::path logs = root / "logs";
  EXPECT_EXIT(
      {
        OpenCrashLog(logs.string());
        ::raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), "");
  auto files = CrashFiles(logs);
  ASSERT_EQ(files.size(), 1u);
  const std::string report = ReadFile(files[0]);
  EXPECT_NE(report.find("fatal error: SIGFPE (signal 8)"), std::string::npos) << report;
}

}  // namespace
}  // namespace pelora::shell
