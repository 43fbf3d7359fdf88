// The indexing generation: a counter that the index service raises when a full index run or a
// clearing of all data starts. The live metadata writer reads Current() before it examines a file
// and drops its write when IsStale() of that value holds by the time it would write, so a write
// begun under an older generation never lands after the new run has started.
//
// Safe for concurrent use (atomic operations only).
#pragma once

#include <atomic>
#include <cstdint>

namespace pelora::storage {

class IndexGeneration {
 public:
  IndexGeneration() = default;
  IndexGeneration(const IndexGeneration&) = delete;
  IndexGeneration& operator=(const IndexGeneration&) = delete;

  // The counter's value (0 at the start).
  uint64_t Current() const { return v_.load(std::memory_order_acquire); }
  // Adds 1 and answers the new value.
  uint64_t Bump() { return v_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // True when `g` is older than the counter's value.
  bool IsStale(uint64_t g) const { return g < Current(); }

 private:
  std::atomic<uint64_t> v_{0};
};

}  // namespace pelora::storage
