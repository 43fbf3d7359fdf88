// What the plugin host knows of each plugin's liveness between calls: its last sign of life (the
// heartbeat that a start, an answered call and a healthy probe refresh), the starts under way, and
// the patrol's last verdict and busy flag. The gate reads them on every call; the lifecycle, the
// gate and the patrol write them. Keys are plugin ids as the callers hold them.
//
// Safe for concurrent use; no lock is held while anything else is called.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "plugin/read_mostly.h"

namespace pelora::plugin {

class Vitals {
 public:
  explicit Vitals(Clock& clock) : clock_(clock) {}
  Vitals(const Vitals&) = delete;
  Vitals& operator=(const Vitals&) = delete;

  // ---- heartbeats ----
  // Records a sign of life now.
  void Beat(const std::string& id);
  std::optional<WallTime> LastHeartbeat(std::string_view id) const;
  // Whether a heartbeat of `key` or of `id` is at most `limit` old; nullopt when neither has one.
  std::optional<bool> HeartbeatFresh(std::string_view key, std::string_view id, Duration limit) const;

  // ---- starts under way ----
  void BeginStart(const std::string& id);
  void EndStart(const std::string& id);
  bool IsStarting(std::string_view id) const;

  // ---- the patrol's verdicts ----
  void SetHealthy(const std::string& id, bool healthy);
  void SetHealthyBusy(const std::string& id, bool healthy, bool busy);
  // True when the patrol last found `key` or `id` healthy.
  bool FoundHealthy(std::string_view key, std::string_view id) const;
  // The busy flag of the last "/health" answer; nullopt before one.
  std::optional<bool> Busy(std::string_view id) const;
  // Forgets the verdicts (the shutdown); the busy flags stay.
  void ClearHealth();

 private:
  Clock& clock_;
  // Every gated call reads and refreshes one of these: the index finds it without a lock.
  ReadMostlyIndex<std::atomic<WallTime::rep>> last_heartbeat_;
  mutable pelora::SharedMutex startup_mu_;
  std::map<std::string, MonoTime, std::less<>> startup_since_ GUARDED_BY(startup_mu_);
  mutable pelora::SharedMutex health_mu_;
  std::map<std::string, bool, std::less<>> health_ GUARDED_BY(health_mu_);
  std::map<std::string, bool, std::less<>> busy_ GUARDED_BY(health_mu_);
};

}  // namespace pelora::plugin
