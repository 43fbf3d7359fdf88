#include "foundation/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include "runtime/format.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"

namespace pelora::foundation {
namespace {

// Where lines go.
enum class Output : int { kNowhere, kStderr, kFileAndStderr };

int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// True when standard error is /dev/null (as for a program started from a desktop menu), checked
// again each second of real time so that a later redirection is seen. Writing each line there would
// cost a system call that does nothing.
std::atomic<int64_t> stderr_checked_at{-1};  // monotonic milliseconds; -1: never
std::atomic<bool> stderr_is_null{false};

bool StderrIsNull() {
  auto& checked_at = stderr_checked_at;
  auto& is_null = stderr_is_null;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const int64_t now_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  int64_t last = checked_at.load(std::memory_order_relaxed);
  if ((last < 0 || now_ms - last >= 1000) && checked_at.compare_exchange_strong(last, now_ms)) {
    struct stat err {}, null {};
    is_null.store(::fstat(STDERR_FILENO, &err) == 0 && S_ISCHR(err.st_mode) && ::stat("/dev/null", &null) == 0 &&
                  err.st_rdev == null.st_rdev);
  }
  return is_null.load(std::memory_order_relaxed);
}

// "YYYY-MM-DD HH:MM:SS" of the local time, cached per thread for the current second: a busy
// logger writes many lines a second and the time-zone conversion is the costly part.
std::string_view LocalStamp(int64_t sec) {
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (sec != cached_sec) {
    const time_t t = static_cast<time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    cached_len = std::strftime(cached, sizeof(cached), "%Y-%m-%d %H:%M:%S", &tm);
    cached_sec = sec;
  }
  return std::string_view(cached, cached_len);
}

// [begin, end) in Unix seconds of the local calendar day that holds `t`; {0, 0} when the local
// midnights cannot be computed (every write then compares dates).
std::pair<int64_t, int64_t> LocalDayRange(WallTime t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {0, 0};
  std::tm begin{};
  begin.tm_year = tm.tm_year;
  begin.tm_mon = tm.tm_mon;
  begin.tm_mday = tm.tm_mday;
  begin.tm_isdst = -1;
  std::tm end = begin;
  end.tm_mday += 1;
  const time_t b = mktime(&begin);
  const time_t e = mktime(&end);
  if (b == -1 || e == -1 || e <= b) return {0, 0};
  return {b, e};
}

// The line of a logger that could not even be set up: the plain text form of the structured logger.
void PlainErrorLine(Clock& clock, const std::string& msg) {
  std::string line = fmt::format("time=\"{}\" level=error msg={}\n", format::FormatRFC3339Local(clock.Now()),
                                 format::Quote(msg));
  WriteAll(STDERR_FILENO, line);
}

Level LevelOfNumber(int level) {
  if (level <= 2) return Level::kError;
  if (level == 3) return Level::kWarning;
  if (level == 5) return Level::kDebug;
  return Level::kInfo;
}

}  // namespace

void RecheckStandardError() { stderr_checked_at.store(-1); }

struct Logger::Impl {
  std::string dir;
  int64_t retention_days = 0;
  Clock* clock = nullptr;

  // The day switch: the date of the current file and its range, under rotate_mu. The range is
  // also kept in atomics so that a write inside the current day takes no lock to know it.
  pelora::Mutex rotate_mu;
  std::string current_day GUARDED_BY(rotate_mu);
  std::atomic<int64_t> day_begin{0};
  std::atomic<int64_t> day_end{0};

  // The output: the file and the mode, under out_mu; one line is written whole under it.
  pelora::Mutex out_mu;
  int fd GUARDED_BY(out_mu) = -1;
  std::atomic<int> output{static_cast<int>(Output::kNowhere)};

  void SetRange(WallTime now) {
    auto [b, e] = LocalDayRange(now);
    day_begin.store(b, std::memory_order_release);
    day_end.store(e, std::memory_order_release);
  }

  std::string DayFilePath() const REQUIRES(rotate_mu) { return paths::Join(dir, "app-" + current_day + ".log"); }
};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logger::~Logger() {
  pelora::MutexLock lk(impl_->out_mu);
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::shared_ptr<Logger> Logger::NewLoggerWithDirAndRetention(const std::string& dir, int64_t retention_days,
                                                              Clock& clock) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->retention_days = retention_days;
  impl->clock = &clock;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) PlainErrorLine(clock, fmt::format("Failed to create log directory: mkdir {}: {}", dir, ec.message()));

  std::shared_ptr<Logger> logger(new Logger(std::move(impl)));
  Impl& m = *logger->impl_;
  const WallTime now = clock.Now();
  std::string path;
  {
    pelora::MutexLock lk(m.rotate_mu);
    m.current_day = format::LocalDate(now);
    m.SetRange(now);
    path = m.DayFilePath();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const std::string err = fmt::format("open {}: {}", path, std::strerror(errno));
    m.output.store(static_cast<int>(Output::kStderr));
    logger->Write(Level::kError, {}, "Failed to open log file, falling back to stderr: " + err, false);
  } else {
    pelora::MutexLock lk(m.out_mu);
    m.fd = fd;
    m.output.store(static_cast<int>(Output::kFileAndStderr));
  }
  CleanEmptyCrashLogs(dir);
  ArchiveOldLogs(dir, now);
  return logger;
}

std::shared_ptr<Logger> Logger::NewLoggerWithDir(const std::string& dir, Clock& clock) {
  return NewLoggerWithDirAndRetention(dir, 15, clock);
}

std::shared_ptr<Logger> Logger::NewLogger() {
  static const std::shared_ptr<Logger> fallback = NewLoggerWithDir("./logs");
  return fallback;
}

void Logger::Info(std::string_view msg) { Write(Level::kInfo, {}, msg, true); }
void Logger::Warn(std::string_view msg) { Write(Level::kWarning, {}, msg, true); }
void Logger::Error(std::string_view msg) { Write(Level::kError, {}, msg, true); }

void Logger::Fatal(std::string_view msg) {
  Write(Level::kFatal, {}, msg, true);
  // Lines are written straight to their descriptors, so nothing is left to flush.
  std::_Exit(1);
}

void Logger::EntryAt(int level, const Fields& fields, std::string_view msg) {
  Write(LevelOfNumber(level), fields, msg, true);
}

LogEntry Logger::WithFields(const Fields& fields) { return LogEntry(shared_from_this(), fields); }
LogEntry Logger::WithTraceID(const std::string& id) { return LogEntry(shared_from_this(), {{"trace_id", id}}); }
LogEntry Logger::Entry() { return LogEntry(shared_from_this(), {}); }

void Logger::Close() {
  pelora::MutexLock lk(impl_->out_mu);
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
  impl_->output.store(static_cast<int>(Output::kNowhere));
}

const std::string& Logger::Dir() const { return impl_->dir; }
int64_t Logger::RetentionDays() const { return impl_->retention_days; }

std::string Logger::CurrentDay() const {
  pelora::MutexLock lk(impl_->rotate_mu);
  return impl_->current_day;
}

void Logger::CheckRotate(WallTime now) {
  const int64_t s = UnixSeconds(now);
  if (s >= impl_->day_begin.load(std::memory_order_acquire) && s < impl_->day_end.load(std::memory_order_acquire)) {
    return;
  }
  SwitchDay(now);
}

void Logger::SwitchDay(WallTime now) {
  Impl& m = *impl_;
  {
    pelora::MutexLock lk(m.rotate_mu);
    const std::string today = format::LocalDate(now);
    if (today == m.current_day) {  // another thread switched first
      m.SetRange(now);
      return;
    }
    m.current_day = today;
    const std::string path = m.DayFilePath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      // The date is already today's, so the rest of the day goes to standard error alone.
      const std::string err = fmt::format("open {}: {}", path, std::strerror(errno));
      {
        pelora::MutexLock out(m.out_mu);
        if (m.fd >= 0) ::close(m.fd);
        m.fd = -1;
        m.output.store(static_cast<int>(Output::kStderr));
      }
      Write(Level::kError, {}, "Failed to open log file: " + err, false);
    } else {
      int old = -1;
      {
        pelora::MutexLock out(m.out_mu);
        old = m.fd;
        m.fd = fd;
        m.output.store(static_cast<int>(Output::kFileAndStderr));
      }
      if (old >= 0) ::close(old);
    }
    // Only now may writers skip the check: the output already is the new day's.
    m.SetRange(now);
  }
  CleanEmptyCrashLogs(m.dir);
  ArchiveOldLogs(m.dir, now);
}

void Logger::Write(Level level, const Fields& fields, std::string_view msg, bool rotate) {
  if (static_cast<int>(level) > static_cast<int>(Level::kInfo)) return;
  const WallTime now = impl_->clock->Now();
  if (rotate) CheckRotate(now);
  if (impl_->output.load(std::memory_order_relaxed) == static_cast<int>(Output::kNowhere)) return;

  const std::string text = RedactLogText(msg);
  std::string trace_id;
  if (!fields.empty()) {
    // Every text field passes the redaction; of the fields only the trace id reaches the line.
    Fields redacted = fields;
    for (auto& [key, value] : redacted) {
      if (auto* s = std::get_if<std::string>(&value)) *s = RedactLogText(*s);
    }
    if (auto it = redacted.find("trace_id"); it != redacted.end()) {
      if (auto* s = std::get_if<std::string>(&it->second)) trace_id = std::move(*s);
    }
  }

  std::string line;
  line.reserve(text.size() + trace_id.size() + 48);
  line += '[';
  line += LocalStamp(UnixSeconds(now));
  line += "] ";
  if (level <= Level::kError) {
    line += "[错误] ";
  } else if (level == Level::kWarning) {
    line += "[警告] ";
  }
  if (!trace_id.empty()) {
    line += "[ID:";
    line += trace_id;
    line += "] ";
  }
  line += text;
  line += '\n';

  pelora::MutexLock lk(impl_->out_mu);
  const auto output = static_cast<Output>(impl_->output.load(std::memory_order_relaxed));
  if (output == Output::kNowhere) return;
  if (output == Output::kFileAndStderr && impl_->fd >= 0) WriteAll(impl_->fd, line);
  if (!StderrIsNull()) WriteAll(STDERR_FILENO, line);
}

LogEntry LogEntry::WithFields(const Fields& more) const {
  Fields f = fields_;
  for (auto& [k, v] : more) f[k] = v;
  return LogEntry(logger_, std::move(f));
}

void LogEntry::Log(Level level, std::string_view msg) const { logger_->Write(level, fields_, msg, false); }

std::string GenerateTraceID() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return fmt::format("{:016x}", rng());
}

namespace {
const std::string kTraceKey = "pelora.utils.trace_id";
}

Context ContextWithTraceID(const Context& ctx, const std::string& id) { return WithValue(ctx, kTraceKey, id); }

std::string TraceIDFromContext(const Context& ctx) {
  if (!ctx.state()) return "";
  const std::string* id = ctx.ValueAs<std::string>(kTraceKey);
  return id ? *id : "";
}

}  // namespace pelora::foundation
