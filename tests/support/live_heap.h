// Heap bytes in use by the whole process. Under the address sanitizer freed memory stays resident in
// its quarantine, so the resident size says little there; what is allocated and not yet freed is
// exact in every build, which is what a test of "held once, not once per step" needs.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's own count
#endif

namespace pelora::testing {

inline size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The highest live heap seen, sampled every `every` from construction until Stop(), as growth over
// the heap at construction.
class LiveHeapPeak {
 public:
  explicit LiveHeapPeak(std::chrono::microseconds every) : before_(LiveHeapBytes()), peak_(before_) {
    sampler_ = std::thread([this, every] {
      while (sampling_.load()) {
        peak_ = std::max(peak_.load(), LiveHeapBytes());
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~LiveHeapPeak() { Stop(); }
  LiveHeapPeak(const LiveHeapPeak&) = delete;
  LiveHeapPeak& operator=(const LiveHeapPeak&) = delete;

  // Ends the sampling (once) and answers the peak's growth in bytes.
  size_t Stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    return peak_.load() - before_;
  }

 private:
  const size_t before_;
  std::atomic<size_t> peak_;
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
};

}  // namespace pelora::testing
