// The plugin host's table of registered plugins: one row per plugin id with the plugin object, its
// shared `PluginInfo`, its state, its settings and its context, kept in registration order. A key is
// a plugin id or an "internal_id" (the id the plugin was published under); every operation but
// Register resolves it first. The registry only stores: the Parts that start, stop and supervise
// plugins decide every state.
//
// Safe for concurrent use: one reader-writer lock over the rows; the state of a row asked by its id
// is also kept in a lock-free index (the gate asks it several times per call, from many threads). Rows are handed out as copies; a row
// changes only through the operations below. Unregister calls the plugin's Stop outside the lock, so
// a Stop may use the registry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/plugin.h"
#include "plugin/read_mostly.h"
#include "search/ports/plugin_host.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

// A copy of one row.
struct PluginEntry {
  std::shared_ptr<::pelora::plugin::Plugin> Plugin;
  std::shared_ptr<SharedPluginInfo> Info;  // may be null
  search::PluginState State = search::PluginState::kUnloaded;
  ConfigMap Config = ConfigMap::object();
  std::shared_ptr<PluginContext> Ctx;  // set when the plugin is loaded
};

// The JSON view of a row: {"Plugin":{"id","name","version"},"Info":…|null,"State":n,"Config":{…}}.
struct PluginEntryDTO {
  std::string ID;
  std::string Name;
  std::string Version;
  std::optional<PluginInfo> Info;
  search::PluginState State = search::PluginState::kUnloaded;
  ConfigMap Config = ConfigMap::object();
};
nlohmann::ordered_json ToJson(const PluginEntryDTO& dto);

class Registry {
 public:
  // `logger` may be null.
  explicit Registry(std::shared_ptr<foundation::Logger> logger);

  // Adds a row under the plugin's ID, unloaded, with empty settings. Error: "plugin already
  // registered: <id>" (the existing row is untouched).
  Status Register(std::shared_ptr<Plugin> plugin, std::shared_ptr<SharedPluginInfo> info);
  // Removes the row, then stops the plugin (a failed stop is logged only). Error: "plugin not
  // found: <key>".
  Status Unregister(std::string_view key);
  // The id a key stands for: itself when registered, else the id of a row whose "internal_id" is the
  // key, else the key unchanged.
  std::string ResolveKey(std::string_view key) const;
  // The state of the row a key resolves to, and its id in *id when given; nullopt when none. Cheap:
  // copies no settings (the hook gate asks it on every call).
  std::optional<search::PluginState> StateOf(std::string_view key, std::string* id = nullptr) const;
  // A copy of the row; nullopt when the key resolves to none.
  std::optional<PluginEntry> Get(std::string_view key) const;
  void SetState(std::string_view key, search::PluginState state) { SetStateWithReason(key, state, ""); }
  // Sets the state and logs the change; a key without a row is ignored.
  void SetStateWithReason(std::string_view key, search::PluginState state, std::string_view reason);
  // Replaces the row's settings; a key without a row is ignored.
  void SetConfig(std::string_view key, ConfigMap config);
  // Sets the row's context (null clears it); a key without a row is ignored.
  void SetContext(std::string_view key, std::shared_ptr<PluginContext> ctx);
  // Copies of the rows, in registration order.
  std::vector<PluginEntry> ListAll() const;
  std::vector<PluginEntryDTO> ListAllDTO() const;

 private:
  struct Row {
    std::shared_ptr<Plugin> plugin;
    std::shared_ptr<SharedPluginInfo> info;
    search::PluginState state = search::PluginState::kUnloaded;
    ConfigMap config = ConfigMap::object();
    std::shared_ptr<PluginContext> ctx;
    std::shared_ptr<std::atomic<search::PluginState>> hot_state;  // the same state, in states_
  };
  // The caller holds mu_.
  std::string resolveLocked(std::string_view key) const REQUIRES_SHARED(mu_);
  static PluginEntry toEntry(const Row& row);

  std::shared_ptr<foundation::Logger> logger_;
  mutable pelora::SharedMutex mu_;
  std::map<std::string, Row, std::less<>> rows_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  // id → the row's state, written under mu_ with the row and read without it.
  ReadMostlyIndex<std::atomic<search::PluginState>> states_;
};

}  // namespace pelora::plugin
