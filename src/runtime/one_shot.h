// A one-value hand-over from a task to a waiter that may give up: the task sets the value once and
// never blocks; the waiter waits until it is there, its context ends, or a time limit passes.
//
// A OneShot is a cheap shared handle: copies share one slot, so a task left to finish holds its own
// copy and still owns what it writes to. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/context.h"
#include "runtime/mutex.h"

namespace pelora {

template <class T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // Stores `v` unless a value is already there, and wakes the waiters.
  void Set(T v) const {
    MutexLock lk(s_->mu);
    if (!s_->value) s_->value.emplace(std::move(v));
    s_->cv.notify_all();
  }

  // Wakes the waiters of Wait without a value (as if their context had ended).
  void Wake() const {
    MutexLock lk(s_->mu);
    s_->woken = true;
    s_->cv.notify_all();
  }

  // The value (moved out) once it is there; nothing when `ctx` ends or Wake is called first.
  std::optional<T> Wait(const Context& ctx) const {
    const uint64_t id = ctx.OnDone([s = s_] {
      MutexLock lk(s->mu);
      s->cv.notify_all();
    });
    std::optional<T> v;
    {
      MutexLock lk(s_->mu);
      while (!s_->value.has_value() && !s_->woken && !ctx.Done()) s_->cv.wait(lk.native());
      v = std::move(s_->value);
    }
    ctx.RemoveOnDone(id);
    return v;
  }

  // The value (moved out) once it is there; nothing when `timeout` of real time passes first.
  std::optional<T> WaitFor(std::chrono::milliseconds timeout) const {
    MutexLock lk(s_->mu);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!s_->value.has_value()) {
      if (s_->cv.wait_until(lk.native(), until) == std::cv_status::timeout) break;
    }
    return std::move(s_->value);
  }

 private:
  struct State {
    Mutex mu;
    std::condition_variable cv;
    std::optional<T> value GUARDED_BY(mu);
    bool woken GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace pelora
