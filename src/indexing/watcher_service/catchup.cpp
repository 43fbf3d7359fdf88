#include "indexing/watcher_service/catchup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What the scan keeps of the folder it is in. The stored records of the folder's files are read in
// one ordered range the first time a file of the folder is compared: one short range read per
// folder instead of a point lookup per file. Lookup answers what Get of the file's path would:
// unreadable (a store error or a value that does not decode), no record, or the record's
// modification time.
class FolderRecords {
 public:
  struct Stored {
    bool readable = false;
    bool present = false;
    int64_t modified_time = 0;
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
      return {.readable = true, .present = true, .modified_time = (*rec)->ModifiedTime};
    }
    const auto at = std::lower_bound(times_.begin(), times_.end(), name,
                                     [](const storage::FolderRecordTime& t, std::string_view n) { return t.name < n; });
    if (at == times_.end() || at->name != name) return {.readable = true};
    if (!at->decoded) return {};
    return {.readable = true, .present = true, .modified_time = at->modified_time};
  }

 private:
  void load() {
    loaded_ = true;
    // A one-byte folder ("/") has children whose key may carry a drive of their own ("/:x").
    if (prefix_.size() < 2) {
      point_reads_ = true;
      return;
    }
    auto times = store_.ModifiedTimesInFolder(prefix_, '/');
    if (!times) {
      point_reads_ = true;  // each file then meets the store's error, or not, on its own
      return;
    }
    times_ = std::move(*times);
  }

  storage::IndexRepo& store_;
  const std::string& prefix_;
  bool loaded_ = false;
  bool point_reads_ = false;
  std::vector<storage::FolderRecordTime> times_;
  int non_embeddable_ = -1;
};

// A depth-first walk in lexical order that never follows links, reading each entry's facts relative
// to its open folder (one short lookup instead of a walk of the whole path per file). `visit` gets the
// full path, the entry's name, whether it is a folder, and, for a regular file, its facts and the
// stored records of its folder; other kinds of entry are passed over, as are entries that cannot be
// read. False when `visit` stopped the walk.
template <class Fn>
bool walkBelow(int dirfd, const std::string& dir, storage::IndexRepo& store, Fn& visit) {
  int copy = ::dup(dirfd);
  if (copy < 0) return true;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return true;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  FolderRecords records(store, prefix);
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
    const bool go_on = walkBelow(sub, path, store, visit);
    ::close(sub);
    if (!go_on) return false;
  }
  return true;
}

template <class Fn>
void walkRoot(const std::string& root, storage::IndexRepo& store, Fn visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FolderRecords none(store, root);
  if (visit(root, std::string_view(), true, nullptr, none) == Visit::kContinue) walkBelow(fd, root, store, visit);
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
  std::lock_guard lock(mu_);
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

CatchUpReport CatchUpScanner::catchUpScanAsync(const std::string& root_in, const Context& ctx) {
  CatchUpReport report;
  if (!deps_.writer || !deps_.store) return report;
  const std::string root = CleanRoot(root_in);
  if (root.empty()) return report;
  report.root = root;
  {
    std::lock_guard lock(mu_);
    if (!running_.insert(root).second) return report;
  }
  struct Leave {
    CatchUpScanner* self;
    const std::string& root;
    ~Leave() {
      std::lock_guard lock(self->mu_);
      self->running_.erase(root);
    }
  } leave{this, root};

  if (auto sampler = deps_.sampler ? deps_.sampler() : nullptr) sampler->Start();
  if (!waitForIdle(ctx)) return report;
  report.ran = true;

  const MonoTime start = clock_.Monotonic();
  MonoTime deadline = start + options_.time_budget;
  const char sep = paths::Separator(options_.style);
  auto running = [&] { return deps_.watcher_running && deps_.watcher_running(); };
  // With "/" as the only separator, a path is non-embeddable when its folder is or its name is, so
  // the folder's part is judged once per folder rather than again for each of its files.
  const bool split_by_folder = options_.style == paths::PathStyle::kPosix;
  auto indexable = [&](FolderRecords& folder, const std::string& path, std::string_view name, int64_t size) {
    if (!split_by_folder) return indexing::IsIndexablePath(path, size, options_.style);
    return !folder.NonEmbeddable(options_.style) && indexing::IsIndexablePath(name, size, options_.style);
  };

  walkRoot(root, *deps_.store, [&](const std::string& path, std::string_view name, bool folder,
                                   const struct stat* st, FolderRecords& records) {
    if (report.added >= options_.write_budget || clock_.Monotonic() > deadline || !running()) return Visit::kStop;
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
    if (stored.present && stored.modified_time == mtime_ms) return Visit::kContinue;
    if (!deps_.writer->WriteFile(path)) return Visit::kContinue;
    ++report.added;
    if (options_.rewait_every > 0 && report.added % options_.rewait_every == 0) {
      const MonoTime waited_from = clock_.Monotonic();
      if (!waitForIdle(ctx)) return Visit::kStop;
      deadline += clock_.Monotonic() - waited_from;
      if (options_.rewait_pause > Duration::zero()) SleepFor(ctx, clock_, options_.rewait_pause);
    }
    return Visit::kContinue;
  });

  report.elapsed = clock_.Monotonic() - start;
  const auto rounded = std::chrono::round<std::chrono::seconds>(report.elapsed);
  logger_->Infof("[WatcherService] catch-up scan finished: root={} scanned={} added={} elapsed={} err=<nil>", root,
                 report.scanned, report.added, format::FormatDuration(rounded));
  return report;
}

}  // namespace pelora::indexing
