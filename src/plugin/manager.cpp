#include "plugin/manager.h"

#include <exception>
#include <filesystem>

#include "foundation/errors/codes.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/scope_exit.h"

namespace pelora::plugin {
namespace {

using search::PluginState;
using search::PluginStateString;

constexpr int64_t kNotInstalled = 10105;
constexpr int64_t kLoadFailed = 10111;
constexpr int64_t kStartFailed = 10112;
constexpr int64_t kStopFailed = 10113;

std::string StateText(PluginState s) { return PluginStateString(s); }

}  // namespace

Manager::Manager(std::string plugins_root, std::shared_ptr<foundation::Logger> logger, Options options)
    : plugins_root_(std::move(plugins_root)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      hooks_(std::make_unique<HookManager>(logger_, options_.hooks, clock_)),
      config_(std::make_unique<PluginConfigManager>(plugins_root_, logger_)),
      registry_(std::make_unique<Registry>(logger_)) {
  if (!options_.process.clock) options_.process.clock = &clock_;
  std::tie(shutdown_ctx_, end_waits_) = WithCancel(Context::Background());
  if (options_.crash_delays.empty()) options_.crash_delays = {seconds(5), seconds(15), seconds(30)};
  if (options_.wait_slice <= Duration::zero()) options_.wait_slice = milliseconds(200);
  if (options_.start_tick <= Duration::zero()) options_.start_tick = milliseconds(250);
  probe_http_ = std::make_unique<foundation::HttpClient>(foundation::HttpClientOptions{.timeout = options_.probe_timeout});
  chat_http_ = std::make_unique<foundation::HttpClient>(foundation::HttpClientOptions{.timeout = options_.chat_timeout});
}

Manager::~Manager() {
  Shutdown();
  {
    // No timer callback runs from here on, nor starts later.
    std::lock_guard lk(timer_guard_->mu);
    timer_guard_->alive = false;
  }
  joinWorkers();
  for (const auto& e : registry_->ListAll()) {
    if (auto app = std::dynamic_pointer_cast<AppPlugin>(e.Plugin)) app->Dispose();
  }
  // The plugins go first: their exit monitors may still be telling the bus to drop their hooks.
  registry_.reset();
}

std::shared_ptr<ParentRPCServer> Manager::GetParentRPCServer() const {
  std::lock_guard lk(server_mu_);
  return rpc_server_;
}

void Manager::SetParentRPCServer(std::shared_ptr<ParentRPCServer> server) {
  std::lock_guard lk(server_mu_);
  rpc_server_ = std::move(server);
}

void Manager::SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir) {
  std::lock_guard lk(market_mu_);
  if (market_) {
    market_->SetMarketplaceConfig(base_url, cache_dir);
    return;
  }
  pending_market_.emplace(std::string(base_url), std::string(cache_dir));
  if (logger_) logger_->Debugf("[Marketplace] Market not installed yet, configuration kept: baseURL={}", base_url);
}

std::string Manager::GetMarketplaceURL() const {
  std::lock_guard lk(market_mu_);
  return market_ ? market_->GetMarketplaceURL() : std::string();
}

std::shared_ptr<MarketplacePort> Manager::InstallMarketplace(
    const std::function<std::shared_ptr<MarketplacePort>()>& make) {
  std::lock_guard lk(market_mu_);
  if (market_ || !make) return market_;
  market_ = make();
  if (market_ && pending_market_) {
    market_->SetMarketplaceConfig(pending_market_->first, pending_market_->second);
    pending_market_.reset();
  }
  return market_;
}

std::shared_ptr<MarketplacePort> Manager::GetMarketplace() const {
  std::lock_guard lk(market_mu_);
  return market_;
}

Result<std::shared_ptr<RemotePlugin>> Manager::RegisterRemotePlugin(const PluginConfigFile& record) {
  auto info = std::make_shared<SharedPluginInfo>(PluginInfoFromConfig(record));
  auto plugin = RemotePlugin::NewRemotePlugin(info, plugins_root_, logger_, options_.process);
  plugin->SetOnExit([this](const std::string& id, bool requested) { onPluginExit(id, requested); });
  plugin->SetOnCrash([this](const std::string& id, int64_t code) { HandlePluginCrashExit(id, code); });
  if (auto st = registry_->Register(plugin, info); !st) return Fail(Wrap(st.error(), "register remote plugin"));
  if (logger_) logger_->Infof("[Plugin] Remote plugin registered: {} v{} (isolated)", record.Name, record.Version);
  return plugin;
}

void Manager::onPluginExit(const std::string& id, bool requested) {
  hooks_->UnregisterPluginHooks(id);
  if (requested) {
    if (logger_) logger_->Infof("[Plugin] Plugin process exited on request: {}", id);
  } else {
    registry_->SetStateWithReason(id, PluginState::kError, "process exited");
    if (logger_) logger_->Errorf("[Plugin] Plugin process exited unexpectedly: {}", id);
  }
}

Result<PluginEntry> Manager::GetPluginEntry(std::string_view key) {
  auto e = registry_->Get(key);
  if (!e) return Failf("plugin not found: {}", key);
  return *e;
}

std::vector<PluginEntryDTO> Manager::ListPlugins() const { return registry_->ListAllDTO(); }

// ---- lifecycle ----

std::shared_ptr<std::recursive_mutex> Manager::opLock(const std::string& id) {
  std::lock_guard lk(op_locks_mu_);
  auto& m = op_locks_[id];
  if (!m) m = std::make_shared<std::recursive_mutex>();
  return m;
}

Status Manager::notFound(std::string_view key) {
  if (logger_) logger_->Warnf("[Plugin] Plugin not found in registry: {}", key);
  return Fail(foundation::NewCodedError(kNotInstalled));
}

Status Manager::convert(const char* op, const std::string& key, Status st, int64_t code) {
  if (st || foundation::HasExplicitCode(st.error()) || foundation::IsUserFacing(st.error())) return st;
  if (logger_) logger_->Errorf("[Plugin] {} {} failed (technical detail): {}", op, key, st.error());
  return Fail(foundation::NewCodedError(code));
}

Status Manager::lifecycle(const char* op, const char* verb, int64_t code, std::string_view key,
                          const std::function<Status(const std::string&)>& step) {
  const std::string id = registry_->ResolveKey(key);
  auto lock = opLock(id);
  std::lock_guard guard(*lock);
  Status st = Ok();
  try {
    st = step(id);
  } catch (const std::exception& e) {
    // A fault inside a plugin's own code leaves the plugin in error, never the host down.
    if (logger_) logger_->Errorf("[Plugin] Panic in {} {}: {}", op, id, e.what());
    registry_->SetState(id, PluginState::kError);
    st = Failf("plugin {} panicked during {}: {}", id, verb, e.what());
  }
  return convert(op, id, std::move(st), code);
}

Status Manager::LoadPlugin(std::string_view key) {
  return lifecycle("LoadPlugin", "load", kLoadFailed, key, [this](const std::string& id) { return loadLocked(id); });
}
Status Manager::StartLoadedPlugin(std::string_view key) {
  return lifecycle("StartLoadedPlugin", "start", kStartFailed, key, [this](const std::string& id) { return startLocked(id); });
}
Status Manager::StopLoadedPlugin(std::string_view key) {
  return lifecycle("StopLoadedPlugin", "stop", kStopFailed, key, [this](const std::string& id) { return stopLocked(id); });
}
Status Manager::UnloadPlugin(std::string_view key) {
  return lifecycle("UnloadPlugin", "unload", kStopFailed, key, [this](const std::string& id) { return unloadLocked(id); });
}

std::shared_ptr<PluginContext> Manager::newContext(const std::string& id) {
  namespace fs = std::filesystem;
  auto ctx = std::make_shared<PluginContext>();
  const fs::path dir = fs::path(plugins_root_) / id;
  ctx->PluginID = id;
  ctx->PluginsDir = plugins_root_;
  ctx->ModelDir = (dir / "model").string();
  ctx->ConfigDir = (dir / "plugin_config").string();
  ctx->CacheDir = (dir / "runtime_cache").string();
  ctx->LogDir = (dir / "runtime_cache" / "logs").string();
  std::error_code ec;
  for (const auto& d : {ctx->ModelDir, ctx->ConfigDir, ctx->LogDir}) fs::create_directories(d, ec);
  ctx->Logger = foundation::Logger::NewLoggerWithDirAndRetention(ctx->LogDir, 90, clock_);
  ctx->OwnsLogger = true;
  ctx->RPCServer = GetParentRPCServer();
  return ctx;
}

void Manager::closeContext(const std::shared_ptr<PluginContext>& ctx) {
  if (ctx && ctx->OwnsLogger && ctx->Logger) {
    ctx->Logger->Close();
    ctx->OwnsLogger = false;
  }
}

Status Manager::loadLocked(const std::string& id) {
  auto entry = registry_->Get(id);
  if (!entry) return notFound(id);
  if (entry->State == PluginState::kLoaded || entry->State == PluginState::kRunning) return Ok();
  if (shutting_down_.load()) return Fail("plugin host shutting down");
  if (auto rp = std::dynamic_pointer_cast<RemotePlugin>(entry->Plugin); rp && rp->IsRunningFlag()) {
    if (logger_) {
      logger_->Warnf("[Plugin] {}: process still marked running (state={}), stopping before reload (orphan guard)", id,
                     StateText(entry->State));
    }
    if (auto st = rp->Stop(); !st && logger_) logger_->Warnf("[Plugin] {}: orphan process stop failed: {}", id, st.error());
    hooks_->UnregisterPluginHooks(id);
  }
  PluginConfigFile record;
  if (auto cached = config_->GetConfig(id)) {
    record = *cached;
  } else {
    record.ID = id;
    record.Config = nlohmann::json::object();
  }
  ensurePluginDirs(id);
  if (entry->Ctx) {
    closeContext(entry->Ctx);
    registry_->SetContext(id, nullptr);
  }
  auto ctx = newContext(id);
  registry_->SetContext(id, ctx);
  const ConfigMap config = record.Config ? *record.Config : ConfigMap::object();
  if (auto st = entry->Plugin->Init(ctx, config); !st) {
    registry_->SetState(id, PluginState::kError);
    return Fail(Wrap(st.error(), fmt::format("init plugin {}", id)));
  }
  registry_->SetConfig(id, config);
  entry->Plugin->RegisterHooks(*hooks_);
  registry_->SetState(id, PluginState::kLoaded);
  if (shutting_down_.load()) {
    // The host began to shut down during the init: this plugin's process must not outlive it.
    (void)unloadLocked(id);
    return Fail("plugin host shutting down");
  }
  if (logger_) logger_->Infof("[Plugin] Plugin loaded (config ready): {}", id);
  return Ok();
}

Status Manager::startLocked(const std::string& id) {
  auto entry = registry_->Get(id);
  if (!entry) return notFound(id);
  {
    std::unique_lock lk(startup_mu_);
    startup_since_[id] = clock_.Monotonic();
  }
  ScopeExit clear([&] {
    std::unique_lock lk(startup_mu_);
    startup_since_.erase(id);
  });
  if (entry->State == PluginState::kRunning) return Ok();
  if (shutting_down_.load()) return Fail("plugin host shutting down");
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(entry->Plugin);
  bool reload = entry->State == PluginState::kError || entry->State == PluginState::kUnloaded;
  if (entry->State == PluginState::kLoaded && rp && rp->NeedsReinit()) {
    if (logger_) logger_->Warnf("[Plugin] Plugin {} in loaded state but connection lost, unloading before reload", id);
    if (auto st = UnloadPlugin(id); !st && logger_) {
      logger_->Warnf("[Plugin] Unload stale plugin {} failed (continuing reload): {}", id, st.error());
    }
    reload = true;
  }
  if (reload) {
    if (logger_) logger_->Infof("[Plugin] Plugin {} is in {} state, reloading before start", id, StateText(entry->State));
    if (auto st = LoadPlugin(id); !st) {
      if (logger_) logger_->Errorf("[Plugin] Reload plugin {} (was {}) failed: {}", id, StateText(entry->State), st.error());
      return st;
    }
    entry = registry_->Get(id);
    if (!entry) return Failf("plugin {} disappeared after reload", id);
  }
  if (entry->State != PluginState::kLoaded) {
    return Failf("plugin {} is not in loaded state (current: {}), call LoadPlugin first", id, StateText(entry->State));
  }
  if (auto st = entry->Plugin->Start(); !st) {
    registry_->SetState(id, PluginState::kError);
    return Fail(Wrap(st.error(), fmt::format("start plugin {}", id)));
  }
  if (shutting_down_.load()) {
    // The host began to shut down during the start: this plugin must not outlive it.
    (void)unloadLocked(id);
    return Fail("plugin host shutting down");
  }
  registry_->SetState(id, PluginState::kRunning);
  updateHeartbeat(id);
  bool crash_restart_start = false;
  {
    std::shared_lock lk(restart_mu_);
    auto it = crash_restart_starting_.find(id);
    crash_restart_start = it != crash_restart_starting_.end() && it->second;
  }
  resetCircuit(id, !crash_restart_start);
  setInfoEnabled(id, true);
  persistEnabled(id, true, "enabled");
  config_->SetPluginEnabled(id, true);
  if (logger_) logger_->Infof("[Plugin] Plugin started and running: {}", id);
  return Ok();
}

Status Manager::stopLocked(const std::string& id) {
  auto entry = registry_->Get(id);
  if (!entry) return notFound(id);
  if (entry->State != PluginState::kRunning) {
    if (logger_) logger_->Infof("[Plugin] Plugin {} already stopped (state={}), nothing to do", id, StateText(entry->State));
    return Ok();
  }
  if (auto st = entry->Plugin->Stop(); !st) {
    registry_->SetState(id, PluginState::kError);
    return Fail(Wrap(st.error(), fmt::format("stop plugin {}", id)));
  }
  registry_->SetState(id, PluginState::kLoaded);
  if (logger_) logger_->Infof("[Plugin] Plugin stopped (config retained): {}", id);
  return Ok();
}

Status Manager::unloadLocked(const std::string& id) {
  auto entry = registry_->Get(id);
  if (!entry) return notFound(id);
  if (logger_) {
    if (entry->State == PluginState::kRunning) {
      logger_->Infof("[Plugin] Stopping plugin: {}", id);
    } else {
      logger_->Infof("[Plugin] Cleaning up plugin (state={}): {}", StateText(entry->State), id);
    }
  }
  if (auto st = entry->Plugin->Stop(); !st) {
    if (logger_) logger_->Errorf("[Plugin] Failed to stop plugin {}: {}", id, st.error());
  } else if (logger_) {
    logger_->Infof("[Plugin] Plugin {} stopped successfully", id);
  }
  hooks_->UnregisterPluginHooks(id);
  const std::string internal_id = entry->Info ? entry->Info->Get().InternalID : "";
  if (!internal_id.empty()) {
    if (search_sink_) {
      if (auto st = search_sink_->ClearPluginItems(internal_id); !st && logger_) {
        logger_->Warnf("[Plugin] Failed to clear pushed search items for {}: {}", internal_id, st.error());
      }
    }
    if (data_) {
      if (auto st = data_->ClearPluginSearchItems(internal_id); !st && logger_) {
        logger_->Warnf("[Plugin] Failed to clear app.db search items for {}: {}", internal_id, st.error());
      }
    }
  }
  registry_->SetState(id, PluginState::kUnloaded);
  closeContext(entry->Ctx);
  registry_->SetContext(id, nullptr);
  if (logger_) logger_->Infof("[Plugin] Plugin unloaded: {}", id);
  return Ok();
}

void Manager::setInfoEnabled(const std::string& id, bool enabled) {
  if (auto e = registry_->Get(id); e && e->Info) e->Info->Update([&](PluginInfo& i) { i.Enabled = enabled; });
}

void Manager::persistEnabled(const std::string& id, bool enabled, const char* what) {
  PluginConfigFile record;
  if (auto cached = config_->GetConfig(id)) {
    record = *cached;
  } else {
    record.ID = id;
    record.Config = nlohmann::json::object();
  }
  record.Enabled = enabled;
  if (auto st = config_->Save(record); !st && logger_) {
    logger_->Warnf("[Plugin] Failed to persist {} state for {}: {}", what, id, st.error());
  }
}

bool Manager::inCooldown(const std::string& id, Duration* remaining) const {
  std::shared_lock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end() || !it->second.state.IsBroken) return false;
  const Duration since = clock_.Now() - it->second.state.BrokenAt;
  if (since > it->second.state.CooldownDuration) return false;
  *remaining = std::chrono::duration_cast<seconds>(it->second.state.CooldownDuration - since);
  return true;
}

Status Manager::enableLocked(const std::string& id) {
  CancelCrashRestart(id);  // a pending crash restart of the plugin no longer acts
  if (Duration remaining{}; inCooldown(id, &remaining)) {
    return Fail(foundation::NewUserFacing(
        Errorf("插件处于熔断冷却期，剩余 {} 后可手动启动", format::FormatDuration(remaining))));
  }
  if (!registry_->Get(id)) return notFound(id);
  setInfoEnabled(id, true);
  if (auto st = LoadPlugin(id); !st) {
    setInfoEnabled(id, false);
    return st;
  }
  if (auto st = StartLoadedPlugin(id); !st) {
    setInfoEnabled(id, false);
    (void)UnloadPlugin(id);
    return st;
  }
  {
    std::unique_lock lk(restart_mu_);
    restart_count_.erase(id);
  }
  persistEnabled(id, true, "enabled");
  return Ok();
}

Status Manager::EnablePlugin(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  auto lock = opLock(id);
  std::lock_guard guard(*lock);
  return enableLocked(id);
}

Status Manager::DisablePlugin(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  auto lock = opLock(id);
  std::lock_guard guard(*lock);
  CancelCrashRestart(id);
  if (!registry_->Get(id)) return notFound(id);
  TRY(UnloadPlugin(id));
  setInfoEnabled(id, false);
  persistEnabled(id, false, "disabled");
  config_->SetPluginEnabled(id, false);
  if (logger_) logger_->Infof("[Plugin] Plugin disabled: {}", id);
  return Ok();
}

Status Manager::ForceEnablePlugin(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  auto lock = opLock(id);
  std::lock_guard guard(*lock);
  ResetCircuit(id);
  if (logger_) logger_->Infof("[Plugin] User forced enable plugin (cooldown bypassed): {}", id);
  return enableLocked(id);
}

// ---- host-provided services ----

Status Manager::IterateAllFiles(const FileVisit& visit) {
  if (!file_iterator_) return Fail("file iterator not configured");
  return file_iterator_(visit);
}

Status Manager::IterateAllFileInfo(const FileInfoVisit& visit) {
  if (file_info_iterator_) return file_info_iterator_(visit);
  return IterateAllFiles([&](const std::string& path, const std::string& name) {
    foundation::FileInfo info;
    info.Path = path;
    info.Name = name;
    info.Size = -1;
    return visit(info);
  });
}

Result<std::vector<std::string>> Manager::GetSearchHistory(int count) {
  if (!history_) return std::vector<std::string>{};
  return history_(count);
}

std::vector<HotFileItem> Manager::GetHotFiles(int count, double min_score) {
  if (!hot_files_) return {};
  return hot_files_(count, min_score);
}

bool Manager::RequestMainUIAction(const std::string& action, const std::string& argument) {
  return ui_action_ ? ui_action_(action, argument) : false;
}

Status Manager::PublishFileChunks(const std::string& file_id, const std::string& path,
                                  std::vector<foundation::ChunkRecord> chunks) {
  if (!chunk_sink_) return Fail("主程序切片索引不可用");
  return chunk_sink_->PublishFileChunks({file_id, path, std::move(chunks)});
}

Status Manager::PublishIndexProgress(const foundation::IndexProgressEvent& event) {
  if (!progress_sink_) return Fail("主程序索引进度通道不可用");
  return progress_sink_->PublishIndexProgress(event);
}

Result<IndexSnapshot> Manager::ExportIndexSnapshot(const std::string& destination) {
  if (!snapshotter_) return Fail("主程序索引快照导出端不可用");
  return snapshotter_->ExportIndexSnapshot(destination);
}

// ---- search::SearchHost ----

Result<search::PluginEntryView> Manager::GetPlugin(std::string_view id) {
  auto e = registry_->Get(id);
  if (!e) return Failf("plugin not found: {}", id);
  search::PluginEntryView v;
  v.Info.Enabled = e->Info ? e->Info->Get().Enabled : false;
  v.State = e->State;
  v.Vector = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin);
  return v;
}

bool Manager::HasHooks(std::string_view event) { return hooks_->HasHooks(event); }

void Manager::SetSearching(bool searching) {
  auto e = registry_->Get("vector");
  if (!e) return;
  if (auto rp = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin)) rp->SetSearching(searching);
}

}  // namespace pelora::plugin
