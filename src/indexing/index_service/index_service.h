// IndexService: runs the bulk index of the user's drives, one run at a time, with a walk strategy
// (indexing/walk/index_strategy.h); answers the index status the front end shows; keeps single rows of
// the full-text index in step for the kernel's live hooks; clears all file records for a rebuild; and
// lets the shutdown wait for, cancel and finally fence off a running index.
//
// A run (ExecuteIndex):
//   - is refused with "索引正在构建中，请稍后再试" while another runs (never queued);
//   - advances the index generation, so that live writes begun before it are dropped;
//   - walks with the parallel strategy (the governor's worker count, 4 when below 1) or the recursive
//     one in batch mode, under a context of its own with the request's timeout in seconds (0 or less
//     has expired already), ended only by Cancel, the deadline or Close;
//   - offers a checkpoint ("index_checkpoint_path", "index_checkpoint_count") every 100 files to a
//     writer of its own, which saves the newest offer at most once a second (offers made meanwhile
//     collapse into one, so the disk never sets the walk's pace), and clears it at the end; nothing
//     reads it to resume;
//   - answers the strategy's error (the run then failed), or the result with indexed_files, the drives
//     walked and failed; an internal fault is caught and answered as a failed result with
//     "Indexing panicked: internal error".
//
// After Close no run writes anything: a write in progress is waited for, later ones are refused with
// "index service closed", and the running run is cancelled. The kernel closes the service before it
// closes the stores.
//
// Safe for concurrent use: Cancel, IsIndexing, the status and the shutdown wait may be called from any
// thread while a run goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/governor/resource_manager.h"
#include "foundation/governor/resource_monitor.h"
#include "foundation/model/file_index_record.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "indexing/index_service/index_ports.h"
#include "indexing/walk/fs_scanner.h"
#include "indexing/walk/index_strategy.h"
#include "search/ports/plugin_host.h"
#include "storage/repository/generation.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::storage {
class FTSBuilder;
class FTSIndex;
}  // namespace pelora::storage

namespace pelora::indexing {

// "索引正在构建中，请稍后再试": a run was asked for while another one goes on.
const Error& ErrIndexInProgress();
// "index service closed": a write asked of a closed service.
const Error& ErrIndexServiceClosed();

// The kernel's start-up flags and the navigation-site count, as the status snapshot shows them.
struct IndexRuntimeFlags {
  bool IsInitialScanning = false;
  bool IsInitialScanDone = false;
  // After an unclean stop the watched roots are being compared with the disk ("recovering").
  bool IsCatchingUp = false;
  int64_t PushedSites = 0;
};

// The view the bound front-end services hold of the index service.
class IndexServicePort {
 public:
  virtual ~IndexServicePort() = default;
  // Ends the running run; always Ok.
  virtual Status Cancel() = 0;
  // Deletes every file record (search keys and full-text rows stay); failures are only logged.
  virtual void ClearAllData() = 0;
  // One run; see the header comment.
  virtual Result<foundation::IndexResult> ExecuteIndex(const foundation::IndexRequest& request) = 0;
  // Refuses with ErrIndexInProgress while a run goes on, without touching anything; otherwise clears
  // every file record and runs `request`, as one step that no other run can come between.
  virtual Result<foundation::IndexResult> RebuildIndex(const foundation::IndexRequest& request) = 0;
  // The status the front end shows; never fails.
  virtual Result<foundation::IndexStatus> GetIndexStatusSnapshot(const IndexRuntimeFlags& flags) = 0;
  // Whether any file record exists, tombstones included; the store's error.
  virtual Result<bool> GetStatus() = 0;
  // Whether a run is in progress (the governor's flag).
  virtual bool IsIndexing() = 0;
};

struct IndexServiceOptions {
  // Paces the shutdown wait and stamps records; the real clock when null. (A run's deadline is
  // always real time.)
  Clock* clock = nullptr;
  // The drive roots of scope "all"; the local drives when empty.
  DriveLister drives;
  // The governor; a new one sized to this machine when null.
  std::shared_ptr<foundation::ResourceManager> governor;
  // The monitor's sampling interval.
  Duration monitor_interval = std::chrono::seconds(2);
  // Files between two checkpoints.
  int64_t checkpoint_every = 100;
  // The shortest time between two checkpoint saves (the newest offer is saved when it has passed).
  Duration checkpoint_gap = std::chrono::seconds(1);
  // Called on the walking thread for every record before it is counted; an observation point for
  // tests, empty in the program.
  std::function<void(const foundation::FileIndexRecord&)> on_record;
  // A run over a store without records starts the store's file table first, so that the table
  // takes in every batch as it is stored.
  bool feed_file_table = true;
};

class IndexService final : public IndexServicePort {
 public:
  // `repo` and `search_repo` are required; `config`, `logger` (the process fallback when null) and
  // `ss` may be null.
  IndexService(std::shared_ptr<storage::IndexRepo> repo, std::shared_ptr<storage::SearchRepo> search_repo,
               std::shared_ptr<storage::ConfigService> config, std::shared_ptr<foundation::Logger> logger,
               std::shared_ptr<IndexSearchPort> ss, IndexServiceOptions options = {});
  ~IndexService() override;
  IndexService(const IndexService&) = delete;
  IndexService& operator=(const IndexService&) = delete;

  // ---- Set while the kernel builds ----
  void SetFTSIndex(std::shared_ptr<storage::FTSIndex> fts);
  // The full-text builder: a run over a store without records feeds its bulk load from the walk
  // (records stored already marked fts_indexed, keys and rows written beside the walk), and the
  // load ends behind the run on the builder's thread (FTSBuilder::EndFedLoadAsync); with none, or
  // when the builder declines, the builder's pass after the run
  // does the work.
  void SetFTSBuilder(std::shared_ptr<storage::FTSBuilder> builder);
  // The plugin host, for the semantic plugin's status; none until it has booted.
  void SetPluginManager(std::shared_ptr<search::SearchHost> pm);
  bool HasPluginManager();
  // Called after a successful run and after ClearAllData (the search cache's invalidation).
  void SetCacheInvalidator(std::function<void()> fn);
  // Called at the end of every bulk run that stored at least one record, whether it finished, failed
  // or was cancelled, after its last record is stored: the full-text index catches up from there.
  // Not called after a run whose records the builder loaded as they were walked.
  void SetRunEndedHook(std::function<void()> fn);
  // Whether the last bulk run did not end (the program was killed or lost power during it): its
  // checkpoint is still set. Read it before a new run starts.
  bool LastRunInterrupted();

  // The generation counter shared with the live metadata writer.
  std::shared_ptr<storage::IndexGeneration> Generation() const { return generation_; }
  std::shared_ptr<foundation::ResourceMonitor> GetResourceMonitor() const { return monitor_; }
  // The exclusion-aware scanner created with the service; nothing runs it.
  indexing::FileScanner& Scanner() { return scanner_; }
  // Whether any file record exists, tombstones included.
  Result<bool> HasIndexedData();

  // ---- IndexServicePort ----
  Status Cancel() override;
  void ClearAllData() override;
  Result<foundation::IndexResult> ExecuteIndex(const foundation::IndexRequest& request) override;
  Result<foundation::IndexResult> RebuildIndex(const foundation::IndexRequest& request) override;
  Result<foundation::IndexStatus> GetIndexStatusSnapshot(const IndexRuntimeFlags& flags) override;
  Result<bool> GetStatus() override;
  bool IsIndexing() override;

  // The automatic first index: nothing when file records exist, "first_run" is off and the last run
  // was not interrupted; otherwise a run
  // of scope "all", strategy "parallel", timeout 3600 s. Answers the run's error, or an error with
  // the result's error_message when the run failed.
  Status AutoRebuildIndex();

  // ---- Single rows for the live hooks ----

  // Writes the full-text row of a file (name column: base name plus its segmented form; the
  // lower-cased extension) and marks its record fts_indexed. Nothing without a full-text index, for a
  // file whose details cannot be read, for a file of size 0 and for a folder. The row's error is
  // logged and answered; a failed mark is only logged.
  Status IncrementalFTSUpdate(const std::string& path);
  // Deletes the file's full-text row; nothing without a full-text index; the error is logged and
  // answered.
  Status IncrementalFTSDelete(const std::string& path);
  // Stores `status` as the record's extract_status when it differs; nothing for empty arguments, a
  // missing record or a read error; a failed write is logged.
  void SetExtractStatus(const std::string& path, const std::string& status);

  // ---- Shutdown ----

  // Waits for a running run to end, at most `longest`; when the run makes no progress (files) for
  // `stall`, or the deadline passes, asks it to cancel, then gives it `stall` more without progress.
  // True when no run is left (none was running, or it ended); false when it is still going.
  bool WaitForShutdown(Duration longest, Duration stall);
  // Waits up to 30 minutes for a running run to end.
  void WaitForCompletion();
  // Fences the service off from the stores: cancels the running run, waits for a write in progress
  // and refuses every later write (records, checkpoints, clearing, full-text rows). Later runs are
  // refused with ErrIndexServiceClosed. Idempotent.
  void Close();

 private:
  struct RunState;
  Result<foundation::IndexResult> runIndex(const foundation::IndexRequest& request, bool clear_first);
  // Starts the bulk load and the file table's feeding of a first index; true when the table is fed.
  // `empty` gets whether the store held no records.
  bool feedFirstLoad(bool clear_first, std::shared_ptr<storage::FTSBuilder>* fed, bool* empty);
  foundation::IndexResult panicResult();
  // Marks a run as started; false when one is going (or, with *closed set, the service is closed).
  bool beginRun(bool* closed);
  void endRun();
  void clearAllData();
  Status saveCheckpoint(const std::string& path, int64_t count);
  // Marks the run done, once its unlogged records (if any) are flushed.
  void clearCheckpoint(bool unlogged);
  // Runs `fn` unless the service is closed, holding the write fence.
  Status fenced(const std::function<Status()>& fn);

  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<IndexSearchPort> ss_;
  IndexServiceOptions options_;
  Clock& clock_;

  std::atomic<uint32_t> file_id_counter_{0};
  std::shared_ptr<foundation::ResourceMonitor> monitor_;
  std::shared_ptr<foundation::ResourceManager> governor_;
  std::shared_ptr<storage::IndexGeneration> generation_;
  indexing::FSScanner scanner_;

  Mutex setters_mu_;
  std::shared_ptr<storage::FTSIndex> fts_ GUARDED_BY(setters_mu_);
  std::shared_ptr<storage::FTSBuilder> builder_ GUARDED_BY(setters_mu_);
  std::shared_ptr<search::SearchHost> pm_ GUARDED_BY(setters_mu_);
  std::function<void()> cache_invalidator_ GUARDED_BY(setters_mu_);
  std::function<void()> run_ended_hook_ GUARDED_BY(setters_mu_);

  // Whether a run goes on and when one ended; shared with the shutdown wait's timers.
  std::shared_ptr<RunState> run_;

  Mutex cancel_mu_;
  CancelFunc cancel_ GUARDED_BY(cancel_mu_);

  // The write fence: writers hold it shared, Close takes it exclusively once.
  std::shared_mutex fence_;
  std::atomic<bool> closed_{false};
};

}  // namespace pelora::indexing
