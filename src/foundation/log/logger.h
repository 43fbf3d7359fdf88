// The one logger type of the program. Every component logs through a Logger; each writes the day's
// file "app-YYYY-MM-DD.log" in its folder and, line for line, standard error. Messages carry their
// component's tag themselves ("[Kernel] ..."); every message and text field is redacted (install and
// home folders, tokens, credentials, identity-card numbers) before it is formatted. Debug and trace
// entries are dropped.
//
// A line: "[2024-01-02 03:04:05] " (local time), "[错误] " for panic/fatal/error or "[警告] " for
// warnings, "[ID:<trace id>] " when the entry carries a non-empty text field "trace_id", the message,
// "\n". No other field is printed.
//
// The file switches to the new day's file on the first write of a new local day (through a level
// method or EntryAt), and the folder's maintenance (empty crash logs, archive after 7 days, purge of
// the archive after 90) runs at creation and after every switch. A logger never fails its caller:
// when its folder or file cannot be made it writes to standard error alone.
//
// Safe for concurrent use: lines never interleave, and the day switch happens once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/context.h"

namespace pelora::foundation {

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
  const Fields& fields() const { return fields_; }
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
  // A logger over `dir` (created with its parents; on failure "Failed to create log directory: ..."
  // goes to standard error and creation goes on). Opens today's file for appending (0644); when that
  // fails the lines go to standard error alone, after the error line "Failed to open log file,
  // falling back to stderr: ...". Then runs CleanEmptyCrashLogs and ArchiveOldLogs on the folder.
  // `retention_days` is recorded only. `clock` gives the time of every line and of the day switch;
  // it must outlive the logger. Never fails.
  static std::shared_ptr<Logger> NewLoggerWithDirAndRetention(const std::string& dir, int64_t retention_days,
                                                              Clock& clock = RealClock());
  // The same with 15 days.
  static std::shared_ptr<Logger> NewLoggerWithDir(const std::string& dir, Clock& clock = RealClock());
  // The process-wide fallback logger over "./logs" (relative to the working folder at the first
  // call), made on the first call and handed to every later caller.
  static std::shared_ptr<Logger> NewLogger();

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Check the day's switch, then log at info, warning, error. Debug writes nothing.
  void Info(std::string_view msg);
  void Warn(std::string_view msg);
  void Error(std::string_view msg);
  void Debug(std::string_view msg) { (void)msg; }
  // Logs at fatal, then ends the process with exit status 1 (no clean-up runs).
  [[noreturn]] void Fatal(std::string_view msg);

  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }
  // Debug entries are dropped: the arguments are not even formatted.
  template <class... A> void Debugf(fmt::format_string<A...>, A&&...) {}
  template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) { Fatal(fmt::format(f, std::forward<A>(a)...)); }

  // Checks the day's switch, then logs `msg` with `fields` at: error for levels 0 to 2, warning for
  // 3, debug (dropped) for 5, info for every other value.
  void EntryAt(int level, const Fields& fields, std::string_view msg);
  template <class A0, class... A>
  void EntryAt(int level, const Fields& fields, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    EntryAt(level, fields, std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...)));
  }

  // Entries for further logging without the day-switch check: with fields, with the field
  // "trace_id", without fields.
  LogEntry WithFields(const Fields& fields);
  LogEntry WithTraceID(const std::string& id);
  LogEntry Entry();

  // Closes the current file and sends all further output nowhere (not even standard error); a write
  // on a later day still switches to that day's file, which is then written as usual.
  void Close();

  // The folder of the log files.
  const std::string& Dir() const;
  // The retention the logger was made with.
  int64_t RetentionDays() const;
  // The local date (YYYY-MM-DD) of the current file.
  std::string CurrentDay() const;

  // Writes one entry (after the day-switch check when `rotate`): drops levels above info, redacts
  // the message and text fields, formats and writes the line. Used by LogEntry.
  void Write(Level level, const Fields& fields, std::string_view msg, bool rotate);

 private:
  struct Impl;
  explicit Logger(std::unique_ptr<Impl> impl);
  void CheckRotate(WallTime now);
  void SwitchDay(WallTime now);
  std::unique_ptr<Impl> impl_;
};

// Loggers skip writing to a standard error that is /dev/null and look again once a second; code
// that points standard error elsewhere (the crash-output set-up) calls this so that the very next
// line is written there.
void RecheckStandardError();

// 8 random bytes as 16 lower-case hex digits.
std::string GenerateTraceID();
// A context carrying `id` as its trace id under a key private to this module.
Context ContextWithTraceID(const Context& ctx, const std::string& id);
// The trace id `ctx` carries; "" when it carries none.
std::string TraceIDFromContext(const Context& ctx);

// The four redaction rules for any text that may leave the machine, in this order: JSON web tokens
// -> "[JWT_****]"; the value after an authorization name (the rest of the line up to a comma,
// semicolon or double quote) -> "[****]"; the value (4+ characters) after a credential-like name
// (api key, client secret, private key, secret, token, password, passwd, authorization) -> "[****]",
// keeping the name, quotes and separator; 18-digit identity-card numbers ->
// "************[IDCARD_****]". An empty text stays empty. Pure; safe for concurrent use.
std::string RedactSensitive(std::string_view text);

// Replaces known folders in text, left to right without overlaps; at each position the pairs are
// tried in their order and the first that matches wins. A folder matches only as a whole folder at
// the start of a path: where the text begins or follows a character that ends a path (white space, a
// quote, '=', ':', ',', ';' or a bracket), and where "/" or the end of the path follows it. So with
// the home folder "/root", "/tmp/x/root/data" and "/rooted" stay as they are. Immutable once made;
// safe for concurrent use.
class PathRedactor {
 public:
  // Pairs of (folder text, replacement). Empty folders and the bare root "/" are left out.
  explicit PathRedactor(std::vector<std::pair<std::string, std::string>> pairs);
  // The pairs of the logger: the install folder and its lower-case form -> "[安装目录]", then the
  // home folder and its lower-case form -> "[用户目录]". An empty folder is left out.
  static PathRedactor ForFolders(const std::string& install_dir, const std::string& home_dir);
  std::string Redact(std::string_view text) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The process's path redaction: the executable's folder and the user's home folder, found once on
// first use (also when several threads log at that moment).
std::string RedactPaths(std::string_view text);

// What the logger does to every message and text field: RedactSensitive of RedactPaths.
std::string RedactLogText(std::string_view text);

// Deletes each plain file of `dir` whose name begins with "crash-", ends with ".log" and whose size
// is 0, except this process's own ("crash-...-<pid>.log"). Entries that cannot be read are skipped;
// a folder that cannot be listed is left alone.
void CleanEmptyCrashLogs(const std::string& dir);

// Purges the sub-folder "archive" of `dir` (each plain file there whose modification time is not
// later than now minus 90 calendar days), then moves each plain file of `dir` named "app-*.log" or
// "crash-*.log" whose modification time is not later than now minus 7 days into "archive" (created
// just before the first move; when it cannot be created the pass stops). Failures are skipped.
void ArchiveOldLogs(const std::string& dir);
void ArchiveOldLogs(const std::string& dir, WallTime now);

// The level named after the first "level=" of a log line (the word up to a blank or tab, quotes
// stripped, any case): panic 0, fatal 1, error 2, warn/warning 3, info 4, debug/trace 5; nullopt
// when the line has no "level=" or names another word.
std::optional<int> ParseLogLevel(std::string_view line);

// The local time as "YYYYMMDD-HHMMSS.mmm", for names of files such as screenshots and bundles.
std::string TimestampFilename();
std::string TimestampFilename(WallTime t);

}  // namespace pelora::foundation
