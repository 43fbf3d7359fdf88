// Kernel: the composition root. It builds every store and core service on the caller's thread
// (InitializeMinimal), wires them to each other, starts the background in two phases (a basic phase
// at every start; a privacy-sensitive phase, at most once per process, only once the user has
// consented), answers the accessors through which the bound front-end services reach the core, and
// closes everything in a fixed order (Shutdown).
//
// Ownership: the kernel owns every component for the life of the process; components are handed out
// as shared pointers, so a worker left running after shutdown keeps what it touches alive. Shutdown
// stops every writer (watcher, full-text build, bulk index, chunk ingest, the kernel's own loops)
// before it closes the stores.
//
// Absent components: a component whose open failed (the full-text index with chunk ingest, the
// notification store with the notification center, the plugin data store with its service) is absent
// and its accessor answers null. The plugin data maintenance, wiki sink and metrics collector are
// not built by this kernel; it has no accessor for them.
//
// Thread safety: NewKernel, Initialize and InitializeMinimal run on the process entry's thread before
// anything else reaches the kernel. Every other operation may be called from any thread: component
// fields are written only during InitializeMinimal and read without a lock afterwards; the flags are
// atomic; the window context is published as one unit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/governor/resource_monitor.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "foundation/utils/drives.h"
#include "kernel/shell_context.h"
#include "kernel/search_hooks.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class AppConfigManager;
class Bus;
class Logger;
class Subscription;
}  // namespace pelora::foundation
namespace pelora::documents {
class PreviewService;
class PreviewServicePort;
}  // namespace pelora::documents
namespace pelora::indexing {
class BriefingService;
class ChunkIngestService;
class DriveMonitor;
class FileActivityLedger;
class IndexSearchPort;
class IndexService;
class IndexServicePort;
class ReconcileService;
class Sampler;
class WatcherService;
class WatcherServicePort;
}  // namespace pelora::indexing
namespace pelora::kernel {
class Repository;
class Service;
}  // namespace pelora::kernel
namespace pelora::kernel::theme {
class Manager;
class ThemeManagerPort;
}  // namespace pelora::kernel::theme
namespace pelora::plugin {
class Manager;
struct HostOptions;
}  // namespace pelora::plugin
namespace pelora::assistant {
class WikiSinkService;
}  // namespace pelora::assistant
namespace pelora::plugin_services {
class Maintenance;
class Service;
}  // namespace pelora::plugin_services
namespace pelora::platform {
class Notifier;
}  // namespace pelora::platform
namespace pelora::search {
class HeatService;
class SearchHost;
class NavSiteStore;
class SearchService;
class SearchServicePort;
}  // namespace pelora::search
namespace pelora::storage {
class ChunkReader;
class ConfigRepo;
class ConfigService;
class ConfigServicePort;
class DB;
class FTSIndex;
class HeatRepo;
class IndexRepo;
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::kernel {

class FileHookSender;

// What the program leaves at its defaults and tests set: where the data lives, which clock paces the
// kernel's loops, and the time limits of the shutdown.
struct KernelOptions {
  // The data root; empty: foundation::GetAppDataRoot() (PELORA_DATA_ROOT, else the program's own rule).
  std::string data_root;
  // Paces the kernel's own loops (notification retention, activity flush, chunk backfill check) and
  // the reconcile loop; the real clock when null. Must outlive the kernel.
  Clock* clock = nullptr;
  // The working folder and the executable's folder, which decide the move of "plugins" and "themes"
  // into the data root; empty: those of this process.
  std::string working_dir;
  std::string executable_dir;
  // The drive roots of the automatic first index (scope "all"); empty: the local drives.
  std::function<std::vector<std::string>()> index_drives;
  // The ready drives the drive monitor polls; empty: foundation::GetAllDrives.
  std::function<std::vector<foundation::DriveInfo>()> monitor_drives;
  // Replaces the chunk backfill request (the hook "vector.chunks_backfill" to the semantic plugin
  // through the plugin host); empty: that hook.
  std::function<void()> chunk_backfill_dispatch;
  // Live file changes queued for the plugins at most; beyond, the oldest is dropped.
  size_t file_hook_max_paths = 10000;
  // Native notifications; null: the desktop's notifier.
  std::shared_ptr<platform::Notifier> notifier;
  // Makes the watcher's idle sampler (whether the user is away, which lets the catch-up scan run);
  // empty: the system's.
  std::function<std::shared_ptr<indexing::Sampler>()> watcher_sampler;
  // Shutdown limits: the wait for a bulk index run and its stall window, and the chunk ingest drain.
  Duration index_wait_longest = std::chrono::minutes(3);
  Duration index_stall_window = std::chrono::seconds(15);
  Duration chunk_drain_wait = std::chrono::seconds(3);
  // Adjusts the plugin host's waits and limits before it is built (tests shorten the restarts);
  // empty: the running program's.
  std::function<void(plugin::HostOptions&)> plugin_host;
};

class Kernel : public std::enable_shared_from_this<Kernel> {
 public:
  // A new kernel: a root cancellation context, an empty event bus and a closed privacy gate. Nothing
  // else is created.
  static std::shared_ptr<Kernel> NewKernel(KernelOptions options = {});

  // Stops what is still running (as Shutdown does) when Shutdown was never called.
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // ---- Lifecycle ----

  // InitializeMinimal, then the basic background phase, then the privacy-sensitive phase at once
  // when consent is stored (else a waiter on the privacy gate). Errors: only InitializeMinimal's;
  // then nothing else starts.
  Status Initialize();
  // The synchronous boot: builds and wires every store and service; starts nothing. Errors: the data
  // directory cannot be created, or the key-value store cannot be opened. Every other failure is
  // logged and leaves its component absent. Call once.
  Status InitializeMinimal();
  // The shutdown steps, once; later calls return at once. Without a log (InitializeMinimal never
  // ran) it only cancels the root context. Always Ok.
  Status Shutdown();
  // Runs `fn` during the shutdown, right after the root context is cancelled and before any store
  // closes, in the order given: what runs work on the stores (the assistant's turns) waits for it
  // there. Added after the shutdown began: never run.
  void OnShutdown(std::function<void()> fn);

  // ---- Hooks handed to the search service (nothing without one) ----
  void SetSemanticBackfillHook(SemanticBackfillHook fn);
  void SetKnowledgeAugmentHook(KnowledgeAugmentHook fn);

  // ---- Requests of plugins and the assistant to the window ----

  // "knowledge.create": shows the window, emits "kb:open-create" (null) and answers true. Without a
  // window context, or for any other action (a warning), false. The argument is not used.
  bool RunUIAction(const std::string& action, const std::string& argument);

  // ---- Accessors (null / "" / false when the component is absent) ----

  std::shared_ptr<indexing::IndexServicePort> GetIndexService();
  std::shared_ptr<search::SearchServicePort> GetSearchService();
  std::shared_ptr<storage::ConfigServicePort> GetConfigService();
  std::shared_ptr<indexing::WatcherServicePort> GetWatcherService();
  // The full-text index as the assistant's chunk store; null when the index is absent.
  std::shared_ptr<storage::ChunkReader> GetChunkStore();
  std::shared_ptr<search::NavSiteStore> GetNavSiteStore();
  // The number of pushed navigation sites; 0 without a store.
  int64_t NavSiteCount();
  // The notification center; null when "notifications.db" could not be opened.
  std::shared_ptr<kernel::Service> GetNotificationService();
  std::shared_ptr<indexing::BriefingService> GetBriefingService();
  // The file preview; its knowledge-preview source is the plugin manager once the plugin host boots.
  std::shared_ptr<documents::PreviewServicePort> GetPreviewService();
  std::shared_ptr<foundation::AppConfigManager> GetAppConfigManager();
  // The theme manager over the data root's "themes", loaded at boot; null before InitializeMinimal.
  std::shared_ptr<theme::ThemeManagerPort> GetThemeManager();
  // The data directory (the data root's "data"); "" before InitializeMinimal.
  std::string GetDataDirectory();
  // The data root; "" before InitializeMinimal.
  std::string GetDataRoot();
  std::shared_ptr<foundation::Logger> GetLogger();
  std::shared_ptr<foundation::Bus> EventBus();
  // The root context; cancelled from shutdown step 2 on.
  Context GetContext();
  // The window context handed over by the window's start hook; null before it ran.
  std::shared_ptr<ShellContext> GetShellContext();
  // Stores the window context (null clears it).
  void SetShellContext(std::shared_ptr<ShellContext> ctx);
  // The automatic first index runs / the privacy-sensitive start-up has finished (or consent was
  // declined).
  bool IsInitialScanning();
  bool IsInitialScanDone();
  // The last run over this data folder did not end with its shutdown (killed, crashed, or its stores
  // did not close); known once InitializeMinimal has opened the key-value store.
  bool LastRunEndedUncleanly() const { return unclean_stop_; }
  // The watched roots are being brought back in line with the disk at once, after an unclean stop.
  bool IsCatchingUp();

  // The concrete core services, for the process entry's wiring of the bound services and for tests;
  // null when absent.
  std::shared_ptr<storage::ConfigService> GetCoreConfigService();
  std::shared_ptr<search::SearchService> GetCoreSearchService();
  // The plugin host, made at boot over the data root's "plugins" folder; started by the
  // privacy-sensitive phase and shut down with the kernel.
  std::shared_ptr<plugin::Manager> GetPluginManager();
  // The plugin manager as the search side and the index facade ask it (null without a manager).
  std::shared_ptr<search::SearchHost> GetPluginSearchHost();
  // The sink that saves assistant answers into a knowledge base of the semantic plugin; made at boot.
  std::shared_ptr<assistant::WikiSinkService> GetWikiSinkService();
  // The plugin data store's service (app.db); null when the store could not be opened.
  std::shared_ptr<plugin_services::Service> GetPluginDataService();
  // The upkeep of app.db (audit, snapshots, scheduled restore); null when the store could not be opened.
  std::shared_ptr<plugin_services::Maintenance> GetPluginDataMaintenance();
  std::shared_ptr<indexing::IndexService> GetCoreIndexService();
  std::shared_ptr<indexing::WatcherService> GetCoreWatcherService();
  // The search service as the index service and its bound facade see it (file count, build flag).
  std::shared_ptr<indexing::IndexSearchPort> GetIndexSearchPort();
  std::shared_ptr<storage::FTSIndex> GetFTSIndex();
  std::shared_ptr<indexing::ChunkIngestService> GetChunkIngestService();
  std::shared_ptr<indexing::DriveMonitor> GetDriveMonitor();
  std::shared_ptr<indexing::FileActivityLedger> GetActivityLedger();
  std::shared_ptr<search::HeatService> GetHeatService();
  std::shared_ptr<storage::IndexRepo> GetIndexRepo();
  std::shared_ptr<storage::SearchRepo> GetSearchRepo();
  // The key-value store handle (pebble.db); null before InitializeMinimal opened it.
  std::shared_ptr<storage::DB> GetDB() { return db_; }

  // ---- Privacy consent ----

  // Consent is stored: a policy version is stored and no later refusal is.
  bool IsGlobalPrivacyConsented();
  // The same check, asked by the bound facades before privacy-sensitive commands.
  bool IsPrivacyTaskAllowed();
  // "ai" or "store": whether that consent is stored; false for anything else.
  bool IsFeatureConsented(std::string_view feature);
  // The refusal flag of this run, else the stored refusal.
  bool IsPrivacyDeclined();
  // Stores global consent ("1.0" for an empty version). Errors: "配置服务未初始化", the save's.
  Status ConsentGlobalPrivacy(std::string_view version);
  // Stores the consent of "ai" or "store". Errors: "配置服务未初始化", "未知的授权类型: <feature>", the
  // save's.
  Status ConsentPrivacyFeature(std::string_view feature);
  // Stores consent, clears the refusal flag, opens the gate and starts the privacy-sensitive phase
  // (once per process). Errors: those of ConsentGlobalPrivacy; then nothing else changes.
  Status AcceptPrivacyAgreement(std::string_view version);
  // Stores the refusal (the stored consent stops counting, so the next start stays restricted), sets
  // the refusal flag and ends the first-scan wait. What already runs keeps running. Errors:
  // "配置服务未初始化", the save's.
  Status DeclinePrivacyAgreement();

 private:
  explicit Kernel(KernelOptions options);

  // Background (background.cpp).
  void InitializeBackground();
  void startPrivacySensitiveBackground();
  void runPrivacySensitiveBackground();
  bool runPrivacySensitiveSteps();
  void startFileTable();
  void runNotificationRetention();
  void runActivityFlush();
  void runChunkBackfillCheck();
  void startWatcherIfEnabled();
  void performAutoIndex();
  void startFTSBuild();
  void setupWatcherEvents();
  void setupChunkIngest();
  void setupIndexProgressForward();
  void awaitPrivacyConsent();
  bool shouldAutoIndex();
  // Starts a kernel-owned task; none after the shutdown has joined them.
  void spawn(std::function<void()> fn);
  void joinTasks();

  // The plugin host's wiring and start (plugin_wiring.cpp).
  void buildFileHookSender();
  void bootPluginManager();
  void startParentRPCServer();
  void dispatchChunkBackfill();
  // The market address of app_config.json (the built-in one without a configuration).
  std::string marketplaceURL() const;

  // Boot steps (boot.cpp), in the order InitializeMinimal runs them. A step fails only where the
  // kernel cannot run without what it builds; the others log and leave their component absent.
  Status openLog();
  Status makeDataDirectory();
  Status openKeyValueStore();
  Status markRunStarted();
  Status openRepositories();
  Status restoreStagedBackup();
  Status openFullTextIndex();
  Status buildChunkIngest();
  Status buildSettings();
  Status buildSearch();
  Status buildHeat();
  Status buildIndexService();
  Status buildReconcile();
  Status buildWatcher();
  Status buildPreviewService();
  Status buildNavSites();
  Status buildDriveMonitor();
  Status wireStaleResultCleanup();
  Status buildActivityLedger();
  Status buildBriefing();
  Status buildNotificationCenter();
  Status initPluginData();
  Status moveWorkingFolder(std::string_view name);
  Status loadAppConfig();
  Status buildPluginManager();
  Status buildThemes();
  void subscribeBus();
  void openGate();

  // The shutdown's steps, in the order doShutdown runs them (shutdown.cpp).
  enum class ShutdownPass { kFirst, kAfterTasks };
  void doShutdown();
  void cancelRootAndRunHooks();
  void cancelFullTextBuild();
  void stopChangeSources(ShutdownPass pass);
  void stopPlugins();
  void settleIndex();
  void closeStores();
  Clock& clock();

  KernelOptions options_;

  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<foundation::Logger> logger_;
  std::string data_root_;
  std::string data_dir_;
  std::shared_ptr<storage::FTSIndex> fts_index_;
  std::shared_ptr<indexing::ChunkIngestService> chunk_ingest_;
  std::shared_ptr<storage::IndexRepo> index_repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<storage::ConfigRepo> config_repo_;
  std::shared_ptr<indexing::IndexService> index_service_;
  std::shared_ptr<indexing::IndexSearchPort> index_search_port_;
  std::shared_ptr<search::SearchService> search_service_;
  std::shared_ptr<storage::ConfigService> config_service_;
  std::shared_ptr<indexing::WatcherService> watcher_service_;
  std::shared_ptr<indexing::DriveMonitor> drive_monitor_;
  std::shared_ptr<documents::PreviewService> preview_service_;
  std::shared_ptr<indexing::ReconcileService> reconcile_;
  std::shared_ptr<storage::HeatRepo> heat_repo_;
  std::shared_ptr<search::HeatService> heat_service_;
  std::shared_ptr<indexing::FileActivityLedger> activity_ledger_;
  std::shared_ptr<indexing::BriefingService> briefing_service_;
  std::shared_ptr<search::NavSiteStore> nav_site_store_;
  std::shared_ptr<kernel::Service> notify_svc_;
  std::shared_ptr<kernel::Repository> notify_repo_;
  std::shared_ptr<foundation::AppConfigManager> app_config_mgr_;
  std::shared_ptr<plugin::Manager> plugin_manager_;
  // Sends live file changes to the plugins; null without a plugin host.
  std::shared_ptr<FileHookSender> file_hooks_;
  std::shared_ptr<assistant::WikiSinkService> wiki_sink_;
  std::shared_ptr<plugin_services::Service> plugin_data_;
  std::shared_ptr<plugin_services::Maintenance> plugin_data_maintenance_;
  std::shared_ptr<theme::Manager> theme_manager_;
  std::shared_ptr<foundation::Bus> event_bus_;
  std::vector<std::shared_ptr<foundation::Subscription>> subscriptions_;

  // Found at boot: the last run left its run marker behind.
  bool unclean_stop_ = false;
  // Found at boot: pebble.db was damaged and salvaged into a fresh store.
  bool salvaged_store_ = false;
  // Tells the user when an SQLite store reports damage while running.
  void watchSqliteDamage();
  // Tells the user of a damaged store in the notification center; before the center exists (or
  // without one) the notice waits in `pending_notices_`, and each is written to the log as well.
  void tellUser(std::string title, std::string content);
  void pushPendingNotices();
  pelora::Mutex notices_mu_;
  std::vector<std::pair<std::string, std::string>> pending_notices_ GUARDED_BY(notices_mu_);
  std::atomic<bool> initial_scanning_{false};
  std::atomic<bool> initial_scan_done_{false};
  std::once_flag shutdown_once_;
  pelora::Mutex shutdown_hooks_mu_;
  std::vector<std::function<void()>> shutdown_hooks_ GUARDED_BY(shutdown_hooks_mu_);
  std::atomic<bool> background_started_{false};
  // The privacy gate: opened once, wakes every waiter for good.
  pelora::Mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool gate_open_ GUARDED_BY(gate_mu_) = false;
  std::atomic<bool> privacy_declined_{false};
  Context ctx_;
  CancelFunc cancel_;

  mutable pelora::Mutex shell_mu_;
  std::shared_ptr<ShellContext> shell_ctx_ GUARDED_BY(shell_mu_);

  // Kernel-owned background tasks, joined by the shutdown before the stores close.
  pelora::Mutex tasks_mu_;
  bool tasks_closed_ GUARDED_BY(tasks_mu_) = false;
  std::vector<std::jthread> tasks_ GUARDED_BY(tasks_mu_);
  bool initialized_ = false;
};

// Moves the folder `name` of the working folder into the data root when the working folder is the
// executable's own folder, differs from the data root, holds that folder, and the data root does not.
// Answers true when a folder was moved. Logs "[Kernel] Migrating <name> from %s to %s"; a failed move
// warns "[Kernel] Failed to migrate <name> dir: %v (will use appDataRoot)" and answers false.
bool migrateWorkingFolder(std::string_view name, const std::string& working_dir, const std::string& executable_dir,
                          const std::string& data_root, foundation::Logger& logger);

}  // namespace pelora::kernel
