/*
 * Starts the kernel, decides when indexing is due, runs its background tasks and hands out its
 * services. Initialize completes the minimal setup before it spawns anything, then either starts
 * the privacy-sensitive work or leaves a task waiting for consent. Background work goes through
 * spawn, and joinTasks closes that list and waits for it, which the destructor does after
 * Shutdown. Accessors return the members as they stand, so a service that has not been set comes
 * back as null. Index results reach the notification service through the event bus.
 */
#include "kernel/file_hooks.h"
#include "kernel/kernel.h"

#include "documents/preview/preview_service.h"

#include "foundation/config/app_config_manager.h"
#include <any>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "indexing/activity/activity_ledger.h"
#include "indexing/activity/briefing_service.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "indexing/drive_monitor/drive_monitor.h"
#include "indexing/index_service/index_ports.h"
#include "indexing/index_service/index_service.h"
#include "indexing/reconcile/reconcile_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel/notification/repository.h"
#include "kernel/notification/service.h"
#include "plugin/manager.h"
#include "search/heat/heat_service.h"
#include "search/navsite/nav_site_store.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/heat_repo.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::kernel {

Kernel::Kernel(KernelOptions options)
    : options_(std::move(options)), event_bus_(foundation::NewBus()), ctx_(Context::Background()) {
  // The background context from the initializer list is replaced here, so that ctx_ and cancel_
  // belong to the same pair and calling cancel_ ends what GetContext handed out.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

std::shared_ptr<Kernel> Kernel::NewKernel(KernelOptions options) {
  return std::shared_ptr<Kernel>(new Kernel(std::move(options)));
}

Kernel::~Kernel() {
  // A kernel dropped without Shutdown still must not leave its loops running against its stores.
  (void)Shutdown();  // nobody is left to tell; Shutdown logs each failing step itself
  // Tasks capture `this`, so they must have ended before the members are destroyed. Closing the
  // list also keeps a late spawn from starting another.
  joinTasks();
}

// A clock given in the options takes the place of the real one.
Clock& Kernel::clock() { return options_.clock != nullptr ? *options_.clock : RealClock(); }

void Kernel::SetSemanticBackfillHook(search::SemanticBackfillHook fn) {
  // Without a search service the hook is discarded, not kept for later, so it has to be set once
  // the service exists.
  if (search_service_) search_service_->SetSemanticBackfillHook(std::move(fn));
}

void Kernel::SetKnowledgeAugmentHook(search::KnowledgeAugmentHook fn) {
  if (search_service_) search_service_->SetKnowledgeAugmentHook(std::move(fn));
}

// The same object that GetCoreIndexService returns, seen through its port type. The search, config
// and watcher getters come in such pairs too.
std::shared_ptr<indexing::IndexServicePort> Kernel::GetIndexService() { return index_service_; }
std::shared_ptr<search::SearchServicePort> Kernel::GetSearchService() { return search_service_; }
std::shared_ptr<storage::ConfigServicePort> Kernel::GetConfigService() { return config_service_; }
std::shared_ptr<indexing::WatcherServicePort> Kernel::GetWatcherService() { return watcher_service_; }
std::shared_ptr<storage::ChunkReader> Kernel::GetChunkStore() { return fts_index_; }
std::shared_ptr<search::NavSiteStore> Kernel::GetNavSiteStore() { return nav_site_store_; }

// A missing store also counts as 0, so the result does not tell an empty store from one that is
// not there.
int64_t Kernel::NavSiteCount() { return nav_site_store_ ? nav_site_store_->Count() : 0; }
std::shared_ptr<kernel::Service> Kernel::GetNotificationService() { return notify_svc_; }
std::shared_ptr<indexing::BriefingService> Kernel::GetBriefingService() { return briefing_service_; }
std::shared_ptr<documents::PreviewServicePort> Kernel::GetPreviewService() { return preview_service_; }
std::shared_ptr<foundation::AppConfigManager> Kernel::GetAppConfigManager() { return app_config_mgr_; }
std::string Kernel::GetDataDirectory() { return data_dir_; }
std::string Kernel::GetDataRoot() { return data_root_; }
std::shared_ptr<foundation::Logger> Kernel::GetLogger() { return logger_; }
std::shared_ptr<foundation::Bus> Kernel::EventBus() { return event_bus_; }
// Also false while there is no watcher.
bool Kernel::IsCatchingUp() { return watcher_service_ && watcher_service_->IsRecovering(); }
Context Kernel::GetContext() { return ctx_; }

std::shared_ptr<ShellContext> Kernel::GetShellContext() {
  // The pointer is copied under the lock because SetShellContext may replace it from another
  // thread. The caller's copy keeps the old context alive after such a swap.
  MutexLock lock(shell_mu_);
  return shell_ctx_;
}

void Kernel::SetShellContext(std::shared_ptr<ShellContext> ctx) {
  MutexLock lock(shell_mu_);
  shell_ctx_ = std::move(ctx);
}

// Two separate atomics, read without a lock: calling both getters does not give one consistent
// snapshot.
bool Kernel::IsInitialScanning() { return initial_scanning_.load(); }
bool Kernel::IsInitialScanDone() { return initial_scan_done_.load(); }

std::shared_ptr<storage::ConfigService> Kernel::GetCoreConfigService() { return config_service_; }
std::shared_ptr<search::SearchService> Kernel::GetCoreSearchService() { return search_service_; }
std::shared_ptr<plugin::Manager> Kernel::GetPluginManager() { return plugin_manager_; }
// The plugin manager itself as a search host, so this getter and GetPluginManager share one
// object.
std::shared_ptr<search::SearchHost> Kernel::GetPluginSearchHost() { return plugin_manager_; }
std::shared_ptr<plugin_services::Service> Kernel::GetPluginDataService() { return plugin_data_; }
std::shared_ptr<assistant::WikiSinkService> Kernel::GetWikiSinkService() { return wiki_sink_; }
std::shared_ptr<plugin_services::Maintenance> Kernel::GetPluginDataMaintenance() { return plugin_data_maintenance_; }
std::shared_ptr<indexing::IndexService> Kernel::GetCoreIndexService() { return index_service_; }
std::shared_ptr<indexing::WatcherService> Kernel::GetCoreWatcherService() { return watcher_service_; }
std::shared_ptr<indexing::IndexSearchPort> Kernel::GetIndexSearchPort() { return index_search_port_; }
std::shared_ptr<storage::FTSIndex> Kernel::GetFTSIndex() { return fts_index_; }
std::shared_ptr<indexing::ChunkIngestService> Kernel::GetChunkIngestService() { return chunk_ingest_; }
std::shared_ptr<indexing::DriveMonitor> Kernel::GetDriveMonitor() { return drive_monitor_; }
std::shared_ptr<indexing::FileActivityLedger> Kernel::GetActivityLedger() { return activity_ledger_; }
std::shared_ptr<search::HeatService> Kernel::GetHeatService() { return heat_service_; }
std::shared_ptr<storage::IndexRepo> Kernel::GetIndexRepo() { return index_repo_; }
std::shared_ptr<storage::SearchRepo> Kernel::GetSearchRepo() { return search_repo_; }

Status Kernel::Initialize() {
  // The only failure Initialize reports. Nothing has been spawned at this point, and what the
  // later steps meet does not reach the returned status.
  if (auto st = InitializeMinimal(); !st) return st;
  // Here rather than in the background: it only looks for records and an image of the table (a few
  // milliseconds), and a status call made as soon as Initialize returns then reads the image's count
  // instead of counting a large store.
  startFileTable();
  // Runs on a thread of its own, so it may still be working when Initialize returns.
  spawn([this] { InitializeBackground(); });
  // Without a config service the user counts as not having declined.
  privacy_declined_.store(config_service_ ? config_service_->IsPrivacyDeclined() : false);
  if (IsGlobalPrivacyConsented()) {
    logger_->Info("[Privacy] consent already granted, starting privacy-sensitive background");
    startPrivacySensitiveBackground();
  } else {
    logger_->Info("[Privacy] consent pending: watcher / index / plugins are suspended until consent");
    // Waiting for consent can take any length of time, so it gets its own task and Initialize
    // returns at once.
    spawn([this] { awaitPrivacyConsent(); });
  }
  return Ok();
}

// Answers in order: first run, interrupted run, empty index. Doubt leads to indexing, since a
// missing config service, an unset "first_run" and a failed data check all give true. With
// first_run false, a finished last run and existing data, the answer is false.
bool Kernel::shouldAutoIndex() {
  const bool first_run = config_service_ ? config_service_->GetBool("first_run", true) : true;
  logger_->Infof("shouldAutoIndex: first_run={}", first_run);
  if (first_run) {
    logger_->Info("First run detected, will auto index");
    return true;
  }
  // Asked before the data check, because a run that broke off may have left some data, and that
  // alone would make the index look complete.
  if (index_service_ && index_service_->LastRunInterrupted()) {
    logger_->Info("The last index run did not finish, will auto index");
    return true;
  }
  auto has = index_repo_->HasAnyData();
  if (!has) {
    logger_->Warnf("Failed to check indexed data: {}", has.error().Text());
    return true;
  }
  logger_->Infof("shouldAutoIndex: hasData={}", *has);
  return !*has;
}

void Kernel::subscribeBus() {
  // The metrics handlers of "search:completed" and "index:completed" find no collector in this
  // program and are not installed.
  if (!notify_svc_) return;
  // Held weakly so that the handler on the bus does not keep the service alive. The handler
  // captures no `this`, only the weak pointer and the logger.
  std::weak_ptr<kernel::Service> weak = notify_svc_;
  auto sub = event_bus_->Subscribe(
      foundation::kTopicIndexCompleted,
      [weak, log = logger_](const std::string&, const std::any& payload) {
        // The pointer form of any_cast gives null for a payload of another type instead of
        // throwing, and such an event is ignored.
        const auto* ev = std::any_cast<foundation::IndexCompletedEvent>(&payload);
        if (ev == nullptr) return;
        auto svc = weak.lock();
        if (!svc) return;
        kernel::PushRequest req;
        req.Source = "system";
        req.Link = "settings.index";
        // An error message outranks the count: a run that indexed 50 files and then failed is
        // reported as failed. A run without error that indexed nothing sends no notification.
        if (!ev->ErrMsg.empty()) {
          req.EventKey = "system.index.failed";
          req.Title = "索引构建失败";
          req.Content = ev->ErrMsg;
        } else if (ev->Indexed > 0) {
          req.EventKey = "system.index.completed";
          req.Title = "索引构建完成";
          req.Content = fmt::format("本次索引 {} 个文件", ev->Indexed);
        } else {
          return;
        }
        // A notification the user switched off is no failure.
        if (auto st = svc->Push(Context::Background(), req); !st && !Is(st.error(), kernel::kErrSuppressed)) {
          log->Warnf("[Notification] index notification not pushed: {}", st.error().Text());
        }
      },
      0);
  subscriptions_.push_back(std::make_shared<foundation::Subscription>(sub));
}


// The closed flag is tested under the same lock that guards the list, so no task can slip in after
// joinTasks has taken it; a late one is silently discarded. Finished threads stay in the list
// until then. `fn` must not let an exception escape, as that would end the process.
void Kernel::spawn(std::function<void()> fn) {
  MutexLock lock(tasks_mu_);
  if (tasks_closed_) return;
  tasks_.emplace_back([fn = std::move(fn)] { fn(); });
}

void Kernel::joinTasks() {
  std::vector<std::jthread> tasks;
  {
    MutexLock lock(tasks_mu_);
    tasks_closed_ = true;
    // The threads are moved out so that the joins happen without the lock. A task still running
    // may call spawn, which needs tasks_mu_, and holding it here would leave both waiting for each
    // other. A second call finds an empty list.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // A jthread that is still joinable is joined by its destructor when `tasks` goes out of scope.
    // For the calling thread that would be a join with itself, so the loop must leave none
    // joinable.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    // A task that began the shutdown itself cannot wait for its own end; it is returning from the
    // shutdown and touches nothing after it.
    else if (t.joinable()) t.detach();
  }
}

}  // namespace pelora::kernel
