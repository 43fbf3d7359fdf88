// The synchronous boot: every store and core service is built and wired on the caller's thread before
// the window opens. Nothing here reads the user's files, starts a watcher, an index run or a loop.
#include <any>
#include <filesystem>
#include <system_error>

#include "documents/preview/preview_service.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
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
#include "kernel/file_hooks.h"
#include "kernel/kernel.h"
#include "kernel/theme/manager.h"
#include "kernel/restore.h"
#include "kernel/run_marker.h"
#include "kernel/notification/limiter.h"
#include "kernel/notification/repository.h"
#include "kernel/notification/service.h"
#include "kernel/notification/shell_bridge.h"
#include "platform/notifier.h"
#include "platform/system_facts.h"
#include "plugin/manager.h"
#include "assistant/wiki_sink.h"
#include "kernel/assistant_host.h"
#include "plugin_services/data/maintenance.h"
#include "plugin_services/data/repository.h"
#include "plugin_services/data/service.h"
#include "search/heat/heat_service.h"
#include "search/navsite/nav_site_store.h"
#include "kernel/plugin_host_parts.h"
#include "kernel/plugin_rpc_host.h"
#include "plugin_services/rpc/parent_rpc_server.h"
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
class SearchIndexPort final : public indexing::IndexSearchPort {
 public:
  explicit SearchIndexPort(std::weak_ptr<search::SearchService> ss) : ss_(std::move(ss)) {}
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
  std::weak_ptr<search::SearchService> ss_;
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
                          const std::string& data_root, foundation::Logger& logger) {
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
  data_root_ = options_.data_root.empty() ? foundation::GetAppDataRoot() : options_.data_root;
  data_dir_ = paths::Join(data_root_, "data");

  TRY(openLog());
  TRY(makeDataDirectory());
  TRY(openKeyValueStore());
  TRY(markRunStarted());
  TRY(openRepositories());
  TRY(restoreStagedBackup());
  TRY(openFullTextIndex());
  TRY(buildChunkIngest());
  TRY(buildSettings());
  TRY(buildSearch());
  TRY(buildHeat());
  TRY(buildIndexService());
  TRY(buildReconcile());
  TRY(buildWatcher());
  TRY(buildPreviewService());
  TRY(buildNavSites());
  TRY(buildDriveMonitor());
  TRY(wireStaleResultCleanup());
  TRY(buildActivityLedger());
  TRY(buildBriefing());
  TRY(buildNotificationCenter());
  TRY(initPluginData());
  TRY(moveWorkingFolder("plugins"));
  TRY(loadAppConfig());
  TRY(buildPluginManager());
  TRY(buildThemes());
  subscribeBus();

  initialized_ = true;
  logger_->Info("Kernel minimal initialization completed (v2 lifecycle)");
  return Ok();
}

Status Kernel::openLog() {
  logger_ = foundation::Logger::NewLoggerWithDirAndRetention(paths::Join(data_root_, "logs"), 15);
  logger_->Info("Initializing kernel (v2 lifecycle)...");
  event_bus_->SetLogger(logger_);
  return Ok();
}

Status Kernel::makeDataDirectory() {
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  if (!ec && !fs::is_directory(data_dir_, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    logger_->Errorf("Failed to create data directory: {}", ec.message());
    return Failf("create data directory {}: {}", data_dir_, ec.message());
  }
  return Ok();
}

Status Kernel::openKeyValueStore() {
  auto db = storage::DB::NewDB(paths::Join(data_dir_, "pebble.db"));
  if (!db) {
    logger_->Errorf("Failed to initialize database: {}", db.error().Text());
    return Fail(Wrap(db.error(), "initialize database"));
  }
  db_ = std::shared_ptr<storage::DB>(std::move(*db));
  if (!db_->GetCorruptBackupPath().empty()) {
    logger_->Warnf("[Kernel] 检测到数据库损坏，原数据已自动备份至: {}（可在设置-数据库配置中查看与管理）",
                   db_->GetCorruptBackupPath());
    const storage::SalvageReport& r = db_->GetSalvageReport();
    logger_->Warnf("[Kernel] salvaged {} keys from the damaged store (repaired={} damaged_tables={} complete={} "
                   "settings_kept={}){}{}",
                   r.keys, r.repaired, r.damaged_tables, r.complete, r.settings_kept, r.note.empty() ? "" : ": ",
                   r.note);
    // Records the salvage could not read are found again from the disk: the watched roots are
    // compared with it at once, as after a crash.
    salvaged_store_ = true;
    tellUser("数据库已损坏并已修复",
             r.complete ? fmt::format("已从损坏的数据库中恢复全部数据（原数据备份于 {}）", db_->GetCorruptBackupPath())
                        : fmt::format("已从损坏的数据库中恢复可读取的数据，部分索引记录可能丢失，监控的文件夹将立即重新核对；"
                                      "未监控的文件夹请重新建立索引（原数据备份于 {}）",
                                      db_->GetCorruptBackupPath()));
  }
  // A damaged table that the open did not notice turns up at a read: the store is salvaged at the
  // next start, and the user hears of it now rather than finding files silently missing.
  std::weak_ptr<Kernel> weak = weak_from_this();
  db_->SetDamageObserver([weak, log = logger_](const std::string& text) {
    log->Errorf("[Kernel] 数据库读取时发现损坏，下次启动时将自动修复: {}", text);
    if (auto self = weak.lock())
      self->tellUser("数据库读取时发现损坏", "部分搜索结果可能缺失；请重新启动程序，启动时将自动修复数据库");
  });
  watchSqliteDamage();
  return Ok();
}

// The SQLite stores recover at open; damage a statement meets while running marks the file for that
// recovery (runtime/sqlite.h), and the user hears of it now.
void Kernel::watchSqliteDamage() {
  std::weak_ptr<Kernel> weak = weak_from_this();
  sqlite::SetDamageObserver([weak, log = logger_](const std::string& path, const std::string& text) {
    const std::string name = paths::Base(path);
    log->Errorf("[Kernel] {} 读取时发现损坏，下次启动时将自动恢复: {}", path, text);
    // The notice itself is stored in notifications.db: a damaged one is only logged (and told at
    // the next start, when it is replaced).
    if (name == "notifications.db") return;
    auto self = weak.lock();
    if (!self) return;
    // Damage met while a store is still being opened is handled, and told, by its recovery at open.
    if ((name == "fts_index.db" && !self->fts_index_) || (name == "app.db" && !self->plugin_data_)) return;
    if (name == "fts_index.db") {
      self->tellUser("全文索引读取时发现损坏", "部分搜索结果可能缺失；下次启动时将自动重建全文索引");
    } else if (name == "app.db") {
      self->tellUser("插件数据库读取时发现损坏", "下次启动时将从最近的快照恢复插件数据（损坏的库会保留）");
    } else {
      self->tellUser("数据库读取时发现损坏", fmt::format("{} 已损坏，下次启动时将自动恢复", name));
    }
  });
}

void Kernel::tellUser(std::string title, std::string content) {
  std::shared_ptr<kernel::Service> svc;
  {
    MutexLock lock(notices_mu_);
    svc = notify_svc_;
    if (!svc) {
      pending_notices_.emplace_back(std::move(title), std::move(content));
      return;
    }
  }
  kernel::PushRequest req;
  req.Source = "system";
  req.EventKey = "system.db.unavailable";
  req.Category = "warning";
  req.Title = std::move(title);
  req.Content = std::move(content);
  req.Link = "settings.database";
  if (auto st = svc->Push(Context::Background(), req); !st) {
    // A notice the user switched off still stands in the log.
    if (!Is(st.error(), kernel::kErrSuppressed))
      logger_->Warnf("[Notification] store notice not pushed: {}", st.error().Text());
    else
      logger_->Infof("[Notification] store notice suppressed by the notification settings: {}", req.Title);
  }
}

void Kernel::pushPendingNotices() {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    MutexLock lock(notices_mu_);
    if (!notify_svc_) return;
    pending.swap(pending_notices_);
  }
  for (auto& [title, content] : pending) tellUser(std::move(title), std::move(content));
}

// A run that died left changes it had heard of unwritten; the watcher catches its roots up at once.
Status Kernel::markRunStarted() {
  auto earlier = MarkRunStarted(data_dir_);
  if (!earlier) {
    logger_->Warnf("[Kernel] cannot mark this run as running, treating the last one as unclean: {}",
                   earlier.error().Text());
    unclean_stop_ = true;
  } else {
    unclean_stop_ = *earlier;
  }

  if (unclean_stop_) logger_->Warn("[Kernel] 上次运行未正常退出，监控目录将立即与磁盘核对");
  return Ok();
}

Status Kernel::openRepositories() {
  index_repo_ = std::make_shared<storage::IndexRepo>(db_);
  config_repo_ = std::make_shared<storage::ConfigRepo>(db_);
  search_repo_ = std::make_shared<storage::SearchRepo>(db_);
  // Word queries are answered from memory rather than by files_fts: several times faster, for about
  // 65 bytes more per file.
  search_repo_->EnableTermIndex();
  // Written as the store closes and taken back at the next start, the table is ready in well under a
  // second rather than after a walk of every record (seconds over a million files).
  search_repo_->KeepFileTableImage(paths::Join(data_dir_, "file_table.img"));
  return Ok();
}

// A restore staged by the previous run replaces the full-text index and the vector storage before
// either is opened.
Status Kernel::restoreStagedBackup() {
  applyPendingBackupRestore(data_root_, data_dir_, logger_);
  return Ok();
}

// Without the index the program still starts: search falls back to the key-value store's prefix keys.
Status Kernel::openFullTextIndex() {
  std::string path = paths::Join(data_dir_, "fts_index.db");
  storage::FTSIndexOptions fo;
  fo.logger = logger_;
  auto fts = storage::FTSIndex::NewFTSIndex(path, fo);
  if (fts) {
    fts_index_ = *fts;
    logger_->Infof("[Kernel] FTS5 full-text search index initialized: {}", path);
  } else {
    logger_->Warnf("[Kernel] FTS5 full-text search index initialization failed, search falls back to prefix keys: {}",
                   fts.error().Text());
  }
  return Ok();
}

// Started by the privacy-sensitive phase.
Status Kernel::buildChunkIngest() {
  if (fts_index_) chunk_ingest_ = std::make_shared<indexing::ChunkIngestService>(fts_index_, logger_);
  return Ok();
}

Status Kernel::buildSettings() {
  config_service_ = std::make_shared<storage::ConfigService>(config_repo_, logger_);
  return Ok();
}

Status Kernel::buildSearch() {
  search::SearchServiceOptions so;
  so.data_dir = data_dir_;
  auto ss = search::SearchService::NewSearchService(search_repo_, config_service_, logger_, std::move(so));
  if (!ss) {
    logger_->Errorf("Failed to create search service: {}", ss.error().Text());
    return Fail(Wrap(ss.error(), "create search service"));
  }
  search_service_ = *ss;
  if (fts_index_) search_service_->SetFTSIndex(fts_index_);
  index_search_port_ = std::make_shared<SearchIndexPort>(search_service_);
  return Ok();
}

// Started by the privacy-sensitive phase; without it searches run unranked by heat.
Status Kernel::buildHeat() {
  auto hr = storage::HeatRepo::NewHeatRepo(db_);
  if (!hr) {
    logger_->Warnf("[Kernel] Heat repository unavailable: {}", hr.error().Text());
    return Ok();
  }
  heat_repo_ = *hr;
  auto cfg = config_service_;
  auto heat = search::HeatService::NewHeatService(heat_repo_, [cfg] { return cfg->GetHeatConfig(); }, logger_);
  if (!heat) {
    logger_->Warnf("[Kernel] Heat service unavailable: {}", heat.error().Text());
    return Ok();
  }
  heat_service_ = *heat;
  search_service_->SetHeatRecorder(heat_service_);
  search_service_->SetHeatProvider(heat_service_);
  std::weak_ptr<search::HeatService> weak = heat_service_;
  config_service_->SetHeatEnabler([weak] {
    if (auto h = weak.lock()) h->Enable();
  });
  return Ok();
}

Status Kernel::buildIndexService() {
  indexing::IndexServiceOptions io;
  io.drives = options_.index_drives;
  index_service_ = std::make_shared<indexing::IndexService>(index_repo_, search_repo_, config_service_, logger_,
                                                           index_search_port_, std::move(io));
  if (fts_index_) index_service_->SetFTSIndex(fts_index_);
  // A first index loads the full-text rows and search keys as it walks.
  if (search_service_) index_service_->SetFTSBuilder(search_service_->Builder());
  std::weak_ptr<search::SearchService> weak = search_service_;
  index_service_->SetCacheInvalidator([weak] {
    if (auto s = weak.lock()) s->InvalidateSearchCache();
  });
  // Records of any bulk run after the first full-text build reach the full-text index too.
  index_service_->SetRunEndedHook([weak] {
    if (auto s = weak.lock()) s->CatchUpIndexAsync();
  });
  return Ok();
}

// Its loop starts in the privacy-sensitive phase, paced by the kernel's clock.
Status Kernel::buildReconcile() {
  indexing::ReconcileService::Options ro;
  ro.clock = &clock();
  reconcile_ = std::make_shared<indexing::ReconcileService>(index_repo_, search_repo_, fts_index_, logger_, ro);
  return Ok();
}

// Started by the privacy-sensitive phase.
Status Kernel::buildWatcher() {
  indexing::WatcherServiceOptions wo;
  wo.app_data_root = data_root_;
  wo.batch_store = indexing::NewRecordBatchStore(db_);
  wo.new_sampler = options_.watcher_sampler;
  wo.catch_up_at_once = unclean_stop_ || salvaged_store_;
  watcher_service_ = std::make_shared<indexing::WatcherService>(config_service_, index_repo_, search_repo_,
                                                               index_service_->Generation(), logger_, std::move(wo));
  // A file deleted while it is watched takes its text chunks out of the full-text index with it.
  if (fts_index_) watcher_service_->SetChunkStore(fts_index_);
  // Live changes reach the full-text index whether or not a plugin host runs: these hooks hold the
  // full-text steps; the plugin host's wiring installs them again with its sender added.
  InstallFileHooks(*watcher_service_, index_service_, nullptr, logger_);
  return Ok();
}

// The file preview: nothing is set here; its knowledge source comes with the plugin host's boot.
Status Kernel::buildPreviewService() {
  preview_service_ = documents::PreviewService::NewPreviewService(logger_);
  return Ok();
}

Status Kernel::buildNavSites() {
  nav_site_store_ = search::NavSiteStore::NewNavSiteStore(paths::Join(data_dir_, "nav_sites.json"), logger_);
  nav_site_store_->Load();
  std::weak_ptr<search::SearchService> weak = search_service_;
  nav_site_store_->SetOnChange([weak] {
    if (auto s = weak.lock()) s->InvalidateSearchCache();
  });
  search_service_->SetNavSiteStore(nav_site_store_);
  return Ok();
}

// Started by the privacy-sensitive phase.
Status Kernel::buildDriveMonitor() {
  indexing::DriveMonitor::Options mo;
  if (options_.monitor_drives) mo.drives = options_.monitor_drives;
  drive_monitor_ = std::make_shared<indexing::DriveMonitor>(logger_, mo);
  drive_monitor_->SetIndexService(index_service_);
  search_service_->SetDriveMonitor(drive_monitor_);
  return Ok();
}

// A search hit found missing on disk turns its record into a tombstone.
Status Kernel::wireStaleResultCleanup() {
  std::weak_ptr<indexing::WatcherService> weak_watcher = watcher_service_;
  std::weak_ptr<foundation::Logger> weak_log = logger_;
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
  return Ok();
}

Status Kernel::buildActivityLedger() {
  std::string dir(text::TrimSpace(paths::Join(data_dir_, "activity")));
  activity_ledger_ = std::make_shared<indexing::FileActivityLedger>(dir, logger_);
  activity_ledger_->Load();
  return Ok();
}

Status Kernel::buildBriefing() {
  briefing_service_ = std::make_shared<indexing::BriefingService>(activity_ledger_, fts_index_, search_repo_, logger_);
  std::weak_ptr<indexing::WatcherService> weak = watcher_service_;
  briefing_service_->SetMonitoringProvider([weak] {
    auto w = weak.lock();
    return w && w->IsRunning();
  });
  return Ok();
}

// Without "notifications.db" the program runs without a notification center.
Status Kernel::buildNotificationCenter() {
  const std::string notify_path = paths::Join(data_dir_, "notifications.db");
  auto repo = kernel::Repository::Open(notify_path);
  if (!repo && sqlite::IsCorrupt(repo.error())) {
    // A damaged store would leave the notification center unavailable at every later start; its
    // content is only past notices, so keep it aside for the user and start an empty one.
    logger_->Errorf("[Notification] {} is damaged, moving it aside and creating a new store: {}", notify_path,
                    repo.error().Text());
    auto moved = sqlite::MoveAside(notify_path, format::FormatLocal(clock().Now(), "%Y%m%d-%H%M%S"));
    if (moved) {
      logger_->Warnf("[Notification] damaged store kept as {}", *moved);
      repo = kernel::Repository::Open(notify_path);
      tellUser("通知数据库已损坏", fmt::format("以前的通知已无法读取，通知中心已重新开始（损坏的库保存在 {}）", paths::Base(*moved)));
    } else {
      logger_->Errorf("[Notification] {}", moved.error().Text());
    }
  }
  if (!repo) {
    logger_->Warnf("[Notification] 通知库初始化失败（通知中心不可用）: {}", repo.error().Text());
    return Ok();
  }
  notify_repo_ = std::shared_ptr<kernel::Repository>(std::move(*repo));
  auto mig = kernel::MigrateJSON(notify_repo_.get(), paths::Join(data_dir_, "notifications.json"));
  if (mig.Err) logger_->Warnf("[Notification] 旧消息迁移失败（保留 JSON，下次重试）: {}", mig.Err->Text());
  if (mig.Imported > 0) logger_->Infof("[Notification] 已迁移 {} 条旧消息到 notifications.db", mig.Imported);
  std::weak_ptr<Kernel> weak_self = weak_from_this();
  auto bridge = std::make_shared<kernel::ShellBridge>(
      [weak_self]() -> std::shared_ptr<kernel::ShellWindow> {
        auto self = weak_self.lock();
        return self ? self->GetShellContext() : nullptr;
      },
      options_.notifier ? options_.notifier : platform::NewDesktopNotifier(), logger_);
  kernel::ServiceDeps deps;
  deps.repo = notify_repo_;
  deps.native = bridge;
  deps.emitter = bridge;
  deps.settings = kernel::SettingsFromConfig(config_service_);
  deps.limiter = std::make_shared<kernel::Limiter>();
  deps.logger = logger_;
  {
    MutexLock lock(notices_mu_);
    notify_svc_ = std::make_shared<kernel::Service>(std::move(deps));
  }
  auto pruned = notify_svc_->Prune();
  if (!pruned) logger_->Warnf("[Notification] 启动老化失败: {}", pruned.error().Text());
  else if (*pruned > 0) logger_->Infof("[Notification] 启动老化清理 {} 条", *pruned);
  pushPendingNotices();
  return Ok();
}

// The plugin data store (app.db) behind the plugins' data.* channel: its service answers the search's
// plugin items, and the items the full-text index held for plugins move into it once. A store that does
// not open leaves the service absent for the life of the process and its file as it was.
Status Kernel::initPluginData() {
  // A restore the user scheduled is carried out before anything opens the store; a failed one never
  // stops the start.
  if (auto applied = plugin_services::ApplyPendingRestore(data_dir_, logger_.get()); !applied) {
    logger_->Warnf("[Kernel] 插件数据主库回滚失败（继续使用当前库）: {}", applied.error().Text());
  } else if (*applied) {
    logger_->Warn("[Kernel] 插件数据主库已按请求回滚到快照");
  }
  const std::string path = paths::Join(data_dir_, "app.db");
  auto repo = plugin_services::Repository::Open(path);
  if (!repo && sqlite::IsCorrupt(repo.error())) {
    // A damaged store would keep the data channel off at every later start: it is kept aside for
    // the user, and the newest sound snapshot (or an empty store) takes its place.
    logger_->Errorf("[Kernel] {} is damaged: {}", path, repo.error().Text());
    auto recovered = plugin_services::RecoverDamagedStore(data_dir_);
    if (!recovered) {
      logger_->Errorf("[Kernel] damaged app.db not replaced: {}", recovered.error().Text());
    } else {
      repo = plugin_services::Repository::Open(path);
      const std::string kept = paths::Base(recovered->MovedTo);
      if (!recovered->RestoredFrom.empty()) {
        const std::string snapshot = paths::Base(recovered->RestoredFrom);
        logger_->Warnf("[Kernel] 插件数据主库已损坏，已从快照 {} 恢复（损坏的库留底 {}）", snapshot, kept);
        tellUser("插件数据库已损坏",
                 fmt::format("已从最近的快照 {} 恢复插件数据，此后的改动已丢失（损坏的库保存在 {}）", snapshot, kept));
      } else {
        logger_->Warnf("[Kernel] 插件数据主库已损坏且没有可用的快照，已新建空库（损坏的库留底 {}）", kept);
        tellUser("插件数据库已损坏", fmt::format("没有可用的快照，插件数据已重新开始（损坏的库保存在 {}）", kept));
      }
    }
  }
  if (!repo) {
    logger_->Warnf("[Kernel] 插件数据权威库初始化失败（data.* 通道不可用）: {}", repo.error().Text());
    return Ok();
  }
  plugin_services::ServiceOptions so;
  so.data_dir = data_dir_;
  plugin_data_ = std::make_shared<plugin_services::Service>(std::shared_ptr<plugin_services::Repository>(std::move(*repo)),
                                                            logger_, so);
  plugin_data_maintenance_ = std::make_shared<plugin_services::Maintenance>(
      plugin_data_, path, data_root_, logger_);
  if (search_service_) {
    std::weak_ptr<plugin_services::Service> weak = plugin_data_;
    search_service_->SetPluginItemsSearcher(
        [weak](std::string_view query, int limit) -> Result<std::vector<foundation::SearchItem>> {
          auto svc = weak.lock();
          if (!svc) return std::vector<foundation::SearchItem>{};
          return svc->SearchPluginItems(query, limit);
        });
  }
  if (fts_index_) {
    auto moved = [&]() -> Result<int64_t> {
      auto items = TRY(fts_index_->PluginItemsSnapshot());
      if (items.empty()) return int64_t{0};
      return plugin_data_->ImportLegacySearchItems(items);
    }();
    if (!moved) {
      logger_->Warnf("[Kernel] 插件搜索索引搬迁失败（旧索引继续可用）: {}", moved.error().Text());
    } else if (*moved > 0) {
      logger_->Infof("[Kernel] 插件搜索索引已搬迁 {} 条到 app.db", *moved);
    }
  }
  logger_->Infof("[Kernel] 插件数据权威库已就绪: {}", path);
  return Ok();
}

// The "plugins" and "themes" folders of a start from the program's own folder move into the data
// root, where the plugin host and the theme manager look for them.
Status Kernel::moveWorkingFolder(std::string_view name) {
  const std::string wd = options_.working_dir.empty() ? currentWorkingDir() : options_.working_dir;
  const std::string exe_dir = options_.executable_dir.empty() ? executableDir() : options_.executable_dir;
  migrateWorkingFolder(name, wd, exe_dir, data_root_, *logger_);
  return Ok();
}

// A file that cannot be read leaves the manager on its fallback document.
Status Kernel::loadAppConfig() {
  app_config_mgr_ = foundation::AppConfigManager::NewAppConfigManager(paths::Join(data_dir_, "app_config.json"), logger_);
  if (auto st = app_config_mgr_->Load(); !st) {
    logger_->Warnf("[Kernel] Failed to load app_config, will use fallback: {}", st.error().Text());
  }
  return Ok();
}

// The plugin host over the data root's "plugins" folder, its enabled flags kept in app_config.json.
// Nothing is read or started until the privacy-sensitive phase.
Status Kernel::buildPluginManager() {
  const std::string plugins_dir = paths::Join(data_root_, "plugins");
  plugin::HostOptions host_options;
  if (options_.plugin_host) options_.plugin_host(host_options);
  plugin_manager_ = std::make_shared<plugin::Manager>(plugins_dir, logger_, std::move(host_options));
  plugin_manager_->GetConfigManager().SetAppConfigManager(app_config_mgr_);
  if (notify_svc_) plugin_manager_->SetCrashReporter(NewCrashReporter(notify_svc_, logger_));
  if (plugin_data_) plugin_manager_->SetPluginDataService(NewPluginDataClearer(plugin_data_));
  if (index_service_) index_service_->SetPluginManager(plugin_manager_);
  plugin_manager_->SetContextFactory(
      NewPluginContextFactory(std::weak_ptr<plugin::Manager>(plugin_manager_), plugins_dir, data_root_));
  startParentRPCServer();
  // The knowledge-base sink asks for the manager at each call; it may outlive the kernel's hold on it.
  wiki_sink_ = std::make_shared<assistant::WikiSinkService>(
      [weak = std::weak_ptr<plugin::Manager>(plugin_manager_)]() { return NewAssistantPluginHost(weak.lock()); },
      logger_);
  buildFileHookSender();
  return Ok();
}

// The loopback server plugins call back into. Without it the host works on: plugins then start
// without its address and token.
void Kernel::startParentRPCServer() {
  ManagerRPCHostParts parts;
  parts.nav_sites = nav_site_store_;
  parts.search_sink = fts_index_;
  parts.plugin_data = plugin_data_;
  if (fts_index_) parts.live_index_path = fts_index_->DBPath();
  plugin_services::ParentRPCServerOptions so;
  so.data_root = data_root_;
  auto server = plugin_services::ParentRPCServer::NewParentRPCServer(NewManagerRPCHost(plugin_manager_, std::move(parts)),
                                                                      std::move(so));
  if (!server) {
    logger_->Warnf("[Plugin] Failed to start parent RPC server: {}", server.error().Text());
    return;
  }
  plugin_manager_->SetParentRPCServer(std::shared_ptr<plugin::ParentRPCServer>(std::move(*server)));
}

// A theme folder that cannot be read leaves the built-in themes of this run.
Status Kernel::buildThemes() {
  TRY(moveWorkingFolder("themes"));
  theme_manager_ = std::make_shared<theme::Manager>(paths::Join(data_root_, "themes"), logger_);
  if (Status st = theme_manager_->LoadThemes(); !st) logger_->Warnf("Failed to load themes: {}", st.error().Text());
  return Ok();
}

std::shared_ptr<theme::ThemeManagerPort> Kernel::GetThemeManager() { return theme_manager_; }

}  // namespace pelora::kernel
