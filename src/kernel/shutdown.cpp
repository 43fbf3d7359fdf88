// The shutdown in its fixed order. Every writer is stopped before the stores close: the root context
// ends the kernel's loops, the full-text build is cancelled, the watcher and the drive monitor stop,
// the bulk index is waited for (cancelled once it stalls) and fenced off, and the kernel's own tasks
// are joined, before the notification store and the key-value store close.
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "foundation/utils/processes.h"
#include "indexing/activity/activity_ledger.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "indexing/drive_monitor/drive_monitor.h"
#include "indexing/index_service/index_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel/file_hooks.h"
#include "kernel/kernel.h"
#include "kernel/notification/repository.h"
#include "kernel/run_marker.h"
#include "plugin/manager.h"
#include "plugin_services/data/service.h"
#include "search/heat/heat_service.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_builder.h"

namespace pelora::kernel {

Status Kernel::Shutdown() {
  std::call_once(shutdown_once_, [this] { doShutdown(); });
  return Ok();
}

void Kernel::OnShutdown(std::function<void()> fn) {
  MutexLock lk(shutdown_hooks_mu_);
  shutdown_hooks_.push_back(std::move(fn));
}

void Kernel::doShutdown() {
  if (!logger_) {
    if (cancel_) cancel_();
    return;
  }
  logger_->Info("[Shutdown] Step 1/9: Shutting down kernel (v2 lifecycle)...");
  event_bus_->Publish(foundation::kTopicShutdownBegin);
  cancelRootAndRunHooks();
  cancelFullTextBuild();
  stopChangeSources(ShutdownPass::kFirst);
  stopPlugins();
  settleIndex();
  // The kernel's own tasks (start-up phases, loops, chunk ingest worker, reconcile) end with the root
  // context and the closed index service; wait for them, then stop again whatever a start-up step
  // racing the steps above may have started (the heat service and the drive monitor start in tasks
  // of their own), so nothing writes into the stores closed below.
  joinTasks();
  stopChangeSources(ShutdownPass::kAfterTasks);
  closeStores();
  logger_->Info("[Shutdown] Cleaning up WebView2 child processes...");
  foundation::KillOwnWebViewProcesses();
  logger_->Info("[Shutdown] WebView2 child processes cleaned up");
  event_bus_->Publish(foundation::kTopicShutdownComplete);
  logger_->Info("[Shutdown] Kernel shutdown completed (v2 lifecycle)");
}

// Ends the kernel's loops and the assistant's turns (the hooks), then lets queued chunks drain.
void Kernel::cancelRootAndRunHooks() {
  auto& log = *logger_;
  log.Info("[Shutdown] Step 2/9: Cancelling root context...");
  if (cancel_) cancel_();
  std::vector<std::function<void()>> hooks;
  {
    MutexLock lk(shutdown_hooks_mu_);
    hooks.swap(shutdown_hooks_);
  }
  for (auto& fn : hooks) fn();
  if (chunk_ingest_ && !chunk_ingest_->Wait(options_.chunk_drain_wait)) {
    log.Warn("[Shutdown] Chunk ingest drain timeout, pending chunks may be lost");
  }
  if (index_service_) {
    log.Info("[Shutdown] Step 3/9: Index cancel deferred to Step 8/9 (finish-or-checkpoint policy)");
  } else {
    log.Info("[Shutdown] Step 3/9: Index service is nil, skipping");
  }
}

void Kernel::cancelFullTextBuild() {
  auto& log = *logger_;
  if (search_service_) {
    log.Info("[Shutdown] Step 4/9: Cancelling search index build...");
    if (search_service_->Builder()) search_service_->CancelBuildIndex();
    log.Info("[Shutdown] Step 4/9: Search index build cancelled");
  } else {
    log.Info("[Shutdown] Step 4/9: Search service is nil, skipping");
  }
}

// What feeds changes into the stores: the watcher, the drive monitor, the activity ledger's pending
// records and the heat service. The first pass reports each failure; the pass after the kernel's
// tasks ended catches what a start-up step racing the first one started (a failure there was
// already reported by the first pass), waits for the watcher's own tasks and closes the full-text
// builder, so that a catch-up asked for by an index run ending now starts nothing.
void Kernel::stopChangeSources(ShutdownPass pass) {
  auto& log = *logger_;
  const bool first = pass == ShutdownPass::kFirst;
  if (watcher_service_) {
    if (first) {
      log.Info("[Shutdown] Step 5/9: Stopping watcher service...");
      if (auto st = watcher_service_->Stop(); !st) log.Warnf("[Shutdown] Failed to stop watcher: {}", st.error().Text());
      log.Info("[Shutdown] Step 5/9: Watcher service stopped");
    } else {
      (void)watcher_service_->Stop();  // the first pass logged its own failure
      watcher_service_->WaitBackgroundTasks();
    }
  } else if (first) {
    log.Info("[Shutdown] Step 5/9: Watcher service is nil, skipping");
  }
  if (drive_monitor_) {
    if (auto st = drive_monitor_->Stop(ctx_); !st && first) {
      log.Warnf("[Shutdown] Failed to stop drive monitor: {}", st.error().Text());
    }
  }
  if (!first && search_service_) {
    if (auto builder = search_service_->Builder()) {
      builder->Close();
      builder->Wait();
    }
  }
  if (activity_ledger_) {
    if (auto st = activity_ledger_->Flush(); !st) {
      if (first) {
        log.Warnf("[Shutdown] Failed to flush activity ledger: {}", st.error().Text());
      } else {
        log.Warnf("[Shutdown] Failed to flush the activity ledger: {}", st.error().Text());
      }
    }
  }
  if (heat_service_) heat_service_->Stop();
}

void Kernel::stopPlugins() {
  auto& log = *logger_;
  // The watcher has stopped: no change is queued any more. The call in flight is cancelled so the
  // sender never waits on a plugin past this point, and never writes a record after the stores close.
  if (file_hooks_) file_hooks_->Stop();
  if (plugin_manager_) {
    log.Info("[Shutdown] Step 6/9: Shutting down plugin manager...");
    plugin_manager_->Shutdown();
    log.Info("[Shutdown] Step 6/9: Plugin manager shutdown complete");
  } else {
    log.Info("[Shutdown] Step 6/9: Plugin manager is nil, skipping");
  }
}

// Lets a running index finish or checkpoint, within the kernel's limits, then fences the service off.
void Kernel::settleIndex() {
  auto& log = *logger_;
  if (!index_service_) {
    log.Info("[Shutdown] Step 8/9: Index service is nil, skipping index wait");
    return;
  }
  log.Info("[Shutdown] Step 8/9: Waiting for index operations (finish-or-checkpoint, max 3m)...");
  if (index_service_->WaitForShutdown(options_.index_wait_longest, options_.index_stall_window)) {
    log.Info("[Shutdown] Step 8/9: Index operations settled within shutdown window");
  } else {
    log.Warn("[Shutdown] Step 8/9: Index shutdown timeout, forcing close (checkpoint preserved)");
  }
  // From here on the index service writes nothing; a run still going is cancelled and refused.
  index_service_->Close();
}

// Nothing writes the stores any more (builder, ingest and watcher have stopped). The full-text index
// closes first, which folds its write-ahead log back into the file, rather than whenever its last
// holder goes; the key-value store last, and the run is marked ended only once it closed.
void Kernel::closeStores() {
  auto& log = *logger_;
  if (fts_index_) {
    if (auto st = fts_index_->Close(); !st) log.Warnf("[Shutdown] Failed to close FTS5 index: {}", st.error().Text());
  }
  if (plugin_data_) {
    if (auto st = plugin_data_->Close(); !st) log.Warnf("[Shutdown] Failed to close plugin data db: {}", st.error().Text());
  }
  if (notify_repo_) {
    if (auto st = notify_repo_->Close(); !st) log.Warnf("[Shutdown] Failed to close notifications db: {}", st.error().Text());
  }
  if (!db_) {
    log.Info("[Shutdown] Step 9/9: Database is nil, skipping");
    return;
  }
  const bool owed = watcher_service_ && watcher_service_->RecoveryOwed();
  log.Info("[Shutdown] Step 9/9: Closing database...");
  bool closed = true;
  if (auto st = db_->Close(); !st) {
    closed = false;
    log.Warnf("[Shutdown] Failed to close database: {}", st.error().Text());
  }
  log.Info("[Shutdown] Step 9/9: Database closed");
  // The run ends cleanly only once its records are on disk and nothing it owes the watched roots
  // is left; otherwise the next start catches them up at once.
  if (closed && owed) {
    log.Info("[Shutdown] the watched roots are not yet back in line with the disk; the next start catches them up");
  } else if (closed) {
    if (auto st = MarkRunEnded(data_dir_); !st) log.Warnf("[Shutdown] {}", st.error().Text());
  }
}

}  // namespace pelora::kernel
