// The supervision of plugins: the accounting of failed calls and the circuit breaker, the
// patrol-driven restart, and the automatic restart of a process plugin after a fatal crash (exit
// code 2) with its crash count, quiet-period reset and the crash reporter once restarts run out.
// What it decides from names and settings alone is in supervision.h; the probes that start a
// patrol-driven restart are the patrol's (patrol.h).
//
// Every restart and trip runs through the lifecycle (lifecycle.h) and so takes the plugin's
// lifecycle lock; a manual operation there cancels a pending crash restart through
// CancelCrashRestart. One lock guards the restart counts, breaker states, restart flags and
// crash-restart tables; it is never held while a plugin is called, waited for, loaded, started or
// unloaded. Another guards the call-failure counts; the two are never held together.
//
// Safe for concurrent use. Restarts run on workers of the host's tasks (host_tasks.h).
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

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/host_options.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HookManager;
class HostServices;
class HostTasks;
class Lifecycle;
class Registry;

// The state of one plugin's circuit breaker, present from its trip until it is reset.
struct CircuitBreakerState {
  bool IsBroken = false;          // true during the cooldown; cleared when the cooldown runs out
  WallTime BrokenAt{};            // time of the trip
  Duration CooldownDuration{};    // length of this cooldown
  int TotalRestarts = 0;          // failed restart attempts counted at the trip
};

class Supervisor {
 public:
  // Holds every argument by reference; the lifecycle may still be under construction (it is only
  // called once a plugin fails or crashes).
  Supervisor(const HostOptions& options, Registry& registry, HookManager& hooks, HostTasks& tasks,
             HostServices& services, Lifecycle& lifecycle, std::shared_ptr<foundation::Logger> logger);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // ---- the breaker ----
  // True while the breaker is broken and its cooldown has not run out.
  bool IsInCooldown(std::string_view id) const;
  // The cooldown left (whole seconds, cut down) while IsInCooldown; nullopt otherwise.
  std::optional<Duration> CooldownLeft(const std::string& id) const;
  // The reason a refusal gives in cooldown: the remaining seconds, or the generic text.
  std::string CooldownMessage(const std::string& id) const;
  std::optional<CircuitBreakerState> GetCircuitStatus(std::string_view key) const;
  int RestartCount(std::string_view id) const;
  void ResetRestartCount(const std::string& id);
  // When a breaker state remains (its cooldown ran out), a fresh series of restart attempts: the
  // restart count is cleared. True when it was.
  bool FreshAttemptAfterCooldown(const std::string& id);
  int GetCallFailureCount(std::string_view id) const;
  // Three failures in a row (CallFailureThreshold) trip the breaker; a success clears the count.
  void RecordCallFailure(std::string_view id);
  void RecordCallSuccess(std::string_view id);
  // Refused in cooldown ("circuit broken: component is in cooldown period") or in the error state
  // ("component unavailable: plugin state error"); otherwise its failure or success is counted.
  Result<std::string> ExecuteWithCircuitBreak(std::string_view key, const std::function<Result<std::string>()>& call);
  // Trips the breaker now: the plugin is unloaded and put into the error state, and calls are
  // refused for the cooldown (base × 2^restart count, at most max_cooldown).
  void TripCircuit(std::string_view key);
  // Closes the breaker: cancels a pending crash restart and the cooldown timer, forgets the state
  // and the restart count.
  void ResetCircuit(std::string_view key);
  // After a successful start: the breaker closed as ResetCircuit does, except that a start the host
  // made on its own (a crash restart or a patrol-driven restart) keeps the crash count and epoch:
  // only the user's operations forgive crashes, or a plugin that crashes at every start would be
  // restarted for ever.
  void OnStarted(const std::string& id);
  // The shutdown: every cooldown timer and quiet-period timer stopped, every breaker state gone.
  void CancelAllTimers();

  // ---- restarts ----
  // The patrol-driven restart, run on the caller's thread: drop hooks, drain, unload, pause, load,
  // start; a failure counts against MaxRestartAttempts and trips the breaker at the limit. Skipped
  // while another restart of the plugin runs or its breaker is broken.
  void TryHandlePluginFailure(std::string_view key);
  // The crash callback of process plugins: exit code 2 starts one restart worker per plugin (after
  // the configured delays; at most as many restarts as delays without a quiet period between,
  // then the error state and the crash reporter). Other codes, a shutdown, a running worker or a
  // broken breaker: ignored.
  void HandlePluginCrashExit(std::string_view key, int64_t exit_code);
  // Raises the plugin's crash-restart epoch (a pending restart then ends) and clears its crash count
  // and the exhausted mark.
  void CancelCrashRestart(std::string_view id);
  uint64_t CrashRestartEpoch(std::string_view id) const;
  int CrashRestartCount(std::string_view id) const;
  // A patrol-driven or crash restart of the plugin is running.
  bool IsRestarting(std::string_view id) const;
  // The crash restarts ran out; nothing restarts the plugin on its own until the user acts on it
  // (CancelCrashRestart).
  bool CrashRestartsExhausted(std::string_view id) const;

 private:
  // The caller holds restart_mu_ (released around the unload).
  void triggerCircuitBreakLocked(const std::string& id) REQUIRES(restart_mu_);
  void armCooldownTimer(const std::string& id, WallTime broken_at, Duration cooldown) REQUIRES(restart_mu_);
  void handlePluginFailure(const std::string& id);
  void resetCircuit(const std::string& id, bool cancel_crash_restart);
  void runCrashRestart(const std::string& id, uint64_t epoch);
  // StartLoadedPlugin marked as the host's own start (see OnStarted).
  Status automaticStart(const std::string& id);
  // One attempt of a crash restart after its delay: unload, pause, load, start. True when the
  // plugin runs again; false to try again; nullopt when the worker must end quietly.
  std::optional<bool> crashRestartAttempt(const std::string& id, uint64_t epoch, int n, int max);
  void armCrashCounterReset(const std::string& id, int value);
  bool crashEpochChanged(const std::string& id, uint64_t epoch) const;

  const HostOptions& options_;
  Clock& clock_;
  Registry& registry_;
  HookManager& hooks_;
  HostTasks& tasks_;
  HostServices& services_;
  Lifecycle& lifecycle_;
  std::shared_ptr<foundation::Logger> logger_;

  mutable pelora::SharedMutex restart_mu_;
  std::map<std::string, int, std::less<>> restart_count_ GUARDED_BY(restart_mu_);
  struct Breaker {
    CircuitBreakerState state;
    TimerHandle timer;  // the cooldown timer
  };
  std::map<std::string, Breaker, std::less<>> circuit_ GUARDED_BY(restart_mu_);
  std::map<std::string, bool, std::less<>> restarting_ GUARDED_BY(restart_mu_);
  std::map<std::string, uint64_t, std::less<>> crash_restart_epoch_ GUARDED_BY(restart_mu_);
  std::map<std::string, int, std::less<>> crash_restart_count_ GUARDED_BY(restart_mu_);
  std::map<std::string, bool, std::less<>> crash_restarting_ GUARDED_BY(restart_mu_);
  // Set by a crash or patrol-driven restart around its own start, whose circuit reset must keep the
  // crash count.
  std::map<std::string, bool, std::less<>> automatic_start_ GUARDED_BY(restart_mu_);
  std::map<std::string, bool, std::less<>> crash_exhausted_ GUARDED_BY(restart_mu_);
  // circuit_.size(), stored under restart_mu_ after each change: with no breaker state at all (the
  // usual case) a gated call's cooldown check takes no lock.
  std::atomic<size_t> breakers_{0};

  mutable pelora::SharedMutex call_failure_mu_;
  std::map<std::string, int, std::less<>> call_failure_count_ GUARDED_BY(call_failure_mu_);
  // How many counts in call_failure_count_ are not zero, changed under call_failure_mu_: a success
  // with nothing to clear (the usual case) takes no lock.
  std::atomic<int> failing_{0};

  pelora::Mutex timers_mu_;
  std::vector<TimerHandle> quiet_timers_ GUARDED_BY(timers_mu_);
};

}  // namespace pelora::plugin
