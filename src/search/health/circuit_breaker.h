// A consecutive-failure circuit breaker: it protects a caller from hammering a failing partner. At
// `failure_limit` consecutive failures it opens for `cooldown`, refusing calls with a text that says
// how long is left; after the cooldown it lets exactly one probe call through (half-open) and closes
// on the first success, or re-opens for a full cooldown when the probe fails.
//
// The semantic searcher guards the vector plugin's search with one (limit 3, cooldown 30 s).
//
// Safe for concurrent use: one lock makes each operation atomic. Between Allow and the matching
// RecordSuccess/RecordFailure other callers may act; the half-open flag keeps one probe out at most.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "runtime/clock.h"
#include "runtime/mutex.h"

namespace pelora::search {

class CircuitBreaker {
 public:
  // `clock` gives "now" and must outlive the breaker.
  CircuitBreaker(int failure_limit, Duration cooldown, Clock& clock = RealClock());

  // Whether a call may go out now, and why: closed gives (true, ""); open within the cooldown gives
  // (false, "circuit breaker active, cooldown remaining: <whole seconds as a duration>"); open after
  // the cooldown lets the first caller through as the probe (true, "circuit breaker half-open
  // probe") and refuses the others (false, "circuit breaker half-open probe pending, awaiting
  // result") until its outcome is recorded.
  std::pair<bool, std::string> Allow();

  // Counts a failure. True exactly when this failure opened a closed breaker. A failed probe starts
  // a fresh cooldown (brokenAt unchanged) and answers false.
  bool RecordFailure();

  // Closes the breaker and zeroes the count; true when it had been open. BrokenAt stays.
  bool RecordSuccess();

  // Open and the cooldown not yet over; an open breaker whose cooldown has passed is not broken.
  bool IsBroken();

  int FailureCount();

  // When it last opened; the zero time point when never (or after Reset).
  WallTime BrokenAt();

  // (failure limit, cooldown).
  std::pair<int, Duration> Config();

  // Back to the initial state.
  void Reset();

 private:
  Clock& clock_;
  pelora::Mutex mu_;
  int failure_count_ GUARDED_BY(mu_) = 0;
  const int failure_limit_;
  MonoTime cooldown_until_ GUARDED_BY(mu_) = MonoTime{};
  bool has_cooldown_ GUARDED_BY(mu_) = false;
  const Duration cooldown_duration_;
  WallTime broken_at_ GUARDED_BY(mu_) = WallTime{};
  bool is_broken_ GUARDED_BY(mu_) = false;
  bool half_open_ GUARDED_BY(mu_) = false;
};

}  // namespace pelora::search
