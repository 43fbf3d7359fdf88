// Plugin-host start-up, once per process: the residue sweep ("*.tmp", "*.old" folders of
// interrupted installs), the "_trash" pruning, and the discovery and registration of every
// installed plugin folder (a `plugin.json`, or one built from the built-in catalogue for a folder
// holding only "<id>-plugin" or "vector-plugin", saved disabled), each as a window plugin or a
// process plugin, the enabled ones loaded and started one after another. Registration of one
// record by type is also what the market's install and rollback use.
//
// Never fails as a whole: problems are logged per folder. Stops early once the shutdown has begun.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/error.h"
#include "plugin/host_options.h"
#include "plugin/plugin_config.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HookManager;
class HostTasks;
class Lifecycle;
class Registry;
class RemotePlugin;
class Supervisor;
class WindowPlugins;

class Startup {
 public:
  Startup(std::string plugins_root, const HostOptions& options, Registry& registry, HookManager& hooks,
          PluginConfigManager& config, HostTasks& tasks, Lifecycle& lifecycle, Supervisor& supervisor,
          WindowPlugins& windows, std::shared_ptr<foundation::Logger> logger);
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Sweeps, prunes, discovers and registers. The alias folder "knowledge" is moved into "_trash"
  // as "knowledge_<Unix seconds>.bak". A record whose id differs from its folder is registered
  // under the folder name, the old id becoming its internal_id, and saved.
  void Run();
  // Removes from "_trash" every backup beyond the newest `trash_keep` of its plugin or older than
  // `trash_max_age`, logging why.
  void PruneTrash();
  // A window plugin when its "ui_mode" is "window" (an enabled, resident one is launched in a
  // task of its own), else a process plugin (loaded and started when enabled).
  Status RegisterPluginByType(const PluginConfigFile& record);
  // Registers a process plugin (unloaded), wiring its exit and crash callbacks: an exit removes
  // its hooks and, when not asked for, sets the state to error and logs "[Plugin] Plugin process
  // exited unexpectedly: <id>". Error: "register remote plugin: plugin already registered: <id>".
  Result<std::shared_ptr<RemotePlugin>> RegisterRemotePlugin(const PluginConfigFile& record);

 private:
  void sweepResidue();
  void discoverAndRegister();
  // The usable record of a plugin folder, made and saved when needed; nullopt to skip it.
  std::optional<PluginConfigFile> recordOf(const std::string& name);
  // Moves an alias folder into "_trash" and forgets its record.
  void retireAlias(const std::string& name, const std::string& target);
  std::optional<PluginConfigFile> autoDiscover(const std::string& id);
  void onPluginExit(const std::string& id, bool requested);

  const std::string plugins_root_;
  const HostOptions& options_;
  Registry& registry_;
  HookManager& hooks_;
  PluginConfigManager& config_;
  HostTasks& tasks_;
  Lifecycle& lifecycle_;
  Supervisor& supervisor_;
  WindowPlugins& windows_;
  std::shared_ptr<foundation::Logger> logger_;
};

}  // namespace pelora::plugin
