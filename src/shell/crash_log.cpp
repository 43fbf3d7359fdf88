#include "shell/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>
#include <fmt/format.h>

#include "foundation/log/logger.h"

namespace pelora::shell {
namespace {

// The descriptor the handlers write to; -1 when there is none. Read from signal handlers, so a plain
// lock-free atomic.
std::atomic<int> g_fd{-1};
std::mutex g_mu;            // OpenCrashLog / RemoveCrashLogIfEmpty
std::string g_path;         // guarded by g_mu
bool g_handlers_installed = false;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Async-signal-safe writing: no allocation, no locks.
void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void WriteStr(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

void WriteInt(int fd, long v) {
  char buf[24];
  int i = sizeof(buf);
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (neg) buf[--i] = '-';
  WriteAll(fd, buf + i, sizeof(buf) - static_cast<size_t>(i));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

void WriteBacktrace(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  WriteStr(fd, "backtrace:\n");
  ::backtrace_symbols_fd(frames, n, fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  int fd = g_fd.load();
  if (fd >= 0) {
    WriteStr(fd, "fatal error: ");
    WriteStr(fd, SignalName(sig));
    WriteStr(fd, " (signal ");
    WriteInt(fd, sig);
    WriteStr(fd, ")");
    if (info && (sig == SIGSEGV || sig == SIGBUS)) {
      WriteStr(fd, " at address 0x");
      char hex[2 * sizeof(void*) + 1];
      auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
      for (int i = static_cast<int>(sizeof(hex)) - 2; i >= 0; --i) {
        hex[i] = "0123456789abcdef"[addr & 0xF];
        addr >>= 4;
      }
      hex[sizeof(hex) - 1] = '\0';
      WriteStr(fd, hex);
    }
    WriteStr(fd, "\nthread ");
    WriteInt(fd, static_cast<long>(::gettid()));
    WriteStr(fd, " of process ");
    WriteInt(fd, static_cast<long>(::getpid()));
    WriteStr(fd, "\n");
    WriteBacktrace(fd);
    ::fsync(fd);
  }
  // The default action ends the process as the failure would have (core dump included).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void OnTerminate() {
  int fd = g_fd.load();
  if (fd >= 0) {
    WriteStr(fd, "fatal error: unhandled exception");
    if (std::exception_ptr ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        WriteStr(fd, " of type ");
        int status = 0;
        const char* mangled = typeid(e).name();
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        WriteStr(fd, status == 0 && demangled ? demangled : mangled);
        std::free(demangled);
        WriteStr(fd, ": ");
        WriteStr(fd, e.what());
      } catch (...) {
        WriteStr(fd, " of unknown type");
      }
    } else {
      WriteStr(fd, " (std::terminate called without an active exception)");
    }
    WriteStr(fd, "\n");
    WriteBacktrace(fd);
  }
  // abort() reaches the SIGABRT handler, which notes the signal and ends the process.
  std::abort();
}

void InstallHandlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  std::set_terminate(OnTerminate);
  // Load the unwinder now: backtrace() allocates on its first call, which must not happen inside a
  // signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK: a stack overflow can still be reported when an alternate stack exists.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

std::string CrashLogFileName(WallTime now, int pid) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("crash-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}.log", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, pid);
}

std::string OpenCrashLog(const std::string& logs_dir) {
  std::lock_guard lock(g_mu);
  if (g_fd.load() >= 0 && !g_path.empty()) return g_path;
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return "";
  foundation::CleanEmptyCrashLogs(logs_dir);
  std::string path =
      (std::filesystem::path(logs_dir) / CrashLogFileName(std::chrono::system_clock::now(), ::getpid())).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return "";
  g_path = path;
  if (int old = g_fd.exchange(fd); old >= 0) ::close(old);
  InstallHandlers();
  return path;
}

std::string CrashLogPath() {
  std::lock_guard lock(g_mu);
  return g_path;
}

void RemoveCrashLogIfEmpty() {
  std::lock_guard lock(g_mu);
  if (g_path.empty()) return;
  int fd = g_fd.load();
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == 0) {
    g_fd.store(-1);
    ::close(fd);
    ::unlink(g_path.c_str());
  }
  // A log that holds a report keeps its descriptor so that a later failure is added to it.
  g_path.clear();
}

}  // namespace pelora::shell
