// "Ask a slow party, but do not wait for it longer than the budget": the work runs on a bounded
// executor with a one-slot result, raced against a timer and the caller's cancellation. When the
// budget runs out the caller goes on and the work is left to finish; whatever the work touches must
// be owned by the work itself (capture shared_ptrs, never references to the caller's stack).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "foundation/runtime/error.h"
#include "foundation/runtime/executor.h"

namespace pelora {

// The error when the executor refuses more work: too much is already abandoned and still running.
const Error& ExecutorSaturated();  // "executor saturated"

// Runs `work(ctx)` and answers its value; ContextDeadlineExceeded() when `budget` passes first,
// ctx's error when ctx ends first, ExecutorSaturated() when the work could not be queued.
template <class T>
Result<T> RaceWithDeadline(const Context& ctx, Duration budget, std::function<T(const Context&)> work,
                           Clock& clock = RealClock(), Executor& executor = SharedExecutor()) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool timed_out = false;
  };
  TRY(ctx.Err());
  auto slot = std::make_shared<Slot>();
  const bool queued = executor.Submit([slot, ctx, work = std::move(work)]() mutable {
    T v = work(ctx);
    std::lock_guard lk(slot->mu);
    slot->value.emplace(std::move(v));
    slot->cv.notify_all();
  });
  if (!queued) return Fail(ExecutorSaturated());
  TimerHandle timer = clock.AfterFunc(budget, [slot] {
    std::lock_guard lk(slot->mu);
    slot->timed_out = true;
    slot->cv.notify_all();
  });
  const uint64_t id = ctx.OnDone([slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->value.has_value() || slot->timed_out || ctx.Done(); });
  std::optional<T> v = std::move(slot->value);
  const bool timed_out = slot->timed_out;
  lk.unlock();
  timer.Stop();
  ctx.RemoveOnDone(id);
  if (v) return std::move(*v);
  if (timed_out) return Fail(ContextDeadlineExceeded());
  return Fail(ctx.Err().error());
}

}  // namespace pelora
