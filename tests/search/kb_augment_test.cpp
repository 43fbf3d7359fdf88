/*
 * Tests the lookup that turns knowledge-base chunks from a plugin into search items, and the
 * scheduler that runs it in the background. A fake plugin host returns canned JSON, so each test
 * sets its answer first and then either calls the lookup directly or schedules it and collects
 * what the hook delivers. Timeouts and the repeat window run on a manual clock, which moves only
 * when a test advances it. Scheduled work runs on an executor, so a test waits for idle before it
 * counts calls or schedules the same query anew.
 */
#include "search/service/knowledge_augment.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "search/execution/search/intent_router.h"
#include "support/fake_plugin_host.h"

namespace pelora::search {
namespace {

using nlohmann::json;
using testing::FakePluginHost;

constexpr const char* kHook = "rag.search_all";

// The knowledge base comes before the document in the parameters; both are strings, so swapped
// arguments still compile.
json chunk(const std::string& id, const std::string& kb, const std::string& doc, const std::string& content = "正文",
           json meta = json::object()) {
  return {{"id", id}, {"doc_id", doc}, {"kb_id", kb}, {"content", content}, {"metadata", meta}};
}

// Scores travel apart from the chunks and are joined by chunk_id, which lets a test leave a chunk
// without a score.
std::string reply(const json& chunks, const std::vector<std::pair<std::string, double>>& refs) {
  // Made an array explicitly so that empty refs dump as [] and not as null.
  json r = json::array();
  for (const auto& [id, s] : refs) r.push_back({{"chunk_id", id}, {"score", s}});
  return json{{"chunks", chunks}, {"references", r}}.dump();
}

class KnowledgeTest : public ::testing::Test {
 protected:
  // The augmenter is built in the body because options_ must first point at the clock and the
  // executor.
  KnowledgeTest() {
    options_.clock = &clock_;
    options_.executor = &executor_;
    augmenter_ = std::make_shared<KnowledgeAugmenter>(nullptr, options_);
  }
  std::vector<foundation::SearchItem> lookup(const std::string& query = "项目计划") {
    return searchKnowledgeItems(host_, query, *logger_, options_);
  }
  // The callback captures the fixture and may run on a worker thread, hence the lock around
  // delivered_.
  KnowledgeAugmentHook hook() {
    return [this](const std::string& q, const std::vector<foundation::SearchItem>& items) {
      std::lock_guard lk(mu_);
      delivered_.emplace_back(q, items);
      cv_.notify_all();
    };
  }
  bool waitIdle() {
    // The augment task ends after its lookup; a second schedule of a query in flight is refused.
    // A task already taken by a worker is no longer queued, so running ones count too.
    for (int i = 0; i < 2000; ++i) {
      // Polls in real time, 2000 times 5 ms or about 10 s, without moving the manual clock.
      if (executor_.Busy() == 0 && host_->InFlight() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ManualClock clock_;
  Executor executor_{4, 64};
  KnowledgeAugmentOptions options_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLogger();
  std::shared_ptr<FakePluginHost> host_ = std::make_shared<FakePluginHost>(clock_);
  std::shared_ptr<KnowledgeAugmenter> augmenter_;
  // These members are destroyed before executor_, so a test that schedules work waits for idle
  // before it ends.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::vector<foundation::SearchItem>>> delivered_;
};

TEST_F(KnowledgeTest, ChunksOfOneDocumentGroupIntoOneItem) {
  json chunks = json::array({chunk("c1", "kb1", "d1", "第一段\n\n  内容\t很长", {{"doc_title", " 季度计划 "}}),
                             chunk("c2", "kb1", "d1", "第二段", {{"doc_title", "别的标题"}}),
                             chunk("c3", "kb1", "d1", "第三段")});
  // The item takes the best score of its chunks, 0.9 from c2, but its title and subtitle from the
  // first chunk, c1, although that one scores lowest.
  host_->Always(kHook, reply(chunks, {{"c1", 0.5}, {"c2", 0.9}, {"c3", 0.8}}));
  auto items = lookup(" 项目计划 ");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Type, "knowledge");
  EXPECT_EQ(items[0].Provider, "vector");
  EXPECT_EQ(items[0].Title, "季度计划");
  // Each run of blanks, tabs and line breaks becomes one space.
  EXPECT_EQ(items[0].Subtitle, "第一段 内容 很长");
  EXPECT_EQ(items[0].Action, "open_knowledge");
  EXPECT_EQ(items[0].Payload, "kb1|d1");
  EXPECT_DOUBLE_EQ(items[0].Score, 0.9);
  auto body = json::parse(host_->Calls(kHook).at(0));
  // The plugin is asked for more than is shown: up to 12 chunks from 0.42 upwards, while an item
  // needs 0.7 and at most three are kept.
  EXPECT_EQ(body["top_k"], 12);
  EXPECT_DOUBLE_EQ(body["min_score"].get<double>(), 0.42);
}

TEST_F(KnowledgeTest, ScoreGateAndTopThree) {
  json chunks = json::array();
  std::vector<std::pair<std::string, double>> refs;
  // All five pass the gate; sorted they are d1 0.95, d3 0.9, d4 0.85, and then d2 and d0 are cut
  // by the limit of three.
  const double scores[] = {0.75, 0.95, 0.8, 0.9, 0.85};
  for (int i = 0; i < 5; ++i) {
    chunks.push_back(chunk("c" + std::to_string(i), "kb", "d" + std::to_string(i)));
    refs.emplace_back("c" + std::to_string(i), scores[i]);
  }
  chunks.push_back(chunk("orphan", "kb", "d9"));         // no reference: score 0, dropped
  chunks.push_back(chunk("c1b", "", "d1"));              // no kb id: skipped
  host_->Always(kHook, reply(chunks, refs));
  auto items = lookup();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Payload, "kb|d1");
  EXPECT_EQ(items[1].Payload, "kb|d3");
  EXPECT_EQ(items[2].Payload, "kb|d4");

  // 0.69 is just under the gate, and b has no score at all.
  host_->Always(kHook, reply(json::array({chunk("a", "kb", "x"), chunk("b", "kb", "y")}), {{"a", 0.69}}));
  EXPECT_TRUE(lookup().empty());
  // A chunk without a reference is kept when another chunk of its document scores enough.
  host_->Always(kHook, reply(json::array({chunk("a", "kb", "x"), chunk("b", "kb", "x")}), {{"b", 0.7}}));
  // Exactly 0.7 is enough, so the gate includes its limit.
  EXPECT_EQ(lookup().size(), 1u);
}

TEST_F(KnowledgeTest, TitlesAndSubtitles) {
  // A source_file gives its last path component, after either kind of slash, without the last
  // extension only: plan.v2.md becomes plan.v2. Where nothing usable is left, the fixed title
  // stands in.
  struct Case {
    json meta;
    std::string title;
  } cases[] = {
      {{{"title", "标题"}}, "标题"},
      {{{"source_file", "C:\\docs\\年度总结.docx"}}, "年度总结"},
      {{{"source_file", "/home/u/notes/plan.v2.md"}}, "plan.v2"},
      {{{"source_file", "."}}, "知识库文档"},
      {json::object(), "知识库文档"},
  };
  for (const auto& c : cases) {
    host_->Always(kHook, reply(json::array({chunk("a", "kb", "x", std::string(150, 'x'), c.meta)}), {{"a", 0.9}}));
    auto items = lookup();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Title, c.title) << c.meta.dump();
    // 150 characters are cut to 100 and the ellipsis is added on top of them.
    EXPECT_EQ(items[0].Subtitle, std::string(100, 'x') + "…");
  }
}

TEST_F(KnowledgeTest, NothingForBadRepliesOrALatePlugin) {
  for (const char* r : {"", "not json", R"({"chunks":[]})", R"({"error":"x","code":1})"}) {
    host_->Always(kHook, r);
    EXPECT_TRUE(lookup().empty()) << r;
  }
  // The reply itself would give an item, so an empty result can only come from the plugin being
  // late.
  host_->Always(kHook, FakePluginHost::Answer{reply(json::array({chunk("a", "kb", "x")}), {{"a", 0.9}}), {}, true});
  auto f = std::async(std::launch::async, [&] { return lookup(); });
  ASSERT_TRUE(host_->WaitInFlight(1));
  // The timer must exist before the clock moves; one set after the advance would not fire, and
  // f.get() would block.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(milliseconds(1500));
  EXPECT_TRUE(f.get().empty());
  // Released only after the lookup has returned, which shows it did not wait for the reply.
  host_->ReleaseHangs();
  host_->Unregister(kHook);
  EXPECT_TRUE(lookup().empty());
}

TEST_F(KnowledgeTest, ScheduleSuppressesARepeatAfterADelivery) {
  host_->Always(kHook, reply(json::array({chunk("a", "kb", "x")}), {{"a", 0.9}}));
  EXPECT_TRUE(augmenter_->Schedule(host_, " 项目计划 ", false, hook()));
  {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return delivered_.size() == 1; }));
    EXPECT_EQ(delivered_[0].first, "项目计划");
  }
  // Delivery comes before the task ends. Without this wait the refusal below could be due to the
  // query still being in flight instead of the 60 s window.
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(augmenter_->Schedule(host_, "项目计划", false, hook()));  // within 60 s
  clock_.Advance(seconds(60));
  EXPECT_TRUE(augmenter_->Schedule(host_, "项目计划", false, hook()));
  ASSERT_TRUE(waitIdle());
  // The refused call never reached the plugin: the two are the first and the third.
  EXPECT_EQ(host_->CallCount(kHook), 2);
}

TEST_F(KnowledgeTest, ScheduleAsksAgainAfterNothingWasFound) {
  host_->Always(kHook, R"({"chunks":[]})");
  EXPECT_TRUE(augmenter_->Schedule(host_, "项目计划", false, hook()));
  ASSERT_TRUE(waitIdle());
  // The clock has not moved, so an empty answer does not start the repeat window.
  EXPECT_TRUE(augmenter_->Schedule(host_, "项目计划", false, hook()));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(host_->CallCount(kHook), 2);
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(KnowledgeTest, QueriesThatGetNoAugment) {
  // An answer is set so that a query accepted by mistake would show up in the call count.
  host_->Always(kHook, R"({"chunks":[]})");
  search::IntentRouter router;
  EXPECT_FALSE(augmenter_->Schedule(host_, "计", false, hook()));                // one character
  EXPECT_FALSE(augmenter_->Schedule(nullptr, "项目计划", false, hook()));        // no plugin host
  EXPECT_FALSE(augmenter_->Schedule(host_, "项目计划", false, nullptr));         // no delivery
  for (const char* q : {"https://example.com/a", "C:\\Users\\bob\\报告.docx"}) {
    EXPECT_TRUE(router.Classify(q).SkipSemantic) << q;
    EXPECT_FALSE(augmenter_->Schedule(host_, q, router.Classify(q).SkipSemantic, hook())) << q;
  }
  // A question is augmented although its file search is skipped.
  EXPECT_FALSE(router.Classify("报告在哪个盘").SkipSemantic);
  EXPECT_TRUE(augmenter_->Schedule(host_, "报告在哪个盘", false, hook()));
  ASSERT_TRUE(waitIdle());
  // The one call is the question's; none of the five refused schedules reached the plugin.
  EXPECT_EQ(host_->CallCount(kHook), 1);
}

TEST_F(KnowledgeTest, OneAugmentPerQueryInFlight) {
  host_->Always(kHook, FakePluginHost::Answer{R"({"chunks":[]})", {}, true});
  EXPECT_TRUE(augmenter_->Schedule(host_, "项目计划", false, hook()));
  // Makes sure the first lookup is inside the plugin call, and held there, when the second is
  // tried.
  ASSERT_TRUE(host_->WaitInFlight(1));
  EXPECT_FALSE(augmenter_->Schedule(host_, "项目计划", false, hook()));
  host_->ReleaseHangs();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(host_->CallCount(kHook), 1);
}

}  // namespace
}  // namespace pelora::search
