// The plugin host as the rest of the program sees it: one `Manager` that builds and owns its
// collaborators and answers for them. Each holds one concern, in a header of its own:
//
//   registry.h        the table of registered plugins and their states
//   lifecycle.h       load, start, stop, unload; the user's enable, disable, forced enable
//   supervisor.h      call accounting, the circuit breaker, patrol-driven and crash restarts
//   patrol.h          the periodic readiness and liveness probes
//   vitals.h          heartbeats, starts under way, the patrol's verdicts
//   gate.h            the gated hook call in front of the bus, the loopback chat calls
//   window_plugins.h  window plugins (launch records in app_plugin.h)
//   startup.h         the residue sweep, trash pruning, discovery and registration
//   plugin_search.h   the search over plugins
//   host_services.h   what the kernel installs for plugins (providers, sinks, RPC server)
//   host_tasks.h      the host's workers and timers, and the shutdown flag
//   market_slot.h     the market client
//   multimodal.h      the semantic plugin's settings while its process is down
//
// plus the hook bus (hook_manager.h) and the `plugin.json` store (plugin_config.h). The operations
// below forward to them; their contracts are stated there. What the Manager itself does is the
// composition: construction, `Initialize` (start-up, then the patrol) and `Shutdown`.
//
// Once Shutdown has begun, no load or start begins (they fail with "plugin host shutting down"),
// and a start under way is stopped when it returns, so no plugin process outlives the program.
//
// Safe for concurrent use. Providers and sinks are set by the kernel before plugins start and only
// read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/event/events.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "plugin/app_plugin.h"
#include "plugin/gate.h"
#include "plugin/hook_manager.h"
#include "plugin/host_options.h"
#include "plugin/host_services.h"
#include "plugin/host_tasks.h"
#include "plugin/lifecycle.h"
#include "plugin/market_slot.h"
#include "plugin/multimodal.h"
#include "plugin/patrol.h"
#include "plugin/plugin.h"
#include "plugin/plugin_config.h"
#include "plugin/ports/ai_public_handler.h"
#include "plugin/ports/hook_gateway.h"
#include "plugin/ports/marketplace_port.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "plugin/startup.h"
#include "plugin/supervision.h"
#include "plugin/supervisor.h"
#include "plugin/vitals.h"
#include "plugin/window_plugins.h"
#include "search/ports/plugin_host.h"

namespace pelora::plugin {

// The search side reaches it as search::SearchHost, the assistant's skills as HookGateway.
class Manager : public search::SearchHost, public HookGateway {
 public:
  using Options = HostOptions;
  using FileVisit = HostServices::FileVisit;
  using FileInfoVisit = HostServices::FileInfoVisit;

  // Nothing is read from disk and no plugin is touched. `logger` may be null.
  Manager(std::string plugins_root, std::shared_ptr<foundation::Logger> logger, Options options);
  Manager(std::string plugins_root, std::shared_ptr<foundation::Logger> logger)
      : Manager(std::move(plugins_root), std::move(logger), Options{}) {}
  // Shuts down, then stops every timer, joins every worker and ends every window plugin launched.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- owned parts ----
  const std::string& GetPluginsDir() const { return plugins_root_; }
  HookManager& GetHookManager() { return *hooks_; }
  PluginConfigManager& GetConfigManager() { return *config_; }
  Registry& GetRegistry() { return *registry_; }
  Lifecycle& GetLifecycle() { return lifecycle_; }
  Supervisor& GetSupervisor() { return supervisor_; }
  Patrol& GetPatrol() { return patrol_; }
  Vitals& GetVitals() { return vitals_; }
  WindowPlugins& GetWindowPlugins() { return windows_; }
  HostServices& Services() { return services_; }
  std::shared_ptr<ParentRPCServer> GetParentRPCServer() const { return services_.GetParentRPCServer(); }
  void SetParentRPCServer(std::shared_ptr<ParentRPCServer> server) { services_.SetParentRPCServer(std::move(server)); }

  // ---- start-up and shutdown ----
  // Once per process (startup.h), then starts the patrol.
  void Initialize();
  // In five logged steps ("[Plugin] Step 1/5" … "Step 5/5"): stops the patrol, closes the plugin
  // RPC server's listener, cancels every cooldown timer, empties the probe tables, waits for the
  // restart workers (each bounded by its plugin's budgets; a wait ends within one slice), then
  // unloads every loaded or running plugin in registration order, a failure logged and the next one
  // unloaded. From its first step no crash or patrol restart and no load or start begins. Once.
  void Shutdown();
  bool ShuttingDown() const { return tasks_.ShuttingDown(); }
  Status RegisterPluginByType(const PluginConfigFile& record) { return startup_.RegisterPluginByType(record); }
  Result<std::shared_ptr<RemotePlugin>> RegisterRemotePlugin(const PluginConfigFile& record) {
    return startup_.RegisterRemotePlugin(record);
  }
  void PruneTrash() { startup_.PruneTrash(); }
  // PruneTrash on a worker of the host (joined at shutdown), off the caller's path: an upgrade
  // answers without waiting for old backups to be deleted.
  void PruneTrashInBackground() {
    tasks_.Spawn([this] { startup_.PruneTrash(); });
  }

  // ---- window plugins (window_plugins.h) ----
  Status RegisterAppPlugin(const PluginConfigFile& record) { return windows_.RegisterAppPlugin(record); }
  bool IsAppPluginResident(std::string_view key) { return windows_.IsAppPluginResident(key); }
  Status SetAppPluginResident(std::string_view key, bool resident) { return windows_.SetAppPluginResident(key, resident); }
  std::vector<AppPluginInfo> ListAppPlugins() { return windows_.ListAppPlugins(); }
  Status LaunchAppPlugin(std::string_view key) { return windows_.LaunchAppPlugin(key); }
  Status CloseAppPlugin(std::string_view key) { return windows_.CloseAppPlugin(key); }
  Status FetchAppPluginJSON(std::string_view plugin_id, std::string_view path, nlohmann::json* target) {
    return windows_.FetchAppPluginJSON(plugin_id, path, target);
  }

  // ---- the semantic plugin's settings while its process is down (multimodal.h) ----
  bool ShouldTakeoverMultimodalStopped(std::string_view event, const std::optional<PluginEntry>& row) {
    return multimodal_.ShouldTakeover(event, row);
  }
  std::string TakeoverMultimodalStopped(const std::string& id, std::string_view payload) {
    return multimodal_.Takeover(id, payload);
  }
  static std::string MultimodalStopError(int64_t code, std::string_view detail) {
    return StoppedMultimodal::StopError(code, detail);
  }

  // ---- the registry ----
  // The row of a plugin id or internal id; error "plugin not found: <key>".
  Result<PluginEntry> GetPluginEntry(std::string_view key);
  std::vector<PluginEntryDTO> ListPlugins() const { return registry_->ListAllDTO(); }

  // ---- lifecycle (lifecycle.h) ----
  void SetContextFactory(Lifecycle::ContextFactory factory) { lifecycle_.SetContextFactory(std::move(factory)); }
  bool HasContextFactory() const { return lifecycle_.HasContextFactory(); }
  Status LoadPlugin(std::string_view key) { return lifecycle_.LoadPlugin(key); }
  Status StartLoadedPlugin(std::string_view key) { return lifecycle_.StartLoadedPlugin(key); }
  Status StopLoadedPlugin(std::string_view key) { return lifecycle_.StopLoadedPlugin(key); }
  Status UnloadPlugin(std::string_view key) { return lifecycle_.UnloadPlugin(key); }
  Status EnablePlugin(std::string_view key) { return lifecycle_.EnablePlugin(key); }
  Status DisablePlugin(std::string_view key) { return lifecycle_.DisablePlugin(key); }
  Status ForceEnablePlugin(std::string_view key) { return lifecycle_.ForceEnablePlugin(key); }

  // ---- supervision (supervisor.h, patrol.h, vitals.h) ----
  void ResetCircuit(std::string_view id) { supervisor_.ResetCircuit(id); }
  void TripCircuit(std::string_view id) { supervisor_.TripCircuit(id); }
  std::optional<CircuitBreakerState> GetCircuitStatus(std::string_view id) const { return supervisor_.GetCircuitStatus(id); }
  bool IsInCooldown(std::string_view id) const { return supervisor_.IsInCooldown(id); }
  int RestartCount(std::string_view id) const { return supervisor_.RestartCount(id); }
  int GetCallFailureCount(std::string_view id) const { return supervisor_.GetCallFailureCount(id); }
  void RecordCallFailure(std::string_view id) { supervisor_.RecordCallFailure(id); }
  void RecordCallSuccess(std::string_view id) { supervisor_.RecordCallSuccess(id); }
  Result<std::string> ExecuteWithCircuitBreak(std::string_view id, const std::function<Result<std::string>()>& call) {
    return supervisor_.ExecuteWithCircuitBreak(id, call);
  }
  void TryHandlePluginFailure(std::string_view id) { supervisor_.TryHandlePluginFailure(id); }
  void HandlePluginCrashExit(std::string_view id, int64_t exit_code) { supervisor_.HandlePluginCrashExit(id, exit_code); }
  void CancelCrashRestart(std::string_view id) { supervisor_.CancelCrashRestart(id); }
  uint64_t CrashRestartEpoch(std::string_view id) const { return supervisor_.CrashRestartEpoch(id); }
  int CrashRestartCount(std::string_view id) const { return supervisor_.CrashRestartCount(id); }
  bool IsRestarting(std::string_view id) const { return supervisor_.IsRestarting(id); }
  std::optional<WallTime> LastHeartbeat(std::string_view id) const { return vitals_.LastHeartbeat(id); }
  bool IsStarting(std::string_view id) const { return vitals_.IsStarting(id); }
  void StartWatchdog() { patrol_.StartWatchdog(); }
  void StopWatchdog() { patrol_.StopWatchdog(); }
  void RunPatrolCycle() { patrol_.RunPatrolCycle(); }
  bool IsPluginReady(std::string_view id) { return patrol_.IsPluginReady(id); }
  void ClearPingCache(std::string_view id) { patrol_.ClearPingCache(id); }
  int GetPluginHealthPort(std::string_view id) { return gate_.GetPluginHealthPort(id); }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view id, std::string_view body) {
    return gate_.CallPluginHTTPChatToolsContext(ctx, id, body);
  }

  // ---- host-provided services (host_services.h) ----
  void SetFileIterator(std::function<Status(FileVisit)> fn) { services_.SetFileIterator(std::move(fn)); }
  void SetFileInfoIterator(std::function<Status(FileInfoVisit)> fn) { services_.SetFileInfoIterator(std::move(fn)); }
  void SetSearchHistoryProvider(std::function<Result<std::vector<std::string>>(int)> fn) {
    services_.SetSearchHistoryProvider(std::move(fn));
  }
  void SetHotFilesProvider(std::function<std::vector<HotFileItem>(int, double)> fn) {
    services_.SetHotFilesProvider(std::move(fn));
  }
  void SetMainUIActionHandler(std::function<bool(const std::string&, const std::string&)> fn) {
    services_.SetMainUIActionHandler(std::move(fn));
  }
  void SetPluginSearchSink(std::shared_ptr<PluginSearchSink> s) { services_.SetPluginSearchSink(std::move(s)); }
  void SetFileChunkSink(std::shared_ptr<FileChunkSink> s) { services_.SetFileChunkSink(std::move(s)); }
  void SetIndexProgressSink(std::shared_ptr<IndexProgressSink> s) { services_.SetIndexProgressSink(std::move(s)); }
  void SetIndexSnapshotter(std::shared_ptr<IndexSnapshotter> s) { services_.SetIndexSnapshotter(std::move(s)); }
  void SetPluginDataService(std::shared_ptr<PluginDataService> s) { services_.SetPluginDataService(std::move(s)); }
  void SetAIPublicHandler(std::shared_ptr<AIPublicHandler> h) { services_.SetAIPublicHandler(std::move(h)); }
  std::shared_ptr<AIPublicHandler> GetAIPublicHandler() const { return services_.GetAIPublicHandler(); }
  void SetCrashReporter(std::function<void(const std::string&)> fn) { services_.SetCrashReporter(std::move(fn)); }
  bool HasSearchHistoryProvider() const { return services_.HasSearchHistoryProvider(); }
  bool HasHotFilesProvider() const { return services_.HasHotFilesProvider(); }
  bool HasMainUIActionHandler() const { return services_.HasMainUIActionHandler(); }
  std::shared_ptr<FileChunkSink> GetFileChunkSink() const { return services_.GetFileChunkSink(); }
  std::shared_ptr<IndexProgressSink> GetIndexProgressSink() const { return services_.GetIndexProgressSink(); }
  std::shared_ptr<IndexSnapshotter> GetIndexSnapshotter() const { return services_.GetIndexSnapshotter(); }
  std::shared_ptr<foundation::Logger> GetLogger() const { return logger_; }
  Status IterateAllFiles(const FileVisit& visit) { return services_.IterateAllFiles(visit); }
  Status IterateAllFileInfo(const FileInfoVisit& visit) { return services_.IterateAllFileInfo(visit); }
  Result<std::vector<std::string>> GetSearchHistory(int count) { return services_.GetSearchHistory(count); }
  std::vector<HotFileItem> GetHotFiles(int count, double min_score) { return services_.GetHotFiles(count, min_score); }
  bool RequestMainUIAction(const std::string& action, const std::string& argument) {
    return services_.RequestMainUIAction(action, argument);
  }
  Status PublishFileChunks(const std::string& file_id, const std::string& path, std::vector<foundation::ChunkRecord> chunks) {
    return services_.PublishFileChunks(file_id, path, std::move(chunks));
  }
  Status PublishIndexProgress(const foundation::IndexProgressEvent& event) { return services_.PublishIndexProgress(event); }
  Result<IndexSnapshot> ExportIndexSnapshot(const std::string& destination) {
    return services_.ExportIndexSnapshot(destination);
  }

  // ---- the market (market_slot.h) ----
  void SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir) {
    market_.SetMarketplaceConfig(base_url, cache_dir);
  }
  std::string GetMarketplaceURL() const { return market_.GetMarketplaceURL(); }
  std::shared_ptr<MarketplacePort> InstallMarketplace(const std::function<std::shared_ptr<MarketplacePort>()>& make) {
    return market_.InstallMarketplace(make);
  }
  std::shared_ptr<MarketplacePort> GetMarketplace() const { return market_.GetMarketplace(); }

  // ---- search::SearchHost ----
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override;
  bool IsPluginQuickAlive(std::string_view id) override { return gate_.IsPluginQuickAlive(std::string(id)); }
  bool IsPluginBusy(std::string_view id) override { return patrol_.IsPluginBusy(id); }
  bool HasHooks(std::string_view event) override { return hooks_->HasHooks(event); }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    return gate_.TriggerHookContext(ctx, event, body);
  }
  std::string TriggerHook(std::string_view event, std::string_view body) override {
    // One copy of the background context for every call: a copy per call would write the one
    // reference count that the calls of every thread share.
    static const Context background = Context::Background();
    return TriggerHookContext(background, event, body);
  }
  // Forwarded to the bus.
  std::map<std::string, std::vector<Hook>> ListHooks() const override { return hooks_->ListHooks(); }
  std::string GetPluginIDForEvent(std::string_view event) const override { return hooks_->GetPluginIDForEvent(event); }
  void RegisterHook(std::string_view event, HookFunc handler, int priority, std::string_view plugin_id,
                    HookRun run = HookRun::kWorker) {
    hooks_->RegisterHook(event, std::move(handler), priority, plugin_id, run);
  }
  // Forwards to the process plugin "vector" when registered; nothing otherwise.
  void SetSearching(bool searching) override;
  // plugin_search.h.
  std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view query, int limit) override;
  Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) override {
    return windows_.ActivateAppItem(plugin_key, kind, item_id);
  }

 private:
  static Options normalized(Options options);

  const std::string plugins_root_;
  std::shared_ptr<foundation::Logger> logger_;
  const Options options_;
  Clock& clock_;
  // The bus and the store outlive the registry, whose plugins' exit monitors may still use them.
  std::unique_ptr<HookManager> hooks_;
  std::unique_ptr<PluginConfigManager> config_;
  std::unique_ptr<Registry> registry_;

  // The collaborators hold references to each other, built in this order; the supervisor's
  // reference to the lifecycle is bound before the lifecycle is built and used only afterwards.
  HostTasks tasks_;
  HostServices services_;
  Vitals vitals_;
  MarketSlot market_;
  StoppedMultimodal multimodal_;
  Supervisor supervisor_;
  Lifecycle lifecycle_;
  Gate gate_;
  Patrol patrol_;
  WindowPlugins windows_;
  Startup startup_;
};

}  // namespace pelora::plugin
