/*
 * Takes plugins through load, start, stop and unload, and builds the user's enable, disable and
 * forced enable from those steps. The single steps go through lifecycle(), which resolves the key,
 * takes the plugin's own lock, runs the locked step and turns exceptions and uncoded errors into
 * answers for the caller. That lock is recursive because steps call the public ones again:
 * enabling loads and starts, and a start may unload and load. The outcome of a step is written
 * back to the registry, where the next step reads it.
 */
#include "plugin/lifecycle.h"

#include <exception>
#include <filesystem>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/scope_exit.h"
#include "plugin/hook_manager.h"
#include "plugin/host_services.h"
#include "plugin/host_tasks.h"
#include "plugin/plugin_config.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "plugin/supervisor.h"
#include "plugin/vitals.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using search::PluginState;
using search::PluginStateString;

constexpr int64_t kNotInstalled = 10105;
constexpr int64_t kLoadFailed = 10111;
constexpr int64_t kStartFailed = 10112;
// Unloading reports this code too.
constexpr int64_t kStopFailed = 10113;

std::string StateText(PluginState s) { return PluginStateString(s); }

}  // namespace

Lifecycle::Lifecycle(std::string plugins_root, Registry& registry, HookManager& hooks, PluginConfigManager& config,
                     HostServices& services, HostTasks& tasks, Vitals& vitals, Supervisor& supervisor,
                     std::shared_ptr<foundation::Logger> logger)
    : plugins_root_(std::move(plugins_root)),
      registry_(registry),
      hooks_(hooks),
      config_(config),
      services_(services),
      tasks_(tasks),
      vitals_(vitals),
      supervisor_(supervisor),
      logger_(std::move(logger)) {}

// Makes the lock at first use and hands out shared ownership. The map's mutex covers just the
// lookup, so waiting for one plugin does not hold up the others. Callers pass the resolved id; two
// spellings of one plugin would otherwise get two locks.
std::shared_ptr<std::recursive_mutex> Lifecycle::OpLock(const std::string& id) {
  pelora::MutexLock lk(op_locks_mu_);
  auto& m = op_locks_[id];
  if (!m) m = std::make_shared<std::recursive_mutex>();
  return m;
}

Status Lifecycle::NotFound(std::string_view key) {
  if (logger_) logger_->Warnf("[Plugin] Plugin not found in registry: {}", key);
  return Fail(foundation::NewCodedError(kNotInstalled));
}

void Lifecycle::EnsurePluginDirs(const std::string& id) {
  std::error_code ec;
  const fs::path dir = fs::path(plugins_root_) / id;
  // Folder errors are dropped here, so a failure does not stop the load at this point.
  for (const char* sub : {"model", "plugin_config", "runtime_cache/logs"}) fs::create_directories(dir / sub, ec);
}

Status Lifecycle::convert(const char* op, const std::string& key, Status st, int64_t code) {
  // Coded and user-facing errors pass unchanged, so the innermost step decides the code: when a
  // start has to reload and the load fails, the caller gets 10111 from the load, not 10112. Other
  // errors have their text logged and are replaced by the code of this step.
  if (st || foundation::HasExplicitCode(st.error()) || foundation::IsUserFacing(st.error())) return st;
  if (logger_) logger_->Errorf("[Plugin] {} {} failed (technical detail): {}", op, key, st.error());
  return Fail(foundation::NewCodedError(code));
}

Status Lifecycle::lifecycle(const char* op, const char* verb, int64_t code, std::string_view key,
                            const std::function<Status(const std::string&)>& step) {
  const std::string id = registry_.ResolveKey(key);
  // Declared before the guard so that the mutex is still owned here when the guard unlocks it.
  auto lock = OpLock(id);
  std::lock_guard guard(*lock);
  Status st = Ok();
  try {
    st = step(id);
  } catch (const std::exception& e) {
    // A fault inside a plugin's own code leaves the plugin in error, never the host down.
    if (logger_) logger_->Errorf("[Plugin] Panic in {} {}: {}", op, id, e.what());
    registry_.SetState(id, PluginState::kError);
    st = Failf("plugin {} panicked during {}: {}", id, verb, e.what());
  }
  return convert(op, id, std::move(st), code);
}

Status Lifecycle::LoadPlugin(std::string_view key) {
  return lifecycle("LoadPlugin", "load", kLoadFailed, key, [this](const std::string& id) { return loadLocked(id); });
}
Status Lifecycle::StartLoadedPlugin(std::string_view key) {
  return lifecycle("StartLoadedPlugin", "start", kStartFailed, key, [this](const std::string& id) { return startLocked(id); });
}
Status Lifecycle::StopLoadedPlugin(std::string_view key) {
  return lifecycle("StopLoadedPlugin", "stop", kStopFailed, key, [this](const std::string& id) { return stopLocked(id); });
}
Status Lifecycle::UnloadPlugin(std::string_view key) {
  return lifecycle("UnloadPlugin", "unload", kStopFailed, key,
                   [this](const std::string& id) { return unloadLocked(id, true); });
}
// For unloads that are followed by a reload or that undo a failed start: the search items the
// plugin pushed stay in place.
Status Lifecycle::UnloadKeepingItems(std::string_view key) {
  return lifecycle("UnloadPlugin", "unload", kStopFailed, key,
                   [this](const std::string& id) { return unloadLocked(id, false); });
}

// ---- contexts ----

std::shared_ptr<PluginContext> Lifecycle::newContext(const std::string& id) {
  // A factory's context must not be null and must come with its own folders and logger; just the
  // RPC server is filled in here.
  if (context_factory_) {
    auto made = context_factory_(id);
    made->RPCServer = services_.GetParentRPCServer();
    return made;
  }
  auto ctx = std::make_shared<PluginContext>();
  const fs::path dir = fs::path(plugins_root_) / id;
  ctx->PluginID = id;
  ctx->PluginsDir = plugins_root_;
  ctx->ModelDir = (dir / "model").string();
  ctx->ConfigDir = (dir / "plugin_config").string();
  ctx->CacheDir = (dir / "runtime_cache").string();
  ctx->LogDir = (dir / "runtime_cache" / "logs").string();
  std::error_code ec;
  // The log folder lies inside the cache folder, so creating it creates both.
  for (const auto& d : {ctx->ModelDir, ctx->ConfigDir, ctx->LogDir}) fs::create_directories(d, ec);
  ctx->Logger = foundation::Logger::NewLoggerWithDirAndRetention(ctx->LogDir, 90, tasks_.clock());
  // Makes closeContext close this logger. A factory context without the flag keeps its logger
  // open.
  ctx->OwnsLogger = true;
  // Taken when the context is built, and every load builds a new one, so a reload picks up the
  // server installed by then.
  ctx->RPCServer = services_.GetParentRPCServer();
  return ctx;
}

void Lifecycle::closeContext(const std::shared_ptr<PluginContext>& ctx) {
  if (ctx && ctx->OwnsLogger && ctx->Logger) {
    ctx->Logger->Close();
    // Cleared so that closing the same context again does nothing.
    ctx->OwnsLogger = false;
  }
}

// Takes no plugin lock, so callers must make sure no step is running; a load in progress could
// lose the context it has just set.
void Lifecycle::CloseAllContexts() {
  for (const auto& e : registry_.ListAll()) {
    if (!e.Ctx) continue;
    closeContext(e.Ctx);
    registry_.SetContext(e.Plugin->ID(), nullptr);
  }
}

// ---- the four steps ----

Status Lifecycle::loadLocked(const std::string& id) {
  auto entry = registry_.Get(id);
  if (!entry) return NotFound(id);
  // Loading twice is a success without a second Init. Code that wants a fresh load must therefore
  // move the plugin out of these two states first, as reloadForStart does by unloading.
  if (entry->State == PluginState::kLoaded || entry->State == PluginState::kRunning) return Ok();
  if (tasks_.ShuttingDown()) return Fail("plugin host shutting down");
  if (auto rp = std::dynamic_pointer_cast<RemotePlugin>(entry->Plugin); rp && rp->IsRunningFlag()) {
    if (logger_) {
      logger_->Warnf("[Plugin] {}: process still marked running (state={}), stopping before reload (orphan guard)", id,
                     StateText(entry->State));
    }
    // A failed stop is logged and the load goes on. The hooks are removed as well, because
    // RegisterHooks below adds them again.
    if (auto st = rp->Stop(); !st && logger_) logger_->Warnf("[Plugin] {}: orphan process stop failed: {}", id, st.error());
    hooks_.UnregisterPluginHooks(id);
  }
  PluginConfigFile record;
  if (auto cached = config_.GetConfig(id)) {
    record = *cached;
  } else {
    // A plugin without a cached record starts from an empty config object.
    record.ID = id;
    record.Config = nlohmann::json::object();
  }
  EnsurePluginDirs(id);
  // A failed Init or Start leaves its context in the registry with the plugin in error. It is
  // closed here, before the new context opens a logger of its own.
  if (entry->Ctx) {
    closeContext(entry->Ctx);
    registry_.SetContext(id, nullptr);
  }
  auto ctx = newContext(id);
  registry_.SetContext(id, ctx);
  const ConfigMap config = record.Config ? *record.Config : ConfigMap::object();
  if (auto st = entry->Plugin->Init(ctx, config); !st) {
    // Hooks and config are not registered yet at this point, but the new context stays set; the
    // next load or an unload closes it.
    registry_.SetState(id, PluginState::kError);
    return Fail(Wrap(st.error(), fmt::format("init plugin {}", id)));
  }
  registry_.SetConfig(id, config);
  entry->Plugin->RegisterHooks(hooks_);
  registry_.SetState(id, PluginState::kLoaded);
  if (tasks_.ShuttingDown()) {
    // The host began to shut down during the init: this plugin's process must not outlive it.
    (void)unloadLocked(id, false);  // always succeeds; the shutdown is the error to report
    return Fail("plugin host shutting down");
  }
  if (logger_) logger_->Infof("[Plugin] Plugin loaded (config ready): {}", id);
  return Ok();
}

// Brings the plugin to the loaded state when it needs a new load, and refreshes the caller's
// `entry`. A plugin in error or unloaded is loaded directly. One that is loaded but lost its
// connection is unloaded first, since loadLocked would answer success for it without doing
// anything. In other cases `entry` is left as it is and startLocked judges its state.
Status Lifecycle::reloadForStart(const std::string& id, PluginEntry& entry) {
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(entry.Plugin);
  bool reload = entry.State == PluginState::kError || entry.State == PluginState::kUnloaded;
  if (entry.State == PluginState::kLoaded && rp && rp->NeedsReinit()) {
    if (logger_) logger_->Warnf("[Plugin] Plugin {} in loaded state but connection lost, unloading before reload", id);
    if (auto st = UnloadKeepingItems(id); !st && logger_) {
      logger_->Warnf("[Plugin] Unload stale plugin {} failed (continuing reload): {}", id, st.error());
    }
    reload = true;
  }
  if (!reload) return Ok();
  if (logger_) logger_->Infof("[Plugin] Plugin {} is in {} state, reloading before start", id, StateText(entry.State));
  if (auto st = LoadPlugin(id); !st) {
    if (logger_) logger_->Errorf("[Plugin] Reload plugin {} (was {}) failed: {}", id, StateText(entry.State), st.error());
    return st;
  }
  // `entry` was read before the reload and still shows the old state and context, so it is read
  // again.
  auto again = registry_.Get(id);
  if (!again) return Failf("plugin {} disappeared after reload", id);
  entry = std::move(*again);
  return Ok();
}

Status Lifecycle::startLocked(const std::string& id) {
  auto entry = registry_.Get(id);
  if (!entry) return NotFound(id);
  vitals_.BeginStart(id);
  // Removes the start mark on every way out, including the early success for a running plugin and
  // an exception from the plugin's Start.
  ScopeExit clear([&] { vitals_.EndStart(id); });
  if (entry->State == PluginState::kRunning) return Ok();
  if (tasks_.ShuttingDown()) return Fail("plugin host shutting down");
  TRY(reloadForStart(id, *entry));
  if (entry->State != PluginState::kLoaded) {
    return Failf("plugin {} is not in loaded state (current: {}), call LoadPlugin first", id, StateText(entry->State));
  }
  if (auto st = entry->Plugin->Start(); !st) {
    // In error, the next start goes through a full reload instead of calling Start again on the
    // same instance.
    registry_.SetState(id, PluginState::kError);
    return Fail(Wrap(st.error(), fmt::format("start plugin {}", id)));
  }
  if (tasks_.ShuttingDown()) {
    // The host began to shut down during the start: this plugin must not outlive it.
    (void)unloadLocked(id, false);  // always succeeds; the shutdown is the error to report
    return Fail("plugin host shutting down");
  }
  registry_.SetState(id, PluginState::kRunning);
  // A first beat at the start itself, so the plugin is not measured by one left from an earlier
  // run.
  vitals_.Beat(id);
  supervisor_.OnStarted(id);
  // A successful start by whatever route marks the plugin enabled in its info, in the saved record
  // and in the config manager. stopLocked leaves these marks alone, so a stop is not a disable. A
  // failed save is logged and the plugin keeps running.
  setInfoEnabled(id, true);
  persistEnabled(id, true, "enabled");
  config_.SetPluginEnabled(id, true);
  if (logger_) logger_->Infof("[Plugin] Plugin started and running: {}", id);
  return Ok();
}

// Stops the plugin but keeps its hooks, context and config, so a later start can often skip the
// load. A plugin that is not running counts as stopped: one in error answers success and stays in
// error.
Status Lifecycle::stopLocked(const std::string& id) {
  auto entry = registry_.Get(id);
  if (!entry) return NotFound(id);
  if (entry->State != PluginState::kRunning) {
    if (logger_) logger_->Infof("[Plugin] Plugin {} already stopped (state={}), nothing to do", id, StateText(entry->State));
    return Ok();
  }
  if (auto st = entry->Plugin->Stop(); !st) {
    registry_.SetState(id, PluginState::kError);
    return Fail(Wrap(st.error(), fmt::format("stop plugin {}", id)));
  }
  registry_.SetState(id, PluginState::kLoaded);
  if (logger_) logger_->Infof("[Plugin] Plugin stopped (config retained): {}", id);
  return Ok();
}

// Fails for an unregistered id alone; a failed Stop is logged and the cleanup goes on, which the
// callers that ignore the result rely on. Stop is called in whatever state the plugin is, so
// implementations must accept it when not running.
Status Lifecycle::unloadLocked(const std::string& id, bool clear_items) {
  auto entry = registry_.Get(id);
  if (!entry) return NotFound(id);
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
  hooks_.UnregisterPluginHooks(id);
  if (clear_items) {
    // A process plugin's session is bound to its id and a window plugin's to its internal id (or its
    // id without one): what it pushed lies under whichever of the two it was given, so both go.
    const std::string internal_id = entry->Info ? entry->Info->Get().InternalID : "";
    if (!internal_id.empty()) clearPushedItems(internal_id);
    // With id "notes" and internal id "x1" both are cleared; with equal ids the first call already
    // did it; without an internal id only "notes" is cleared.
    if (internal_id != id) clearPushedItems(id);
  }
  registry_.SetState(id, PluginState::kUnloaded);
  // Closed after Stop, so the plugin can still write to its log while it stops.
  closeContext(entry->Ctx);
  registry_.SetContext(id, nullptr);
  if (logger_) logger_->Infof("[Plugin] Plugin unloaded: {}", id);
  return Ok();
}

// Pushed items may lie in two stores, the search sink and the data service. Either may be absent,
// and a failure in one is logged without keeping the other from being cleared.
void Lifecycle::clearPushedItems(const std::string& owner) {
  if (auto sink = services_.GetPluginSearchSink()) {
    if (auto st = sink->ClearPluginItems(owner); !st && logger_) {
      logger_->Warnf("[Plugin] Failed to clear pushed search items for {}: {}", owner, st.error());
    }
  }
  if (auto data = services_.GetPluginDataService()) {
    if (auto st = data->ClearPluginSearchItems(owner); !st && logger_) {
      logger_->Warnf("[Plugin] Failed to clear app.db search items for {}: {}", owner, st.error());
    }
  }
}

// ---- the user's operations ----

void Lifecycle::setInfoEnabled(const std::string& id, bool enabled) {
  if (auto e = registry_.Get(id); e && e->Info) e->Info->Update([&](PluginInfo& i) { i.Enabled = enabled; });
}

// Changes the enabled flag in a copy of the cached record, so the plugin's saved settings survive.
// `what` appears in the log text only.
void Lifecycle::persistEnabled(const std::string& id, bool enabled, const char* what) {
  PluginConfigFile record;
  if (auto cached = config_.GetConfig(id)) {
    record = *cached;
  } else {
    record.ID = id;
    record.Config = nlohmann::json::object();
  }
  record.Enabled = enabled;
  if (auto st = config_.Save(record); !st && logger_) {
    logger_->Warnf("[Plugin] Failed to persist {} state for {}: {}", what, id, st.error());
  }
}

// The caller holds the plugin's lock. The cooldown and registry checks come before the info is
// touched, so a refusal leaves the plugin's state and marks as they were. Enabling a running
// plugin succeeds, because both steps below accept that state.
Status Lifecycle::enableLocked(const std::string& id) {
  supervisor_.CancelCrashRestart(id);  // a pending crash restart of the plugin no longer acts
  if (auto remaining = supervisor_.CooldownLeft(id)) {
    return Fail(foundation::NewUserFacing(
        Errorf("插件处于熔断冷却期，剩余 {} 后可手动启动", format::FormatDuration(*remaining))));
  }
  if (!registry_.Get(id)) return NotFound(id);
  // Set ahead of the load and taken back if either step fails. The saved record is not written on
  // those failures and keeps its earlier value.
  setInfoEnabled(id, true);
  if (auto st = LoadPlugin(id); !st) {
    setInfoEnabled(id, false);
    return st;
  }
  if (auto st = StartLoadedPlugin(id); !st) {
    setInfoEnabled(id, false);
    (void)UnloadKeepingItems(id);  // always succeeds for a registered plugin; the start's error is the answer
    return st;
  }
  supervisor_.ResetRestartCount(id);
  // startLocked saves this too, but returns before doing so when the plugin already runs; then
  // this is the save that counts.
  persistEnabled(id, true, "enabled");
  return Ok();
}

Status Lifecycle::EnablePlugin(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  auto lock = OpLock(id);
  // Held across load and start, so no other operation on this plugin gets in between.
  std::lock_guard guard(*lock);
  return enableLocked(id);
}

Status Lifecycle::DisablePlugin(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  auto lock = OpLock(id);
  std::lock_guard guard(*lock);
  // Cancelled first, so a pending restart does not bring the plugin back after it was disabled.
  supervisor_.CancelCrashRestart(id);
  if (!registry_.Get(id)) return NotFound(id);
  // Also clears the items the plugin pushed. If it fails, the function returns here and the plugin
  // stays marked enabled.
  TRY(UnloadPlugin(id));
  setInfoEnabled(id, false);
  persistEnabled(id, false, "disabled");
  config_.SetPluginEnabled(id, false);
  if (logger_) logger_->Infof("[Plugin] Plugin disabled: {}", id);
  return Ok();
}

Status Lifecycle::ForceEnablePlugin(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  auto lock = OpLock(id);
  std::lock_guard guard(*lock);
  // Must come before enableLocked, whose cooldown check would otherwise refuse the plugin.
  supervisor_.ResetCircuit(id);
  if (logger_) logger_->Infof("[Plugin] User forced enable plugin (cooldown bypassed): {}", id);
  return enableLocked(id);
}

}  // namespace pelora::plugin
