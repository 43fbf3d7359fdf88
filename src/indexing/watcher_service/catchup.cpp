#include "indexing/watcher_service/catchup.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "foundation/runtime/gofmt.h"
#include "foundation/runtime/text.h"
#include "indexing/embedrules/embedrules.h"
#include "indexing/file_source/tree_walk.h"
#include "search/ports/media_kinds.h"

namespace pelora::service {

bool IsSystemFolderName(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "windows",       "$recycle.bin",        "system volume information", "$windows.~ws", "$windows.~bt",
      "perflogs",      "program files",       "program files (x86)",       "programdata",  "appdata",
      "config.msi",    "intel",               "amd",                       "nvidia corporation",
      "$sysreset",     "recovery",            "msocache",                  "documents and settings"};
  return std::find(kNames.begin(), kNames.end(), lower_name) != kNames.end();
}

CatchUpScanner::CatchUpScanner(CatchUpDeps deps, CatchUpOptions options, Clock& clock)
    : deps_(std::move(deps)),
      options_(options),
      clock_(clock),
      logger_(deps_.logger ? deps_.logger : utils::Logger::NewLogger()) {}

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
  std::shared_ptr<sysload::Sampler> sampler = deps_.sampler ? deps_.sampler() : nullptr;
  if (!sampler) return false;
  int invalid = 0;
  bool logged = false;
  while (deps_.watcher_running && deps_.watcher_running()) {
    const sysload::Snapshot s = sampler->Latest();
    if (s.Valid && s.ActivityKnown) {
      if (s.ScreenLocked || s.IdleDuration >= options_.idle_threshold) return true;
      invalid = 0;
    } else if (++invalid >= options_.invalid_samples_as_idle) {
      return true;
    }
    if (!logged) {
      logged = true;
      logger_->Infof("[WatcherService] catch-up scan waiting for idle (user idle >= {} or screen locked)",
                     gofmt::FormatDuration(options_.idle_threshold));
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

  file_source::WalkTree(root, [&](const std::string& path, file_source::EntryKind kind) {
    if (report.added >= options_.write_budget || clock_.Monotonic() > deadline || !running())
      return file_source::WalkAction::kStop;
    if (kind == file_source::EntryKind::kFolder) {
      if (path == root) return file_source::WalkAction::kContinue;
      if (IsSystemFolderName(text::ToLower(paths::Base(path, options_.style))) ||
          embedrules::IsNonEmbeddablePath(path, options_.style) ||
          (deps_.filter && deps_.filter->ShouldIgnore(path + sep)))
        return file_source::WalkAction::kSkipDir;
      return file_source::WalkAction::kContinue;
    }
    if (kind != file_source::EntryKind::kFile) return file_source::WalkAction::kContinue;
    ++report.scanned;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return file_source::WalkAction::kContinue;
    const int64_t size = st.st_size;
    const int64_t mtime_ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (!embedrules::IsIndexablePath(path, size, options_.style) && plugin::MediaKindOf(paths::Ext(path)).empty())
      return file_source::WalkAction::kContinue;
    auto stored = deps_.store->Get(path);
    if (!stored) return file_source::WalkAction::kContinue;
    if (stored->has_value() && (*stored)->ModifiedTime == mtime_ms) return file_source::WalkAction::kContinue;
    if (!deps_.writer->WriteFile(path)) return file_source::WalkAction::kContinue;
    ++report.added;
    if (options_.rewait_every > 0 && report.added % options_.rewait_every == 0) {
      const MonoTime waited_from = clock_.Monotonic();
      if (!waitForIdle(ctx)) return file_source::WalkAction::kStop;
      deadline += clock_.Monotonic() - waited_from;
      if (options_.rewait_pause > Duration::zero()) SleepFor(ctx, clock_, options_.rewait_pause);
    }
    return file_source::WalkAction::kContinue;
  });

  report.elapsed = clock_.Monotonic() - start;
  const auto rounded = std::chrono::round<std::chrono::seconds>(report.elapsed);
  logger_->Infof("[WatcherService] catch-up scan finished: root={} scanned={} added={} elapsed={} err=<nil>", root,
                 report.scanned, report.added, gofmt::FormatDuration(rounded));
  return report;
}

}  // namespace pelora::service
