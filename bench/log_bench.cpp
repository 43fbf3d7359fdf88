// Log lines per second through a real logger (day file plus standard error, redaction on), with one
// and with four writing threads. Standard error is sent to /dev/null, as for a program started from
// the desktop, so that a terminal does not set the pace; a last run sends it to a file (as the
// crash-output set-up does), which costs a second write per line. Logging must never be what slows
// indexing down.
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/log/logger.h"

namespace {

using pelora::foundation::Logger;

// A realistic mix: most lines carry paths and figures, one in four a credential-like value.
void LogOne(Logger& log, int i) {
  switch (i & 3) {
    case 0:
      log.Infof("[Search] query \"季度报告 {}\" returned {} results in {}ms", i, i % 50, i % 300);
      break;
    case 1:
      log.Infof("[Index] indexed /data/users/文档/项目/report-{}.docx size={} batch={}", i, i * 37, i / 1000);
      break;
    case 2:
      log.Warnf("[Plugin] vector.search answered with token=abcdef{:08x} after {}ms", i, i % 900);
      break;
    default:
      log.Infof("[Kernel] Chunk ingest channel started (topic=vector:chunks) seq={}", i);
      break;
  }
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Lines per second of the writing thread's own processor time (user and system): the figure a
// loaded machine does not blur, since time spent waiting for a processor is not counted.
double RunCpu(Logger& log, int lines) {
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < lines; ++i) LogOne(log, i);
  return lines / (ThreadCpuSeconds() - start);
}

double Run(Logger& log, int threads, int lines_per_thread) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&log, t, lines_per_thread] {
        for (int i = 0; i < lines_per_thread; ++i) LogOne(log, t * lines_per_thread + i);
      });
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return threads * lines_per_thread / secs;
}

double RedactOnly(int n) {
  const std::string lines[] = {
      "[Search] query \"季度报告 17\" returned 12 results in 35ms",
      "[Index] indexed /data/users/文档/项目/report-17.docx size=629 batch=0",
      "[Plugin] vector.search answered with token=abcdef00000011 after 17ms",
      "[Kernel] Chunk ingest channel started (topic=vector:chunks) seq=17",
  };
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sink += pelora::foundation::RedactLogText(lines[i & 3]).size();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink == 0) std::puts("");
  return n / secs;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("pelora-log-bench-{}", ::getpid());
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);

  double one = 0, four = 0, one_to_file = 0, one_cpu = 0;
  {
    auto log = Logger::NewLoggerWithDir(dir.string());
    Run(*log, 1, 20000);  // warm-up: regular expressions compiled, file open, caches hot
    one = Run(*log, 1, 400000);
    four = Run(*log, 4, 200000);
    one_cpu = RunCpu(*log, 200000);

    const std::string err_file = (dir / "stderr.txt").string();
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err_fd, STDERR_FILENO);
    pelora::foundation::RecheckStandardError();
    one_to_file = Run(*log, 1, 200000);
    ::close(err_fd);
    log->Close();
  }
  const double redact = RedactOnly(1000000);

  ::dup2(saved_stderr, STDERR_FILENO);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  fmt::print("log_lines_per_sec_1_thread: {:.0f} lines/s\n", one);
  fmt::print("log_lines_per_cpu_sec_1_thread: {:.0f} lines/s\n", one_cpu);
  fmt::print("log_lines_per_sec_4_threads: {:.0f} lines/s\n", four);
  fmt::print("log_lines_per_sec_1_thread_stderr_to_file: {:.0f} lines/s\n", one_to_file);
  fmt::print("log_redaction_per_sec_1_thread: {:.0f} lines/s\n", redact);
  return 0;
}
