// The bound plugin services: the front end's view of the plugin host. They hold no logic of their
// own beyond checks and shaping; every operation goes to the plugin host through its
// `PluginManagerPort`.
//
//   - PluginService: hook calls from the front end (a whitelist of prefixes and suffixes, or an
//     event some plugin registered), window plugins, the file and folder pickers, the notes media
//     folder, the semantic plugin's health port.
//   - PluginInstallService: load, start, stop and force-enable plugins, list them and their status,
//     uninstall and retired data, and the closed local import.
//   - PluginConfigService: a plugin's own settings through its "<id>.get_config" and
//     "<id>.set_config" hooks.
//
// Each takes the kernel (may be null) and a port (may be null: then it is taken from the kernel's
// plugin manager on first use). Without a port every operation answers "插件管理器未初始化", unless
// its comment says otherwise. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/manager_port.h"

namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel

namespace pelora::app {

// A JSON object (or null) answered or taken as it is; keys in byte order.
struct JSONMap {
  nlohmann::ordered_json value;  // an object, or null for "no map"
};
nlohmann::ordered_json ToJson(const JSONMap& m);
// An object or null; anything else is "want an object, got <type>".
Status FromJson(const nlohmann::json& j, JSONMap* out);

class PluginBase {
 public:
  PluginBase(std::shared_ptr<kernel::Kernel> k, std::shared_ptr<plugin::PluginManagerPort> pm);

 protected:
  Result<std::shared_ptr<plugin::PluginManagerPort>> getPluginManager();
  void warnf(const std::string& text);
  void debugf(const std::string& text);

  std::shared_ptr<kernel::Kernel> k_;

 private:
  pelora::Mutex mu_;
  std::shared_ptr<plugin::PluginManagerPort> pm_ GUARDED_BY(mu_);
};

class PluginService : public PluginBase {
 public:
  using PluginBase::PluginBase;
  // The event alone decides (the plugin id is not used): allowed when it begins with "vector.",
  // "rag.", "rerank.", "qdrant_engine.", "starcase." or "skills.", ends with ".config_schema",
  // ".get_config" or ".set_config", or some plugin registered a hook for it; then the port's reply
  // bytes. Otherwise: hook event "<event>" is not in the whitelist.
  Result<std::string> TriggerHook(std::string_view plugin_id, std::string_view event, std::string_view data);
  // 0 without a manager or a health port of "vector".
  int GetVectorPluginHealthPort();
  // The shell's multiple-file dialog (documents, then all files); no paths and no error before the
  // window exists.
  Result<std::vector<std::string>> SelectMultipleFiles(std::string_view title);
  Result<std::string> SelectFolderForImport(std::string_view title);
  // "<plugins root>/<notes plugin id or "notes">/runtime_cache/notes/media" (not created); "" without
  // a manager.
  std::string NotesMediaDir();
  // No list without a manager.
  std::vector<plugin::AppPluginInfo> ListAppPlugins();
  Status LaunchAppPlugin(std::string_view id);
  Status SetAppPluginResident(std::string_view id, bool resident);
};

class PluginInstallService : public PluginBase {
 public:
  using PluginBase::PluginBase;
  Status ForceEnablePlugin(std::string_view id);
  Status LoadPluginForConfig(std::string_view id);
  Status StartLoadedPlugin(std::string_view id);
  Status StopLoadedPlugin(std::string_view id);
  // No list (logged) without a manager.
  std::vector<plugin::PluginEntryDTO> ListPlugins();
  // {"enabled","id","internal_id","name","state","version"}. Errors: "plugin not found: <id>",
  // "plugin info not available: <id>".
  Result<JSONMap> GetPluginStatus(std::string_view id);
  Status UninstallPlugin(std::string_view id, bool keep_data);
  Result<bool> HasRetirableData(std::string_view id);
  Result<std::vector<plugin::RetiredDataInfo>> CheckRetiredData(std::string_view id);
  Status RestoreRetiredData(std::string_view id);
  Status DiscardRetiredData(std::string_view id);
  // Always false: this build has no local import.
  bool IsLocalImportSupported();
  // Always the user-facing "当前为正式版，本地导入插件功能未开放"; nothing is read or installed.
  Result<JSONMap> ImportPluginFromLocalZip();
};

class PluginConfigService : public PluginBase {
 public:
  using PluginBase::PluginBase;
  // The reply of "<id>.get_config" with "{}": its object, or null when the plugin is not there to
  // answer (no hook, circuit broken, unavailable) or the reply is not an object. Error: "plugin
  // config hook error: <text>" for any other error in the reply.
  Result<JSONMap> GetPluginConfigValues(std::string_view plugin_id);
  // The same over "<id>.set_config" with the values as a JSON object.
  Result<JSONMap> SetPluginConfigValues(std::string_view plugin_id, const JSONMap& values);
};

}  // namespace pelora::app
