// A map from a plugin key to a slot of its own, found without a lock: a reader loads the current
// version of the map with one acquire load and searches it, so callers on many threads never
// write a shared cache line to find their plugin (a reader-writer lock's read side does, twice per
// look-up). Writers (a plugin's first appearance, its removal: rare) copy the map under a mutex and
// publish the copy. Versions replaced stay until the index is destroyed, so a reader still
// searching one never sees it freed; as writes follow registrations, what they keep is small.
//
// Slots are shared between versions and live as long as the index; the caller decides what a slot
// holds (atomics, written and read without this index's mutex).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "runtime/mutex.h"

namespace pelora::plugin {

template <class Slot>
class ReadMostlyIndex {
 public:
  ReadMostlyIndex() {
    versions_.push_back(std::make_unique<const Map>());
    current_.store(versions_.back().get(), std::memory_order_release);
  }
  ReadMostlyIndex(const ReadMostlyIndex&) = delete;
  ReadMostlyIndex& operator=(const ReadMostlyIndex&) = delete;

  // The key's slot; null when it has none.
  Slot* Find(std::string_view key) const {
    const Map* m = current_.load(std::memory_order_acquire);
    auto it = m->find(key);
    return it == m->end() ? nullptr : it->second.get();
  }

  // The key's slot, made by `make()` (a std::shared_ptr<Slot>) when it had none.
  template <class Make>
  Slot& Ensure(std::string_view key, Make&& make) {
    if (Slot* s = Find(key)) return *s;
    pelora::MutexLock lk(mu_);
    const Map& now = *current_.load(std::memory_order_relaxed);
    if (auto it = now.find(key); it != now.end()) return *it->second;
    auto next = std::make_unique<Map>(now);
    std::shared_ptr<Slot> slot = make();
    Slot& s = *slot;
    (*next)[std::string(key)] = std::move(slot);
    publish(std::move(next));
    return s;
  }

  // Puts `slot` under `key`, replacing the slot it had.
  void Put(std::string_view key, std::shared_ptr<Slot> slot) {
    pelora::MutexLock lk(mu_);
    auto next = std::make_unique<Map>(*current_.load(std::memory_order_relaxed));
    (*next)[std::string(key)] = std::move(slot);
    publish(std::move(next));
  }

  void Erase(std::string_view key) {
    pelora::MutexLock lk(mu_);
    const Map& now = *current_.load(std::memory_order_relaxed);
    auto it = now.find(key);
    if (it == now.end()) return;
    auto next = std::make_unique<Map>(now);
    next->erase(std::string(key));
    publish(std::move(next));
  }

 private:
  using Map = std::map<std::string, std::shared_ptr<Slot>, std::less<>>;

  void publish(std::unique_ptr<Map> next) REQUIRES(mu_) {
    versions_.push_back(std::move(next));
    current_.store(versions_.back().get(), std::memory_order_release);
  }

  pelora::Mutex mu_;  // serialises writers
  std::vector<std::unique_ptr<const Map>> versions_ GUARDED_BY(mu_);
  std::atomic<const Map*> current_{nullptr};
};

}  // namespace pelora::plugin
