// The install and upgrade pipeline, the one-run-per-plugin guard and the host as the upgrade folders
// see it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/scope_exit.h"
#include "runtime/zip_handles.h"
#include "market/marketplace_manager.h"
#include "market/plugin_store.h"
#include "plugin/hook_manager.h"
#include "plugin/manager.h"
#include "plugin/tables.h"

namespace pelora::market {

namespace fs = std::filesystem;
using search::PluginState;

// ---- the busy set ----

bool PluginStore::Busy::Add(std::vector<std::string> keys) {
  std::vector<std::string> want;
  for (auto& k : keys) {
    if (k.empty() || std::find(held_.begin(), held_.end(), k) != held_.end()) continue;
    if (std::find(want.begin(), want.end(), k) == want.end()) want.push_back(std::move(k));
  }
  return want.empty() || store_.claim(want, &held_);
}

bool PluginStore::claim(const std::vector<std::string>& keys, std::vector<std::string>* held) {
  pelora::MutexLock lk(busy_mu_);
  for (const auto& k : keys) {
    if (busy_.contains(k)) return false;
  }
  for (const auto& k : keys) {
    busy_.insert(k);
    held->push_back(k);
  }
  return true;
}

void PluginStore::release(const std::vector<std::string>& keys) {
  pelora::MutexLock lk(busy_mu_);
  for (const auto& k : keys) busy_.erase(k);
}

Error pluginBusyError() { return foundation::NewUserFacing(Error::New(std::string(kPluginBusyText))); }

// ---- the host as PluginUpgradeFolders sees it ----

class PluginStore::HostView final : public PluginLifecycle {
 public:
  explicit HostView(PluginStore& s) : s_(s) {}
  std::optional<std::string> ResolveKey(std::string_view id) override { return s_.ResolveKey(id); }
  bool IsRunning(std::string_view key) override { return s_.IsRunning(key); }
  Status StopLoadedPlugin(std::string_view key) override { return s_.StopLoadedPlugin(key); }
  void releasePluginContext(std::string_view key) override { s_.releasePluginContext(key); }
  void UnregisterPlugin(std::string_view key) override { s_.UnregisterPlugin(key); }
  Result<bool> LoadConfig(const std::string& dir) override { return s_.LoadConfig(dir); }
  Status registerPluginByType(const std::string& dir) override { return s_.registerPluginByType(dir); }
  Status LoadPlugin(std::string_view key) override { return s_.LoadPlugin(key); }
  void ResetCrashCount(std::string_view key) override { s_.ResetCrashCount(key); }
  std::vector<Registered> ListRegistered() override { return s_.ListRegistered(); }
  // The duplicate fold runs inside a pipeline that already holds the plugin's keys.
  Status UninstallPlugin(std::string_view id, bool keep_data) override {
    return s_.uninstallLocked(s_.host_->GetRegistry().ResolveKey(id), keep_data);
  }
  void cleanTrashDir() override { s_.cleanTrashDir(); }

 private:
  PluginStore& s_;
};

PluginStore::PluginStore(std::shared_ptr<plugin::Manager> host, std::shared_ptr<MarketplaceManager> market,
                         std::shared_ptr<foundation::Logger> logger, PluginStoreOptions options)
    : host_(std::move(host)),
      market_(std::move(market)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      disk_(options_.disk ? *options_.disk : RealDiskOps()),
      swapper_(disk_, clock_, logger_.get(), options_.swap),
      view_(std::make_unique<HostView>(*this)),
      folders_(host_->GetPluginsDir(), swapper_, view_.get()),
      warnings_(clock_) {}

PluginStore::~PluginStore() = default;

std::string PluginStore::pluginDir(std::string_view key) const { return paths::Join(host_->GetPluginsDir(), key); }

void PluginStore::pause(Duration d) {
  if (d > Duration::zero()) (void)SleepFor(Context::Background(), clock_, d);
}

std::string PluginStore::token() const {
  auto cfg = host_->GetConfigManager().GetAppConfigManager();
  return cfg ? cfg->GetStoreToken() : std::string();
}

std::string PluginStore::ConsumeInstallWarning(std::string_view key) { return warnings_.ConsumeInstallWarning(key); }

// ---- the host's operations ----

std::optional<std::string> PluginStore::ResolveKey(std::string_view id) {
  std::string key;
  if (!host_->GetRegistry().StateOf(id, &key)) return std::nullopt;
  return key;
}

bool PluginStore::IsRunning(std::string_view key) {
  auto st = host_->GetRegistry().StateOf(key);
  return st && *st == PluginState::kRunning;
}

Status PluginStore::StopLoadedPlugin(std::string_view key) { return host_->StopLoadedPlugin(key); }

void PluginStore::releasePluginContext(std::string_view key) {
  auto& reg = host_->GetRegistry();
  std::string id;
  if (!reg.StateOf(key, &id)) return;
  auto e = reg.Get(id);
  if (!e || !e->Ctx) return;
  // The plugin's own log file would keep a handle inside the folder that is about to be replaced.
  if (e->Ctx->OwnsLogger && e->Ctx->Logger) e->Ctx->Logger->Close();
  e->Ctx->OwnsLogger = false;
  reg.SetContext(id, nullptr);
  if (logger_) logger_->Infof("[Plugin] Released plugin context (log file handle) for {}", id);
}

void PluginStore::UnregisterPlugin(std::string_view key) {
  const std::string id = host_->GetRegistry().ResolveKey(key);
  host_->GetHookManager().UnregisterPluginHooks(id);
  (void)host_->GetRegistry().Unregister(id);  // a row already gone is what was asked for
}

Result<bool> PluginStore::LoadConfig(const std::string& plugin_dir) {
  auto rec = host_->GetConfigManager().LoadConfig(paths::Base(plugin_dir));
  if (!rec) return Fail(rec.error());
  return true;
}

Status PluginStore::registerRecord(const plugin::PluginConfigFile& record) {
  // Registered without the host's auto-start: what the pipeline installs is loaded, never started.
  if (record.UIMode == "window") return host_->RegisterAppPlugin(record);
  auto r = host_->RegisterRemotePlugin(record);
  if (!r) return Fail(r.error());
  return Ok();
}

Status PluginStore::registerPluginByType(const std::string& plugin_dir) {
  auto rec = host_->GetConfigManager().GetConfig(paths::Base(plugin_dir));
  if (!rec) return Failf("no plugin.json cached for {}", paths::Base(plugin_dir));
  return registerRecord(*rec);
}

Status PluginStore::LoadPlugin(std::string_view key) { return host_->LoadPlugin(key); }

void PluginStore::ResetCrashCount(std::string_view key) { host_->CancelCrashRestart(key); }

std::vector<PluginLifecycle::Registered> PluginStore::ListRegistered() {
  std::vector<PluginLifecycle::Registered> out;
  for (const auto& e : host_->GetRegistry().ListAll()) {
    PluginLifecycle::Registered r;
    r.ID = e.Plugin ? e.Plugin->ID() : "";
    if (e.Info) {
      const auto info = e.Info->Get();
      r.ID = info.ID.empty() ? r.ID : info.ID;
      r.InternalID = info.InternalID;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Deleting old backups may take long (a model folder of gigabytes): the upgrade answers first.
void PluginStore::cleanTrashDir() { host_->PruneTrashInBackground(); }

Status PluginStore::RollbackPlugin(std::string_view id) {
  Busy busy(*this);
  if (!busy.Add({std::string(id), host_->GetRegistry().ResolveKey(id)})) return Fail(pluginBusyError());
  return folders_.RollbackPlugin(id);
}

// ---- the pipeline ----

Status PluginStore::InstallFromMarketplace(std::string_view token, std::string_view store_id,
                                           std::string_view variant) {
  return installFromMarketplace(token, store_id, variant, false);
}

Status PluginStore::UpgradeFromStore(std::string_view store_id, std::string_view variant) {
  if (!market_ || !market_->marketplaceClientOrNil()) return Fail("云端商城未配置，无法升级云端插件");
  return installFromMarketplace(token(), store_id, variant, true);
}

Status PluginStore::installFromMarketplace(std::string_view token, std::string_view store_id,
                                           std::string_view variant_in, bool upgrade) {
  if (!market_ || !market_->marketplaceClientOrNil()) {
    return Fail(foundation::NewUserFacing(Error::New("商城客户端未配置，请先设置商城地址")));
  }
  const std::string variant = normalizeVariant(variant_in);
  const char* mode = upgrade ? "upgrade" : "install";
  std::string key(store_id);
  Status st = Ok();
  {
    Busy busy(*this);
    if (!busy.Add({key, host_->GetRegistry().ResolveKey(key)})) return Fail(pluginBusyError());
    st = runPipeline(busy, token, std::string(store_id), variant, upgrade, &key);
  }
  if (st || foundation::IsUserFacing(st.error())) return st;
  if (logger_) logger_->Errorf("[Marketplace] {} failed for plugin {} (technical detail): {}", mode, key, st.error());
  return Fail(foundation::NewCodedError(upgrade ? foundation::ErrPluginUpgradeFail : foundation::ErrPluginInstallFail));
}

// What one install or upgrade run carries from step to step. The downloaded package is removed when
// the run ends, however it ends (beside the run when swapFiles could start a thread for it).
struct PluginStore::InstallRun {
  InstallRun(std::shared_ptr<const MarketplaceClient> c, std::string id, const std::string& v, bool up,
             std::string& k)
      : client(std::move(c)), store_id(std::move(id)), variant(v), upgrade(up), key(k) {}
  InstallRun(const InstallRun&) = delete;
  InstallRun& operator=(const InstallRun&) = delete;
  ~InstallRun() {
    if (zip_removal.joinable()) {
      zip_removal.join();
    } else if (dl) {
      client->CleanupDownload(dl->ZipPath);
    }
  }

  std::shared_ptr<const MarketplaceClient> client;
  const std::string store_id;
  const std::string& variant;
  const bool upgrade;
  std::string& key;  // the registered key the run works on
  std::optional<plugin::PluginEntry> installed;
  std::optional<DownloadResult> dl;
  // The archive stays open from the manifest to the extraction, so its central directory is read once.
  ZipArchive archive;
  std::string package_id;
  std::string dir;
  std::string extract_warning;
  std::thread zip_removal;
};

Status PluginStore::stepFault(int step) { return options_.step_fault ? options_.step_fault(step) : Ok(); }

Status PluginStore::runPipeline(Busy& busy, std::string_view token, std::string store_id,
                                const std::string& variant, bool upgrade, std::string* key_out) {
  auto client = market_->marketplaceClientOrNil();
  if (!client) return Fail(foundation::NewUserFacing(Error::New("商城客户端未配置，请先设置商城地址")));
  InstallRun run(std::move(client), std::move(store_id), variant, upgrade, *key_out);
  if (logger_) logger_->Infof("[Marketplace] Starting {}: plugin={}", upgrade ? "upgrade" : "install", run.store_id);
  if (!findInstalledCopy(run)) return Ok();
  TRY(fetchPackage(token, run));
  if (!busy.Add({run.package_id})) return Fail(pluginBusyError());
  if (upgrade && !run.installed) {
    resolveUpgradeTarget(run);
    if (!busy.Add({run.key})) return Fail(pluginBusyError());
  }
  if (run.installed) takeOutOfService(run.key);
  TRY(swapFiles(run));
  const plugin::PluginConfigFile record = TRY(alignConfig(run));
  return registerAndLoad(run, record);
}

// An installed copy: false when it is there and the run is no upgrade (nothing to do).
bool PluginStore::findInstalledCopy(InstallRun& run) {
  auto& reg = host_->GetRegistry();
  run.installed = reg.Get(run.store_id);
  if (run.installed && !run.upgrade) {
    if (logger_) logger_->Infof("[Marketplace] Plugin {} already installed, skipping", run.store_id);
    return false;
  }
  if (run.installed) {
    // The registered id, not the store id: an internal id names no folder of its own, and the new
    // files must replace the folder the plugin lives in, its data included.
    run.key = reg.ResolveKey(run.store_id);
    const std::string old_version = run.installed->Info ? run.installed->Info->Get().Version : "";
    if (logger_) logger_->Infof("[Marketplace] Upgrading plugin {} (old version: {})", run.key, old_version);
  }
  return true;
}

// Download and verify; then the package's manifest and the SDK it needs.
Status PluginStore::fetchPackage(std::string_view token, InstallRun& run) {
  const std::string downloads = paths::Join(run.client->CacheDir(), "downloads");
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return Fail(Error::WithCause(fmt::format("创建下载目录失败: {}", ec.message()), Error::New(ec.message())));
  auto dl = run.client->DownloadPlugin(token, run.store_id, run.variant, downloads);
  if (!dl) return Fail(Wrap(dl.error(), "下载插件失败"));
  run.dl = std::move(*dl);
  if (auto st = run.client->VerifySignature(run.dl->ZipPath, run.dl->Signature, run.dl->FileHash); !st) {
    return Fail(Wrap(st.error(), "签名验证失败"));
  }
  if (logger_) logger_->Infof("[Marketplace] Signature verified for {} v{}", run.store_id, run.dl->Version);

  if (auto m = readLocalZipManifest(run.dl->ZipPath, run.archive); !m) {
    if (logger_) {
      logger_->Warnf("[Marketplace] SDK negotiation: cannot read plugin.json from zip for {}: {}", run.store_id,
                     m.error());
    }
  } else {
    run.package_id = m->ID;
    TRY(checkPluginSDKCompatibility(m->MinSDKVersion));
  }
  return Ok();
}

// The upgrade's target when the store id is not registered: the package's own id, else the built-in
// catalogue's row of the same name.
void PluginStore::resolveUpgradeTarget(InstallRun& run) {
  auto& reg = host_->GetRegistry();
  if (!run.package_id.empty() && run.package_id != run.store_id && reg.Get(run.package_id)) {
    run.installed = reg.Get(run.package_id);
    run.key = reg.ResolveKey(run.package_id);
    if (logger_) {
      logger_->Infof("[Marketplace] Resolved upgrade target: store id {} -> registered key {}", run.store_id, run.key);
    }
    return;
  }
  if (run.dl->PluginInfo.Name.empty()) return;
  for (const auto& row : plugin::kBuiltinCatalogue) {
    if (row.Name != run.dl->PluginInfo.Name) continue;
    if (auto e = reg.Get(row.ID)) {
      run.installed = e;
      run.key = reg.ResolveKey(row.ID);
      if (logger_) {
        logger_->Infof("[Marketplace] Resolved upgrade target by catalog name: store id {} -> registered key {}",
                       run.store_id, run.key);
      }
    }
    return;
  }
}

// The installed copy out of service: stopped, its context and hooks released, unregistered.
void PluginStore::takeOutOfService(const std::string& key) {
  if (IsRunning(key)) {
    if (auto st = host_->StopLoadedPlugin(key); !st && logger_) {
      logger_->Warnf("[Marketplace] Failed to stop plugin {} during upgrade: {}", key, st.error());
    }
  }
  releasePluginContext(key);
  host_->GetHookManager().UnregisterPluginHooks(key);
  if (auto st = host_->GetRegistry().Unregister(key); !st && logger_) {
    logger_->Warnf("[Marketplace] Failed to unregister plugin {} during upgrade: {}", key, st.error());
  }
}

// The swap of the plugin's folder, the user's data carried over on an upgrade, the standard folders.
Status PluginStore::swapFiles(InstallRun& run) {
  run.dir = pluginDir(run.key);
  if (auto st = stepFault(11); !st) return Fail(Wrap(st.error(), "解压插件失败"));
  Result<std::string> swapped =
      swapper_.extractPluginAtomicWithRecoverResult(run.dl->ZipPath, run.dir, {}, run.archive.za);
  if (!swapped) return Fail(Wrap(swapped.error(), "解压插件失败"));
  run.extract_warning = *swapped;
  // The package is read no more. Freeing a large file's pages takes a while, so it is removed beside
  // the rest of the run (mostly the wait for the plugin process's init) and waited for before the
  // run returns; the handle is closed first, or the last close would free them here.
  if (run.archive.za != nullptr) {
    zip_discard(run.archive.za);
    run.archive.za = nullptr;
  }
  try {
    run.zip_removal = std::thread([client = run.client, path = run.dl->ZipPath] { client->CleanupDownload(path); });
  } catch (const std::system_error&) {
    // No thread to spare: the removal runs at the end, in this thread.
  }

  if (run.upgrade) {
    Status st = stepFault(12);
    if (st) st = folders_.restorePluginUserData(run.key);
    if (!st) return Fail(Wrap(st.error(), "升级后迁移用户数据失败"));
  }
  TRY(stepFault(13));
  std::error_code ec;
  for (const char* sub : {"model", "plugin_config", "runtime_cache/logs"}) {
    fs::create_directories(fs::path(run.dir) / sub, ec);
  }
  return Ok();
}

// plugin.json in line with the market's identity: made from the market's description when the package
// brings none, else its id aligned to the store id and its variant filled in.
Result<plugin::PluginConfigFile> PluginStore::alignConfig(const InstallRun& run) {
  TRY(stepFault(14));
  auto& configs = host_->GetConfigManager();
  const std::string& key = run.key;
  plugin::PluginConfigFile record;
  if (auto loaded = configs.LoadConfig(key); !loaded || loaded->ID.empty()) {
    const DownloadResult& dl = *run.dl;
    record.ID = key;
    record.Name = dl.PluginInfo.Name;
    record.Description = dl.PluginInfo.Description;
    record.Author = dl.PluginInfo.Author;
    record.Category = dl.PluginInfo.Category;
    record.Version = dl.Version;
    record.Enabled = false;
    record.Config = nlohmann::json::object();
    record.Variant = run.variant;
    if (auto st = configs.Save(record); !st) return Fail(Wrap(st.error(), "保存插件配置失败"));
    if (logger_) logger_->Infof("[Marketplace] Created plugin.json for {}", key);
    return record;
  } else {
    record = *loaded;
  }
  if (record.ID != key) {
    if (logger_) logger_->Infof("[Marketplace] Aligning plugin internal id {} to store id {}", format::Quote(record.ID), key);
    record.InternalID = record.ID;
    record.ID = key;
    if (auto st = configs.Save(record); !st && logger_) {
      logger_->Warnf("[Marketplace] Failed to persist aligned config for {}: {}", key, st.error());
    }
  }
  if (!record.Variant.empty()) {
    if (normalizeVariant(record.Variant) != run.variant && logger_) {
      logger_->Warnf("[Marketplace] Plugin {} package variant {} != requested {}, using package declaration", key,
                     format::Quote(record.Variant), format::Quote(run.variant));
    }
  } else {
    record.Variant = run.variant;
    if (auto st = configs.Save(record); !st && logger_) {
      logger_->Warnf("[Marketplace] Failed to persist variant for {}: {}", key, st.error());
    }
  }
  return record;
}

// The package's version against the market's, registered and loaded (not started), the rollback point
// and the duplicates of an upgrade, and the run's warnings kept for the page.
Status PluginStore::registerAndLoad(const InstallRun& run, const plugin::PluginConfigFile& record) {
  const std::string& key = run.key;
  const DownloadResult& dl = *run.dl;
  TRY(stepFault(15));
  const std::string package_version = record.Version.empty() ? dl.Version : record.Version;
  std::string version_warning;
  if (!dl.Version.empty() && dl.Version != package_version) {
    if (logger_) {
      logger_->Warnf("[Marketplace] Plugin {} package version {} != store version {}, package may not have been repackaged",
                     key, format::Quote(package_version), format::Quote(dl.Version));
    }
    version_warning = fmt::format("安装包内实际版本为 v{}，与商城标记的 v{} 不一致（安装包可能未重新打包），请联系插件作者更新",
                                  package_version, dl.Version);
  }
  {
    Status st = stepFault(16);
    if (st) st = registerRecord(record);
    if (!st) return Fail(Wrap(st.error(), "注册插件失败"));
  }
  {
    Status st = stepFault(17);
    if (st) st = host_->LoadPlugin(key);
    if (!st) {
      if (logger_) logger_->Warnf("[Marketplace] Plugin {} installed but failed to load: {}", key, st.error());
      return Fail(Wrap(st.error(), "加载插件失败"));
    }
  }
  if (run.upgrade) {
    folders_.archivePluginBackup(key);
    folders_.cleanupDuplicateRegistrations(run.package_id, key);
  }
  std::string warning = run.extract_warning;
  if (!version_warning.empty()) warning = warning.empty() ? version_warning : warning + "；" + version_warning;
  if (!warning.empty()) warnings_.setInstallWarning(key, warning);
  if (logger_) {
    logger_->Infof("[Marketplace] Plugin {} v{} installed successfully (not auto-started, store version: {})", key,
                   package_version, dl.Version);
  }
  return Ok();
}

}  // namespace pelora::market
