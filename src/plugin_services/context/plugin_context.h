// PluginContext: what one loaded plugin gets from the host: its folders, a logger of its own, its
// model folder (moved once from the legacy place), and a settings save that keeps API keys out of
// plugin.json. The plugin host makes one per load and sends ToDTO() in the plugin's "init" call.
//
// Folders: "<plugins>/<id>/plugin_config", "<plugins>/<id>/runtime_cache", its "logs", and the model
// folder "<data root>/models/<id>" (legacy: "<plugins>/<id>/model"), each with a "_clip" companion.
// A legacy model folder is moved at creation when the new one is missing or empty; when the move
// falls back to copying, the copy is made in a temporary sibling renamed into place once complete,
// so a failed copy leaves no partial folder that a later start would take as the model folder, and
// the legacy folder stays in use.
//
// Settings: SavePluginConfig stores non-empty API keys in app_config.json (protected) and saves that
// file first; only when it is saved does plugin.json get the other settings (API-key fields never
// reach it). A failed save of app_config.json fails the call and leaves plugin.json as it was. Where
// no application configuration store exists, or without a host (the direct write), a key is written
// to plugin.json only in protected form; a key that cannot be protected fails the save.
//
// Safe for concurrent use: saves are serialised; the accessors read fields fixed at creation, the
// logger under its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/event/events.h"
#include "foundation/model/chunk.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/manager.h"

namespace pelora::foundation {
class AppConfigManager;
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin_services {

// What a context reaches of the plugin host (the plugin manager implements it through an adapter).
class PluginContextHost {
 public:
  virtual ~PluginContextHost() = default;
  // The plugin.json store; null when the host has none.
  virtual plugin::PluginConfigManager* PluginConfigs() = 0;
  virtual Status PublishFileChunks(const std::string& file_id, const std::string& path,
                                   std::vector<foundation::ChunkRecord> chunks) = 0;
  virtual Status PublishIndexProgress(const foundation::IndexProgressEvent& event) = 0;
  virtual Result<plugin::IndexSnapshot> ExportIndexSnapshot(const std::string& destination) = 0;
  virtual std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) = 0;
};

// The context as sent to a process plugin under "context" in its "init" call.
struct PluginContextDTO {
  std::string PluginID;
  std::string PluginsDir;
  std::string ModelDir;
  std::string ConfigDir;
  std::string CacheDir;
  std::string LogDir;
};
nlohmann::ordered_json ToJson(const PluginContextDTO& d);

struct PluginContextOptions {
  std::string data_root;  // "models" lies here; GetAppDataRoot() when empty
  // Renames a folder; std::filesystem::rename when empty (tests make it fail to force the copy).
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  Clock* clock = nullptr;  // the logger's clock; the real clock when null
};

class PluginContext {
 public:
  // Creates the folders and the context's own logger (90 days), resolves and creates the model
  // folder, and takes the application configuration store from the host's plugin.json store. `host`
  // may be null (a context without a host writes plugin.json directly).
  static std::shared_ptr<PluginContext> NewPluginContext(std::string plugins_dir, std::string plugin_id,
                                                         std::shared_ptr<PluginContextHost> host,
                                                         PluginContextOptions options = {});
  ~PluginContext();

  // Closes the logger when the context owns it; a second call does nothing.
  void Close();
  // Uses `logger` from now on without owning it; an owned logger is closed first.
  void SetLogger(std::shared_ptr<foundation::Logger> logger);

  PluginContextDTO ToDTO() const;
  const std::string& PluginID() const { return plugin_id_; }
  std::shared_ptr<foundation::Logger> Logger() const;
  const std::shared_ptr<PluginContextHost>& Host() const { return host_; }
  const std::string& GetPluginsDir() const { return plugins_dir_; }
  std::string GetPluginDir() const;
  const std::string& GetModelDir() const { return model_dir_; }
  const std::string& GetConfigDir() const { return config_dir_; }
  const std::string& GetCacheDir() const { return cache_dir_; }
  const std::string& GetLogDir() const { return log_dir_; }
  const std::shared_ptr<foundation::AppConfigManager>& GetAppConfigManager() const { return app_cfg_; }

  // The plugin's folder joined with `name`, created. Error: "ensure directory <name>: <cause>".
  Result<std::string> EnsureDir(std::string_view name);
  // {"error", "event", "plugin_id", "timestamp"} as JSON text.
  std::string ErrorResponse(std::string_view error, std::string_view event) const;

  // Saves the settings object `settings` (see the file comment). Errors: "config manager not
  // available", "save app config: <cause>", the store's save errors, "protect <key>: <cause>",
  // "read plugin.json: …", "marshal plugin.json: …", "write tmp plugin.json: …",
  // "rename tmp to plugin.json: …", "settings must be an object".
  Status SavePluginConfig(const nlohmann::json& settings);
  std::string GetAPIKey(std::string_view key) const;
  std::string GetEncryptedAPIKey(std::string_view key) const;
  bool HasAPIKey(std::string_view key) const;

  // Host services: "no hook transport available for event <e>", "chunk sink unavailable", "index
  // progress sink unavailable", "index snapshotter unavailable" without a host.
  Result<std::string> TriggerHook(std::string_view event, std::string_view body);
  Status PushFileChunks(const std::string& file_id, const std::string& path, std::vector<foundation::ChunkRecord> chunks);
  Status PushIndexProgress(const foundation::IndexProgressEvent& event);
  Result<plugin::IndexSnapshot> ExportIndexSnapshot(const std::string& destination);

 private:
  PluginContext() = default;
  Status saveDirect(const nlohmann::json& settings);

  std::string plugin_id_;
  std::string plugins_dir_;
  std::shared_ptr<PluginContextHost> host_;
  std::string model_dir_, config_dir_, cache_dir_, log_dir_;
  std::shared_ptr<foundation::AppConfigManager> app_cfg_;

  mutable pelora::Mutex logger_mu_;
  std::shared_ptr<foundation::Logger> logger_ GUARDED_BY(logger_mu_);
  bool owns_logger_ GUARDED_BY(logger_mu_) = false;

  std::mutex config_mu_;  // serialises SavePluginConfig
};

// The model folder of `plugin_id` (see the file comment), migrating a legacy one; logs to `logger`
// (may be null). `rename` as in PluginContextOptions.
std::string ResolveModelDir(const std::string& data_root, const std::string& plugins_dir, const std::string& plugin_id,
                            const std::shared_ptr<foundation::Logger>& logger,
                            const PluginContextOptions& options = {});

}  // namespace pelora::plugin_services
