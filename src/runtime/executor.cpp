#include "runtime/executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "runtime/mutex.h"

namespace pelora {

struct Executor::Impl {
  size_t max_threads;
  size_t max_pending;
  mutable Mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  // Joined by the destructor without the lock: once closing is set no Submit adds a thread.
  std::vector<std::jthread> threads;
  size_t idle GUARDED_BY(mu) = 0;
  size_t sleeping GUARDED_BY(mu) = 0;  // idle threads blocked on `cv`, the only ones a Submit must wake
  bool closing GUARDED_BY(mu) = false;
  // Tasks submitted so far, read without the lock by threads looking for work before they block.
  std::atomic<uint64_t> submitted{0};

  // Waking a blocked thread costs tens of microseconds on a virtual machine, more than most tasks: a
  // thread that has just finished looks for the next task a little while before it blocks.
  static constexpr auto kLookBeforeBlocking = std::chrono::microseconds(50);

  void Run(std::stop_token st) {
    MutexLock lk(mu);
    for (;;) {
      ++idle;
      if (queue.empty() && !closing) {
        const uint64_t seen = submitted.load(std::memory_order_relaxed);
        lk.Unlock();
        const auto until = std::chrono::steady_clock::now() + kLookBeforeBlocking;
        while (submitted.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        lk.Lock();
      }
      while (queue.empty() && !closing) {
        ++sleeping;
        cv.wait(lk.native());
        --sleeping;
      }
      --idle;
      if (queue.empty()) return;  // closing and drained
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.Unlock();
      task();
      lk.Lock();
      (void)st;
    }
  }
};

Executor::Executor(size_t max_threads, size_t max_pending) : impl_(std::make_unique<Impl>()) {
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
  impl_->max_pending = max_pending;
}

Executor::~Executor() {
  {
    MutexLock lk(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->threads.clear();  // joins
}

bool Executor::Submit(std::function<void()> task) {
  bool wake = false;
  {
    MutexLock lk(impl_->mu);
    if (impl_->closing) return false;
    const bool need_thread = impl_->idle <= impl_->queue.size();
    if (need_thread && impl_->threads.size() < impl_->max_threads) {
      impl_->threads.emplace_back([this](std::stop_token st) { impl_->Run(st); });
    } else if (impl_->queue.size() >= impl_->max_pending) {
      return false;
    }
    impl_->queue.push_back(std::move(task));
    impl_->submitted.fetch_add(1, std::memory_order_relaxed);
    // A new thread or one still looking finds the task without a wake.
    wake = impl_->sleeping > 0;
  }
  if (wake) impl_->cv.notify_one();
  return true;
}

size_t Executor::ThreadCount() const {
  MutexLock lk(impl_->mu);
  return impl_->threads.size();
}

size_t Executor::Pending() const {
  MutexLock lk(impl_->mu);
  return impl_->queue.size();
}

size_t Executor::Busy() const {
  MutexLock lk(impl_->mu);
  return impl_->queue.size() + (impl_->threads.size() - impl_->idle);
}

Executor& SharedExecutor() {
  static Executor* ex = new Executor(64, 4096);
  return *ex;
}

}  // namespace pelora
