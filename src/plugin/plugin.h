// What every registered plugin is to the host: the `Plugin` interface (a process plugin, a window
// plugin), its descriptive record `PluginInfo` and the `PluginContext` it is loaded with.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/plugin_config.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HookManager;

// The descriptive record of a plugin, as the front end lists it. Fields in JSON order; "omit" marks
// keys left out when empty.
struct PluginInfo {
  std::string ID;
  std::string InternalID;  // omit
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string Category;
  std::optional<std::vector<std::string>> Dependencies;  // null when absent
  std::string UIComponent;
  std::string Binary;
  bool Enabled = false;
  std::string AliasOf;  // omit; set only by a process plugin's init reply
  std::string Variant;  // omit
  std::string UIMode;
  bool AutoStart = false;
  bool DefaultResident = false;
  std::optional<AppWindowConfig> Window;  // omit
  std::string Icon;                       // omit

  bool operator==(const PluginInfo&) const = default;
};

nlohmann::ordered_json ToJson(const PluginInfo& info);
Status FromJson(const nlohmann::json& j, PluginInfo* out);

// The record made from a plugin's `plugin.json`: every key the two share ("config", the SDK versions
// and "data_scopes" stay in the file).
PluginInfo PluginInfoFromConfig(const PluginConfigFile& c);

// The one `PluginInfo` a plugin object and its registry row share: a process plugin updates it from
// its init reply while the registry lists it. Safe for concurrent use; readers get copies.
class SharedPluginInfo {
 public:
  explicit SharedPluginInfo(PluginInfo info) : info_(std::move(info)) {}
  PluginInfo Get() const {
    pelora::MutexLock lk(mu_);
    return info_;
  }
  void Set(PluginInfo info) {
    pelora::MutexLock lk(mu_);
    info_ = std::move(info);
  }
  // Changes the record in place under the lock; `fn` must be short.
  template <class F>
  void Update(F&& fn) {
    pelora::MutexLock lk(mu_);
    fn(info_);
  }

 private:
  mutable pelora::Mutex mu_;
  PluginInfo info_ GUARDED_BY(mu_);
};

// The host's loopback RPC server for plugins, as a process plugin's start needs it: the address
// passed to the plugin and a session token per process. Implemented by the plugin services; safe
// for concurrent use.
class ParentRPCServer {
 public:
  virtual ~ParentRPCServer() = default;
  // "127.0.0.1:<port>".
  virtual std::string Addr() const = 0;
  // A new session token (32 lower-case hex digits) bound to the plugin id; never fails.
  virtual std::string NewTokenForPlugin(const std::string& plugin_id) = 0;
  // Forgets the token; unknown tokens are ignored.
  virtual void RevokeToken(const std::string& token) = 0;
  // Stops accepting calls (the host's shutdown); the default does nothing.
  virtual void Close() {}
};

// The folders and log a plugin is loaded with. Made by the plugin services when the plugin is loaded;
// the host reads it.
struct PluginContext {
  std::string PluginID;
  std::string PluginsDir;  // the plugins root
  std::string ModelDir;
  std::string ConfigDir;  // "plugin_config" in the plugin's folder
  std::string CacheDir;   // "runtime_cache" in the plugin's folder
  std::string LogDir;     // "logs" inside the cache folder
  std::shared_ptr<foundation::Logger> Logger;
  bool OwnsLogger = false;
  // The plugin manager's RPC server; null when it has none (not started, or failed to start).
  std::shared_ptr<ParentRPCServer> RPCServer;
  // What the host built this context from (its services for code beside the plugin), kept alive
  // with it; null for the stand-in.
  std::shared_ptr<void> Source;
};

// The settings a plugin is initialised with: a JSON object.
using ConfigMap = nlohmann::json;

// A registered plugin. Implementations say for themselves which calls may run concurrently; the
// descriptive accessors are safe from any thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Author() const = 0;
  virtual std::string Category() const = 0;
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual std::string Description() const = 0;
  virtual std::string ID() const = 0;
  virtual Status Init(std::shared_ptr<PluginContext> ctx, const ConfigMap& config) = 0;
  virtual std::string Name() const = 0;
  virtual void RegisterHooks(HookManager& bus) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual std::string Version() const = 0;
};

}  // namespace pelora::plugin
