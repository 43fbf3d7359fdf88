// The synchronous boot: every store and core service is built and wired on the caller's thread before
// the window opens. Nothing here reads the user's files, starts a watcher, an index run or a loop.
#include <any>
#include <filesystem>
#include <system_error>

#include "foundation/config/app_config_manager.h"
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "foundation/runtime/paths.h"
#include "foundation/runtime/text.h"
#include "foundation/utils/data_dirs.h"
#include "indexing/activity/activity_ledger.h"
#include "indexing/activity/briefing_service.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "indexing/drive_monitor/drive_monitor.h"
#include "indexing/file_source/metadata_writer.h"
#include "indexing/index_service/index_ports.h"
#include "indexing/index_service/index_service.h"
#include "indexing/reconcile/reconcile_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel/kernel.h"
#include "kernel/restore.h"
#include "kernel/notification/limiter.h"
#include "kernel/notification/repository.h"
#include "kernel/notification/service.h"
#include "kernel/notification/shell_bridge.h"
#include "platform/notifier.h"
#include "platform/system_facts.h"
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

namespace fs = std::filesystem;

namespace {

// The search service as the index service sees it: the live file count and the build flag. It holds
// the search service weakly: the search service holds the drive monitor, which holds the index
// service, which holds this port.
class SearchIndexPort final : public service::IndexSearchPort {
 public:
  explicit SearchIndexPort(std::weak_ptr<service::SearchService> ss) : ss_(std::move(ss)) {}
  Result<int64_t> GetFileCount() override {
    auto ss = ss_.lock();
    if (!ss) return Fail("search service not initialized");
    return ss->GetFileCount();
  }
  bool IsIndexBuilding() override {
    auto ss = ss_.lock();
    return ss && ss->IsIndexBuilding();
  }

 private:
  std::weak_ptr<service::SearchService> ss_;
};

std::string currentWorkingDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string executableDir() {
  auto exe = platform::ExecutablePath();
  return exe ? paths::Dir(*exe) : std::string();
}

// Two spellings of one folder compare equal (links and "." resolved where the folder exists).
bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    bool eq = fs::equivalent(a, b, ec);
    if (!ec) return eq;
  }
  return paths::Clean(a) == paths::Clean(b);
}

}  // namespace

bool migrateWorkingFolder(std::string_view name, const std::string& working_dir, const std::string& executable_dir,
                          const std::string& data_root, utils::Logger& logger) {
  if (working_dir.empty() || executable_dir.empty() || data_root.empty()) return false;
  // A desktop launch starts in the user's home folder; folders of these names there are the user's
  // own, so only a start from the program's own folder moves anything.
  if (!samePath(working_dir, executable_dir)) return false;
  std::error_code ec;
  std::string from = fs::absolute(paths::Join(working_dir, name), ec).string();
  if (ec) return false;
  std::string to = paths::Join(data_root, name);
  if (samePath(from, to)) return false;
  if (!fs::is_directory(from, ec)) return false;
  if (fs::exists(to, ec) || ec) return false;
  logger.Infof("[Kernel] Migrating {} from {} to {}", name, from, to);
  fs::create_directories(data_root, ec);
  ec.clear();
  fs::rename(from, to, ec);
  if (ec) {
    logger.Warnf("[Kernel] Failed to migrate {} dir: {} (will use appDataRoot)", name, ec.message());
    return false;
  }
  return true;
}

Status Kernel::InitializeMinimal() {
  if (initialized_) return Fail("kernel already initialized");
  data_root_ = options_.data_root.empty() ? utils::GetAppDataRoot() : options_.data_root;
  data_dir_ = paths::Join(data_root_, "data");

  // 1. Log.
  logger_ = utils::Logger::NewLoggerWithDirAndRetention(paths::Join(data_root_, "logs"), 15);
  logger_->Info("Initializing kernel (v2 lifecycle)...");

  // 2. Data directory.
  {
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (!ec && !fs::is_directory(data_dir_, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      logger_->Errorf("Failed to create data directory: {}", ec.message());
      return Failf("create data directory {}: {}", data_dir_, ec.message());
    }
  }

  // 3. Key-value store.
  {
    auto db = database::DB::NewDB(paths::Join(data_dir_, "pebble.db"));
    if (!db) {
      logger_->Errorf("Failed to initialize database: {}", db.error().Text());
      return Fail(Wrap(db.error(), "initialize database"));
    }
    db_ = std::shared_ptr<database::DB>(std::move(*db));
    if (!db_->GetCorruptBackupPath().empty()) {
      logger_->Warnf("[Kernel] 检测到数据库损坏，原数据已自动备份至: {}（可在设置-数据库配置中查看与管理）",
                     db_->GetCorruptBackupPath());
    }
  }

  // 4. Repositories.
  index_repo_ = std::make_shared<repository::IndexRepo>(db_);
  config_repo_ = std::make_shared<repository::ConfigRepo>(db_);
  search_repo_ = std::make_shared<repository::SearchRepo>(db_);

  // 5. Staged restore of the full-text index and the vector storage.
  applyPendingBackupRestore(data_root_, data_dir_, logger_);

  // 6. Full-text index.
  {
    std::string path = paths::Join(data_dir_, "fts_index.db");
    search::FTSIndexOptions fo;
    fo.logger = logger_;
    auto fts = search::FTSIndex::NewFTSIndex(path, fo);
    if (fts) {
      fts_index_ = *fts;
      logger_->Infof("[Kernel] FTS5 full-text search index initialized: {}", path);
    } else {
      logger_->Warnf("[Kernel] FTS5 full-text search index initialization failed, search falls back to prefix keys: {}",
                     fts.error().Text());
    }
  }

  // 7.1 Chunk ingest (started by the privacy-sensitive phase).
  if (fts_index_) chunk_ingest_ = std::make_shared<service::ChunkIngestService>(fts_index_, logger_);

  // 7.2 Settings.
  config_service_ = std::make_shared<service::ConfigService>(config_repo_, logger_);

  // 7.3 Search.
  {
    service::SearchServiceOptions so;
    so.data_dir = data_dir_;
    auto ss = service::SearchService::NewSearchService(search_repo_, config_service_, logger_, std::move(so));
    if (!ss) {
      logger_->Errorf("Failed to create search service: {}", ss.error().Text());
      return Fail(Wrap(ss.error(), "create search service"));
    }
    search_service_ = *ss;
    if (fts_index_) search_service_->SetFTSIndex(fts_index_);
    index_search_port_ = std::make_shared<SearchIndexPort>(search_service_);
  }

  // 7.4 Heat (started by the privacy-sensitive phase).
  if (auto hr = repository::HeatRepo::NewHeatRepo(db_)) {
    heat_repo_ = *hr;
    auto cfg = config_service_;
    auto heat = service::HeatService::NewHeatService(heat_repo_, [cfg] { return cfg->GetHeatConfig(); }, logger_);
    if (heat) {
      heat_service_ = *heat;
      search_service_->SetHeatRecorder(heat_service_);
      search_service_->SetHeatProvider(heat_service_);
      std::weak_ptr<service::HeatService> weak = heat_service_;
      config_service_->SetHeatEnabler([weak] {
        if (auto h = weak.lock()) h->Enable();
      });
    } else {
      logger_->Warnf("[Kernel] Heat service unavailable: {}", heat.error().Text());
    }
  } else {
    logger_->Warnf("[Kernel] Heat repository unavailable: {}", hr.error().Text());
  }

  // 7.5 Index service.
  {
    service::IndexServiceOptions io;
    io.drives = options_.index_drives;
    index_service_ = std::make_shared<service::IndexService>(index_repo_, search_repo_, config_service_, logger_,
                                                             index_search_port_, std::move(io));
    if (fts_index_) index_service_->SetFTSIndex(fts_index_);
    std::weak_ptr<service::SearchService> weak = search_service_;
    index_service_->SetCacheInvalidator([weak] {
      if (auto s = weak.lock()) s->InvalidateSearchCache();
    });
  }

  // 7.6 Reconcile (its loop starts in the privacy-sensitive phase).
  {
    service::ReconcileService::Options ro;
    ro.initial_delay = std::chrono::seconds(30);
    ro.interval = std::chrono::hours(6);
    ro.tombstone_grace = std::chrono::seconds(604800);
    ro.clock = &clock();
    reconcile_ = std::make_shared<service::ReconcileService>(index_repo_, search_repo_, fts_index_, logger_, ro);
  }

  // 7.7 Watcher service (started by the privacy-sensitive phase).
  {
    service::WatcherServiceOptions wo;
    wo.app_data_root = data_root_;
    wo.batch_store = file_source::NewRecordBatchStore(db_);
    watcher_service_ = std::make_shared<service::WatcherService>(config_service_, index_repo_, search_repo_,
                                                                 index_service_->Generation(), logger_, std::move(wo));
    // A file deleted while it is watched takes its text chunks out of the full-text index with it.
    if (fts_index_) watcher_service_->SetChunkStore(fts_index_);
  }

  // 7.8 / 7.9: no preview service and no wiki sink in this program yet.

  // 7.10 Navigation sites.
  {
    nav_site_store_ = service::NavSiteStore::NewNavSiteStore(paths::Join(data_dir_, "nav_sites.json"), logger_);
    nav_site_store_->Load();
    std::weak_ptr<service::SearchService> weak = search_service_;
    nav_site_store_->SetOnChange([weak] {
      if (auto s = weak.lock()) s->InvalidateSearchCache();
    });
    search_service_->SetNavSiteStore(nav_site_store_);
  }

  // 7.11 The metadata writer drops cached results that list a changed path.
  {
    std::weak_ptr<service::SearchService> weak = search_service_;
    watcher_service_->SetCacheInvalidateHook([weak](const std::string& path) {
      if (auto s = weak.lock()) s->InvalidateSearchCacheByPath(path);
    });
  }

  // 7.12 Drive monitor (started by the privacy-sensitive phase).
  {
    service::DriveMonitor::Options mo;
    if (options_.monitor_drives) mo.drives = options_.monitor_drives;
    drive_monitor_ = std::make_shared<service::DriveMonitor>(logger_, mo);
    drive_monitor_->SetIndexService(index_service_);
    search_service_->SetDriveMonitor(drive_monitor_);
  }

  // 7.13 A search hit found missing on disk turns its record into a tombstone.
  {
    std::weak_ptr<service::WatcherService> weak_watcher = watcher_service_;
    std::weak_ptr<utils::Logger> weak_log = logger_;
    search_service_->SetStaleResultHook([weak_watcher, weak_log](const std::string& path) {
      auto watcher = weak_watcher.lock();
      if (!watcher) return;
      auto log = weak_log.lock();
      if (auto st = watcher->DeleteIndexRecord(path); st) {
        if (log) log->Infof("[Kernel] Stale index record cleaned on search hit: {}", path);
      } else if (log) {
        log->Debugf("[Kernel] Stale index record cleanup failed for {}: {}", path, st.error().Text());
      }
    });
  }

  // 7.14 Activity ledger.
  {
    std::string dir(text::TrimSpace(paths::Join(data_dir_, "activity")));
    activity_ledger_ = std::make_shared<service::FileActivityLedger>(dir, logger_);
    activity_ledger_->Load();
  }

  // 7.15 Briefing.
  {
    briefing_service_ = std::make_shared<service::BriefingService>(activity_ledger_, fts_index_, search_repo_, logger_);
    std::weak_ptr<service::WatcherService> weak = watcher_service_;
    briefing_service_->SetMonitoringProvider([weak] {
      auto w = weak.lock();
      return w && w->IsRunning();
    });
  }

  // 7.16 Notification store and center.
  {
    auto repo = notification::Repository::Open(paths::Join(data_dir_, "notifications.db"));
    if (!repo) {
      logger_->Warnf("[Notification] 通知库初始化失败（通知中心不可用）: {}", repo.error().Text());
    } else {
      notify_repo_ = std::shared_ptr<notification::Repository>(std::move(*repo));
      auto mig = notification::MigrateJSON(notify_repo_.get(), paths::Join(data_dir_, "notifications.json"));
      if (mig.Err) logger_->Warnf("[Notification] 旧消息迁移失败（保留 JSON，下次重试）: {}", mig.Err->Text());
      if (mig.Imported > 0) logger_->Infof("[Notification] 已迁移 {} 条旧消息到 notifications.db", mig.Imported);
      std::weak_ptr<Kernel> weak_self = weak_from_this();
      auto bridge = std::make_shared<notification::ShellBridge>(
          [weak_self]() -> std::shared_ptr<notification::ShellWindow> {
            auto self = weak_self.lock();
            return self ? self->GetShellContext() : nullptr;
          },
          options_.notifier ? options_.notifier : platform::NewDesktopNotifier());
      notification::ServiceDeps deps;
      deps.repo = notify_repo_;
      deps.native = bridge;
      deps.emitter = bridge;
      deps.settings = notification::SettingsFromConfig(config_service_);
      deps.limiter = std::make_shared<notification::Limiter>();
      deps.logger = logger_;
      notify_svc_ = std::make_shared<notification::Service>(std::move(deps));
      auto pruned = notify_svc_->Prune();
      if (!pruned) logger_->Warnf("[Notification] 启动老化失败: {}", pruned.error().Text());
      else if (*pruned > 0) logger_->Infof("[Notification] 启动老化清理 {} 条", *pruned);
    }
  }

  // 8 / 9: no plugin data store and no plugin host in this program yet. The "plugins" folder of a
  // start from the program's own folder still moves into the data root, so a later host finds it.
  const std::string wd = options_.working_dir.empty() ? currentWorkingDir() : options_.working_dir;
  const std::string exe_dir = options_.executable_dir.empty() ? executableDir() : options_.executable_dir;
  migrateWorkingFolder("plugins", wd, exe_dir, data_root_, *logger_);

  // 10. Application configuration.
  app_config_mgr_ = config::AppConfigManager::NewAppConfigManager(paths::Join(data_dir_, "app_config.json"), logger_);
  if (auto st = app_config_mgr_->Load(); !st) {
    logger_->Warnf("[Kernel] Failed to load app_config, will use fallback: {}", st.error().Text());
  }

  // 11. Themes: no theme manager yet; the folder moves as "plugins" does.
  migrateWorkingFolder("themes", wd, exe_dir, data_root_, *logger_);

  // 12. Subscriptions.
  subscribeBus();

  initialized_ = true;
  logger_->Info("Kernel minimal initialization completed (v2 lifecycle)");
  return Ok();
}

}  // namespace pelora::kernel
