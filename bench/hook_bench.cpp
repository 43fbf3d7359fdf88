// hook_bench: what the hook bus adds to a plugin call. A no-op handler on a registered health event
// (no rate bucket) is fired through TriggerHookContext from 1 and from 8 threads: per-call p50/p99
// and calls per second, run on the caller's thread as process plugins' handlers are
// (hook_trigger_*), and on the bus's workers (hook_trigger_worker_*). Floors in the same run: the
// handler called directly, and one task handed to an Executor and waited for (the hop a worker's run
// makes). Then Allow of the rate limiter on a bucketed event.
//
// `hook_bench [prefix [calls]]` runs only the phases whose name starts with `prefix` (so one phase
// can be profiled alone), with `calls` calls a phase instead of 200,000.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/executor.h"
#include "plugin/hook_manager.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  double calls_per_s = 0;
};

// Runs `call` `per_thread` times on each of `threads` threads, timing every call.
template <class F>
Figures Measure(int threads, int per_thread, F call) {
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  Steady::time_point start;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      lat[t].reserve(per_thread);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        const auto a = Steady::now();
        call();
        lat[t].push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  start = Steady::now();
  go = true;
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  return {at(0.5), at(0.99), at(0.999), all.size() / secs};
}

void Print(const std::string& name, const Figures& f) {
  fmt::print("{}_p50: {:.2f} us\n", name, f.p50_us);
  fmt::print("{}_p99: {:.2f} us\n", name, f.p99_us);
  fmt::print("{}_p999: {:.2f} us\n", name, f.p999_us);
  fmt::print("{}_calls_per_s: {:.0f} calls/s\n", name, f.calls_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int kCalls = argc > 2 ? std::max(8, std::atoi(argv[2])) : 200000;
  auto wanted = [&](const std::string& name) { return name.starts_with(only); };
  plugin::HookFunc noop = [](const Context&, const std::string& req) { return plugin::HookResult{req, std::nullopt}; };
  plugin::HookManager bus(nullptr, plugin::HookManager::Options{});
  bus.RegisterHook("vector.health", noop, 0, "vector", plugin::HookRun::kCallerThread);
  bus.RegisterHook("worker.health", noop, 0, "worker", plugin::HookRun::kWorker);
  const std::string body = R"({"probe":true})";

  // Warm the bus's workers.
  for (int i = 0; i < 1000; ++i) (void)bus.TriggerHook("worker.health", body);

  const Context bg = Context::Background();
  for (int threads : {1, 8}) {
    const std::string name = fmt::format("hook_trigger_{}t", threads);
    if (!wanted(name)) continue;
    Print(name, Measure(threads, kCalls / threads, [&] { (void)bus.TriggerHookContext(bg, "vector.health", body); }));
  }
  for (int threads : {1, 8}) {
    const std::string name = fmt::format("hook_trigger_worker_{}t", threads);
    if (!wanted(name)) continue;
    Print(name, Measure(threads, kCalls / threads, [&] { (void)bus.TriggerHookContext(bg, "worker.health", body); }));
  }

  // Floor: the handler itself.
  if (wanted("floor_direct_call_1t")) Print("floor_direct_call_1t", Measure(1, kCalls, [&] { (void)noop(bg, body); }));

  // Floor: one Submit to an executor and a wait for the task.
  Executor ex(64, 4096);
  for (int threads : {1, 8}) {
    const std::string name = fmt::format("floor_executor_submit_wait_{}t", threads);
    if (!wanted(name)) continue;
    Print(name, Measure(threads, kCalls / threads, [&] {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
            ex.Submit([&] {
              std::lock_guard lk(mu);
              done = true;
              cv.notify_all();
            });
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return done; });
          }));
  }

  // Allow on a bucketed event (the bucket runs dry quickly; a refusal costs the same).
  if (wanted("rate_limiter")) {
    plugin::HookRateLimiter limiter(1000000000);
    constexpr int kAllow = 2000000;
    const auto a = Steady::now();
    int allowed = 0;
    for (int i = 0; i < kAllow; ++i) allowed += limiter.Allow("vector.search") ? 1 : 0;
    const double ns = std::chrono::duration<double, std::nano>(Steady::now() - a).count() / kAllow;
    fmt::print("rate_limiter_allow: {:.1f} ns/op\n", ns);
    fmt::print("rate_limiter_allowed: {} calls\n", allowed);
  }
  return 0;
}
