/*
 * Checks the text report put together when a plugin process dies: its header, the verdict on the
 * exit code, the memory curve and the tail of stderr. A manual clock drives everything, so sample
 * times, file names and the spacing between reports are exact. Tests feed samples or stderr lines
 * in, build a report and compare its text. The last two tests go through the writing path, once to
 * a file and once to the log when the file cannot be made.
 */
#include "plugin/forensics.h"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "support/temp_dir.h"

namespace pelora::plugin {
namespace {

using testing::ReadFile;

// Each search resumes behind the previous match, so overlapping matches are not counted. `what`
// must not be empty, or the search would never move on.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ForensicsTest : public ::testing::Test {
 protected:
  // Samples every 10 s on the manual clock, the working set moving linearly from `from` to `to`.
  void Samples(int n, double from, double to) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(seconds(10));
      // The first sample is `from` and the last is exactly `to`: with 61 samples from 300 to 560,
      // i runs to 60 and 260 * 60 / 60 is added. The maximum with 1 avoids dividing by zero for a
      // single sample. The peak stays at 900.
      f_.AddSample(from + (to - from) * i / std::max(1, n - 1), 900);
    }
  }
  std::string Report(int64_t code = 2, int signal = 0) { return f_.BuildReport("vector", code, true, signal, "t"); }

  ManualClock clock_;
  // Built from the clock, so it must be declared after it.
  PluginForensics f_{clock_};
};

TEST_F(ForensicsTest, HeadAndEmptySectionsOfAPluginThatDiedEarly) {
  // Five seconds is less than one sampling interval, so both the curve and the tail are empty and
  // the report says so in words.
  clock_.Advance(seconds(5));
  const std::string r = f_.BuildReport("vector", 2, true, 0, "monitorProcess: unexpected exit");
  const WallTime now = clock_.Now();
  EXPECT_EQ(r, "=== 插件进程死亡取证报告 (主进程侧合成 v0.2.25) ===\n时间: " +
                   format::FormatLocal(now, "%Y-%m-%d %H:%M:%S") +
                   ".000\n插件: vector | 触发源: monitorProcess: unexpected exit\n"
                   "退出码: 2 (0x00000002) → " + ExitCodeVerdict(2) + "\n"
                   "\n--- 内存采样曲线 (0 点, 每 10s 采样) ---\n(无采样：进程存活不足 10s 或采样协程未启动)\n"
                   "\n--- stderr 尾部 (最近 0 行) ---\n(空：进程无任何 stderr 输出——若退出码为 NTSTATUS 类，多为原生层直接死亡)\n");
  // The third argument tells whether the exit code is known. When it is false the report says
  // "unknown" and the -1 is not shown as a code.
  EXPECT_NE(f_.BuildReport("vector", -1, false, 0, "t").find("退出码: 未知（Wait 尚未返回，monitorProcess 日志稍后补记）\n"),
            std::string::npos);
}

TEST_F(ForensicsTest, FortyMinutesKeepHalfAnHourAndPrintTheLast24) {
  // 240 samples cover 40 minutes, of which the newest 180 are kept. From the first to the last of
  // these there are 179 steps of 10 s, hence the 1790 s in the summary.
  Samples(240, 300, 300);
  const std::string r = Report();
  EXPECT_NE(r.find("(180 点, 每 10s 采样)"), std::string::npos);
  EXPECT_EQ(Count(r, "  RSS 300.0 MB (峰值 900.0 MB)\n"), 24u);
  EXPECT_NE(r.find("曲线概要: 300.0MB → 300.0MB (1790s, +0.0MB, +0.0MB/min) → 平稳\n"), std::string::npos);
}

TEST_F(ForensicsTest, Trends) {
  // The rate is the change divided by the minutes covered: 260 MB over 600 s is 26.0 MB/min and
  // counts as a fast climb, while 8.0 is a clear rise. A fall of the same size is called steady.
  // Seven samples span just 60 s.
  struct Case {
    int samples;
    double from, to;
    std::string summary;  // "" for none
  } cases[] = {
      // 61 samples 10 s apart span 600 s.
      {61, 300, 560, "曲线概要: 300.0MB → 560.0MB (600s, +260.0MB, +26.0MB/min) → 持续快速攀升（疑似内存泄漏/缓冲堆积）\n"},
      {61, 300, 380, "曲线概要: 300.0MB → 380.0MB (600s, +80.0MB, +8.0MB/min) → 明显上升\n"},
      {61, 380, 300, "曲线概要: 380.0MB → 300.0MB (600s, -80.0MB, -8.0MB/min) → 平稳\n"},
      // 60 s or less: no summary.
      {7, 300, 900, ""},
  };
  for (const auto& c : cases) {
    // The cases share one object, so the samples of the previous case have to be dropped first.
    f_.Reset();
    Samples(c.samples, c.from, c.to);
    const std::string r = Report();
    if (c.summary.empty()) {
      EXPECT_EQ(r.find("曲线概要"), std::string::npos) << r;
    } else {
      EXPECT_NE(r.find(c.summary), std::string::npos) << r;
    }
  }
}

TEST_F(ForensicsTest, Verdicts) {
  // 3221225477 is 0xC0000005 in decimal; the value needs more than 31 bits, which is why codes are
  // passed as 64-bit integers.
  EXPECT_NE(Report(3221225477).find("退出码: 3221225477 (0xC0000005) → ACCESS_VIOLATION 内存访问冲突（"), std::string::npos);
  EXPECT_EQ(ExitCodeVerdict(0), "正常退出 (exit 0)");
  EXPECT_EQ(ExitCodeVerdict(0xC0000017), "STATUS_NO_MEMORY 页面文件/虚拟内存不足（OOM 直接证据）");
  EXPECT_EQ(ExitCodeVerdict(-1), "退出码未捕获（进程句柄已释放或 Wait 尚未返回）");
  EXPECT_EQ(ExitCodeVerdict(2).rfind("应用退出码 2（", 0), 0u);
  EXPECT_EQ(ExitCodeVerdict(0x12345678), "NTSTATUS 0x12345678（未收录，需查 Windows SDK）");
  // Deaths by signal are told from the wait status, not from the code.
  EXPECT_NE(Report(139, SIGSEGV).find("退出码: 139 (0x0000008B) → SIGSEGV"), std::string::npos);
  EXPECT_EQ(ExitCodeVerdict(134, SIGABRT).rfind("SIGABRT", 0), 0u);
  EXPECT_NE(ExitCodeVerdict(137, SIGKILL).find("OOM"), std::string::npos);
  // The signal wins over the code: 143 would be 128 + 15, SIGTERM, but the verdict names the
  // signal that was passed.
  EXPECT_EQ(ExitCodeVerdict(143, SIGUSR1).rfind("SIGUSR1", 0), 0u);
}

TEST_F(ForensicsTest, TailKeepsTheLast80Lines) {
  for (int i = 0; i < 100; ++i) f_.RecordStderrLine("line " + std::to_string(i));
  const std::string r = Report();
  EXPECT_NE(r.find("(最近 80 行) ---\nline 20\n"), std::string::npos);
  EXPECT_EQ(r.find("line 19\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 8), "line 99\n");
}

TEST_F(ForensicsTest, ReportsAreSpacedUntilTheNextStart) {
  testing::TempDir tmp;
  auto logger = foundation::Logger::NewLoggerWithDir((tmp / "logs").string(), clock_);
  const std::string root = (tmp / "plugins").string();
  auto first = f_.WriteCrashReport(root, "vector", 2, true, 0, "t", logger.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::path(*first).filename().string(),
            "crash-vector-" + format::FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S") + "-host.log");
  // The manual clock has not moved since the write, so building the report again gives the same
  // time and the same bytes.
  EXPECT_EQ(ReadFile(*first), f_.BuildReport("vector", 2, true, 0, "t"));
  clock_.Advance(seconds(4));
  // Four seconds after the first report a second one is held back. `Reset`, as on a new start,
  // lifts the wait at once, and five seconds later a report is allowed without it.
  EXPECT_FALSE(f_.WriteCrashReport(root, "vector", 2, true, 0, "t", logger.get()));
  f_.Reset();
  EXPECT_TRUE(f_.WriteCrashReport(root, "vector", 2, true, 0, "t", logger.get()));
  clock_.Advance(seconds(5));
  EXPECT_TRUE(f_.WriteCrashReport(root, "vector", 2, true, 0, "t", logger.get()));
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) logs += ReadFile(e.path());
  EXPECT_NE(logs.find("[错误] [RemotePlugin] 插件 vector 死亡取证报告已生成: " + *first), std::string::npos);
}

TEST_F(ForensicsTest, AReportThatCannotBeWrittenGoesToTheLogCut) {
  testing::TempDir tmp;
  auto logger = foundation::Logger::NewLoggerWithDir((tmp / "logs").string(), clock_);
  // A regular file takes the folder's place, so no folder for reports can be created below it.
  testing::WriteFile(tmp / "plugins", "a file where the folder should be");
  // Eighty lines of 101 bytes, line break included, make over 8000 bytes, so the report is sure to
  // exceed the 4000 that the log takes.
  for (int i = 0; i < 80; ++i) f_.RecordStderrLine(std::string(100, 'a' + i % 26));
  const std::string full = f_.BuildReport("vector", 1, true, 0, "t");
  ASSERT_GT(full.size(), 4000u);
  EXPECT_FALSE(f_.WriteCrashReport((tmp / "plugins").string(), "vector", 1, true, 0, "t", logger.get()));
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) logs += ReadFile(e.path());
  EXPECT_NE(logs.find("[错误] [RemotePlugin] 插件 vector 死亡取证报告写盘失败，内容如下:\n" + full.substr(0, 4000) +
                      "\n... (截断)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace pelora::plugin
