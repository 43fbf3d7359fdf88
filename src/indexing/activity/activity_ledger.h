// FileActivityLedger: counts, per local calendar day, the file changes the live change path sees
// (created, modified, deleted, renamed), by top folder and by extension, and keeps each day in a
// day file "<YYYY-MM-DD>.json" of its folder ("activity" in the data directory). It is the memory
// behind the daily briefing.
//
// A day file is the DayActivity as one compact JSON object with the keys date, created, modified,
// deleted, renamed, dirs, exts in this order ("dirs" and "exts" left out when empty, their keys in
// ascending byte order). Readers take the date from the file name, not from "date". Day files are
// never deleted here; only the last 30 days are loaded, and days leave memory 30 days after their
// date, the next time a new day begins to be recorded.
//
// Record does no input or output; Flush writes the changed days only, outside the lock. Safe for
// concurrent use: one lock guards the days and the dirty set, and readers get deep copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::indexing {

// A day keeps at most this many folder keys and extensions.
inline constexpr size_t kActivityMaxDirs = 200;
inline constexpr size_t kActivityMaxExts = 100;
// Days older than this (in calendar days before today) are neither loaded nor kept.
inline constexpr int kActivityKeepDays = 30;

// One day's counts; also the content of a day file.
struct DayActivity {
  std::string Date;  // local date, YYYY-MM-DD
  int64_t Created = 0;
  int64_t Modified = 0;
  int64_t Deleted = 0;
  int64_t Renamed = 0;  // counted on the old name
  std::map<std::string, int64_t> Dirs;  // folder key -> changes
  std::map<std::string, int64_t> Exts;  // lower-case extension with its dot -> changes

  // The sum of the four counters.
  int64_t Total() const { return Created + Modified + Deleted + Renamed; }
  bool operator==(const DayActivity&) const = default;
};

// The bytes of a day file.
std::string EncodeDayActivity(const DayActivity& day);
// Reads the bytes of a day file (missing keys read as zero). Fails on text that is not a JSON object
// of that shape.
Result<DayActivity> DecodeDayActivity(std::string_view data);

// One entry of a top list.
struct GroupCount {
  std::string Key;
  int64_t Count = 0;

  bool operator==(const GroupCount&) const = default;
};

// The `n` largest entries of `counts`: by count, largest first, equal counts by key in ascending
// byte order. Empty for an empty map or n <= 0.
std::vector<GroupCount> topGroups(const std::map<std::string, int64_t>& counts, int n);

// The folder key of a path: the volume and the first two folders below it ("C:\Users\ann\x\a.txt"
// -> "C:\Users\ann", "D:\Work\x.txt" -> "D:\Work", "C:\a.txt" -> "C:\", "\\srv\share\x\y\z.txt" ->
// "\\srv\share\x\y"; Posix: "/home/ann/docs/a.txt" -> "/home/ann", "/a.txt" -> "/"). A folder that
// is "" or "." or the bare separator comes back unchanged.
std::string activityDirKey(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// True for a real calendar date written YYYY-MM-DD ("2026-02-30" is not).
bool IsValidDayKey(std::string_view date);
// The local date `days` calendar days after `date` (negative: before). `date` must be valid.
std::string AddDays(std::string_view date, int days);

class FileActivityLedger {
 public:
  struct Options {
    Clock* clock = &RealClock();  // gives today; must outlive the ledger
    paths::PathStyle style = paths::NativeStyle();  // how recorded paths are split
  };

  // `dir` is the folder of the day files ("" keeps everything in memory only). `logger` may be null
  // (the process fallback logger).
  FileActivityLedger(std::string dir, std::shared_ptr<foundation::Logger> logger, Options options);
  FileActivityLedger(std::string dir, std::shared_ptr<foundation::Logger> logger)
      : FileActivityLedger(std::move(dir), std::move(logger), Options{}) {}

  // Reads the day files of the last 30 days (today included) into memory, replacing days of the same
  // date. A missing folder is no error; unreadable, unparsable and wrongly named files are skipped
  // with a warning.
  void Load();

  // Counts one change of `kind` ("created", "modified", "deleted" or "renamed"; anything else, and an
  // empty path, is ignored) on today's day. The batch hook of the change collector.
  void Record(const std::string& kind, const std::string& path);

  // Writes the day file of every day changed since the last flush (".tmp" then a rename). Answers the
  // first failure, after trying every day; a day that failed is tried again at the next flush. No
  // error when nothing changed.
  Status Flush();

  // A copy of the day of `date`; an empty day carrying the date when none is held.
  DayActivity Day(const std::string& date) const;
  // Whether any day in memory has a total above 0.
  bool HasData() const;
  // Today and the n - 1 days before it, newest first; empty for n <= 0.
  std::vector<std::string> RecentDays(int n) const;

  // Today's local date by the ledger's clock.
  std::string Today() const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;

  mutable Mutex mu_;
  std::map<std::string, DayActivity> days_ GUARDED_BY(mu_);
  std::set<std::string> dirty_ GUARDED_BY(mu_);
};

}  // namespace pelora::indexing
