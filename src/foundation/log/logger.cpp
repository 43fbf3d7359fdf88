// A first, plain implementation: lines to standard error and the day's file, without redaction or
// maintenance yet.
#include "foundation/log/logger.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

#include <fmt/chrono.h>

namespace pelora::utils {

struct Logger::Impl {
  std::string dir;
  Clock* clock = nullptr;
  std::mutex mu;
  std::FILE* file = nullptr;
  bool closed = false;
};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Logger::~Logger() {
  if (impl_->file) std::fclose(impl_->file);
}

std::shared_ptr<Logger> Logger::NewLoggerWithDirAndRetention(const std::string& dir, int64_t, Clock& clock) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->clock = &clock;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  impl->file = std::fopen(fmt::format("{}/app-{:%Y-%m-%d}.log", dir, tm).c_str(), "a");
  return std::shared_ptr<Logger>(new Logger(std::move(impl)));
}

std::shared_ptr<Logger> Logger::NewLoggerWithDir(const std::string& dir, Clock& clock) {
  return NewLoggerWithDirAndRetention(dir, 15, clock);
}

std::shared_ptr<Logger> Logger::NewLogger() {
  static std::shared_ptr<Logger> fallback = NewLoggerWithDir("./logs");
  return fallback;
}

void Logger::Info(std::string_view msg) { Write(Level::kInfo, {}, msg, true); }
void Logger::Warn(std::string_view msg) { Write(Level::kWarning, {}, msg, true); }
void Logger::Error(std::string_view msg) { Write(Level::kError, {}, msg, true); }

void Logger::EntryAt(int level, const Fields& fields, std::string_view msg) {
  Level l = level <= 2 ? Level::kError : level == 3 ? Level::kWarning : level == 5 ? Level::kDebug : Level::kInfo;
  Write(l, fields, msg, true);
}

LogEntry Logger::WithFields(const Fields& fields) { return LogEntry(shared_from_this(), fields); }
LogEntry Logger::WithTraceID(const std::string& id) { return LogEntry(shared_from_this(), {{"trace_id", id}}); }
LogEntry Logger::Entry() { return LogEntry(shared_from_this(), {}); }

void Logger::Close() {
  std::lock_guard lk(impl_->mu);
  if (impl_->file) std::fclose(impl_->file);
  impl_->file = nullptr;
  impl_->closed = true;
}

const std::string& Logger::Dir() const { return impl_->dir; }

void Logger::Write(Level level, const Fields& fields, std::string_view msg, bool) {
  if (level > Level::kInfo) return;
  auto t = std::chrono::system_clock::to_time_t(impl_->clock->Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("[{:%Y-%m-%d %H:%M:%S}] ", tm);
  if (level <= Level::kError) line += "[错误] ";
  else if (level == Level::kWarning) line += "[警告] ";
  if (auto it = fields.find("trace_id"); it != fields.end()) {
    if (auto* s = std::get_if<std::string>(&it->second); s && !s->empty()) line += fmt::format("[ID:{}] ", *s);
  }
  line += msg;
  line += '\n';
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  if (impl_->file) {
    std::fwrite(line.data(), 1, line.size(), impl_->file);
    std::fflush(impl_->file);
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogEntry LogEntry::WithFields(const Fields& more) const {
  Fields f = fields_;
  for (auto& [k, v] : more) f[k] = v;
  return LogEntry(logger_, std::move(f));
}

void LogEntry::Log(Level level, std::string_view msg) const { logger_->Write(level, fields_, msg, false); }

std::string GenerateTraceID() {
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) | rd();
  return fmt::format("{:016x}", v);
}

namespace {
const std::string kTraceKey = "pelora.utils.trace_id";
}

Context ContextWithTraceID(const Context& ctx, const std::string& id) { return WithValue(ctx, kTraceKey, id); }

std::string TraceIDFromContext(const Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(kTraceKey);
  return id ? *id : "";
}

std::string RedactSensitive(std::string_view text) { return std::string(text); }

}  // namespace pelora::utils
