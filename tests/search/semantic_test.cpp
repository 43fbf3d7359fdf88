/*
 * Tests how the semantic searcher decides whether the vector plugin can be used and how it reads
 * search replies. A scripted plugin host answers the health and search hooks, and a circuit
 * breaker shared with the searcher counts the failures. Most checks therefore look at two things,
 * the reason or error text and the breaker's count, because replies that look temporary must not
 * move the breaker. Calls that hang are ended through a manual clock or a cancel signal.
 */
#include "search/execution/search/semantic_searcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/clock.h"
#include "search/health/circuit_breaker.h"
#include "support/fake_plugin_host.h"

namespace pelora::search {
namespace {

using testing::FakePluginHost;

constexpr const char* kHealth = "vector.health";
constexpr const char* kSearch = "vector.search";

// Keeps the host, the breaker and the searcher together so that a test can script a reply, ask the
// searcher and then read the breaker directly.
class SemanticTest : public ::testing::Test {
 protected:
  SemanticTest() {
    host_->SetVectorRunning();
    host_->SetQuickAlive(false);  // every availability check goes to the health hook
    rebuild();
  }
  // Gives the searcher a new breaker with a count of zero, which opens after 3 failures and cools
  // down for 30 seconds. The host is kept, including its scripted replies. After replacing the
  // host this has to be called again, since the searcher holds the one it was built with.
  void rebuild() {
    breaker_ = std::make_shared<search::CircuitBreaker>(3, seconds(30), clock_);
    SemanticSearcherOptions o;
    o.clock = &clock_;
    o.executor = &executor_;
    searcher_ = std::make_unique<SemanticSearcher>(host_, nullptr, breaker_, o);
  }

  // The clock and the executor come first so that they are destroyed after the searcher, which
  // holds raw pointers to both.
  ManualClock clock_;
  Executor executor_{4, 64};
  std::shared_ptr<FakePluginHost> host_ = std::make_shared<FakePluginHost>(clock_);
  std::shared_ptr<search::CircuitBreaker> breaker_;
  std::unique_ptr<SemanticSearcher> searcher_;
};

TEST_F(SemanticTest, AvailabilityReasonsFromTheRegistry) {
  struct Case {
    bool installed;
    bool enabled;
    search::PluginState state;
    bool quick_alive;
    bool busy;
    std::string want;
  } cases[] = {
      {false, true, search::PluginState::kRunning, true, false, "vector plugin not installed"},
      {true, false, search::PluginState::kRunning, true, false, "vector plugin disabled"},
      {true, true, search::PluginState::kUnloaded, true, false, "vector plugin not running (state: unloaded)"},
      {true, true, search::PluginState::kError, true, false, "vector plugin not running (state: error)"},
      {true, true, static_cast<search::PluginState>(7), true, false, "vector plugin not running (state: unknown)"},
      {true, true, search::PluginState::kLoaded, false, false, "vector plugin loaded but HTTP health check failed"},
      {true, true, search::PluginState::kRunning, true, true, "vector plugin busy (building index)"},
      {true, true, search::PluginState::kRunning, false, true, "vector plugin busy (building index)"},
      {true, true, search::PluginState::kRunning, false, false, "vector health hook not registered"},
      {true, true, search::PluginState::kRunning, true, false, "ok"},
  };
  // Each case starts from a fresh host with no hooks, so a check that gets past the registry, the
  // busy flag and the quick probe ends at the missing health hook. Busy is reported even when the
  // quick probe fails, so it is decided before that hook is needed.
  for (const auto& c : cases) {
    host_ = std::make_shared<FakePluginHost>(clock_);
    if (c.installed) {
      search::PluginEntryView e;
      e.Info.Enabled = c.enabled;
      e.State = c.state;
      host_->SetEntry("vector", e);
    }
    host_->SetQuickAlive(c.quick_alive);
    host_->SetBusy(c.busy);
    rebuild();
    auto [ok, reason] = searcher_->IsAvailable();
    EXPECT_EQ(reason, c.want);
    EXPECT_EQ(ok, c.want == "ok");
    // None of these reasons counts as a failure: they describe the plugin's state, not a call that
    // went wrong.
    EXPECT_EQ(breaker_->FailureCount(), 0) << c.want;
  }
  SemanticSearcher none(nullptr, nullptr, breaker_);
  EXPECT_EQ(none.IsAvailable().second, "plugin manager not initialized");
}

TEST_F(SemanticTest, HealthReplies) {
  struct Case {
    std::string reply;
    std::string want;
    int failures;
  } cases[] = {
      {R"({"error":"rate limited by host"})", "transient: rate limited by host", 0},
      {R"({"error":"index corrupt"})", "health check error: index corrupt", 1},
      {FakePluginHost::Envelope(40301, "拒绝", "event not allowed", kHealth), "health check error: event not allowed", 1},
      {R"({"healthy":true,"busy":false,"status":"building"})", "ok", 0},
      {R"({"healthy":false,"busy":true,"reason":"disk full"})", "vector plugin unhealthy: disk full", 1},
      {R"({"healthy":true,"busy":true,"reason":"merging"})", "vector plugin busy: merging", 0},
      {"not json", "health check parse error", 1},
      {R"({"healthy":"yes"})", "health check parse error", 1},
  };
  // Temporary errors and a healthy but busy plugin leave the count at 0, while other errors,
  // unreadable replies and an unhealthy plugin add 1. When a reply is both unhealthy and busy,
  // unhealthy wins and is counted.
  for (const auto& c : cases) {
    rebuild();
    host_->Always(kHealth, c.reply);
    auto [ok, reason] = searcher_->IsAvailable();
    EXPECT_EQ(reason, c.want) << c.reply;
    EXPECT_EQ(ok, c.want == "ok");
    EXPECT_EQ(breaker_->FailureCount(), c.failures) << c.reply;
  }
}

TEST_F(SemanticTest, HealthTimeoutCountsAndLeavesTheCallRunning) {
  host_->Always(kHealth, FakePluginHost::Answer{R"({"healthy":true})", {}, true});
  auto answer = std::async(std::launch::async, [&] { return searcher_->IsAvailable(); });
  ASSERT_TRUE(host_->WaitInFlight(1));
  // The call being out does not yet mean its timeout is armed. Advancing before the timer exists
  // would leave the check waiting.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(5));
  auto [ok, reason] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "vector health check timeout");
  // A health check that times out counts as a failure, unlike a search ended by its caller further
  // down.
  EXPECT_EQ(breaker_->FailureCount(), 1);
  EXPECT_EQ(host_->InFlight(), 1);  // the abandoned call is still out
  host_->ReleaseHangs();
}

TEST_F(SemanticTest, ThreeFailuresOpenTheBreakerAndLaterChecksCallNoHook) {
  host_->Always(kHealth, R"({"error":"index corrupt"})");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(searcher_->IsAvailable().first);
  EXPECT_EQ(host_->CallCount(kHealth), 3);
  // Ten of the 30 seconds of cooldown have passed, which gives the 20s in the message. The hook
  // count stays at 3 because an open breaker answers by itself.
  clock_.Advance(seconds(10));
  auto [ok, reason] = searcher_->IsAvailable();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "语义搜索已熔断（circuit breaker active, cooldown remaining: 20s）");
  EXPECT_EQ(host_->CallCount(kHealth), 3);
  // After the cooldown one probe goes out; a healthy answer closes the breaker.
  clock_.Advance(seconds(20));
  host_->Always(kHealth, R"({"healthy":true})");
  EXPECT_EQ(searcher_->IsAvailable(), std::make_pair(true, std::string("ok")));
  EXPECT_FALSE(breaker_->IsBroken());
  EXPECT_EQ(breaker_->FailureCount(), 0);
}

TEST_F(SemanticTest, UpdateStateCacheReportsChanges) {
  // The first report counts as a change. After that a difference in either the flag or the reason
  // is enough, as the last two lines show one at a time.
  EXPECT_TRUE(searcher_->UpdateStateCache(true, "ok"));
  EXPECT_FALSE(searcher_->UpdateStateCache(true, "ok"));
  EXPECT_TRUE(searcher_->UpdateStateCache(false, "ok"));
  EXPECT_TRUE(searcher_->UpdateStateCache(false, "vector plugin disabled"));
}

TEST_F(SemanticTest, SearchKeepsTheBestScoreAndItsChunk) {
  // Ids with a chunk suffix are folded into their file. For a.mp4 the chunk's 0.8 replaces the
  // plain 0.6 and brings its range; for b.mp4 the plain 0.8 replaces the chunk's score but has no
  // range of its own, so 10-20 stays.
  host_->Then(kSearch, {R"({"hits":[{"file_id":"/m/a.mp4","score":0.6},{"file_id":"/m/a.mp4#av#v#2#1000-2000","score":0.8},
    {"file_id":"/m/b.mp4#av#a#0#10-20","score":0.6},{"file_id":"/m/b.mp4","score":0.8},{"file_id":"/d/c.txt","score":0.5}]})"});
  auto out = searcher_->SearchWithChunks(Context::Background(), "海边", 50);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_DOUBLE_EQ(out->Hits.at("/m/a.mp4"), 0.8);
  EXPECT_EQ(out->Chunks.at("/m/a.mp4"), (foundation::MediaChunkRange{1000, 2000}));
  EXPECT_DOUBLE_EQ(out->Hits.at("/m/b.mp4"), 0.8);
  EXPECT_EQ(out->Chunks.at("/m/b.mp4"), (foundation::MediaChunkRange{10, 20}));  // a plain hit keeps the range
  EXPECT_DOUBLE_EQ(out->Hits.at("/d/c.txt"), 0.5);
  EXPECT_FALSE(out->Chunks.count("/d/c.txt"));
  auto body = nlohmann::json::parse(host_->Calls(kSearch).at(0));
  EXPECT_EQ(body["query"], "海边");
  EXPECT_EQ(body["top_k"], 50);
  EXPECT_DOUBLE_EQ(body["min_score"].get<double>(), 0.42);
  EXPECT_EQ(breaker_->FailureCount(), 0);
}

TEST_F(SemanticTest, SearchReplies) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
    int failures;
  } cases[] = {
      {R"({"hits":[],"info":"向量索引为空"})", "", 0},
      {R"({"error":"circuit broken for vector"})", "transient: circuit broken for vector", 0},
      {FakePluginHost::Envelope(42901, "busy", "plugin busy", kSearch), "transient: plugin busy", 0},
      {FakePluginHost::Envelope(40301, "拒绝", "event not allowed", kSearch), "semantic search error: event not allowed", 1},
      {"", "empty result from semantic search", 1},
      {"{oops", "parse error: ", 1},
  };
  // A new breaker per case keeps the expected counts independent of each other and stops earlier
  // failures from opening it.
  for (const auto& c : cases) {
    rebuild();
    host_->Always(kSearch, c.reply);
    auto out = searcher_->SearchWithChunks(Context::Background(), "q", 50);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_TRUE(out->Hits.empty());
      EXPECT_EQ(out->Info, "向量索引为空");
    } else {
      ASSERT_FALSE(out) << c.reply;
      // Compared as a prefix because the parse error goes on with the JSON parser's own text.
      EXPECT_TRUE(out.error().Text().starts_with(c.error)) << out.error().Text();
    }
    EXPECT_EQ(breaker_->FailureCount(), c.failures) << c.reply;
  }
  host_->Unregister(kSearch);
  auto out = searcher_->SearchWithChunks(Context::Background(), "q", 50);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "vector search hook not registered");
}

TEST_F(SemanticTest, SearchEndsWithTheContextAndTheCancelSignal) {
  host_->Always(kSearch, FakePluginHost::Answer{R"({"hits":[]})", {}, true});
  {
    // The deadline is set on the manual clock before the search thread starts, so it is enough to
    // wait for the hook call before advancing the 4 seconds.
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(4), clock_);
    auto out = std::async(std::launch::async, [&, ctx = ctx] { return searcher_->SearchWithChunks(ctx, "q", 50); });
    ASSERT_TRUE(host_->WaitInFlight(1));
    clock_.Advance(seconds(4));
    auto r = out.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ContextDeadlineExceeded()));
    cancel();
  }
  {
    auto [signal, stop] = WithCancel(Context::Background());
    auto out = std::async(std::launch::async,
                          [&, signal = signal] { return searcher_->SearchWithChunks(Context::Background(), "q", 50, &signal); });
    // The hook call from the first block was abandoned but is still hanging, so the second search
    // brings the number to 2.
    ASSERT_TRUE(host_->WaitInFlight(2));
    stop();
    auto r = out.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ContextCanceled()));
  }
  // A deadline or a cancel from the caller says nothing about the plugin's health, so neither
  // counts towards opening the breaker.
  EXPECT_EQ(breaker_->FailureCount(), 0);
  host_->ReleaseHangs();
}

TEST(TransientErrors, Words) {
  for (const char* t : {"rate limited", "read timeout", "busy", "panic: x", "circuit broken", "service currently unavailable"}) {
    EXPECT_TRUE(IsTransientError(t)) << t;
  }
  // Matching depends on letter case: "timeout" and "busy" are temporary, their capitalised forms
  // are not, and an empty text is not either.
  for (const char* t : {"Timeout", "Busy", "index corrupt", ""}) EXPECT_FALSE(IsTransientError(t)) << t;
}

}  // namespace
}  // namespace pelora::search
