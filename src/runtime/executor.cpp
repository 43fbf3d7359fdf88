#include "runtime/executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace pelora {

struct Executor::Impl {
  size_t max_threads;
  size_t max_pending;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::jthread> threads;
  size_t idle = 0;
  bool closing = false;

  void Run(std::stop_token st) {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      cv.wait(lk, [&] { return !queue.empty() || closing; });
      --idle;
      if (queue.empty()) return;  // closing and drained
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      task();
      lk.lock();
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
    std::lock_guard lk(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->threads.clear();  // joins
}

bool Executor::Submit(std::function<void()> task) {
  {
    std::lock_guard lk(impl_->mu);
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
  std::lock_guard lk(impl_->mu);
  return impl_->threads.size();
}

size_t Executor::Pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

size_t Executor::Busy() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size() + (impl_->threads.size() - impl_->idle);
}

Executor& SharedExecutor() {
  static Executor* ex = new Executor(64, 4096);
  return *ex;
}

}  // namespace pelora
