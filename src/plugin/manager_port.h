// What the rest of the program may ask of the plugin host: `PluginManagerPort`, implemented over the
// plugin `Manager` by NewManagerPort. The bound plugin services and the index service hold it.
//
// The market operations of the port (uninstall and retired data) are not part of the host yet: they
// answer the error "plugin market not available" and do nothing.
//
// Safe for concurrent use as far as the manager is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"
#include "plugin/app_plugin.h"
#include "plugin/registry.h"

namespace pelora::plugin {

class Manager;

// One entry of a plugin's data kept aside at an uninstall. JSON keys in field order.
struct RetiredDataInfo {
  std::string Dir;
  std::string PluginID;
  std::string RetiredAt;
  std::vector<std::string> Items;

  bool operator==(const RetiredDataInfo&) const = default;
};
nlohmann::ordered_json ToJson(const RetiredDataInfo& info);

class PluginManagerPort {
 public:
  virtual ~PluginManagerPort() = default;
  virtual Result<std::vector<RetiredDataInfo>> CheckRetiredData(std::string_view id) = 0;
  virtual Status CloseAppPlugin(std::string_view id) = 0;
  virtual Status DisablePlugin(std::string_view id) = 0;
  virtual Status DiscardRetiredData(std::string_view id) = 0;
  virtual Status EnablePlugin(std::string_view id) = 0;
  virtual Status ForceEnablePlugin(std::string_view id) = 0;
  // The row of a plugin id or internal id; "plugin not found: <key>".
  virtual Result<PluginEntry> GetPlugin(std::string_view key) = 0;
  virtual int GetPluginHealthPort(std::string_view id) = 0;
  virtual std::string GetPluginsDir() = 0;
  virtual bool HasHooks(std::string_view event) = 0;
  virtual Result<bool> HasRetirableData(std::string_view id) = 0;
  virtual Status LaunchAppPlugin(std::string_view id) = 0;
  virtual std::vector<AppPluginInfo> ListAppPlugins() = 0;
  virtual std::vector<PluginEntryDTO> ListPlugins() = 0;
  virtual Status LoadPlugin(std::string_view id) = 0;
  virtual Status RestoreRetiredData(std::string_view id) = 0;
  virtual Status SetAppPluginResident(std::string_view id, bool resident) = 0;
  virtual Status StartLoadedPlugin(std::string_view id) = 0;
  virtual Status StopLoadedPlugin(std::string_view id) = 0;
  // The gated hook call; failures come back inside the reply's JSON envelope.
  virtual std::string TriggerHook(std::string_view event, std::string_view body) = 0;
  virtual Status UninstallPlugin(std::string_view id, bool keep_data) = 0;
};

// The port over `manager` (not null), sharing its ownership.
std::shared_ptr<PluginManagerPort> NewManagerPort(std::shared_ptr<Manager> manager);

}  // namespace pelora::plugin
