// Time as the program sees it. Every wait, tick and timestamp goes through a Clock so that tests can
// drive time by hand (ManualClock) instead of sleeping through real durations.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pelora {

class Context;

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A pending one-shot timer. Stop() prevents the callback when it has not started yet and answers
// whether it did; dropping the handle does not stop the timer.
class TimerHandle {
 public:
  struct State;
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool Stop();

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for timestamps written to disk and shown to people).
  virtual WallTime Now() const = 0;
  // Monotonic time (for spans, deadlines and intervals).
  virtual MonoTime Monotonic() const = 0;
  // Runs `fn` once, `d` from now: on the clock's timer thread for the real clock, inside Advance()
  // for a manual one. `fn` must be short and must not block; hand long work to a thread.
  virtual TimerHandle AfterFunc(Duration d, std::function<void()> fn) = 0;

  int64_t NowUnixMillis() const;
};

// The process's real clock. Never destroyed.
Clock& RealClock();

// A clock that moves only when told. Starts at a fixed wall time (2024-01-02 03:04:05 UTC unless set).
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime start);
  ~ManualClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by `d`, firing due timers in time order (each at its own instant).
  void Advance(Duration d);
  // Sets the wall time without firing timers (the monotonic time does not move).
  void SetWall(WallTime t);
  // Number of timers not yet fired or stopped; lets a test wait until a worker is asleep.
  size_t PendingTimers() const;
  // Blocks (real time, up to `limit`) until at least `n` timers are pending. True when they are.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits `d` on `clock`, or until `ctx` ends. True when the whole time passed and `ctx` is still live.
bool SleepFor(const Context& ctx, Clock& clock, Duration d);

// A steady beat: Wait() returns at each multiple of `period` after construction (skipping beats
// that were missed), or false as soon as `ctx` ends.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  bool Wait(const Context& ctx);

 private:
  Clock& clock_;
  Duration period_;
  MonoTime next_;
};

}  // namespace pelora
