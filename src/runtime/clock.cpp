#include "runtime/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/mutex.h"

namespace pelora {

struct TimerHandle::State {
  enum : int { kPending = 0, kFired = 1, kStopped = 2 };
  std::atomic<int> status{kPending};
  std::function<void()> fn;
  // Claims the right to run or to stop; exactly one side wins.
  bool Claim(int to) {
    int expected = kPending;
    return status.compare_exchange_strong(expected, to);
  }
};

bool TimerHandle::Stop() {
  if (!state_ || !state_->Claim(State::kStopped)) return false;
  // What the callback holds goes now, not when the timer would have fallen due: the timer thread
  // touches `fn` only after winning the claim, which it can no longer win.
  state_->fn = nullptr;
  return true;
}

int64_t Clock::NowUnixMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

namespace {

// Timers ordered by due time, then by creation order.
using TimerQueue = std::multimap<MonoTime, std::shared_ptr<TimerHandle::State>>;

// Drops the stopped timers from `queue` once as many timers were added since the last sweep as the
// queue holds (at least 256), so that timers stopped long before they fall due (a budget per call)
// stay a bounded share of the queue at a constant cost per timer added. The caller holds the lock.
void SweepStopped(TimerQueue& queue, size_t& added_since_sweep) {
  if (++added_since_sweep < std::max<size_t>(256, queue.size())) return;
  added_since_sweep = 0;
  std::erase_if(queue, [](const auto& entry) { return entry.second->status.load() == TimerHandle::State::kStopped; });
}

class SystemClock final : public Clock {
 public:
  SystemClock() : thread_([this](std::stop_token st) { Run(st); }) {}

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override {
    auto st = std::make_shared<TimerHandle::State>();
    st->fn = std::move(fn);
    {
      MutexLock lk(mu_);
      SweepStopped(queue_, added_since_sweep_);
      queue_.emplace(Monotonic() + d, st);
    }
    cv_.notify_one();
    return TimerHandle(st);
  }

 private:
  void Run(std::stop_token st) {
    MutexLock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk.native(), st, [&] {
          mu_.AssertHeld();
          return !queue_.empty();
        });
        continue;
      }
      auto due = queue_.begin()->first;
      if (Monotonic() < due) {
        cv_.wait_until(lk.native(), st, due, [&] {
          mu_.AssertHeld();
          return !queue_.empty() && queue_.begin()->first < due;
        });
        continue;
      }
      auto timer = queue_.begin()->second;
      queue_.erase(queue_.begin());
      if (!timer->Claim(TimerHandle::State::kFired)) continue;
      lk.Unlock();
      auto fn = std::move(timer->fn);
      fn();
      lk.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  TimerQueue queue_ GUARDED_BY(mu_);
  size_t added_since_sweep_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may still be pending while static destructors run.
  static Clock* clock = new SystemClock();
  return *clock;
}

struct ManualClock::Impl {
  mutable Mutex mu;
  mutable std::condition_variable cv;
  WallTime wall GUARDED_BY(mu);
  MonoTime mono GUARDED_BY(mu);
  TimerQueue queue GUARDED_BY(mu);
  size_t added_since_sweep GUARDED_BY(mu) = 0;
};

ManualClock::ManualClock()
    : ManualClock(WallTime(std::chrono::seconds(1704164645))) {}  // 2024-01-02 03:04:05 UTC

ManualClock::ManualClock(WallTime start) : impl_(std::make_unique<Impl>()) {
  MutexLock lk(impl_->mu);
  impl_->wall = start;
  impl_->mono = MonoTime(std::chrono::hours(24));
}

ManualClock::~ManualClock() = default;

WallTime ManualClock::Now() const {
  MutexLock lk(impl_->mu);
  return impl_->wall;
}

MonoTime ManualClock::Monotonic() const {
  MutexLock lk(impl_->mu);
  return impl_->mono;
}

TimerHandle ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<TimerHandle::State>();
  st->fn = std::move(fn);
  {
    MutexLock lk(impl_->mu);
    SweepStopped(impl_->queue, impl_->added_since_sweep);
    impl_->queue.emplace(impl_->mono + std::max(d, Duration::zero()), st);
  }
  impl_->cv.notify_all();
  return TimerHandle(st);
}

void ManualClock::Advance(Duration d) {
  MutexLock lk(impl_->mu);
  const MonoTime end = impl_->mono + d;
  while (!impl_->queue.empty() && impl_->queue.begin()->first <= end) {
    auto [due, timer] = *impl_->queue.begin();
    impl_->queue.erase(impl_->queue.begin());
    impl_->wall += due - impl_->mono;
    impl_->mono = due;
    if (!timer->Claim(TimerHandle::State::kFired)) continue;
    lk.Unlock();
    auto fn = std::move(timer->fn);
    fn();
    lk.Lock();
  }
  impl_->wall += end - impl_->mono;
  impl_->mono = end;
}

void ManualClock::SetWall(WallTime t) {
  MutexLock lk(impl_->mu);
  impl_->wall = t;
}

size_t ManualClock::PendingTimers() const {
  MutexLock lk(impl_->mu);
  size_t n = 0;
  for (auto& [due, t] : impl_->queue) {
    if (t->status.load() == TimerHandle::State::kPending) ++n;
  }
  return n;
}

bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PendingTimers() >= n) return true;
    MutexLock lk(impl_->mu);
    impl_->cv.wait_for(lk.native(), std::chrono::milliseconds(2));
  }
  return PendingTimers() >= n;
}

bool SleepFor(const Context& ctx, Clock& clock, Duration d) {
  struct Wake {
    Mutex mu;
    std::condition_variable cv;
    bool fired GUARDED_BY(mu) = false;
  };
  auto w = std::make_shared<Wake>();
  TimerHandle t = clock.AfterFunc(d, [w] {
    MutexLock lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  uint64_t id = ctx.OnDone([w] {
    MutexLock lk(w->mu);
    w->cv.notify_all();
  });
  bool fired;
  {
    MutexLock lk(w->mu);
    while (!w->fired && !ctx.Done()) w->cv.wait(lk.native());
    fired = w->fired;
  }
  t.Stop();
  ctx.RemoveOnDone(id);
  return fired && !ctx.Done();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Monotonic() + period) {}

bool Ticker::Wait(const Context& ctx) {
  const MonoTime now = clock_.Monotonic();
  if (next_ <= now) {
    // Skip the beats that were missed while the caller was busy.
    auto behind = (now - next_) / period_;
    next_ += period_ * behind;
    if (next_ <= now) next_ += period_;
  }
  const bool ok = SleepFor(ctx, clock_, next_ - now);
  next_ += period_;
  return ok;
}

}  // namespace pelora
