// The knowledge-base stage on the test's clock: deadlines, the cache (late results marked
// asynchronous), gates, floor and cliff, placeholder chunks, the sparse line, and the health probe.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "chat_tools_fixture.h"
#include "runtime/executor.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

using nlohmann::json;
using Answer = pelora::testing::FakePluginHost::Answer;

struct KBChunk {
  double score;
  std::string source;
  std::string title;
  std::string content;
  std::string kb_id = "kb1";
};

// Builds the search hook's reply as two parallel arrays. A reference points to its chunk by index,
// and the score is carried by the reference alone.
std::string kbReply(const std::vector<KBChunk>& chunks) {
  json c = json::array(), r = json::array();
  int i = 0;
  for (const auto& k : chunks) {
    c.push_back({{"id", "c" + std::to_string(i)},
                 {"kb_id", k.kb_id},
                 {"content", k.content},
                 {"metadata", {{"doc_title", k.title}, {"source_file", k.source}}}});
    // The increment comes last, after the chunk's id has used the same value, so id "c0" belongs
    // to index 0.
    r.push_back({{"index", i++}, {"source_file", k.source}, {"score", k.score}});
  }
  return json{{"chunks", c}, {"references", r}}.dump();
}

class KBStageTest : public ::testing::Test {
 protected:
  KBStageTest() : hooks_(clock_) {
    AIServiceOptions o;
    o.retrieval.executor = &executor_;
    engine_ = std::make_unique<AIService>(nullptr, o, clock_);
    host_ = std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, 1, "t");
    engine_->SetPluginManager(host_);
    // The stage asks for the plugin's health before it searches, so tests that are not about
    // health start from a healthy plugin.
    hooks_.Always("vector.health", R"({"healthy":true})");
  }
  ~KBStageTest() override {
    // Hanging hook calls are released first so that their tasks can finish. The engine then goes
    // while every member is still alive, including those declared after it.
    hooks_.ReleaseHangs();
    engine_.reset();
  }
  // Runs the stage on its own thread inside a turn.
  std::future<AIService::KBStage> start(const std::string& q, std::vector<std::string>* lines = nullptr,
                                        Context ctx = Context::Background()) {
    // Set on the calling thread before the stage starts and overwritten by the next start(), so
    // one stage has to be finished before another begins.
    turn_ = WithTurnCitations(ctx, citations_);
    return std::async(std::launch::async, [this, q, lines] {
      AIService::SearchFlags flags;
      StatusCallback status;
      if (lines) status = [this, lines](const std::string& l) {
        std::lock_guard lk(mu_);
        lines->push_back(l);
      };
      auto r = engine_->searchKnowledgeBaseWithTimeout(turn_, q, status, flags);
      // Written on the stage's thread; read reason_ only after the future has been waited for.
      reason_ = flags.health_reason;
      return r;
    });
  }
  // Suits only answers without a delay: nothing advances the clock while this blocks.
  AIService::KBStage now(const std::string& q) { return start(q).get(); }
  double confidence() { return citations_->Snapshot().second; }

  ManualClock clock_;
  Executor executor_{8, 64};
  pelora::testing::FakePluginHost hooks_;
  std::shared_ptr<pelora::testing::LoopbackPluginHost> host_;
  std::unique_ptr<AIService> engine_;
  std::shared_ptr<TurnCitations> citations_ = std::make_shared<TurnCitations>();
  Context turn_ = Context::Background();
  std::mutex mu_;
  std::string reason_;
};

// The mean score is (0.9 + 0.85 + 0.8) / 3 = 0.85, the confidence expected when all three are
// kept.
const std::vector<KBChunk> kThree = {{0.9, "/d/报销制度.docx", "报销制度", "报销需在30天内提交。"},
                                     {0.85, "/d/差旅规定.pdf", "差旅规定", "差旅报销标准。"},
                                     {0.8, "/d/财务手册.docx", "财务手册", "报销流程说明。"}};

TEST_F(KBStageTest, AnswerInTwoSecondsIsCachedNotAsync) {
  hooks_.Always("rag.search_all", Answer{kbReply(kThree), seconds(2)});
  auto fut = start("报销流程是什么");
  // Both waits come before the clock moves: the hook must have been called and the timers set, or
  // the advance would pass before they exist.
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  ASSERT_TRUE(clock_.WaitForTimers(3));  // the answer's delay, the soft and the hard deadline
  clock_.Advance(seconds(2));
  auto r = fut.get();
  EXPECT_EQ(r.state, 0);
  EXPECT_TRUE(r.text.starts_with("【参考素材｜自行判断取舍，无关内容直接忽略；不要向用户描述检索过程】\n[来源1] 《报销制度》\n路径：/d/报销制度.docx\n报销需在30天内提交。\n\n"));
  EXPECT_NE(r.text.find("[来源3] 《财务手册》"), std::string::npos);
  EXPECT_EQ(r.text.find("SPARSE"), std::string::npos);
  EXPECT_NEAR(confidence(), 0.85, 1e-9);
  // The same query again: from the cache, without the asynchronous line and without a hook call.
  ASSERT_TRUE(pelora::testing::Eventually([&] { return engine_->RagCache().Size() == 1; }));
  // Taken after the entry is in the cache, which may happen slightly later than the answer is
  // returned. The count must then stay the same through the second query.
  const int calls = hooks_.CallCount("rag.search_all");
  auto again = now("报销流程是什么");
  EXPECT_EQ(again.state, 0);
  EXPECT_EQ(again.text, r.text);
  EXPECT_EQ(hooks_.CallCount("rag.search_all"), calls);
}

TEST_F(KBStageTest, SoftDeadlineIsReportedOnce) {
  hooks_.Always("rag.search_all", Answer{kbReply(kThree), seconds(20)});
  std::vector<std::string> lines;
  auto fut = start("报销流程是什么", &lines);
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  ASSERT_TRUE(clock_.WaitForTimers(3));
  // Reaches the soft deadline while the answer, due at 20 seconds, is still outstanding.
  clock_.Advance(seconds(15));
  // The line is added by the stage's thread, so the test polls for it under the lock instead of
  // expecting it right after the advance.
  ASSERT_TRUE(pelora::testing::Eventually([&] {
    std::lock_guard lk(mu_);
    return lines.size() == 1;
  }));
  // 20 seconds in all, before the hard deadline of 30, so the search still ends with its normal
  // answer.
  clock_.Advance(seconds(5));
  auto r = fut.get();
  EXPECT_EQ(r.state, 0);
  std::lock_guard lk(mu_);
  EXPECT_EQ(lines, std::vector<std::string>{"⏳ 本地资料较多，正在深度检索中..."});
}

TEST_F(KBStageTest, LateAnswerIsServedAsAsyncNextTime) {
  hooks_.Always("rag.search_all", Answer{kbReply(kThree), seconds(40)});
  auto fut = start("报销流程是什么");
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  ASSERT_TRUE(clock_.WaitForTimers(3));
  clock_.Advance(seconds(15));
  // Now at 30 seconds, the hard deadline: the stage gives up with state 2 and no text while the
  // search itself goes on.
  clock_.Advance(seconds(15));
  auto r = fut.get();
  EXPECT_EQ(r.state, 2);
  EXPECT_TRUE(r.text.empty());
  // At 40 seconds the abandoned search answers and its result goes into the cache, marked as late.
  clock_.Advance(seconds(10));
  ASSERT_TRUE(pelora::testing::Eventually([&] { return engine_->RagCache().Size() == 1; }));
  // A later turn that already cited another file: the labels move to that turn's numbers.
  citations_ = std::make_shared<TurnCitations>();
  foundation::Reference earlier;
  earlier.SourceFile = "/d/早先.txt";
  // The earlier file takes number 1, so the cached labels 1, 2 and 3 must become 2, 3 and 4.
  citations_->Append({earlier}, 0);
  auto again = now("报销流程是什么");
  EXPECT_EQ(again.state, 0);
  EXPECT_TRUE(again.text.starts_with(
      "[RETRIEVAL_ASYNC] 以下结果来自上一轮检索的异步补入（非本轮实时结果），如与用户当前问题相关再使用；如需最新资料请重新检索。\n【参考素材"));
  EXPECT_NE(again.text.find("[来源2] 《报销制度》"), std::string::npos);
  EXPECT_NE(again.text.find("[来源4] 《财务手册》"), std::string::npos);
}

TEST_F(KBStageTest, CancelledTurnEndsTheWait) {
  hooks_.Always("rag.search_all", Answer{kbReply(kThree), seconds(40)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fut = start("报销流程是什么", nullptr, ctx);
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  ASSERT_TRUE(clock_.WaitForTimers(3));
  clock_.Advance(seconds(3));
  cancel();
  // At 3 seconds no deadline has passed, so the cancellation alone ended the wait, with the same
  // state as a hard deadline.
  EXPECT_EQ(fut.get().state, 2);
  clock_.Advance(seconds(40));  // let the task finish before the fixture goes
  ASSERT_TRUE(pelora::testing::Eventually([&] { return engine_->RagCache().Size() == 1; }));
}

TEST_F(KBStageTest, HealthReasons) {
  struct Case {
    std::function<void()> script;
    std::string reason;
  };
  std::string why;
  {
    // Constructed without a plugin manager, the first thing the check looks for.
    AIService bare(nullptr);
    EXPECT_FALSE(bare.isVectorPluginQuickAvailable(why));
    EXPECT_EQ(why, "插件管理器未初始化");
  }
  hooks_.Unregister("vector.health");
  EXPECT_FALSE(engine_->isVectorPluginQuickAvailable(why));
  EXPECT_EQ(why, "vector 插件未注册 vector.health Hook");
  const Case cases[] = {
      {[&] { hooks_.Always("vector.health", R"({"error":"rate limited"})"); }, "健康检查返回错误: rate limited"},
      {[&] { hooks_.Always("vector.health", "not json"); }, "健康检查响应解析失败: "},
      {[&] { hooks_.Always("vector.health", R"({"healthy":false})"); }, "插件未就绪（healthy=false，可能正在初始化或索引构建中）"},
      {[&] { hooks_.Always("vector.health", R"({"healthy":true})"); }, ""},
  };
  for (const Case& c : cases) {
    c.script();
    const bool ok = engine_->isVectorPluginQuickAvailable(why);
    EXPECT_EQ(ok, c.reason.empty());
    // A prefix is compared because the parser's own message follows the text for broken JSON. For
    // the healthy case the reason is empty, and the boolean above carries the check.
    EXPECT_TRUE(why.starts_with(c.reason)) << why;
  }
  // The last field makes the call hang until ReleaseHangs(), so only the check's own timer can end
  // it.
  hooks_.Always("vector.health", Answer{R"({"healthy":true})", {}, true});
  auto fut = std::async(std::launch::async, [&] {
    std::string r;
    engine_->isVectorPluginQuickAvailable(r);
    return r;
  });
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(5));
  EXPECT_EQ(fut.get(), "健康检查超时（5s 无响应）");
  // The check has given up, but its hook call is still hanging and must be released before the
  // stage is run.
  hooks_.ReleaseHangs();
  // Through the stage: state 3 and the reason handed back.
  hooks_.Always("vector.health", R"({"healthy":false})");
  hooks_.Always("rag.search_all", kbReply(kThree));
  // The search hook would answer, yet the stage stops at the failed health check.
  EXPECT_EQ(now("报销流程是什么").state, 3);
  EXPECT_EQ(reason_, "插件未就绪（healthy=false，可能正在初始化或索引构建中）");
  hooks_.Always("vector.health", R"({"healthy":true})");
  hooks_.Unregister("rag.search_all");
  // A healthy plugin without the search hook gives the same state 3.
  EXPECT_EQ(now("报销流程是什么").state, 3);
}

TEST_F(KBStageTest, GatesFloorAndCliff) {
  struct Case {
    std::string query;
    std::vector<double> scores;
    int state;
    size_t entries;
    double conf;
  };
  // State 4 means that nothing was relevant enough. In the third case 0.6 stays and 0.58 falls; in
  // the fourth even 0.62 goes, after the drop from 0.8. The confidence is the mean of the kept
  // scores: (0.95 + 0.6) / 2 = 0.775 and (0.9 + 0.8) / 2 = 0.85. Each query is different, so the
  // cache cannot answer for an earlier case.
  const Case cases[] = {
      {"报销流程在哪里看得到", {0.3}, 4, 0, 0},
      {"报销单", {0.5}, 4, 0, 0},  // passes the short gate 0.468, falls under the floor
      {"报销流程是什么", {0.95, 0.6, 0.58}, 0, 2, 0.775},
      {"报销流程是怎样", {0.9, 0.8, 0.62}, 0, 2, 0.85},
      {"报销和差旅", {0.7, 0.5, 0.3}, 0, 1, 0.7},
  };
  for (const Case& c : cases) {
    std::vector<KBChunk> chunks;
    for (size_t i = 0; i < c.scores.size(); ++i) {
      // Each chunk has its own file, so none are merged and the number of labels equals the number
      // of kept chunks.
      chunks.push_back({c.scores[i], "/d/报销" + std::to_string(i) + ".docx", "报销" + std::to_string(i), "内容"});
    }
    hooks_.Always("rag.search_all", kbReply(chunks));
    // A new container per case, so the confidence is not averaged with that of earlier cases.
    citations_ = std::make_shared<TurnCitations>();
    auto r = now(c.query);
    EXPECT_EQ(r.state, c.state) << c.query;
    size_t entries = 0;
    for (size_t p = r.text.find("[来源"); p != std::string::npos; p = r.text.find("[来源", p + 1)) ++entries;
    EXPECT_EQ(entries, c.entries) << c.query;
    EXPECT_NEAR(confidence(), c.conf, 1e-9) << c.query;
  }
  hooks_.Always("rag.search_all", R"({"code":500,"error":"boom"})");
  // An error reply from the search is state 1, distinct from state 4, where the search worked but
  // nothing passed.
  EXPECT_EQ(now("另一个问题").state, 1);
}

TEST_F(KBStageTest, PlaceholderChunkCarriesTheFilesPassagesAndSparseLine) {
  pelora::testing::TempDir tmp;
  const std::string file = (tmp / "制度.txt").string();
  // The file must really exist, because the stage reads it to find the passages for the
  // placeholder.
  pelora::testing::WriteFile(file, "第一章 总则\n\n第二章 报销流程：填单、审批、付款。");
  // The first chunk has just the file's name as content and no knowledge base id, so passages from
  // the file replace it; the second brings its own text. Both score 0 and are still kept.
  hooks_.Always("rag.search_all", kbReply({{0, file, "", "制度.txt", ""}, {0, file, "", "另一段", "kb"}}));
  auto r = now("报销流程");
  EXPECT_EQ(r.state, 0);
  // The line counts one file but two chunks, since both come from the same source.
  EXPECT_TRUE(r.text.starts_with("[SPARSE_LOCAL_MATCH] 本轮本地素材稀疏（来自 1 个文件、2 条片段，最高相关度 0.00）；"));
  // Only the paragraph that matches the query is quoted; the first chapter is left out. With an
  // empty title, the file name stands in.
  EXPECT_NE(r.text.find("[来源1] 《制度.txt》\n路径：" + file + "\n相关段落：\n第二章 报销流程：填单、审批、付款。\n\n"),
            std::string::npos);
  EXPECT_NE(r.text.find("[来源1] 《制度.txt》\n路径：" + file + "\n另一段\n\n"), std::string::npos);  // same file, same number
}

TEST(TurnCitationsTest, MergeNumbersAndRelabel) {
  TurnCitations t;
  auto ref = [](const char* f) {
    foundation::Reference r;
    r.SourceFile = f;
    return r;
  };
  EXPECT_EQ(t.Append({ref("/a"), ref("/b"), ref("/c")}, 0.8), (std::vector<int>{1, 2, 3}));
  // " /B " is matched with /b after trimming both ends and ignoring case, so it keeps number 2 and
  // the new files get 4 and 5.
  EXPECT_EQ(t.Append({ref("/D"), ref(" /B "), ref("/e")}, 0.5), (std::vector<int>{4, 2, 5}));
  // The list has three numbers, so "[来源9]" has no counterpart and stays, as does the bare "[2]".
  EXPECT_EQ(remapSourceLabels("甲[来源1]乙[来源 2]丙[来源3][来源9][2]", {4, 2, 5}), "甲[来源4]乙[来源2]丙[来源5][来源9][2]");
  EXPECT_EQ(remapSourceLabels("[来源1]", {}), "[来源1]");
  auto [refs, conf] = t.Snapshot();
  EXPECT_EQ(refs.size(), 5u);
  EXPECT_EQ(refs[4].Index, 4);
  // (0.8 * 3 + 0.5 * 2) / 5 = 0.68; the repeated file adds no weight.
  EXPECT_NEAR(conf, (0.8 * 3 + 0.5 * 2) / 5, 1e-9);
}

}  // namespace
}  // namespace pelora::assistant
