/*
 * Derives fixed-length keys from query text and keeps shared results under them for a limited
 * time. A list holds the entries in order of use and a map points into it, so look-up, promotion
 * and eviction need no scan. Both change together under one lock.
 */
#include "assistant/rag_cache.h"

#include <openssl/evp.h>

namespace pelora::assistant {

std::string CacheKey(std::string_view query) {
  // Fetched once: looking the digest up by name again for every key costs more than hashing a query.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Uses the built-in MD5 object when the fetch gave none.
  EVP_Digest(query.data(), query.size(), digest, &len, md5 ? md5 : EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF becomes "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

RAGCache::RAGCache(size_t capacity, Duration ttl, Clock& clock) : capacity_(capacity), ttl_(ttl), clock_(clock) {}

RAGValue RAGCache::Get(const std::string& key) {
  pelora::MutexLock lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // An entry is still served at the exact instant of expiry; CleanExpired draws the same boundary.
  if (clock_.Monotonic() > it->second->expires_at) {
    lru_.erase(it->second);
    items_.erase(it);
    return nullptr;
  }
  // Splicing moves the node without invalidating the iterator stored in the map.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

void RAGCache::Set(const std::string& key, RAGValue value) {
  pelora::MutexLock lk(mu_);
  const MonoTime expires = clock_.Monotonic() + ttl_;
  if (auto it = items_.find(key); it != items_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    it->second->value = std::move(value);
    it->second->expires_at = expires;
    return;
  }
  // Capacity 0 means no limit.
  if (capacity_ > 0 && lru_.size() >= capacity_) {
    // The map goes first, because the key lives in the list node.
    items_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, std::move(value), expires});
  items_[key] = lru_.begin();
}

void RAGCache::Clear() {
  pelora::MutexLock lk(mu_);
  lru_.clear();
  items_.clear();
}

size_t RAGCache::Size() const {
  pelora::MutexLock lk(mu_);
  return lru_.size();
}

void RAGCache::CleanExpired() {
  pelora::MutexLock lk(mu_);
  const MonoTime now = clock_.Monotonic();
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->expires_at < now) {
      items_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pelora::assistant
