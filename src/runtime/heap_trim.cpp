#include "runtime/heap_trim.h"

#include <malloc.h>

namespace pelora {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim,
                         std::chrono::milliseconds busy_every)
    : quiet_(quiet), busy_every_(busy_every), trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { ::malloc_trim(0); };
}

HeapTrimmer::~HeapTrimmer() {
  {
    MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

HeapTrimmer& HeapTrimmer::Program() {
  static HeapTrimmer& program = [] -> HeapTrimmer& {
    FixHeapThresholds();
    static HeapTrimmer trimmer(std::chrono::seconds(1), {}, std::chrono::seconds(1));
    return trimmer;
  }();
  return program;
}

void HeapTrimmer::FixHeapThresholds() {
  // Left to itself the C library raises both thresholds to the largest block it has seen freed:
  // after a few searches over a million files each thread's arena keeps up to 24 MB free at its top,
  // which no trim gives back (a trim releases only the main heap's top). Fixed values keep blocks of
  // 4 MB and more mapped on their own (returned when freed) and an arena's free top below 2 MB.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

void HeapTrimmer::AlsoRun(std::function<void()> fn) {
  MutexLock lk(mu_);
  also_.push_back(std::move(fn));
}

void HeapTrimmer::begin() {
  bool fresh = false;
  {
    MutexLock lk(mu_);
    fresh = open_++ == 0 && !due_;
    if (fresh) busy_trimmed_ = std::chrono::steady_clock::now();
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
  }
  if (fresh && busy_every_.count() > 0) cv_.notify_all();
}

void HeapTrimmer::end() {
  {
    MutexLock lk(mu_);
    --open_;
    due_ = true;
    last_end_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void HeapTrimmer::run() {
  MutexLock lk(mu_);
  while (!stop_) {
    if (open_ > 0 && busy_every_.count() > 0) {
      const auto at = busy_trimmed_ + busy_every_;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk.native(), at);
        continue;
      }
      busy_trimmed_ = std::chrono::steady_clock::now();
      lk.Unlock();
      trim_();
      lk.Lock();
      continue;
    }
    if (!due_ || open_ > 0) {
      cv_.wait(lk.native());
      continue;
    }
    const auto at = last_end_ + quiet_;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk.native(), at);
      continue;
    }
    due_ = false;
    const std::vector<std::function<void()>> also = also_;
    lk.Unlock();
    for (const auto& fn : also) fn();
    trim_();
    lk.Lock();
  }
}

}  // namespace pelora
