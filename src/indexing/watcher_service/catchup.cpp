#include "indexing/watcher_service/catchup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/runtime/format.h"
#include "foundation/runtime/text.h"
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

// A depth-first walk in lexical order that never follows links, reading each entry's facts relative
// to its open folder (one short lookup instead of a walk of the whole path per file). `visit` gets the
// full path, whether the entry is a folder, and, for a regular file, its facts; other kinds of entry
// are passed over, as are entries that cannot be read. False when `visit` stopped the walk.
template <class Fn>
bool walkBelow(int dirfd, const std::string& dir, Fn& visit) {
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
  for (auto& [name, type] : entries) {
    struct stat st{};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    const std::string path = prefix + name;
    const bool folder = type == DT_DIR;
    const Visit v = visit(path, folder, folder ? nullptr : &st);
    if (v == Visit::kStop) return false;
    if (!folder || v == Visit::kSkipDir) continue;
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    const bool go_on = walkBelow(sub, path, visit);
    ::close(sub);
    if (!go_on) return false;
  }
  return true;
}

template <class Fn>
void walkRoot(const std::string& root, Fn visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (visit(root, true, nullptr) == Visit::kContinue) walkBelow(fd, root, visit);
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

  walkRoot(root, [&](const std::string& path, bool folder, const struct stat* st) {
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
    if (!indexing::IsIndexablePath(path, size, options_.style) && foundation::MediaKindOf(paths::Ext(path)).empty())
      return Visit::kContinue;
    auto stored = deps_.store->Get(path);
    if (!stored) return Visit::kContinue;
    if (stored->has_value() && (*stored)->ModifiedTime == mtime_ms) return Visit::kContinue;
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
