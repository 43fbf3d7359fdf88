/*
 * Runs the hybrid searcher over a small store with a fake plugin host for the semantic side and a
 * manual clock for its time limits. Search answers from both sides if the plugin replies in time
 * and from keywords alone otherwise; a late reply arrives through the backfill hook. Most tests
 * start the search on another thread, wait until its timers are pending and only then move the
 * clock. The fixture records backfills under mu_, and the fake's call count shows whether a query
 * reached the plugin or was served from the cache.
 */
#include "search/execution/search/hybrid_searcher.h"
#include "search/execution/search/intent_router.h"

#include <gtest/gtest.h>

#include <future>

#include "search/execution/ranker.h"
#include "search/execution/search/keyword_searcher.h"
#include "search/execution/search/semantic_searcher.h"
#include "search/health/circuit_breaker.h"
#include "store_fixture.h"
#include "support/eventually.h"
#include "support/fake_plugin_host.h"

namespace pelora::search {
namespace {

using testing::FakePluginHost;
using testing::Stores;

constexpr const char* kSearch = "vector.search";

foundation::HybridConfig defaults() {
  foundation::HybridConfig c;
  c.Enabled = true;
  c.Alpha = 0.5;
  c.Beta = 0.5;
  c.TopK = 10;
  c.FusionMode = "rrf";
  c.MinSemanticQueryLen = 2;
  c.FilenameTierGamma = 0.2;
  // Hits below this share of the best score are dropped: with a best of 0.8 the limit is 0.68, so
  // 0.75 stays and 0.6 goes.
  c.SemanticRelativeRatio = 0.85;
  c.ExactHitFastReturn = false;  // the exact-hit test turns it on
  c.RelevanceGateScore = 0.6;
  return c;
}

// Builds the plugin's reply. It carries only ids and scores, so other file details have to come
// from the store.
std::string hitsReply(const std::vector<std::pair<std::string, double>>& hits) {
  nlohmann::json j;
  j["hits"] = nlohmann::json::array();
  for (const auto& [p, s] : hits) j["hits"].push_back({{"file_id", p}, {"score", s}});
  return j.dump();
}

class HybridTest : public ::testing::Test {
 protected:
  HybridTest() {
    stores_.Add({Stores::Record("/d/budget 2024.xlsx"), Stores::Record("/d/budget draft.docx"),
                 Stores::Record("/d/plan notes.txt"), Stores::Record("/d/A-1024 spec.pdf"),
                 Stores::Record("/d/a.txt")});
    host_->SetVectorRunning();
    auto ranker = std::make_shared<Ranker>(nullptr, clock_);
    auto keyword = std::make_shared<KeywordSearcher>(stores_.repo(), ranker, nullptr);
    breaker_ = std::make_shared<search::CircuitBreaker>(3, seconds(30), clock_);
    SemanticSearcherOptions so;
    so.clock = &clock_;
    so.executor = &executor_;
    semantic_ = std::make_shared<SemanticSearcher>(host_, nullptr, breaker_, so);
    HybridSearcherOptions ho;
    ho.clock = &clock_;
    ho.executor = &executor_;
    // The config is read through the callback and without a lock, so tests change cfg_ before they
    // start a search.
    hybrid_ = HybridSearcher::New(keyword, semantic_, ranker, [this] { return cfg_; }, stores_.repo(), nullptr, ho);
    hybrid_->SetBackfillHook([this](const std::string& query, const std::vector<foundation::FileInfo>& files) {
      // The hook may run on an executor thread, hence the lock, and the notify for waitBackfill.
      std::lock_guard lk(mu_);
      backfills_.emplace_back(query, files);
      backfill_cv_.notify_all();
    });
  }

  foundation::SearchRequest request(const std::string& query, int64_t limit = 50, int64_t offset = 0) {
    foundation::SearchRequest r;
    r.Query = query;
    r.Limit = limit;
    r.Offset = offset;
    return r;
  }

  // Runs Search on another thread once `timers` timers are pending and the plugin call (if
  // `in_flight`) is inside the fake.
  std::future<foundation::SearchResult> start(foundation::SearchRequest req, size_t timers, int in_flight) {
    // The request is copied into the task, so the caller's may go away. A future from std::async
    // also waits for its task when destroyed.
    auto f = std::async(std::launch::async, [this, req] { return hybrid_->Search(Context::Background(), req); });
    if (in_flight > 0) {
      EXPECT_TRUE(host_->WaitInFlight(in_flight));
    }
    // The caller advances the clock right after this returns. A timer set later than that would
    // miss the advance and leave the search waiting.
    EXPECT_TRUE(clock_.WaitForTimers(timers));
    return f;
  }

  // Waits in real time, because the hook is called from another thread after the clock has moved.
  bool waitBackfill(size_t n) {
    std::unique_lock lk(mu_);
    return backfill_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return backfills_.size() >= n; });
  }

  Stores stores_;
  ManualClock clock_;
  Executor executor_{8, 256};
  // Takes clock_ by reference in its initializer, so clock_ has to be declared before it.
  std::shared_ptr<FakePluginHost> host_ = std::make_shared<FakePluginHost>(clock_);
  std::shared_ptr<search::CircuitBreaker> breaker_;
  std::shared_ptr<SemanticSearcher> semantic_;
  std::shared_ptr<HybridSearcher> hybrid_;
  foundation::HybridConfig cfg_ = defaults();
  std::mutex mu_;
  std::condition_variable backfill_cv_;
  std::vector<std::pair<std::string, std::vector<foundation::FileInfo>>> backfills_;
};

// The tests below advance the clock as soon as the plugin call is in flight; the call's delay must
// be pending on the clock by then, or the advance misses it and the call never answers.
TEST(FakeHostDelays, AnInFlightCallAnswersOnceTheClockPassesItsDelay) {
  ManualClock clock;
  FakePluginHost host(clock);
  host.Always(kSearch, FakePluginHost::Answer{"{}", milliseconds(1)});
  // Repeated because a delay registered too late would show only in some interleavings of the two
  // threads.
  for (int i = 0; i < 200; ++i) {
    auto f = std::async(std::launch::async,
                        [&host] { return host.TriggerHookContext(Context::Background(), kSearch, "{}"); });
    ASSERT_TRUE(host.WaitInFlight(1));
    clock.Advance(milliseconds(1));
    const bool answered = testing::Eventually(
        [&f] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(10));
    if (!answered) clock.Advance(milliseconds(1));  // lets the stray call end before the next round
    ASSERT_TRUE(answered) << "round " << i;
    EXPECT_EQ(f.get(), "{}");
  }
}

TEST(HybridQueries, ModelWeights) {
  // A field such as RTX or 4090 moves weight to the keyword side: 0.5 * 1.5 = 0.75, which leaves
  // 0.25 for the semantic side.
  auto [a, b] = modelQueryWeights("RTX 4090 显卡", 0.5, 0.5);
  EXPECT_DOUBLE_EQ(a, 0.75);
  EXPECT_DOUBLE_EQ(b, 0.25);
  // Full-width brackets around the field do not hide it: 0.4 * 1.5 = 0.6.
  std::tie(a, b) = modelQueryWeights("（X9） 说明", 0.4, 0.4);
  EXPECT_DOUBLE_EQ(a, 0.6);
  std::tie(a, b) = modelQueryWeights("report budget x", 0.5, 0.5);
  EXPECT_DOUBLE_EQ(a, 0.5);  // lower-case fields do not count
}

TEST_F(HybridTest, AnswerWithinTheGraceWindowIsFused) {
  host_->Always(kSearch, FakePluginHost::Answer{hitsReply({{"/d/plan notes.txt", 0.8}, {"/d/budget draft.docx", 0.75}}),
                                                   milliseconds(500)});
  // Timers: the semantic side's 4 s, the race budget, the plugin's delay, the grace window.
  auto f = start(request("budget"), 4, 1);
  clock_.Advance(milliseconds(500));
  foundation::SearchResult r = f.get();
  EXPECT_EQ(r.HybridInfo, "混合搜索（关键词 + 语义 · RRF 融合）");
  ASSERT_TRUE(r.Files);
  std::map<std::string, std::string> from;
  for (const auto& file : *r.Files) from[file.Path] = file.From;
  EXPECT_EQ(from["/d/budget draft.docx"], "hybrid");
  EXPECT_EQ(from["/d/budget 2024.xlsx"], "keyword");
  EXPECT_EQ(from["/d/plan notes.txt"], "semantic");
  EXPECT_TRUE(r.TotalIsEstimate);
  // Two keyword matches and two hits share budget draft.docx, which makes 3.
  EXPECT_EQ(r.Total, 3);
  EXPECT_DOUBLE_EQ(r.TopScore, 0.8);
  auto body = nlohmann::json::parse(host_->Calls(kSearch).at(0));
  // The page size of 50 is asked for, although the configured TopK is 10.
  EXPECT_EQ(body["top_k"], 50);
  EXPECT_EQ(breaker_->FailureCount(), 0);
}

TEST_F(HybridTest, LateAnswerGoesThroughTheBackfillHook) {
  cfg_.SemanticRelativeRatio = 0;  // keep the 0.6 hit, so that only the backfill threshold decides
  host_->Always(kSearch, FakePluginHost::Answer{hitsReply({{"/d/plan notes.txt", 0.8}, {"/d/a.txt", 0.6}}),
                                                   milliseconds(3500)});
  auto f = start(request("budget"), 4, 1);
  // Past the grace window but before the reply at 3.5 s, so the search gives up waiting and
  // returns the keyword files.
  clock_.Advance(seconds(3));
  foundation::SearchResult r = f.get();
  EXPECT_EQ(r.HybridInfo, "关键词搜索（语义搜索进行中）");
  for (const auto& file : *r.Files) EXPECT_EQ(file.From, "keyword");
  EXPECT_TRUE(backfills_.empty());
  // 3.5 s in all, still within the 4 s of the semantic side, so the reply is accepted and handed
  // to the hook.
  clock_.Advance(milliseconds(500));
  ASSERT_TRUE(waitBackfill(1));
  std::lock_guard lk(mu_);
  EXPECT_EQ(backfills_[0].first, "budget");
  // Only the 0.8 hit passes the backfill threshold; the one at 0.6 is left out.
  ASSERT_EQ(backfills_[0].second.size(), 1u);
  EXPECT_EQ(backfills_[0].second[0].Path, "/d/plan notes.txt");
  EXPECT_EQ(backfills_[0].second[0].From, "semantic");
  EXPECT_EQ(backfills_[0].second[0].Size, 100);
}

TEST_F(HybridTest, PluginThatNeverAnswersEndsAfterTheSemanticBudget) {
  // Makes the grace window longer than the 4 s of the semantic side, so that it is the semantic
  // limit that ends the search.
  cfg_.SemanticWaitMs = 6000;
  host_->Always(kSearch, FakePluginHost::Answer{"{}", {}, true});
  // Timers: the semantic side's 4 s, the race budget, the grace window.
  auto f = start(request("budget"), 3, 1);
  clock_.Advance(seconds(4));
  foundation::SearchResult r = f.get();
  EXPECT_EQ(r.HybridInfo, "关键词搜索（语义搜索不可用）");
  EXPECT_EQ(testing::PathsOf(*r.Files).size(), 2u);
  EXPECT_EQ(breaker_->FailureCount(), 0);  // an expired deadline does not count
  // Nothing was cached: the next search asks again.
  auto again = start(request("budget"), 3, 2);
  clock_.Advance(seconds(4));
  again.get();
  EXPECT_EQ(host_->CallCount(kSearch), 2);
  // Lets both hanging calls end before the fixture is torn down.
  host_->ReleaseHangs();
}

TEST_F(HybridTest, SemanticCacheWithinItsLifetime) {
  host_->Always(kSearch, hitsReply({{"/d/plan notes.txt", 0.8}}));
  auto first = start(request("budget"), 0, 0);
  EXPECT_EQ(first.get().HybridInfo, "混合搜索（关键词 + 语义 · RRF 融合）");
  // The pair is hits, then misses.
  EXPECT_EQ(hybrid_->SemanticCacheStats(), std::make_pair(int64_t{0}, int64_t{1}));
  clock_.Advance(seconds(300));
  // An entry is still valid at exactly 300 s. Limit and offset are not part of its key, so another
  // page of the same query uses it too.
  foundation::SearchResult r = hybrid_->Search(Context::Background(), request("budget", 1, 1));
  EXPECT_EQ(r.HybridInfo, "混合搜索（关键词 + 语义 · RRF 融合）");
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(r.Files->size(), 1u);  // paged
  EXPECT_EQ(host_->CallCount(kSearch), 1);
  EXPECT_EQ(hybrid_->SemanticCacheStats(), std::make_pair(int64_t{1}, int64_t{1}));
  // A different drive filter is another entry.
  auto other = request("budget");
  other.Filters.Drives = {"/"};
  auto f = start(other, 0, 0);
  f.get();
  EXPECT_EQ(host_->CallCount(kSearch), 2);
  // 301 s after it was stored the entry is gone.
  clock_.Advance(seconds(1) + milliseconds(1));
  auto late = start(request("budget"), 0, 0);
  late.get();
  EXPECT_EQ(host_->CallCount(kSearch), 3);
}

TEST_F(HybridTest, CacheEvictsTheOldestEntry) {
  host_->Always(kSearch, R"({"hits":[]})");
  cfg_.ExactHitFastReturn = false;
  // 201 queries against room for 200 entries. An empty reply is cached as well, or the query
  // repeated below would reach the plugin again.
  for (int i = 0; i <= 200; ++i) {
    auto f = start(request(fmt::format("查询 {}", i)), 0, 0);
    f.get();
    // Gives each entry its own age, so that the oldest is well defined.
    clock_.Advance(milliseconds(1));
  }
  EXPECT_EQ(host_->CallCount(kSearch), 201);
  auto f = start(request("查询 1"), 0, 0);  // still cached
  f.get();
  EXPECT_EQ(host_->CallCount(kSearch), 201);
  f = start(request("查询 0"), 0, 0);  // evicted by the 201st
  f.get();
  EXPECT_EQ(host_->CallCount(kSearch), 202);
}

TEST_F(HybridTest, ShortAndCodeQueriesStayKeywordOnly) {
  host_->Always(kSearch, hitsReply({{"/d/plan notes.txt", 0.8}}));
  // One character is below MinSemanticQueryLen of 2, so the plugin is not asked.
  foundation::SearchResult r = hybrid_->Search(Context::Background(), request("a"));
  EXPECT_EQ(r.HybridInfo, "关键词搜索（短查询优化）");
  r = hybrid_->Search(Context::Background(), request("A-1024", 10, 5));
  EXPECT_EQ(r.HybridInfo, "关键词精确匹配（编号/型号查询）");
  EXPECT_TRUE(r.Files->empty());  // the one hit lies before offset 5
  // The total counts matches before paging, so it stays 1 on an empty page.
  EXPECT_EQ(r.Total, 1);
  r = hybrid_->Search(Context::Background(), request("A-1024"));
  EXPECT_EQ(testing::PathsOf(*r.Files), (std::vector<std::string>{"/d/A-1024 spec.pdf"}));
  EXPECT_EQ(host_->CallCount(kSearch), 0);
  EXPECT_EQ(hybrid_->SemanticCacheStats().second, 3);  // keyword-only queries count in the statistics
}

TEST_F(HybridTest, ExactFileNameHitReturnsAtOnce) {
  cfg_.ExactHitFastReturn = true;
  host_->Always(kSearch, FakePluginHost::Answer{hitsReply({{"/d/plan notes.txt", 0.9}}), milliseconds(200)});
  auto f = start(request("budget draft"), 3, 1);
  // The clock has not moved, so the plugin's 200 ms are still pending: the search returned without
  // its reply, which then comes through the hook.
  foundation::SearchResult r = f.get();
  EXPECT_EQ(r.HybridInfo, "关键词精确命中（语义补充中）");
  clock_.Advance(milliseconds(200));
  ASSERT_TRUE(waitBackfill(1));
}

}  // namespace
}  // namespace pelora::search
