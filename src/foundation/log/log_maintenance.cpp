// Upkeep of a log folder (empty crash logs, archive, purge) and the small readers and time stamps
// that go with log files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace pelora::foundation {
namespace {

constexpr int kArchiveAfterDays = 7;
constexpr int kPurgeAfterDays = 90;

struct PlainFile {
  std::string name;
  std::string path;
  off_t size = 0;
  WallTime mtime;
};

// The plain files of a folder (symbolic links and folders excluded); entries whose details cannot
// be read are skipped, and a folder that cannot be listed gives none.
std::vector<PlainFile> PlainFiles(const std::string& dir) {
  std::vector<PlainFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    PlainFile f;
    f.path = paths::Join(dir, name);
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    f.name = std::move(name);
    f.size = st.st_size;
    f.mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(std::move(f));
  }
  ::closedir(d);
  return out;
}

// `t` moved by `days` calendar days in local time, keeping the time of day.
WallTime AddLocalDays(WallTime t, int days) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto frac = t - secs;
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return t + std::chrono::hours(24) * days;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  const time_t moved = mktime(&tm);
  if (moved == -1) return t + std::chrono::hours(24) * days;
  return std::chrono::system_clock::from_time_t(moved) + frac;
}

bool IsLogName(const std::string& name) {
  return (name.starts_with("app-") || name.starts_with("crash-")) && name.ends_with(".log");
}

}  // namespace

void CleanEmptyCrashLogs(const std::string& dir) {
  // This process's own crash log is open and waiting for a report: a system that cannot delete an
  // open file keeps it, and so must we, or a later crash would be written to a file no one sees.
  const std::string own_suffix = "-" + std::to_string(::getpid()) + ".log";
  for (const PlainFile& f : PlainFiles(dir)) {
    if (f.name.starts_with("crash-") && f.name.ends_with(".log") && f.size == 0 && !f.name.ends_with(own_suffix)) {
      ::unlink(f.path.c_str());
    }
  }
}

void ArchiveOldLogs(const std::string& dir) { ArchiveOldLogs(dir, RealClock().Now()); }

void ArchiveOldLogs(const std::string& dir, WallTime now) {
  const std::string archive = paths::Join(dir, "archive");
  const WallTime purge_before = AddLocalDays(now, -kPurgeAfterDays);
  for (const PlainFile& f : PlainFiles(archive)) {
    if (f.mtime <= purge_before) ::unlink(f.path.c_str());
  }
  const WallTime archive_before = AddLocalDays(now, -kArchiveAfterDays);
  bool archive_ready = false;
  for (const PlainFile& f : PlainFiles(dir)) {
    if (!IsLogName(f.name) || f.mtime > archive_before) continue;
    if (!archive_ready) {
      if (::mkdir(archive.c_str(), 0755) != 0 && errno != EEXIST) return;
      archive_ready = true;
    }
    ::rename(f.path.c_str(), paths::Join(archive, f.name).c_str());
  }
}

std::optional<int> ParseLogLevel(std::string_view line) {
  const size_t at = line.find("level=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view word = line.substr(at + 6);
  word = word.substr(0, word.find_first_of(" \t"));
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  const std::string level = text::ToLower(word);
  if (level == "panic") return 0;
  if (level == "fatal") return 1;
  if (level == "error") return 2;
  if (level == "warn" || level == "warning") return 3;
  if (level == "info") return 4;
  if (level == "debug" || level == "trace") return 5;
  return std::nullopt;
}

std::string TimestampFilename() { return TimestampFilename(RealClock().Now()); }

std::string TimestampFilename(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  return fmt::format("{}.{:03d}", format::FormatLocal(secs, "%Y%m%d-%H%M%S"), ms);
}

}  // namespace pelora::foundation
