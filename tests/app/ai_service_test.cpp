// The bound assistant service over the real engine with a scripted tool loop and the recording
// window: the events of a turn in order, cancellation, faults, the reference push, the relayed
// answers and feedback.
#include "app/ai_service.h"
#include "app/bindings.h"

#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "foundation/feedback/ai_store.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "support/eventually.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

using nlohmann::json;
using foundation::ChatMessage;

// The plugin host is only asked whether it is there; the scripted loop stands for its chat calls.
class IdleHost final : public assistant::PluginHost {
 public:
  bool HasHooks(std::string_view) override { return false; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return ""; }
  // A turn that went past the scripted loop to the host would get this error instead of an answer.
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view) override {
    return Fail("unused");
  }
};

foundation::ChatRequest request(const std::string& q) {
  foundation::ChatRequest r;
  r.Messages = std::vector<ChatMessage>{{"user", q}};
  return r;
}

// Builds the engine on a temporary home and puts the bridge in front of it, with the recording
// shell as window. A test scripts the turn with loop(), starts it with ChatStream and then waits,
// since events arrive from other threads while the test body runs.
class AIBridgeTest : public ::testing::Test {
 protected:
  AIBridgeTest() {
    assistant::AIServiceOptions o;
    o.tools.home = tmp_.str();
    // No pause between paced pieces of output, so the tests do not wait for them.
    o.turn.pacing.pause = Duration::zero();
    engine_ = std::make_shared<assistant::AIService>(nullptr, o);
    engine_->SetPluginManager(std::make_shared<IdleHost>());
    AIServiceDeps deps;
    deps.engine = engine_;
    deps.window = [this] { return shell_; };
    deps.feedback = feedback_;
    // Stands for the file index: notes the paths of the latest question and answers those in
    // `indexed_`. It can run on a turn's thread, hence the lock. Tests fill `indexed_` without the
    // lock, so they must do it before starting a stream.
    deps.files_by_paths = [this](const std::vector<std::string>& paths) {
      std::lock_guard lk(mu_);
      asked_ = paths;
      std::vector<foundation::FileInfo> out;
      for (const auto& p : paths) {
        if (indexed_.contains(p)) {
          foundation::FileInfo f;
          f.Path = p;
          out.push_back(f);
        }
      }
      return out;
    };
    bridge_ = std::make_unique<AIService>(std::move(deps));
  }
  // The bridge has to go first. `mu_`, `asked_` and `indexed_` are declared after it and would
  // otherwise be destroyed before it, while its callbacks still reach them through `this`.
  ~AIBridgeTest() override { bridge_.reset(); }

  void loop(assistant::ToolLoop fn) { engine_->SetToolLoop(std::move(fn)); }
  // The names of the events of one stream, in order.
  std::vector<std::string> names(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      auto j = pelora::json::ParseKeepingBytes(e.arg_json);  // a page reads lone surrogates too
      // Events without a stream id, or with another one, are passed over, so several turns can
      // share one shell.
      if (j && j->is_object() && j->value("streamId", "") == id) out.push_back(e.name);
    }
    return out;
  }
  // Looks across all streams and gives a null value when no such event came, so a comparison fails
  // instead of reading past the end.
  json last(const std::string& name) {
    auto events = shell_->Events(name);
    return events.empty() ? json() : *pelora::json::Parse(events.back().arg_json);
  }
  // The closing event must be the last of its stream; anything sent after it makes this false
  // again and the waiting test fail.
  bool finished(const std::string& id) {
    auto n = names(id);
    return !n.empty() && (n.back() == "ai-stream-done" || n.back() == "ai-stream-error");
  }

  // Declaration order counts: `feedback_` builds its file path from `tmp_`, and the constructor
  // body uses the shell and the store, which are ready by then.
  pelora::testing::TempDir tmp_;
  std::shared_ptr<pelora::testing::RecordingShell> shell_ = std::make_shared<pelora::testing::RecordingShell>();
  std::shared_ptr<foundation::AIStore> feedback_ = foundation::AIStore::NewAIStore((tmp_ / "ai_feedback.json").string());
  std::shared_ptr<assistant::AIService> engine_;
  std::unique_ptr<AIService> bridge_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::set<std::string> indexed_;
};

TEST_F(AIBridgeTest, EventsOfOneTurnInOrder) {
  // The script reports one tool status, adds one reference to the turn's citations and answers
  // with a text that cites it.
  loop([](const Context& ctx, const std::vector<ChatMessage>&, const assistant::StatusCallback& s,
          const assistant::StructuredStatusCallback&) -> Result<std::string> {
    if (s) s("🔧 正在执行：read_file");
    assistant::turnCitationsFrom(ctx)->Append({foundation::Reference{0, "/h/a.txt", "A", "c1", "正文", 0.9, 1, 2}}, 0.9);
    return std::string(60, 'x') + "。结论[来源1]。";
  });
  indexed_ = {"/h/a.txt"};
  auto id = bridge_->ChatStream(request("问题"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("stream-"));
  ASSERT_TRUE(pelora::testing::Eventually([&] { return finished(*id); }));
  const auto got = names(*id);
  // One start, three statuses, one v2 status, at least one chunk and the end make seven. The
  // assertion also guards the fixed positions read below.
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(got[0], "ai-stream-start");
  EXPECT_EQ(got[1], "ai-stream-status");  // 🧠
  EXPECT_EQ(got[2], "ai-stream-status");  // the tool
  EXPECT_EQ(got[3], "ai-stream-status");  // 📝
  EXPECT_EQ(got[4], "ai-stream-status-v2");
  EXPECT_EQ(got.back(), "ai-stream-done");
  EXPECT_EQ(got[got.size() - 2], "ai-stream-chunk");
  const json done = last("ai-stream-done");
  EXPECT_EQ(done["references"], json::parse(R"([{"index":0,"source_file":"/h/a.txt","chunk_id":"c1","content":"正文","score":0.9,"line_start":1,"line_end":2}])"));
  // The one citation, 来源1, leads to the reference at index 0. An answer that cites nothing gives
  // null here, as a later test shows.
  EXPECT_EQ(done["referenceRemap"], json::array({0}));
  EXPECT_DOUBLE_EQ(done["confidence"].get<double>(), 0.9);
  const json v2 = last("ai-stream-status-v2");
  EXPECT_EQ(v2["step"], "generating");
  for (const char* k : {"message", "timestamp", "duration", "round", "tool_name"}) EXPECT_TRUE(v2.contains(k)) << k;
  // How the answer is cut into chunks is left open; joined in order, they must give it back whole.
  std::string text;
  for (const auto& e : shell_->Events("ai-stream-chunk")) text += json::parse(e.arg_json)["content"].get<std::string>();
  EXPECT_EQ(text, std::string(60, 'x') + "。结论[来源1]。");
  // The push is waited for separately, as nothing here promises that it precedes the closing
  // event.
  ASSERT_TRUE(pelora::testing::Eventually([&] { return !shell_->Events("search:results-augment").empty(); }));
  const json aug = last("search:results-augment");
  EXPECT_EQ(aug["query"], "问题");
  EXPECT_EQ(aug["source"], "ai_ref");
  EXPECT_EQ(aug["files"].size(), 1u);
}

// A cited file whose name is not UTF-8 reaches the page in the form the page sends back, so the
// reference and the pushed result open the real file.
TEST_F(AIBridgeTest, CitedPathsKeepTheirBytesInEvents) {
  // FE and E9 are not valid UTF-8 here. A hex escape takes in every hex digit after it, so these
  // work because `/`, `s` and `.` follow; a letter from a to f would need a split literal.
  const std::string path = "/h/sub\xFE/r\xE9sum\xE9.txt";
  loop([&](const Context& ctx, const std::vector<ChatMessage>&, const assistant::StatusCallback&,
           const assistant::StructuredStatusCallback&) -> Result<std::string> {
    assistant::turnCitationsFrom(ctx)->Append({foundation::Reference{0, path, "A", "c1", "正文", 0.9, 1, 2}}, 0.9);
    return std::string(60, 'x') + "。结论[来源1]。";
  });
  indexed_ = {path};
  auto id = bridge_->ChatStream(request("问题"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(pelora::testing::Eventually([&] { return finished(*id); }));
  ASSERT_TRUE(pelora::testing::Eventually([&] { return !shell_->Events("search:results-augment").empty(); }));
  const std::string done = shell_->Events("ai-stream-done").back().arg_json;
  EXPECT_NE(done.find(R"("source_file":"/h/sub\udcfe/r\udce9sum\udce9.txt")"), std::string::npos) << done;
  auto back = pelora::json::ParseKeepingBytes(done);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["references"][0]["source_file"], path);
  auto aug = pelora::json::ParseKeepingBytes(shell_->Events("search:results-augment").back().arg_json);
  ASSERT_TRUE(aug);
  ASSERT_EQ((*aug)["files"].size(), 1u);
  EXPECT_EQ((*aug)["files"][0]["path"], path);
}

TEST_F(AIBridgeTest, ErrorsAndFaults) {
  foundation::ChatRequest empty;
  // A request without messages still gets a stream id; the refusal arrives as an event, and no
  // loop has been set for it.
  auto id = bridge_->ChatStream(empty);
  ASSERT_TRUE(pelora::testing::Eventually([&] { return finished(*id); }));
  EXPECT_EQ(names(*id), (std::vector<std::string>{"ai-stream-start", "ai-stream-error"}));
  EXPECT_EQ(last("ai-stream-error")["error"], "对话消息不能为空");

  // An exception thrown in the loop must end as an error event carrying its text, and the turn
  // must still leave the running count.
  loop([](const Context&, const std::vector<ChatMessage>&, const assistant::StatusCallback&,
          const assistant::StructuredStatusCallback&) -> Result<std::string> { throw std::runtime_error("boom"); });
  auto faulty = bridge_->ChatStream(request("问"));
  ASSERT_TRUE(pelora::testing::Eventually([&] { return finished(*faulty); }));
  EXPECT_EQ(last("ai-stream-error")["error"], "AI 处理异常: boom");
  EXPECT_TRUE(pelora::testing::Eventually([&] { return bridge_->Running() == 0; }));
}

TEST_F(AIBridgeTest, CancelledTurnSendsNothingMore) {
  std::promise<void> entered;
  loop([&](const Context& ctx, const std::vector<ChatMessage>&, const assistant::StatusCallback&,
           const assistant::StructuredStatusCallback&) -> Result<std::string> {
    // Tells the test that the turn is inside the loop, so the events sent before it are already
    // recorded when `before` is taken. The loop then blocks until the cancel and returns an answer
    // that nobody may see.
    entered.set_value();
    ctx.Wait();
    return std::string("太晚的回答");
  });
  auto id = bridge_->ChatStream(request("问"));
  entered.get_future().wait();
  const size_t before = names(*id).size();
  ASSERT_TRUE(bridge_->CancelChatStream(*id));
  ASSERT_TRUE(bridge_->CancelChatStream(*id));  // twice: nothing
  // Ids that match no turn, the empty one included, are accepted without an error.
  ASSERT_TRUE(bridge_->CancelChatStream("stream-1"));
  ASSERT_TRUE(bridge_->CancelChatStream(""));
  // finished() cannot serve here, as a cancelled turn sends no closing event. Counting waits for
  // the turn to end so that a late event would show up.
  ASSERT_TRUE(pelora::testing::Eventually([&] { return bridge_->Running() == 0; }));
  EXPECT_EQ(names(*id).size(), before);
  EXPECT_TRUE(shell_->Events("ai-stream-chunk").empty());
}

TEST_F(AIBridgeTest, ReferencePushAsksTenPathsAndNeedsIndexedFiles) {
  loop([](const Context& ctx, const std::vector<ChatMessage>&, const assistant::StatusCallback&,
          const assistant::StructuredStatusCallback&) -> Result<std::string> {
    std::vector<foundation::Reference> refs;
    // Twelve references against a limit of ten: the lookup is asked for ten paths, while the
    // closing event still lists all twelve.
    for (int i = 0; i < 12; ++i) refs.push_back(foundation::Reference{0, "/f/" + std::to_string(i), "", "", "", 0, 0, 0});
    assistant::turnCitationsFrom(ctx)->Append(refs, 0.5);
    return std::string("没有标注的回答");
  });
  auto id = bridge_->ChatStream(request("问"));
  ASSERT_TRUE(pelora::testing::Eventually([&] { return finished(*id); }));
  // The check for a missing push comes after the turn has ended; made earlier, it could pass
  // before a push had its chance.
  ASSERT_TRUE(pelora::testing::Eventually([&] { return bridge_->Running() == 0; }));
  EXPECT_EQ(last("ai-stream-done")["referenceRemap"], json());  // nothing cited: null
  EXPECT_EQ(last("ai-stream-done")["references"].size(), 12u);
  std::lock_guard lk(mu_);
  EXPECT_EQ(asked_.size(), 10u);
  EXPECT_TRUE(shell_->Events("search:results-augment").empty());  // none indexed
}

TEST_F(AIBridgeTest, RelayedAnswersAndFeedback) {
  auto plan = bridge_->RespondActionPlan("plan-1-1", true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Text(), "动作确认已失效或不存在：plan-1-1");
  // The action is matched by exact case, so "Like" is refused and the count below comes from
  // "like" alone.
  auto upper = bridge_->RecordAnswerFeedback("Like");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "非法反馈动作: Like（仅支持 like/dislike）");
  ASSERT_TRUE(bridge_->RecordAnswerFeedback("like"));
  EXPECT_EQ(feedback_->Snapshot().Likes, 1);
  auto sink = bridge_->SinkWiki({});
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().Text(), "知识库沉淀服务未初始化");
  // With the engine as its one dependency the service still works, and feedback answers an error
  // for the absent store.
  AIServiceDeps bare;
  bare.engine = engine_;
  AIService without(std::move(bare));
  EXPECT_EQ(without.RecordAnswerFeedback("like").error().Text(), "AI 反馈存储未初始化");
}

TEST_F(AIBridgeTest, StreamIdsStrictlyIncreaseAndShutdownEndsTurns) {
  std::atomic<int> waiting{0};
  loop([&](const Context& ctx, const std::vector<ChatMessage>&, const assistant::StatusCallback&,
           const assistant::StructuredStatusCallback&) -> Result<std::string> {
    // Each turn blocks until its context ends, so the count reaches 20 only if all twenty run at
    // the same time.
    ++waiting;
    ctx.Wait();
    return Fail(ctx.Err().error());
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(*bridge_->ChatStream(request("问")));
  for (size_t i = 1; i < ids.size(); ++i) {
    // Skips the seven characters of "stream-" and compares numbers; ids made in quick succession
    // must still differ and rise.
    EXPECT_LT(std::stoll(ids[i - 1].substr(7)), std::stoll(ids[i].substr(7)));
  }
  ASSERT_TRUE(pelora::testing::Eventually([&] { return waiting.load() == 20; }));
  bridge_->Shutdown();
  // Checked without waiting: Shutdown has to return after the turns have ended. The scripted loop
  // also refers to the local `waiting`, which must outlive them.
  EXPECT_EQ(bridge_->Running(), 0u);
  EXPECT_TRUE(shell_->Events("ai-stream-error").empty());  // cancelled turns stay silent
}

TEST_F(AIBridgeTest, BoundMethods) {
  // The empty deleter leaves ownership with `bridge_`; a normal one would delete the service
  // twice. The bound methods must not be used after the fixture drops it.
  auto owned = std::shared_ptr<AIService>(bridge_.get(), [](AIService*) {});
  const BoundService bound = BindAIService(owned);
  EXPECT_EQ(bound.Name, "AIService");
  for (const char* m : {"ChatStream", "CancelChatStream", "RespondActionPlan", "RecordAnswerFeedback", "SinkWiki"}) {
    EXPECT_TRUE(bound.Methods.contains(m)) << m;
  }
  // Bound methods take a JSON array of arguments and answer JSON text, so a call with no result
  // gives "null".
  auto liked = bound.Methods.at("RecordAnswerFeedback")(R"(["dislike"])");
  ASSERT_TRUE(liked);
  EXPECT_EQ(*liked, "null");
  EXPECT_EQ(feedback_->Snapshot().Dislikes, 1);
  auto refused = bound.Methods.at("RespondActionPlan")(R"(["p", false])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "动作确认已失效或不存在：p");
  loop([](const Context&, const std::vector<ChatMessage>&, const assistant::StatusCallback&,
          const assistant::StructuredStatusCallback&) -> Result<std::string> { return std::string("好"); });
  auto id = bound.Methods.at("ChatStream")(R"([{"messages":[{"role":"user","content":"你好"}]}])");
  ASSERT_TRUE(id);
  // The id comes back as a JSON string with quotes and has to be parsed before it can match the
  // events.
  const std::string stream = json::parse(*id).get<std::string>();
  ASSERT_TRUE(pelora::testing::Eventually([&] { return finished(stream); }));
  EXPECT_EQ(names(stream).back(), "ai-stream-done");
}

}  // namespace
}  // namespace pelora::app
