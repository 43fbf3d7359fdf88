// After an upgrade swapped a new copy in, the user's data (models, settings, caches, stores, logs)
// is carried over from "<key>.bak", the backup is archived into "_trash" as a rollback point, and a
// duplicate registration of the same package is folded into the upgraded plugin. RollbackPlugin
// swaps a backup back in.
//
// The plugin host's operations the rollback and the duplicate fold need come through
// `PluginLifecycle`, which the plugin manager implements. Disk operations and pauses go through the
// PluginSwapper's seam and clock. Everything runs in its caller's thread and takes no lock.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "market/marketplace_extract.h"

namespace pelora::market {

// The user-data folders of a plugin, in carry-over order.
inline constexpr std::array<std::string_view, 6> kPreservedUserDataDirs = {
    "model", "plugin_config", "runtime_cache", "runtime_cache_rag", "vector_storage", "logs"};

// What the plugin host offers the rollback and the duplicate clean-up.
class PluginLifecycle {
 public:
  struct Registered {
    std::string ID;
    std::string InternalID;  // "" when the plugin's record carries none
  };
  virtual ~PluginLifecycle() = default;
  // The registered key of `id` (an internal id resolves to its plugin's id); nullopt when unknown.
  virtual std::optional<std::string> ResolveKey(std::string_view id) = 0;
  virtual bool IsRunning(std::string_view key) = 0;
  virtual Status StopLoadedPlugin(std::string_view key) = 0;
  virtual void releasePluginContext(std::string_view key) = 0;
  // Removes the plugin's hooks and its registration (a failure of the latter is ignored).
  virtual void UnregisterPlugin(std::string_view key) = 0;
  // The plugin's "plugin.json" in `plugin_dir` read; false (or an error) when it yields nothing.
  virtual Result<bool> LoadConfig(const std::string& plugin_dir) = 0;
  virtual Status registerPluginByType(const std::string& plugin_dir) = 0;
  virtual Status LoadPlugin(std::string_view key) = 0;
  virtual void ResetCrashCount(std::string_view key) = 0;
  // Registered plugins in registration order.
  virtual std::vector<Registered> ListRegistered() = 0;
  virtual Status UninstallPlugin(std::string_view id, bool keep_data) = 0;
  // Prunes "_trash" (the host's retention) after an archiving.
  virtual void cleanTrashDir() = 0;
};

class PluginUpgradeFolders {
 public:
  // `plugins_dir` is the plugins folder; `host` may be null for the disk-only operations.
  PluginUpgradeFolders(std::string plugins_dir, PluginSwapper& swapper, PluginLifecycle* host);

  std::string pluginDir(std::string_view key) const;

  // Carries user data from "<key>.bak" into the plugin folder: the preserved folders the new copy
  // lacks are renamed over (3 tries, 300 ms; a failure ends with "迁移 <name> 失败: …"), then the
  // unlisted folders, then the top-level files the new copy lacks are copied (failures logged). No
  // backup: success, nothing done.
  Status restorePluginUserData(std::string_view key);
  // Moves the folders of `from` that are not preserved ones and are missing in `to`; logs failures.
  void restoreUnlistedDirs(const std::string& from, const std::string& to);
  // The same carry-over from a duplicate's folder, logging every failure. A preserved folder of `to`
  // that is empty (made by the pipeline before the fold) is replaced by a non-empty one of `from`.
  void migrateUserDataDir(const std::string& from, const std::string& to);
  // Moves "<key>.bak" into "_trash" as "<key>_<unix seconds>.bak" (the next free second when that
  // name is taken) and prunes the trash; every failure is a warning, the backup then stays.
  void archivePluginBackup(std::string_view key);
  // The newest "<key>_*.bak" in "_trash" by modification time (the first in name order among equal
  // times), or "".
  std::string latestTrashBackup(std::string_view key) const;
  // Folds registrations of the same package under another id into `key`: their data migrated, what
  // could not be moved archived into "_trash", then each uninstalled without keeping data.
  void cleanupDuplicateRegistrations(std::string_view package_id, std::string_view key);
  // Swaps the backup (else the newest trash backup) back in and registers and loads it. Errors:
  // "插件 <id> 未安装", "没有可用的备份版本，无法回滚" (nothing on disk changed), "备份当前版本失败:
  // …", "恢复备份版本失败: …", "回滚后找不到插件配置: …" (renames undone), "回滚注册失败: …",
  // "回滚加载失败: …". On success the crash count is 0.
  Status RollbackPlugin(std::string_view id);

 private:
  bool dirIsEmpty(const std::string& dir) const;

  std::string plugins_dir_;
  PluginSwapper& swapper_;
  PluginLifecycle* host_;
};

}  // namespace pelora::market
