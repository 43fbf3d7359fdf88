// The cache of knowledge-base results: a least-recently-used map with a fixed capacity and a fixed
// lifetime per entry (from its last Set), in memory only. Expiry is looked at by Get and
// CleanExpired only; no timer runs.
//
// Values are immutable and shared: a hit hands out a pointer to the stored value, never a copy of the
// material it holds; the cache never looks inside.
//
// Safe for concurrent use: every operation holds the lock for its whole run.
#pragma once

#include <any>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/mutex.h"

namespace pelora::assistant {

// The MD5 digest of the query's bytes (no trimming, no case folding) as 32 lower-case hex digits.
std::string CacheKey(std::string_view query);

// A cached value: whatever the caller stored, shared and never changed.
using RAGValue = std::shared_ptr<const std::any>;

template <class T>
RAGValue MakeRAGValue(T value) {
  return std::make_shared<const std::any>(std::move(value));
}

class RAGCache {
 public:
  RAGCache(size_t capacity = 256, Duration ttl = seconds(300), Clock& clock = RealClock());

  // The value of a present, unexpired key (moved to the most-recent end); an expired entry is removed
  // and reported missing.
  RAGValue Get(const std::string& key);  // null when missing
  // Replaces the value of an existing key (renewing its lifetime, moving it to the front, evicting
  // nothing) or inserts it, evicting the least recently used entry first when full.
  void Set(const std::string& key, RAGValue value);
  void Clear();
  // Entries held, expired ones included.
  size_t Size() const;
  void CleanExpired();

 private:
  struct Entry {
    std::string key;
    RAGValue value;
    MonoTime expires_at;
  };
  size_t capacity_;
  Duration ttl_;
  Clock& clock_;
  mutable pelora::Mutex mu_;
  std::list<Entry> lru_ GUARDED_BY(mu_);   // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> items_ GUARDED_BY(mu_);
};

}  // namespace pelora::assistant
