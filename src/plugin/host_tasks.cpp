/*
 * Runs the host's workers, interruptible waits and guarded timers. Shutdown sets the flag before
 * it cancels the wait context, so a wait woken by the cancel finds the flag set and answers false.
 */
#include "plugin/host_tasks.h"

#include <algorithm>

namespace pelora::plugin {

HostTasks::HostTasks(Clock& clock, Duration wait_slice)
    : clock_(clock), wait_slice_(wait_slice > Duration::zero() ? wait_slice : milliseconds(200)) {
  std::tie(shutdown_ctx_, end_waits_) = WithCancel(Context::Background());
}

bool HostTasks::BeginShutdown() {
  if (shutting_down_.exchange(true)) return false;
  end_waits_();
  return true;
}

bool HostTasks::WaitOrShutdown(Duration d) {
  const MonoTime end = clock_.Monotonic() + d;
  for (;;) {
    if (shutting_down_.load()) return false;
    const Duration left = end - clock_.Monotonic();
    if (left <= Duration::zero()) return true;
    // A wait of 450 ms with a 200 ms slice sleeps 200, 200 and 50, checking the flag before each.
    SleepFor(shutdown_ctx_, clock_, std::min(left, wait_slice_));
  }
}

void HostTasks::Spawn(std::function<void()> fn) {
  pelora::MutexLock lk(workers_mu_);
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    // `done` is the thread's last step, so joining under the lock is brief.
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

void HostTasks::JoinAll() {
  for (;;) {
    std::vector<Worker> batch;
    {
      pelora::MutexLock lk(workers_mu_);
      batch.swap(workers_);
    }
    if (batch.empty()) return;
    // Joined outside the lock, so a worker can still call Spawn; the next round collects what it
    // started.
    for (auto& w : batch) w.thread.join();
  }
}

TimerHandle HostTasks::After(Duration d, std::function<void()> fn) {
  // The callback shares the guard, which therefore outlives this object.
  return clock_.AfterFunc(d, [guard = timer_guard_, fn = std::move(fn)] {
    pelora::MutexLock lk(guard->mu);
    if (guard->alive) fn();
  });
}

void HostTasks::Disarm() {
  pelora::MutexLock lk(timer_guard_->mu);
  timer_guard_->alive = false;
}

}  // namespace pelora::plugin
