#include "indexing/watcher_service/catchup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <vector>

#include "runtime/format.h"
#include "runtime/text.h"
#include "indexing/embedrules/embedrules.h"
#include "indexing/walk/walk_rules.h"
#include "foundation/utils/media_kinds.h"

namespace pelora::indexing {

bool IsSystemFolderName(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "windows",       "$recycle.bin",        "system volume information", "$windows.~ws", "$windows.~bt",
      "perflogs",      "program files",       "program files (x86)",       "programdata",  "appdata",
      "config.msi",    "intel",               "amd",                       "nvidia corporation",
      "$sysreset",     "recovery",            "msocache",                  "documents and settings"};
  return std::find(kNames.begin(), kNames.end(), lower_name) != kNames.end();
}

namespace {

enum class Visit { kContinue, kSkipDir, kStop };

// What the scan keeps of the folder it is in. The stored records of the folder's files, and the
// names of its sub-folders that hold records, are read in one ordered range when the walk enters the
// folder: one short range read per folder instead of a point lookup per file. Lookup answers what
// Get of the file's path would: unreadable (a store error or a value that does not decode), no
// record, or the record's modification time, size and whether it is a tombstone.
class FolderRecords {
 public:
  struct Stored {
    bool readable = false;
    bool present = false;
    bool deleted = false;
    int64_t modified_time = 0;
    int64_t size = 0;
  };

  FolderRecords(storage::IndexRepo& store, const std::string& prefix) : store_(store), prefix_(prefix) {}

  // Whether the embedding rules call the folder's own path non-embeddable (worked out once).
  bool NonEmbeddable(paths::PathStyle style) {
    if (non_embeddable_ < 0) non_embeddable_ = indexing::IsNonEmbeddablePath(prefix_, style) ? 1 : 0;
    return non_embeddable_ == 1;
  }

  Stored Lookup(std::string_view name, const std::string& path) {
    if (!loaded_) load();
    if (point_reads_) {
      auto rec = store_.Get(path);
      if (!rec) return {};
      if (!rec->has_value()) return {.readable = true};
      return {.readable = true,
              .present = true,
              .deleted = (*rec)->Deleted,
              .modified_time = (*rec)->ModifiedTime,
              .size = (*rec)->Size};
    }
    const auto at = std::lower_bound(times_.begin(), times_.end(), name,
                                     [](const storage::FolderRecordTime& t, std::string_view n) { return t.name < n; });
    if (at == times_.end() || at->name != name) return {.readable = true};
    if (!at->decoded) return {};
    return {.readable = true, .present = true, .deleted = at->deleted, .modified_time = at->modified_time, .size = at->size};
  }

  // Calls `gone(name, tree)` for every live record of the folder whose name `listed` (the folder's
  // entries, sorted) lacks (tree false), and for every sub-folder holding records below it that
  // `listed` lacks (tree true); stops at the first false `gone` and answers false. Nothing is called
  // when the folder's records could not be read in one range.
  template <class Gone>
  bool ForEachGone(const std::vector<std::string>& listed, Gone& gone) {
    if (!loaded_) load();
    if (point_reads_) return true;
    auto missing = [&](std::string_view name) { return !std::binary_search(listed.begin(), listed.end(), name); };
    for (const auto& t : times_) {
      if (!t.decoded || t.deleted || !missing(t.name)) continue;
      if (!gone(t.name, false)) return false;
    }
    for (const auto& sub : subfolders_) {
      if (!missing(sub)) continue;
      if (!gone(sub, true)) return false;
    }
    return true;
  }

 private:
  void load() {
    loaded_ = true;
    // A one-byte folder ("/") has children whose key may carry a drive of their own ("/:x").
    if (prefix_.size() < 2) {
      point_reads_ = true;
      return;
    }
    auto times = store_.ModifiedTimesInFolder(prefix_, '/', &subfolders_);
    if (!times) {
      point_reads_ = true;  // each file then meets the store's error, or not, on its own
      subfolders_.clear();
      return;
    }
    times_ = std::move(*times);
  }

  storage::IndexRepo& store_;
  const std::string& prefix_;
  bool loaded_ = false;
  bool point_reads_ = false;
  std::vector<storage::FolderRecordTime> times_;
  std::vector<std::string> subfolders_;
  int non_embeddable_ = -1;
};

// A depth-first walk in lexical order that never follows links, reading each entry's facts relative
// to its open folder (one short lookup instead of a walk of the whole path per file). `visit` gets the
// full path, the entry's name, whether it is a folder, and, for a regular file, its facts and the
// stored records of its folder; other kinds of entry are passed over, as are entries that cannot be
// read. Before a listed folder's entries, `gone(path, tree)` gets each stored name that the listing
// lacks and that is still missing when looked at again (a file created meanwhile is not gone).
// False when `visit` or `gone` stopped the walk.
template <class Fn, class Gone>
bool walkBelow(int dirfd, const std::string& dir, storage::IndexRepo& store, Fn& visit, Gone& gone) {
  int copy = ::dup(dirfd);
  if (copy < 0) return true;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return true;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  bool listed = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      listed = errno == 0;  // a listing cut short says nothing of what is gone
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  FolderRecords records(store, prefix);
  if (listed) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.first);
    auto one = [&](const std::string& name, bool tree) {
      struct stat st{};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
      return gone(prefix + name, tree);
    };
    if (!records.ForEachGone(names, one)) return false;
  }
  std::string path;
  for (auto& [name, type] : entries) {
    struct stat st{};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    path.assign(prefix).append(name);
    const bool folder = type == DT_DIR;
    const Visit v = visit(path, name, folder, folder ? nullptr : &st, records);
    if (v == Visit::kStop) return false;
    if (!folder || v == Visit::kSkipDir) continue;
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    const bool go_on = walkBelow(sub, path, store, visit, gone);
    ::close(sub);
    if (!go_on) return false;
  }
  return true;
}

// A root that cannot be opened (unmounted, removed, not readable) is not walked, and nothing below
// it is taken for gone.
template <class Fn, class Gone>
void walkRoot(const std::string& root, storage::IndexRepo& store, Fn visit, Gone gone) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FolderRecords none(store, root);
  if (visit(root, std::string_view(), true, nullptr, none) == Visit::kContinue) walkBelow(fd, root, store, visit, gone);
  ::close(fd);
}

}  // namespace

CatchUpScanner::CatchUpScanner(CatchUpDeps deps, CatchUpOptions options, Clock& clock)
    : deps_(std::move(deps)),
      options_(options),
      clock_(clock),
      logger_(deps_.logger ? deps_.logger : foundation::Logger::NewLogger()) {}

std::string CatchUpScanner::CleanRoot(std::string_view root) const {
  std::string_view trimmed = text::TrimSpace(root);
  if (trimmed.empty()) return "";
  std::string r(trimmed);
  if (options_.style == paths::PathStyle::kWindows) std::replace(r.begin(), r.end(), '/', '\\');
  return paths::Clean(r, options_.style);
}

bool CatchUpScanner::IsScanning(const std::string& root) const {
  MutexLock lock(mu_);
  return running_.contains(root);
}

bool CatchUpScanner::waitForIdle(const Context& ctx) {
  std::shared_ptr<indexing::Sampler> sampler = deps_.sampler ? deps_.sampler() : nullptr;
  if (!sampler) return false;
  int invalid = 0;
  bool logged = false;
  while (deps_.watcher_running && deps_.watcher_running()) {
    const indexing::Snapshot s = sampler->Latest();
    if (s.Valid && s.ActivityKnown) {
      if (s.ScreenLocked || s.IdleDuration >= options_.idle_threshold) return true;
      invalid = 0;
    } else if (++invalid >= options_.invalid_samples_as_idle) {
      return true;
    }
    if (!logged) {
      logged = true;
      logger_->Infof("[WatcherService] catch-up scan waiting for idle (user idle >= {} or screen locked)",
                     format::FormatDuration(options_.idle_threshold));
    }
    if (!SleepFor(ctx, clock_, options_.poll_period)) return false;
  }
  return false;
}

CatchUpReport CatchUpScanner::catchUpScanAsync(const std::string& root_in, const Context& ctx, CatchUpMode mode) {
  CatchUpReport report;
  if (!deps_.writer || !deps_.store) return report;
  const std::string root = CleanRoot(root_in);
  if (root.empty()) return report;
  report.root = root;
  {
    MutexLock lock(mu_);
    if (!running_.insert(root).second) return report;
  }
  struct Leave {
    CatchUpScanner* self;
    const std::string& root;
    ~Leave() {
      MutexLock lock(self->mu_);
      self->running_.erase(root);
    }
  } leave{this, root};

  const bool at_once = mode == CatchUpMode::kAtOnce;
  if (auto sampler = deps_.sampler ? deps_.sampler() : nullptr) sampler->Start();
  if (at_once) {
    if (!deps_.watcher_running || !deps_.watcher_running() || ctx.Done()) return report;
    logger_->Infof("[WatcherService] catch-up scan of {} runs at once: the last run did not end cleanly", root);
  } else if (!waitForIdle(ctx)) {
    return report;
  }
  report.ran = true;

  const MonoTime start = clock_.Monotonic();
  MonoTime deadline = start + options_.time_budget;
  const char sep = paths::Separator(options_.style);
  auto running = [&] { return deps_.watcher_running && deps_.watcher_running() && !ctx.Done(); };
  // With "/" as the only separator, a path is non-embeddable when its folder is or its name is, so
  // the folder's part is judged once per folder rather than again for each of its files.
  const bool split_by_folder = options_.style == paths::PathStyle::kPosix;
  auto indexable = [&](FolderRecords& folder, const std::string& path, std::string_view name, int64_t size) {
    if (!split_by_folder) return indexing::IsIndexablePath(path, size, options_.style);
    return !folder.NonEmbeddable(options_.style) && indexing::IsIndexablePath(name, size, options_.style);
  };
  // Writes and tombstones share the write budget; every 20 of them the idle scan waits for the user
  // again (the time spent waiting does not count), while a scan at once only pauses.
  int64_t writes = 0;
  auto limited = [&] {
    if (writes >= options_.write_budget || clock_.Monotonic() > deadline) {
      report.budget_spent = true;
      return true;
    }
    return !running();
  };
  auto wrote = [&] {
    ++writes;
    if (options_.rewait_every <= 0 || writes % options_.rewait_every != 0) return true;
    if (!at_once) {
      const MonoTime waited_from = clock_.Monotonic();
      if (!waitForIdle(ctx)) return false;
      deadline += clock_.Monotonic() - waited_from;
    }
    if (options_.rewait_pause > Duration::zero()) SleepFor(ctx, clock_, options_.rewait_pause);
    return true;
  };

  walkRoot(
      root, *deps_.store,
      [&](const std::string& path, std::string_view name, bool folder, const struct stat* st,
          FolderRecords& records) {
        if (limited()) return Visit::kStop;
        if (folder) {
          if (path == root) return Visit::kContinue;
          if (IsSystemFolderName(text::ToLower(paths::Base(path, options_.style))) ||
              indexing::IsHomeAppDataFolder(path, options_.style) ||
              indexing::IsNonEmbeddablePath(path, options_.style) ||
              (deps_.filter && deps_.filter->ShouldIgnore(path + sep)))
            return Visit::kSkipDir;
          return Visit::kContinue;
        }
        ++report.scanned;
        const int64_t size = st->st_size;
        const int64_t mtime_ms = int64_t(st->st_mtim.tv_sec) * 1000 + st->st_mtim.tv_nsec / 1'000'000;
        if (!indexable(records, path, name, size) && foundation::MediaKindOf(paths::Ext(path)).empty())
          return Visit::kContinue;
        const FolderRecords::Stored stored = records.Lookup(name, path);
        if (!stored.readable) return Visit::kContinue;
        // A tombstone of a file that exists again (moved back, restored) is out of date too.
        if (stored.present && !stored.deleted && stored.modified_time == mtime_ms && stored.size == size)
          return Visit::kContinue;
        if (!deps_.writer->WriteFile(path)) return Visit::kContinue;
        ++report.added;
        return wrote() ? Visit::kContinue : Visit::kStop;
      },
      [&](const std::string& path, bool tree) {
        if (limited()) return false;
        const Status s = tree ? deps_.writer->DeleteTree(path) : deps_.writer->DeleteFile(path);
        if (!s) return true;
        ++report.removed;
        return wrote();
      });

  report.elapsed = clock_.Monotonic() - start;
  const auto rounded = std::chrono::round<std::chrono::seconds>(report.elapsed);
  logger_->Infof("[WatcherService] catch-up scan finished: root={} scanned={} added={} elapsed={} err=<nil>", root,
                 report.scanned, report.added, format::FormatDuration(rounded));
  if (report.removed > 0)
    logger_->Infof("[WatcherService] catch-up scan of {} tombstoned {} records of files no longer on disk", root,
                   report.removed);
  return report;
}

}  // namespace pelora::indexing
