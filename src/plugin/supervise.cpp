/*
 * Gates calls to plugins and brings failed ones back up. Failed calls are counted per id; at the
 * threshold a circuit breaker trips, which unloads the plugin, sets its state to error and refuses
 * calls for a cooldown. Two restart paths share restart_mu_ and the restarting_ flags: the
 * patrol's, whose repeated failures end in the same breaker, and the one for exit code 2, which
 * works through a list of delays and then gives up. A manual reset raises an epoch that stops a
 * waiting crash restart. Draining and unloading run with restart_mu_ released, so state is checked
 * again afterwards.
 */
#include <ctime>
#include <exception>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/scope_exit.h"
#include "plugin/hook_manager.h"
#include "plugin/host_services.h"
#include "plugin/host_tasks.h"
#include "plugin/lifecycle.h"
#include "plugin/registry.h"
#include "plugin/supervisor.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

std::string ClockTime(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Looks up without inserting, unlike operator[], so it can run under a reader lock. A missing id
// reads as false, and flags are cleared by erasing them.
template <class Map>
bool Flag(const Map& m, std::string_view id) {
  auto it = m.find(id);
  return it != m.end() && it->second;
}

template <class Map>
int Count(const Map& m, std::string_view id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

Supervisor::Supervisor(const HostOptions& options, Registry& registry, HookManager& hooks, HostTasks& tasks,
                       HostServices& services, Lifecycle& lifecycle, std::shared_ptr<foundation::Logger> logger)
    : options_(options),
      clock_(tasks.clock()),
      registry_(registry),
      hooks_(hooks),
      tasks_(tasks),
      services_(services),
      lifecycle_(lifecycle),
      logger_(std::move(logger)) {}

// ---- call accounting and the breaker ----

bool Supervisor::IsInCooldown(std::string_view id) const {
  // With no breaker entries a call costs one atomic read and no lock. Expired entries still count,
  // as they stay until a reset or CancelAllTimers.
  if (breakers_.load(std::memory_order_acquire) == 0) return false;
  pelora::ReaderLock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end() || !it->second.state.IsBroken) return false;
  // Compared with the clock as well as IsBroken, so a late timer doesn't lengthen the cooldown.
  // The end is inclusive: exactly 300 s into a 300 s cooldown still gives true.
  return clock_.Now() - it->second.state.BrokenAt <= it->second.state.CooldownDuration;
}

std::optional<Duration> Supervisor::CooldownLeft(const std::string& id) const {
  pelora::ReaderLock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end() || !it->second.state.IsBroken) return std::nullopt;
  const Duration since = clock_.Now() - it->second.state.BrokenAt;
  if (since > it->second.state.CooldownDuration) return std::nullopt;
  // Cut to whole seconds: 12.9 s left gives 12. At the exact end the result is 0, not nullopt, in
  // step with IsInCooldown.
  return std::chrono::duration_cast<seconds>(it->second.state.CooldownDuration - since);
}

std::string Supervisor::CooldownMessage(const std::string& id) const {
  pelora::ReaderLock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end() || !it->second.state.IsBroken) return std::string(kReasonUnavailable);
  // Negative when the cooldown has passed but the timer hasn't yet cleared IsBroken;
  // CooldownReason turns that into 0.
  const Duration left = it->second.state.CooldownDuration - (clock_.Now() - it->second.state.BrokenAt);
  return CooldownReason(left);
}

std::optional<CircuitBreakerState> Supervisor::GetCircuitStatus(std::string_view key) const {
  const std::string id = registry_.ResolveKey(key);
  pelora::ReaderLock lk(restart_mu_);
  auto it = circuit_.find(id);
  if (it == circuit_.end()) return std::nullopt;
  return it->second.state;
}

int Supervisor::RestartCount(std::string_view id) const {
  pelora::ReaderLock lk(restart_mu_);
  return Count(restart_count_, id);
}

void Supervisor::ResetRestartCount(const std::string& id) {
  pelora::WriterLock lk(restart_mu_);
  restart_count_[id] = 0;
}

bool Supervisor::FreshAttemptAfterCooldown(const std::string& id) {
  pelora::WriterLock lk(restart_mu_);
  // An entry outlives its cooldown, so finding one means an earlier trip. IsBroken isn't tested,
  // so the caller must know that the cooldown is over. Zeroing the count restores the patrol's
  // full number of attempts and the base cooldown length.
  if (!circuit_.contains(id)) return false;
  restart_count_[id] = 0;
  return true;
}

int Supervisor::GetCallFailureCount(std::string_view id) const {
  pelora::ReaderLock lk(call_failure_mu_);
  return Count(call_failure_count_, id);
}

// The key is used without ResolveKey, so pass the plugin id, as ExecuteWithCircuitBreak does. With
// a threshold of 3, the first two failures only count; the third trips the breaker and returns the
// count to 0.
void Supervisor::RecordCallFailure(std::string_view key) {
  const std::string id(key);
  const int threshold = options_.watchdog.getPluginConfig(id).CallFailureThreshold;
  int n = 0;
  {
    pelora::WriterLock lk(call_failure_mu_);
    n = ++call_failure_count_[id];
    // failing_ is the number of ids with a non-zero count, so it moves only when a count leaves 0
    // or returns to it.
    if (n == 1) failing_.fetch_add(1, std::memory_order_release);
  }
  if (logger_) logger_->Warnf("[CircuitBreak] {} call failure recorded ({}/{})", id, n, threshold);
  if (n < threshold) return;
  {
    // call_failure_mu_ is released first, so the unload inside the trip doesn't hold up the
    // counting for other plugins.
    pelora::WriterLock lk(restart_mu_);
    triggerCircuitBreakLocked(id);
  }
  pelora::WriterLock lk(call_failure_mu_);
  int& count = call_failure_count_[id];
  // A success may have zeroed the count while no lock was held, lowering failing_ already; the
  // test keeps it from being lowered twice.
  if (count != 0) failing_.fetch_sub(1, std::memory_order_release);
  count = 0;
}

void Supervisor::RecordCallSuccess(std::string_view key) {
  // Successful calls pay one atomic read while no plugin has failures outstanding, then a reader
  // lock, and the writer lock only if this id has a count to clear.
  if (failing_.load(std::memory_order_acquire) == 0) return;
  {
    pelora::ReaderLock lk(call_failure_mu_);
    auto it = call_failure_count_.find(key);
    if (it == call_failure_count_.end() || it->second == 0) return;
  }
  int was = 0;
  {
    pelora::WriterLock lk(call_failure_mu_);
    auto it = call_failure_count_.find(key);
    if (it == call_failure_count_.end() || it->second == 0) return;
    was = it->second;
    it->second = 0;
    failing_.fetch_sub(1, std::memory_order_release);
  }
  if (logger_) logger_->Infof("[CircuitBreak] {} call success, failure count reset (was {})", key, was);
}

Result<std::string> Supervisor::ExecuteWithCircuitBreak(std::string_view key,
                                                        const std::function<Result<std::string>()>& call) {
  const std::string id = registry_.ResolveKey(key);
  // Refused calls return before the accounting, so they add no failures. The cooldown is tested
  // first because a trip also sets the error state, which would hide the more exact message.
  if (IsInCooldown(id)) return Fail("circuit broken: component is in cooldown period");
  if (registry_.StateOf(id) == PluginState::kError) return Fail("component unavailable: plugin state error");
  auto r = call();
  if (r) {
    RecordCallSuccess(id);
  } else {
    RecordCallFailure(id);
  }
  return r;
}

// Call with restart_mu_ held for writing. It is released in the middle and held again on return,
// so callers must not rely on guarded state read before the call.
void Supervisor::triggerCircuitBreakLocked(const std::string& id) {
  const WatchdogConfig cfg = options_.watchdog.getPluginConfig(id);
  const int n = Count(restart_count_, id);
  Duration cooldown = cfg.CooldownDuration;
  // Doubles the base once per counted restart failure: 300 s with n = 2 gives 1200 s, if the cap
  // allows. Stopping at the cap also keeps a large n from overflowing the duration.
  for (int i = 0; i < n && cooldown < options_.max_cooldown; ++i) cooldown *= 2;
  if (cooldown > options_.max_cooldown) cooldown = options_.max_cooldown;
  const WallTime now = clock_.Now();
  auto& b = circuit_[id];
  breakers_.store(circuit_.size(), std::memory_order_release);
  b.timer.Stop();
  b.timer = TimerHandle();
  b.state = CircuitBreakerState{true, now, cooldown, n};

  // The broken state stored above already turns calls away while the unload runs unlocked. Don't
  // use b from here on: a reset on another thread can erase the entry.
  restart_mu_.unlock();
  if (auto st = lifecycle_.UnloadKeepingItems(id); !st && logger_) {
    logger_->Warnf("[Patrol] {} process cleanup on circuit break failed: {}", id, st.error());
  }
  registry_.SetStateWithReason(id, PluginState::kError,
                               fmt::format("circuit broken after {} restart failures, cooldown until {}",
                                           cfg.MaxRestartAttempts, ClockTime(now + cooldown)));
  if (logger_) {
    logger_->Errorf("[Patrol] CIRCUIT BROKEN: {} (restarts={}, cooldown={})", id, cfg.MaxRestartAttempts,
                    format::FormatDuration(cooldown));
  }
  restart_mu_.lock();
  armCooldownTimer(id, now, cooldown);
}

// Needs restart_mu_ held. BrokenAt identifies a trip: if the entry was erased or tripped again
// while the lock was released, it no longer matches and no timer is set.
void Supervisor::armCooldownTimer(const std::string& id, WallTime broken_at, Duration cooldown) {
  auto it = circuit_.find(id);
  if (it == circuit_.end() || it->second.state.BrokenAt != broken_at || !it->second.state.IsBroken) return;  // reset meanwhile
  it->second.timer = tasks_.After(cooldown, [this, id, broken_at] {
    pelora::WriterLock tl(restart_mu_);
    auto cur = circuit_.find(id);
    // The same test on firing keeps the timer of an earlier trip from ending a later one.
    if (cur == circuit_.end() || !cur->second.state.IsBroken || cur->second.state.BrokenAt != broken_at) return;
    // Only the flag changes. The registry keeps its error state, so ExecuteWithCircuitBreak goes
    // on refusing calls until that state changes.
    cur->second.state.IsBroken = false;
    if (logger_) logger_->Infof("[Patrol] {} cooldown expired, manual re-enable allowed", id);
  });
}

void Supervisor::TripCircuit(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  pelora::WriterLock lk(restart_mu_);
  triggerCircuitBreakLocked(id);
}

void Supervisor::ResetCircuit(std::string_view key) { resetCircuit(registry_.ResolveKey(key), true); }

// A start made through automaticStart clears the breaker and the restart count but leaves the
// crash epoch alone. Otherwise a crash restart would cancel itself by succeeding, and its counter
// would fall back to 0 each time.
void Supervisor::OnStarted(const std::string& id) {
  bool crash_restart_start = false;
  {
    pelora::ReaderLock lk(restart_mu_);
    crash_restart_start = Flag(automatic_start_, id);
  }
  resetCircuit(id, !crash_restart_start);
}

void Supervisor::resetCircuit(const std::string& id, bool cancel_crash_restart) {
  // Outside the block below because it takes restart_mu_ itself.
  if (cancel_crash_restart) CancelCrashRestart(id);
  {
    pelora::WriterLock lk(restart_mu_);
    if (auto it = circuit_.find(id); it != circuit_.end()) {
      it->second.timer.Stop();
      circuit_.erase(it);
      breakers_.store(circuit_.size(), std::memory_order_release);
    }
    restart_count_.erase(id);
  }
  if (logger_) logger_->Infof("[Plugin] Circuit breaker manually reset for {}", id);
}

void Supervisor::CancelAllTimers() {
  int cancelled = 0;
  {
    pelora::WriterLock lk(restart_mu_);
    // A callback that still runs after this finds no entry and does nothing.
    for (auto& [id, b] : circuit_) {
      b.timer.Stop();
      ++cancelled;
    }
    circuit_.clear();
    breakers_.store(0, std::memory_order_release);
  }
  if (cancelled > 0 && logger_) logger_->Infof("[Patrol] Cancelled {} cooldown timers", cancelled);
  pelora::MutexLock lk(timers_mu_);
  for (auto& t : quiet_timers_) t.Stop();
  quiet_timers_.clear();
}

// ---- the patrol-driven restart ----

void Supervisor::TryHandlePluginFailure(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  {
    pelora::WriterLock lk(restart_mu_);
    // A crash restart sets restarting_ too, so the patrol keeps out while one is under way. Test
    // and set share one lock, so two patrol calls can't both go on.
    if (Flag(restarting_, id)) {
      if (logger_) logger_->Debugf("[Patrol] {} restart already in progress, skipping", id);
      return;
    }
    if (Flag(crash_exhausted_, id)) {
      if (logger_) logger_->Debugf("[Patrol] {} crash restarts exhausted, waiting for the user", id);
      return;
    }
    restarting_[id] = true;
  }
  // Covers the early returns as well; a flag left behind would block later patrol restarts of this
  // id.
  ScopeExit clear([&] {
    pelora::WriterLock lk(restart_mu_);
    restarting_.erase(id);
  });
  handlePluginFailure(id);
}

void Supervisor::handlePluginFailure(const std::string& id) {
  const WatchdogConfig cfg = options_.watchdog.getPluginConfig(id);
  const int limit = cfg.MaxRestartAttempts;
  int n = 0;
  {
    pelora::WriterLock lk(restart_mu_);
    if (auto it = circuit_.find(id); it != circuit_.end() && it->second.state.IsBroken) {
      if (logger_) logger_->Warnf("[Patrol] {} already in circuit break, skipping", id);
      return;
    }
    n = Count(restart_count_, id);
    // With a limit of 3, counts 0, 1 and 2 allow an attempt and 3 trips the breaker.
    if (n >= limit) {
      triggerCircuitBreakLocked(id);
      return;
    }
    if (logger_) {
      logger_->Warnf("[Patrol] {} attempting restart ({}/{})...", id, n + 1, limit);
      logger_->Infof("[Patrol] {} unregistering hooks to reject new requests before restart", id);
    }
  }
  // The lock is let go while the plugin drains, unloads and loads again.
  auto failed = [&](const char* what, const Error& err) {
    if (logger_) logger_->Errorf("[Patrol] {} {} failed: {}", id, what, err);
    pelora::WriterLock lk(restart_mu_);
    // Stored before the trip, which reads it for the cooldown: with a limit of 3, the third
    // failure stores 3 and the base is doubled three times, up to the cap.
    restart_count_[id] = n + 1;
    if (n + 1 >= limit) triggerCircuitBreakLocked(id);
  };

  // Hooks go first so that no new requests arrive; the drain wait then gives running ones time to
  // finish before the unload.
  hooks_.UnregisterPluginHooks(id);
  if (logger_) logger_->Infof("[Patrol] {} waiting {} for pending requests to drain", id, format::FormatDuration(options_.drain));
  // A shutdown during either wait ends the round without a reload and without counting a failure.
  if (!tasks_.WaitOrShutdown(options_.drain)) return;
  if (auto st = lifecycle_.UnloadKeepingItems(id); !st && logger_) logger_->Errorf("[Patrol] {} unload failed: {}", id, st.error());
  if (!tasks_.WaitOrShutdown(cfg.RestartDelay)) return;
  if (auto st = lifecycle_.LoadPlugin(id); !st) return failed("reload", st.error());
  if (auto st = automaticStart(id); !st) return failed("restart", st.error());
  if (logger_) logger_->Infof("[Patrol] {} restarted successfully", id);
  pelora::WriterLock lk(restart_mu_);
  restart_count_[id] = 0;
}

// ---- crash restarts ----

void Supervisor::CancelCrashRestart(std::string_view id) {
  pelora::WriterLock lk(restart_mu_);
  // A crash restart still waiting sees that the epoch differs from its own and stops. With the
  // count and the exhausted mark gone too, a later crash starts again at the first delay.
  ++crash_restart_epoch_[std::string(id)];
  crash_restart_count_[std::string(id)] = 0;
  crash_exhausted_.erase(std::string(id));
}

bool Supervisor::CrashRestartsExhausted(std::string_view id) const {
  pelora::ReaderLock lk(restart_mu_);
  return Flag(crash_exhausted_, id);
}

// The flag lasts as long as the start call, which is how OnStarted tells this start from a manual
// one.
Status Supervisor::automaticStart(const std::string& id) {
  {
    pelora::WriterLock lk(restart_mu_);
    automatic_start_[id] = true;
  }
  ScopeExit clear([&] {
    pelora::WriterLock lk(restart_mu_);
    automatic_start_.erase(id);
  });
  return lifecycle_.StartLoadedPlugin(id);
}

bool Supervisor::IsRestarting(std::string_view id) const {
  pelora::ReaderLock lk(restart_mu_);
  return Flag(restarting_, id);
}

uint64_t Supervisor::CrashRestartEpoch(std::string_view id) const {
  pelora::ReaderLock lk(restart_mu_);
  auto it = crash_restart_epoch_.find(id);
  return it == crash_restart_epoch_.end() ? 0 : it->second;
}

int Supervisor::CrashRestartCount(std::string_view id) const {
  pelora::ReaderLock lk(restart_mu_);
  return Count(crash_restart_count_, id);
}

bool Supervisor::crashEpochChanged(const std::string& id, uint64_t epoch) const { return CrashRestartEpoch(id) != epoch; }

void Supervisor::HandlePluginCrashExit(std::string_view key, int64_t exit_code) {
  if (exit_code != 2 || tasks_.ShuttingDown()) return;
  const std::string id(key);
  uint64_t epoch = 0;
  {
    pelora::WriterLock lk(restart_mu_);
    if (Flag(crash_restarting_, id)) {
      if (logger_) logger_->Debugf("[CrashRecovery] {} auto restart already in progress, skip", id);
      return;
    }
    if (auto it = circuit_.find(id); it != circuit_.end() && it->second.state.IsBroken) {
      if (logger_) logger_->Warnf("[CrashRecovery] {} is in circuit break, auto restart skipped", id);
      return;
    }
    // Set under the lock that tested them and before the task exists, so a second exit report
    // can't start a second loop. Reading the epoch here means a manual operation made before the
    // task runs cancels it too.
    crash_restarting_[id] = true;
    restarting_[id] = true;
    epoch = crash_restart_epoch_[id];
  }
  tasks_.Spawn([this, id, epoch] { runCrashRestart(id, epoch); });
}

// Loops until an attempt succeeds, the epoch changes, the delays run out or shutdown begins. The
// count is kept outside the loop, so a plugin that starts and soon crashes again moves on to the
// next delay.
void Supervisor::runCrashRestart(const std::string& id, uint64_t epoch) {
  ScopeExit clear([&] {
    pelora::WriterLock lk(restart_mu_);
    crash_restarting_.erase(id);
    restarting_.erase(id);
  });
  const int max = static_cast<int>(options_.crash_delays.size());
  try {
    while (!tasks_.ShuttingDown()) {
      int n = 0;
      bool cancelled = false;
      bool exhausted = false;
      {
        pelora::WriterLock lk(restart_mu_);
        if (crash_restart_epoch_[id] != epoch) {
          cancelled = true;
        } else {
          n = crash_restart_count_[id];
          exhausted = n >= max;
          // Attempts are counted before they are made. With three delays, n = 0, 1 and 2 use them
          // in turn and n = 3 is exhausted; the mark then keeps the patrol out until
          // CancelCrashRestart removes it.
          if (exhausted) crash_exhausted_[id] = true;
          else crash_restart_count_[id] = n + 1;
        }
      }
      if (cancelled) {
        if (logger_) logger_->Infof("[CrashRecovery] {} auto restart cancelled by manual operation", id);
        return;
      }
      if (exhausted) {
        registry_.SetStateWithReason(id, PluginState::kError, fmt::format("auto restart exhausted after {} fatal crashes", max));
        if (logger_) logger_->Errorf("[CrashRecovery] {} auto restart exhausted ({}/{}), manual restart required", id, n, max);
        services_.ReportCrashLoop(id);
        return;
      }
      const auto done = crashRestartAttempt(id, epoch, n, max);
      // nullopt means stopped by shutdown or a manual operation and true means started; only false
      // goes round again.
      if (!done || *done) return;
    }
    if (logger_) logger_->Infof("[CrashRecovery] {} auto restart aborted (shutting down)", id);
  } catch (const std::exception& e) {
    if (logger_) logger_->Errorf("[CrashRecovery] {} panic during auto restart: {}", id, e.what());
  }
}

std::optional<bool> Supervisor::crashRestartAttempt(const std::string& id, uint64_t epoch, int n, int max) {
  const Duration delay = options_.crash_delays[n];
  if (logger_) {
    logger_->Warnf("[CrashRecovery] {} fatal crash (exit code 2), restart {}/{} in {}", id, n + 1, max,
                   format::FormatDuration(delay));
  }
  // The epoch is compared after each wait, since a manual operation can happen meanwhile; going on
  // could unload a plugin just started by hand.
  if (!tasks_.WaitOrShutdown(delay) || crashEpochChanged(id, epoch)) return std::nullopt;
  if (auto st = lifecycle_.UnloadKeepingItems(id); !st && logger_) {
    logger_->Warnf("[CrashRecovery] {} unload before restart failed: {}", id, st.error());
  }
  const Duration restart_delay = options_.watchdog.getPluginConfig(id).RestartDelay;
  if (!tasks_.WaitOrShutdown(restart_delay) || crashEpochChanged(id, epoch)) return std::nullopt;
  if (auto st = lifecycle_.LoadPlugin(id); !st) {
    if (logger_) logger_->Errorf("[CrashRecovery] {} reload failed ({}/{}): {}", id, n + 1, max, st.error());
    return false;
  }
  Status st = automaticStart(id);
  if (!st) {
    if (logger_) logger_->Errorf("[CrashRecovery] {} restart failed ({}/{}): {}", id, n + 1, max, st.error());
    return false;
  }
  if (logger_) logger_->Infof("[CrashRecovery] {} restarted successfully ({}/{})", id, n + 1, max);
  {
    pelora::WriterLock lk(restart_mu_);
    // Clears the patrol's count only; the crash count stays until the plugin has run quietly for
    // quiet_period.
    restart_count_[id] = 0;
  }
  armCrashCounterReset(id, n + 1);
  return true;
}

void Supervisor::armCrashCounterReset(const std::string& id, int value) {
  auto timer = tasks_.After(options_.quiet_period, [this, id, value] {
    if (tasks_.ShuttingDown()) return;
    pelora::WriterLock lk(restart_mu_);
    // value is the crash count this start left behind. Another crash raises it, say from 2 to 3,
    // and a manual operation zeroes it; in both cases this timer belongs to an earlier run and
    // must not reset anything.
    if (crash_restart_count_[id] != value || Flag(crash_restarting_, id)) return;
    if (registry_.StateOf(id) != PluginState::kRunning) return;
    crash_restart_count_[id] = 0;
    if (logger_) {
      logger_->Infof("[CrashRecovery] {} stable for {}, crash counter reset", id, format::FormatDuration(options_.quiet_period));
    }
  });
  pelora::MutexLock lk(timers_mu_);
  quiet_timers_.push_back(std::move(timer));
}

}  // namespace pelora::plugin
