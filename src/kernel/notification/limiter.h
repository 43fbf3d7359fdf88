// The notification center's merge state: remembers the newest notification of each merge key so that
// a repeat within the key's window folds into the stored entry instead of making a new one, plus a
// per-key token bucket (10 tokens, 2 per second) that stands ready for rate limiting.
//
// The maps live in memory only and start empty, so a repeat after a restart never merges into a
// notification stored before it. Once a map holds more than 1024 entries, entries idle for more than
// 10 minutes are dropped.
//
// Thread safety: every operation takes the limiter's one lock for its whole length.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/clock.h"
#include "runtime/mutex.h"

namespace pelora::kernel {

class Limiter {
 public:
  static constexpr size_t kCleanupThreshold = 1024;
  static constexpr Duration kIdleAfter = minutes(10);
  static constexpr double kBucketCapacity = 10;
  static constexpr double kRefillPerSecond = 2;

  struct MergeResult {
    std::string id;  // the remembered notification's id when merged, else ""
    bool merged = false;
  };

  Limiter() = default;

  // When the key's remembered entry has an id and its last occurrence is at most `window` before
  // `now`: slides the entry to `now`, counts one more occurrence and answers its id, merged. An empty
  // key or a window of zero or less never merges.
  MergeResult Merge(const std::string& key, WallTime now, Duration window);
  // Makes {id, now, count 1} the key's entry, replacing any earlier one. Does nothing for an empty key
  // or id.
  void Remember(const std::string& key, const std::string& id, WallTime now);
  // Takes one token of the key's bucket; false when fewer than 1 token is left. A new key gets a
  // bucket of 9 tokens and is allowed.
  bool Allow(const std::string& key, WallTime now);

  // For tests: the occurrences merged into the key's entry (0 when none), and the map sizes.
  int64_t CountOf(const std::string& key);
  std::pair<size_t, size_t> Sizes();

 private:
  struct WindowEntry {
    std::string id;
    WallTime last;
    int64_t count = 0;
  };
  struct Bucket {
    double tokens = 0;
    WallTime last;
  };
  void cleanupLocked(WallTime now) REQUIRES(mu_);

  pelora::Mutex mu_;
  std::unordered_map<std::string, WindowEntry> windows_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace pelora::kernel
