// The plugin lifecycle: load, start, stop and unload one registered plugin (process or window
// plugin alike, through the `Plugin` interface), and the user's enable, disable and forced enable
// that combine them and persist the choice in `plugin.json` and `app_config.json`.
//
// Every operation accepts a plugin id or its "internal_id" and runs under the plugin's lifecycle
// lock: operations on one plugin run one at a time, whoever calls them (the bound services,
// start-up, the patrol, crash restarts, the breaker); a second waits, then acts on the state the
// first left. The lock is recursive, so an enable runs its load and start under it, and the window
// plugins' launch and close take the same lock. Other plugins never wait.
//
// Technical failures reach callers as the coded errors 10111 (load), 10112 (start), 10113 (stop,
// unload), with the detail in the log; an error that carries a code or a user-facing text passes
// unchanged; an unknown key is 10105. A fault (an exception) inside a plugin's own step leaves the
// plugin in the error state, never the host down. Once the host's shutdown has begun no load or
// start begins, and one under way is undone when it returns.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/plugin.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HookManager;
class HostServices;
class HostTasks;
class PluginConfigManager;
class Registry;
class Supervisor;
class Vitals;
struct PluginEntry;

class Lifecycle {
 public:
  // Makes the context a plugin is loaded with; an earlier context of the plugin is closed first.
  using ContextFactory = std::function<std::shared_ptr<PluginContext>(const std::string& id)>;

  Lifecycle(std::string plugins_root, Registry& registry, HookManager& hooks, PluginConfigManager& config,
            HostServices& services, HostTasks& tasks, Vitals& vitals, Supervisor& supervisor,
            std::shared_ptr<foundation::Logger> logger);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Replaces the stand-in context (the plugin's own folders and a log there); set before plugins load.
  void SetContextFactory(ContextFactory factory) { context_factory_ = std::move(factory); }
  bool HasContextFactory() const { return static_cast<bool>(context_factory_); }

  Status LoadPlugin(std::string_view key);
  Status StartLoadedPlugin(std::string_view key);
  Status StopLoadedPlugin(std::string_view key);
  // The user's unload: the plugin stops and its hooks, context and the items it pushed into search
  // go. Always succeeds for a registered plugin: a failed stop is logged and the unload goes on.
  Status UnloadPlugin(std::string_view key);
  // The host's own unload (the shutdown, a restart, the breaker, a reload): as UnloadPlugin, but the
  // pushed items stay, for they are the plugin's data and it comes back with them.
  Status UnloadKeepingItems(std::string_view key);
  Status EnablePlugin(std::string_view key);
  Status DisablePlugin(std::string_view key);
  Status ForceEnablePlugin(std::string_view key);

  // The one-at-a-time lock of a plugin's lifecycle (recursive).
  std::shared_ptr<std::recursive_mutex> OpLock(const std::string& id);
  // Logs "[Plugin] Plugin not found in registry: <key>" and answers 10105.
  Status NotFound(std::string_view key);
  // Creates the plugin's folders ("model", "plugin_config", "runtime_cache/logs").
  void EnsurePluginDirs(const std::string& id);
  // The shutdown's last step: every context still held is closed and dropped.
  void CloseAllContexts();

 private:
  // Runs `step` on the resolved id under the plugin's lifecycle lock; a fault becomes the error
  // state, a technical failure `code`.
  Status lifecycle(const char* op, const char* verb, int64_t code, std::string_view key,
                   const std::function<Status(const std::string&)>& step);
  // Turns an uncoded, non-user-facing failure of `op` into `code`, logging the detail.
  Status convert(const char* op, const std::string& key, Status st, int64_t code);
  Status loadLocked(const std::string& id);
  Status startLocked(const std::string& id);
  // The reload a start needs first (error, unloaded, or loaded without a connection).
  Status reloadForStart(const std::string& id, PluginEntry& entry);
  Status stopLocked(const std::string& id);
  Status unloadLocked(const std::string& id, bool clear_items);
  Status enableLocked(const std::string& id);
  // Clears what the plugin pushed into search, by its internal id.
  void clearPushedItems(const std::string& owner);
  std::shared_ptr<PluginContext> newContext(const std::string& id);
  static void closeContext(const std::shared_ptr<PluginContext>& ctx);
  void persistEnabled(const std::string& id, bool enabled, const char* what);
  void setInfoEnabled(const std::string& id, bool enabled);

  const std::string plugins_root_;
  Registry& registry_;
  HookManager& hooks_;
  PluginConfigManager& config_;
  HostServices& services_;
  HostTasks& tasks_;
  Vitals& vitals_;
  Supervisor& supervisor_;
  std::shared_ptr<foundation::Logger> logger_;
  ContextFactory context_factory_;

  pelora::Mutex op_locks_mu_;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> op_locks_ GUARDED_BY(op_locks_mu_);
};

}  // namespace pelora::plugin
