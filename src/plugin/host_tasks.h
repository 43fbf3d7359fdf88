// The plugin host's own background work: the shutdown flag and the waits it ends, workers that the
// shutdown and the destructor wait for, and clock timers whose callbacks run only while the host
// lives. Supervision, the patrol, window plugins and the search over plugins all start their
// workers here, so one join at shutdown covers them all.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"

namespace pelora::plugin {

class HostTasks {
 public:
  // `wait_slice` bounds how long a wait goes on after the shutdown began (at most 200 ms when not
  // above 0).
  HostTasks(Clock& clock, Duration wait_slice);
  HostTasks(const HostTasks&) = delete;
  HostTasks& operator=(const HostTasks&) = delete;

  Clock& clock() const { return clock_; }

  bool ShuttingDown() const { return shutting_down_.load(); }
  // Sets the flag (never cleared) and ends every wait at once; true only for the first call.
  bool BeginShutdown();
  // Sleeps `d` in slices; false as soon as the host is shutting down.
  bool WaitOrShutdown(Duration d);

  // Runs `fn` on a worker of its own that JoinAll waits for; finished workers are reaped here.
  void Spawn(std::function<void()> fn);
  // Waits for every worker, also those started by workers while it waits.
  void JoinAll();

  // A clock timer whose callback runs only until Disarm.
  TimerHandle After(Duration d, std::function<void()> fn);
  // From its return on no timer callback runs, nor starts later; one running now has ended.
  void Disarm();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Timer callbacks run under this lock and only while `alive` is set.
  struct TimerGuard {
    pelora::Mutex mu;
    bool alive GUARDED_BY(mu) = true;
  };

  Clock& clock_;
  const Duration wait_slice_;
  std::atomic<bool> shutting_down_{false};
  // Ended by BeginShutdown, so that every wait ends at once.
  Context shutdown_ctx_ = Context::Background();
  CancelFunc end_waits_;

  pelora::Mutex workers_mu_;
  std::vector<Worker> workers_ GUARDED_BY(workers_mu_);
  std::shared_ptr<TimerGuard> timer_guard_ = std::make_shared<TimerGuard>();
};

}  // namespace pelora::plugin
