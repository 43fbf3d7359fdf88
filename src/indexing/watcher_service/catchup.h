// The idle-time catch-up scan: while nothing watched a root (the program was not running, or the root
// was not watched yet), its files may have changed without a report. The scan walks the root once,
// compares each eligible file's modification time and size with its live record and writes the new
// or changed ones through the metadata writer; records of files and folders the walk no longer finds
// in a folder it read become tombstones. It works only while the user is away (idle 2 minutes or
// the screen locked), re-checks every 20 writes, and stops after 2000 writes (tombstones included) or
// 10 minutes of working time. After an unclean stop the same scan runs at once, without waiting
// for the user (kAtOnce), within the same budgets.
//
// Safe for concurrent use: scans of different roots may run at once; a second scan of a root whose
// scan runs is refused. The writer, the store and the filter guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/context.h"
#include "runtime/paths.h"
#include "indexing/file_source/change_event.h"
#include "indexing/file_source/path_filter.h"
#include "indexing/sysload/sampler.h"
#include "storage/repository/index_repo.h"

namespace pelora::indexing {

// The 18 folder names (lower case) that neither the catch-up scan nor the sub-folder registration
// enters: "windows", "$recycle.bin", "appdata", "program files", ...
bool IsSystemFolderName(std::string_view lower_name);

struct CatchUpOptions {
  Duration idle_threshold = seconds(120);
  Duration poll_period = seconds(15);
  int invalid_samples_as_idle = 8;
  Duration time_budget = minutes(10);
  int64_t write_budget = 2000;
  int64_t rewait_every = 20;
  Duration rewait_pause = milliseconds(20);
  paths::PathStyle style = paths::NativeStyle();
};

// What the scan uses of the watcher service. `writer` or `store` null: every scan is refused.
struct CatchUpDeps {
  std::shared_ptr<indexing::FileChangeWriter> writer;
  std::shared_ptr<storage::IndexRepo> store;
  std::shared_ptr<indexing::PathFilter> filter;  // null: no folder is filtered
  std::function<bool()> watcher_running;             // empty: never running
  std::function<std::shared_ptr<indexing::Sampler>()> sampler;  // the service's current sampler
  std::shared_ptr<foundation::Logger> logger;             // null: the process logger
};

// When a scan starts: once the user is away, or at once (the last run did not end cleanly, so the
// watched roots may be out of line with the disk by any number of lost changes).
enum class CatchUpMode { kWhenIdle, kAtOnce };

// What one scan did; `ran` is false when it was refused or the watcher stopped before idleness.
struct CatchUpReport {
  bool ran = false;
  std::string root;  // the cleaned root
  int64_t scanned = 0;
  int64_t added = 0;    // files written
  int64_t removed = 0;  // records of gone files, and folders of them, tombstoned
  // The walk ended on its write or time budget, before it had seen the whole root.
  bool budget_spent = false;
  Duration elapsed{};
};

class CatchUpScanner {
 public:
  // `clock` paces the waits and the time budget; it must outlive the scanner.
  CatchUpScanner(CatchUpDeps deps, CatchUpOptions options = {}, Clock& clock = RealClock());

  // Runs one scan of `root` in the calling thread and returns when it is done or refused (no writer
  // or store, an empty root, a scan of the same cleaned root already running, the watcher stopped
  // before the user was idle: no log line). Starts the sampler (once per sampler). kAtOnce starts
  // without waiting for the user and does not wait between groups of writes. Ends early when the
  // write or time budget is used up, the watcher stops, or `ctx` ends while waiting; then logs
  // "[WatcherService] catch-up scan finished: root=... scanned=... added=... elapsed=... err=<nil>"
  // (and the number of records tombstoned, when there are any). Files that cannot be read, stored
  // or written are passed over; a folder that cannot be listed tombstones nothing.
  CatchUpReport catchUpScanAsync(const std::string& root, const Context& ctx = Context::Background(),
                                 CatchUpMode mode = CatchUpMode::kWhenIdle);

  // Polls the sampler every poll period while the watcher runs: true when a snapshot says the screen
  // is locked or the user has been idle for the threshold, or at the 8th snapshot in a row that
  // cannot tell (invalid, or the session answered nothing about the user); false when there is no
  // sampler, the watcher stopped, or `ctx` ended. Logs the waiting line once when it has to wait.
  bool waitForIdle(const Context& ctx = Context::Background());

  // The root cleaned as the set of running scans keys it: "" for a blank root.
  std::string CleanRoot(std::string_view root) const;
  // Whether a scan of the cleaned root runs now.
  bool IsScanning(const std::string& root) const;

 private:
  const CatchUpDeps deps_;
  const CatchUpOptions options_;
  Clock& clock_;
  std::shared_ptr<foundation::Logger> logger_;

  mutable Mutex mu_;  // the catch-up lock
  std::set<std::string> running_ GUARDED_BY(mu_);
};

}  // namespace pelora::indexing
