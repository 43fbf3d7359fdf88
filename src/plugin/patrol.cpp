// The patrol: once per interval, readiness probes of loaded plugins, liveness probes of running
// ones, and a restart attempt for plugins in the error state.
#include <cmath>

#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "plugin/manager.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

// A span shown to the nearest whole second.
std::string Secs(Duration d) {
  const auto s = std::llround(std::chrono::duration<double>(d).count());
  return format::FormatDuration(seconds(s));
}

std::string YesNo(bool b) { return b ? "true" : "false"; }

}  // namespace

void Manager::StartWatchdog() {
  std::lock_guard lk(watchdog_mu_);
  if (patrol_cancel_ || shutting_down_.load()) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  patrol_cancel_ = cancel;
  patrol_thread_ = std::thread([this, ctx = ctx] { patrolLoop(ctx); });
  if (logger_) {
    logger_->Debugf("[Patrol] Unified plugin patrol started (readiness + liveness probes, interval={})",
                    format::FormatDuration(options_.watchdog.Interval));
  }
}

void Manager::StopWatchdog() {
  std::lock_guard lk(watchdog_mu_);
  if (!patrol_cancel_) return;
  (*patrol_cancel_)();
  if (patrol_thread_.joinable()) patrol_thread_.join();
  patrol_cancel_.reset();
  if (logger_) logger_->Infof("[Patrol] Unified plugin patrol stopped");
}

void Manager::patrolLoop(Context ctx) {
  Ticker ticker(clock_, options_.watchdog.Interval);
  while (ticker.Wait(ctx)) RunPatrolCycle();
}

void Manager::RunPatrolCycle() {
  for (const auto& e : registry_->ListAll()) {
    if (shutting_down_.load()) return;
    if (e.Info && e.Info->Get().UIMode == "window") continue;
    const std::string id = e.Plugin->ID();
    if (IsInCooldown(id)) continue;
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

bool Manager::checkHTTPReady(RemotePlugin& rp, int port, bool* live) {
  *live = false;
  if (port <= 0) return false;
  auto get = [&](const char* path) {
    foundation::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto r = probe_http_->Fetch(req, 64 * 1024);
    return r && r->status == 200;
  };
  (void)rp;
  *live = get("/live");
  return *live && get("/ready");
}

void Manager::runReadinessProbe(const std::string& id, const PluginEntry& e) {
  const MonoTime now = clock_.Monotonic();
  Duration elapsed{};
  {
    std::unique_lock lk(patrol_mu_);
    auto [it, inserted] = loaded_since_.try_emplace(id, now);
    elapsed = now - it->second;
  }
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e.Plugin);
  const bool alive = !rp || !rp->IsRunningFlag() || rp->IsRunning();
  const Duration grace = options_.readiness_grace;

  if (elapsed > grace && !alive) {
    if (logger_) {
      logger_->Errorf("[Patrol/Readiness] {}: loaded timeout ({}) with dead process, auto-unloading zombie plugin", id,
                      format::FormatDuration(grace));
    }
    {
      std::unique_lock lk(patrol_mu_);
      loaded_since_.erase(id);
      readiness_fail_count_.erase(id);
      readiness_warn_last_.erase(id);
    }
    registry_->SetStateWithReason(id, PluginState::kError, "startup timeout after " + format::FormatDuration(grace));
    spawnWorker([this, id] {
      if (auto st = UnloadPlugin(id); !st && logger_) logger_->Errorf("[Patrol/Readiness] {}: unload failed: {}", id, st.error());
    });
    return;
  }

  const int port = rp && alive ? rp->GetHealthPort() : 0;
  if (alive) {
    bool live = false;
    if (rp && checkHTTPReady(*rp, port, &live)) {
      {
        std::unique_lock lk(patrol_mu_);
        loaded_since_.erase(id);
        readiness_fail_count_.erase(id);
        readiness_warn_last_.erase(id);
        patrol_health_[id] = true;
        patrol_busy_[id] = false;
      }
      registry_->SetState(id, PluginState::kRunning);
      updateHeartbeat(id);
      if (logger_) logger_->Infof("[Patrol/Readiness] 插件 {} 已就绪", id);
      return;
    }
    bool warn = false;
    {
      std::unique_lock lk(patrol_mu_);
      patrol_health_[id] = false;
      if (elapsed > grace) {
        auto it = readiness_warn_last_.find(id);
        if (it == readiness_warn_last_.end() || now - it->second >= options_.readiness_warn_every) {
          readiness_warn_last_[id] = now;
          warn = true;
        }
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
    return;
  }

  bool live = false;
  const bool ready = rp && checkHTTPReady(*rp, rp->GetHealthPort(), &live);
  int count = 0;
  {
    std::unique_lock lk(patrol_mu_);
    count = ++readiness_fail_count_[id];
    patrol_health_[id] = false;
  }
  constexpr int kDeadProbes = 3;
  if (logger_) {
    logger_->Warnf("[Patrol/Readiness] {}: process dead ({}/{}), loaded for {} | process={} live={} ready={}", id, count,
                   kDeadProbes, Secs(elapsed), YesNo(false), YesNo(live), YesNo(ready));
  }
  if (count < kDeadProbes) return;
  if (logger_) logger_->Errorf("[Patrol/Readiness] {}: {} consecutive failures with dead process — marking error", id, count);
  {
    std::unique_lock lk(patrol_mu_);
    loaded_since_.erase(id);
    readiness_fail_count_.erase(id);
  }
  registry_->SetStateWithReason(id, PluginState::kError, fmt::format("readiness probe failed {} times", count));
}

std::optional<Manager::HealthAnswer> Manager::tryHTTPHealthCheck(const std::string& id, RemotePlugin& rp) {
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
  auto j = json::Parse(r->body);
  HealthAnswer a;
  Status decoded = Ok();
  if (!j) {
    decoded = Fail(j.error());
  } else if (!j->is_object()) {
    decoded = Fail("health answer is not an object");
  } else {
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

void Manager::clearLivenessFail(const std::string& id) {
  int was = 0;
  {
    std::unique_lock lk(patrol_mu_);
    auto it = liveness_fail_count_.find(id);
    if (it != liveness_fail_count_.end()) {
      was = it->second;
      liveness_fail_count_.erase(it);
    }
    patrol_health_[id] = true;
  }
  if (was > 0 && logger_) logger_->Infof("[Patrol/Liveness] 插件 {} 健康状态已恢复（此前失败 {} 次）", id, was);
}

void Manager::incrementLivenessFail(const std::string& id, int limit, const std::string& reason) {
  int count = 0;
  bool restart = false;
  {
    std::unique_lock lk(patrol_mu_);
    count = ++liveness_fail_count_[id];
    patrol_health_[id] = false;
    if (count >= limit) {
      liveness_fail_count_[id] = 0;
      restart = true;
    }
  }
  if (logger_) logger_->Warnf("[Patrol/Liveness] {}: health failed ({}/{}): {}", id, count, limit, reason);
  if (restart) spawnWorker([this, id] { TryHandlePluginFailure(id); });
}

void Manager::runLivenessProbe(const std::string& id, const PluginEntry& e) {
  const int limit = options_.watchdog.getPluginConfig(id).MaxHealthFailures;
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e.Plugin);
  if (auto answer = rp ? tryHTTPHealthCheck(id, *rp) : std::nullopt) {
    if (!answer->healthy) return incrementLivenessFail(id, limit, "HTTP unhealthy");
    clearLivenessFail(id);
    updateHeartbeat(id);
    {
      std::unique_lock lk(patrol_mu_);
      patrol_health_[id] = true;
      patrol_busy_[id] = answer->busy;
    }
    if (answer->busy && logger_) logger_->Debugf("[Patrol/Liveness] {}: healthy (busy), skipping hook check", id);
    return;
  }
  const std::string event = id + ".health";
  if (hooks_->HasHooks(event)) {
    const std::string reply = TriggerHookContext(Context::Background(), event, "");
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
    {
      std::unique_lock lk(restart_mu_);
      restart_count_[id] = 0;
    }
    updateHeartbeat(id);
    return;
  }
  clearLivenessFail(id);
  updateHeartbeat(id);
  if (logger_) logger_->Debugf("[Patrol/Liveness] {}: no HTTP /health and no health hook registered, assuming healthy", id);
}

void Manager::runErrorRecovery(const std::string& id) {
  {
    std::unique_lock lk(restart_mu_);
    if (auto it = circuit_.find(id); it != circuit_.end()) {
      // Outside the cooldown (the cycle skips plugins inside it): a fresh series of attempts.
      if (logger_) logger_->Debugf("[Patrol/Recovery] {} cooldown expired, resetting restart count for fresh attempt", id);
      restart_count_[id] = 0;
    }
  }
  if (logger_) logger_->Warnf("[Patrol/Recovery] 插件 {} 运行异常，正在尝试自动恢复", id);
  spawnWorker([this, id] { TryHandlePluginFailure(id); });
}

bool Manager::IsPluginBusy(std::string_view key) {
  std::string id;
  if (!registry_->StateOf(key, &id)) return false;
  {
    std::shared_lock lk(patrol_mu_);
    if (auto it = patrol_busy_.find(id); it != patrol_busy_.end()) return it->second;
  }
  auto e = registry_->Get(id);
  auto rp = e ? std::dynamic_pointer_cast<RemotePlugin>(e->Plugin) : nullptr;
  if (!rp) return false;
  auto answer = tryHTTPHealthCheck(id, *rp);
  return answer && answer->busy;
}

bool Manager::IsPluginReady(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  const MonoTime now = clock_.Monotonic();
  {
    std::lock_guard lk(ping_cache_mu_);
    if (auto it = ping_cache_.find(id); it != ping_cache_.end() && now - it->second < options_.ping_cache) return true;
  }
  const std::string reply = hooks_->TriggerHook(id + ".health", "");
  if (auto j = json::Parse(reply); j && j->is_object()) {
    auto it = j->find("healthy");
    if (it != j->end() ? (it->is_boolean() && !it->get<bool>()) : j->contains("error")) return false;
  }
  std::lock_guard lk(ping_cache_mu_);
  ping_cache_[id] = now;
  return true;
}

void Manager::ClearPingCache(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  std::lock_guard lk(ping_cache_mu_);
  ping_cache_.erase(id);
}

}  // namespace pelora::plugin
