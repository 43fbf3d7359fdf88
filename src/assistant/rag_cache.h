// The cache of knowledge-base results: a least-recently-used map with a fixed capacity and a fixed
// lifetime per entry (from its last Set), in memory only. Expiry is looked at by Get and
// CleanExpired only; no timer runs.
//
// Safe for concurrent use: every operation holds the lock for its whole run.
#pragma once

#include <any>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/runtime/clock.h"

namespace pelora::assistant {

// The MD5 digest of the query's bytes (no trimming, no case folding) as 32 lower-case hex digits.
std::string CacheKey(std::string_view query);

class RAGCache {
 public:
  RAGCache(size_t capacity = 256, Duration ttl = seconds(300), Clock& clock = RealClock());

  // The value of a present, unexpired key (moved to the most-recent end); an expired entry is removed
  // and reported missing.
  std::optional<std::any> Get(const std::string& key);
  // Replaces the value of an existing key (renewing its lifetime, moving it to the front, evicting
  // nothing) or inserts it, evicting the least recently used entry first when full.
  void Set(const std::string& key, std::any value);
  void Clear();
  // Entries held, expired ones included.
  size_t Size() const;
  void CleanExpired();

 private:
  struct Entry {
    std::string key;
    std::any value;
    MonoTime expires_at;
  };
  size_t capacity_;
  Duration ttl_;
  Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::list<Entry> lru_;   // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> items_;
};

}  // namespace pelora::assistant
