// The watcher service: keeps the file index current between full index runs. It owns the live change
// path (path filter, directory watcher, change collector, metadata writer), keeps the watched roots
// in the settings ("watcher_paths"), registers every root's sub-folders with the directory watcher,
// runs the idle-time catch-up scan of each root, and can clean records out of the index that the
// filter now rejects.
//
// Safe for concurrent use. AddWatch and RemoveWatch hold the main lock across the settings update and
// the directory watcher call. Background tasks (sub-folder registration, catch-up scans) are threads
// owned by the service; each catches and logs its own failures. The destructor stops the service and
// waits for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "indexing/file_source/fs_collector.h"
#include "indexing/file_source/fs_watcher.h"
#include "indexing/file_source/metadata_writer.h"
#include "indexing/file_source/path_filter.h"
#include "indexing/sysload/sampler.h"
#include "indexing/watcher_service/catchup.h"
#include "indexing/watcher_service/watcher_service_port.h"
#include "storage/repository/generation.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::indexing {

struct WatcherServiceOptions {
  CatchUpOptions catchup;
  indexing::WatcherOptions watcher;
  // Folders collected by the registration walk of a root without stored folder records.
  size_t populate_walk_limit = 50000;
  // The one skip root of the path filter; empty: the application data root.
  std::string app_data_root;
  // Makes the idle sampler at construction and at every Start; empty: indexing::NewSampler().
  std::function<std::shared_ptr<indexing::Sampler>()> new_sampler;
  // The last run did not end cleanly: the first Start runs the catch-up scan of every root at once
  // (CatchUpMode::kAtOnce) instead of waiting for the user to be away.
  bool catch_up_at_once = false;
  // Where the collector stores a batch in one write (see MetadataWriterOptions); may be null.
  std::shared_ptr<indexing::RecordBatchStore> batch_store;
  // How long Stop waits for the directory watcher and for the collector.
  Duration watcher_stop_wait = seconds(3);
  Duration collector_stop_wait = seconds(1);
  Clock* clock = nullptr;  // null: the real clock
};

class WatcherService final : public WatcherServicePort {
 public:
  // `config` and `logger` may be null (no settings, the process logger). Without `repo` there is no
  // metadata writer: nothing is written, registration walks the disk, clean-up answers zeros.
  // `search_repo` (the file-count cache) and `generation` may be null.
  WatcherService(std::shared_ptr<storage::ConfigService> config, std::shared_ptr<storage::IndexRepo> repo,
                 std::shared_ptr<storage::SearchRepo> search_repo,
                 std::shared_ptr<const storage::IndexGeneration> generation, std::shared_ptr<foundation::Logger> logger,
                 WatcherServiceOptions options = {});
  ~WatcherService() override;
  WatcherService(const WatcherService&) = delete;
  WatcherService& operator=(const WatcherService&) = delete;

  // Starts the collector and the directory watcher over the roots of "watcher_paths" (a root that
  // cannot be watched is logged and skipped), registers each root's sub-folders in the background and
  // runs the catch-up scan of every root, one after another, in one background task. Replaces the run
  // context and the idle sampler. After an unclean stop (options.catch_up_at_once) the first Start
  // scans every root at once, IsRecovering() is true until those scans end, and a root whose scan
  // ran out of budget is scanned again once the user is away. Errors: the collector's or the
  // directory watcher's start.
  Status Start() override;
  // Stops the sampler, ends the run context (a batch pending in the collector is dropped), stops the
  // directory watcher (waiting at most 3 s) and the collector (at most 1 s). Always Ok.
  Status Stop() override;
  // Watches `root` (compared as given): no error and nothing changed when it is watched already;
  // otherwise appends it to "watcher_paths" when missing (a failed save is logged), watches it (its
  // error is answered; the root stays in the settings), then registers its sub-folders and runs its
  // catch-up scan in background tasks. Works stopped as well as running.
  Status AddWatch(const std::string& root) override;
  // Drops every entry equal to `root` from "watcher_paths" (a failed save is logged) and unwatches
  // it. Always Ok.
  Status RemoveWatch(const std::string& root) override;
  std::vector<std::string> GetWatchPaths() override;
  bool IsRunning() override;
  // Replaces the path filter's custom rules (the settings are not changed).
  void SetWatcherExcludes(const std::vector<std::string>& rules) override;
  std::vector<WatcherLogEntry> GetLogs() override;
  // Walks every live record; one the filter now rejects and whose file fails the content check
  // (missing, a folder, empty, content not fitting its extension) becomes a tombstone. Answers
  // {"scanned", "cleaned", "failed"} (all 0 without a store or writer).
  std::map<std::string, int64_t> CleanupInvalidIndexes() override;

  // Tombstones the record of `path`; error "metadata writer not initialized" without a writer.
  Status DeleteIndexRecord(const std::string& path);
  // Stores the callback and hands it to the directory watcher.
  void SetOnEvent(indexing::WatcherEventCallback callback);
  void SetVectorSyncHook(indexing::PathHook hook);
  void SetVectorDeleteHook(indexing::PathHook hook);
  // Where the metadata writer removes a deleted file's text chunks; set it before Start. Nothing
  // happens without a writer.
  void SetChunkStore(std::shared_ptr<storage::ChunkWriter> chunks);
  // The collector's batch hook (the activity ledger); set it before Start.
  void SetActivityHook(indexing::BatchHook hook);

  // True while the scans at once after an unclean stop run (see Start).
  bool IsRecovering() const { return recovering_.load(); }
  // True while the scans at once are owed: not yet started with roots to watch, or stopped before
  // they went through every root. The kernel then keeps its unclean-stop mark for the next start.
  bool RecoveryOwed();

  // The current idle sampler, read under the read lock.
  std::shared_ptr<indexing::Sampler> idleSampler() const;
  // The catch-up scanner (tests and the kernel's diagnostics).
  CatchUpScanner& CatchUp() { return *catchup_; }
  // Blocks until every background task started so far has ended.
  void WaitBackgroundTasks();

 private:
  void spawn(std::string name, std::function<void()> fn);
  void populateWatchDirsAsync(const std::string& root);
  void populateWatchDirsByWalk(const std::string& root);
  std::vector<std::string> watcherPaths();
  Context runContext() const;

  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<foundation::Logger> logger_;
  WatcherServiceOptions options_;
  Clock& clock_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<indexing::PathFilter> filter_;
  std::shared_ptr<indexing::FSWatcher> watcher_;
  std::shared_ptr<indexing::MetadataWriter> writer_;
  std::shared_ptr<indexing::FSCollector> collector_;
  std::unique_ptr<CatchUpScanner> catchup_;

  // The main lock; also holds one watch change (add or remove) at a time.
  mutable SharedMutex mu_;
  std::optional<Context> ctx_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);
  // Set by Stop, cleared by whatever may start work again: the destructor stops only what runs.
  std::atomic<bool> stopped_{false};
  // The at-once scans are still owed (until the first Start), and while they run.
  std::atomic<bool> catch_up_at_once_{false};
  std::atomic<bool> recovering_{false};
  std::atomic<bool> recovery_unfinished_{false};
  std::shared_ptr<indexing::Sampler> sampler_ GUARDED_BY(mu_);

  Mutex event_mu_;
  indexing::WatcherEventCallback on_event_ GUARDED_BY(event_mu_);

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  Mutex tasks_mu_;
  std::vector<Task> tasks_ GUARDED_BY(tasks_mu_);
};

}  // namespace pelora::indexing
