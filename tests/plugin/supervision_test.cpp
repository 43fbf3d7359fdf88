// The gate, the breaker, crash restarts, the patrol and the shutdown, over copies of tools/test_plugin
// running as real child processes. Where only the clock is waited on (cooldowns, heartbeats,
// throttles, grace) the manager runs on a manual clock; restart tests run in real time with short
// delays.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "plugin/manager.h"
#include "plugin/supervision.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using search::PluginState;
using testing::Eventually;
using testing::TestPluginFolder;

class SupervisionTest : public ::testing::Test {
 protected:
  // The manager goes while the clock, the logger and the folders it works with still exist.
  ~SupervisionTest() override { manager_.reset(); }

  // The manager on the manual clock (`real` false) or the real one with short restart waits.
  void Make(bool real = false, const std::function<void(Manager::Options&)>& tweak = nullptr) {
    Manager::Options o;
    // The cast gives both branches the type Clock*, which the conditional operator needs.
    o.clock = real ? &RealClock() : static_cast<Clock*>(&clock_);
    // Real in both modes, because child processes start and exit in real time.
    o.process.clock = &RealClock();
    o.process.stop_budget = milliseconds(500);
    o.process.exit_wait = milliseconds(500);
    o.process.exit_poll = milliseconds(5);
    if (real) {
      o.drain = milliseconds(10);
      o.watchdog.RestartDelay = milliseconds(10);
      // One entry per allowed restart: three delays make the limit in "restart 1/3", and a test
      // that passes a single delay sees "1/1".
      o.crash_delays = {milliseconds(50), milliseconds(100), milliseconds(150)};
      o.quiet_period = seconds(30);
      o.wait_slice = milliseconds(20);
    }
    // Runs last, so a test's values win over both sets of defaults above.
    if (tweak) tweak(o);
    // The new manager is built before the assignment destroys the old one, so tests that call Make
    // twice reset manager_ first to keep the two from overlapping.
    manager_ = std::make_unique<Manager>(root_.string(), logger_, o);
  }

  // Installs and registers a plugin without starting it. Make must have been called, since the
  // record is saved and registered through the manager.
  TestPluginFolder& Add(const std::string& id, json script = json::object(), const std::string& ui_mode = "") {
    folders_.push_back(std::make_unique<TestPluginFolder>(root_, id, std::move(script)));
    PluginConfigFile rec;
    rec.ID = id;
    rec.Name = id;
    rec.UIMode = ui_mode;
    rec.Config = json::object();
    // Saved before it is registered, so the folder has its plugin.json by the time the plugin can
    // be loaded.
    EXPECT_TRUE(manager_->GetConfigManager().Save(rec));
    EXPECT_TRUE(manager_->RegisterRemotePlugin(rec));
    return *folders_.back();
  }
  // Add followed by an enable, so the process is running on return. The reference stays valid
  // while other plugins are added, because folders_ holds pointers.
  TestPluginFolder& Run(const std::string& id, json script = json::object()) {
    auto& f = Add(id, std::move(script));
    EXPECT_TRUE(manager_->EnablePlugin(id));
    return f;
  }
  PluginState State(const std::string& id) { return manager_->GetPluginEntry(id)->State; }
  // Replaces the script that the plugin's next processes read.
  static void Rescript(const TestPluginFolder& f, json script) {
    // The whole script file is replaced, so the record path has to be put in again or the later
    // processes would leave no records for Starts and Calls.
    script["record"] = (f.dir() / "record.jsonl").string();
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next process can read it.
    std::ofstream(f.dir() / "test_plugin.json") << script.dump();
  }
  // Counts the records that hold argv, which serves as one record per process started, over the
  // folder's whole life and across managers.
  static int Starts(const TestPluginFolder& f) {
    int n = 0;
    for (const auto& r : f.Records()) n += r.contains("argv");
    return n;
  }
  static int Calls(const TestPluginFolder& f, const std::string& event) {
    int n = 0;
    // The method is tested first, so the event is looked up only in trigger_hook requests; others
    // need not have one.
    for (const auto& r : f.Requests()) n += r["method"] == "trigger_hook" && r["params"]["event"] == event;
    return n;
  }
  // With the error code a missing log directory gives an empty text and no exception, which
  // matters because this is polled while the manager runs.
  std::string Logs() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs", ec)) out += testing::ReadFile(e.path());
    return out;
  }
  // Counts over the log files of the whole test, including those of an earlier manager, so an
  // expected count is a running total.
  size_t Count(const std::string& text) {
    const std::string logs = Logs();
    size_t n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
  bool Logged(const std::string& text) { return Count(text) > 0; }
  // The envelope of a refused call as the gate builds it. Keys come out sorted and without spaces,
  // so replies can be compared as whole strings.
  static std::string Expected(std::string_view error, std::string_view event, std::string_view message) {
    return json({{"code", 20104}, {"error", error}, {"event", event}, {"message", message}}).dump();
  }
  // Formats in local time, as the log lines do. The result has eight characters and fits the
  // buffer with its terminator.
  static std::string ClockTime(WallTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
  }

  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "plugins";
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::vector<std::unique_ptr<TestPluginFolder>> folders_;
  std::unique_ptr<Manager> manager_;
};

// ---- names and envelopes ----

TEST(SupervisionNames, FriendlyNamesReasonsAndCallSideFailures) {
  struct Case {
    std::string_view event, reason, message;
  };
  // The prefix before the dot picks the name: a known one gets its Chinese name, nav stays as it
  // is, and the numeric 12 is dropped. Search events end with the switch to local search, others
  // with advice to retry. An empty reason gives a general sentence without a name.
  const Case cases[] = {
      {"vector.search", "当前不可用", "墨渊阁（向量）插件当前不可用；本次已切换到本地关键词搜索"},
      {"vector.get_status", "当前不可用", "墨渊阁（向量）插件当前不可用；请稍后重试，若持续失败请在插件管理中重启该插件"},
      {"12.x", "R", "插件R；请稍后重试，若持续失败请在插件管理中重启该插件"},
      {"nav.open", "R", "nav 插件R；请稍后重试，若持续失败请在插件管理中重启该插件"},
      {"starcase.search_media", "R", "星河画匣插件R；本次已切换到本地关键词搜索"},
      {"rag.search_all", "", "向量插件暂时不可用，已切换到本地搜索"},
      {"rag.get_status", "", "插件当前不可用（未运行，或处于熔断冷却保护期），请稍后重试；若持续失败，请在插件管理中手动启动插件"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecorateUnavailable(c.event, c.reason), c.message) << c.event;
  // The part after the last dot decides, and it must match whole: a.b.health counts, x.y_health
  // and x.health.y do not. Without a dot there is no match, while an empty prefix is fine.
  const std::pair<std::string_view, bool> management[] = {
      {"rag.create_document", true}, {"x.skill_import_zip", true}, {"rag.search", false},
      {"a.b.health", true},          {".health", true},            {"x.healthy", false},
      {"health", false},             {"x.y_health", false},        {"x.health.y", false},
      {"rag.create_document.x", false}, {"vector.set_multimodal_mode", true}, {"", false},
  };
  for (const auto& [event, expected] : management) EXPECT_EQ(IsManagementEvent(event), expected) << event;
  // 289.5 s is shown as 290, and a remainder below zero is shown as 0.
  EXPECT_EQ(CooldownReason(milliseconds(289500)), "处于熔断冷却期（最近连续调用失败），约 290 秒后自动恢复");
  EXPECT_EQ(CooldownReason(-seconds(3)), "处于熔断冷却期（最近连续调用失败），约 0 秒后自动恢复");

  // Only failures of the call path count: not running, not initialized or a panic. A time-out, an
  // error of the plugin's own, JSON that is no object and an empty reply do not.
  EXPECT_TRUE(IsCallSideFailure(R"({"error":"plugin not running: vector"})"));
  EXPECT_TRUE(IsCallSideFailure(R"({"error":"panic: nil map","event":"x"})"));
  EXPECT_TRUE(IsCallSideFailure(R"({"error":"plugin not initialized"})"));
  EXPECT_FALSE(IsCallSideFailure(R"j({"error":"hook execution timeout (30s)"})j"));
  EXPECT_FALSE(IsCallSideFailure(R"({"error":"model missing"})"));
  EXPECT_FALSE(IsCallSideFailure(R"(["error","panic:"])"));
  EXPECT_FALSE(IsCallSideFailure(""));

  const WatchdogConfig d = DefaultWatchdogConfig();
  // Two plugins have failure limits of their own; other names get the default of 3.
  EXPECT_EQ(d.getPluginConfig("vector").MaxHealthFailures, 6);
  EXPECT_EQ(d.getPluginConfig("rerank").MaxHealthFailures, 5);
  EXPECT_EQ(d.getPluginConfig("nav").MaxHealthFailures, 3);
  // Zero means "not set": each zeroed value comes back as its default of 300 s, 2 s or 3 failures.
  WatchdogConfig zero;
  zero.CooldownDuration = Duration::zero();
  zero.RestartDelay = Duration::zero();
  zero.CallFailureThreshold = 0;
  EXPECT_EQ(zero.getPluginConfig("x").CooldownDuration, seconds(300));
  EXPECT_EQ(zero.getPluginConfig("x").RestartDelay, seconds(2));
  EXPECT_EQ(zero.getPluginConfig("x").CallFailureThreshold, 3);
}

// ---- the gate ----

TEST_F(SupervisionTest, ACooldownRefusesAtOnceAndCountsLaterRefusalsQuietly) {
  Make();
  auto& f = Run("vector", {{"hooks", {"vector.search"}}});
  // Read before the trip. The manual clock does not move in between, so the end of the cooldown is
  // exactly 300 s after this value.
  const WallTime tripped = clock_.Now();
  manager_->TripCircuit("vector");
  EXPECT_EQ(State("vector"), PluginState::kError);
  EXPECT_TRUE(Logged("(reason: circuit broken after 2 restart failures, cooldown until " +
                     ClockTime(tripped + seconds(300)) + ")"));
  auto status = manager_->GetCircuitStatus("vector");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->IsBroken);
  EXPECT_EQ(status->CooldownDuration, seconds(300));

  // 300 s less 10.5 s leaves 289.5 s, which the refusal rounds to 290.
  clock_.Advance(milliseconds(10500));
  const std::string refusal = Expected(
      "circuit broken", "vector.search",
      "墨渊阁（向量）插件处于熔断冷却期（最近连续调用失败），约 290 秒后自动恢复；本次已切换到本地关键词搜索");
  EXPECT_EQ(manager_->TriggerHook("vector.search", "{}"), refusal);
  EXPECT_EQ(manager_->TriggerHook("vector.search", "{}"), refusal);
  EXPECT_EQ(manager_->TriggerHook("vector.search", "{}"), refusal);
  // Three refusals, one line: the first is logged and the next two are only counted.
  EXPECT_EQ(Count("[CircuitBreak] vector call rejected: in cooldown period (event: vector.search)"), 1u);
  clock_.Advance(seconds(31));
  (void)manager_->TriggerHook("vector.search", "{}");
  // The fourth refusal comes 31 s after the first, beyond the throttle. It logs the summary of
  // three calls and a fresh rejection line, which makes two of those.
  EXPECT_TRUE(Logged("[CircuitBreak] vector rejected 3 calls in last 31s (reason: in cooldown period, last event: vector.search)"));
  EXPECT_EQ(Count("[CircuitBreak] vector call rejected: in cooldown period (event: vector.search)"), 2u);
  // None of the refused calls reached the process.
  EXPECT_EQ(Calls(f, "vector.search"), 0);

  // The cooldown runs out on the clock: the breaker passes, the error state still refuses.
  clock_.Advance(seconds(300));
  // The clock now stands 341.5 s after the trip, past the 300 s cooldown. The end of the cooldown
  // does not bring the plugin back by itself.
  EXPECT_FALSE(manager_->IsInCooldown("vector"));
  EXPECT_TRUE(Logged("[Patrol] vector cooldown expired, manual re-enable allowed"));
  EXPECT_EQ(manager_->TriggerHook("vector.search", "{}"),
            Expected("component unavailable", "vector.search",
                     "墨渊阁（向量）插件启动失败或运行中崩溃（当前状态：error），请到插件管理页查看原因并重启；本次已切换到本地关键词搜索"));
}

TEST_F(SupervisionTest, AStaleHeartbeatRefusesAllButManagementEvents) {
  Make();
  auto& rerank = Run("rerank", {{"hooks", {"rerank.status", "rerank.rerank"}}});
  Run("rag", {{"hooks", {"rag.search_all"}}});
  // Nothing has refreshed the heartbeats since the start, and two minutes is past their limit.
  clock_.Advance(minutes(2));
  EXPECT_FALSE(manager_->IsPluginQuickAlive("rerank"));
  EXPECT_EQ(manager_->TriggerHook("rerank.status", R"({"p":1})"), R"({"p":1})");  // management: dispatched
  EXPECT_EQ(Calls(rerank, "rerank.status"), 1);
  // The reply to the status call counted as a sign of life, so the clock has to move on for
  // rerank's heartbeat to be stale again.
  clock_.Advance(minutes(2));
  const std::string not_responding = "进程无响应（心跳超时，可能正在处理长任务或已卡死），请稍后重试或重启插件";
  EXPECT_EQ(manager_->TriggerHook("rerank.rerank", "{}"),
            Expected("component unavailable", "rerank.rerank",
                     "重排插件" + not_responding + "；请稍后重试，若持续失败请在插件管理中重启该插件"));
  EXPECT_EQ(manager_->TriggerHook("rag.search_all", "{}"),
            Expected("component unavailable", "rag.search_all", "知识库插件" + not_responding + "；本次已切换到本地关键词搜索"));
  (void)manager_->TriggerHook("rerank.rerank", "{}");
  // Two calls to rerank.rerank were refused and one line was written, as the warning is throttled.
  EXPECT_EQ(Count("[QuickCheck] rerank.rerank call rejected: plugin not alive or heartbeat expired (plugin=rerank, throttled)"), 1u);
  // The refused calls were not passed on, unlike the status call above.
  EXPECT_EQ(Calls(rerank, "rerank.rerank"), 0);

  // A plugin the patrol found healthy passes despite the old heartbeat.
  manager_->RunPatrolCycle();  // no health port, no health hook: healthy
  EXPECT_TRUE(manager_->IsPluginQuickAlive("rerank"));
  EXPECT_EQ(manager_->TriggerHook("rerank.rerank", R"({"g":1})"), R"({"g":1})");
  // Not installed, and no dot at all.
  EXPECT_EQ(manager_->TriggerHook("starcase.search_media", "{}"),
            Expected("component unavailable", "starcase.search_media",
                     "星河画匣插件未安装或未加载，请先在插件管理中安装并启用；本次已切换到本地关键词搜索"));
  // Without a dot there is no plugin to gate by, so the call goes on to the whitelist check and
  // gets that check's envelope, with another code.
  EXPECT_EQ(manager_->TriggerHook("nodot", "{}"),
            R"({"code":40003,"error":"hook event not in whitelist: nodot","event":"nodot","message":"插件未加载，请先加载插件"})");
}

TEST_F(SupervisionTest, ACallWaitsForAStartUnderWay) {
  // The wait of 5 s is longer than the 2 s the plugin takes to answer its first start, so the call
  // below should get through.
  Make(true, [](Manager::Options& o) { o.start_wait = seconds(5); });
  Add("slow", {{"hooks", {"slow.echo"}}, {"methods", {{"start", {{{"delay_ms", 2000}}, {{"delay_ms", 1500}}}}}}});
  // Loading and starting are split so that only the slow start runs on the other thread.
  ASSERT_TRUE(manager_->LoadPlugin("slow"));
  std::thread starter([&] { EXPECT_TRUE(manager_->StartLoadedPlugin("slow")); });
  // Without this wait the call could come before the start and find a plugin that is merely
  // loaded.
  ASSERT_TRUE(Eventually([&] { return manager_->IsStarting("slow"); }));
  EXPECT_EQ(manager_->TriggerHook("slow.echo", R"({"s":1})"), R"({"s":1})");
  starter.join();
  EXPECT_TRUE(Logged("[QuickCheck] plugin slow became ready after startup wait"));
  // Ends the old manager and its process before the folder is deleted and a second manager is
  // built over the same root.
  manager_.reset();

  // A start that outlasts the wait: refused as starting.
  Make(true, [](Manager::Options& o) { o.start_wait = milliseconds(300); });
  // The folder object goes before its directory, and Add then lays out "slow" from scratch, with
  // fresh records and the new script.
  folders_.clear();
  fs::remove_all(root_);
  Add("slow", {{"hooks", {"slow.echo"}}, {"methods", {{"start", {{{"delay_ms", 1500}}}}}}});
  ASSERT_TRUE(manager_->LoadPlugin("slow"));
  std::thread starter2([&] { EXPECT_TRUE(manager_->StartLoadedPlugin("slow")); });
  ASSERT_TRUE(Eventually([&] { return manager_->IsStarting("slow"); }));
  // Here the start takes 1500 ms and the call waits only 300 ms, so the refusal arrives while the
  // start is still running.
  EXPECT_EQ(manager_->TriggerHook("slow.echo", "x"),
            Expected("component unavailable", "slow.echo",
                     "slow 插件智能引擎正在启动中，请稍候重试（模型加载需要数秒）；请稍后重试，若持续失败请在插件管理中重启该插件"));
  // The start itself succeeds; giving up on the call does not cancel it.
  starter2.join();
  EXPECT_TRUE(Logged("[QuickCheck] plugin slow still not ready after 300ms startup wait, rejecting call"));
}

TEST_F(SupervisionTest, AForeignPrefixIsGatedAndCountedAsItsHandlersPlugin) {
  Make();
  // The plugin named vector handles an event with the prefix semantic. Its scripted error is one
  // that counts as a failure of the call path.
  Run("vector", {{"hooks", {"semantic.query"}}, {"methods", {{"trigger_hook:semantic.query", {{{"hook_error", "plugin not running"}}}}}}});
  EXPECT_EQ(manager_->TriggerHook("semantic.query", "{}"), R"({"error":"plugin not running"})");
  // The failure is booked on the plugin that handled the call, not on the event's prefix.
  EXPECT_EQ(manager_->GetCallFailureCount("vector"), 1);
  // Gated as "vector" (whose heartbeat is stale), worded after the event's own prefix.
  clock_.Advance(minutes(2));
  EXPECT_EQ(manager_->TriggerHook("semantic.query", "{}"),
            Expected("component unavailable", "semantic.query",
                     "semantic 插件进程无响应（心跳超时，可能正在处理长任务或已卡死），请稍后重试或重启插件；请稍后重试，若持续失败请在插件管理中重启该插件"));
  EXPECT_TRUE(Logged("[QuickCheck] semantic.query call rejected: plugin not alive or heartbeat expired (plugin=vector, throttled)"));
}

TEST_F(SupervisionTest, ChatGoesOverHTTPFirstAndFallsBackWithoutTheLivenessGate) {
  Make();
  // The health server asks for a token and has two answers for /chat: a good one first, then a
  // 500. The second call therefore has to fall back.
  auto& f = Run("vector", {{"hooks", {"vector.chat"}},
                           {"health", {{"token", "tok"},
                                       {"routes", {{"/chat", {{{"status", 200}, {"body", {{"code", 0}, {"reply", "hi"}, {"error", ""}}}},
                                                              {{"status", 500}, {"body", "boom"}}}}}}}}});
  // The keys come sorted, in another order than in the script above.
  const std::string http_reply = R"({"code":0,"error":"","reply":"hi"})";
  EXPECT_EQ(manager_->TriggerHook("vector.chat", R"({"q":1})"), http_reply);
  // The HTTP answer was enough, so no hook call went to the process.
  EXPECT_EQ(Calls(f, "vector.chat"), 0);
  bool saw = false;
  for (const auto& r : f.Records()) {
    // The plugin's token was sent along and the request body arrived unchanged.
    if (r.contains("http") && r["http"] == "/chat") saw = r["token"] == "tok" && r["body"] == R"({"q":1})";
  }
  EXPECT_TRUE(saw);
  clock_.Advance(minutes(5));  // the heartbeat expires: the fallback must not be refused for it
  EXPECT_EQ(manager_->TriggerHook("vector.chat", R"({"f":1})"), R"({"f":1})");
  EXPECT_EQ(Calls(f, "vector.chat"), 1);
  EXPECT_TRUE(Logged("[HttpChat] Call failed for vector.chat, falling back to RPC: chat http status 500: boom"));

  auto tools = manager_->CallPluginHTTPChatToolsContext(Context::Background(), "vector", "{}");
  ASSERT_TRUE(tools);
  // The script has no route for this call, so the answer is the test plugin's default.
  EXPECT_EQ(*tools, R"({"ok":true})");
  EXPECT_EQ(manager_->CallPluginHTTPChatToolsContext(Context::Background(), "ghost", "{}").error().Text(),
            "plugin ghost not found: plugin not found: ghost");
}

TEST_F(SupervisionTest, AccountingAndHeartbeatsFollowTheReply) {
  Make();
  // Three events give the same error, but only the one from vector.search is counted below. That
  // shows the event matters as well as the reply.
  json script = {{"hooks", {"vector.search", "vector.sync", "vector.get_status", "vector.slow"}},
                 {"methods",
                  {{"trigger_hook:vector.search", {{{"hook_error", "plugin not running"}}}},
                   {"trigger_hook:vector.sync", {{{"hook_error", "plugin not running"}}}},
                   {"trigger_hook:vector.get_status", {{{"hook_error", "plugin not running"}}}},
                   {"trigger_hook:vector.slow", {{{"no_reply", true}}}}}}};
  auto& f = Run("vector", script);
  (void)manager_->TriggerHook("vector.sync", "{}");
  (void)manager_->TriggerHook("vector.get_status", "{}");
  // Neither the sync event nor the status event adds to the count, although each reply is a
  // call-side failure.
  EXPECT_EQ(manager_->GetCallFailureCount("vector"), 0);
  (void)manager_->TriggerHook("vector.search", "{}");
  EXPECT_EQ(manager_->GetCallFailureCount("vector"), 1);
  EXPECT_TRUE(Logged("[CircuitBreak] vector call failure recorded (1/3)"));

  // A not-found envelope is a sign of life; a time-out is not.
  clock_.Advance(seconds(1));
  // The clock moved by a second first, so a refreshed heartbeat differs from the one set at the
  // start.
  EXPECT_NE(manager_->TriggerHook("vector.unknown", "{}").find("hook not found"), std::string::npos);
  const WallTime before = *manager_->LastHeartbeat("vector");
  EXPECT_EQ(before, clock_.Now());
  std::string reply;
  // The call blocks until its time budget on the manual clock is used up, so it needs a thread of
  // its own while this one moves the clock.
  std::thread caller([&] { reply = manager_->TriggerHook("vector.slow", "{}"); });
  // The call is under way (and its budget counting) once the plugin has its request.
  ASSERT_TRUE(Eventually([&] { return Calls(f, "vector.slow") == 1; }));
  clock_.Advance(seconds(30));
  // Joining comes before reply is read, because the other thread writes it.
  caller.join();
  EXPECT_NE(reply.find("hook execution timeout"), std::string::npos);
  // The clock is 30 s further on, so an equal value means the timed-out call did not refresh the
  // heartbeat.
  EXPECT_EQ(*manager_->LastHeartbeat("vector"), before);
}

// ---- the breaker ----

// The counts and breakers of several plugins are kept apart: one plugin's failures or broken
// breaker never make another's success or cooldown check answer differently, and a success with
// nothing to clear logs nothing.
TEST_F(SupervisionTest, CountsAndBreakersOfSeveralPluginsStayApart) {
  Make();
  // None of these names is registered: counts and breakers are kept by id alone and need no
  // plugin.
  manager_->RecordCallFailure("a");
  manager_->RecordCallFailure("a");
  manager_->RecordCallFailure("b");
  // c has no failures, so this must log nothing; the total of two reset lines below would show it
  // otherwise.
  manager_->RecordCallSuccess("c");
  EXPECT_EQ(manager_->GetCallFailureCount("a"), 2);
  EXPECT_EQ(manager_->GetCallFailureCount("b"), 1);
  manager_->RecordCallSuccess("a");
  EXPECT_EQ(manager_->GetCallFailureCount("a"), 0);
  EXPECT_EQ(manager_->GetCallFailureCount("b"), 1);
  // a is already at zero and b is cleared by the next line, so of these three calls only the first
  // for b logs a reset.
  manager_->RecordCallSuccess("a");
  manager_->RecordCallSuccess("b");
  manager_->RecordCallSuccess("b");
  EXPECT_EQ(Count("[CircuitBreak] a call success, failure count reset (was 2)"), 1u);
  EXPECT_EQ(Count("[CircuitBreak] b call success, failure count reset (was 1)"), 1u);
  EXPECT_EQ(Count("call success, failure count reset"), 2u);
  // After every count is back to zero, a new failure is counted and cleared again.
  manager_->RecordCallFailure("b");
  manager_->RecordCallSuccess("b");
  // The log keeps the earlier line, so the second reset makes the count 2.
  EXPECT_EQ(Count("[CircuitBreak] b call success, failure count reset (was 1)"), 2u);
  // Three in a row trip a's breaker and clear its count; b's check stays open.
  for (int i = 0; i < 3; ++i) manager_->RecordCallFailure("a");
  EXPECT_EQ(manager_->GetCallFailureCount("a"), 0);
  EXPECT_TRUE(manager_->IsInCooldown("a"));
  EXPECT_FALSE(manager_->IsInCooldown("b"));
  // Now the roles are crossed: b broken and a reset, so an answer taken from the wrong plugin
  // would show.
  manager_->TripCircuit("b");
  manager_->ResetCircuit("a");
  EXPECT_FALSE(manager_->IsInCooldown("a"));
  EXPECT_TRUE(manager_->IsInCooldown("b"));
  manager_->ResetCircuit("b");
  EXPECT_FALSE(manager_->IsInCooldown("b"));
  manager_->TripCircuit("a");
  EXPECT_TRUE(manager_->IsInCooldown("a"));
}

TEST_F(SupervisionTest, ThreeFailuresInARowTripTheBreakerAndASuccessResetsTheCount) {
  Make();
  const json bad = {{"hook_error", "panic: index out of range"}};
  // The answers are used in order: two failures, one success, three failures. After five calls the
  // count has gone 1, 2, 0, 1, 2, and only the sixth call reaches 3.
  auto& f = Run("vector", {{"hooks", {"vector.search"}},
                           {"methods", {{"trigger_hook:vector.search", {bad, bad, json::object(), bad, bad, bad}}}}});
  for (int i = 0; i < 5; ++i) (void)manager_->TriggerHook("vector.search", "{}");
  // Four failures in five calls, yet no breaker: only failures in a row add up.
  EXPECT_FALSE(manager_->GetCircuitStatus("vector"));
  EXPECT_TRUE(Logged("[CircuitBreak] vector call success, failure count reset (was 2)"));
  EXPECT_EQ(State("vector"), PluginState::kRunning);
  const WallTime now = clock_.Now();
  (void)manager_->TriggerHook("vector.search", "{}");
  auto status = manager_->GetCircuitStatus("vector");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->IsBroken);
  EXPECT_EQ(status->CooldownDuration, seconds(300));
  // Call failures tripped the breaker here and no restart was tried, so the cooldown is the plain
  // 300 s and not a multiple.
  EXPECT_EQ(status->TotalRestarts, 0);
  EXPECT_EQ(manager_->GetCallFailureCount("vector"), 0);
  EXPECT_EQ(State("vector"), PluginState::kError);
  EXPECT_TRUE(Logged("(reason: circuit broken after 2 restart failures, cooldown until " + ClockTime(now + seconds(300)) + ")"));
  EXPECT_TRUE(Logged("[Patrol] CIRCUIT BROKEN: vector (restarts=2, cooldown=5m0s)"));
  // Taken from the first record, since a later start adds another process to the same file.
  const int pid = f.Records().at(0)["pid"].get<int>();
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

  // Enable is refused in the cooldown; a forced enable runs the plugin.
  EXPECT_FALSE(manager_->EnablePlugin("vector"));
  ASSERT_TRUE(manager_->ForceEnablePlugin("vector"));
  EXPECT_EQ(State("vector"), PluginState::kRunning);
  EXPECT_FALSE(manager_->GetCircuitStatus("vector"));
  // The first start and the forced one; the refused enable started no process.
  EXPECT_EQ(Starts(f), 2);
}

TEST_F(SupervisionTest, TwoFailedPatrolRestartsTripWithAFourfoldCooldown) {
  Make(true);
  // The first process runs; every later one fails its init.
  auto& f = Run("flaky");
  // The process that is running has read its script already, so this changes only the later ones.
  Rescript(f, {{"methods", {{"init", {{{"error", "model missing"}}}}}}});
  manager_->TryHandlePluginFailure("flaky");
  // Checked without waiting: the restart runs inside the call.
  EXPECT_EQ(manager_->RestartCount("flaky"), 1);
  EXPECT_FALSE(manager_->GetCircuitStatus("flaky"));
  EXPECT_TRUE(Logged("[Patrol] flaky attempting restart (1/2)..."));
  manager_->TryHandlePluginFailure("flaky");
  EXPECT_TRUE(Logged("[Patrol] flaky attempting restart (2/2)..."));
  auto status = manager_->GetCircuitStatus("flaky");
  ASSERT_TRUE(status);
  // Two failed restarts lengthen the cooldown to four times the base, 4 * 300 s.
  EXPECT_EQ(status->CooldownDuration, seconds(1200));
  EXPECT_EQ(status->TotalRestarts, 2);
  EXPECT_EQ(State("flaky"), PluginState::kError);
  // In the cooldown a further attempt is skipped.
  manager_->TryHandlePluginFailure("flaky");
  EXPECT_TRUE(Logged("[Patrol] flaky already in circuit break, skipping"));
  // One good start and two failed ones. The third attempt stopped at the breaker and launched
  // nothing.
  EXPECT_EQ(Starts(f), 3);
}

// ---- crash restarts ----

TEST_F(SupervisionTest, AFatalCrashRestartsAfterFiveSeconds) {
  // Puts back the long delays that Make shortens in real time: 5 s before the first restart and 2
  // s before the load.
  Make(true, [](Manager::Options& o) {
    o.crash_delays = {seconds(5), seconds(15), seconds(30)};
    o.watchdog.RestartDelay = seconds(2);
    o.wait_slice = milliseconds(200);
  });
  // The first call to this event ends the process with code 2, so the test chooses the moment of
  // the crash.
  auto& f = Run("crashy", {{"hooks", {"crashy.die"}}, {"methods", {{"trigger_hook:crashy.die", {{{"exit", 2}}, json::object()}}}}});
  const auto crashed = std::chrono::steady_clock::now();
  (void)manager_->TriggerHook("crashy.die", "{}");
  // Needs the longer limit of 30 s, as the restart alone takes at least seven.
  ASSERT_TRUE(Eventually([&] { return Logged("[CrashRecovery] crashy restarted successfully (1/3)"); }, seconds(30)));
  EXPECT_EQ(State("crashy"), PluginState::kRunning);
  EXPECT_EQ(Starts(f), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - crashed, seconds(7));  // the delay, then the pause before the load
  EXPECT_TRUE(Logged("[CrashRecovery] crashy fatal crash (exit code 2), restart 1/3 in 5s"));
  EXPECT_TRUE(Logged("[CrashRecovery] crashy restarted successfully (1/3)"));
  EXPECT_EQ(manager_->CrashRestartCount("crashy"), 1);
}

TEST_F(SupervisionTest, OnTheClockAFatalCrashWaitsSevenSecondsAndAQuietMinuteForgivesIt) {
  Make();  // the manual clock, every default
  auto& f = Run("crashy", {{"hooks", {"crashy.die"}}, {"methods", {{"trigger_hook:crashy.die", {{{"exit", 2}}, json::object()}}}}});
  (void)manager_->TriggerHook("crashy.die", "{}");
  ASSERT_TRUE(Eventually([&] { return Logged("[CrashRecovery] crashy fatal crash (exit code 2), restart 1/3 in 5s"); }));
  // The worker sleeps in slices on the clock: move it along one slice at a time.
  Duration moved{};
  ASSERT_TRUE(Eventually([&] {
    if (Logged("[CrashRecovery] crashy restarted successfully (1/3)")) return true;
    // Moves the clock only while something waits on it. Time that passed while the worker was busy
    // with the process would be added to moved without shortening any wait.
    if (clock_.PendingTimers() > 0) {
      clock_.Advance(milliseconds(200));
      moved += milliseconds(200);
    }
    return false;
  }));
  // A lower bound only, because other timers on the clock can let it move a little further.
  EXPECT_GE(moved, seconds(7));  // the 5 s delay and the 2 s pause before the load
  EXPECT_EQ(Starts(f), 2);
  EXPECT_EQ(manager_->CrashRestartCount("crashy"), 1);
  // 59 s after the restart the crash still counts; the next second completes the quiet minute and
  // clears the counter.
  clock_.Advance(seconds(59));
  EXPECT_EQ(manager_->CrashRestartCount("crashy"), 1);
  clock_.Advance(seconds(1));
  EXPECT_EQ(manager_->CrashRestartCount("crashy"), 0);
  EXPECT_TRUE(Logged("[CrashRecovery] crashy stable for 1m0s, crash counter reset"));
}

TEST_F(SupervisionTest, FourQuickCrashesExhaustTheRestarts) {
  Make(true);
  std::vector<std::string> reported;
  // The reporter runs on a thread of the manager while this one may read the list.
  std::mutex mu;
  manager_->SetCrashReporter([&](const std::string& id) {
    std::lock_guard lk(mu);
    reported.push_back(id);
  });
  // Applies to every process of this plugin: each exits with code 2 after 300 ms, well within the
  // quiet period of 30 s, so the crashes add up.
  auto& f = Run("crashy", {{"exit_after_ms", 300}, {"exit_code", 2}});
  ASSERT_TRUE(Eventually([&] { return Logged("auto restart exhausted (3/3), manual restart required"); }));
  // The message is written while the worker is still finishing, so the state is read only after it
  // has ended.
  ASSERT_TRUE(Eventually([&] { return !manager_->IsRestarting("crashy"); }));
  EXPECT_EQ(State("crashy"), PluginState::kError);
  // The first start and the three restarts; the fourth crash starts nothing more.
  EXPECT_EQ(Starts(f), 4);
  for (const char* line : {"restart 1/3 in 50ms", "restart 2/3 in 100ms", "restart 3/3 in 150ms",
                           "(reason: auto restart exhausted after 3 fatal crashes)"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  std::lock_guard lk(mu);
  // Reported once for the whole series, not once per crash.
  EXPECT_EQ(reported, std::vector<std::string>{"crashy"});
}

// A plugin that crashes at every start: once its crash restarts ran out, neither the patrol's
// error recovery nor its restart brings it back (each such start used to forgive the crashes, so
// it was restarted for ever); the user is told once, and the user's enable starts counting afresh.
TEST_F(SupervisionTest, ExhaustedCrashRestartsStayDownUntilTheUserActs) {
  Make(true);
  // Atomic because the reporter runs on one of the manager's threads.
  std::atomic<int> reported{0};
  manager_->SetCrashReporter([&](const std::string&) { ++reported; });
  auto& f = Run("crashy", {{"exit_after_ms", 300}, {"exit_code", 2}});
  ASSERT_TRUE(Eventually([&] { return Logged("auto restart exhausted (3/3), manual restart required"); }));
  ASSERT_TRUE(Eventually([&] { return !manager_->IsRestarting("crashy"); }));
  // Tries both ways back in each round, the patrol's recovery of plugins in error and the direct
  // restart, and waits out any worker before the next one.
  for (int i = 0; i < 3; ++i) {
    manager_->RunPatrolCycle();
    manager_->TryHandlePluginFailure("crashy");
    ASSERT_TRUE(Eventually([&] { return !manager_->IsRestarting("crashy"); }));
  }
  EXPECT_EQ(State("crashy"), PluginState::kError);
  // Still the four starts from before the loop.
  EXPECT_EQ(Starts(f), 4);
  EXPECT_EQ(reported.load(), 1);
  EXPECT_FALSE(Logged("[Patrol/Recovery] 插件 crashy"));

  ASSERT_TRUE(manager_->EnablePlugin("crashy"));
  // The user's enable makes the fifth start, and that process crashes like the others.
  EXPECT_EQ(Starts(f), 5);
  // A second "1/3" line shows that counting began again at one after the enable.
  ASSERT_TRUE(Eventually([&] { return Count("restart 1/3 in 50ms") == 2; }));
  ASSERT_TRUE(Eventually([&] { return Count("auto restart exhausted (3/3)") == 2; }));
  ASSERT_TRUE(Eventually([&] { return reported.load() == 2; }));
}

// A child the plugin starts in a session of its own (outside the plugin's process group) ends with
// the plugin, whether the user stops the plugin or the plugin exits by itself.
TEST_F(SupervisionTest, APluginsDescendantsEndWithItAlsoOutsideItsSession) {
  Make(true);
  // Reads the state letter from /proc. The name in parentheses may itself contain spaces or a
  // parenthesis, so the last one is searched: in "42 (a b) Z 1" the state stands two places after
  // it. A zombie counts as ended, since only its reaping is left.
  const auto gone = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  // Answers 0 until the plugin has recorded its child, so the caller can poll it.
  const auto sessionChild = [](const TestPluginFolder& f) {
    for (const auto& r : f.Records())
      if (r.contains("session_child_pid")) return r["session_child_pid"].get<int>();
    return 0;
  };
  struct Case {
    const char* id;
    json script;
    bool disable;
  };
  const std::vector<Case> cases = {
      {"stopped", {{"spawn_session_child", true}}, true},
      {"quits", {{"spawn_session_child", true}, {"exit_after_ms", 500}, {"exit_code", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto& f = Run(c.id, c.script);
    int pid = 0;
    ASSERT_TRUE(Eventually([&] { return (pid = sessionChild(f)) > 0; }));
    // Makes sure that the child was alive at first; otherwise the check for its end could pass
    // without any work by the manager.
    ASSERT_FALSE(gone(pid));
    EXPECT_EQ(::getsid(pid), pid);  // a session of its own: the group kill never reaches it
    if (c.disable) {
      ASSERT_TRUE(manager_->DisablePlugin(c.id));
    }
    EXPECT_TRUE(Eventually([&] { return gone(pid); })) << pid;
    // Clean-up after a failed check, so that no stray process outlives the test.
    if (!gone(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(SupervisionTest, OtherExitsAndAQuietPeriod) {
  // The quiet period is set between the two run times that matter here: longer than the restart
  // delay of 50 ms and shorter than the second that "two" runs.
  Make(true, [](Manager::Options& o) { o.quiet_period = milliseconds(300); });
  // Exit 1: the error state, no restart.
  auto& one = Run("one", {{"exit_after_ms", 300}, {"exit_code", 1}});
  ASSERT_TRUE(Eventually([&] { return State("one") == PluginState::kError; }));
  // Only exit code 2 is treated as a fatal crash in this test; code 1 leaves the plugin in error
  // without a worker.
  EXPECT_FALSE(manager_->IsRestarting("one"));
  // Exit 2 after a second of running each time: the quiet period forgives each crash.
  auto& two = Run("two", {{"exit_after_ms", 1000}, {"exit_code", 2}});
  // Three starts mean two crashes followed by a restart. Were the first not forgiven, the second
  // would have been logged as restart 2/3.
  ASSERT_TRUE(Eventually([&] { return Starts(two) >= 3; }));
  EXPECT_TRUE(Logged("[CrashRecovery] two stable for 300ms, crash counter reset"));
  EXPECT_FALSE(Logged("two fatal crash (exit code 2), restart 2/3"));
  EXPECT_EQ(Starts(one), 1);
  EXPECT_FALSE(Logged("[CrashRecovery] one"));
}

TEST_F(SupervisionTest, AManualEnableOrTheExitEndsAWaitingRestart) {
  // A single delay also makes the limit one restart, hence "1/1", and 800 ms leaves time to step
  // in.
  Make(true, [](Manager::Options& o) { o.crash_delays = {milliseconds(800)}; });
  auto& f = Run("crashy", {{"hooks", {"crashy.die"}}, {"methods", {{"trigger_hook:crashy.die", {{{"exit", 2}}, json::object()}}}}});
  (void)manager_->TriggerHook("crashy.die", "{}");
  ASSERT_TRUE(Eventually([&] { return Logged("restart 1/1 in 800ms"); }));
  // Comes while the worker is still waiting out its delay. The worker must then end without a
  // second start.
  ASSERT_TRUE(manager_->EnablePlugin("crashy"));
  ASSERT_TRUE(Eventually([&] { return !manager_->IsRestarting("crashy"); }));
  EXPECT_EQ(State("crashy"), PluginState::kRunning);
  EXPECT_EQ(Starts(f), 2);  // the enable's; the worker ended without touching it
  EXPECT_FALSE(Logged("auto restart cancelled by manual operation"));
  EXPECT_FALSE(Logged("restarted successfully"));

  // A crash notice during the delay of a broken plugin is ignored with a warning.
  manager_->TripCircuit("crashy");
  // Calls the crash handler directly, since the breaker has already taken the plugin down and no
  // process is left to crash.
  manager_->HandlePluginCrashExit("crashy", 2);
  EXPECT_TRUE(Logged("[CrashRecovery] crashy is in circuit break, auto restart skipped"));
  ASSERT_TRUE(manager_->ForceEnablePlugin("crashy"));

  // The program exits during a long delay: the worker ends at the shutdown's first step.
  manager_.reset();
  // A second manager over the same root. The folder and its script are still there, so only the
  // registration is repeated.
  Make(true, [](Manager::Options& o) { o.crash_delays = {minutes(10)}; });
  (void)manager_->RegisterRemotePlugin([] {
    PluginConfigFile rec;
    rec.ID = "crashy";
    rec.Config = json::object();
    return rec;
  }());
  // A new process reads its script from the beginning, so the next call to the event ends it with
  // code 2 again.
  ASSERT_TRUE(manager_->EnablePlugin("crashy"));
  (void)manager_->TriggerHook("crashy.die", "{}");
  ASSERT_TRUE(Eventually([&] { return Logged("restart 1/1 in 10m0s"); }));
  manager_->Shutdown();  // returns without waiting out the ten minutes
  EXPECT_FALSE(manager_->IsRestarting("crashy"));
  // The first run, the manual enable, the forced enable and the enable under the second manager.
  EXPECT_EQ(Starts(f), 4);
}

// ---- the patrol ----

TEST_F(SupervisionTest, LivenessProbesRecordBusyAndRestartUnhealthyPluginsAtTheirLimits) {
  Make();
  // Used for three plugins that differ only in name, so different limits can come only from the
  // name.
  const json unhealthy = {{"routes", {{"/health", {{{"body", {{"healthy", false}}}}}}}}};
  Run("busy", {{"health", {{"routes", {{"/health", {{{"body", {{"healthy", true}, {"busy", true}}}}}}}}}}});
  Run("vector", {{"health", unhealthy}});
  Run("rerank", {{"health", unhealthy}});
  Run("other", {{"health", unhealthy}});
  Run("quiet", {{"health", {{"refused", true}}}});
  // The number of failed probes in a row after which a restart is tried.
  const std::map<std::string, int> limits = {{"vector", 6}, {"rerank", 5}, {"other", 3}};
  for (int cycle = 1; cycle <= 6; ++cycle) {
    clock_.Advance(seconds(60));
    manager_->RunPatrolCycle();
    for (const auto& [id, limit] : limits) {
      const std::string line = "[Patrol] " + id + " attempting restart (1/2)...";
      if (cycle >= limit) {
        // The line is logged by a worker, so it may come a little after the cycle has returned. In
        // later cycles it is simply still in the log.
        EXPECT_TRUE(Eventually([&] { return Logged(line); })) << id << " cycle " << cycle;  // on a worker
      } else {
        // One failure short of the limit must not restart; for rerank this holds through cycle 4.
        EXPECT_FALSE(Logged(line)) << id << " cycle " << cycle;
      }
    }
  }
  EXPECT_TRUE(Logged("[Patrol/Liveness] vector: health failed (6/6): HTTP unhealthy"));
  EXPECT_TRUE(manager_->IsPluginBusy("busy"));
  EXPECT_FALSE(manager_->IsPluginBusy("quiet"));
  // An id that was never registered answers false.
  EXPECT_FALSE(manager_->IsPluginBusy("ghost"));
  // Refused port, no health hook: healthy, heartbeat refreshed.
  EXPECT_EQ(*manager_->LastHeartbeat("quiet"), clock_.Now());
  // A port that refuses the connection is not taken as bad health, in contrast to an answer that
  // says unhealthy.
  EXPECT_FALSE(Logged("quiet: health failed"));
  EXPECT_TRUE(manager_->IsPluginQuickAlive("busy"));
}

TEST_F(SupervisionTest, AHealthPortThatNeverAnswersCostsTheProbeLimitOnly) {
  Make();  // the 2 s probe limit, in real time
  auto& f = Run("hung", {{"health", {{"routes", {{"/health", {{{"hang", true}}}}}}}}});
  // Moves the clock off the start time, so a heartbeat set by the patrol can be told from the one
  // set at the start.
  clock_.Advance(seconds(1));
  const auto start = std::chrono::steady_clock::now();
  manager_->RunPatrolCycle();
  // Measured in real time, because this limit does not run on the manual clock. The lower bound
  // proves that the probe really waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(2));
  // No answer and no health hook: healthy; the port is asked for again next time.
  EXPECT_EQ(*manager_->LastHeartbeat("hung"), clock_.Now());
  EXPECT_FALSE(Logged("hung: health failed"));
  manager_->RunPatrolCycle();
  int asked = 0;
  for (const auto& r : f.Requests()) asked += r["method"] == "get_health_port";
  // Two cycles, two questions: a port that gave no answer is not kept for the next probe.
  EXPECT_EQ(asked, 2);
}

TEST_F(SupervisionTest, AHealthHookDecidesWhenThePortDoesNotAnswer) {
  Make();
  // The two results are used in turn, one per patrol cycle: first unhealthy with a reason, then
  // healthy.
  Run("hooked", {{"health_hook", {{{"result", R"({"healthy":false,"reason":"index locked"})"}},
                                  {{"result", R"({"healthy":true})"}}}}});
  manager_->RunPatrolCycle();
  EXPECT_TRUE(Logged("[Patrol/Liveness] hooked: health failed (1/3): index locked"));
  manager_->RunPatrolCycle();
  // The recovery line names the one failure before it, and the counter starts again from there.
  EXPECT_TRUE(Logged("[Patrol/Liveness] 插件 hooked 健康状态已恢复（此前失败 1 次）"));
  EXPECT_TRUE(manager_->IsPluginReady("hooked"));
}

TEST_F(SupervisionTest, ReadinessProbesOfLoadedPlugins) {
  Make();
  // An empty health object sets up the health server with its default answers, which make the
  // plugin ready at the first probe.
  Add("ready", {{"health", json::object()}});
  Add("waiting", {{"health", {{"routes", {{"/ready", {{{"status", 503}}}}}}}}});
  ASSERT_TRUE(manager_->LoadPlugin("ready"));
  ASSERT_TRUE(manager_->LoadPlugin("waiting"));
  manager_->RunPatrolCycle();
  // The plugin was only loaded. The readiness probe alone moved it to running, without a start
  // call.
  EXPECT_EQ(State("ready"), PluginState::kRunning);
  EXPECT_TRUE(Logged("[Patrol/Readiness] 插件 ready 已就绪"));
  const std::string warning = "[Patrol/Readiness] waiting: loaded ";
  // The steps add up to 60, 121, 181, 720 and 721 s since the load. At 60 s the plugin is not yet
  // late enough for a warning.
  for (auto step : {seconds(60), seconds(61), seconds(60), seconds(539), seconds(1)}) {
    clock_.Advance(step);
    manager_->RunPatrolCycle();
  }
  // 121 s: warned; 181 s and 720 s: throttled; 721 s: 10 minutes after the first.
  EXPECT_EQ(Count(warning), 2u);
  EXPECT_TRUE(Logged("[Patrol/Readiness] waiting: loaded 2m1s, process alive but not ready — awaiting manual start (kept, not auto-unloaded, throttled)"));
  EXPECT_TRUE(Logged("[Patrol/Readiness] waiting: loaded 12m1s, process alive"));
  // A plugin that never gets ready is only reported; the patrol neither starts nor unloads it.
  EXPECT_EQ(State("waiting"), PluginState::kLoaded);
}

TEST_F(SupervisionTest, AnErrorPluginIsRetriedEachCycleUntilTheBreakerTrips) {
  Make(true);
  auto& f = Run("flaky");
  Rescript(f, {{"methods", {{"init", {{{"error", "model missing"}}}}}}});
  // A plugin with the UI mode "window" in the same error state, as a contrast: the patrol must
  // leave it alone.
  Add("win", json::object(), "window");
  // Sets the state by hand, so the patrol finds an error that no crash or breaker caused.
  manager_->GetRegistry().SetState("flaky", PluginState::kError);
  manager_->GetRegistry().SetState("win", PluginState::kError);
  manager_->RunPatrolCycle();
  // The restart runs on a worker, and the next cycle must not begin before it has ended and been
  // counted.
  ASSERT_TRUE(Eventually([&] { return manager_->RestartCount("flaky") == 1 && !manager_->IsRestarting("flaky"); }));
  manager_->RunPatrolCycle();
  ASSERT_TRUE(Eventually([&] { return manager_->GetCircuitStatus("flaky") && !manager_->IsRestarting("flaky"); }));
  manager_->RunPatrolCycle();  // in the cooldown: skipped
  EXPECT_EQ(Count("[Patrol/Recovery] 插件 flaky 运行异常，正在尝试自动恢复"), 2u);  // the third cycle skips it
  EXPECT_EQ(manager_->GetCircuitStatus("flaky")->CooldownDuration, seconds(1200));
  // The good start and the two failed restarts; the cycle during the cooldown added none.
  EXPECT_EQ(Starts(f), 3);
  EXPECT_FALSE(Logged("插件 win 运行异常"));
}

// ---- shutdown ----

TEST_F(SupervisionTest, ShutdownRunsItsStepsInOrderAndLeavesNoProcess) {
  Make();
  std::vector<int> pids;
  for (const char* id : {"a", "stubborn", "c"}) {
    json script = json::object();
    // This plugin neither answers the stop request nor exits when its input closes, so the
    // shutdown has to end it by force.
    if (std::string(id) == "stubborn") script = {{"ignore_stdin_eof", true}, {"methods", {{"stop", {{{"no_reply", true}}}}}}};
    auto& f = Run(id, script);
    pids.push_back(f.Records().at(0)["pid"].get<int>());
  }
  // The patrol must be running for step 1 to have something to stop.
  manager_->StartWatchdog();
  manager_->Shutdown();
  const std::string logs = Logs();
  size_t at = 0;
  for (const char* line : {"[Plugin] Shutting down plugin manager...", "[Plugin] Step 1/5: Stopping patrol...",
                           "[Patrol] Unified plugin patrol stopped", "[Plugin] Step 1/5: Patrol stopped",
                           "[Plugin] Step 2/5: Parent RPC server is nil, skipping",
                           "[Plugin] Step 3/5: Cancelling all cooldown timers...",
                           "[Plugin] Step 3/5: All cooldown timers cancelled", "[Plugin] Step 4/5: Unloading 3 plugins...",
                           "[Plugin] Unloading plugin: a (state: running)", "[Plugin] Unloading plugin: stubborn (state: running)",
                           "[Plugin] Unloading plugin: c (state: running)", "[Plugin] Step 5/5: All 3 plugins unloaded",
                           "[Plugin] Plugin manager shutdown completed"}) {
    // Each search begins where the last line was found, so a line that exists but comes too early
    // counts as missing.
    const size_t next = logs.find(line, at);
    ASSERT_NE(next, std::string::npos) << line;
    at = next;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still does, so the
  // processes must also have been reaped.
  for (int pid : pids) EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
  // Nothing starts afterwards.
  manager_->HandlePluginCrashExit("a", 2);
  // After the shutdown a crash notice must not create a restart worker.
  EXPECT_FALSE(manager_->IsRestarting("a"));
}

}  // namespace
}  // namespace pelora::plugin
