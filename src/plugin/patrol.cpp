/*
 * Probes the registered plugins on a timer and reacts to what it finds. StartWatchdog runs
 * patrolLoop on one thread, and each cycle picks an action by the row's state: loaded plugins are
 * probed for readiness and become running or error, running ones are probed for liveness and
 * handed to the supervisor after enough failures, and those in error get a recovery attempt.
 * Unloads and restarts are spawned as tasks so the cycle goes on. patrol_mu_ guards the counters
 * and times, ping_cache_mu_ the cache behind IsPluginReady; neither is held while a probe runs.
 */
#include "plugin/patrol.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "plugin/gate.h"
#include "plugin/hook_manager.h"
#include "plugin/host_tasks.h"
#include "plugin/lifecycle.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "plugin/supervisor.h"
#include "plugin/vitals.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

// A span shown to the nearest whole second.
std::string Secs(Duration d) {
  // Rounds rather than truncates: 89.6 s is shown as 90 s, 89.4 s as 89 s.
  const auto s = std::llround(std::chrono::duration<double>(d).count());
  return format::FormatDuration(seconds(s));
}

std::string YesNo(bool b) { return b ? "true" : "false"; }

// Dead-process probes counted by readinessDead before the plugin is marked as error.
constexpr int kDeadProbes = 3;

}  // namespace

// The collaborators are kept by reference and must outlive the patrol, its thread and the tasks it
// spawns. The clock is the one of HostTasks, so patrol times and task times share a source.
Patrol::Patrol(const HostOptions& options, Registry& registry, HookManager& hooks, HostTasks& tasks, Vitals& vitals,
               Supervisor& supervisor, Lifecycle& lifecycle, Gate& gate, std::shared_ptr<foundation::Logger> logger)
    : options_(options),
      clock_(tasks.clock()),
      registry_(registry),
      hooks_(hooks),
      tasks_(tasks),
      vitals_(vitals),
      supervisor_(supervisor),
      lifecycle_(lifecycle),
      gate_(gate),
      logger_(std::move(logger)),
      probe_http_(std::make_unique<foundation::HttpClient>(foundation::HttpClientOptions{.timeout = options.probe_timeout})) {}

// The patrol thread uses this object, so it has to be joined before the members go away.
Patrol::~Patrol() { StopWatchdog(); }

// A set patrol_cancel_ means a patrol is running, which makes a second call do nothing.
// StopWatchdog resets it, so the patrol can be started again unless the host is shutting down.
void Patrol::StartWatchdog() {
  pelora::MutexLock lk(watchdog_mu_);
  if (patrol_cancel_ || tasks_.ShuttingDown()) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  patrol_cancel_ = cancel;
  patrol_thread_ = std::thread([this, ctx = ctx] { patrolLoop(ctx); });
  if (logger_) {
    logger_->Debugf("[Patrol] Unified plugin patrol started (readiness + liveness probes, interval={})",
                    format::FormatDuration(options_.watchdog.Interval));
  }
}

void Patrol::StopWatchdog() {
  pelora::MutexLock lk(watchdog_mu_);
  if (!patrol_cancel_) return;
  (*patrol_cancel_)();
  // Must follow the cancel, or the loop would have no reason to end. The join waits for a cycle in
  // progress and happens under watchdog_mu_, so neither StartWatchdog nor StopWatchdog may be
  // called from the patrol thread.
  if (patrol_thread_.joinable()) patrol_thread_.join();
  patrol_cancel_.reset();
  if (logger_) logger_->Infof("[Patrol] Unified plugin patrol stopped");
}

// Waits before each cycle, so no probe runs at the moment of starting; a cancelled context makes
// Wait return false and ends the thread.
void Patrol::patrolLoop(Context ctx) {
  Ticker ticker(clock_, options_.watchdog.Interval);
  while (ticker.Wait(ctx)) RunPatrolCycle();
}

// Probes run one after the other on the calling thread, so a slow plugin delays those after it by
// up to its probe timeouts. The state used is the one in the listed row, even if it changes during
// the cycle.
void Patrol::RunPatrolCycle() {
  for (const auto& e : registry_.ListAll()) {
    // Checked per plugin, so a shutdown is noticed between two probes and not only at the next
    // cycle.
    if (tasks_.ShuttingDown()) return;
    // Plugins with this UI mode get neither probes nor automatic recovery from the patrol.
    if (e.Info && e.Info->Get().UIMode == "window") continue;
    const std::string id = e.Plugin->ID();
    if (supervisor_.IsInCooldown(id)) continue;
    switch (e.State) {
      case PluginState::kLoaded:
        runReadinessProbe(id, e);
        break;
      case PluginState::kRunning:
        runLivenessProbe(id, e);
        break;
      case PluginState::kError:
        runErrorRecovery(id);
        break;
      default:
        break;
    }
  }
}

// Drops what the patrol remembers, so each plugin starts again with a new grace period and zero
// failures. The two locks are taken one after the other, never nested.
void Patrol::ClearTables() {
  {
    pelora::MutexLock lk(ping_cache_mu_);
    ping_cache_.clear();
  }
  {
    pelora::WriterLock lk(patrol_mu_);
    loaded_since_.clear();
    readiness_fail_count_.clear();
    liveness_fail_count_.clear();
    readiness_warn_last_.clear();
  }
  vitals_.ClearHealth();
}

// ---- readiness of loaded plugins ----

bool Patrol::checkHTTPReady(int port, bool* live) {
  *live = false;
  if (port <= 0) return false;
  auto get = [&](const char* path) {
    foundation::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto r = probe_http_->Fetch(req, 64 * 1024);
    // Only status 200 passes; any other answer, even another 2xx, counts as a failure like no
    // answer at all.
    return r && r->status == 200;
  };
  *live = get("/live");
  // /ready is asked only after /live passed, so a dead endpoint costs one request. A false result
  // with *live true means the server is up but not ready yet.
  return *live && get("/ready");
}

// Erasing loaded_since_ restarts the grace period at the next readiness probe. With warn_too false
// the time of the last warning stays, so the throttle in readinessAlive still holds if the plugin
// is loaded again.
void Patrol::forgetReadiness(const std::string& id, bool warn_too) {
  pelora::WriterLock lk(patrol_mu_);
  loaded_since_.erase(id);
  readiness_fail_count_.erase(id);
  if (warn_too) readiness_warn_last_.erase(id);
}

// Sorts a loaded plugin into one of three cases: dead beyond the grace period, which is unloaded
// here; alive, which goes to readinessAlive; and dead within the grace period, which goes to
// readinessDead.
void Patrol::runReadinessProbe(const std::string& id, const PluginEntry& e) {
  const MonoTime now = clock_.Monotonic();
  Duration elapsed{};
  {
    pelora::WriterLock lk(patrol_mu_);
    // try_emplace keeps the first time seen, so the span counts from the first readiness probe and
    // not from the load itself. A plugin first probed at 10 s and again at 40 s has an elapsed
    // time of 30 s.
    auto [it, inserted] = loaded_since_.try_emplace(id, now);
    elapsed = now - it->second;
  }
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e.Plugin);
  // Dead means a RemotePlugin whose running flag is set while IsRunning says no. A plugin without
  // a process, or one whose flag is not set, counts as alive and so is not unloaded by the
  // timeout.
  const bool alive = !rp || !rp->IsRunningFlag() || rp->IsRunning();
  const Duration grace = options_.readiness_grace;
  if (elapsed > grace && !alive) {
    if (logger_) {
      logger_->Errorf("[Patrol/Readiness] {}: loaded timeout ({}) with dead process, auto-unloading zombie plugin", id,
                      format::FormatDuration(grace));
    }
    forgetReadiness(id, true);
    // Set before the task is spawned, so a cycle that lists the plugin before the unload is done
    // no longer sees it as loaded.
    registry_.SetStateWithReason(id, PluginState::kError, "startup timeout after " + format::FormatDuration(grace));
    tasks_.Spawn([this, id] {
      if (auto st = lifecycle_.UnloadKeepingItems(id); !st && logger_) {
        logger_->Errorf("[Patrol/Readiness] {}: unload failed: {}", id, st.error());
      }
    });
    return;
  }
  if (alive) return readinessAlive(id, rp.get(), elapsed, now);
  readinessDead(id, rp.get(), elapsed);
}

// Promotes the plugin to running once both HTTP checks pass; otherwise it stays loaded, however
// long that takes, and only the log level changes after the grace period. Without a RemotePlugin
// there is no port to ask, so this path never promotes it.
void Patrol::readinessAlive(const std::string& id, RemotePlugin* rp, Duration elapsed, MonoTime now) {
  const Duration grace = options_.readiness_grace;
  bool live = false;
  if (rp && checkHTTPReady(rp->GetHealthPort(), &live)) {
    forgetReadiness(id, true);
    vitals_.SetHealthyBusy(id, true, false);
    registry_.SetState(id, PluginState::kRunning);
    vitals_.Beat(id);
    if (logger_) logger_->Infof("[Patrol/Readiness] 插件 {} 已就绪", id);
    return;
  }
  vitals_.SetHealthy(id, false);
  bool warn = false;
  if (elapsed > grace) {
    pelora::WriterLock lk(patrol_mu_);
    auto it = readiness_warn_last_.find(id);
    // Warns on the first probe past the grace period, then again only when readiness_warn_every
    // has gone by since the last warning.
    if (it == readiness_warn_last_.end() || now - it->second >= options_.readiness_warn_every) {
      readiness_warn_last_[id] = now;
      warn = true;
    }
  }
  if (elapsed <= grace) {
    if (logger_) {
      logger_->Debugf("[Patrol/Readiness] {}: process alive, HTTP not ready yet, loaded for {} — waiting (no failure escalation)",
                      id, Secs(elapsed));
    }
  } else if (warn && logger_) {
    logger_->Warnf("[Patrol/Readiness] {}: loaded {}, process alive but not ready — awaiting manual start (kept, not "
                   "auto-unloaded, throttled)",
                   id, Secs(elapsed));
  }
}

// Reached only within the grace period, since the caller unloads a dead plugin after it. The HTTP
// checks serve the log line alone: the failure is counted whatever they answer.
void Patrol::readinessDead(const std::string& id, RemotePlugin* rp, Duration elapsed) {
  bool live = false;
  const bool ready = rp && checkHTTPReady(rp->GetHealthPort(), &live);
  int count = 0;
  {
    pelora::WriterLock lk(patrol_mu_);
    count = ++readiness_fail_count_[id];
  }
  vitals_.SetHealthy(id, false);
  if (logger_) {
    logger_->Warnf("[Patrol/Readiness] {}: process dead ({}/{}), loaded for {} | process={} live={} ready={}", id, count,
                   kDeadProbes, Secs(elapsed), YesNo(false), YesNo(live), YesNo(ready));
  }
  // Counts 1 and 2 only log; at 3 the plugin is marked as error, and a later cycle passes it to
  // runErrorRecovery.
  if (count < kDeadProbes) return;
  if (logger_) logger_->Errorf("[Patrol/Readiness] {}: {} consecutive failures with dead process — marking error", id, count);
  forgetReadiness(id, false);
  registry_.SetStateWithReason(id, PluginState::kError, fmt::format("readiness probe failed {} times", count));
}

// ---- liveness of running plugins ----

std::optional<Patrol::HealthAnswer> Patrol::tryHTTPHealthCheck(const std::string& id, RemotePlugin& rp) {
  // An empty result means no usable answer, which lets the caller fall back to the hook; an answer
  // with healthy=false is a real verdict and is returned as such.
  const int port = rp.GetHealthPort();
  if (port <= 0) return std::nullopt;
  foundation::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  auto r = probe_http_->Fetch(req, 64 * 1024);
  if (!r) {
    if (logger_) logger_->Debugf("[Patrol] HTTP health check failed for {} (port {}): {}", id, port, r.error());
    rp.ResetHealthPortCache();
    return std::nullopt;
  }
  // The HTTP status is not looked at, only the body: a 503 carrying {"healthy":false} is a valid
  // answer.
  auto j = json::Parse(r->body);
  HealthAnswer a;
  Status decoded = Ok();
  if (!j) {
    decoded = Fail(j.error());
  } else if (!j->is_object()) {
    decoded = Fail("health answer is not an object");
  } else {
    // A missing or null field keeps its initial value in HealthAnswer. A field of another type
    // voids the whole answer, including a field already read.
    for (auto [key, out] : {std::pair{"healthy", &a.healthy}, std::pair{"busy", &a.busy}}) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_boolean()) {
        decoded = Failf("field {} is not a boolean", key);
        break;
      }
      *out = it->get<bool>();
    }
  }
  if (!decoded) {
    if (logger_) logger_->Debugf("[Patrol] HTTP health check JSON parse failed for {}: {}", id, decoded.error());
    rp.ResetHealthPortCache();
    return std::nullopt;
  }
  if (logger_) logger_->Debugf("[Patrol] {} HTTP health check: port={} healthy={} busy={}", id, port, a.healthy, a.busy);
  return a;
}

// Logs a recovery only if failures were pending. After incrementLivenessFail asked for a restart
// the count is 0, so the next healthy probe is silent.
void Patrol::clearLivenessFail(const std::string& id) {
  int was = 0;
  {
    pelora::WriterLock lk(patrol_mu_);
    auto it = liveness_fail_count_.find(id);
    if (it != liveness_fail_count_.end()) {
      was = it->second;
      liveness_fail_count_.erase(it);
    }
  }
  vitals_.SetHealthy(id, true);
  if (was > 0 && logger_) logger_->Infof("[Patrol/Liveness] 插件 {} 健康状态已恢复（此前失败 {} 次）", id, was);
}

// With a limit of 3, failures 1 and 2 are only counted; the third logs 3/3, stores 0 and spawns
// the restart. Zeroing under the same lock means another full series is needed before the next
// restart is asked for.
void Patrol::incrementLivenessFail(const std::string& id, int limit, const std::string& reason) {
  int count = 0;
  bool restart = false;
  {
    pelora::WriterLock lk(patrol_mu_);
    count = ++liveness_fail_count_[id];
    if (count >= limit) {
      liveness_fail_count_[id] = 0;
      restart = true;
    }
  }
  vitals_.SetHealthy(id, false);
  if (logger_) logger_->Warnf("[Patrol/Liveness] {}: health failed ({}/{}): {}", id, count, limit, reason);
  if (restart) tasks_.Spawn([this, id] { supervisor_.TryHandlePluginFailure(id); });
}

// Tries three sources in order: the HTTP health answer, the plugin's health hook, and, with
// neither available, the assumption that it is healthy. A usable HTTP answer is final, so the hook
// is not called then.
void Patrol::runLivenessProbe(const std::string& id, const PluginEntry& e) {
  const int limit = options_.watchdog.getPluginConfig(id).MaxHealthFailures;
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e.Plugin);
  if (auto answer = rp ? tryHTTPHealthCheck(id, *rp) : std::nullopt) {
    if (!answer->healthy) return incrementLivenessFail(id, limit, "HTTP unhealthy");
    clearLivenessFail(id);
    vitals_.Beat(id);
    // clearLivenessFail records only the healthy flag; this adds the busy flag that IsPluginBusy
    // reads.
    vitals_.SetHealthyBusy(id, true, answer->busy);
    if (answer->busy && logger_) logger_->Debugf("[Patrol/Liveness] {}: healthy (busy), skipping hook check", id);
    return;
  }
  if (hooks_.HasHooks(id + ".health")) return livenessByHook(id, limit);
  clearLivenessFail(id);
  vitals_.Beat(id);
  if (logger_) logger_->Debugf("[Patrol/Liveness] {}: no HTTP /health and no health hook registered, assuming healthy", id);
}

// A reply that is not a JSON object is a failure. A boolean "healthy" decides, and one of another
// type counts as healthy; without that key, the presence of "error" means unhealthy. So {} passes
// and {"error":"x"} fails.
void Patrol::livenessByHook(const std::string& id, int limit) {
  const std::string reply = gate_.TriggerHookContext(Context::Background(), id + ".health", "");
  auto j = json::Parse(reply);
  if (!j || !j->is_object()) return incrementLivenessFail(id, limit, "RPC parse failed");
  bool healthy = true;
  if (auto it = j->find("healthy"); it != j->end()) {
    healthy = it->is_boolean() ? it->get<bool>() : true;
  } else {
    healthy = !j->contains("error");
  }
  if (!healthy) {
    auto reason = j->find("reason");
    return incrementLivenessFail(id, limit, reason != j->end() && reason->is_string() ? reason->get<std::string>() : "");
  }
  clearLivenessFail(id);
  supervisor_.ResetRestartCount(id);
  vitals_.Beat(id);
}

void Patrol::runErrorRecovery(const std::string& id) {
  // A plugin whose crash restarts ran out stays down until the user acts; the user was told.
  if (supervisor_.CrashRestartsExhausted(id)) return;
  // Outside the cooldown (the cycle skips plugins inside it): a fresh series of attempts.
  if (supervisor_.FreshAttemptAfterCooldown(id) && logger_) {
    logger_->Debugf("[Patrol/Recovery] {} cooldown expired, resetting restart count for fresh attempt", id);
  }
  if (logger_) logger_->Warnf("[Patrol/Recovery] 插件 {} 运行异常，正在尝试自动恢复", id);
  // Runs as a task, with id copied into it, so a restart does not hold up the rest of the cycle.
  tasks_.Spawn([this, id] { supervisor_.TryHandlePluginFailure(id); });
}

// ---- reads between probes ----

bool Patrol::IsPluginBusy(std::string_view key) {
  std::string id;
  if (!registry_.StateOf(key, &id)) return false;
  // The flag left by the last probe is preferred. Only when there is none is the plugin asked over
  // HTTP, and that answer is not stored. An unknown plugin or a failed check reads as not busy.
  if (auto busy = vitals_.Busy(id)) return *busy;
  auto e = registry_.Get(id);
  auto rp = e ? std::dynamic_pointer_cast<RemotePlugin>(e->Plugin) : nullptr;
  if (!rp) return false;
  auto answer = tryHTTPHealthCheck(id, *rp);
  return answer && answer->busy;
}

// Only a ready verdict is cached, so a plugin that was not ready is asked again on each call. The
// hook runs without the lock, so two callers may both ask it at once.
bool Patrol::IsPluginReady(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  const MonoTime now = clock_.Monotonic();
  {
    pelora::MutexLock lk(ping_cache_mu_);
    if (auto it = ping_cache_.find(id); it != ping_cache_.end() && now - it->second < options_.ping_cache) return true;
  }
  const std::string reply = hooks_.TriggerHook(id + ".health", "");
  if (auto j = json::Parse(reply); j && j->is_object()) {
    auto it = j->find("healthy");
    // Not ready needs an explicit sign: "healthy" set to false, or an "error" key without
    // "healthy". A reply that is not a JSON object counts as ready here, while livenessByHook
    // counts it as a failure.
    if (it != j->end() ? (it->is_boolean() && !it->get<bool>()) : j->contains("error")) return false;
  }
  pelora::MutexLock lk(ping_cache_mu_);
  ping_cache_[id] = now;
  return true;
}

// Resolves the key as IsPluginReady does, so both address the same cache entry; the next readiness
// question then goes to the hook.
void Patrol::ClearPingCache(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  pelora::MutexLock lk(ping_cache_mu_);
  ping_cache_.erase(id);
}

}  // namespace pelora::plugin
