// "Ask a slow party, but do not wait for it longer than the budget": the work runs on a bounded
// executor with a one-slot result, raced against a timer and the caller's cancellation. When the
// budget runs out the caller goes on and the work is left to finish; whatever the work touches must
// be owned by the work itself (capture shared_ptrs, never references to the caller's stack).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "runtime/one_shot.h"

namespace pelora {

// The error when the executor refuses more work: too much is already abandoned and still running.
const Error& ExecutorSaturated();  // "executor saturated"

// Runs `work(ctx)` and answers its value; ContextDeadlineExceeded() when `budget` passes first,
// ctx's error when ctx ends first, ExecutorSaturated() when the work could not be queued.
template <class T>
Result<T> RaceWithDeadline(const Context& ctx, Duration budget, std::function<T(const Context&)> work,
                           Clock& clock = RealClock(), Executor& executor = SharedExecutor()) {
  TRY(ctx.Err());
  OneShot<T> answer;
  const bool queued = executor.Submit([answer, ctx, work = std::move(work)]() mutable {
    T value = work(ctx);
    // What the work holds goes before its caller is told, not whenever the worker gets round to it:
    // a caller that then lets go of its own share (a store, say) must be the one that closes it,
    // not a worker still running while the process exits.
    work = nullptr;
    answer.Set(std::move(value));
  });
  if (!queued) return Fail(ExecutorSaturated());
  // Shared with the timer, whose callback may still be running when this returns.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  TimerHandle timer = clock.AfterFunc(budget, [answer, timed_out] {
    timed_out->store(true);
    answer.Wake();
  });
  std::optional<T> v = answer.Wait(ctx);
  timer.Stop();
  if (v) return std::move(*v);
  if (timed_out->load()) return Fail(ContextDeadlineExceeded());
  return Fail(ctx.Err().error());
}

}  // namespace pelora
