/*
 * Composes the plugin host and drives its start-up and shutdown; the few lookups here read the
 * registry, and the search over plugins is handed on. The constructor fills option defaults, then
 * wires collaborators that share one registry, hook bus, config store and task pool by reference.
 * Initialize runs the start-up before the patrol. Shutdown first raises the flag in `tasks_`, then
 * quiets whatever could start a plugin, and only then unloads. The destructor repeats that call
 * and drops the registry while the bus and the store still stand.
 */
#include "plugin/manager.h"

#include "foundation/log/logger.h"
#include "plugin/plugin_search.h"

namespace pelora::plugin {

// Runs before any collaborator is built, so all of them see the filled values. Only an empty delay
// list is replaced; one with a single entry stays as given. A zero or negative duration counts as
// unset: a `wait_slice` of 0 becomes 200 ms.
Manager::Options Manager::normalized(Options o) {
  if (o.crash_delays.empty()) o.crash_delays = {seconds(5), seconds(15), seconds(30)};
  if (o.wait_slice <= Duration::zero()) o.wait_slice = milliseconds(200);
  if (o.start_tick <= Duration::zero()) o.start_tick = milliseconds(250);
  // A clock set for the processes alone wins, then the host's, then the real one. `o.clock` itself
  // may stay null, which is why the constructor repeats the fallback for `clock_`.
  if (!o.process.clock) o.process.clock = o.clock ? o.clock : &RealClock();
  return o;
}

// Members initialise in the order the class declares them: `options_` must precede `clock_`, which
// reads it, and the registry must precede everything that takes `*registry_`.
Manager::Manager(std::string plugins_root, std::shared_ptr<foundation::Logger> logger, Options options)
    : plugins_root_(std::move(plugins_root)),
      logger_(std::move(logger)),
      options_(normalized(std::move(options))),
      clock_(options_.clock ? *options_.clock : RealClock()),
      hooks_(std::make_unique<HookManager>(logger_, options_.hooks, clock_)),
      config_(std::make_unique<PluginConfigManager>(plugins_root_, logger_)),
      registry_(std::make_unique<Registry>(logger_)),
      tasks_(clock_, options_.wait_slice),
      vitals_(clock_),
      market_(logger_),
      multimodal_(*config_, *registry_, logger_),
      supervisor_(options_, *registry_, *hooks_, tasks_, services_, lifecycle_, logger_),
      lifecycle_(plugins_root_, *registry_, *hooks_, *config_, services_, tasks_, vitals_, supervisor_, logger_),
      gate_(options_, clock_, *registry_, *hooks_, supervisor_, vitals_, multimodal_, logger_),
      patrol_(options_, *registry_, *hooks_, tasks_, vitals_, supervisor_, lifecycle_, gate_, logger_),
      windows_(plugins_root_, options_, *registry_, *config_, services_, tasks_, lifecycle_, logger_),
      startup_(plugins_root_, options_, *registry_, *hooks_, *config_, tasks_, lifecycle_, supervisor_, windows_, logger_) {
}

// After an earlier Shutdown the first call returns at once, and the remaining steps still run.
// Timers are disarmed before the join.
Manager::~Manager() {
  Shutdown();
  tasks_.Disarm();
  tasks_.JoinAll();
  windows_.DisposeAll();
  // A process plugin whose process ended may still be reporting it from its exit monitor (to the
  // registry and the bus): those threads end while both stand, not inside the registry's teardown.
  for (const auto& e : registry_->ListAll())
    if (auto rp = std::dynamic_pointer_cast<RemotePlugin>(e.Plugin)) rp->EndProcessAndThreads();
  // The plugins go first: their exit monitors may still be telling the bus to drop their hooks.
  registry_.reset();
}

void Manager::Initialize() {
  startup_.Run();
  // Shutdown may begin on another thread while the start-up runs; the patrol is then not started.
  if (!tasks_.ShuttingDown()) patrol_.StartWatchdog();
}

void Manager::Shutdown() {
  // A later caller returns here without waiting for the first one to finish.
  if (!tasks_.BeginShutdown()) return;
  if (logger_) logger_->Infof("[Plugin] Shutting down plugin manager...");

  if (logger_) logger_->Infof("[Plugin] Step 1/5: Stopping patrol...");
  patrol_.StopWatchdog();
  if (logger_) logger_->Infof("[Plugin] Step 1/5: Patrol stopped");

  if (logger_) logger_->Infof("[Plugin] Step 2/5: Closing parent RPC server...");
  if (auto server = GetParentRPCServer()) {
    server->Close();
    if (logger_) logger_->Infof("[Plugin] Step 2/5: Parent RPC server closed");
  } else if (logger_) {
    logger_->Infof("[Plugin] Step 2/5: Parent RPC server is nil, skipping");
  }

  if (logger_) logger_->Infof("[Plugin] Step 3/5: Cancelling all cooldown timers...");
  supervisor_.CancelAllTimers();
  if (logger_) logger_->Infof("[Plugin] Step 3/5: All cooldown timers cancelled");

  patrol_.ClearTables();
  // Restart workers end within one wait slice, or when the load or start they are inside returns
  // (bounded by the plugin's budgets); none may start a plugin after the unloads below.
  tasks_.JoinAll();

  // Listed after the join, so a plugin that a restart worker brought up in the meantime is seen in
  // its final state and unloaded.
  const auto all = registry_->ListAll();
  // The count covers every registered plugin, including those skipped below: with 5 registered and
  // 2 running, this logs 5 and two unloads follow.
  if (logger_) logger_->Infof("[Plugin] Step 4/5: Unloading {} plugins...", all.size());
  for (const auto& e : all) {
    if (e.State != search::PluginState::kLoaded && e.State != search::PluginState::kRunning) continue;
    const std::string id = e.Plugin->ID();
    if (logger_) logger_->Infof("[Plugin] Unloading plugin: {} (state: {})", id, search::PluginStateString(e.State));
    // The unload sits in the initialiser, so it runs with a null logger too.
    if (auto st = lifecycle_.UnloadKeepingItems(id); !st && logger_) logger_->Errorf("[Plugin] Failed to unload plugin {}: {}", id, st.error());
  }
  // Comes after the loop to catch contexts of plugins it skipped, such as one in the error state.
  lifecycle_.CloseAllContexts();
  if (logger_) {
    logger_->Infof("[Plugin] Step 5/5: All {} plugins unloaded", all.size());
    logger_->Infof("[Plugin] Plugin manager shutdown completed");
  }
}

Result<PluginEntry> Manager::GetPluginEntry(std::string_view key) {
  auto e = registry_->Get(key);
  if (!e) return Failf("plugin not found: {}", key);
  // The state in the returned row is the one at the time of the call.
  return *e;
}

Result<search::PluginEntryView> Manager::GetPlugin(std::string_view id) {
  auto e = registry_->Get(id);
  if (!e) return Failf("plugin not found: {}", id);
  search::PluginEntryView v;
  v.Info.Enabled = e->Info ? e->Info->Get().Enabled : false;
  v.State = e->State;
  // Null for a plugin that is not a process plugin, so callers must check it. Of `Info`, only
  // `Enabled` is filled in.
  v.Vector = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin);
  return v;
}

void Manager::SetSearching(bool searching) {
  auto e = registry_->Get("vector");
  if (!e) return;
  if (auto rp = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin)) rp->SetSearching(searching);
}

std::vector<foundation::SearchItem> Manager::AggregateSearch(const Context& ctx, std::string_view query, int limit) {
  return AggregatePluginSearch(ctx, query, limit, *registry_, tasks_, options_.app, logger_.get());
}

}  // namespace pelora::plugin
