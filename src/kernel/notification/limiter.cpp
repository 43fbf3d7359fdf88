/*
 * Keeps two maps under one lock, one for merging repeats and one for token buckets. A repeat can
 * merge only after Remember has recorded an id for its key. The caller passes in the time; no
 * clock is read here.
 */
#include "kernel/notification/limiter.h"

#include <algorithm>
#include <chrono>

namespace pelora::kernel {

Limiter::MergeResult Limiter::Merge(const std::string& key, WallTime now, Duration window) {
  if (key.empty() || window <= Duration::zero()) return {};
  MutexLock lock(mu_);
  // Runs before the lookup, because erasing entries could invalidate the iterator.
  cleanupLocked(now);
  auto it = windows_.find(key);
  if (it == windows_.end() || it->second.id.empty() || now - it->second.last > window) return {};
  // The window slides: with 30 s and an entry from second 0, repeats at 20 and 40 both merge.
  it->second.last = now;
  it->second.count++;
  return {it->second.id, true};
}

void Limiter::Remember(const std::string& key, const std::string& id, WallTime now) {
  if (key.empty() || id.empty()) return;
  MutexLock lock(mu_);
  windows_[key] = WindowEntry{id, now, 1};
}

bool Limiter::Allow(const std::string& key, WallTime now) {
  MutexLock lock(mu_);
  cleanupLocked(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    buckets_[key] = Bucket{kBucketCapacity - 1, now};
    return true;
  }
  Bucket& b = it->second;
  // A clock that steps back adds no tokens. After 1.5 s, 4 tokens become 7.
  if (now > b.last) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(kBucketCapacity, b.tokens + kRefillPerSecond * elapsed);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

int64_t Limiter::CountOf(const std::string& key) {
  MutexLock lock(mu_);
  auto it = windows_.find(key);
  return it == windows_.end() ? 0 : it->second.count;
}

std::pair<size_t, size_t> Limiter::Sizes() {
  MutexLock lock(mu_);
  return {windows_.size(), buckets_.size()};
}

void Limiter::cleanupLocked(WallTime now) {
  // Either map passing the threshold sweeps both.
  if (windows_.size() <= kCleanupThreshold && buckets_.size() <= kCleanupThreshold) return;
  std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.last > kIdleAfter; });
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > kIdleAfter; });
}

}  // namespace pelora::kernel
