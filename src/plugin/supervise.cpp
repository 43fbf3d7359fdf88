// Supervision of the plugins: call accounting and the circuit breaker, the patrol-driven restart,
// crash restarts, and the host's shutdown.
#include <ctime>
#include <exception>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/scope_exit.h"
#include "plugin/manager.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

std::string ClockTime(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

template <class Map>
bool Flag(const Map& m, std::string_view id) {
  auto it = m.find(id);
  return it != m.end() && it->second;
}

}  // namespace

// ---- workers and timers ----

void Manager::spawnWorker(std::function<void()> fn) {
  std::lock_guard lk(workers_mu_);
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

void Manager::joinWorkers() {
  for (;;) {
    std::vector<Worker> batch;
    {
      std::lock_guard lk(workers_mu_);
      batch.swap(workers_);
    }
    if (batch.empty()) return;
    for (auto& w : batch) w.thread.join();
  }
}

TimerHandle Manager::afterFunc(Duration d, std::function<void()> fn) {
  return clock_.AfterFunc(d, [guard = timer_guard_, fn = std::move(fn)] {
    std::lock_guard lk(guard->mu);
    if (guard->alive) fn();
  });
}

bool Manager::waitOrShutdown(Duration d) {
  const MonoTime end = clock_.Monotonic() + d;
  for (;;) {
    if (shutting_down_.load()) return false;
    const Duration left = end - clock_.Monotonic();
    if (left <= Duration::zero()) return true;
    SleepFor(shutdown_ctx_, clock_, std::min(left, options_.wait_slice));
  }
}

// ---- call accounting and the breaker ----

bool Manager::IsInCooldown(std::string_view id) const {
  std::shared_lock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end() || !it->second.state.IsBroken) return false;
  return clock_.Now() - it->second.state.BrokenAt <= it->second.state.CooldownDuration;
}

std::optional<CircuitBreakerState> Manager::GetCircuitStatus(std::string_view key) const {
  const std::string id = registry_->ResolveKey(key);
  std::shared_lock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end()) return std::nullopt;
  return it->second.state;
}

int Manager::RestartCount(std::string_view id) const {
  std::shared_lock lk(restart_mu_);
  auto it = restart_count_.find(id);
  return it == restart_count_.end() ? 0 : it->second;
}

int Manager::GetCallFailureCount(std::string_view id) const {
  std::shared_lock lk(call_failure_mu_);
  auto it = call_failure_count_.find(id);
  return it == call_failure_count_.end() ? 0 : it->second;
}

std::optional<WallTime> Manager::LastHeartbeat(std::string_view id) const {
  std::shared_lock lk(heartbeat_mu_);
  auto it = last_heartbeat_.find(id);
  if (it == last_heartbeat_.end()) return std::nullopt;
  return WallTime(WallTime::duration(it->second->load(std::memory_order_relaxed)));
}

bool Manager::IsStarting(std::string_view id) const {
  std::shared_lock lk(startup_mu_);
  return startup_since_.contains(id);
}

void Manager::RecordCallFailure(std::string_view key) {
  const std::string id(key);
  const int threshold = options_.watchdog.getPluginConfig(id).CallFailureThreshold;
  int n = 0;
  {
    std::unique_lock lk(call_failure_mu_);
    n = ++call_failure_count_[id];
  }
  if (logger_) logger_->Warnf("[CircuitBreak] {} call failure recorded ({}/{})", id, n, threshold);
  if (n < threshold) return;
  {
    std::unique_lock lk(restart_mu_);
    triggerCircuitBreakLocked(lk, id);
  }
  std::unique_lock lk(call_failure_mu_);
  call_failure_count_[id] = 0;
}

void Manager::RecordCallSuccess(std::string_view key) {
  {
    std::shared_lock lk(call_failure_mu_);
    auto it = call_failure_count_.find(key);
    if (it == call_failure_count_.end() || it->second == 0) return;
  }
  int was = 0;
  {
    std::unique_lock lk(call_failure_mu_);
    auto it = call_failure_count_.find(key);
    if (it == call_failure_count_.end() || it->second == 0) return;
    was = it->second;
    it->second = 0;
  }
  if (logger_) logger_->Infof("[CircuitBreak] {} call success, failure count reset (was {})", key, was);
}

Result<std::string> Manager::ExecuteWithCircuitBreak(std::string_view key, const std::function<Result<std::string>()>& call) {
  const std::string id = registry_->ResolveKey(key);
  if (IsInCooldown(id)) return Fail("circuit broken: component is in cooldown period");
  if (registry_->StateOf(id) == PluginState::kError) return Fail("component unavailable: plugin state error");
  auto r = call();
  if (r) {
    RecordCallSuccess(id);
  } else {
    RecordCallFailure(id);
  }
  return r;
}

void Manager::triggerCircuitBreakLocked(std::unique_lock<std::shared_mutex>& lk, const std::string& id) {
  const WatchdogConfig cfg = options_.watchdog.getPluginConfig(id);
  const int n = [&] {
    auto it = restart_count_.find(id);
    return it == restart_count_.end() ? 0 : it->second;
  }();
  Duration cooldown = cfg.CooldownDuration;
  for (int i = 0; i < n && cooldown < options_.max_cooldown; ++i) cooldown *= 2;
  if (cooldown > options_.max_cooldown) cooldown = options_.max_cooldown;
  const WallTime now = clock_.Now();
  auto& b = circuit_[id];
  b.timer.Stop();
  b.timer = TimerHandle();
  b.state = CircuitBreakerState{true, now, cooldown, n};

  lk.unlock();
  if (auto st = UnloadPlugin(id); !st && logger_) {
    logger_->Warnf("[Patrol] {} process cleanup on circuit break failed: {}", id, st.error());
  }
  registry_->SetStateWithReason(id, PluginState::kError,
                                fmt::format("circuit broken after {} restart failures, cooldown until {}",
                                            cfg.MaxRestartAttempts, ClockTime(now + cooldown)));
  if (logger_) {
    logger_->Errorf("[Patrol] CIRCUIT BROKEN: {} (restarts={}, cooldown={})", id, cfg.MaxRestartAttempts,
                    format::FormatDuration(cooldown));
  }
  lk.lock();
  auto it = circuit_.find(id);
  if (it == circuit_.end() || it->second.state.BrokenAt != now || !it->second.state.IsBroken) return;  // reset meanwhile
  it->second.timer = afterFunc(cooldown, [this, id, now] {
    std::unique_lock tl(restart_mu_);
    auto cur = circuit_.find(id);
    if (cur == circuit_.end() || !cur->second.state.IsBroken || cur->second.state.BrokenAt != now) return;
    cur->second.state.IsBroken = false;
    if (logger_) logger_->Infof("[Patrol] {} cooldown expired, manual re-enable allowed", id);
  });
}

void Manager::TripCircuit(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  std::unique_lock lk(restart_mu_);
  triggerCircuitBreakLocked(lk, id);
}

void Manager::ResetCircuit(std::string_view key) { resetCircuit(registry_->ResolveKey(key), true); }

void Manager::resetCircuit(const std::string& id, bool cancel_crash_restart) {
  if (cancel_crash_restart) CancelCrashRestart(id);
  {
    std::unique_lock lk(restart_mu_);
    if (auto it = circuit_.find(id); it != circuit_.end()) {
      it->second.timer.Stop();
      circuit_.erase(it);
    }
    restart_count_.erase(id);
  }
  if (logger_) logger_->Infof("[Plugin] Circuit breaker manually reset for {}", id);
}

void Manager::cancelAllCooldowns() {
  int cancelled = 0;
  {
    std::unique_lock lk(restart_mu_);
    for (auto& [id, b] : circuit_) {
      b.timer.Stop();
      ++cancelled;
    }
    circuit_.clear();
  }
  if (cancelled > 0 && logger_) logger_->Infof("[Patrol] Cancelled {} cooldown timers", cancelled);
}

void Manager::TryHandlePluginFailure(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  {
    std::unique_lock lk(restart_mu_);
    if (Flag(restarting_, id)) {
      if (logger_) logger_->Debugf("[Patrol] {} restart already in progress, skipping", id);
      return;
    }
    restarting_[id] = true;
  }
  ScopeExit clear([&] {
    std::unique_lock lk(restart_mu_);
    restarting_.erase(id);
  });
  handlePluginFailure(id);
}

void Manager::handlePluginFailure(const std::string& id) {
  const WatchdogConfig cfg = options_.watchdog.getPluginConfig(id);
  const int limit = cfg.MaxRestartAttempts;
  std::unique_lock lk(restart_mu_);
  if (auto it = circuit_.find(id); it != circuit_.end() && it->second.state.IsBroken) {
    if (logger_) logger_->Warnf("[Patrol] {} already in circuit break, skipping", id);
    return;
  }
  const int n = [&] {
    auto it = restart_count_.find(id);
    return it == restart_count_.end() ? 0 : it->second;
  }();
  if (n >= limit) {
    triggerCircuitBreakLocked(lk, id);
    return;
  }
  if (logger_) {
    logger_->Warnf("[Patrol] {} attempting restart ({}/{})...", id, n + 1, limit);
    logger_->Infof("[Patrol] {} unregistering hooks to reject new requests before restart", id);
  }
  lk.unlock();
  auto failed = [&](const char* what, const Error& err) {
    if (logger_) logger_->Errorf("[Patrol] {} {} failed: {}", id, what, err);
    lk.lock();
    restart_count_[id] = n + 1;
    if (n + 1 >= limit) triggerCircuitBreakLocked(lk, id);
  };

  hooks_->UnregisterPluginHooks(id);
  if (logger_) logger_->Infof("[Patrol] {} waiting {} for pending requests to drain", id, format::FormatDuration(options_.drain));
  if (!waitOrShutdown(options_.drain)) return;
  if (auto st = UnloadPlugin(id); !st && logger_) logger_->Errorf("[Patrol] {} unload failed: {}", id, st.error());
  if (!waitOrShutdown(cfg.RestartDelay)) return;
  if (auto st = LoadPlugin(id); !st) return failed("reload", st.error());
  if (auto st = StartLoadedPlugin(id); !st) return failed("restart", st.error());
  if (logger_) logger_->Infof("[Patrol] {} restarted successfully", id);
  lk.lock();
  restart_count_[id] = 0;
}

// ---- crash restarts ----

void Manager::CancelCrashRestart(std::string_view id) {
  std::unique_lock lk(restart_mu_);
  ++crash_restart_epoch_[std::string(id)];
  crash_restart_count_[std::string(id)] = 0;
}

bool Manager::IsRestarting(std::string_view id) const {
  std::shared_lock lk(restart_mu_);
  return Flag(restarting_, id);
}

uint64_t Manager::CrashRestartEpoch(std::string_view id) const {
  std::shared_lock lk(restart_mu_);
  auto it = crash_restart_epoch_.find(id);
  return it == crash_restart_epoch_.end() ? 0 : it->second;
}

int Manager::CrashRestartCount(std::string_view id) const {
  std::shared_lock lk(restart_mu_);
  auto it = crash_restart_count_.find(id);
  return it == crash_restart_count_.end() ? 0 : it->second;
}

bool Manager::crashEpochChanged(const std::string& id, uint64_t epoch) const { return CrashRestartEpoch(id) != epoch; }

void Manager::HandlePluginCrashExit(std::string_view key, int64_t exit_code) {
  if (exit_code != 2 || shutting_down_.load()) return;
  const std::string id(key);
  uint64_t epoch = 0;
  {
    std::unique_lock lk(restart_mu_);
    if (Flag(crash_restarting_, id)) {
      if (logger_) logger_->Debugf("[CrashRecovery] {} auto restart already in progress, skip", id);
      return;
    }
    if (auto it = circuit_.find(id); it != circuit_.end() && it->second.state.IsBroken) {
      if (logger_) logger_->Warnf("[CrashRecovery] {} is in circuit break, auto restart skipped", id);
      return;
    }
    crash_restarting_[id] = true;
    restarting_[id] = true;
    epoch = crash_restart_epoch_[id];
  }
  spawnWorker([this, id, epoch] { runCrashRestart(id, epoch); });
}

void Manager::runCrashRestart(const std::string& id, uint64_t epoch) {
  ScopeExit clear([&] {
    std::unique_lock lk(restart_mu_);
    crash_restarting_.erase(id);
    restarting_.erase(id);
  });
  const int max = static_cast<int>(options_.crash_delays.size());
  const Duration restart_delay = options_.watchdog.getPluginConfig(id).RestartDelay;
  try {
    while (!shutting_down_.load()) {
      int n = 0;
      {
        std::unique_lock lk(restart_mu_);
        if (crash_restart_epoch_[id] != epoch) {
          lk.unlock();
          if (logger_) logger_->Infof("[CrashRecovery] {} auto restart cancelled by manual operation", id);
          return;
        }
        n = crash_restart_count_[id];
        if (n >= max) {
          lk.unlock();
          registry_->SetStateWithReason(id, PluginState::kError, fmt::format("auto restart exhausted after {} fatal crashes", max));
          if (logger_) logger_->Errorf("[CrashRecovery] {} auto restart exhausted ({}/{}), manual restart required", id, n, max);
          if (crash_reporter_) crash_reporter_(id);
          return;
        }
        crash_restart_count_[id] = n + 1;
      }
      const Duration delay = options_.crash_delays[n];
      if (logger_) {
        logger_->Warnf("[CrashRecovery] {} fatal crash (exit code 2), restart {}/{} in {}", id, n + 1, max,
                       format::FormatDuration(delay));
      }
      if (!waitOrShutdown(delay) || crashEpochChanged(id, epoch)) return;
      if (auto st = UnloadPlugin(id); !st && logger_) {
        logger_->Warnf("[CrashRecovery] {} unload before restart failed: {}", id, st.error());
      }
      if (!waitOrShutdown(restart_delay) || crashEpochChanged(id, epoch)) return;
      if (auto st = LoadPlugin(id); !st) {
        if (logger_) logger_->Errorf("[CrashRecovery] {} reload failed ({}/{}): {}", id, n + 1, max, st.error());
        continue;
      }
      {
        std::unique_lock lk(restart_mu_);
        crash_restart_starting_[id] = true;
      }
      Status st = StartLoadedPlugin(id);
      {
        std::unique_lock lk(restart_mu_);
        crash_restart_starting_.erase(id);
      }
      if (!st) {
        if (logger_) logger_->Errorf("[CrashRecovery] {} restart failed ({}/{}): {}", id, n + 1, max, st.error());
        continue;
      }
      if (logger_) logger_->Infof("[CrashRecovery] {} restarted successfully ({}/{})", id, n + 1, max);
      {
        std::unique_lock lk(restart_mu_);
        restart_count_[id] = 0;
      }
      armCrashCounterReset(id, n + 1);
      return;
    }
    if (logger_) logger_->Infof("[CrashRecovery] {} auto restart aborted (shutting down)", id);
  } catch (const std::exception& e) {
    if (logger_) logger_->Errorf("[CrashRecovery] {} panic during auto restart: {}", id, e.what());
  }
}

void Manager::armCrashCounterReset(const std::string& id, int value) {
  auto timer = afterFunc(options_.quiet_period, [this, id, value] {
    if (shutting_down_.load()) return;
    std::unique_lock lk(restart_mu_);
    if (crash_restart_count_[id] != value || Flag(crash_restarting_, id)) return;
    if (registry_->StateOf(id) != PluginState::kRunning) return;
    crash_restart_count_[id] = 0;
    if (logger_) {
      logger_->Infof("[CrashRecovery] {} stable for {}, crash counter reset", id, format::FormatDuration(options_.quiet_period));
    }
  });
  std::lock_guard lk(timers_mu_);
  quiet_timers_.push_back(std::move(timer));
}

// ---- shutdown ----

void Manager::Shutdown() {
  if (shutting_down_.exchange(true)) return;
  end_waits_();
  if (logger_) logger_->Infof("[Plugin] Shutting down plugin manager...");

  if (logger_) logger_->Infof("[Plugin] Step 1/5: Stopping patrol...");
  StopWatchdog();
  if (logger_) logger_->Infof("[Plugin] Step 1/5: Patrol stopped");

  if (logger_) logger_->Infof("[Plugin] Step 2/5: Closing parent RPC server...");
  if (auto server = GetParentRPCServer()) {
    server->Close();
    if (logger_) logger_->Infof("[Plugin] Step 2/5: Parent RPC server closed");
  } else if (logger_) {
    logger_->Infof("[Plugin] Step 2/5: Parent RPC server is nil, skipping");
  }

  if (logger_) logger_->Infof("[Plugin] Step 3/5: Cancelling all cooldown timers...");
  cancelAllCooldowns();
  {
    std::lock_guard lk(timers_mu_);
    for (auto& t : quiet_timers_) t.Stop();
    quiet_timers_.clear();
  }
  if (logger_) logger_->Infof("[Plugin] Step 3/5: All cooldown timers cancelled");

  {
    std::lock_guard lk(ping_cache_mu_);
    ping_cache_.clear();
  }
  {
    std::unique_lock lk(patrol_mu_);
    loaded_since_.clear();
    readiness_fail_count_.clear();
    liveness_fail_count_.clear();
    patrol_health_.clear();
    readiness_warn_last_.clear();
  }
  // Restart workers end within one wait slice, or when the load or start they are inside returns
  // (bounded by the plugin's budgets); none may start a plugin after the unloads below.
  joinWorkers();

  const auto all = registry_->ListAll();
  if (logger_) logger_->Infof("[Plugin] Step 4/5: Unloading {} plugins...", all.size());
  for (const auto& e : all) {
    if (e.State != PluginState::kLoaded && e.State != PluginState::kRunning) continue;
    const std::string id = e.Plugin->ID();
    if (logger_) logger_->Infof("[Plugin] Unloading plugin: {} (state: {})", id, search::PluginStateString(e.State));
    if (auto st = UnloadPlugin(id); !st && logger_) logger_->Errorf("[Plugin] Failed to unload plugin {}: {}", id, st.error());
  }
  for (const auto& e : registry_->ListAll()) {
    if (!e.Ctx) continue;
    closeContext(e.Ctx);
    registry_->SetContext(e.Plugin->ID(), nullptr);
  }
  if (logger_) {
    logger_->Infof("[Plugin] Step 5/5: All {} plugins unloaded", all.size());
    logger_->Infof("[Plugin] Plugin manager shutdown completed");
  }
}

}  // namespace pelora::plugin
