/*
 * Keeps liveness notes in three independent groups: heartbeats in atomic slots, starts under one
 * lock, and verdicts with busy flags under another. Writers overwrite the previous value; readers
 * answer nullopt or false for a plugin without an entry.
 */
#include "plugin/vitals.h"

#include <mutex>

namespace pelora::plugin {

// Ensure supplies the plugin's slot, and the beat itself is one atomic store. Relaxed order is
// enough because the time stamp guards no other data.
void Vitals::Beat(const std::string& id) {
  const auto now = clock_.Now().time_since_epoch().count();
  auto& slot = last_heartbeat_.Ensure(id, [] { return std::make_shared<std::atomic<WallTime::rep>>(0); });
  slot.store(now, std::memory_order_relaxed);
}

std::optional<WallTime> Vitals::LastHeartbeat(std::string_view id) const {
  const auto* slot = last_heartbeat_.Find(id);
  if (slot == nullptr) return std::nullopt;
  return WallTime(WallTime::duration(slot->load(std::memory_order_relaxed)));
}

// One fresh slot is enough, and an age of exactly `limit` still counts. With a limit of 30 s,
// beats 50 s and 10 s old give true, 50 s and 31 s give false.
std::optional<bool> Vitals::HeartbeatFresh(std::string_view key, std::string_view id, Duration limit) const {
  const WallTime now = clock_.Now();
  const auto* a = last_heartbeat_.Find(key);
  const auto* b = key == id ? a : last_heartbeat_.Find(id);
  if (a == nullptr && b == nullptr) return std::nullopt;
  auto fresh = [&](const std::atomic<WallTime::rep>* slot) {
    return slot != nullptr && now - WallTime(WallTime::duration(slot->load(std::memory_order_relaxed))) <= limit;
  };
  return fresh(a) || fresh(b);
}

// Starts are not counted: a second BeginStart replaces the time, and a single EndStart ends both.
void Vitals::BeginStart(const std::string& id) {
  pelora::WriterLock lk(startup_mu_);
  startup_since_[id] = clock_.Monotonic();
}

void Vitals::EndStart(const std::string& id) {
  pelora::WriterLock lk(startup_mu_);
  startup_since_.erase(id);
}

bool Vitals::IsStarting(std::string_view id) const {
  pelora::ReaderLock lk(startup_mu_);
  return startup_since_.contains(id);
}

// Leaves the busy flag of an earlier SetHealthyBusy in place.
void Vitals::SetHealthy(const std::string& id, bool healthy) {
  pelora::WriterLock lk(health_mu_);
  health_[id] = healthy;
}

void Vitals::SetHealthyBusy(const std::string& id, bool healthy, bool busy) {
  pelora::WriterLock lk(health_mu_);
  health_[id] = healthy;
  busy_[id] = busy;
}

bool Vitals::FoundHealthy(std::string_view key, std::string_view id) const {
  pelora::ReaderLock lk(health_mu_);
  for (std::string_view k : {key, id}) {
    auto it = health_.find(k);
    if (it != health_.end() && it->second) return true;
  }
  return false;
}

// nullopt keeps a plugin that has reported nothing apart from one that reported itself idle.
std::optional<bool> Vitals::Busy(std::string_view id) const {
  pelora::ReaderLock lk(health_mu_);
  auto it = busy_.find(id);
  if (it == busy_.end()) return std::nullopt;
  return it->second;
}

void Vitals::ClearHealth() {
  pelora::WriterLock lk(health_mu_);
  health_.clear();
}

}  // namespace pelora::plugin
