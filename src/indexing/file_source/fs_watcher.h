// The directory watcher: follows the watched roots with one change watcher of the platform per root,
// registers every sub-folder with it one by one, turns each report into a change ("created",
// "modified", "deleted", "renamed" for the old name of a move), drops noise through the path filter,
// hands the change to the collector, and keeps a change log of the newest entries that the front end
// reads and receives as "watcher:change" (at most one entry per 200 ms; entries in between stay only
// in the log).
//
// A folder created under a root is registered at once with the folders below it, then scanned, so
// files made in it before its watch existed are reported; 2 s later it is walked again (the
// back-fill) for what a copy in progress had not finished. A folder moved inside a root keeps its
// watches under the new path, and the files in it are reported under their new paths and, as
// "renamed", under their old ones.
//
// Safe for concurrent use. Threads: one event worker per watched root while running and one
// back-fill worker, all owned by the watcher. Lock order: main lock, then log lock, then callback
// lock; the callback runs on the thread that logged the entry, outside the log and callback locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "indexing/file_source/change_event.h"
#include "indexing/file_source/path_filter.h"
#include "platform/dir_watcher.h"

namespace pelora::indexing {

// One line of the change log, and the payload of "watcher:change".
struct ChangeEntry {
  std::string time;     // local time of day, "HH:MM:SS"
  std::string event;    // "created", "WATCH", "ERROR", ...
  std::string path;
  std::string message;
  bool operator==(const ChangeEntry&) const = default;
};

// {"time","event","path","message"} in that order.
nlohmann::ordered_json ToJson(const ChangeEntry& entry);

// Receives each change-log entry that is passed on, with the event name "watcher:change".
using WatcherEventCallback = std::function<void(const std::string& name, const ChangeEntry& entry)>;

// Makes the change watcher of one root.
using DirWatcherFactory = std::function<Result<std::shared_ptr<platform::DirWatcher>>()>;

struct WatcherOptions {
  size_t populate_limit = 50000;    // folders registered per PopulateWatchDirs
  size_t new_folder_limit = 1000;   // folders registered per new folder (itself included)
  size_t backfill_limit = 2000;     // files reported per scan of a new folder
  Duration backfill_delay = seconds(2);
  Duration callback_interval = milliseconds(200);  // "watcher:change" at most this often
  Duration filtered_summary_interval = seconds(10);
  size_t log_capacity = 100;
  DirWatcherFactory new_dir_watcher;  // empty: platform::NewDirWatcher
};

// What the watcher service uses of the directory watcher.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  virtual std::vector<ChangeEntry> GetLogs() const = 0;
  virtual bool IsRunning() const = 0;
  virtual void OnEvent(WatcherEventCallback callback) = 0;
  virtual Status PopulateWatchDirs(const std::string& root, const std::vector<std::string>& folders) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
  virtual Status Unwatch(const std::string& root) = 0;
  virtual Status Watch(const std::string& root) = 0;
  virtual std::vector<std::string> WatchedPaths() const = 0;
};

class FSWatcher final : public FileWatcher {
 public:
  // A stopped watcher without roots. `filter` may be null (nothing is filtered until SetFilter).
  // Times come from `clock`, which must outlive the watcher.
  explicit FSWatcher(std::shared_ptr<PathFilter> filter, WatcherOptions options = {}, Clock& clock = RealClock());
  // Stops the watcher and waits for its workers.
  ~FSWatcher() override;
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  // Starts watching `root` (the text is kept as given): makes its change watcher and adds the root
  // folder; while running, its event worker starts at once. A root already watched is no error.
  // Error: the change watcher's, when it cannot be made or the root cannot be added (the map is
  // unchanged and the log holds an "ERROR" entry).
  Status Watch(const std::string& root) override;

  // Registers the given sub-folders of a watched root (not the root itself, not folders the filter
  // ignores), at most populate_limit; a folder that cannot be registered is skipped, a full watch
  // table ends the registration with an "ERROR" entry. Logs "POPULATE" with the count.
  // Error "watch root not found: <root>" for a root that is not watched.
  Status PopulateWatchDirs(const std::string& root, const std::vector<std::string>& folders) override;

  // Closes the root's change watcher and forgets the root; an unknown root is ignored. Always Ok.
  Status Unwatch(const std::string& root) override;

  // The watched roots, in no particular order.
  std::vector<std::string> WatchedPaths() const override;

  // Starts an event worker per root; nothing when running. `ctx` is not used. Always Ok.
  Status Start(const Context& ctx) override;

  // Stops every worker, closes every root's change watcher and forgets every root; pending
  // back-fills are dropped. Nothing when stopped. Always Ok.
  Status Stop() override;

  void OnEvent(WatcherEventCallback callback) override;
  void SetCollector(std::shared_ptr<FileCollector> collector);
  // Replaces the path filter; null is ignored.
  void SetFilter(std::shared_ptr<PathFilter> filter);

  bool IsRunning() const override;

  // A copy of the change log, oldest first.
  std::vector<ChangeEntry> GetLogs() const override;

 private:
  struct Root {
    std::shared_ptr<platform::DirWatcher> watcher;
    std::jthread worker;
  };
  struct Backfill {
    std::string folder;
    MonoTime due;
    Context stop = Context::Background();
  };

  void StartWorkerLocked(const std::string& root, Root& r) REQUIRES(mu_);
  void RunWorker(const std::string& root, std::shared_ptr<platform::DirWatcher> watcher, Context stop);
  void HandleReport(const std::string& root, platform::DirWatcher& watcher, const platform::DirReport& report,
                    const Context& stop);
  void RegisterNewFolder(const std::string& root, platform::DirWatcher& watcher, const std::string& folder,
                         const Context& stop);
  void ScanNewFolder(const std::string& folder, const std::string& moved_from, const Context& stop);
  void ScheduleBackfill(const std::string& folder, const Context& stop);
  void RunBackfills(std::stop_token st);
  void HandleChange(const std::string& path, uint32_t ops);
  void CountFiltered(const std::string& path);
  void LogEntry(std::string event, std::string path, std::string message);
  void JoinAll(std::vector<std::jthread>& threads);
  std::shared_ptr<PathFilter> Filter() const;

  const WatcherOptions options_;
  Clock& clock_;

  mutable SharedMutex mu_;  // the main lock
  std::map<std::string, Root> roots_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::shared_ptr<PathFilter> filter_ GUARDED_BY(mu_);
  Context stop_ GUARDED_BY(mu_) = Context::Background();
  CancelFunc stop_cancel_ GUARDED_BY(mu_);

  mutable Mutex log_mu_;  // change log, filtered summary, last sent entry
  std::deque<ChangeEntry> log_ GUARDED_BY(log_mu_);
  int64_t filtered_count_ GUARDED_BY(log_mu_) = 0;
  std::optional<MonoTime> last_summary_ GUARDED_BY(log_mu_);
  std::optional<MonoTime> last_sent_ GUARDED_BY(log_mu_);

  mutable Mutex cb_mu_;  // callback and collector
  WatcherEventCallback callback_ GUARDED_BY(cb_mu_);
  std::shared_ptr<FileCollector> collector_ GUARDED_BY(cb_mu_);

  Mutex bf_mu_;  // back-fill queue
  std::condition_variable_any bf_cv_;
  std::deque<Backfill> bf_queue_ GUARDED_BY(bf_mu_);
  std::jthread bf_thread_ GUARDED_BY(bf_mu_);

  Mutex retired_mu_;
  std::vector<std::jthread> retired_ GUARDED_BY(retired_mu_);  // workers that asked to stop themselves
};

}  // namespace pelora::indexing
