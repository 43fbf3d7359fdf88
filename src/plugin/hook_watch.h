// The watchdog of the hook bus's caller-thread runs: each run enters its deadline and the cancel of
// its context into a slot of its own thread, and one timer of the bus (armed at the first run, then
// re-armed for the earliest deadline it saw, or a whole budget later when it saw none) ends the
// contexts of the runs past their deadline. So a call on the caller's thread arms no timer of its
// own, and its context still ends when the budget runs out.
//
// Why one timer suffices: every run has the same budget, so a run that starts after a tick has a
// deadline no earlier than that tick's next one.
//
// Safe for concurrent use; a thread's slots are touched by that thread and by the tick, under the
// thread's own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"

namespace pelora::plugin {

class InlineWatch : public std::enable_shared_from_this<InlineWatch> {
 public:
  // Nested calls deeper than this on one thread are not watched here (Enter answers null).
  static constexpr size_t kMaxDepth = 8;

  struct Run {
    MonoTime deadline;
    const CancelFunc* cancel = nullptr;  // the caller's; valid until Leave
    bool expired = false;
  };
  struct Thread {
    pelora::Mutex mu;
    std::array<Run, kMaxDepth> runs GUARDED_BY(mu);
    size_t depth GUARDED_BY(mu) = 0;
  };
  struct Ticket {
    Thread* thread = nullptr;
    size_t slot = 0;
  };

  InlineWatch(Clock& clock, Duration budget);
  // Stops the timer; runs still in progress are no longer watched.
  void Stop();

  // Watches a run until Leave; `cancel` must stay valid until then. nullopt when the thread is
  // kMaxDepth runs deep already.
  std::optional<Ticket> Enter(MonoTime deadline, const CancelFunc& cancel);
  // Ends the watch; answers whether the watchdog ended the run's context.
  static bool Leave(const Ticket& t);

 private:
  Thread& thisThread();
  void arm();
  void tick();

  Clock& clock_;
  const Duration budget_;
  const uint64_t id_;
  std::atomic<bool> armed_{false};
  pelora::Mutex mu_;  // held through a tick
  std::vector<std::weak_ptr<Thread>> threads_ GUARDED_BY(mu_);
  TimerHandle timer_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace pelora::plugin
