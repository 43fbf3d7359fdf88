// Handlers run on the caller's thread answer what the same handlers answer on the bus's workers: the
// same bytes for a table of handler sets (chains, errors, panics, empty replies, callers that gave up
// before or during the run, runs past the budget), and the same timeout log lines. A caller-thread
// run arms no timer of its own.
#include "plugin/hook_manager.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "support/temp_dir.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;

// Counts handlers that have begun, so a test can act once a run is under way.
class Entered {
 public:
  // The count only grows and is never reset, so a test waiting for its third run has to ask for 3.
  // The mutex guards it because handlers may run on other threads.
  void Mark() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  // The limit here is real time, not the bench's manual clock, so a handler that never starts ends
  // in false instead of hanging the test.
  bool Wait(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// One bus with its own clock and log folder.
struct Bench {
  // The clock is declared before the logger and the bus, so it exists when both are built from it
  // and outlives them. Each bench has its own, and advancing one does not touch the timers of
  // another.
  explicit Bench(const fs::path& dir)
      : logger(foundation::Logger::NewLoggerWithDir((dir / "logs").string(), clock)),
        bus(std::make_unique<HookManager>(logger, HookManager::Options{}, clock)) {}
  std::string Logs() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(logger_dir())) out += testing::ReadFile(e.path());
    return out;
  }
  fs::path logger_dir() const { return fs::path(logger->Dir()); }

  ManualClock clock;
  std::shared_ptr<foundation::Logger> logger;
  std::unique_ptr<HookManager> bus;
  Entered entered;
};

// The suffix is copied into the handler, which lives on in the bus after this function has
// returned.
HookFunc Echo(std::string suffix) {
  return [suffix](const Context&, const std::string& req) { return HookResult{req + suffix, std::nullopt}; };
}

// Registers its handlers with `run` and fires its calls; answers every reply in order.
using Scenario = std::function<std::vector<std::string>(Bench&, HookRun)>;

// Waits until a run has begun and (for the worker's caller) its timer is armed, then lets 30 s pass.
void PassTheBudget(Bench& b, int runs) {
  ASSERT_TRUE(b.entered.Wait(runs));
  // Moving the clock before the timer is armed would set its deadline 30 s after the new time, and
  // the run would never time out. For this reason the wait has to come before the step.
  ASSERT_TRUE(b.clock.WaitForTimers(1));
  b.clock.Advance(seconds(30));
}

const std::vector<std::pair<std::string, Scenario>>& Scenarios() {
  // Built once and shared by both tests that use it. One of them checks the answers by position,
  // so a new scenario belongs at the end.
  static const std::vector<std::pair<std::string, Scenario>> table = {
      {"a chain by priority, the highest first, each fed the last reply",
       [](Bench& b, HookRun run) {
         // Registered in the order 1, 9, 5, so neither this order nor its reverse gives the right
         // chain. "q" has to come back as "q+high+mid+low".
         b.bus->RegisterHook("vector.search", Echo("+low"), 1, "low", run);
         b.bus->RegisterHook("vector.search", Echo("+high"), 9, "high", run);
         b.bus->RegisterHook("vector.search", Echo("+mid"), 5, "mid", run);
         return std::vector<std::string>{b.bus->TriggerHook("vector.search", "q")};
       }},
      {"an error with bytes, a panic, a failure that is no exception, an empty reply",
       [](Bench& b, HookRun run) {
         b.bus->RegisterHook("vector.both", [](const Context&, const std::string&) {
           return HookResult{"partial", Error::New("remote hook error: broken")};
         }, 0, "vector", run);
         b.bus->RegisterHook("vector.throw", [](const Context&, const std::string&) -> HookResult {
           throw std::runtime_error("index out of range");
         }, 0, "vector", run);
         // An int is thrown, which has no message to report; the bus answers with "panic: unknown"
         // instead.
         b.bus->RegisterHook("vector.odd", [](const Context&, const std::string&) -> HookResult { throw 7; }, 0,
                             "vector", run);
         b.bus->RegisterHook("vector.empty", [](const Context&, const std::string&) { return HookResult{}; }, 0,
                             "vector", run);
         std::vector<std::string> out;
         // The first event is fired once more at the end, so a panic in between must not change
         // what a later call answers.
         for (const char* e : {"vector.both", "vector.throw", "vector.odd", "vector.empty", "vector.both"})
           out.push_back(b.bus->TriggerHook(e, "{}"));
         return out;
       }},
      {"an envelope in the middle of a chain is what the next handler gets",
       [](Bench& b, HookRun run) {
         b.bus->RegisterHook("rag.search_all", Echo("+first"), 3, "a", run);
         // This handler fails after the first one has answered. The bus turns the error into an
         // envelope, and the last handler then appends "+last" to that text as it would to any
         // other request.
         b.bus->RegisterHook("rag.search_all", [](const Context&, const std::string& req) {
           return HookResult{"", Error::New("saw " + req)};
         }, 2, "b", run);
         b.bus->RegisterHook("rag.search_all", Echo("+last"), 1, "c", run);
         return std::vector<std::string>{b.bus->TriggerHook("rag.search_all", "x")};
       }},
      {"a caller whose context ended before the call",
       [](Bench& b, HookRun run) {
         // Atomic, because the handler may run on a worker. It is captured by reference like other
         // locals in this table, so the bus must not fire these hooks again once the scenario has
         // returned.
         std::atomic<int> ran{0};
         b.bus->RegisterHook("vector.search", [&](const Context&, const std::string&) {
           ++ran;
           return HookResult{"ran", std::nullopt};
         }, 0, "vector", run);
         // The context is cancelled before the first call, so all five calls must answer with the
         // cancel envelope and the handler must not run at all.
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         std::vector<std::string> out;
         for (int i = 0; i < 5; ++i) out.push_back(b.bus->TriggerHookContext(ctx, "vector.search", "{}"));
         out.push_back("ran " + std::to_string(ran.load()));
         return out;
       }},
      {"a caller that gives up during the run, then one that does not",
       [](Bench& b, HookRun run) {
         // "quick" answers at once; any other request blocks until the context ends and then
         // returns the context's error. The expected reply is the bus's cancel envelope, not one
         // made from that error.
         b.bus->RegisterHook("vector.search", [&b](const Context& ctx, const std::string& req) {
           if (req == "quick") return HookResult{"fine", std::nullopt};
           b.entered.Mark();
           ctx.Wait();
           return HookResult{"", Error::New(ctx.Err().error().Text())};
         }, 0, "vector", run);
         auto [ctx, cancel] = WithCancel(Context::Background());
         std::string reply;
         // The call blocks until the context ends, so it needs a thread of its own while this one
         // waits for the handler to start and then cancels. The context is copied into the thread.
         std::thread caller([&, c = ctx] { reply = b.bus->TriggerHookContext(c, "vector.search", "{}"); });
         EXPECT_TRUE(b.entered.Wait(1));
         cancel();
         // The reply is written by that thread and may only be read after the join.
         caller.join();
         return std::vector<std::string>{reply, b.bus->TriggerHook("vector.search", "quick")};
       }},
      {"runs past the budget: timeouts, their thinned lines, and a quick run resetting the count",
       [](Bench& b, HookRun run) {
         // Changed by the scenario's thread and read by the handler, which can be on another
         // thread.
         std::atomic<bool> quick{false};
         b.bus->RegisterHook("vector.health", [&b, &quick](const Context& ctx, const std::string&) {
           if (quick) return HookResult{"ok", std::nullopt};
           b.entered.Mark();
           ctx.Wait();
           return HookResult{"late", std::nullopt};
         }, 0, "vector", run);
         std::vector<std::string> out;
         int runs = 0;
         // One run that outlasts its budget: the call blocks on its own thread, the clock jumps 30
         // s, and the reply is read after the join. The handler's own "late" is not what the
         // caller gets.
         auto hang = [&] {
           std::string reply;
           std::thread caller([&] { reply = b.bus->TriggerHook("vector.health", "{}"); });
           // The counter is raised before each wait, because the bench counts all runs since it
           // was made.
           PassTheBudget(b, ++runs);
           caller.join();
           out.push_back(reply);
         };
         for (int i = 0; i < 5; ++i) hang();
         quick = true;
         // A run that ends in time sets the count of consecutive timeouts back, so the hang after
         // it is logged as #1 again and not as #6.
         out.push_back(b.bus->TriggerHook("vector.health", "{}"));
         quick = false;
         hang();
         const std::string logs = b.Logs();
         for (int n = 1; n <= 5; ++n) {
           // Writes 1 when the log holds a line for the n-th timeout in a row and 0 when it does
           // not. Numbers 4 and 5 are expected to be missing.
           out.push_back("#" + std::to_string(n) + " lines " +
                         std::to_string(logs.find("(consecutive #" + std::to_string(n) + ")") != std::string::npos));
         }
         return out;
       }},
  };
  return table;
}

TEST(HookCallerThreadTest, EveryHandlerSetAnswersAsOnTheWorkers) {
  testing::TempDir tmp;
  int n = 0;
  for (const auto& [name, scenario] : Scenarios()) {
    SCOPED_TRACE(name);
    // Each scenario gets two new benches with separate folders, such as w0 and c0, so neither logs
    // nor clocks nor hooks are shared between the two ways of running.
    Bench worker(tmp / ("w" + std::to_string(n)));
    Bench caller(tmp / ("c" + std::to_string(n)));
    ++n;
    const auto want = scenario(worker, HookRun::kWorker);
    const auto got = scenario(caller, HookRun::kCallerThread);
    EXPECT_EQ(got, want);
    // The panic and error lines are the same too.
    for (const char* line : {"[Hook] Panic in hook: event=vector.throw plugin=vector panic=index out of range",
                             "[Hook] Error in hook: event=vector.both plugin=vector error=remote hook error: broken",
                             "[Hook] Timeout in hook (30s): event=vector.health plugin=vector (consecutive #4)"}) {
      // Presence is compared, not required: a line that belongs to another scenario is absent on
      // both sides, which also counts as agreement.
      EXPECT_EQ(caller.Logs().find(line) != std::string::npos, worker.Logs().find(line) != std::string::npos) << line;
    }
  }
}

// The bytes themselves, so that agreement is not agreement on a wrong answer.
TEST(HookCallerThreadTest, TheAnswersAreTheBusEnvelopes) {
  testing::TempDir tmp;
  const auto& table = Scenarios();
  std::vector<std::vector<std::string>> got;
  for (size_t i = 0; i < table.size(); ++i) {
    Bench b(tmp / std::to_string(i));
    // Only caller-thread runs are recorded here; the test above ties the workers to the same
    // answers.
    got.push_back(table[i].second(b, HookRun::kCallerThread));
  }
  // The places in `got` follow the order of the scenario table.
  EXPECT_EQ(got[0], (std::vector<std::string>{"q+high+mid+low"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{
                        R"({"error":"remote hook error: broken","event":"vector.both","plugin":"vector"})",
                        R"({"error":"panic: index out of range","event":"vector.throw","plugin":"vector"})",
                        R"({"error":"panic: unknown","event":"vector.odd","plugin":"vector"})", "",
                        R"({"error":"remote hook error: broken","event":"vector.both","plugin":"vector"})"}));
  // The two adjacent literals join into one string: the envelope from plugin "b", then the text
  // added by the last handler.
  EXPECT_EQ(got[2], (std::vector<std::string>{
                        R"({"error":"saw x+first","event":"rag.search_all","plugin":"b"})" "+last"}));
  // Five equal envelopes, one per call, and then the count showing that the handler never ran.
  std::vector<std::string> cancelled(5, HookCanceledEnvelope("vector.search", "vector"));
  cancelled.push_back("ran 0");
  EXPECT_EQ(got[3], cancelled);
  EXPECT_EQ(got[4], (std::vector<std::string>{HookCanceledEnvelope("vector.search", "vector"), "fine"}));
  const std::string timeout = HookTimeoutEnvelope("vector.health", "vector");
  // Five timeouts, the quick run and one more timeout, followed by the log flags: the first three
  // timeouts in a row are logged, the fourth and fifth are not.
  EXPECT_EQ(got[5], (std::vector<std::string>{timeout, timeout, timeout, timeout, timeout, "ok", timeout,
                                              "#1 lines 1", "#2 lines 1", "#3 lines 1", "#4 lines 0", "#5 lines 0"}));
}

TEST(HookCallerThreadTest, RunsOnTheCallersThreadAndArmsNoTimerPerCall) {
  testing::TempDir tmp;
  Bench b(tmp.path());
  std::thread::id ran_on;
  b.bus->RegisterHook("vector.health", [&](const Context&, const std::string& req) {
    // Written without a lock, which is correct only as long as the handler runs on the thread that
    // reads it below.
    ran_on = std::this_thread::get_id();
    return HookResult{req, std::nullopt};
  }, 0, "vector", HookRun::kCallerThread);
  // Many calls in a row would leave many pending timers if each armed one; the count is checked
  // right after them.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(b.bus->TriggerHook("vector.health", "p"), "p");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // The watchdog's one timer, whatever the number of calls.
  EXPECT_EQ(b.clock.PendingTimers(), 1u);
  // Nested calls deeper than the watchdog's slots still answer (on a worker).
  HookManager* bus = b.bus.get();
  // The handler calls the bus again with one more "x" until the request is 12 long, so the sizes 0
  // to 12 make 13 runs nested in each other. The context is handed on, and the raw pointer stays
  // valid because the bench owns the bus for the whole test.
  std::function<HookResult(const Context&, const std::string&)> nest = [bus](const Context& ctx,
                                                                             const std::string& req) {
    if (req.size() >= 12) return HookResult{req, std::nullopt};
    return HookResult{bus->TriggerHookContext(ctx, "rag.nest.health", req + "x"), std::nullopt};
  };
  b.bus->RegisterHook("rag.nest.health", nest, 0, "rag", HookRun::kCallerThread);
  // The innermost reply is passed up unchanged through every level, so any level that failed to
  // answer would show as an envelope instead.
  EXPECT_EQ(b.bus->TriggerHook("rag.nest.health", ""), std::string(12, 'x'));
}

}  // namespace
}  // namespace pelora::plugin
