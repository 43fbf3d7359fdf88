// The plain chat path on a manual clock: the tool loop against a scripted "/chat/tools" endpoint of
// the "vector" plugin over loopback, the "vector.chat" fallback through the scripted hooks, and the
// breaker that stops calling the plugin after three failed fallbacks.
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "chat_tools_fixture.h"
#include "foundation/log/logger.h"
#include "foundation/model/permanent_error.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ChatReply;
using pelora::testing::StopReply;

// The order of the members matters. hooks_ takes clock_, and host_ takes hooks_ and the port and
// token of server_, so each must be declared after what it uses. engine_ comes last and is
// therefore destroyed first, while the clock, the host and the logger still exist.
class PlainChatTest : public ::testing::Test {
 protected:
  PlainChatTest() : hooks_(clock_) {
    AIServiceOptions o;
    o.tools.home = tmp_.str();
    o.retrieval.data_root = (tmp_ / "data").string();
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    engine_ = std::make_unique<AIService>(logger_, o, clock_);
    engine_->SetPluginManager(host_);
    engine_->DisableActionGate();
  }
  // Every call sends one user message without history, so what carries over between calls is the
  // state of the engine, such as the breaker.
  Result<AIService::ChatAnswer> chat(const std::string& q) { return engine_->Chat({{"user", q}}); }
  // The directory gives its files in no fixed order, so the joined text is good only for searching
  // single lines, not for checking their sequence.
  std::string logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += pelora::testing::ReadFile(e.path());
    return all;
  }
  bool logged(const std::string& line) { return logs().find(line) != std::string::npos; }
  // With every loop request answered by 500, each chat has to go on to the "vector.chat" fallback,
  // which is the part under test.
  void loopFails() { server_.Always([](const std::string&) { return ChatReply{500, "upstream down"}; }); }

  pelora::testing::TempDir tmp_;
  ManualClock clock_;
  pelora::testing::FakePluginHost hooks_;
  pelora::testing::ChatToolsServer server_;
  std::shared_ptr<pelora::testing::LoopbackPluginHost> host_ =
      std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, server_.port(), server_.token());
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<AIService> engine_;
};

TEST_F(PlainChatTest, BreakerOpensAfterThreeFailedFallbacksAndRecovers) {
  loopFails();
  hooks_.Always("vector.chat", R"({"error":"boom"})");
  // Each failed chat counts once. The third opens the breaker but still reports the plugin's own
  // error; the refusal text appears only from the next call on.
  for (int i = 1; i <= 3; ++i) {
    auto got = chat("你好");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "AI 助手暂不可用：plugin error: boom。（搜索功能不受影响）");
  }
  EXPECT_TRUE(logged("[AI] Plugin chat failure #2 (consecutive): error=plugin error: boom"));
  EXPECT_TRUE(logged("[AI] Plugin chat circuit breaker OPEN (failures=3/3, cooldown=30s), last error: plugin error: boom"));
  // The count is kept for comparison because the test does not fix how many requests one chat
  // makes to the loop.
  const size_t loop_calls = server_.Requests().size();

  // One second short of the 30-second cool-down, so the call must still be refused.
  clock_.Advance(seconds(29));
  auto refused = chat("你好");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "AI 助手暂不可用：插件 Chat 熔断器已开启。（搜索功能不受影响）");
  EXPECT_EQ(hooks_.CallCount("vector.chat"), 3) << "no hook while the breaker is open";
  EXPECT_EQ(server_.Requests().size(), loop_calls) << "nor the loop";
  EXPECT_TRUE(logged("[AI] Plugin chat circuit breaker is open, skipping plugin chat"));

  // After the cool-down one probe goes out; a failed probe opens the breaker again.
  clock_.Advance(seconds(1));
  ASSERT_FALSE(chat("你好"));
  EXPECT_TRUE(logged("[AI] Plugin chat circuit breaker cooldown ended, entering half-open probe state"));
  EXPECT_EQ(hooks_.CallCount("vector.chat"), 4);
  // The failed probe was enough to open the breaker again, without three new failures. The hook
  // count stays at 4, so this call never reached the plugin.
  EXPECT_EQ(chat("你好").error().Text(), "AI 助手暂不可用：插件 Chat 熔断器已开启。（搜索功能不受影响）");
  EXPECT_EQ(hooks_.CallCount("vector.chat"), 4);

  // The wait starts anew with the failed probe, so another full 30 seconds must pass.
  clock_.Advance(seconds(30));
  hooks_.Always("vector.chat", R"({"reply":"恢复了"})");
  auto ok = chat("你好");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->answer, "恢复了");
  // The four are the three failures that opened the breaker plus the failed probe.
  EXPECT_TRUE(logged("[AI] Half-open probe succeeded, plugin chat circuit breaker recovered (was: 4 failures)"));
  // The count starts again: two failures do not open it.
  hooks_.Always("vector.chat", R"({"error":"boom"})");
  ASSERT_FALSE(chat("你好"));
  ASSERT_FALSE(chat("你好"));
  // This third failure opens the breaker again, yet it still shows the plugin's error. Had the old
  // count survived the recovery, one of these calls would have been refused instead.
  EXPECT_EQ(chat("你好").error().Text(), "AI 助手暂不可用：plugin error: boom。（搜索功能不受影响）");
}

TEST_F(PlainChatTest, PermanentErrorsPassUnchangedAndLeaveTheBreaker) {
  loopFails();
  hooks_.Always("vector.chat", R"({"error":"账户余额不足，请充值","status":"permanent_error"})");
  // Four rounds are one more than the breaker allows. If permanent errors counted, the last one
  // would be refused with the breaker text and the hook would have been called only three times.
  for (int i = 0; i < 4; ++i) {
    auto got = chat("你好");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "API 账户余额不足，请充值后重试: 账户余额不足，请充值");
    EXPECT_TRUE(foundation::IsPermanentError(got.error()));
  }
  EXPECT_EQ(hooks_.CallCount("vector.chat"), 4) << "never counted against the breaker";
  EXPECT_TRUE(logged("AI Chat permanent error, skip fallback: API 账户余额不足"));
  // The wording of a permanent error decides which advice is put in front of it: a balance message
  // asks for a top-up, an authentication message asks to check the key.
  hooks_.Always("vector.chat", R"({"error":"认证失败: key","status":"permanent_error"})");
  EXPECT_EQ(chat("你好").error().Text(), "API 认证失败，请检查 API Key 是否正确: 认证失败: key");
  // The status field makes an error permanent, not its wording. Without it the same balance
  // message gets the general text. This failure and the empty reply after it stay below the three
  // that open the breaker.
  hooks_.Always("vector.chat", R"({"error":"余额不足"})");
  EXPECT_EQ(chat("你好").error().Text(), "AI 助手暂不可用：plugin error: 余额不足。（搜索功能不受影响）");
  hooks_.Always("vector.chat", R"({"reply":""})");
  EXPECT_EQ(chat("你好").error().Text(), "AI 助手暂不可用：plugin returned empty reply。（搜索功能不受影响）");
}

TEST_F(PlainChatTest, FallbackAnswerKeepsTheTurnsReferences) {
  // The stream is a temporary and closes at the end of the statement, so the content is in the
  // file before the loop reads it.
  std::ofstream((tmp_ / "a.txt").string()) << "甲文件内容";
  std::ofstream((tmp_ / "b.txt").string()) << "乙文件内容";
  // The loop reads two files, then the endpoint fails.
  server_.Then(pelora::testing::CallsReply(
      {pelora::testing::Call("c1", "read_file", nlohmann::json{{"file_path", (tmp_ / "a.txt").string()}}.dump()),
       pelora::testing::Call("c2", "read_file", nlohmann::json{{"file_path", (tmp_ / "b.txt").string()}}.dump())}));
  // The failure comes only after both files were read, so the sources gathered by then must
  // outlive the loop that found them.
  server_.Then(ChatReply{502, "bad gateway"});
  hooks_.Always("vector.chat", R"({"reply":"乙文件说明了一切[来源2][来源9]。"})");
  auto got = chat("乙文件说了什么");
  ASSERT_TRUE(got) << got.error().Text();
  // The answer cites source 2, which is b.txt, and source 9, which does not exist. The unknown
  // marker is removed, a.txt is dropped because nothing cites it, and b.txt moves up to marker 1.
  // Markers count from 1, while Index counts from 0.
  EXPECT_EQ(got->answer, "乙文件说明了一切[来源1]。");
  ASSERT_EQ(got->refs.size(), 1u);
  EXPECT_EQ(got->refs[0].SourceFile, (tmp_ / "b.txt").string());
  EXPECT_EQ(got->refs[0].Index, 0);
  EXPECT_TRUE(logged("[AI] HTTP chat via plugin failed, trying RPC fallback: "));
  // The fallback's prompt holds the rules and the retrieval's material.
  const auto calls = hooks_.Calls("vector.chat");
  ASSERT_EQ(calls.size(), 1u);
  const auto body = nlohmann::json::parse(calls[0]);
  EXPECT_EQ(body["message"], "乙文件说了什么");
  const std::string system = body["system"];
  EXPECT_TRUE(system.starts_with("你是墨渊阁AI助手，帮助用户管理和检索文件。\n\n## 工具能力边界（最高优先级）\n"));
  EXPECT_NE(system.find("\n\n工具使用说明：\n"), std::string::npos);
  EXPECT_NE(system.find("\n\n## 参考素材融合规则（最高优先级）\n"), std::string::npos);
  EXPECT_NE(system.find("\n\n## 检索降级信号的应答规则（最高优先级）\n"), std::string::npos);
  EXPECT_NE(system.find("\n\n## 检索结果\n"), std::string::npos);

  // A clean loop answer goes out as it is.
  server_.Then(StopReply("直接回答"));
  // The hook would still answer with the text about b.txt, so this reply shows that the fallback
  // was not asked. The references of the previous turn must not appear either.
  auto direct = chat("你好");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->answer, "直接回答");
  EXPECT_TRUE(direct->refs.empty());
}

TEST_F(PlainChatTest, AQuestionWhoseBytesAreNotUtf8ReachesTheFallbackAsText) {
  loopFails();
  hooks_.Always("vector.chat", R"({"reply":"好"})");
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on such input by default, so
  // it must be replaced before or while the message is written. The "<" is no hex digit and so
  // ends the escape.
  auto got = chat("报告\xff<b>.txt 说了什么");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->answer, "好");
  const auto calls = hooks_.Calls("vector.chat");
  ASSERT_EQ(calls.size(), 1u);
  // Written as every other message to a plugin: the byte as U+FFFD, "<" and ">" escaped.
  EXPECT_NE(calls[0].find("\\u003cb\\u003e"), std::string::npos) << calls[0];
  EXPECT_EQ(nlohmann::json::parse(calls[0])["message"], "报告\uFFFD<b>.txt 说了什么");
}

TEST_F(PlainChatTest, NoFallbackWithoutFunctionCallingOrPlugin) {
  server_.Always([](const std::string&) { return ChatReply{400, "Function call is not supported for this model"}; });
  // The hook has an answer ready, so if the fallback were tried, chat would succeed and the test
  // would fail.
  hooks_.Always("vector.chat", R"({"reply":"不该用到"})");
  auto got = chat("你好");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kFCUnsupportedAnswer);
  EXPECT_EQ(hooks_.CallCount("vector.chat"), 0);
  EXPECT_TRUE(logged("[AI] Model does not support Function Calling, skipping all fallbacks"));

  EXPECT_EQ(engine_->Chat({}).error().Text(), "对话消息不能为空");
  EXPECT_EQ(engine_->Chat({{"user", " "}}).error().Text(), "发送内容不能为空，请输入要询问的问题");
  // Neither a logger nor a plugin manager is set, and the service must still answer with an error
  // text.
  AIService bare(nullptr);
  EXPECT_EQ(bare.Chat({{"user", "你好"}}).error().Text(), "AI 助手暂不可用：墨渊阁插件未响应。（搜索功能不受影响）");
  // This replaces the 400 reply from above. With that reply still in place, the chat would end at
  // the function-calling message and never look for the fallback.
  loopFails();
  pelora::testing::FakePluginHost no_hooks;
  engine_->SetPluginManager(std::make_shared<pelora::testing::LoopbackPluginHost>(no_hooks, server_.port(), server_.token()));
  EXPECT_EQ(chat("你好").error().Text(), "AI 助手暂不可用：vector plugin LLM not available。（搜索功能不受影响）");
}

TEST_F(PlainChatTest, HungFallbackTimesOutAfterTwoMinutes) {
  loopFails();
  hooks_.Then("vector.chat", pelora::testing::FakePluginHost::Answer{R"({"reply":"迟到"})", {}, true});
  // chat blocks until the clock moves, so it runs on a second thread while this one drives the
  // clock.
  auto pending = std::async(std::launch::async, [&] { return chat("你好"); });
  // The clock may move only once the hook call is waiting. If it moved earlier, the two minutes
  // would be counted from the later time and pending.get() would never return.
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  clock_.Advance(seconds(120));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "AI 助手暂不可用：plugin chat timeout after 2m0s。（搜索功能不受影响）");
  EXPECT_TRUE(logged("插件聊天超时（2m0s），正在切换备用通道"));
  // The hook call is still held back after chat has given up on it, so it is let go before the
  // fixture is torn down.
  hooks_.ReleaseHangs();
}

}  // namespace
}  // namespace pelora::assistant
