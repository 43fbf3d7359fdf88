// FSScanner: a disk walker that hands on FileInfos instead of storing records: a full scan of a list
// of roots, and an incremental scan that reports only the files written after a given time. It
// applies the folder rules of the bulk walk (walk_rules.h), passes over the bulk walk's skip
// extensions and the live path's noise extensions, checks at every entry that the root's drive is
// still there, and stamps each file with its root's volume serial. It walks like the bulk walk
// (disk_walk.h): no links followed, no other file system entered.
//
// The index service keeps one behind FileScanner; nothing in the program runs its scans.
//
// One scan at a time per object, on the caller's thread; Progress may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "indexing/file_source/change_event.h"

namespace pelora::indexing {

struct ScannerConfig {
  std::vector<std::string> RootDirs;
  std::vector<std::string> ExcludeDirs;  // not consulted
  std::vector<std::string> ExcludeExts;  // full scan only; compared without case
  int MaxDepth = 0;                      // full scan only; 0 or less: no limit
  int Parallelism = 0;                   // not consulted
  int BatchSize = 0;                     // not consulted
  int64_t MinFileSize = 0;               // 0 or less: no limit
  int64_t MaxFileSize = 0;               // 0 or less: no limit
};

struct ScanProgress {
  int32_t scanned_files = 0;
  int32_t added_files = 0;
  std::string current_file;
};

using FileInfoHandler = std::function<Status(const foundation::FileInfo&)>;
using FileChangeHandler = std::function<Status(const foundation::FileInfo&, const FileEventType&)>;

class FileScanner {
 public:
  virtual ~FileScanner() = default;
  virtual Status Scan(const Context& ctx, const ScannerConfig& config, const FileInfoHandler& handler) = 0;
  virtual Status ScanIncremental(const Context& ctx, const ScannerConfig& config, WallTime since,
                                 const FileChangeHandler& handler) = 0;
  virtual ScanProgress Progress() const = 0;
};

class FSScanner final : public FileScanner {
 public:
  struct Options {
    // Whether the drive of a path is ready; foundation::IsDriveReady when empty.
    std::function<bool(const std::string&)> drive_ready;
    // The volume serial of a path's drive; foundation::GetVolumeSerial when empty.
    std::function<std::string(const std::string&)> volume_serial;
  };
  FSScanner();
  explicit FSScanner(Options options);

  // Resets both counters, then walks each root in order. A root whose drive is not ready is passed
  // over. For every file that passes the rules (depth within MaxDepth, extension not excluded, size
  // above 0 and within the limits): scanned + 1 before its details are read, the FileInfo (path,
  // name, size, modified_time, created_time 0, lower-cased extension, the root's serial) to the
  // handler, added + 1. A handler error ends that root's walk and is dropped; the context's error is
  // answered at once. Always Ok otherwise.
  Status Scan(const Context& ctx, const ScannerConfig& config, const FileInfoHandler& handler) override;

  // The same walk, handing on only files whose last write is after `since` (MaxDepth and ExcludeExts
  // do not apply), each with "modified". scanned counts the files written after `since`.
  Status ScanIncremental(const Context& ctx, const ScannerConfig& config, WallTime since,
                         const FileChangeHandler& handler) override;

  // The two counters and the file handed on last.
  ScanProgress Progress() const override;

 private:
  class RootWalk;
  Status scanRoots(const Context& ctx, const ScannerConfig& config, bool incremental, int64_t since_ms,
                   const FileInfoHandler& full, const FileChangeHandler& changes);

  Options options_;
  std::atomic<int32_t> scanned_{0};
  std::atomic<int32_t> added_{0};
  mutable SharedMutex mu_;
  std::string current_file_ GUARDED_BY(mu_);
};

}  // namespace pelora::indexing
