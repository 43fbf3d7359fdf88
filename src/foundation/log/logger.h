// The one logger type of the program. Every component logs through a Logger; each writes the day's
// file "app-YYYY-MM-DD.log" in its folder and, line for line, standard error. Messages carry their
// component's tag themselves ("[Kernel] ..."); every message and text field is redacted before it is
// formatted. Debug and trace entries are dropped.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace pelora::utils {

// The structured logger's numbering: lower is more severe.
enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

using FieldValue = std::variant<std::string, int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;

class Logger;

// An entry with fields, for logging without the day-rotation check. Only the field "trace_id"
// reaches the line.
class LogEntry {
 public:
  LogEntry(std::shared_ptr<Logger> logger, Fields fields) : logger_(std::move(logger)), fields_(std::move(fields)) {}
  LogEntry WithFields(const Fields& more) const;
  void Log(Level level, std::string_view msg) const;
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) const { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) const { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) const { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Debugf(fmt::format_string<A...>, A&&...) const {}

 private:
  std::shared_ptr<Logger> logger_;
  Fields fields_;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // A logger over `dir` (created with its parents). Opens today's file; on failure writes to standard
  // error alone. Runs the log maintenance of the folder. `retention_days` is recorded only.
  static std::shared_ptr<Logger> NewLoggerWithDirAndRetention(const std::string& dir, int64_t retention_days,
                                                              Clock& clock = RealClock());
  // The same with 15 days.
  static std::shared_ptr<Logger> NewLoggerWithDir(const std::string& dir, Clock& clock = RealClock());
  // The process-wide fallback logger over "./logs", made on the first call.
  static std::shared_ptr<Logger> NewLogger();

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg);
  void Warn(std::string_view msg);
  void Error(std::string_view msg);
  void Debug(std::string_view msg) { (void)msg; }

  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }
  // Debug entries are dropped: the arguments are not even formatted.
  template <class... A> void Debugf(fmt::format_string<A...>, A&&...) {}

  // Logs at error for levels 0 to 2, warning for 3, debug for 5 (dropped), info otherwise.
  void EntryAt(int level, const Fields& fields, std::string_view msg);

  LogEntry WithFields(const Fields& fields);
  LogEntry WithTraceID(const std::string& id);
  LogEntry Entry();

  // Closes the current file and sends all further output nowhere.
  void Close();

  // The folder of the log files.
  const std::string& Dir() const;

  // Writes one entry (after the rotation check when `rotate`). Used by LogEntry.
  void Write(Level level, const Fields& fields, std::string_view msg, bool rotate);

 private:
  struct Impl;
  explicit Logger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 8 random bytes as 16 lower-case hex digits.
std::string GenerateTraceID();
// A context carrying `id` as its trace id; TraceIDFromContext answers it ("" when none).
Context ContextWithTraceID(const Context& ctx, const std::string& id);
std::string TraceIDFromContext(const Context& ctx);

// The four credential and identity redaction rules, applied to any text that may leave the machine.
std::string RedactSensitive(std::string_view text);

}  // namespace pelora::utils
