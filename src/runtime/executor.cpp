#include "runtime/executor.h"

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
  bool closing GUARDED_BY(mu) = false;

  void Run(std::stop_token st) {
    MutexLock lk(mu);
    for (;;) {
      ++idle;
      while (queue.empty() && !closing) cv.wait(lk.native());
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
  }
  impl_->cv.notify_one();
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
