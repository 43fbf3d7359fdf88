/*
 * Counts file changes per day in memory and keeps each day as a JSON file. Load fills the map of
 * days from the folder, Record adds to today's entry and marks it dirty, and Flush writes the
 * dirty days out; with an empty folder name the counts live in memory only. Days are keyed by
 * YYYY-MM-DD text, whose string order is also date order, and the cutoff tests rely on that. One
 * mutex guards the days and the dirty set, while file access happens outside it. Load replaces
 * whole entries, so it belongs before the first Record.
 */
#include "indexing/activity/activity_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::indexing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDayFileSuffix = ".json";

// Stricter than std::stoi, which would also take a sign or leading blanks, as in "+1".
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs text already in the form YYYY-MM-DD, since std::stoi throws where it finds no digits. The
// result can be a day that does not exist, such as 2023-02-30; IsValidDayKey finds that out with
// ok().
std::chrono::year_month_day parseDay(std::string_view date) {
  const int y = std::stoi(std::string(date.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))));
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

std::string formatDay(const std::chrono::year_month_day& ymd) {
  // The zero padding keeps text order equal to date order: "2024-03-05" sorts before "2024-03-10",
  // which "2024-3-5" would not.
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Reads an object of integers into `out`; null or missing leaves it empty.
Status readCounts(const nlohmann::json& obj, std::string_view key, std::map<std::string, int64_t>& out) {
  out.clear();
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Failf("DayActivity.{}: want an object, got {}", key, it->type_name());
  for (const auto& [k, v] : it->items()) {
    // A number written with a fraction, even 3.0, is a float to the JSON library and is refused.
    if (!v.is_number_integer()) return Failf("DayActivity.{}[{}]: want an integer, got {}", key, k, v.type_name());
    out[k] = v.get<int64_t>();
  }
  return Ok();
}

// The cap limits the number of keys, not the counts. With a cap of 2 and keys a and b present, a
// new key c is dropped while a and b go on counting, so the groups can add up to less than the
// day's totals.
void bump(std::map<std::string, int64_t>& counts, const std::string& key, size_t cap) {
  auto it = counts.find(key);
  if (it != counts.end()) {
    ++it->second;
  } else if (counts.size() < cap) {
    counts.emplace(key, 1);
  }
}

Result<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason for the failed read is saved first.
      const int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(e));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `data` to `path` through "<path>.tmp" and a rename; the temporary file is removed when the
// rename fails.
Status writeAtomically(const std::string& path, const std::string& data) {
  // The temporary file sits beside its target because rename replaces a file atomically only
  // within one file system. Its name does not end in ".json", so Load passes over one that was
  // left behind.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from the offset reached.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Failf("write {}: {}", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this is checked before the rename
  // replaces the older file.
  if (::close(fd) != 0) return Failf("close {}: {}", tmp, std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {} {}: {}", tmp, path, std::strerror(e));
  }
  return Ok();
}

}  // namespace

std::string EncodeDayActivity(const DayActivity& day) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "date", day.Date);
  json::Put(j, "created", day.Created);
  json::Put(j, "modified", day.Modified);
  json::Put(j, "deleted", day.Deleted);
  json::Put(j, "renamed", day.Renamed);
  // An empty group is left out; readCounts turns the missing key back into an empty map.
  if (!day.Dirs.empty()) json::PutMap(j, "dirs", day.Dirs);
  if (!day.Exts.empty()) json::PutMap(j, "exts", day.Exts);
  return json::Dump(j);
}

Result<DayActivity> DecodeDayActivity(std::string_view data) {
  auto parsed = TRY(json::Parse(data));
  if (!parsed.is_object()) return Failf("DayActivity: want an object, got {}", parsed.type_name());
  DayActivity day;
  json::FieldReader r(parsed, "DayActivity");
  r.Read("date", day.Date);
  r.Read("created", day.Created);
  r.Read("modified", day.Modified);
  r.Read("deleted", day.Deleted);
  r.Read("renamed", day.Renamed);
  TRY(r.Finish());
  TRY(readCounts(parsed, "dirs", day.Dirs));
  TRY(readCounts(parsed, "exts", day.Exts));
  return day;
}

// Ties are broken by key, so equal counts always come out in the same order: {a:2, b:5, c:2} with
// n = 2 gives b, then a.
std::vector<GroupCount> topGroups(const std::map<std::string, int64_t>& counts, int n) {
  std::vector<GroupCount> out;
  if (counts.empty() || n <= 0) return out;
  out.reserve(counts.size());
  for (const auto& [k, v] : counts) out.push_back({k, v});
  std::sort(out.begin(), out.end(), [](const GroupCount& a, const GroupCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  if (out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

std::string activityDirKey(std::string_view path, paths::PathStyle style) {
  const std::string dir = paths::Dir(path, style);
  const std::string sep(1, paths::Separator(style));
  if (dir.empty() || dir == "." || dir == sep) return dir;
  const std::string volume = paths::VolumeName(dir, style);
  std::string_view rest = std::string_view(dir).substr(volume.size());
  while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
  // A file directly in a drive's root is grouped under the root, as "C:\".
  if (rest.empty()) return volume.empty() ? dir : volume + sep;
  // Dir cleans, so the rest is split at the style's own separator.
  std::vector<std::string> pieces = text::Split(rest, sep);
  if (pieces.size() > 2) pieces.resize(2);
  std::vector<std::string_view> elems;
  // The volume and its separator go in as one element, so the key starts at the root.
  const std::string head = volume + sep;
  elems.push_back(head);
  for (const auto& p : pieces) elems.push_back(p);
  return paths::Join(elems, style);
}

bool IsValidDayKey(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  // The length check above makes these positions valid, and the digit check keeps std::stoi in
  // parseDay from throwing. What remains for ok() is the calendar: 2023-02-29 fails, 2024-02-29
  // passes.
  if (!isDigits(date.substr(0, 4)) || !isDigits(date.substr(5, 2)) || !isDigits(date.substr(8, 2))) return false;
  return parseDay(date).ok();
}

// Goes through a plain count of days, so month ends and leap years come out right: 2024-03-01 with
// -1 gives 2024-02-29. `date` must be a valid day key.
std::string AddDays(std::string_view date, int days) {
  const auto sd = std::chrono::sys_days(parseDay(date)) + std::chrono::days(days);
  return formatDay(std::chrono::year_month_day(sd));
}

// A null logger or clock is replaced here, so the other methods use both unchecked. Nothing is
// read from disk until Load.
FileActivityLedger::FileActivityLedger(std::string dir, std::shared_ptr<foundation::Logger> logger, Options options)
    : dir_(std::move(dir)), logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()), options_(options) {
  if (options_.clock == nullptr) options_.clock = &RealClock();
}

std::string FileActivityLedger::Today() const { return format::LocalDate(options_.clock->Now()); }

void FileActivityLedger::Load() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    // A missing folder is normal before the first Flush, so it is not logged.
    if (ec != std::errc::no_such_file_or_directory) {
      logger_->Warnf("[ActivityLedger] 读取活动快照目录失败（忽略）：{}", ec.message());
    }
    return;
  }
  // The cutoff day itself is kept. If the keep time were 30 days, on 2024-03-31 the cutoff would
  // be 2024-03-01, and 2024-02-29 would be the newest day skipped.
  const std::string cutoff = AddDays(Today(), -kActivityKeepDays);
  int loaded = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // A separate error code, so that a failed type check skips one entry and does not end the loop
    // through `ec`.
    std::error_code tec;
    if (!entry.is_regular_file(tec)) continue;
    const std::string name = entry.path().filename().string();
    if (!text::HasSuffix(name, kDayFileSuffix)) continue;
    const std::string date = name.substr(0, name.size() - kDayFileSuffix.size());
    if (!IsValidDayKey(date) || date < cutoff) continue;
    auto data = readWhole(entry.path().string());
    if (!data) {
      logger_->Warnf("[ActivityLedger] 读取快照 {} 失败（忽略）：{}", name, data.error());
      continue;
    }
    auto day = DecodeDayActivity(*data);
    if (!day) {
      logger_->Warnf("[ActivityLedger] 解析快照 {} 失败（忽略）：{}", name, day.error());
      continue;
    }
    // The file name decides the day, whatever date the content holds, so map key and Date agree
    // and Flush writes back to the same file.
    day->Date = date;
    {
      // Held only for the insertion, not while reading. A loaded day is not marked dirty, as the
      // disk already has it.
      MutexLock lk(mu_);
      days_[date] = std::move(*day);
    }
    ++loaded;
  }
  if (loaded > 0) logger_->Infof("[ActivityLedger] 已加载 {} 天文件活动快照", loaded);
}

void FileActivityLedger::Record(const std::string& kind, const std::string& path) {
  if (path.empty()) return;
  if (kind != "created" && kind != "modified" && kind != "deleted" && kind != "renamed") return;
  // Key and extension are worked out before the lock: Record runs once per changed path.
  const std::string dir_key = activityDirKey(path, options_.style);
  // Lower-cased so that ".JPG" and ".jpg" share one count.
  const std::string ext = text::ToLower(paths::Ext(path));
  const std::string today = Today();

  MutexLock lk(mu_);
  auto [it, created] = days_.try_emplace(today);
  // Old days are dropped only when a new day's entry is made, so the usual call skips this work.
  if (created) {
    it->second.Date = today;
    const std::string cutoff = AddDays(today, -kActivityKeepDays);
    // The map is sorted, so the loop can stop at the first day that is kept. The dirty mark goes
    // along with the day, and `it` stays valid because erasing from a std::map affects only
    // iterators to the erased entry.
    for (auto d = days_.begin(); d != days_.end() && d->first < cutoff;) {
      dirty_.erase(d->first);
      d = days_.erase(d);
    }
  }
  DayActivity& day = it->second;
  if (kind == "created") {
    ++day.Created;
  } else if (kind == "modified") {
    ++day.Modified;
  } else if (kind == "deleted") {
    ++day.Deleted;
  } else {
    ++day.Renamed;
  }
  // A path without a folder key or extension still counts in the day's totals above.
  if (!dir_key.empty()) bump(day.Dirs, dir_key, kActivityMaxDirs);
  if (!ext.empty()) bump(day.Exts, ext, kActivityMaxExts);
  dirty_.insert(today);
}

Status FileActivityLedger::Flush() {
  if (dir_.empty()) return Ok();
  std::vector<DayActivity> pending;
  {
    // The days are copied under the lock and written after it is released, so Record does not wait
    // for the disk. The marks are cleared before writing: a change recorded meanwhile marks its
    // day again and goes out with the next Flush.
    MutexLock lk(mu_);
    if (dirty_.empty()) return Ok();
    for (const auto& date : dirty_) {
      auto it = days_.find(date);
      if (it != days_.end()) pending.push_back(it->second);
    }
    dirty_.clear();
  }
  std::vector<std::string> failed;
  std::optional<Error> first;
  std::error_code ec;
  const bool made = fs::create_directories(dir_, ec);
  if (ec) {
    logger_->Warnf("[ActivityLedger] 创建活动快照目录失败：{}", ec.message());
    first = Errorf("mkdir {}: {}", dir_, ec.message());
    for (const auto& day : pending) failed.push_back(day.Date);
  } else {
    // Only a folder created by this call gets its mode set, regardless of the umask; the mode of
    // an existing one is left alone.
    if (made) ::chmod(dir_.c_str(), 0755);
    for (const auto& day : pending) {
      const std::string file = (fs::path(dir_) / (day.Date + std::string(kDayFileSuffix))).string();
      // A day that fails does not stop the others; the first error is the one returned.
      if (Status s = writeAtomically(file, EncodeDayActivity(day)); !s) {
        logger_->Warnf("[ActivityLedger] 写入快照 {} 失败：{}", day.Date, s.error());
        if (!first) first = s.error();
        failed.push_back(day.Date);
      }
    }
  }
  if (!failed.empty()) {
    // Counts that could not be written stay owed to the disk, so a later flush (the periodic one or
    // the one at shutdown) tries again instead of leaving a stale or missing day file behind.
    MutexLock lk(mu_);
    for (const auto& date : failed) {
      // Record may have dropped the day as too old since it was copied; such a day is not marked
      // again.
      if (days_.contains(date)) dirty_.insert(date);
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

// Answers a copy, so the caller can use it without the lock. An unknown day comes back with its
// date and no counts, and is not added to the map.
DayActivity FileActivityLedger::Day(const std::string& date) const {
  MutexLock lk(mu_);
  auto it = days_.find(date);
  if (it != days_.end()) return it->second;
  DayActivity empty;
  empty.Date = date;
  return empty;
}

bool FileActivityLedger::HasData() const {
  MutexLock lk(mu_);
  // An entry whose counts total zero, as a loaded file may hold, does not count as data.
  return std::any_of(days_.begin(), days_.end(), [](const auto& kv) { return kv.second.Total() > 0; });
}

std::vector<std::string> FileActivityLedger::RecentDays(int n) const {
  std::vector<std::string> out;
  if (n <= 0) return out;
  // Read once, so a midnight passing during the loop cannot shift the list. On 2024-03-01 with n =
  // 3 it is 2024-03-01, 2024-02-29, 2024-02-28, whether or not those days have entries.
  const std::string today = Today();
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(AddDays(today, -i));
  return out;
}

}  // namespace pelora::indexing
