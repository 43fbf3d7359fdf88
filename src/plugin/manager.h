// The plugin host as one object: the registry, the hook bus, the `plugin.json` store, the
// supervision tables, the host data plugins may ask for (through providers and sinks the kernel
// installs), and the lifecycle that moves one plugin between unloaded, loaded, running and error.
//
// Lifecycle operations (LoadPlugin, StartLoadedPlugin, StopLoadedPlugin, UnloadPlugin,
// EnablePlugin, DisablePlugin, ForceEnablePlugin) accept a plugin id or its "internal_id". Those on
// one plugin run one at a time, whoever calls them: a second waits, then acts on the state the
// first left (two racing starts would otherwise spawn two processes, one with no owner). Other
// plugins, listings and hook calls never wait on them. Technical failures reach callers as the
// coded errors 10111 (load), 10112 (start), 10113 (stop, unload), with the detail in the log; an
// error that carries a code or a user-facing text passes unchanged; an unknown key is 10105.
//
// Once Shutdown has begun, no load or start begins (they fail with "plugin host shutting down"), and
// a start under way is stopped when it returns, so no plugin process outlives the program.
//
// Safe for concurrent use. Providers and sinks are set by the kernel before plugins start and only
// read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/event/events.h"
#include "foundation/model/search.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/error.h"
#include "plugin/hook_manager.h"
#include "plugin/plugin.h"
#include "plugin/plugin_config.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "search/ports/plugin_host.h"

namespace pelora::plugin {

// One group of frequently used files handed to plugins.
struct HotFileItem {
  std::string ID;
  std::vector<std::string> Paths;
  double Score = 0;
};

class FileChunkSink {
 public:
  virtual ~FileChunkSink() = default;
  virtual Status PublishFileChunks(const foundation::VectorChunksEvent& event) = 0;
};
class IndexProgressSink {
 public:
  virtual ~IndexProgressSink() = default;
  virtual Status PublishIndexProgress(const foundation::IndexProgressEvent& event) = 0;
};
struct IndexSnapshot {
  int64_t FTSRows = 0;
  int64_t ChunkRows = 0;
  std::string HostVersion;
};
class IndexSnapshotter {
 public:
  virtual ~IndexSnapshotter() = default;
  virtual Result<IndexSnapshot> ExportIndexSnapshot(const std::string& destination) = 0;
};
class PluginSearchSink {
 public:
  virtual ~PluginSearchSink() = default;
  virtual Status ClearPluginItems(const std::string& plugin_id) = 0;
  virtual Status SyncPluginItems(const std::string& plugin_id, const std::vector<foundation::SearchItem>& items) = 0;
};
class PluginDataService {
 public:
  virtual ~PluginDataService() = default;
  virtual Status ClearPluginSearchItems(const std::string& plugin_id) = 0;
};

// The state of one plugin's circuit breaker (tripped by the supervision of failed calls).
struct CircuitBreakerState {
  bool Open = false;
  WallTime TrippedAt{};
};

class Manager : public search::SearchHost {
 public:
  struct Options {
    Clock* clock = nullptr;            // the real clock when null
    Duration cooldown = seconds(300);  // a tripped breaker refuses enables this long
    RemotePlugin::Options process;     // for the process plugins it registers
    // Start-up: a residue folder gets this many removal attempts, this far apart (real time).
    int residue_tries = 3;
    Duration residue_pause = milliseconds(300);
    // "_trash" keeps the newest this many backups of each plugin, none older than the age (by the
    // clock above).
    size_t trash_keep = 3;
    Duration trash_max_age = hours(24 * 7);
  };
  using FileVisit = std::function<Status(const std::string& path, const std::string& name)>;
  using FileInfoVisit = std::function<Status(const foundation::FileInfo& info)>;

  // Nothing is read from disk and no plugin is touched. `logger` may be null.
  Manager(std::string plugins_root, std::shared_ptr<foundation::Logger> logger, Options options);
  Manager(std::string plugins_root, std::shared_ptr<foundation::Logger> logger)
      : Manager(std::move(plugins_root), std::move(logger), Options{}) {}
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- owned parts ----
  const std::string& GetPluginsDir() const { return plugins_root_; }
  HookManager& GetHookManager() { return *hooks_; }
  PluginConfigManager& GetConfigManager() { return *config_; }
  Registry& GetRegistry() { return *registry_; }
  // The loopback RPC server plugins call back into; null while none runs (plugins then start
  // without "--parent-rpc=" and with an empty token).
  std::shared_ptr<ParentRPCServer> GetParentRPCServer() const;
  void SetParentRPCServer(std::shared_ptr<ParentRPCServer> server);

  // ---- start-up ----
  // Once per process: removes residue folders ("*.tmp", "*.old"), prunes "_trash", then registers
  // every plugin folder with a usable record (a `plugin.json`, or one built from the built-in
  // catalogue for a folder holding only "<id>-plugin" or "vector-plugin", saved disabled) and loads
  // and starts the enabled ones one after another. The alias folder "knowledge" is moved into
  // "_trash" as "knowledge_<Unix seconds>.bak". A record whose id differs from its folder is
  // registered under the folder name, the old id becoming its internal_id, and saved. Never fails:
  // problems are logged per folder. Stops early once Shutdown has begun.
  void Initialize();
  // Registers a record as a process plugin (window plugins are logged and skipped until they are
  // supported). Errors as RegisterRemotePlugin.
  Status RegisterPluginByType(const PluginConfigFile& record);
  // Registers a process plugin for a `plugin.json` record (unloaded), wiring its exit and crash
  // callbacks: an exit removes its hooks and, when not asked for, sets the state to error and logs
  // "[Plugin] Plugin process exited unexpectedly: <id>". Error: "register remote plugin: plugin
  // already registered: <id>".
  Result<std::shared_ptr<RemotePlugin>> RegisterRemotePlugin(const PluginConfigFile& record);
  // Removes from "_trash" every backup beyond the newest `trash_keep` of its plugin or older than
  // `trash_max_age`, logging why.
  void PruneTrash();

  // ---- the semantic plugin's settings while its process is down ----
  // True when `event` ends in ".set_multimodal_mode", `row` is a loaded process plugin and its
  // process is not alive (logged either way).
  bool ShouldTakeoverMultimodalStopped(std::string_view event, const std::optional<PluginEntry>& row);
  // Checks the payload, writes the given values into the plugin's `plugin.json` settings (the API
  // key protected, a masked "****" key ignored) and the registry row, and answers as the plugin
  // would: {"code":0,"status":"ok","multimodal_mode":…}, or {"code","message","detail"} with 20001
  // (bad values), 10106 (bad mode) or 10103 (the key cannot be protected, or the save failed:
  // nothing changes). Answers for one manager run one after the other.
  std::string TakeoverMultimodalStopped(const std::string& id, std::string_view payload);
  static std::string MultimodalStopError(int64_t code, std::string_view detail);

  // The row of a plugin id or internal id; error "plugin not found: <key>".
  Result<PluginEntry> GetPluginEntry(std::string_view key);
  std::vector<PluginEntryDTO> ListPlugins() const;

  // ---- lifecycle ----
  Status LoadPlugin(std::string_view key);
  Status StartLoadedPlugin(std::string_view key);
  Status StopLoadedPlugin(std::string_view key);
  Status UnloadPlugin(std::string_view key);
  Status EnablePlugin(std::string_view key);
  Status DisablePlugin(std::string_view key);
  Status ForceEnablePlugin(std::string_view key);
  // Stops new loads and starts, then unloads every loaded or running plugin in registration order.
  void Shutdown();
  bool ShuttingDown() const { return shutting_down_.load(); }

  // ---- supervision tables (the breaker, crash restarts and patrol act on them) ----
  void ResetCircuit(std::string_view id);
  void TripCircuit(std::string_view id);  // opens the breaker now
  std::optional<CircuitBreakerState> GetCircuitStatus(std::string_view id) const;
  int RestartCount(std::string_view id) const;
  std::optional<WallTime> LastHeartbeat(std::string_view id) const;
  bool IsStarting(std::string_view id) const;
  // Invalidates a pending crash restart of the plugin.
  uint64_t CrashRestartEpoch(std::string_view id) const;

  // ---- host-provided services ----
  void SetFileIterator(std::function<Status(FileVisit)> fn) { file_iterator_ = std::move(fn); }
  void SetFileInfoIterator(std::function<Status(FileInfoVisit)> fn) { file_info_iterator_ = std::move(fn); }
  void SetSearchHistoryProvider(std::function<Result<std::vector<std::string>>(int)> fn) { history_ = std::move(fn); }
  void SetHotFilesProvider(std::function<std::vector<HotFileItem>(int, double)> fn) { hot_files_ = std::move(fn); }
  void SetMainUIActionHandler(std::function<bool(const std::string&, const std::string&)> fn) { ui_action_ = std::move(fn); }
  void SetPluginSearchSink(std::shared_ptr<PluginSearchSink> s) { search_sink_ = std::move(s); }
  void SetFileChunkSink(std::shared_ptr<FileChunkSink> s) { chunk_sink_ = std::move(s); }
  void SetIndexProgressSink(std::shared_ptr<IndexProgressSink> s) { progress_sink_ = std::move(s); }
  void SetIndexSnapshotter(std::shared_ptr<IndexSnapshotter> s) { snapshotter_ = std::move(s); }
  void SetPluginDataService(std::shared_ptr<PluginDataService> s) { data_ = std::move(s); }
  void SetCrashReporter(std::function<void(const std::string&)> fn) { crash_reporter_ = std::move(fn); }

  // Error "file iterator not configured" without an iterator; a visit's error stops the walk and
  // comes back.
  Status IterateAllFiles(const FileVisit& visit);
  // Without a record iterator, the path iterator with records of path and name, size -1.
  Status IterateAllFileInfo(const FileInfoVisit& visit);
  // Empty without a provider.
  Result<std::vector<std::string>> GetSearchHistory(int count);
  std::vector<HotFileItem> GetHotFiles(int count, double min_score);
  bool RequestMainUIAction(const std::string& action, const std::string& argument);
  Status PublishFileChunks(const std::string& file_id, const std::string& path,
                           std::vector<foundation::ChunkRecord> chunks);  // "主程序切片索引不可用"
  Status PublishIndexProgress(const foundation::IndexProgressEvent& event);  // "主程序索引进度通道不可用"
  Result<IndexSnapshot> ExportIndexSnapshot(const std::string& destination);  // "主程序索引快照导出端不可用"

  // ---- search::SearchHost ----
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override;
  // Until the patrol lands: running in the registry.
  bool IsPluginQuickAlive(std::string_view id) override;
  bool IsPluginBusy(std::string_view id) override;
  bool HasHooks(std::string_view event) override;
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override;
  // Forwards to the process plugin "vector" when registered; nothing otherwise.
  void SetSearching(bool searching) override;
  // Until window plugins and aggregation land: nothing.
  std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view query, int limit) override;
  Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) override;

 private:
  // The one-at-a-time lock of a plugin's lifecycle (recursive: enable runs load and start).
  std::shared_ptr<std::recursive_mutex> opLock(const std::string& id);
  Status notFound(std::string_view key);
  // Runs `step` on the resolved id under the plugin's lifecycle lock; a fault becomes the error
  // state, a technical failure `code`.
  Status lifecycle(const char* op, const char* verb, int64_t code, std::string_view key,
                   const std::function<Status(const std::string&)>& step);
  // Turns an uncoded, non-user-facing failure of `op` into `code`, logging the detail.
  Status convert(const char* op, const std::string& key, Status st, int64_t code);
  Status loadLocked(const std::string& id);
  Status startLocked(const std::string& id);
  Status stopLocked(const std::string& id);
  Status unloadLocked(const std::string& id);
  Status enableLocked(const std::string& id);
  std::shared_ptr<PluginContext> newContext(const std::string& id);
  static void closeContext(const std::shared_ptr<PluginContext>& ctx);
  void persistEnabled(const std::string& id, bool enabled, const char* warning);
  void setInfoEnabled(const std::string& id, bool enabled);
  bool inCooldown(const std::string& id, Duration* remaining) const;
  void onPluginExit(const std::string& id, bool requested);
  void ensurePluginDirs(const std::string& id);
  void sweepResidue();
  void discoverAndRegister();
  std::optional<PluginConfigFile> autoDiscover(const std::string& id);

  const std::string plugins_root_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;
  Clock& clock_;
  // The bus and the store outlive the registry, whose plugins' exit monitors may still use them.
  std::unique_ptr<HookManager> hooks_;
  std::unique_ptr<PluginConfigManager> config_;
  std::unique_ptr<Registry> registry_;
  std::atomic<bool> shutting_down_{false};

  mutable std::mutex server_mu_;  // guards rpc_server_
  std::shared_ptr<ParentRPCServer> rpc_server_;

  std::mutex multimodal_mu_;  // one stopped-state settings answer at a time

  std::mutex op_locks_mu_;  // guards op_locks_
  std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> op_locks_;

  mutable std::shared_mutex restart_mu_;  // guards the four maps below
  std::map<std::string, int, std::less<>> restart_count_;
  std::map<std::string, CircuitBreakerState, std::less<>> circuit_;
  std::map<std::string, uint64_t, std::less<>> crash_restart_epoch_;
  std::map<std::string, int, std::less<>> crash_restart_count_;

  mutable std::shared_mutex heartbeat_mu_;  // guards last_heartbeat_
  std::map<std::string, WallTime, std::less<>> last_heartbeat_;
  mutable std::shared_mutex startup_mu_;  // guards startup_since_
  std::map<std::string, MonoTime, std::less<>> startup_since_;

  std::function<Status(FileVisit)> file_iterator_;
  std::function<Status(FileInfoVisit)> file_info_iterator_;
  std::function<Result<std::vector<std::string>>(int)> history_;
  std::function<std::vector<HotFileItem>(int, double)> hot_files_;
  std::function<bool(const std::string&, const std::string&)> ui_action_;
  std::shared_ptr<PluginSearchSink> search_sink_;
  std::shared_ptr<FileChunkSink> chunk_sink_;
  std::shared_ptr<IndexProgressSink> progress_sink_;
  std::shared_ptr<IndexSnapshotter> snapshotter_;
  std::shared_ptr<PluginDataService> data_;
  std::function<void(const std::string&)> crash_reporter_;
};

}  // namespace pelora::plugin
