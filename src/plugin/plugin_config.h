// `plugin.json`, the manifest and settings of one installed plugin, and PluginConfigManager, the one
// reader and writer of these files under the plugins root.
//
// Layout: every plugin lives in "<plugins root>/<id>/" with its `plugin.json`; folders whose name
// begins with "_" ("_trash", "_retired") and plain files in the root are never read as plugins.
//
// The file: UTF-8 JSON with two-space indentation and no final newline, keys in the order of the
// record's fields, "config" keys in ascending byte order, "<", ">", "&" written as \u003c, \u003e,
// \u0026. A leading byte-order mark is accepted on reading. Writes go to "plugin.json.tmp", which is
// flushed to disk and renamed over the file, so a crash leaves the old or the new manifest whole.
// Between BeginDeferredSyncs and EndDeferredSyncs (the host's start) writes are held in memory and
// put in place together at the end, so the start pays for about one flush instead of one per file;
// reads answer the latest write meanwhile.
//
// `app_config.json` (foundation::AppConfigManager) is the authority on whether a plugin is enabled: every
// record read takes its flag from there, and a file whose "enabled" disagrees is rewritten. On the
// first LoadAll of an installation the plugins' API keys move into `app_config.json` (stored
// protected) and out of every `plugin.json` that held them.
//
// Safe for concurrent use: one reader-writer lock over the cache and the files. Records are handed
// out and taken in as copies; the manager never shares a record with a caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class AppConfigManager;
}  // namespace pelora::foundation
namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

// The window settings of a window plugin.
struct AppWindowConfig {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t MinWidth = 0;
  int64_t MinHeight = 0;
  bool Resizable = false;
  bool AlwaysOnTop = false;

  bool operator==(const AppWindowConfig&) const = default;
};

// The content of `plugin.json`, fields in file order. "omit" marks keys left out when empty.
struct PluginConfigFile {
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
  std::optional<nlohmann::json> Config;  // an object of free values; null when absent
  bool Enabled = false;
  std::string Variant;        // omit
  std::string MinSDKVersion;  // omit
  std::string SDKVersion;     // omit
  std::vector<std::string> DataScopes;  // omit
  std::string UIMode;
  bool AutoStart = false;
  bool DefaultResident = false;
  std::optional<AppWindowConfig> Window;  // omit
  std::string Icon;                       // omit

  bool operator==(const PluginConfigFile&) const = default;
};

nlohmann::ordered_json ToJson(const AppWindowConfig& w);
Status FromJson(const nlohmann::json& j, AppWindowConfig* out);
nlohmann::ordered_json ToJson(const PluginConfigFile& c);
Status FromJson(const nlohmann::json& j, PluginConfigFile* out);

// The file's bytes for `c` (two-space indentation, no final newline).
std::string EncodePluginConfig(const PluginConfigFile& c);

// The five settings that hold API keys.
inline constexpr std::string_view kAPIKeyNames[] = {"api_key", "custom_api_key", "llm_api_key",
                                                    "image_online_api_key", "rerank_api_key"};

class PluginConfigManager {
 public:
  // A manager over `plugins_dir` with an empty cache and no `app_config.json` store. `logger` may be
  // null.
  PluginConfigManager(std::string plugins_dir, std::shared_ptr<foundation::Logger> logger);
  // Waits for the deferred writes still on their way.
  ~PluginConfigManager();
  PluginConfigManager(const PluginConfigManager&) = delete;
  PluginConfigManager& operator=(const PluginConfigManager&) = delete;

  // Reads every plugin folder in name order, converges the enabled flags, caches each record under
  // its own "id" and runs the API-key migration; answers the records in folder order. A file that
  // cannot be read or decoded is skipped. Errors: "create plugins directory: …", "read plugins
  // directory: …".
  Result<std::vector<PluginConfigFile>> LoadAll();
  // Reads the `plugin.json` of the folder `id`, converges it and caches it under `id` (the folder
  // name, even when the record's "id" differs). Errors: "read config file: …", "unmarshal config: …".
  Result<PluginConfigFile> LoadConfig(std::string_view id);
  // A copy of the cached record; nullopt when not cached.
  std::optional<PluginConfigFile> GetConfig(std::string_view id) const;
  // The cached record of id `key`, else the first whose "internal_id" is `key`; nullopt for "".
  std::optional<PluginConfigFile> GetConfigByInternalID(std::string_view key) const;
  // Writes the record to the folder of its id (created when missing) and caches it; a file that
  // already holds the record's bytes is left as it is. On failure the previous file and cache entry
  // stay. Errors: "create plugin config directory: …", "marshal
  // config: …", "write tmp config: …", "rename tmp to config: …".
  Status Save(const PluginConfigFile& record);
  // Drops the cache entry and removes the plugin's folder. Error: "remove plugin directory: …" (the
  // cache entry is gone either way).
  Status Delete(std::string_view id);

  // Set the flag / the resident override in `app_config.json` and save it (a save error is not
  // reported; the enabled flag's save writes nothing when the file is unchanged); nothing without a
  // store. `plugin.json` catches up at its next load.
  void SetPluginEnabled(std::string_view id, bool enabled);
  void SetPluginResident(std::string_view id, std::optional<bool> resident);
  // The resident override; nullopt without a store or an override.
  std::optional<bool> GetPluginResident(std::string_view id) const;

  // From BeginDeferredSyncs until the matching EndDeferredSyncs (they nest), a write of a changed
  // file returns once its bytes are queued (the last write of a file wins); EndDeferredSyncs writes
  // every queued file through its temporary file, flushes them, renames them, and
  // answers the first failure ("write tmp config: …", "rename tmp to config: …"); the cache keeps
  // the record written either way, so the next start converges the file again.
  void BeginDeferredSyncs();
  Status EndDeferredSyncs();

  void SetAppConfigManager(std::shared_ptr<foundation::AppConfigManager> store);
  std::shared_ptr<foundation::AppConfigManager> GetAppConfigManager() const;

  const std::string& PluginsDir() const { return plugins_dir_; }

 private:
  struct Loaded {
    PluginConfigFile record;
    bool write_back = false;
  };
  Result<Loaded> readAndConverge(const std::string& folder, const std::shared_ptr<foundation::AppConfigManager>& store);
  // Copies the cached records' API keys into the store and saves it; answers, per plugin id, the key
  // names now held by the store (nothing when the save failed), which its manifest must lose.
  std::map<std::string, std::set<std::string>> migrateLocked(const std::shared_ptr<foundation::AppConfigManager>& store)
      REQUIRES(mu_);
  // Writes the record into `folder` (see Save); under mu_.
  Status writeLocked(const std::string& folder, const PluginConfigFile& record);
  // The bytes the file holds or is about to hold; an error when it cannot be read.
  Result<std::string> currentBytes(const std::string& path);
  // Puts every queued file in place; answers the first failure since the last call.
  Status waitSyncs();

  // A file's write still to be flushed and renamed; `gen` counts the writes queued for it.
  struct PendingWrite {
    std::string bytes;
    uint64_t gen = 0;
  };

  const std::string plugins_dir_;
  std::shared_ptr<foundation::Logger> logger_;

  mutable pelora::SharedMutex mu_;  // also serialises every file operation
  std::map<std::string, PluginConfigFile, std::less<>> cache_ GUARDED_BY(mu_);
  std::shared_ptr<foundation::AppConfigManager> store_ GUARDED_BY(mu_);

  // Lock order: mu_, then pend_mu_; waitSyncs writes the files under neither.
  pelora::Mutex pend_mu_;
  std::condition_variable pend_cv_;
  std::map<std::string, PendingWrite> pending_ GUARDED_BY(pend_mu_);  // by the file's path
  int deferring_ GUARDED_BY(pend_mu_) = 0;
  bool writing_ GUARDED_BY(pend_mu_) = false;  // a waitSyncs is putting files in place
  std::optional<Error> sync_error_ GUARDED_BY(pend_mu_);
};

}  // namespace pelora::plugin
