// The patrol: once per interval (watchdog.Interval, first after one interval) it looks at every
// process plugin in registration order. A loaded plugin is probed for readiness on its loopback
// health port ("/live", "/ready") and declared running when both answer; a running one is probed
// for liveness ("/health", else its health hook through the gate) and handed to the supervisor's
// restart after repeated failures; one in the error state gets a fresh restart attempt. Window
// plugins and plugins in cooldown are skipped. The patrol's verdicts and busy flags go into the
// vitals (vitals.h), where the gate and the search read them between probes.
//
// Safe for concurrent use. One patrol worker; restarts and unloads it starts run on the host's
// workers; its tables are locked only around their updates, never during a probe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"
#include "plugin/host_options.h"

namespace pelora::foundation {
class HttpClient;
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class Gate;
class HookManager;
class HostTasks;
class Lifecycle;
class Registry;
class RemotePlugin;
class Supervisor;
class Vitals;
struct PluginEntry;

class Patrol {
 public:
  Patrol(const HostOptions& options, Registry& registry, HookManager& hooks, HostTasks& tasks, Vitals& vitals,
         Supervisor& supervisor, Lifecycle& lifecycle, Gate& gate, std::shared_ptr<foundation::Logger> logger);
  // Stops the patrol.
  ~Patrol();
  Patrol(const Patrol&) = delete;
  Patrol& operator=(const Patrol&) = delete;

  // Starts the patrol worker unless it runs or the host is shutting down.
  void StartWatchdog();
  // Stops it and waits for its worker; nothing when it does not run.
  void StopWatchdog();
  // One cycle now, on the caller's thread.
  void RunPatrolCycle();
  // The patrol's last busy flag; without one, a live "/health" probe's; false when unregistered.
  bool IsPluginBusy(std::string_view key);
  // Readiness through the plugin's health hook, kept ping_cache long.
  bool IsPluginReady(std::string_view key);
  void ClearPingCache(std::string_view key);
  // The shutdown: the probe tables and the ping cache emptied (the busy flags stay).
  void ClearTables();

 private:
  struct HealthAnswer {
    bool healthy = false;
    bool busy = false;
  };
  void patrolLoop(Context ctx);
  void runReadinessProbe(const std::string& id, const PluginEntry& e);
  // The readiness probe's verdict for a plugin whose process is alive; `elapsed` since first seen loaded.
  void readinessAlive(const std::string& id, RemotePlugin* rp, Duration elapsed, MonoTime now);
  void readinessDead(const std::string& id, RemotePlugin* rp, Duration elapsed);
  void forgetReadiness(const std::string& id, bool warn_too);
  void runLivenessProbe(const std::string& id, const PluginEntry& e);
  // The liveness probe through the plugin's health hook, when it has no "/health" answer.
  void livenessByHook(const std::string& id, int limit);
  void runErrorRecovery(const std::string& id);
  void incrementLivenessFail(const std::string& id, int limit, const std::string& reason);
  void clearLivenessFail(const std::string& id);
  bool checkHTTPReady(int port, bool* live);
  std::optional<HealthAnswer> tryHTTPHealthCheck(const std::string& id, RemotePlugin& rp);

  const HostOptions& options_;
  Clock& clock_;
  Registry& registry_;
  HookManager& hooks_;
  HostTasks& tasks_;
  Vitals& vitals_;
  Supervisor& supervisor_;
  Lifecycle& lifecycle_;
  Gate& gate_;
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<foundation::HttpClient> probe_http_;  // probes: probe_timeout

  mutable pelora::SharedMutex patrol_mu_;
  std::map<std::string, MonoTime, std::less<>> loaded_since_ GUARDED_BY(patrol_mu_);
  std::map<std::string, int, std::less<>> readiness_fail_count_ GUARDED_BY(patrol_mu_);
  std::map<std::string, MonoTime, std::less<>> readiness_warn_last_ GUARDED_BY(patrol_mu_);
  std::map<std::string, int, std::less<>> liveness_fail_count_ GUARDED_BY(patrol_mu_);
  pelora::Mutex ping_cache_mu_;
  std::map<std::string, MonoTime, std::less<>> ping_cache_ GUARDED_BY(ping_cache_mu_);

  pelora::Mutex watchdog_mu_;
  std::optional<CancelFunc> patrol_cancel_ GUARDED_BY(watchdog_mu_);
  std::thread patrol_thread_ GUARDED_BY(watchdog_mu_);
};

}  // namespace pelora::plugin
