// PluginStore: the plugin store over the plugin host — the market catalogue as cards that say what
// is installed, install and upgrade from the market (one pipeline for both), uninstall with or
// without keeping the plugin's costly data, and that kept ("retired") data listed, restored or
// discarded after a reinstall.
//
// The pipeline downloads a package, proves its signature, checks the SDK it needs, takes an installed
// copy out of service, swaps the new files in (PluginSwapper), carries the user's data over
// (PluginUpgradeFolders), brings `plugin.json` in line with the market's identity, registers and loads
// the plugin (never starts it) and leaves a warning for the front end when the package deserves the
// user's attention. A failure that carries no user-facing text reaches the caller as the coded error
// 10107 (install) or 10108 (upgrade), its technical detail logged.
//
// One run at a time per plugin: while an install, upgrade, uninstall, rollback, restore or discard
// runs for a plugin (its store id, its registered key and its package id alike), a second one is
// refused at once with the user-facing "该插件正在安装或升级，请稍后再试": two clicks would otherwise
// race on one folder.
//
// Disk operations and pauses go through the swapper's `PluginDiskOps` seam and the clock, so retry
// budgets and locked folders are tested without sleeping; `PluginStoreOptions::step_fault` lets tests
// fail a chosen pipeline step.
//
// Safe for concurrent use: the registry, the `plugin.json` store, the market manager and the warning
// map guard themselves; the busy set has its own lock. Every operation blocks its caller.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "market/local_import.h"
#include "market/marketplace_extract.h"
#include "market/marketplace_rollback.h"
#include "plugin/manager_port.h"
#include "plugin/plugin_config.h"
#include "plugin/registry.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::market {

class MarketplaceManager;

// One card of the store page. JSON keys in field order; those marked "omit" are left out when empty,
// false or 0.
struct StoreItem {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string LatestVersion;  // omit
  std::string Description;
  std::string Author;
  std::string Category;
  std::string Icon;     // an emoji or an asset path
  std::string IconURL;  // omit
  int64_t SizeMB = 0;
  bool IsBuiltin = false;
  bool Installed = false;
  std::string UIConfig;                   // "ui_component", omit
  std::string AliasOf;                    // omit
  std::vector<std::string> Dependencies;  // omit
  std::string PriceType;                  // omit
  double Price = 0;                       // omit
  double OriginalPrice = 0;               // omit
  int64_t InstallCount = 0;               // omit
  bool IsTop = false, IsOfficial = false, IsRecommend = false, IsHot = false, IsCloud = false;  // omit
  std::string Variant;           // omit
  std::string VariantName;       // omit
  int64_t FileSize = 0;          // omit
  std::string InstalledVariant;  // omit
  std::string UIMode;            // omit
  bool AutoStart = false, DefaultResident = false;  // omit
  std::optional<plugin::AppWindowConfig> Window;    // omit
  std::string IconEmoji;                            // omit
};
nlohmann::ordered_json ToJson(const StoreItem& item);

// The retired folders of a plugin, in retirement order.
inline constexpr std::array<std::string_view, 3> kRetirableDataDirs = {"vector_storage", "runtime_cache_rag", "model"};

// The refusal of a second run on a plugin that is being installed, upgraded or uninstalled.
inline constexpr std::string_view kPluginBusyText = "该插件正在安装或升级，请稍后再试";
// kPluginBusyText as a user-facing error.
Error pluginBusyError();

// "全量版" or "轻量版" for a normalised variant.
std::string_view variantLabel(std::string_view normalized);
// The icon of a card whose market row has none, by its exact category text ("📦" for any other).
std::string_view categoryIcon(std::string_view category);
// An asset of the market made absolute: "" for "", http(s) URLs unchanged, else the base (trailing
// "/" removed; the asset unchanged for an empty base) joined with the asset by one "/".
std::string resolveAssetURL(std::string_view base, std::string_view asset);
// "YYYY-MM-DD HH:MM:SS" of an entry name ending in "_YYYYMMDD_HHMMSS" (optionally "_<n>"), else "".
std::string parseRetiredStamp(std::string_view entry_name);

// The registry as one catalogue call sees it: listed once, each row's descriptive record read once,
// and every card resolved from that list exactly as PluginStore::findInstalledEntry resolves it
// against the live registry (a card would otherwise cost a scan of every row's record).
class InstalledPlugins {
 public:
  struct Row {
    std::string ID;  // the registry's key
    bool HasInfo = false;
    std::string Name, InternalID, Variant, Version;  // of the record; empty without one
  };
  // `entries` in registration order (Registry::ListAll).
  explicit InstalledPlugins(const std::vector<plugin::PluginEntry>& entries);
  // The row findInstalledEntry would give for this id and display name, or null. Valid as long as
  // this object.
  const Row* Find(std::string_view id, std::string_view name) const;

 private:
  // Registry::Get: the row of that id, else the row with the lowest id among those whose record
  // carries it as internal id.
  const Row* get(std::string_view key) const;

  std::vector<Row> rows_;
  std::map<std::string, size_t, std::less<>> by_id_;
  std::map<std::string, size_t, std::less<>> by_internal_id_;  // the lowest id of each internal id
  std::map<std::string, size_t, std::less<>> by_name_;         // the first registered of each name
};

struct PluginStoreOptions {
  Clock* clock = nullptr;           // the real clock when null; every pause goes through it
  PluginDiskOps* disk = nullptr;    // the real disk when null
  SwapOptions swap;                 // the swap's caps and retry budgets
  int delete_tries = 5;             // an uninstalled plugin's folder
  Duration delete_pause = std::chrono::milliseconds(300);
  int move_tries = 10;              // moveDirRetry of the retirement
  Duration move_pause = std::chrono::milliseconds(500);
  LeftoverKillOptions kill;         // ending processes left running from a plugin's folder
  // Tests only: called before pipeline steps 11 to 17 with the step's number; an error fails that
  // step as the step's own failure would.
  std::function<Status(int step)> step_fault;
};

class PluginStore {
 public:
  // `host` must not be null; `market` may be null (then no client: the "not configured" answers).
  PluginStore(std::shared_ptr<plugin::Manager> host, std::shared_ptr<MarketplaceManager> market,
              std::shared_ptr<foundation::Logger> logger, PluginStoreOptions options = {});
  ~PluginStore();
  PluginStore(const PluginStore&) = delete;
  PluginStore& operator=(const PluginStore&) = delete;

  const std::shared_ptr<MarketplaceManager>& Market() const { return market_; }

  // ---- install and upgrade ----

  // The pipeline in install mode, without the store's variant check: an id already registered (as a
  // plugin id or an internal id) is success with nothing downloaded. Errors: the user-facing
  // "商城客户端未配置，请先设置商城地址"; kPluginBusyText; a user-facing error of the run (the SDK
  // check's, a download's) with the whole chain's text; otherwise coded 10107.
  Status InstallFromMarketplace(std::string_view token, std::string_view store_id, std::string_view variant);
  // The pipeline in upgrade mode with the stored market token. The installed copy is the store id's
  // row, else the row of the package's "id", else the built-in catalogue row named as the market
  // names the plugin; without one the package is installed into the store id's folder. Errors:
  // "云端商城未配置，无法升级云端插件" without a client; as above with coded 10108.
  Status UpgradeFromStore(std::string_view store_id, std::string_view variant);
  // The variant check, then the pipeline in install mode with the stored token. Errors: the
  // user-facing "云端商城未配置，无法安装云端插件"; "本地已安装该插件的<label>，请先卸载当前版本后再安装
  // <label>"; the pipeline's.
  Status InstallFromStore(std::string_view store_id, std::string_view variant);
  // The warning of the last install or upgrade of `key`, once, when at most 10 minutes old; else "".
  std::string ConsumeInstallWarning(std::string_view key);

  // ---- catalogue ----

  // One card per plugin of the market's first page, in its order; empty (and a log line) when the
  // market is not configured or cannot be reached. Never fails.
  std::vector<StoreItem> GetStoreCatalog();
  // The registry row of an installed plugin: by id (or internal id), else by the built-in
  // catalogue's row of that display name, else by display name (with its legacy alias).
  std::optional<plugin::PluginEntry> findInstalledEntry(std::string_view id, std::string_view name);
  // A user-facing error when the plugin is installed in the other variant.
  Status checkVariantConflict(std::string_view id, std::string_view name, std::string_view variant);

  // ---- uninstall and retired data ----

  // Disables the plugin, retires its data when `keep_data`, ends processes left running from its
  // folder, unregisters it, deletes its folder (5 tries; then renamed "<id>.old" for the start-up
  // sweep) and removes it from app_config.json. Errors: the user-facing "未能保留插件数据…" (nothing
  // removed); coded 10109 when it is not registered (its folder left in place, kept data put back);
  // a user-facing text when the folder can be neither deleted nor renamed (it returns at the next
  // start); kPluginBusyText.
  Status UninstallPlugin(std::string_view id, bool keep_data);
  // True when one of the retirable folders inside the plugin's folder holds something.
  Result<bool> HasRetirableData(std::string_view id);
  // The retired entries that belong to the plugin, in name order. Error: "read retired root: …".
  Result<std::vector<plugin::RetiredDataInfo>> CheckRetiredData(std::string_view id);
  // Moves the last entry's folders back into the plugin's folder (replacing empty placeholders).
  // Errors: the user-facing "未找到该插件的留存数据" and "插件目录已存在 <item>，为防覆盖已停止恢复；
  // 请先卸载插件（不勾选保留）后再试"; coded 10109 around the failed removal or move.
  Status RestoreRetiredData(std::string_view id);
  // Removes every retired entry of the plugin. Error: coded 10109 around the failed removal.
  Status DiscardRetiredData(std::string_view id);
  // Swaps the last backup back in (PluginUpgradeFolders::RollbackPlugin), one run at a time.
  Status RollbackPlugin(std::string_view id);

  // Moves the plugin's retirable folders into a new entry of "_retired": its path and the moved
  // names, or "" and none when there was nothing. Error: "create retired dir: …", "retire <name>: …"
  // (what moved is put back).
  struct Retired {
    std::string Dir;
    std::vector<std::string> Items;
  };
  Result<Retired> retirePluginData(std::string_view id);
  void rollbackRetiredData(std::string_view id, const std::string& entry, const std::vector<std::string>& items);

  // ---- the host as the rollback and the duplicate fold see it (PluginLifecycle) ----
  std::optional<std::string> ResolveKey(std::string_view id);
  bool IsRunning(std::string_view key);
  Status StopLoadedPlugin(std::string_view key);
  void releasePluginContext(std::string_view key);
  void UnregisterPlugin(std::string_view key);
  Result<bool> LoadConfig(const std::string& plugin_dir);
  Status registerPluginByType(const std::string& plugin_dir);
  Status LoadPlugin(std::string_view key);
  void ResetCrashCount(std::string_view key);
  std::vector<PluginLifecycle::Registered> ListRegistered();
  void cleanTrashDir();

 private:
  // The keys one run holds; released when the run ends, however it ends.
  class Busy {
   public:
    explicit Busy(PluginStore& store) : store_(store) {}
    ~Busy() { store_.release(held_); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    // Adds the keys not held yet (empty ones ignored); false when another run holds one of them.
    bool Add(std::vector<std::string> keys);

   private:
    PluginStore& store_;
    std::vector<std::string> held_;
  };
  class HostView;
  friend class HostView;
  // Marks the keys as running (all or none); false when one already is.
  bool claim(const std::vector<std::string>& keys, std::vector<std::string>* held);
  void release(const std::vector<std::string>& keys);

  Status installFromMarketplace(std::string_view token, std::string_view store_id, std::string_view variant,
                                bool upgrade);
  Status runPipeline(Busy& busy, std::string_view token, std::string store_id, const std::string& variant,
                     bool upgrade, std::string* key);
  // The steps of a run, in order (see marketplace_install.cpp).
  struct InstallRun;
  Status stepFault(int step);
  bool findInstalledCopy(InstallRun& run);
  Status fetchPackage(std::string_view token, InstallRun& run);
  void resolveUpgradeTarget(InstallRun& run);
  void takeOutOfService(const std::string& key);
  Status swapFiles(InstallRun& run);
  Result<plugin::PluginConfigFile> alignConfig(const InstallRun& run);
  Status registerAndLoad(const InstallRun& run, const plugin::PluginConfigFile& record);
  Status registerRecord(const plugin::PluginConfigFile& record);
  Status uninstallLocked(const std::string& key, bool keep_data);
  void killLeftovers(const std::string& key);
  std::vector<std::string> retiredAliases(std::string_view key);
  bool retiredEntryBelongsTo(const std::string& entry, const std::vector<std::string>& aliases);
  std::string retiredRoot() const;
  Status moveDirRetry(const std::string& from, const std::string& to);
  std::string token() const;
  std::string pluginDir(std::string_view key) const;
  void pause(Duration d);

  std::shared_ptr<plugin::Manager> host_;
  std::shared_ptr<MarketplaceManager> market_;
  std::shared_ptr<foundation::Logger> logger_;
  PluginStoreOptions options_;
  Clock& clock_;
  PluginDiskOps& disk_;
  PluginSwapper swapper_;
  std::unique_ptr<HostView> view_;
  PluginUpgradeFolders folders_;
  InstallWarnings warnings_;

  pelora::Mutex busy_mu_;
  std::set<std::string, std::less<>> busy_ GUARDED_BY(busy_mu_);
};

}  // namespace pelora::market
