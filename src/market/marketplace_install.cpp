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
  std::lock_guard lk(busy_mu_);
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
  std::lock_guard lk(busy_mu_);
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

void PluginStore::cleanTrashDir() { host_->PruneTrash(); }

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

Status PluginStore::runPipeline(Busy& busy, std::string_view token, std::string store_id,
                                const std::string& variant, bool upgrade, std::string* key_out) {
  auto client = market_->marketplaceClientOrNil();
  if (!client) return Fail(foundation::NewUserFacing(Error::New("商城客户端未配置，请先设置商城地址")));
  auto& reg = host_->GetRegistry();
  auto& configs = host_->GetConfigManager();
  std::string& key = *key_out;
  auto fault = [&](int step) -> Status { return options_.step_fault ? options_.step_fault(step) : Ok(); };

  // 3-4. An installed copy.
  if (logger_) logger_->Infof("[Marketplace] Starting {}: plugin={}", upgrade ? "upgrade" : "install", store_id);
  std::optional<plugin::PluginEntry> installed = reg.Get(store_id);
  if (installed && !upgrade) {
    if (logger_) logger_->Infof("[Marketplace] Plugin {} already installed, skipping", store_id);
    return Ok();
  }
  if (installed) {
    // The registered id, not the store id: an internal id names no folder of its own, and the new
    // files must replace the folder the plugin lives in, its data included.
    key = reg.ResolveKey(store_id);
    const std::string old_version = installed->Info ? installed->Info->Get().Version : "";
    if (logger_) logger_->Infof("[Marketplace] Upgrading plugin {} (old version: {})", key, old_version);
  }

  // 5-7. Download and verify.
  const std::string downloads = paths::Join(client->CacheDir(), "downloads");
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return Fail(Error::WithCause(fmt::format("创建下载目录失败: {}", ec.message()), Error::New(ec.message())));
  auto dl = client->DownloadPlugin(token, store_id, variant, downloads);
  if (!dl) return Fail(Wrap(dl.error(), "下载插件失败"));
  std::thread zip_removal;
  ScopeExit cleanup([&] {
    if (zip_removal.joinable()) {
      zip_removal.join();
    } else {
      client->CleanupDownload(dl->ZipPath);
    }
  });
  if (auto st = client->VerifySignature(dl->ZipPath, dl->Signature, dl->FileHash); !st) {
    return Fail(Wrap(st.error(), "签名验证失败"));
  }
  if (logger_) logger_->Infof("[Marketplace] Signature verified for {} v{}", store_id, dl->Version);

  // 8. The package's manifest and the SDK it needs.
  // The archive stays open for the extraction, so its central directory is read once.
  ZipArchive archive;
  std::string package_id;
  if (auto m = readLocalZipManifest(dl->ZipPath, archive); !m) {
    if (logger_) {
      logger_->Warnf("[Marketplace] SDK negotiation: cannot read plugin.json from zip for {}: {}", store_id, m.error());
    }
  } else {
    package_id = m->ID;
    TRY(checkPluginSDKCompatibility(m->MinSDKVersion));
  }
  if (!busy.Add({package_id})) return Fail(pluginBusyError());

  // 9. The upgrade's target when the store id is not registered.
  if (upgrade && !installed) {
    if (!package_id.empty() && package_id != store_id && reg.Get(package_id)) {
      installed = reg.Get(package_id);
      key = reg.ResolveKey(package_id);
      if (logger_) logger_->Infof("[Marketplace] Resolved upgrade target: store id {} -> registered key {}", store_id, key);
    } else if (!dl->PluginInfo.Name.empty()) {
      for (const auto& row : plugin::kBuiltinCatalogue) {
        if (row.Name != dl->PluginInfo.Name) continue;
        if (auto e = reg.Get(row.ID)) {
          installed = e;
          key = reg.ResolveKey(row.ID);
          if (logger_) {
            logger_->Infof("[Marketplace] Resolved upgrade target by catalog name: store id {} -> registered key {}",
                           store_id, key);
          }
        }
        break;
      }
    }
    if (!busy.Add({key})) return Fail(pluginBusyError());
  }

  // 10. The installed copy out of service.
  if (installed) {
    if (IsRunning(key)) {
      if (auto st = host_->StopLoadedPlugin(key); !st && logger_) {
        logger_->Warnf("[Marketplace] Failed to stop plugin {} during upgrade: {}", key, st.error());
      }
    }
    releasePluginContext(key);
    host_->GetHookManager().UnregisterPluginHooks(key);
    if (auto st = reg.Unregister(key); !st && logger_) {
      logger_->Warnf("[Marketplace] Failed to unregister plugin {} during upgrade: {}", key, st.error());
    }
  }

  // 11. The swap.
  const std::string dir = pluginDir(key);
  std::string extract_warning;
  {
    if (auto st = fault(11); !st) return Fail(Wrap(st.error(), "解压插件失败"));
    Result<std::string> swapped = swapper_.extractPluginAtomicWithRecoverResult(dl->ZipPath, dir, {}, archive.za);
    if (!swapped) return Fail(Wrap(swapped.error(), "解压插件失败"));
    extract_warning = *swapped;
  }
  // The package is read no more. Freeing a large file's pages takes a while, so it is removed beside
  // the rest of the run (mostly the wait for the plugin process's init) and waited for before the
  // run returns; the handle is closed first, or the last close would free them here.
  if (archive.za != nullptr) {
    zip_discard(archive.za);
    archive.za = nullptr;
  }
  try {
    zip_removal = std::thread([client, path = dl->ZipPath] { client->CleanupDownload(path); });
  } catch (const std::system_error&) {
    // No thread to spare: the removal runs at the end, in this thread.
  }

  // 12. The user's data carried over.
  if (upgrade) {
    Status st = fault(12);
    if (st) st = folders_.restorePluginUserData(key);
    if (!st) return Fail(Wrap(st.error(), "升级后迁移用户数据失败"));
  }

  // 13. The standard folders.
  TRY(fault(13));
  for (const char* sub : {"model", "plugin_config", "runtime_cache/logs"}) fs::create_directories(fs::path(dir) / sub, ec);

  // 14. plugin.json in line with the market's identity.
  TRY(fault(14));
  plugin::PluginConfigFile record;
  if (auto loaded = configs.LoadConfig(key); !loaded || loaded->ID.empty()) {
    record.ID = key;
    record.Name = dl->PluginInfo.Name;
    record.Description = dl->PluginInfo.Description;
    record.Author = dl->PluginInfo.Author;
    record.Category = dl->PluginInfo.Category;
    record.Version = dl->Version;
    record.Enabled = false;
    record.Config = nlohmann::json::object();
    record.Variant = variant;
    if (auto st = configs.Save(record); !st) return Fail(Wrap(st.error(), "保存插件配置失败"));
    if (logger_) logger_->Infof("[Marketplace] Created plugin.json for {}", key);
  } else {
    record = *loaded;
    if (record.ID != key) {
      if (logger_) logger_->Infof("[Marketplace] Aligning plugin internal id {} to store id {}", format::Quote(record.ID), key);
      record.InternalID = record.ID;
      record.ID = key;
      if (auto st = configs.Save(record); !st && logger_) {
        logger_->Warnf("[Marketplace] Failed to persist aligned config for {}: {}", key, st.error());
      }
    }
    if (!record.Variant.empty()) {
      if (normalizeVariant(record.Variant) != variant && logger_) {
        logger_->Warnf("[Marketplace] Plugin {} package variant {} != requested {}, using package declaration", key,
                       format::Quote(record.Variant), format::Quote(variant));
      }
    } else {
      record.Variant = variant;
      if (auto st = configs.Save(record); !st && logger_) {
        logger_->Warnf("[Marketplace] Failed to persist variant for {}: {}", key, st.error());
      }
    }
  }

  // 15. The package's version against the market's.
  TRY(fault(15));
  const std::string package_version = record.Version.empty() ? dl->Version : record.Version;
  std::string version_warning;
  if (!dl->Version.empty() && dl->Version != package_version) {
    if (logger_) {
      logger_->Warnf("[Marketplace] Plugin {} package version {} != store version {}, package may not have been repackaged",
                     key, format::Quote(package_version), format::Quote(dl->Version));
    }
    version_warning = fmt::format("安装包内实际版本为 v{}，与商城标记的 v{} 不一致（安装包可能未重新打包），请联系插件作者更新",
                                  package_version, dl->Version);
  }

  // 16-17. Registered and loaded, not started.
  {
    Status st = fault(16);
    if (st) st = registerRecord(record);
    if (!st) return Fail(Wrap(st.error(), "注册插件失败"));
  }
  {
    Status st = fault(17);
    if (st) st = host_->LoadPlugin(key);
    if (!st) {
      if (logger_) logger_->Warnf("[Marketplace] Plugin {} installed but failed to load: {}", key, st.error());
      return Fail(Wrap(st.error(), "加载插件失败"));
    }
  }

  // 18. The rollback point and the duplicates.
  if (upgrade) {
    folders_.archivePluginBackup(key);
    folders_.cleanupDuplicateRegistrations(package_id, key);
  }

  // 19-20.
  std::string warning = extract_warning;
  if (!version_warning.empty()) warning = warning.empty() ? version_warning : warning + "；" + version_warning;
  if (!warning.empty()) warnings_.setInstallWarning(key, warning);
  if (logger_) {
    logger_->Infof("[Marketplace] Plugin {} v{} installed successfully (not auto-started, store version: {})", key,
                   package_version, dl->Version);
  }
  return Ok();
}

}  // namespace pelora::market
