#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "runtime/heap_trim.h"
#include "runtime/one_shot.h"
#include "runtime/race.h"
#include "runtime/scope_exit.h"

namespace pelora {
namespace {

Status Inner() { return Fail("disk gone"); }
Result<int> Outer() {
  TRY(Inner());
  return 1;
}

// A call that arms a budget timer and stops it when it ends: what the callback captured is released
// at the stop, not when the timer would have fallen due; stopped timers dropped from the queue never
// take a live one with them.
TEST(ClockTest, AStoppedTimerReleasesItsCallbackAndLeavesTheQueue) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&RealClock()), static_cast<Clock*>(&manual)}) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    TimerHandle t = clock->AfterFunc(hours(1), [held] { (void)held; });
    held.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(t.Stop());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(t.Stop());
  }
  for (int i = 0; i < 10000; ++i) manual.AfterFunc(hours(1), [] {}).Stop();
  EXPECT_EQ(manual.PendingTimers(), 0u);
  // Live timers are never dropped.
  std::atomic<int> fired{0};
  for (int i = 0; i < 600; ++i) manual.AfterFunc(minutes(1), [&] { ++fired; });
  for (int i = 0; i < 2000; ++i) manual.AfterFunc(hours(1), [] {}).Stop();
  manual.Advance(minutes(2));
  EXPECT_EQ(fired.load(), 600);
}

TEST(ErrorTest, WrapKeepsCauseAndTextChain) {
  const Error sentinel = Error::New("database: closed");
  Error e = Wrap(Wrap(sentinel, "read record"), "search");
  EXPECT_EQ(e.Text(), "search: read record: database: closed");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, Error::New("database: closed")));  // identity, not text
  auto r = Outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk gone");
  Error tagged = Error::Tagged("coded", 10111, Wrap(sentinel, "x"));
  EXPECT_EQ(tagged.Text(), "x: database: closed");
  ASSERT_TRUE(FindKind(Wrap(tagged, "outer"), "coded"));
  EXPECT_EQ(FindKind(Wrap(tagged, "outer"), "coded")->Code(), 10111);
}

TEST(ContextTest, CancelAndDeadlineTexts) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(ctx, seconds(30), clock);
  auto with_value = WithValue(child, "trace", std::string("abc"));
  EXPECT_FALSE(with_value.Done());
  ASSERT_NE(with_value.ValueAs<std::string>("trace"), nullptr);
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(with_value.Done());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
  cancel_child();

  auto [d, cancel_d] = WithTimeout(Context::Background(), seconds(30), clock);
  clock.Advance(seconds(29));
  EXPECT_FALSE(d.Done());
  clock.Advance(seconds(1));
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(d.Err().error().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(d.Err().error(), ContextDeadlineExceeded()));
  cancel_d();
}

// Every way a context ends answers the very sentinel error (the same link, not only its text), down
// a chain of children and through a value context.
TEST(ContextTest, AnEndedContextAnswersTheSentinelItself) {
  ManualClock clock;
  struct Case {
    const char* name;
    bool by_deadline;
  };
  for (const Case c : {Case{"cancelled", false}, Case{"past its deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto [root, cancel_root] = c.by_deadline ? WithTimeout(Context::Background(), seconds(5), clock)
                                             : WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(WithValue(root, "k", 1));
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    if (c.by_deadline) {
      clock.Advance(seconds(5));
    } else {
      cancel_root();
    }
    const Error& want = c.by_deadline ? ContextDeadlineExceeded() : ContextCanceled();
    for (const Context* ctx : {&root, &child, &grandchild}) {
      ASSERT_TRUE(ctx->Done());
      ASSERT_FALSE(ctx->Err());
      EXPECT_TRUE(ctx->Err().error().SameAs(want));
    }
    cancel_grandchild();
    cancel_child();
    cancel_root();
    EXPECT_TRUE(grandchild.Err().error().SameAs(want));  // a later cancel changes nothing
  }
}

// A worker still reading an ended context while the program exits (an executor thread the exit does
// not wait for) finds the sentinel alive: the exit handlers must not have freed it.
TEST(ContextDeathTest, AWorkerReadingAnEndedContextWhileTheProgramExitsFindsItsErrorAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "past its deadline" : "cancelled");
    const auto exitWhileAWorkerReads = [by_deadline] {
      static ManualClock clock;
      static std::atomic<bool> reading{false};
      auto [ctx, cancel] = by_deadline ? WithTimeout(Context::Background(), seconds(1), clock)
                                       : WithCancel(Context::Background());
      if (by_deadline) {
        clock.Advance(seconds(1));
      } else {
        cancel();
      }
      std::thread([ctx] {
        for (;;) {
          if (ctx.Err()) std::abort();  // an ended context always answers an error
          reading = true;
        }
      }).detach();
      while (!reading) std::this_thread::yield();
      std::exit(0);
    };
    EXPECT_EXIT(exitWhileAWorkerReads(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(ContextTest, SleepForWakesOnCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::jthread t([&] { result = SleepFor(ctx, clock, seconds(30)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_EQ(result, 0);

  std::jthread t2([&] { result = SleepFor(Context::Background(), clock, seconds(30)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(30));
  t2.join();
  EXPECT_EQ(result, 1);
}

TEST(RaceTest, ReturnsOnTimeAndBoundsAbandonedWork) {
  Executor ex(8, 2000);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto fast = RaceWithDeadline<int>(Context::Background(), milliseconds(500),
                                    [](const Context&) { return 7; }, RealClock(), ex);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 7);
  for (int i = 0; i < 1000; ++i) {
    auto r = RaceWithDeadline<int>(Context::Background(), microseconds(50),
                                   [release](const Context&) {
                                     while (!release->load()) std::this_thread::sleep_for(milliseconds(1));
                                     return 1;
                                   },
                                   RealClock(), ex);
    ASSERT_FALSE(r);
  }
  EXPECT_LE(ex.ThreadCount(), 8u);
  release->store(true);
}

TEST(RaceTest, WhatTheWorkHoldsIsReleasedBeforeItsAnswerArrives) {
  Executor ex(4, 16);
  for (int i = 0; i < 200; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    auto r = RaceWithDeadline<int>(Context::Background(), seconds(5),
                                   [held = std::move(held)](const Context&) { return *held; }, RealClock(), ex);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
    // The caller's answer came after the work's own share was let go: it holds the last one.
    EXPECT_TRUE(watch.expired()) << "round " << i;
  }
}

TEST(RaceTest, RefusesWhenSaturatedAndHonoursCancel) {
  Executor ex(1, 0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hang = [release](const Context&) {
    while (!release->load()) std::this_thread::sleep_for(milliseconds(1));
    return 0;
  };
  EXPECT_FALSE(RaceWithDeadline<int>(Context::Background(), milliseconds(1), hang, RealClock(), ex));
  auto r = RaceWithDeadline<int>(Context::Background(), milliseconds(1), hang, RealClock(), ex);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ExecutorSaturated()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = RaceWithDeadline<int>(ctx, seconds(5), hang, RealClock(), ex);
  EXPECT_EQ(c.error().Text(), "context canceled");
  release->store(true);
}

TEST(ExecutorTest, BusyCountsRunningTasksNotOnlyQueuedOnes) {
  Executor ex(2, 8);
  std::promise<void> started, release;
  auto released = release.get_future().share();
  ASSERT_TRUE(ex.Submit([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  EXPECT_EQ(ex.Pending(), 0u);  // taken by a worker, no longer queued
  EXPECT_EQ(ex.Busy(), 1u);
  release.set_value();
  for (int i = 0; i < 2000 && ex.Busy() != 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ex.Busy(), 0u);
}

TEST(OneShotTest, KeepsTheFirstValueAndLetsTheWaiterGiveUp) {
  OneShot<int> shot;
  std::jthread setter([shot] {
    shot.Set(1);
    shot.Set(2);  // too late: the first value stays
  });
  EXPECT_EQ(shot.Wait(Context::Background()), 1);

  OneShot<int> never;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(never.Wait(ctx).has_value());
  EXPECT_FALSE(never.WaitFor(std::chrono::milliseconds(1)).has_value());
  never.Wake();
  EXPECT_FALSE(never.Wait(Context::Background()).has_value());
}

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  const auto fails = [&]() -> Status {
    ScopeExit guard([&] { ++runs; });
    TRY(Status(Fail("stop")));
    return Ok();
  };
  EXPECT_FALSE(fails());
  EXPECT_EQ(runs, 2);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Release();
  }
  EXPECT_EQ(runs, 2);
}

TEST(HeapTrimmerTest, TrimsOnceWhenTheLastBurstHasEndedAndNeverDuringOne) {
  std::mutex mu;
  std::condition_variable cv;
  int trims = 0;
  HeapTrimmer t(std::chrono::milliseconds(5), [&] {
    std::lock_guard lk(mu);
    ++trims;
    cv.notify_all();
  });
  auto trimmed = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return trims >= n; });
  };
  {
    HeapTrimmer::Burst outer(t);
    {
      HeapTrimmer::Burst inner(t);
    }
    // One burst is still open: however long it lasts, nothing is trimmed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(mu);
    EXPECT_EQ(trims, 0);
  }
  ASSERT_TRUE(trimmed(1));
  { HeapTrimmer::Burst again(t); }
  ASSERT_TRUE(trimmed(2));
  // Without a burst since, no further trim.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lk(mu);
  EXPECT_EQ(trims, 2);
}

// A burst that goes on has its heap trimmed every period, never what AlsoRun added (its caches serve
// the burst); a short one is not trimmed before its end, and its end trims both as before.
TEST(HeapTrimmerTest, ALongBurstHasItsHeapAloneTrimmedEachPeriod) {
  std::mutex mu;
  std::condition_variable cv;
  int heap = 0, caches = 0;
  HeapTrimmer t(
      std::chrono::milliseconds(5),
      [&] {
        std::lock_guard lk(mu);
        ++heap;
        cv.notify_all();
      },
      std::chrono::milliseconds(40));
  t.AlsoRun([&] {
    std::lock_guard lk(mu);
    ++caches;
  });
  auto counted = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return heap >= n; });
  };
  {
    HeapTrimmer::Burst outer(t);
    ASSERT_TRUE(counted(3));
    // Searches that come and go while the burst lasts do not restart its period nor empty caches.
    for (int i = 0; i < 100; ++i) HeapTrimmer::Burst inner(t);
    ASSERT_TRUE(counted(4));
    std::lock_guard lk(mu);
    EXPECT_EQ(caches, 0);
  }
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return caches == 1; }));
  const int at_end = heap;
  lk.unlock();
  // A fresh burst shorter than the period: nothing during it, both at its end.
  const auto started = std::chrono::steady_clock::now();
  {
    HeapTrimmer::Burst brief(t);
    std::lock_guard held(mu);
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(40)) {
      EXPECT_EQ(heap, at_end);
    }
  }
  lk.lock();
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return caches == 2; }));
}

TEST(HeapTrimmerTest, RunsWhatWasAddedBeforeEachTrimOfTheHeap) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  HeapTrimmer t(std::chrono::milliseconds(5), [&] {
    std::lock_guard lk(mu);
    seen.push_back("heap");
    cv.notify_all();
  });
  t.AlsoRun([&] {
    std::lock_guard lk(mu);
    seen.push_back("cache");
  });
  auto trimmed = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  };
  { HeapTrimmer::Burst burst(t); }
  ASSERT_TRUE(trimmed(2));
  { HeapTrimmer::Burst burst(t); }
  ASSERT_TRUE(trimmed(4));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"cache", "heap", "cache", "heap"}));
}

}  // namespace
}  // namespace pelora
