/*
 * Keeps a bounded memory history and stderr tail for one plugin process and turns them into a
 * readable death report. RecordStderrLine and AddSample fill two queues; buildLocked reads both
 * under the same mutex, so a report is one consistent snapshot. BuildReport hands back the text,
 * while WriteCrashReport adds the spacing check, the file and the log fallback. Reset has to run
 * between two processes, or the second one's report would mix in the first one's samples and
 * lines.
 */
#include "plugin/forensics.h"

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/log/logger.h"
#include "runtime/format.h"

namespace pelora::plugin {
namespace {

std::string SignalVerdict(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV 内存访问冲突（信号 11：原生层越界或非法指针访问）";
    case SIGABRT:
      return "SIGABRT 进程主动中止（信号 6：断言失败或运行时致命错误）";
    case SIGKILL:
      return "SIGKILL 被强制终止（信号 9：常见于内存耗尽被 OOM killer 杀死，请结合内存曲线判断）";
    case SIGBUS:
      return "SIGBUS 总线错误（信号 7：映射文件被截断或未对齐访问）";
    case SIGFPE:
      return "SIGFPE 算术异常（信号 8：如整数除以零）";
    case SIGILL:
      return "SIGILL 非法指令（信号 4：二进制与处理器不兼容或代码损坏）";
    case SIGTERM:
      return "SIGTERM 被外部要求终止（信号 15）";
    default: {
      // sigabbrev_np gives the name without its "SIG" prefix, and null for a number it does not
      // know: SIGHUP prints as "SIGHUP", an unknown number as "SIG?".
      const char* abbrev = ::sigabbrev_np(signal);
      return fmt::format("SIG{} 被信号终止（信号 {}）", abbrev ? abbrev : "?", signal);
    }
  }
}

std::string LocalTime(WallTime t, const char* format) { return format::FormatLocal(t, format); }

std::string LocalTimeMillis(WallTime t) {
  // Takes the milliseconds out of the whole count since the epoch, as the format call works to the
  // second: 1700000000042 ms ends in ".042".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{}.{:03}", LocalTime(t, "%Y-%m-%d %H:%M:%S"), ms);
}

}  // namespace

std::string ExitCodeVerdict(int64_t code, int signal) {
  if (signal > 0) return SignalVerdict(signal);
  // Cutting to 32 bits lets a sign-extended code match its case: -1073741819 and 3221225477 both
  // become 0xC0000005.
  const uint32_t low = static_cast<uint32_t>(code);
  switch (low) {
    case 0:
      return "正常退出 (exit 0)";
    case 0x40000015:
      return "STATUS_FATAL_APP_EXIT 应用主动致命退出";
    case 0xC0000005:
      return "ACCESS_VIOLATION 内存访问冲突（原生层或跨语言调用边界的越界访问所致，并非插件自身语言运行时内的错误）";
    case 0xC0000017:
      return "STATUS_NO_MEMORY 页面文件/虚拟内存不足（OOM 直接证据）";
    case 0xC00000FD:
      return "STACK_OVERFLOW 栈溢出（递归失控或深递归）";
    case 0xC0000142:
      return "DLL_INITIALIZATION_FAILED DLL 初始化失败（依赖损坏/被杀软拦截）";
    case 0xC0000409:
      return "STACK_BUFFER_OVERRUN/FAIL_FAST 原生缓冲保护触发";
    default:
      break;
  }
  // -1 has the low bits 0xFFFFFFFF, which no case above takes, so it is told apart here by the
  // whole value.
  if (code == -1) return "退出码未捕获（进程句柄已释放或 Wait 尚未返回）";
  if (code >= 1 && code <= 255) {
    return fmt::format(
        "应用退出码 {}（插件程序自行选择的退出码；2 通常表示插件语言运行时的致命错误，是否因内存不足而死需结合 stderr "
        "尾部判断）",
        code);
  }
  return fmt::format("NTSTATUS 0x{:08X}（未收录，需查 Windows SDK）", low);
}

PluginForensics::PluginForensics(Clock& clock, Options options) : clock_(clock), options_(options) {}

void PluginForensics::Reset() {
  pelora::MutexLock lk(mu_);
  samples_.clear();
  tail_.clear();
  // Without this, a new process that dies within `report_spacing` of the last report would leave
  // none.
  reported_at_.reset();
}

void PluginForensics::RecordStderrLine(std::string line) {
  pelora::MutexLock lk(mu_);
  // Added first and trimmed after, so a limit of 0 keeps nothing.
  tail_.push_back(std::move(line));
  while (tail_.size() > options_.max_tail) tail_.pop_front();
}

void PluginForensics::AddSample(double rss_mb, double peak_mb) {
  pelora::MutexLock lk(mu_);
  samples_.push_back({clock_.Now(), rss_mb, peak_mb});
  while (samples_.size() > options_.max_samples) samples_.pop_front();
}

size_t PluginForensics::SampleCount() const {
  pelora::MutexLock lk(mu_);
  return samples_.size();
}

// Leaves `reported_at_` alone, so asking for the text never holds back a later WriteCrashReport.
std::string PluginForensics::BuildReport(const std::string& plugin_id, int64_t code, bool code_read, int signal,
                                         const std::string& trigger) const {
  pelora::MutexLock lk(mu_);
  return buildLocked(clock_.Now(), plugin_id, code, code_read, signal, trigger);
}

// `now` comes from the caller so that the time in the text and the time in the crash file's name
// are the same instant.
std::string PluginForensics::buildLocked(WallTime now, const std::string& plugin_id, int64_t code, bool code_read,
                                         int signal, const std::string& trigger) const {
  std::string out = fmt::format(
      "=== 插件进程死亡取证报告 (主进程侧合成 v0.2.25) ===\n时间: {}\n插件: {} | 触发源: {}\n", LocalTimeMillis(now),
      plugin_id, trigger);
  // When the code was not read, `signal` is left out of the report too.
  if (code_read) {
    out += fmt::format("退出码: {} (0x{:08X}) → {}\n", code, static_cast<uint32_t>(code), ExitCodeVerdict(code, signal));
  } else {
    out += "退出码: 未知（Wait 尚未返回，monitorProcess 日志稍后补记）\n";
  }
  out += fmt::format("\n--- 内存采样曲线 ({} 点, 每 {} 采样) ---\n", samples_.size(),
                     format::FormatDuration(options_.interval));
  if (samples_.empty()) {
    out += "(无采样：进程存活不足 10s 或采样协程未启动)\n";
  } else {
    // Prints the newest 24 samples at most: with 30 kept, `first` is 6 and rows 6 to 29 appear.
    // The size test keeps the unsigned subtraction from wrapping. The summary below still spans
    // the whole queue.
    const size_t first = samples_.size() > 24 ? samples_.size() - 24 : 0;
    for (size_t i = first; i < samples_.size(); ++i) {
      const MemSample& s = samples_[i];
      out += fmt::format("  {}  RSS {:.1f} MB (峰值 {:.1f} MB)\n", LocalTime(s.at, "%H:%M:%S"), s.rssMB, s.peakMB);
    }
    const MemSample& a = samples_.front();
    const MemSample& b = samples_.back();
    const double span = std::chrono::duration<double>(b.at - a.at).count();
    // A minute or less is too short for a trend; at one sample per 10 s the summary first appears
    // with the eighth sample (70 s). The test also keeps the division below away from zero.
    if (span > 60) {
      const double change = b.rssMB - a.rssMB;
      const double rate = change / span * 60;
      // The fast verdict needs both a large rise and a steep one: 100 to 400 MB in 120 s is +300
      // MB at 150 MB/min. A rise of 60 MB in 600 s is only "明显上升", and falling memory counts as
      // "平稳".
      const char* trend = change > 200 && rate > 5 ? "持续快速攀升（疑似内存泄漏/缓冲堆积）"
                          : change > 50            ? "明显上升"
                                                   : "平稳";
      out += fmt::format("曲线概要: {:.1f}MB → {:.1f}MB ({:.0f}s, {:+.1f}MB, {:+.1f}MB/min) → {}\n", a.rssMB, b.rssMB,
                         span, change, rate, trend);
    }
  }
  out += fmt::format("\n--- stderr 尾部 (最近 {} 行) ---\n", tail_.size());
  if (tail_.empty()) {
    out += "(空：进程无任何 stderr 输出——若退出码为 NTSTATUS 类，多为原生层直接死亡)\n";
  } else {
    for (const auto& line : tail_) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::optional<std::string> PluginForensics::WriteCrashReport(const std::string& plugins_root,
                                                             const std::string& plugin_id, int64_t code,
                                                             bool code_read, int signal, const std::string& trigger,
                                                             foundation::Logger* logger) {
  // Held through the file write, so of two racing callers the second sees the first one's
  // `reported_at_`; samples and stderr lines wait meanwhile.
  pelora::MutexLock lk(mu_);
  const MonoTime mono = clock_.Monotonic();
  if (reported_at_ && mono - *reported_at_ < options_.report_spacing) return std::nullopt;
  // Set before the write is tried, so a failed write uses up the spacing as well. With 5 s, a
  // report at 100 s blocks one at 104 s but not one at 105 s.
  reported_at_ = mono;
  const WallTime now = clock_.Now();
  const std::string text = buildLocked(now, plugin_id, code, code_read, signal, trigger);
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(plugins_root) / plugin_id / "logs";
  const fs::path file = dir / fmt::format("crash-{}-{}-host.log", plugin_id, LocalTime(now, "%Y%m%d-%H%M%S"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  bool written = false;
  if (!ec) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in good(). A file that could not be
    // opened fails the same test.
    out.close();
    written = out.good();
  }
  if (written) {
    if (logger) logger->Errorf("[RemotePlugin] 插件 {} 死亡取证报告已生成: {}", plugin_id, file.string());
    return file.string();
  }
  if (logger) {
    std::string shown = text;
    // The limit applies to the report alone: 5000 bytes with a limit of 4000 logs the first 4000
    // plus the marker.
    if (shown.size() > options_.log_fallback_bytes) {
      shown.resize(options_.log_fallback_bytes);
      shown += "\n... (截断)";
    }
    logger->Errorf("[RemotePlugin] 插件 {} 死亡取证报告写盘失败，内容如下:\n{}", plugin_id, shown);
  }
  return std::nullopt;
}

}  // namespace pelora::plugin
