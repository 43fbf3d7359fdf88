/*
 * Filters the entries of a disk walk and hands a FileInfo for each file that passes to the
 * caller's handler. Both kinds of scan go through scanRoots, which gives each root its own
 * RootWalk as the walk's hooks; a flag in it selects the filters and the handler. The counters are
 * atomic and the current path is guarded by a lock, so progress can be read while a scan runs.
 */
#include "indexing/walk/fs_scanner.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "runtime/paths.h"
#include "runtime/text.h"
#include "foundation/utils/drives.h"
#include "indexing/file_source/path_filter.h"
#include "indexing/walk/disk_walk.h"
#include "indexing/walk/walk_rules.h"

namespace pelora::indexing {
namespace {

// Extensions are compared whole, so a configured entry matches only when written in the form
// paths::Ext returns.
bool excludedByConfig(const std::vector<std::string>& exts, std::string_view lower_ext) {
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return text::EqualFold(e, lower_ext); });
}

}  // namespace

// The walk of one root.
class FSScanner::RootWalk final : public indexing::WalkHooks {
 public:
  // The context, config and handlers are kept by reference and must outlive the walk; scanRoots
  // ensures this by using the object only within its own call.
  RootWalk(FSScanner& scanner, const Context& ctx, const ScannerConfig& config, std::string root,
           std::string serial, bool incremental, int64_t since_ms, const FileInfoHandler& full,
           const FileChangeHandler& changes)
      : s_(scanner),
        ctx_(ctx),
        config_(config),
        root_(std::move(root)),
        serial_(std::move(serial)),
        incremental_(incremental),
        since_ms_(since_ms),
        full_(full),
        changes_(changes) {}

  Result<Go> BeforeEntry() override {
    if (ctx_.Done()) return Fail(ctx_.Err().error());
    // Once the drive is gone, each open folder gets this answer as the walk returns to it, so the
    // walk unwinds and ends without an error.
    if (!s_.options_.drive_ready(root_)) return Go::kSkipRestOfFolder;
    return Go::kOn;
  }

  Go OnUnreadable() override { return s_.options_.drive_ready(root_) ? Go::kOn : Go::kSkipRestOfFolder; }

  bool EnterFolder(const std::string& path, std::string_view name, std::string_view rel, bool is_root) override {
    // A root chosen by the caller is exempt from this check, but SkipFolder is still asked about
    // it.
    if (!is_root && indexing::IsHomeAppDataFolder(path)) return false;
    return !indexing::SkipFolder(path, name, rel);
  }

  Status VisitFile(const indexing::FileEntry& file) override {
    const std::string& path = file.Path();
    const std::string ext = text::ToLower(paths::Ext(path));
    if (indexing::IsSkipExtension(ext) || IsNoiseExtension(ext)) return Ok();

    int64_t size = 0;
    int64_t mtime = 0;
    if (incremental_) {
      if (!file.Stat(&size, &mtime)) return Ok();
      // Strictly later: a file whose time equals the limit in whole milliseconds is left out.
      if (mtime <= since_ms_) return Ok();
      s_.scanned_.fetch_add(1);
    } else {
      // A relative path a/b/c.txt has two separators, so it passes a MaxDepth of 2 and is dropped
      // at 1. Only the reporting stops there; EnterFolder does not look at the depth, so deeper
      // folders are still walked.
      if (config_.MaxDepth > 0 && separators(indexing::RelativeToRoot(path, root_)) > config_.MaxDepth) return Ok();
      if (excludedByConfig(config_.ExcludeExts, ext)) return Ok();
      s_.scanned_.fetch_add(1);
      if (!file.Stat(&size, &mtime)) return Ok();
    }
    // Empty files are dropped even without a minimum size. The two limits below are inclusive: a
    // size equal to either one passes.
    if (size == 0) return Ok();
    if (config_.MinFileSize > 0 && size < config_.MinFileSize) return Ok();
    if (config_.MaxFileSize > 0 && size > config_.MaxFileSize) return Ok();

    {
      // The lock is released before the handler runs, so a slow handler does not block Progress
      // and may call it itself.
      WriterLock lock(s_.mu_);
      s_.current_file_ = path;
    }
    foundation::FileInfo info;
    info.Path = path;
    info.Name = std::string(file.Name());
    info.Size = size;
    info.ModifiedTime = mtime;
    info.CreatedTime = 0;
    info.Extension = ext;
    info.VolumeSerial = serial_;
    if (incremental_)
      TRY(changes_(info, kEventModified));
    else
      TRY(full_(info));
    // Reached only when the handler succeeded; a file it refused stays counted as scanned but not
    // as added.
    s_.added_.fetch_add(1);
    return Ok();
  }

 private:
  static int separators(std::string_view rel) {
    return static_cast<int>(std::count_if(rel.begin(), rel.end(), [](char c) { return paths::IsSeparator(c); }));
  }

  FSScanner& s_;
  const Context& ctx_;
  const ScannerConfig& config_;
  std::string root_;
  std::string serial_;
  bool incremental_;
  int64_t since_ms_;
  // The entry points pass an empty function for the handler their scan does not use. Calling that
  // one would throw, so the choice must follow incremental_.
  const FileInfoHandler& full_;
  const FileChangeHandler& changes_;
};

FSScanner::FSScanner() : FSScanner(Options{}) {}

FSScanner::FSScanner(Options options) : options_(std::move(options)) {
  // Filled in here so that the scan can call both functions without checking; calling an empty
  // std::function throws.
  if (!options_.drive_ready) options_.drive_ready = [](const std::string& p) { return foundation::IsDriveReady(p); };
  if (!options_.volume_serial)
    options_.volume_serial = [](const std::string& p) { return foundation::GetVolumeSerial(p); };
}

Status FSScanner::scanRoots(const Context& ctx, const ScannerConfig& config, bool incremental, int64_t since_ms,
                            const FileInfoHandler& full, const FileChangeHandler& changes) {
  scanned_.store(0);
  added_.store(0);
  for (const auto& raw : config.RootDirs) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    // Trimmed before RootWalk takes it, so that its root_ has the same form as the start of the
    // paths the walk builds.
    const std::string root = indexing::TrimRoot(raw);
    if (!options_.drive_ready(root)) continue;
    RootWalk walk(*this, ctx, config, root, options_.volume_serial(root), incremental, since_ms, full, changes);
    if (auto st = indexing::WalkRoot(root, walk); !st) {
      // Both tests are needed: a handler may return a cancellation error of its own while ctx is
      // still live, and that ends just its root.
      if (ctx.Done() && (Is(st.error(), ContextCanceled()) || Is(st.error(), ContextDeadlineExceeded())))
        return st;
      // Any other failure ends this root only.
    }
  }
  return Ok();
}

Status FSScanner::Scan(const Context& ctx, const ScannerConfig& config, const FileInfoHandler& handler) {
  return scanRoots(ctx, config, false, 0, handler, {});
}

Status FSScanner::ScanIncremental(const Context& ctx, const ScannerConfig& config, WallTime since,
                                  const FileChangeHandler& handler) {
  const int64_t since_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
  return scanRoots(ctx, config, true, since_ms, {}, handler);
}

ScanProgress FSScanner::Progress() const {
  // The values are read one after another, so during a scan they may belong to different moments.
  ScanProgress p;
  p.scanned_files = scanned_.load();
  p.added_files = added_.load();
  ReaderLock lock(mu_);
  p.current_file = current_file_;
  return p;
}

}  // namespace pelora::indexing
