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
#include <thread>
#include <vector>

#include "foundation/event/events.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "plugin/app_plugin.h"
#include "plugin/hook_manager.h"
#include "plugin/plugin.h"
#include "plugin/plugin_config.h"
#include "plugin/ports/ai_public_handler.h"
#include "plugin/ports/hook_gateway.h"
#include "plugin/ports/marketplace_port.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "plugin/supervision.h"
#include "search/ports/plugin_host.h"

namespace pelora::foundation {
class HttpClient;
}  // namespace pelora::foundation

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

// The state of one plugin's circuit breaker, present from its trip until it is reset.
struct CircuitBreakerState {
  bool IsBroken = false;          // true during the cooldown; cleared when the cooldown runs out
  WallTime BrokenAt{};            // time of the trip
  Duration CooldownDuration{};    // length of this cooldown
  int TotalRestarts = 0;          // failed restart attempts counted at the trip
};

// The search side reaches it as search::SearchHost, the assistant's skills as HookGateway.
class Manager : public search::SearchHost, public HookGateway {
 public:
  struct Options {
    Clock* clock = nullptr;         // the real clock when null; every wait below goes through it
    WatchdogConfig watchdog = DefaultWatchdogConfig();
    Duration max_cooldown = minutes(30);  // the doubled cooldown's ceiling
    RemotePlugin::Options process;  // for the process plugins it registers
    HookManager::Options hooks;     // the bus
    // The gate: how long a call waits for a plugin being started, checking this often; how old a
    // heartbeat may be (the long limit for "rerank" and "vector"); the refusal and warning windows;
    // the bound of the loopback chat calls.
    Duration start_wait = seconds(5);
    Duration start_tick = milliseconds(250);
    Duration heartbeat = seconds(45);
    Duration heartbeat_long = seconds(60);
    Duration refusal_window = seconds(30);
    Duration reject_warn_every = seconds(30);
    Duration chat_timeout = seconds(180);
    // Restarts: the drain before a patrol-driven restart, the crash restart delays (at most this
    // many restarts), the quiet running time that forgives earlier crashes, and the slice in which
    // every restart wait notices a shutdown.
    Duration drain = seconds(5);
    std::vector<Duration> crash_delays = {seconds(5), seconds(15), seconds(30)};
    Duration quiet_period = seconds(60);
    Duration wait_slice = milliseconds(200);
    // The patrol (its period is watchdog.Interval): the HTTP probes' time limit, how long a loaded
    // plugin may stay not ready before it is warned about (then at most every readiness_warn_every),
    // and how long a health-hook readiness answer is kept.
    Duration probe_timeout = seconds(2);
    Duration readiness_grace = seconds(120);
    Duration readiness_warn_every = minutes(10);
    Duration ping_cache = seconds(10);
    // Start-up: a residue folder gets this many removal attempts, this far apart (real time).
    int residue_tries = 3;
    Duration residue_pause = milliseconds(300);
    // "_trash" keeps the newest this many backups of each plugin, none older than the age (by the
    // clock above).
    size_t trash_keep = 3;
    Duration trash_max_age = hours(24 * 7);
    // Window plugins and the search over plugins.
    AppPluginOptions app;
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
  // Registers a record as a window plugin when its "ui_mode" is "window" (an enabled, resident one
  // is launched in a task of its own), else as a process plugin (loaded and started when enabled).
  // Errors as RegisterAppPlugin and RegisterRemotePlugin.
  Status RegisterPluginByType(const PluginConfigFile& record);
  // Registers a process plugin for a `plugin.json` record (unloaded), wiring its exit and crash
  // callbacks: an exit removes its hooks and, when not asked for, sets the state to error and logs
  // "[Plugin] Plugin process exited unexpectedly: <id>". Error: "register remote plugin: plugin
  // already registered: <id>".
  Result<std::shared_ptr<RemotePlugin>> RegisterRemotePlugin(const PluginConfigFile& record);
  // ---- window plugins ----
  // Registers a window plugin (unloaded) for a `plugin.json` record. Error: "register app plugin:
  // plugin already registered: <id>".
  Status RegisterAppPlugin(const PluginConfigFile& record);
  // The "resident" override of `app_config.json`, else the record's "default_resident", else false.
  bool IsAppPluginResident(std::string_view key);
  // Stores the override; true for an enabled window plugin that is not running launches it in a
  // task of its own. Errors: 10105, "该插件不是应用型插件，无法设置常驻后台".
  Status SetAppPluginResident(std::string_view key, bool resident);
  // The window plugins in registration order.
  std::vector<AppPluginInfo> ListAppPlugins();
  // Brings a running instance to the front ("/app/show" only); else takes over a live leftover
  // instance named by its endpoint file; else starts the program and returns without waiting for
  // its endpoint. Errors: 10105, "该插件不是应用型插件，无法启动窗口", 10110 (no program, or it
  // could not start: the registry state is then error).
  Status LaunchAppPlugin(std::string_view key);
  // Sends "/app/quit"; a launched instance still running after the close grace is killed (its
  // group), a taken-over one is polled and, once its endpoint is gone, cleared. Not running: done.
  // Errors: 10105, "该插件不是应用型插件，无法关闭窗口", 10113 (the kill failed).
  Status CloseAppPlugin(std::string_view key);
  // GET `path` on the window plugin's endpoint (5 s) and decode the JSON body into *target. Errors:
  // "plugin not found: <id>", "plugin <id> is not an app plugin", "mgmt endpoint not ready",
  // "unexpected status <n>", the transport or decoder error.
  Status FetchAppPluginJSON(std::string_view plugin_id, std::string_view path, nlohmann::json* target);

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
  // In five logged steps ("[Plugin] Step 1/5" … "Step 5/5"): stops the patrol, closes the plugin
  // RPC server's listener, cancels every cooldown timer, empties the probe tables, waits for the
  // restart workers (each bounded by its plugin's budgets; a wait ends within one slice), then
  // unloads every loaded or running plugin in registration order, a failure logged and the next one
  // unloaded. From its first step no crash or patrol restart and no load or start begins. Once.
  void Shutdown();
  bool ShuttingDown() const { return shutting_down_.load(); }

  // ---- supervision: breaker, crash restarts, patrol ----
  // Closes the breaker: cancels a pending crash restart and the cooldown timer, forgets the state
  // and the restart count.
  void ResetCircuit(std::string_view id);
  // Trips the breaker now (as three failed calls would): the plugin is unloaded and put into the
  // error state, and calls are refused for the cooldown (base × 2^restart count, at most
  // max_cooldown).
  void TripCircuit(std::string_view id);
  std::optional<CircuitBreakerState> GetCircuitStatus(std::string_view id) const;
  // True while the breaker is broken and its cooldown has not run out.
  bool IsInCooldown(std::string_view id) const;
  int RestartCount(std::string_view id) const;
  int GetCallFailureCount(std::string_view id) const;
  // Call accounting of the gate: three failures in a row (CallFailureThreshold) trip the breaker;
  // a success clears the count.
  void RecordCallFailure(std::string_view id);
  void RecordCallSuccess(std::string_view id);
  // A breaker-guarded call: refused in cooldown ("circuit broken: component is in cooldown
  // period") or in the error state ("component unavailable: plugin state error"); otherwise its
  // failure or success is counted.
  Result<std::string> ExecuteWithCircuitBreak(std::string_view id, const std::function<Result<std::string>()>& call);
  // The patrol-driven restart, run on the caller's thread: drop hooks, drain, unload, pause, load,
  // start; a failure counts against MaxRestartAttempts and trips the breaker at the limit. Skipped
  // while another restart of the plugin runs or its breaker is broken.
  void TryHandlePluginFailure(std::string_view id);
  // The crash callback of process plugins: exit code 2 starts one restart worker per plugin (after
  // the configured delays; at most as many restarts as delays without a quiet period between,
  // then the error state and the crash reporter). Other codes, a shutdown, a running worker or a
  // broken breaker: ignored.
  void HandlePluginCrashExit(std::string_view id, int64_t exit_code);
  // Raises the plugin's crash-restart epoch (a pending restart then ends) and clears its crash count.
  void CancelCrashRestart(std::string_view id);
  uint64_t CrashRestartEpoch(std::string_view id) const;
  int CrashRestartCount(std::string_view id) const;
  // A patrol-driven or crash restart of the plugin is running.
  bool IsRestarting(std::string_view id) const;
  std::optional<WallTime> LastHeartbeat(std::string_view id) const;
  bool IsStarting(std::string_view id) const;

  // The patrol: every watchdog.Interval (first after one interval) one cycle, until StopWatchdog.
  void StartWatchdog();
  void StopWatchdog();
  // One patrol cycle now, on the caller's thread: readiness probes of loaded plugins, liveness
  // probes of running ones, a restart attempt for those in error (outside their cooldown); window
  // plugins and plugins in cooldown are skipped. Restarts and unloads it starts run on workers.
  void RunPatrolCycle();
  // Readiness through the plugin's health hook, kept ping_cache long.
  bool IsPluginReady(std::string_view id);
  void ClearPingCache(std::string_view id);
  // The process plugin's loopback health port; 0 when unknown or not a process plugin.
  int GetPluginHealthPort(std::string_view id);
  // One POST of `body` to the plugin's "/chat/tools" with the caller's context; the whole body on
  // status 200. Errors: "plugin <id> not found: …", "plugin <id> is not a remote plugin", "plugin <id>
  // health port unknown", "chat/tools request: …", "chat/tools http status <n>: <body>".
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view id, std::string_view body);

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
  void SetAIPublicHandler(std::shared_ptr<AIPublicHandler> h) { ai_public_ = std::move(h); }
  std::shared_ptr<AIPublicHandler> GetAIPublicHandler() const { return ai_public_; }
  void SetCrashReporter(std::function<void(const std::string&)> fn) { crash_reporter_ = std::move(fn); }
  // What the plugin RPC server tells apart: an installed provider or sink, or none.
  bool HasSearchHistoryProvider() const { return static_cast<bool>(history_); }
  bool HasHotFilesProvider() const { return static_cast<bool>(hot_files_); }
  bool HasMainUIActionHandler() const { return static_cast<bool>(ui_action_); }
  std::shared_ptr<FileChunkSink> GetFileChunkSink() const { return chunk_sink_; }
  std::shared_ptr<IndexProgressSink> GetIndexProgressSink() const { return progress_sink_; }
  std::shared_ptr<IndexSnapshotter> GetIndexSnapshotter() const { return snapshotter_; }
  std::shared_ptr<foundation::Logger> GetLogger() const { return logger_; }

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

  // ---- the market ----
  // The program's one market client lives behind a port that the market layer installs; the
  // store, the account and the log upload all go through it.
  // Configures the installed market. With none installed yet the configuration is kept and applied
  // when one is, so a configuration asked for at boot does not depend on the order in which the
  // program builds its parts. Configurations apply one at a time, in the order asked.
  void SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir);
  // The installed market's address as last configured, not trimmed; "" before.
  std::string GetMarketplaceURL() const;
  // The installed market; else the one `make` builds, installed now and given the configuration
  // asked for before, if any. Every caller gets the same market.
  std::shared_ptr<MarketplacePort> InstallMarketplace(const std::function<std::shared_ptr<MarketplacePort>()>& make);
  // Null until one is installed.
  std::shared_ptr<MarketplacePort> GetMarketplace() const;

  // ---- search::SearchHost ----
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override;
  // Running in the registry and a heartbeat at most `heartbeat` old (none counts as fresh), or
  // found healthy by the patrol.
  bool IsPluginQuickAlive(std::string_view id) override;
  // The patrol's last busy flag; without one, a live "/health" probe's; false when unregistered.
  bool IsPluginBusy(std::string_view id) override;
  bool HasHooks(std::string_view event) override;
  // The gated call. The owner is the event's prefix (or, when that is no plugin, the plugin of the
  // event's handler); an event without an owner goes to the bus unchanged. A plugin in cooldown, in
  // the error state, or (except for management events) not alive after waiting up to start_wait for
  // a start under way, is refused at once with a 20104 envelope whose message names it in words a
  // user reads. Chat events try the plugin's "/chat" first (with the caller's context) and fall back
  // to the bus without the liveness gate. Replies are booked: call-side failures (not of management
  // or background sync events) count toward the breaker, anything but a hook time-out refreshes the
  // heartbeat.
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override;
  std::string TriggerHook(std::string_view event, std::string_view body) override {
    return TriggerHookContext(Context::Background(), event, body);
  }
  // Forwarded to the bus.
  std::map<std::string, std::vector<Hook>> ListHooks() const override { return hooks_->ListHooks(); }
  std::string GetPluginIDForEvent(std::string_view event) const override { return hooks_->GetPluginIDForEvent(event); }
  void RegisterHook(std::string_view event, HookFunc handler, int priority, std::string_view plugin_id) {
    hooks_->RegisterHook(event, std::move(handler), priority, plugin_id);
  }
  // Forwards to the process plugin "vector" when registered; nothing otherwise.
  void SetSearching(bool searching) override;
  // Asks every enabled, running process and window plugin at once, each within the smaller of the
  // search budget and the caller's remaining time less a margin, and merges their items in the
  // order they answered, de-duplicated ("url" payloads compared trimmed and in lower case). When the
  // caller's context ends first, the items gathered so far are answered; the tasks left finish on
  // their own within their budgets.
  std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view query, int limit) override;
  // Shows the plugin's window (launching it when its endpoint is not known), waits up to open_wait
  // for its "/health", then posts {"payload","type"} to "/app/open-item". Errors: 10105,
  // "该插件不支持在统一搜索中打开条目", "条目标识为空，无法打开" (nothing launched), the launch's
  // error, "插件启动超时，请稍后重试或从插件管理手动打开", "无法连接插件窗口：<cause>",
  // "插件拒绝打开请求（HTTP <n>）". Blocks the caller up to about open_wait.
  Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) override;

 private:
  friend class AppPlugin;
  // The window plugin of a resolved id; nullptr for another kind (the row in *entry when given).
  std::shared_ptr<AppPlugin> appPlugin(const std::string& id, std::optional<PluginEntry>* entry = nullptr);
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
  // ---- supervision internals ----
  // The registry id that owns the event, "" for none.
  std::string resolvePluginID(std::string_view event) const;
  bool isPluginQuickAlive(const std::string& id);
  bool waitPluginStartup(const Context& ctx, const std::string& id, Duration budget);
  void warnQuickCheckReject(const std::string& owner, std::string_view event);
  void logCircuitReject(const std::string& owner, std::string_view reason, std::string_view event);
  std::string cooldownMessage(const std::string& id) const;
  void updateHeartbeat(const std::string& id);
  Result<std::string> callPluginHTTPChat(const Context& ctx, const std::string& id, std::string_view body);
  // The caller holds restart_mu_ (released around the unload).
  void triggerCircuitBreakLocked(std::unique_lock<std::shared_mutex>& lk, const std::string& id);
  void handlePluginFailure(const std::string& id);
  void resetCircuit(const std::string& id, bool cancel_crash_restart);
  void cancelAllCooldowns();
  void runCrashRestart(const std::string& id, uint64_t epoch);
  void armCrashCounterReset(const std::string& id, int value);
  bool crashEpochChanged(const std::string& id, uint64_t epoch) const;
  // Sleeps `d` in slices; false as soon as the host is shutting down.
  bool waitOrShutdown(Duration d);
  void patrolLoop(Context ctx);
  void runReadinessProbe(const std::string& id, const PluginEntry& e);
  void runLivenessProbe(const std::string& id, const PluginEntry& e);
  void runErrorRecovery(const std::string& id);
  void incrementLivenessFail(const std::string& id, int limit, const std::string& reason);
  void clearLivenessFail(const std::string& id);
  bool checkHTTPReady(RemotePlugin& rp, int port, bool* live);
  struct HealthAnswer {
    bool healthy = false;
    bool busy = false;
  };
  std::optional<HealthAnswer> tryHTTPHealthCheck(const std::string& id, RemotePlugin& rp);
  // Runs `fn` on a supervision worker that Shutdown and the destructor wait for.
  void spawnWorker(std::function<void()> fn);
  void joinWorkers();
  // A clock timer whose callback runs only while the manager lives.
  TimerHandle afterFunc(Duration d, std::function<void()> fn);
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
  // Ended by Shutdown, so that every supervision wait ends at once.
  Context shutdown_ctx_ = Context::Background();
  CancelFunc end_waits_;

  mutable std::mutex server_mu_;  // guards rpc_server_
  std::shared_ptr<ParentRPCServer> rpc_server_;

  // Guards market_ and pending_market_; held while a configuration applies, so that they apply in
  // the order asked (building a client reaches no network).
  mutable std::mutex market_mu_;
  std::shared_ptr<MarketplacePort> market_;
  std::optional<std::pair<std::string, std::string>> pending_market_;  // base URL, cache folder

  std::mutex multimodal_mu_;  // one stopped-state settings answer at a time

  std::mutex op_locks_mu_;  // guards op_locks_
  std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> op_locks_;

  std::unique_ptr<foundation::HttpClient> probe_http_;  // probes: probe_timeout
  std::unique_ptr<foundation::HttpClient> chat_http_;   // loopback chat calls: chat_timeout

  // Guards the restart counts, breaker states, restart flags and crash-restart tables. Never held
  // while a plugin is called, waited for, loaded, started or unloaded.
  mutable std::shared_mutex restart_mu_;
  std::map<std::string, int, std::less<>> restart_count_;
  struct Breaker {
    CircuitBreakerState state;
    TimerHandle timer;  // the cooldown timer
  };
  std::map<std::string, Breaker, std::less<>> circuit_;
  std::map<std::string, bool, std::less<>> restarting_;
  std::map<std::string, uint64_t, std::less<>> crash_restart_epoch_;
  std::map<std::string, int, std::less<>> crash_restart_count_;
  std::map<std::string, bool, std::less<>> crash_restarting_;
  // Set by a crash restart around its own start, whose circuit reset must keep the crash count.
  std::map<std::string, bool, std::less<>> crash_restart_starting_;

  mutable std::shared_mutex call_failure_mu_;  // guards call_failure_count_
  std::map<std::string, int, std::less<>> call_failure_count_;

  mutable std::shared_mutex heartbeat_mu_;  // guards the map; the times themselves are atomic
  std::map<std::string, std::unique_ptr<std::atomic<WallTime::rep>>, std::less<>> last_heartbeat_;
  mutable std::shared_mutex startup_mu_;  // guards startup_since_
  std::map<std::string, MonoTime, std::less<>> startup_since_;
  std::mutex quick_warn_mu_;  // guards quick_check_last_warn_
  std::map<std::string, MonoTime, std::less<>> quick_check_last_warn_;
  struct RejectAccum {
    int count = 0;
    MonoTime window_start{};
    std::string reason;
    std::string last_event;
  };
  std::mutex cb_reject_mu_;  // guards cb_reject_log_
  std::map<std::string, RejectAccum, std::less<>> cb_reject_log_;

  // The patrol's tables.
  mutable std::shared_mutex patrol_mu_;
  std::map<std::string, MonoTime, std::less<>> loaded_since_;
  std::map<std::string, int, std::less<>> readiness_fail_count_;
  std::map<std::string, MonoTime, std::less<>> readiness_warn_last_;
  std::map<std::string, int, std::less<>> liveness_fail_count_;
  std::map<std::string, bool, std::less<>> patrol_health_;
  std::map<std::string, bool, std::less<>> patrol_busy_;
  std::mutex ping_cache_mu_;  // guards ping_cache_
  std::map<std::string, MonoTime, std::less<>> ping_cache_;

  std::mutex watchdog_mu_;  // guards the patrol worker's handle
  std::optional<CancelFunc> patrol_cancel_;
  std::thread patrol_thread_;

  std::mutex workers_mu_;  // guards workers_
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  // Timer callbacks run under this lock and only while `alive` is set; the destructor clears it.
  struct TimerGuard {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<TimerGuard> timer_guard_ = std::make_shared<TimerGuard>();
  std::mutex timers_mu_;  // guards quiet_timers_
  std::vector<TimerHandle> quiet_timers_;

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
  std::shared_ptr<AIPublicHandler> ai_public_;
  std::function<void(const std::string&)> crash_reporter_;
};

}  // namespace pelora::plugin
