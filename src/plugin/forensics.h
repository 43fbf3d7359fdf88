// What the host keeps about a process plugin so that an unexpected death can be judged afterwards
// without the plugin's help: its memory every 10 s (the last 30 minutes), the last lines it wrote to
// standard error, and the crash report written from them into the plugin's "logs" folder
// ("crash-<id>-<YYYYMMDD-HHMMSS>-host.log") with a verdict on the exit code.
//
// Safe for concurrent use: the memory sampler and the standard-error reader add while the exit
// monitor writes a report.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

// The verdict on a plugin's exit. A death by a signal (`signal` > 0, told from the wait status) is
// named after the signal (SIGSEGV, SIGABRT, SIGKILL, ...); otherwise the verdict goes by the code's
// low 32 bits (0, and the Windows status codes the reports know), then by the whole code: -1
// "not caught", 1 to 255 the program's own exit code, anything else an unknown status.
std::string ExitCodeVerdict(int64_t code, int signal = 0);

struct MemSample {
  WallTime at;
  double rssMB = 0;   // resident set in MiB
  double peakMB = 0;  // peak resident set in MiB
};

class PluginForensics {
 public:
  struct Options {
    size_t max_samples = 180;       // 30 minutes at one sample per 10 s
    size_t max_tail = 80;           // standard-error lines kept
    Duration interval = seconds(10);  // printed in the report's memory head
    Duration report_spacing = seconds(5);  // a second report within this writes nothing
    size_t log_fallback_bytes = 4000;      // a report that cannot be written is logged cut to this
  };

  // `clock` gives the report's time and its spacing; it must outlive this object.
  PluginForensics(Clock& clock, Options options);
  PluginForensics(Clock& clock) : PluginForensics(clock, Options{}) {}

  // Empties samples and tail and forgets the last report (at every process start).
  void Reset();
  // Keeps the line, dropping the oldest beyond the limit.
  void RecordStderrLine(std::string line);
  // Adds a sample taken now, dropping the oldest beyond the limit.
  void AddSample(double rss_mb, double peak_mb);

  // The report's text, made at the clock's now.
  std::string BuildReport(const std::string& plugin_id, int64_t code, bool code_read, int signal,
                          const std::string& trigger) const;

  // Writes the report into "<plugins_root>/<id>/logs/" and logs where (error level). Nothing within
  // `report_spacing` of the last report since the last Reset. When the folder or the file cannot be
  // written, the report goes to the log instead, cut after `log_fallback_bytes` bytes followed by
  // "\n... (截断)". Answers the file written, nullopt when none was.
  std::optional<std::string> WriteCrashReport(const std::string& plugins_root, const std::string& plugin_id,
                                              int64_t code, bool code_read, int signal, const std::string& trigger,
                                              foundation::Logger* logger);

  size_t SampleCount() const;

 private:
  std::string buildLocked(WallTime now, const std::string& plugin_id, int64_t code, bool code_read, int signal,
                          const std::string& trigger) const REQUIRES(mu_);

  Clock& clock_;
  Options options_;
  mutable pelora::Mutex mu_;
  std::deque<MemSample> samples_ GUARDED_BY(mu_);
  std::deque<std::string> tail_ GUARDED_BY(mu_);
  std::optional<MonoTime> reported_at_ GUARDED_BY(mu_);
};

}  // namespace pelora::plugin
