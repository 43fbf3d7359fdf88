// The two background phases after the synchronous boot: the basic phase at every start, and the
// privacy-sensitive phase, at most once per process, once consent exists. Every loop here ends when
// the root context is cancelled, and every task catches and logs its own failures.

#include <any>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "documents/preview/preview_service.h"
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "runtime/exception_text.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "indexing/activity/activity_ledger.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "indexing/drive_monitor/drive_monitor.h"
#include "indexing/file_source/fs_watcher.h"
#include "indexing/index_service/index_service.h"
#include "indexing/reconcile/reconcile_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel/kernel.h"
#include "kernel/lancedb_upgrader.h"
#include "kernel/plugin_sinks.h"
#include "kernel/restore.h"
#include "kernel/notification/service.h"
#include "plugin/manager.h"
#include "search/heat/heat_service.h"
#include "search/service/search_service.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"


namespace pelora::kernel {

namespace {

constexpr Duration kRetentionInterval = std::chrono::hours(24);
constexpr Duration kActivityFlushInterval = std::chrono::seconds(300);
constexpr Duration kBackfillPoll = std::chrono::seconds(5);
// The file index must hold files but no chunks for this long without a break. With looks exactly 5
// s apart, the first at 0 s, the thirteenth look (60 s) is the one that dispatches.
constexpr Duration kBackfillEmptyFor = std::chrono::seconds(60);
// Counted from the start of the check, not from the first file seen: files that first appear after
// nine and a half minutes cannot fill the 60 s before the check gives up.
constexpr Duration kBackfillGiveUp = std::chrono::minutes(10);

// The plugin manager as the preview's source of knowledge-base documents and notes: a note is read
// from the running notes window plugin's management endpoint.
class ManagerPreviewSource final : public documents::KnowledgePreviewSource {
 public:
  explicit ManagerPreviewSource(std::shared_ptr<plugin::Manager> m) : m_(std::move(m)) {}
  Result<std::string> FetchAppPluginJSON(std::string_view plugin_id, std::string_view path) override {
    nlohmann::json body;
    // A failed fetch returns here with the manager's error; only a parsed document goes on to be
    // written out as text again.
    TRY(m_->FetchAppPluginJSON(plugin_id, path, &body));
    return json::Dump(body);
  }
  bool HasHooks(std::string_view name) override { return m_->HasHooks(name); }
  std::string TriggerHook(std::string_view name, std::string_view body) override {
    // The background context is not tied to the kernel's root context, so a shutdown does not
    // cancel a hook through it.
    return m_->TriggerHookContext(Context::Background(), name, body);
  }

 private:
  std::shared_ptr<plugin::Manager> m_;
};

}  // namespace

void Kernel::InitializeBackground() {
  try {
    logger_->Info("Starting basic background initialization (v2 lifecycle)...");
    // Runs on the caller's thread before the loop is spawned; if it throws, the handler below logs
    // it and the retention loop does not start in this run.
    config_service_->MigrateConfig();
    spawn([this] { runNotificationRetention(); });
    logger_->Info("Basic background initialization completed (v2 lifecycle)");
  } catch (...) {
    logger_->Errorf("Background initialization panicked: {}", ExceptionText(std::current_exception()));
  }
}

// Searches read the store until the file table is loaded, so a store that already holds files starts
// loading it at start (in the background, beside the window's first paint), rather than at the first
// search. An empty store has
// nothing to load: its table starts with the first search, so a first index is not slowed by keeping
// it current unless someone searches meanwhile.
void Kernel::startFileTable() {
  if (!search_repo_ || !index_repo_) return;
  auto has = index_repo_->HasAnyData();
  // A failed check is treated like an empty store: loading is left to the first search.
  if (!has || !*has) return;
  logger_->Info("[Search] loading the file table in the background");
  // The walk's thread calls back; holding the table here would make it its own last owner.
  const auto start = std::chrono::steady_clock::now();
  search_repo_->StartFileTable([log = logger_, start](std::optional<int64_t> live) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (live) log->Infof("[Search] file table loaded: {} files in {} ms", *live, ms);
    else log->Infof("[Search] file table load ended without a table after {} ms", ms);
  });
}

void Kernel::runNotificationRetention() {
  if (!notify_svc_) return;
  try {
    Ticker ticker(clock(), kRetentionInterval);
    // The loop waits before it prunes, so its first prune comes 24 hours in; the boot has already
    // pruned once when it built the service. A failed prune is logged and tried again at the next
    // tick.
    while (ticker.Wait(ctx_)) {
      auto pruned = notify_svc_->Prune();
      if (!pruned) logger_->Warnf("[Notification] Retention failed: {}", pruned.error().Text());
      else if (*pruned > 0) logger_->Infof("[Notification] Retention pruned {} messages", *pruned);
    }
  } catch (...) {
    logger_->Errorf("[Kernel] Notification retention loop panicked: {}", ExceptionText(std::current_exception()));
  }
}

void Kernel::startPrivacySensitiveBackground() {
  // Tested before the flag below is taken, so a call that comes before the boot has finished does
  // not use up the one run of this phase.
  if (!initialized_ || ctx_.Done()) return;
  // The exchange returns the earlier value in one step, so of several callers at once just the
  // first sees false and spawns the phase.
  if (background_started_.exchange(true)) return;
  spawn([this] { runPrivacySensitiveBackground(); });
}

void Kernel::runPrivacySensitiveBackground() {
  try {
    logger_->Info("Starting privacy-sensitive background initialization...");
    const bool completed = runPrivacySensitiveSteps();
    // Set when the steps complete and when a shutdown cuts them short; the handler below sets it
    // after an exception too. A reader of the flag is therefore not left waiting on a phase that
    // has ended.
    initial_scan_done_.store(true);
    if (completed) {
      logger_->Info("Privacy-sensitive background initialization completed");
    } else {
      logger_->Info("[Kernel] Shutdown began during start-up; remaining background steps skipped");
    }
  } catch (...) {
    logger_->Errorf("Privacy-sensitive background initialization panicked: {}", ExceptionText(std::current_exception()));
    initial_scan_done_.store(true);
  }
}

// A shutdown that begins while these steps run must not see a component started after it stopped
// it: before each step that starts something, a begun shutdown ends the phase (false).
bool Kernel::runPrivacySensitiveSteps() {
  const auto shutting_down = [this] { return ctx_.Done(); };
  if (shutting_down()) return false;
  if (heat_service_) {
    // On its own task, so the steps below do not wait for it. It needs its own handler, because an
    // exception here would not reach the one around the phase.
    spawn([this] {
      try {
        heat_service_->Start();
      } catch (...) {
        logger_->Errorf("[Kernel] Heat service start panicked: {}", ExceptionText(std::current_exception()));
      }
    });
  }
  // Done before the plugin host boots further down. A failure is logged and the phase goes on.
  if (auto st = migrateOldData(data_dir_, logger_); !st) {
    logger_->Warnf("Failed to migrate old data: {}", st.error().Text());
  }
  if (plugin_manager_) {
    // Search and preview get the manager before it boots, and each is optional: a missing one is
    // skipped without holding up the other.
    if (search_service_) search_service_->SetPluginManager(plugin_manager_);
    if (preview_service_) {
      preview_service_->SetKnowledgePreviewSource(std::make_shared<ManagerPreviewSource>(plugin_manager_));
    }
  }
  bootPluginManager();
  if (plugin_manager_) {
    // The upgrader is a temporary inside the task, so it lives just as long as its run, which the
    // root context can end.
    spawn([this] { LanceDBUpgrader(plugin_manager_, app_config_mgr_, clock(), logger_).Run(ctx_); });
  }
  if (shutting_down()) return false;
  // These three calls and the activity hook come before the watcher and the scan are started
  // below, so the receivers are in place when the first events arrive.
  setupWatcherEvents();
  setupChunkIngest();
  setupIndexProgressForward();

  if (activity_ledger_ && watcher_service_) {
    // The hook holds the ledger weakly, so the watcher does not keep it alive; a change reported
    // after the ledger is gone is not recorded.
    std::weak_ptr<indexing::FileActivityLedger> weak = activity_ledger_;
    watcher_service_->SetActivityHook([weak](const std::string& kind, const std::string& path) {
      if (auto ledger = weak.lock()) ledger->Record(kind, path);
    });
  }
  spawn([this] { runActivityFlush(); });

  if (shutting_down()) return false;
  spawn([this] {
    try {
      if (auto st = drive_monitor_->Start(ctx_); st) {
        logger_->Info("[Kernel] Drive monitor started (U盘挂载/移除自动触发)");
      } else {
        logger_->Warnf("[Kernel] Drive monitor start failed: {}", st.error().Text());
      }
    } catch (...) {
      logger_->Errorf("[Kernel] Drive monitor panicked: {}", ExceptionText(std::current_exception()));
    }
  });

  if (shutting_down()) return false;
  startWatcherIfEnabled();
  if (shutting_down()) return false;
  performAutoIndex();

  if (shutting_down()) return false;
  spawn([this] { runChunkBackfillCheck(); });
  if (reconcile_) {
    spawn([this] { reconcile_->Run(ctx_); });
    logger_->Info("[Kernel] Index reconcile service started");
  }
  return true;
}

void Kernel::startWatcherIfEnabled() {
  if (!watcher_service_ || !config_service_) return;
  bool wanted = config_service_->GetBool("watcher_enabled", false);
  if (!wanted) {
    // A false or missing flag does not keep the watcher off by itself: with "watcher_enabled"
    // false and two entries in "watcher_paths" it still starts. An empty list, or a value that is
    // not an array, leaves it off.
    auto v = config_service_->Get("watcher_paths");
    if (v && v->is_array() && !v->empty()) {
      logger_->Infof("Watcher auto-enabled: {} watch paths configured", v->size());
      wanted = true;
    }
  }
  if (!wanted) {
    logger_->Info("Watcher disabled, skipping file watcher start");
    return;
  }
  logger_->Info("Watcher enabled, starting file watcher...");
  if (auto st = watcher_service_->Start(); !st) logger_->Warnf("Failed to start watcher: {}", st.error().Text());
}

void Kernel::performAutoIndex() {
  const bool should = shouldAutoIndex();
  logger_->Infof("shouldAutoIndex result: {}", should);
  if (should) {
    logger_->Info("Starting auto initial scan...");
    // The done flag is lowered before the scanning flag is raised, so the two are not both true as
    // the scan begins. Done is raised again when the whole phase ends, not when this scan returns.
    initial_scan_done_.store(false);
    initial_scanning_.store(true);
    if (auto st = index_service_->AutoRebuildIndex(); !st) {
      logger_->Warnf("Auto initial scan failed: {}", st.error().Text());
    } else {
      logger_->Info("Auto initial scan completed");
      // Cleared after a successful scan alone; a failed one leaves the setting as it was and
      // starts no full-text build here.
      if (auto s2 = config_service_->Set("first_run", false); !s2) {
        logger_->Warnf("Failed to update first_run config: {}", s2.error().Text());
      }
      startFTSBuild();
    }
    initial_scanning_.store(false);
  } else {
    startFTSBuild();
  }
  // Published whether a scan succeeded, failed or was not wanted, so a subscriber must not read it
  // as proof of a fresh index.
  event_bus_->Publish(foundation::kTopicBootCompleted);
}

void Kernel::startFTSBuild() {
  // The shutdown cancels the build once; a build started after that would write on.
  if (ctx_.Done()) return;
  if (search_service_ && search_service_->Builder()) search_service_->BuildIndexAsync();
}

void Kernel::runActivityFlush() {
  if (!activity_ledger_) return;
  try {
    Ticker ticker(clock(), kActivityFlushInterval);
    while (ticker.Wait(ctx_)) {
      // A failed flush is logged at debug level and does not end the loop; the next try comes 300
      // seconds later.
      if (auto st = activity_ledger_->Flush(); !st) {
        logger_->Debugf("[Kernel] Activity ledger flush failed: {}", st.error().Text());
      }
    }
  } catch (...) {
    logger_->Errorf("[Kernel] Activity ledger flush loop panicked: {}", ExceptionText(std::current_exception()));
  }
}

void Kernel::runChunkBackfillCheck() {
  // Needs the full-text index and at least one way to send the request: the dispatch option or a
  // plugin manager.
  if (!fts_index_ || (!options_.chunk_backfill_dispatch && !plugin_manager_)) return;
  try {
    Clock& c = clock();
    // Monotonic time keeps both limits right when the user or the system changes the wall clock.
    const MonoTime deadline = c.Monotonic() + kBackfillGiveUp;
    std::optional<MonoTime> empty_since;
    while (!ctx_.Done()) {
      auto files = fts_index_->GetCount();
      if (!files || *files < 1) {
        // No files, or a count that failed, restarts the wait: after 40 s of files without chunks,
        // one such look means a full 60 s again. A failed chunk count, by contrast, leaves the
        // start time alone.
        empty_since.reset();
      } else if (auto chunks = fts_index_->ChunkCount(); chunks) {
        // A single chunk shows that chunks are being stored, so the check ends for good.
        if (*chunks > 0) return;
        const MonoTime now = c.Monotonic();
        // The first look without chunks sets the start, so the difference below is 0 and the wait
        // really begins there.
        if (!empty_since) empty_since = now;
        if (now - *empty_since >= kBackfillEmptyFor) {
          logger_->Info("[Backfill] file_chunks empty but file index present, dispatching vector.chunks_backfill");
          dispatchChunkBackfill();
          return;
        }
      }
      if (c.Monotonic() > deadline) return;
      // A false result means the root context was cancelled during the pause.
      if (!SleepFor(ctx_, c, kBackfillPoll)) return;
    }
  } catch (...) {
    logger_->Errorf("[Kernel] Chunk backfill check panicked: {}", ExceptionText(std::current_exception()));
  }
}

void Kernel::setupWatcherEvents() {
  if (!watcher_service_) return;
  // The kernel holds the watcher service, so a strong pointer in the callback would make the two
  // keep each other alive.
  std::weak_ptr<Kernel> weak = weak_from_this();
  watcher_service_->SetOnEvent([weak](const std::string& name, const indexing::ChangeEntry& entry) {
    auto self = weak.lock();
    if (!self) return;
    // Without a shell context the event is dropped, not queued.
    if (auto shell = self->GetShellContext()) shell->Emit(name, json::DumpKeepingBytes(indexing::ToJson(entry)));
  });
}

void Kernel::setupChunkIngest() {
  // The ingest service exists only if the full-text index opened at boot, so a failed open ends up
  // here and text chunks are not taken in during this run.
  if (!chunk_ingest_ || !event_bus_) {
    logger_->Warn("[Kernel] Chunk ingest disabled (chunk store or event bus unavailable)");
    return;
  }
  // Subscribed before the ingest loop is spawned, so the handler is registered by the time the
  // loop runs.
  auto sub = SubscribeChunkIngest(*event_bus_, chunk_ingest_, logger_);
  subscriptions_.push_back(std::make_shared<foundation::Subscription>(sub));
  spawn([this] { chunk_ingest_->Run(ctx_); });
  logger_->Info("[Kernel] Chunk ingest channel started (topic=vector:chunks)");
}

void Kernel::setupIndexProgressForward() {
  if (!event_bus_) return;
  std::weak_ptr<Kernel> weak = weak_from_this();
  auto sub = event_bus_->Subscribe(
      foundation::kTopicIndexProgress,
      [weak](const std::string&, const std::any& payload) {
        // The pointer form of any_cast gives null for a payload of another type, where the value
        // form would throw inside the bus's callback; such a payload is ignored.
        const auto* ev = std::any_cast<foundation::IndexProgressEvent>(&payload);
        if (ev == nullptr) return;
        auto self = weak.lock();
        if (!self) return;
        if (auto shell = self->GetShellContext()) shell->Emit(foundation::kTopicIndexProgress, json::DumpKeepingBytes(foundation::ToJson(*ev)));
      },
      0);
  subscriptions_.push_back(std::make_shared<foundation::Subscription>(sub));
  logger_->Info("[Kernel] Index progress forward started (topic=index:progress)");
}

}  // namespace pelora::kernel
