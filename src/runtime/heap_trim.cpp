#include "runtime/heap_trim.h"

#include <malloc.h>

namespace pelora {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(std::move(trim)) {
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
  static HeapTrimmer program(std::chrono::seconds(1));
  return program;
}

void HeapTrimmer::AlsoRun(std::function<void()> fn) {
  MutexLock lk(mu_);
  also_.push_back(std::move(fn));
}

void HeapTrimmer::begin() {
  MutexLock lk(mu_);
  ++open_;
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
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
