/*
 * Drives the hook bus through its public calls and checks replies byte for byte, along with
 * handler order, rate limits, time budgets and log lines. The fixture builds buses on one manual
 * clock, so tokens refill and budgets run out when a test advances it, not as real time passes.
 * Tests with stuck handlers park them in a Gate, wait until the handler has entered or the call's
 * timer is armed, and then advance the clock, cancel or open the gate. Tests that fire many calls
 * use names ending in ".health", which take no tokens. The last test races callers against table
 * changes and compares their answers with a model computed beforehand.
 */
#include "plugin/hook_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "support/temp_dir.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;

// Holds handlers until opened; opened on destruction so that no worker stays stuck.
class Gate {
 public:
  ~Gate() { Open(); }
  // Counts the arrival and wakes WaitEntered before blocking, so a test can tell that a handler is
  // really inside. The condition variable serves both directions, which is why notify_all is used:
  // a single wake-up could go to a waiter whose condition is still false.
  void Wait() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false after 30 s of real time, so a handler that does not arrive fails the test
  // instead of hanging it. entered_ is not lowered when handlers leave, so n counts arrivals since
  // the gate was made, not handlers currently waiting.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Appends the suffix to the request it receives. Because a handler's reply becomes the next
// handler's request, the order of the suffixes in the final reply shows the order in which the
// handlers ran.
HookFunc Echo(std::string suffix = "") {
  return [suffix](const Context&, const std::string& req) { return HookResult{req + suffix, std::nullopt}; };
}

class HookManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<HookManager> Bus(HookManager::Options o = {}) {
    return std::make_unique<HookManager>(logger_, o, clock_);
  }
  // The directory is walked in no fixed order, so the tests search the joined text for lines or
  // count them and draw nothing from positions across files.
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }
  static size_t Count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches would count
    // separately: "aa" is found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Fires `event` on a thread of its own; join the thread to read the reply.
  std::thread Fire(HookManager& bus, std::string event, std::string* reply, Context ctx = Context::Background()) {
    // The event and context are copied into the thread, but the bus is held by reference and the
    // reply by pointer. Both must outlive the thread, and the reply must not be read before the
    // join, which orders the write before the read.
    return std::thread([&bus, event, reply, ctx] { *reply = bus.TriggerHookContext(ctx, event, "{}"); });
  }

  // Declared first because the logger's initialiser needs the directory and the clock. Destruction
  // runs in reverse, so the fixture lets go of its logger before the directory object is
  // destroyed.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
};

TEST(HookEnvelopeTest, EveryEnvelopeByteForByte) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {NotInWhitelistEnvelope("notes.search"),
       R"({"code":40003,"error":"hook event not in whitelist: notes.search","event":"notes.search","message":"插件未加载，请先加载插件"})"},
      {RateLimitedEnvelope("vector.search"),
       R"({"code":20103,"error":"rate limited","event":"vector.search","message":"操作过于频繁，请稍后重试"})"},
      {HookNotFoundEnvelope("vector.search"),
       R"j({"code":40003,"error":"hook not found: vector.search (plugin may not be started)","event":"vector.search","message":"插件未加载，请先加载插件"})j"},
      {HookTimeoutEnvelope("vector.search", "vector"),
       R"j({"code":40001,"error":"hook execution timeout (30s)","event":"vector.search","message":"插件通信超时，插件可能异常，建议重启","plugin":"vector"})j"},
      {HookCanceledEnvelope("vector.search", "vector"),
       R"({"code":99,"error":"hook canceled by caller","event":"vector.search","message":"调用已取消","plugin":"vector"})"},
      {HookErrorEnvelope("vector.search", "vector", "boom"), R"({"error":"boom","event":"vector.search","plugin":"vector"})"},
      {HookErrorEnvelope("vector.search", "vector", "panic: bad <&>"),
       R"({"error":"panic: bad \u003c\u0026\u003e","event":"vector.search","plugin":"vector"})"},
      {EncodeHookEnvelope({20104, "插件熔断中", "circuit broken", "vector.search", ""}),
       R"({"code":20104,"error":"circuit broken","event":"vector.search","message":"插件熔断中"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HookNamesTest, WhitelistOwnersAndRateClasses) {
  // Two routes lead onto the whitelist: a known plugin prefix with any name after the dot, or one
  // of the configuration events, which pass even for "notes", a plugin whose "notes.search" is
  // refused below.
  for (std::string_view e : {"vector.search", "rag.x", "rerank.rerank", "qdrant_engine.q", "starcase.ingest",
                             "skills.skill_list", "notes.config_schema", "notes.get_config", "notes.set_config"}) {
    EXPECT_TRUE(IsAllowedHookEvent(e)) << e;
  }
  // The prefix needs its dot, is case-sensitive and must stand at the very start, so "vector",
  // "Vector.search" and "x.vector.search" all fail.
  for (std::string_view e : {"notes.search", "vector", "Vector.search", "x.vector.search", ""}) {
    EXPECT_FALSE(IsAllowedHookEvent(e)) << e;
  }
  // The owner is the text before the first dot, so "a.b.c" belongs to "a". Without a dot, or with
  // nothing before it, the result is empty.
  EXPECT_EQ(ExtractPluginIDFromEvent("rag.search_all"), "rag");
  EXPECT_EQ(ExtractPluginIDFromEvent("a.b.c"), "a");
  EXPECT_EQ(ExtractPluginIDFromEvent("nodot"), "");
  EXPECT_EQ(ExtractPluginIDFromEvent(".health"), "");
  EXPECT_TRUE(IsHealthEvent("vector.health"));
  EXPECT_FALSE(IsHealthEvent(".health"));
  EXPECT_TRUE(IsStatusQueryEvent("vector.image_index_status"));
  EXPECT_FALSE(IsStatusQueryEvent("vector.search"));
}

TEST_F(HookManagerTest, AnEventOutsideTheWhitelistIsAcceptedOnceRegistered) {
  auto bus = Bus();
  // Two different refusals: "notes.search" fails the whitelist, while "vector.search" passes it
  // and fails for lack of a handler.
  EXPECT_EQ(bus->TriggerHook("notes.search", "{}"), NotInWhitelistEnvelope("notes.search"));
  EXPECT_EQ(bus->TriggerHook("vector.search", "{}"), HookNotFoundEnvelope("vector.search"));
  EXPECT_FALSE(bus->HasHooks("notes.search"));
  // Registration alone opens the event: the same call that was refused above now reaches the
  // handler and turns "{}" into "{}!".
  bus->RegisterHook("notes.search", Echo("!"), 0, "notes");
  EXPECT_TRUE(bus->HasHooks("notes.search"));
  EXPECT_EQ(bus->TriggerHook("notes.search", "{}"), "{}!");
  EXPECT_EQ(bus->GetPluginIDForEvent("notes.search"), "notes");
  EXPECT_NE(Logs().find("[警告] [Hook] Rejected hook event not in whitelist: notes.search"), std::string::npos);

  // Removing the plugin's last handler removes the event itself, so it disappears from the listing
  // instead of staying there with an empty list.
  bus->UnregisterPluginHooks("notes");
  EXPECT_FALSE(bus->HasHooks("notes.search"));
  EXPECT_EQ(bus->HookCount("notes.search"), 0);
  EXPECT_TRUE(bus->ListHooks().empty());
}

// The clock stands still except for one explicit step, so no token comes back unnoticed and the
// counts below are exact.
TEST_F(HookManagerTest, TokenBucketsPerEvent) {
  auto bus = Bus();
  std::atomic<int> runs{0};
  HookFunc counting = [&](const Context&, const std::string&) {
    ++runs;
    return HookResult{"ok", std::nullopt};
  };
  bus->RegisterHook("vector.search", counting, 0, "vector");
  std::vector<std::string> replies;
  // Eleven calls against a bucket of 10: replies[0] to replies[9] come from the handler and
  // replies[10] is the refusal. The run count stays at 10, so a refused call does not reach the
  // handler.
  for (int i = 0; i < 11; ++i) replies.push_back(bus->TriggerHook("vector.search", "{}"));
  EXPECT_EQ(runs.load(), 10);
  EXPECT_EQ(replies[9], "ok");
  EXPECT_EQ(replies[10], RateLimitedEnvelope("vector.search"));
  // 100 ms gives back one token, not two: the next call succeeds and the one after it is refused
  // again.
  clock_.Advance(milliseconds(100));
  EXPECT_EQ(bus->TriggerHook("vector.search", "{}"), "ok");
  EXPECT_EQ(bus->TriggerHook("vector.search", "{}"), RateLimitedEnvelope("vector.search"));

  // A status query has a smaller bucket of 2. It is also separate from that of "vector.search",
  // which is empty at this point, yet the first two calls here pass.
  bus->RegisterHook("vector.get_status", counting, 0, "vector");
  EXPECT_EQ(bus->TriggerHook("vector.get_status", "{}"), "ok");
  EXPECT_EQ(bus->TriggerHook("vector.get_status", "{}"), "ok");
  EXPECT_EQ(bus->TriggerHook("vector.get_status", "{}"), RateLimitedEnvelope("vector.get_status"));

  bus->RegisterHook("vector.health", counting, 0, "vector");
  // A hundred calls at one instant would empty either bucket size seen above; a health event is
  // not limited at all.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bus->TriggerHook("vector.health", "{}"), "ok");

  // ".health" alone is no health event: it has a bucket of 10.
  bus->RegisterHook(".health", counting, 0, "odd");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(bus->TriggerHook(".health", "{}"), "ok");
  EXPECT_EQ(bus->TriggerHook(".health", "{}"), RateLimitedEnvelope(".health"));
}

TEST_F(HookManagerTest, HandlersChainByPriorityAndReRegistrationReplaces) {
  auto bus = Bus();
  bus->RegisterHook("vector.search", Echo("+5"), 5, "low");
  bus->RegisterHook("vector.search", Echo("+10"), 10, "high");
  // The higher number runs first: "req" becomes "req+10" and then "req+10+5". The event's plugin
  // is the one at the head of that order.
  EXPECT_EQ(bus->TriggerHook("vector.search", "req"), "req+10+5");
  EXPECT_EQ(bus->GetPluginIDForEvent("vector.search"), "high");

  // The same plugin and event replace the old handler and do not add a third. The new priority
  // counts too: "high" drops from 10 to 1, so "low" with 5 now runs first and the reply is
  // "req+5+new".
  bus->RegisterHook("vector.search", Echo("+new"), 1, "high");
  EXPECT_EQ(bus->HookCount("vector.search"), 2);
  EXPECT_EQ(bus->TriggerHook("vector.search", "req"), "req+5+new");
  EXPECT_NE(Logs().find("[Hook] Re-registered hook (replaced stale handler): event=vector.search plugin=high priority=1"),
            std::string::npos);
}

TEST_F(HookManagerTest, HandlerFailuresBecomeEnvelopes) {
  auto bus = Bus();
  // When a handler returns both bytes and an error, the error wins: "partial bytes" does not
  // appear in the reply.
  bus->RegisterHook("vector.both", [](const Context&, const std::string&) {
    return HookResult{"partial bytes", Error::New("remote hook error: broken")};
  }, 0, "vector");
  // An exception must not leave the bus. It is turned into an error envelope whose text is "panic:
  // " plus what(), and it is logged on a line different from that of a returned error.
  bus->RegisterHook("vector.throw", [](const Context&, const std::string&) -> HookResult {
    throw std::runtime_error("index out of range");
  }, 0, "vector");
  // A default HookResult carries no error, so its empty reply goes back as it is, without an
  // envelope around it.
  bus->RegisterHook("vector.empty", [](const Context&, const std::string&) { return HookResult{}; }, 0, "vector");
  EXPECT_EQ(bus->TriggerHook("vector.both", "{}"),
            R"({"error":"remote hook error: broken","event":"vector.both","plugin":"vector"})");
  EXPECT_EQ(bus->TriggerHook("vector.throw", "{}"),
            R"({"error":"panic: index out of range","event":"vector.throw","plugin":"vector"})");
  EXPECT_EQ(bus->TriggerHook("vector.empty", "{}"), "");
  // The program goes on and the bus still answers.
  EXPECT_EQ(bus->TriggerHook("vector.both", "{}").substr(0, 9), R"({"error":)");
  const std::string logs = Logs();
  EXPECT_NE(logs.find("[Hook] Error in hook: event=vector.both plugin=vector error=remote hook error: broken"),
            std::string::npos);
  EXPECT_NE(logs.find("[Hook] Panic in hook: event=vector.throw plugin=vector panic=index out of range"),
            std::string::npos);
}

// The outer handler registers a hook and fires another while its own call is still in progress. A
// bus that held a non-recursive lock on its table while running handlers would deadlock here.
TEST_F(HookManagerTest, AHandlerMayUseTheBusItself) {
  auto bus = Bus();
  HookManager* b = bus.get();
  bus->RegisterHook("rag.inner", Echo("+inner"), 0, "rag");
  bus->RegisterHook("rag.outer", [b](const Context& ctx, const std::string& req) {
    b->RegisterHook("rag.late", Echo(), 0, "rag");
    return HookResult{b->TriggerHookContext(ctx, "rag.inner", req), std::nullopt};
  }, 0, "rag");
  EXPECT_EQ(bus->TriggerHook("rag.outer", "x"), "x+inner");
  EXPECT_TRUE(bus->HasHooks("rag.late"));
}

TEST_F(HookManagerTest, HungHandlersTimeOutAtTheBudgetAndTheirLinesAreThinned) {
  auto bus = Bus();
  Gate gate;
  // Atomic because the test thread flips it while handlers read it on other threads. It switches
  // the same registered handler between hanging and answering, so the timeout streak can be broken
  // without registering again.
  std::atomic<bool> quick{false};
  bus->RegisterHook("vector.health", [&](const Context&, const std::string&) {
    if (quick) return HookResult{"ok", std::nullopt};
    gate.Wait();
    return HookResult{"late", std::nullopt};
  }, 0, "vector");
  // One round of a hung call. The timer must be armed before the clock moves: if the clock
  // advanced first, the call would set its deadline 30 s after the new time, nothing would advance
  // to it, and the join would block.
  auto timeout = [&] {
    std::string reply;
    std::thread t = Fire(*bus, "vector.health", &reply);
    EXPECT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(seconds(30));
    t.join();
    return reply;
  };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(timeout(), HookTimeoutEnvelope("vector.health", "vector")) << i;
  std::string logs = Logs();
  // Lines at #1, #2, #3, then none within a minute of the last line (#4 at 30 s, #5 at 60 s), #6 at 90 s.
  EXPECT_EQ(Count(logs, "[Hook] Timeout in hook (30s): event=vector.health plugin=vector"), 4u);
  EXPECT_NE(logs.find("(consecutive #3)"), std::string::npos);
  EXPECT_EQ(logs.find("(consecutive #4)"), std::string::npos);
  EXPECT_NE(logs.find("(consecutive #6)"), std::string::npos);

  // One successful call ends the streak. The next timeout is numbered #1 again and is logged, so
  // the text "(consecutive #1)" now occurs twice.
  quick = true;
  EXPECT_EQ(bus->TriggerHook("vector.health", "{}"), "ok");
  quick = false;
  ASSERT_EQ(timeout(), HookTimeoutEnvelope("vector.health", "vector"));
  logs = Logs();
  EXPECT_EQ(Count(logs, "(consecutive #1)"), 2u);
  // Lets the stuck handlers return, since destroying the bus waits for its workers.
  gate.Open();
}

TEST_F(HookManagerTest, ACancelledCallerGetsTheCanceledEnvelope) {
  auto bus = Bus();
  Gate gate;
  std::atomic<bool> saw_end{false};
  bus->RegisterHook("vector.search", [&](const Context& ctx, const std::string&) {
    gate.Wait();
    saw_end = ctx.Done();
    return HookResult{"late", std::nullopt};
  }, 0, "vector");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string reply;
  std::thread t = Fire(*bus, "vector.search", &reply, ctx);
  // Cancelling before the handler has started would test a different path, so the test first waits
  // until it is inside the gate.
  ASSERT_TRUE(gate.WaitEntered(1));
  cancel();
  // The join succeeds while the gate is still closed, which shows that a cancelled caller gets its
  // reply without waiting for the handler.
  t.join();
  EXPECT_EQ(reply, HookCanceledEnvelope("vector.search", "vector"));
  gate.Open();
  // saw_end is written on the worker after the gate opens, so it can be read reliably once the bus
  // has finished with that worker. The value shows that the caller's cancellation reaches the
  // context given to the handler.
  bus.reset();  // waits for the worker
  EXPECT_TRUE(saw_end.load());
  EXPECT_EQ(Logs().find("Timeout in hook"), std::string::npos);
}

TEST_F(HookManagerTest, AThousandHungHandlersKeepTheWorkersBoundedAndEveryCallerIsAnswered) {
  HookManager::Options o;
  o.max_workers = 8;
  // With 8 calls running, the other 992 must wait. A queue of 2000 holds them, so no caller gets
  // the saturation answer in place of the timeout.
  o.max_pending = 2000;
  auto bus = Bus(o);
  Gate gate;
  std::atomic<int> running{0}, peak{0};
  bus->RegisterHook("vector.health", [&](const Context&, const std::string&) {
    const int now = ++running;
    // Raises peak to now unless it is already as high. A failed exchange reloads p with the
    // current peak, so the loop ends once another thread has stored a value at least as large.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    gate.Wait();
    --running;
    return HookResult{"late", std::nullopt};
  }, 0, "vector");
  constexpr int kCallers = 1000;
  // Sized up front because each thread keeps a pointer to its element; growing the vector later
  // would move the strings.
  std::vector<std::string> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(Fire(*bus, "vector.health", &replies[i]));
  // Once 1000 timers are armed, a single step of 30 s expires them together. That includes the
  // calls still queued behind the 8 workers, so the budget also covers time spent waiting for a
  // worker.
  ASSERT_TRUE(clock_.WaitForTimers(kCallers, std::chrono::milliseconds(120000)));
  clock_.Advance(seconds(30));
  for (auto& t : callers) t.join();
  for (const std::string& r : replies) ASSERT_EQ(r, HookTimeoutEnvelope("vector.health", "vector"));
  EXPECT_EQ(peak.load(), 8);
  gate.Open();
}

TEST_F(HookManagerTest, ASaturatedExecutorAnswersAtOnce) {
  HookManager::Options o;
  o.max_workers = 1;
  o.max_pending = 1;
  auto bus = Bus(o);
  Gate gate;
  bus->RegisterHook("vector.health", [&](const Context&, const std::string&) {
    gate.Wait();
    return HookResult{"late", std::nullopt};
  }, 0, "vector");
  std::string r1, r2;
  std::thread t1 = Fire(*bus, "vector.health", &r1);
  // The order matters: the first call must occupy the one worker before the second is fired, so
  // that the second takes the one queue place. Two armed timers show that both calls are in, and
  // the third then finds no room.
  ASSERT_TRUE(gate.WaitEntered(1));
  std::thread t2 = Fire(*bus, "vector.health", &r2);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_EQ(bus->TriggerHook("vector.health", "{}"),
            R"({"error":"executor saturated","event":"vector.health","plugin":"vector"})");
  gate.Open();
  t1.join();
  t2.join();
  // The clock was not advanced, so neither call ran out of budget: both the running and the queued
  // one deliver the handler's own reply after the gate opens.
  EXPECT_EQ(r1, "late");
  EXPECT_EQ(r2, "late");
}

// A handler that changes the table and then moves its thread's view of it on (by firing another
// hook, of this bus or of another, or asking HasHooks) leaves the outer call walking the list it took
// at its start: the handler it removed still runs in that call, later calls no longer reach it.
TEST_F(HookManagerTest, ACallKeepsTheHandlersItTookWhileItsOwnHandlerChangesTheTable) {
  // move_on is what the first handler does straight after changing the table, and run selects
  // where the chain's handlers execute.
  struct Case {
    const char* name;
    HookRun run;
    std::function<void(HookManager& bus, HookManager& other)> move_on;
  };
  const Case cases[] = {
      {"fires another event of the bus", HookRun::kCallerThread,
       [](HookManager& bus, HookManager&) { EXPECT_EQ(bus.TriggerHook("vector.side.health", "s"), "s+side"); }},
      {"fires an event of another bus", HookRun::kCallerThread,
       [](HookManager&, HookManager& other) { EXPECT_EQ(other.TriggerHook("vector.far.health", "f"), "f+far"); }},
      {"asks HasHooks", HookRun::kCallerThread,
       [](HookManager& bus, HookManager&) { EXPECT_FALSE(bus.HasHooks("vector.none")); }},
      {"nests two deep", HookRun::kCallerThread,
       [](HookManager& bus, HookManager& other) {
         EXPECT_EQ(bus.TriggerHook("vector.nest.health", "n"), "n+far+nest");
         EXPECT_EQ(other.TriggerHook("vector.far.health", "f"), "f+far");
       }},
      {"runs on a worker", HookRun::kWorker,
       [](HookManager& bus, HookManager&) { EXPECT_EQ(bus.TriggerHook("vector.side.health", "s"), "s+side"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = Bus();
    auto other = Bus();
    HookManager* b = bus.get();
    HookManager* o = other.get();
    other->RegisterHook("vector.far.health", Echo("+far"), 0, "far", HookRun::kCallerThread);
    bus->RegisterHook("vector.side.health", Echo("+side"), 0, "side", HookRun::kCallerThread);
    // Fires into the other bus from inside a call of this one, after changing that bus's table as
    // well: "n" becomes "n+far" there and "n+far+nest" here.
    bus->RegisterHook("vector.nest.health", [o](const Context& ctx, const std::string& req) {
      o->RegisterHook("vector.far2.health", Echo(), 0, "far2");  // a new table of the other bus too
      return HookResult{o->TriggerHookContext(ctx, "vector.far.health", req) + "+nest", std::nullopt};
    }, 0, "nest", HookRun::kCallerThread);
    // Runs first with priority 10, so "second" is already unregistered when the call reaches its
    // place in the list. The case is captured by reference, which holds because the bus ends with
    // the loop body.
    bus->RegisterHook("vector.chain.health", [b, o, &c](const Context&, const std::string& req) {
      b->UnregisterPluginHooks("second");
      b->RegisterHook("vector.new.health", Echo(), 0, "new");
      c.move_on(*b, *o);
      return HookResult{req + "+first", std::nullopt};
    }, 10, "first", c.run);
    bus->RegisterHook("vector.chain.health", Echo("+second"), 5, "second", c.run);
    bus->RegisterHook("vector.chain.health", Echo("+third"), 1, "third", c.run);

    // The first call still runs the removed handler. The count then drops to 2 and the second call
    // skips "second"; its own unregister finds nothing left to remove.
    EXPECT_EQ(bus->TriggerHook("vector.chain.health", "x"), "x+first+second+third");
    EXPECT_EQ(bus->HookCount("vector.chain.health"), 2);
    EXPECT_EQ(bus->TriggerHook("vector.chain.health", "y"), "y+first+third");
  }
}

// Calls on several threads while one thread registers, replaces and removes handlers: each call
// answers what one whole table of the sequence answers, a table no older than the last change that
// had returned when the call began. So no call sees half a change, and a handler removed (or
// replaced) before a call began is never run by it.
TEST_F(HookManagerTest, CallsDuringChangesSeeOneWholeTableNeverOneOlderThanTheirStart) {
  constexpr std::string_view kEvent = "vector.race.health";
  constexpr int kOps = 1500;
  constexpr int kCallers = 6;
  constexpr int kPlugins = 4;
  struct Row {
    std::string plugin;
    std::string tag;
    int priority;
  };
  struct Op {
    bool unregister;
    std::string plugin;
    std::string tag;
    int priority;
    HookRun run;
  };
  // The sequence of changes, and what a call answers after each (answers[0]: before any change),
  // worked out here from the bus's rules: a plugin's second handler replaces its first in place, the
  // list is ordered by priority (stable), an unregistered plugin leaves no handler.
  std::vector<Op> ops;
  std::vector<std::string> answers{HookNotFoundEnvelope(kEvent)};
  std::vector<Row> model;
  for (int k = 0; k < kOps; ++k) {
    // Mixes plugins, priorities and kinds of change without randomness, so a failure names the
    // same changes in each run. The first three operations register p0, p3 and p2 at priority 0,
    // the fourth unregisters p1, which is absent, and the fifth moves p0 to priority 1, giving
    // "p0@4;p3@1;p2@2;".
    const std::string plugin = "p" + std::to_string((k * 7 + k / 5) % kPlugins);
    Op op{k % 4 == 3, plugin, plugin + "@" + std::to_string(k), (k / 3) % 3,
          k % 8 == 1 ? HookRun::kWorker : HookRun::kCallerThread};
    if (op.unregister) {
      std::erase_if(model, [&](const Row& r) { return r.plugin == plugin; });
    } else {
      auto it = std::find_if(model.begin(), model.end(), [&](const Row& r) { return r.plugin == plugin; });
      if (it != model.end()) {
        *it = Row{plugin, op.tag, op.priority};
      } else {
        model.push_back(Row{plugin, op.tag, op.priority});
      }
      std::stable_sort(model.begin(), model.end(), [](const Row& a, const Row& b) { return a.priority > b.priority; });
    }
    std::string answer;
    // Callers send an empty request and each handler appends its tag and a semicolon, so a correct
    // reply is exactly the tags in list order.
    for (const Row& r : model) answer += r.tag + ";";
    answers.push_back(model.empty() ? HookNotFoundEnvelope(kEvent) : answer);
    ops.push_back(std::move(op));
  }

  HookManager bus(nullptr, HookManager::Options{}, clock_);
  std::atomic<int> done{0};  // changes that have returned
  std::atomic<bool> start{false};
  std::atomic<int> bad{0};
  std::atomic<long> calls{0};
  std::mutex first_bad_mu;
  std::string first_bad;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      while (!start.load()) std::this_thread::yield();
      const Context bg = Context::Background();
      for (;;) {
        // Must be read before the call: these changes had already returned, so an answer from an
        // older table is an error.
        const int from = done.load(std::memory_order_acquire);
        const std::string reply = bus.TriggerHookContext(bg, kEvent, "");
        // A change may take effect before done counts it, hence the extra one. If done is 10
        // before the call and 12 after it, answers[10] to answers[13] are accepted. The cap keeps
        // the index within the kOps + 1 entries.
        const int to = std::min<int>(kOps, done.load(std::memory_order_acquire) + 1);
        calls.fetch_add(1, std::memory_order_relaxed);
        bool found = false;
        for (int i = from; i <= to && !found; ++i) found = answers[i] == reply;
        if (!found && bad.fetch_add(1) == 0) {
          std::lock_guard lk(first_bad_mu);
          first_bad = fmt::format("changes {}..{} returned, answer {}", from, to, reply);
        }
        // Tests the value read before the call, so each caller ends with a call begun after the
        // last change, for which just the final answer is accepted.
        if (from == kOps) break;
      }
    });
  }
  start = true;
  for (const Op& op : ops) {
    if (op.unregister) {
      bus.UnregisterPluginHooks(op.plugin);
    } else {
      const std::string tag = op.tag + ";";
      bus.RegisterHook(kEvent, [tag](const Context&, const std::string& req) {
        return HookResult{req + tag, std::nullopt};
      }, op.priority, op.plugin, op.run);
    }
    // Counted after the change has returned. The release pairs with the callers' acquire loads;
    // counting earlier would make a correct older answer look stale.
    done.fetch_add(1, std::memory_order_release);
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;
  // Each caller makes at least one call, so a larger total shows that some caller went round more
  // than once.
  EXPECT_GT(calls.load(), kCallers);
  EXPECT_EQ(bus.TriggerHook(kEvent, ""), answers.back());
}

}  // namespace
}  // namespace pelora::plugin
