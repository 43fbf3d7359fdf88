// One chat turn over a scripted tool loop: the checks before it starts, the two attempts and their
// errors, the paced answer on a manual clock, the architecture repair and the final references.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "chat_tools_fixture.h"
#include "foundation/audit/audit_log.h"
#include "foundation/model/permanent_error.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

using foundation::ChatMessage;
using foundation::Reference;

std::vector<ChatMessage> ask(const std::string& q) { return {{"user", q}}; }

Reference refTo(const std::string& file) {
  Reference r;
  r.SourceFile = file;
  return r;
}

// Records what a turn hands out.
struct Recorder {
  // The answer and status callbacks can run on a thread the test started with std::async, so each
  // of them and text() takes this lock. The callbacks capture this, so a Recorder has to outlive
  // the turn it was passed to.
  std::mutex mu;
  std::vector<std::string> pieces;
  std::vector<std::string> statuses;
  std::vector<std::string> steps;
  AnswerCallback answer() {
    return [this](const std::string& p) {
      std::lock_guard lk(mu);
      pieces.push_back(p);
    };
  }
  StatusCallback status() {
    return [this](const std::string& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
    };
  }
  StructuredStatusCallback structured() {
    return [this](const foundation::FCStatusEvent& e) {
      std::lock_guard lk(mu);
      steps.push_back(e.Step);
    };
  }
  std::string text() {
    std::lock_guard lk(mu);
    // In front of :: the lookup considers namespaces and types but no functions, so text::Join
    // reaches the namespace although the member function has the same name.
    return text::Join(pieces, "");
  }
};

// Runs whole turns of a real AIService whose tool loop is replaced by script() and whose time is a
// manual clock. Members are destroyed in reverse order of declaration, so engine_ goes before the
// plugin host, the clock and the temporary directory it was given.
class ChatTurnTest : public ::testing::Test {
 protected:
  ChatTurnTest() : hooks_(clock_) {
    AIServiceOptions o;
    o.tools.home = tmp_.str();
    o.retrieval.data_root = (tmp_ / "data").string();
    // With a pause above zero the paced answer would wait on clock_, and most tests here never
    // advance it.
    o.turn.pacing.pause = Duration::zero();
    engine_ = std::make_unique<AIService>(nullptr, o, clock_);
    engine_->SetPluginManager(host_);
  }
  // Each loop call answers from `script` in order (the last one repeats).
  void script(std::vector<std::function<Result<std::string>(const Context&, const std::vector<ChatMessage>&)>> steps) {
    // The shared pointer keeps the steps alive after script() returns, and copies of the loop
    // function go on using the same steps.
    auto shared = std::make_shared<decltype(steps)>(std::move(steps));
    engine_->SetToolLoop([this, shared](const Context& ctx, const std::vector<ChatMessage>& m, const StatusCallback& s,
                                        const StructuredStatusCallback&) -> Result<std::string> {
      // Atomic because twenty turns may call the loop at once. The count picks the step: with two
      // steps, calls 0, 1 and 2 get steps 0, 1 and 1. A script needs at least one step, since
      // size() - 1 wraps around for an empty one. script() does not reset the count.
      const int n = calls_++;
      if (s) s("🔧 正在执行：search_files");
      return (*shared)[std::min<size_t>(static_cast<size_t>(n), shared->size() - 1)](ctx, m);
    });
  }
  // Blocks until the turn has ended, so a test that must move the clock or cancel in the middle
  // runs this on another thread.
  Result<TurnOutcome> run(const std::vector<ChatMessage>& m, Recorder& r, const Context& ctx = Context::Background()) {
    return engine_->ChatStream(ctx, m, r.answer(), r.status(), r.structured());
  }

  pelora::testing::TempDir tmp_;
  ManualClock clock_;
  pelora::testing::FakePluginHost hooks_;
  std::shared_ptr<pelora::testing::LoopbackPluginHost> host_ =
      std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, 1, "t");
  std::unique_ptr<AIService> engine_;
  std::atomic<int> calls_{0};
};

// The text is captured by value and copied out on each call, so the step can answer repeatedly.
auto answerWith(std::string text) {
  return [text](const Context&, const std::vector<ChatMessage>&) -> Result<std::string> { return text; };
}
auto failWith(Error e) {
  return [e](const Context&, const std::vector<ChatMessage>&) -> Result<std::string> { return Fail(e); };
}

TEST_F(ChatTurnTest, ChecksBeforeTheStart) {
  script({answerWith("答")});
  Recorder r;
  struct Case {
    std::vector<ChatMessage> messages;
    std::string error;
  };
  // In the second case an earlier message has text and the last one is blank, so it is the last
  // message that has to hold a question; " \n" counts as empty.
  for (const Case& c : {Case{{}, "对话消息不能为空"}, Case{{{"user", "问"}, {"user", " \n"}}, "发送内容不能为空，请输入要询问的问题"}}) {
    auto got = run(c.messages, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before run() is entered, so the turn has to notice it before its first status or
  // loop call.
  cancel();
  auto cancelled = run(ask("问"), r, ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
  // Covers the three refused turns above together: none of them reached the loop, and none sent a
  // status to the shared recorder.
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_TRUE(r.statuses.empty());

  engine_->SetPluginManager(nullptr);
  auto bare = run(ask("问"), r);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "AI 助手暂不可用：墨渊阁插件未响应。（搜索功能不受影响）");
}

TEST_F(ChatTurnTest, AnswerStatusesAndFinalReferences) {
  script({[](const Context& ctx, const std::vector<ChatMessage>&) -> Result<std::string> {
    // Registers three references through the turn's context, as a tool would; they get the numbers
    // 1 to 3 that the answer's labels refer to.
    turnCitationsFrom(ctx)->Append({refTo("/a"), refTo("/b"), refTo("/c")}, 0.7);
    return std::string("结论见[来源2]与[来源 3]，[来源9]不存在。");
  }});
  Recorder r;
  auto got = run(ask("报销流程"), r);
  ASSERT_TRUE(got) << got.error().Text();
  // The blank inside "[来源 3]" is dropped, and "[来源9]" is removed because there are only three
  // references.
  EXPECT_EQ(r.text(), "结论见[来源2]与[来源3]，不存在。");
  ASSERT_EQ(got->refs.size(), 2u);
  EXPECT_EQ(got->refs[0].SourceFile, "/b");
  EXPECT_EQ(got->refs[0].Index, 0);
  // The text keeps its labels 2 and 3 while the kept references are renumbered from 0, so the
  // remap translates between them: old index 0 (/a) is gone, 1 (/b) became 0 and 2 (/c) became 1.
  EXPECT_EQ(got->remap, (std::vector<int>{-1, 0, 1}));
  EXPECT_NEAR(got->confidence, 0.7, 1e-9);
  // The order matters: the loop's own status must arrive between the turn's opening line and the
  // line sent before the answer.
  EXPECT_EQ(r.statuses, (std::vector<std::string>{"🧠 正在理解你的问题...", "🔧 正在执行：search_files", "📝 正在生成回答..."}));
  EXPECT_EQ(r.steps, std::vector<std::string>{"generating"});
}

TEST_F(ChatTurnTest, NoFunctionCallingEndsAfterOneLoopCall) {
  script({failWith(Error::Tagged(kFCUnsupportedKind, 0, Error::New("chat/tools http status 500: 20037")))});
  Recorder r;
  auto got = run(ask("问"), r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kFCUnsupportedAnswer);
  // The tagged kind ends the turn at once, whereas the untagged errors in the next test lead to a
  // second attempt.
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_TRUE(r.pieces.empty());
}

TEST_F(ChatTurnTest, SecondAttemptAndItsErrors) {
  {
    script({failWith(Error::New("HTTP chat/tools call failed: connection refused")), answerWith("第二次的回答")});
    Recorder r;
    auto got = run(ask("问"), r);
    ASSERT_TRUE(got) << got.error().Text();
    // The recorder holds the second answer alone; nothing of the failed first attempt reaches the
    // user.
    EXPECT_EQ(r.text(), "第二次的回答");
    EXPECT_EQ(calls_.load(), 2);
  }
  {
    // The count stands at 2 after the block above. Without the reset, both calls would be given
    // the last step and the first failure would not be played.
    calls_ = 0;
    script({failWith(Error::New("x")), failWith(foundation::ErrAuthenticationFailed)});
    Recorder r;
    auto got = run(ask("问"), r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "API 认证失败，请检查 API Key 是否正确");
    // The error is not wrapped in the general "暂不可用" sentence, and it can still be recognised as
    // permanent by its kind, not just by its text.
    EXPECT_TRUE(foundation::IsPermanentError(got.error()));
  }
  {
    script({failWith(Error::New("x")), failWith(Error::New("chat/tools error: 上游 502"))});
    Recorder r;
    auto got = run(ask("问"), r);
    ASSERT_FALSE(got);
    // Any other error of the second attempt is placed in the general sentence as its reason.
    EXPECT_EQ(got.error().Text(), "AI 助手暂不可用：chat/tools error: 上游 502。（搜索功能不受影响）");
  }
}

TEST_F(ChatTurnTest, SecondAttemptPastItsDeadline) {
  script({failWith(Error::New("x")), [](const Context& ctx, const std::vector<ChatMessage>&) -> Result<std::string> {
            ctx.Wait();  // a plugin that never answers
            return Fail(ctx.Err().error());
          }});
  Recorder r;
  // The turn blocks in its second attempt, so it runs on its own thread while this one moves the
  // clock.
  auto turn = std::async(std::launch::async, [&] { return run(ask("问"), r); });
  // The deadline's timer must be registered before the clock moves; otherwise it would be counted
  // from the later time and the steps of 119 and 1 seconds would not reach it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(119));
  // This wait is in real time and gives a turn that ended too early a chance to show it. One more
  // second on the manual clock makes 119 + 1 = 120, the 2m0s of the message.
  EXPECT_EQ(turn.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(seconds(1));
  auto got = turn.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "AI 助手暂不可用：plugin stream chat timeout after 2m0s。（搜索功能不受影响）");
}

TEST_F(ChatTurnTest, CancellingDuringTheSecondAttemptAnswersTheTurnsError) {
  // Set when the second attempt is running. Cancelling earlier could end the turn before that
  // attempt and exercise a different path. A promise can be set once, so the step must not run
  // twice.
  std::promise<void> entered;
  script({failWith(Error::New("x")), [&](const Context& ctx, const std::vector<ChatMessage>&) -> Result<std::string> {
            entered.set_value();
            ctx.Wait();
            return Fail(ctx.Err().error());
          }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Recorder r;
  // The init capture gives the thread its own copy of the context.
  auto turn = std::async(std::launch::async, [&, c = ctx] { return run(ask("问"), r, c); });
  entered.get_future().wait();
  cancel();
  auto got = turn.get();
  ASSERT_FALSE(got);
  // The caller's cancellation comes back bare, unlike the expired deadline above, which is wrapped
  // in the general sentence.
  EXPECT_EQ(got.error().Text(), "context canceled");
}

TEST(StreamBuffer, Pacing) {
  ManualClock clock;
  std::vector<std::string> pieces;
  StreamBuffer::Limits limits;
  limits.pause = Duration::zero();
  // Feeds one text through a fresh buffer and returns a copy of the pieces. Flush() is needed
  // because a remainder that is neither long enough nor ended by a sentence mark stays in the
  // buffer.
  auto paced = [&](const std::string& text) {
    pieces.clear();
    StreamBuffer b([&](const std::string& p) { pieces.push_back(p); }, Context::Background(), clock, limits);
    b.Write(text);
    b.Flush();
    return pieces;
  };
  EXPECT_EQ(paced(std::string(30, 'a')), std::vector<std::string>{std::string(30, 'a')});
  std::string zh;
  // Three bytes in UTF-8, so 100 characters are 300 bytes: 51 + 120 + 120 + 9. Fifty ASCII bytes
  // already make a first piece, as the last case shows; 16 characters have 48 bytes, 17 are the
  // first to reach 50, and no character is split.
  for (int i = 0; i < 100; ++i) zh += "字";
  const auto zh_pieces = paced(zh);
  ASSERT_EQ(zh_pieces.size(), 4u);
  EXPECT_EQ(zh_pieces[0].size(), 17u * 3);  // 51 bytes: the first piece
  EXPECT_EQ(zh_pieces[1].size(), 40u * 3);  // 120 bytes each after it
  EXPECT_EQ(zh_pieces[2].size(), 40u * 3);
  EXPECT_EQ(zh_pieces[3].size(), 3u * 3);  // the rest at the flush
  // After the first 50 bytes a sentence mark ends a piece however short it is, so "好。" goes out
  // alone. "！" counts as such a mark too.
  const auto marked = paced(std::string(50, 'a') + "好。后面" + "！");
  EXPECT_EQ(marked, (std::vector<std::string>{std::string(50, 'a'), "好。", "后面！"}));
}

TEST(StreamBuffer, CancellingStopsWithinOnePause) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> pieces;
  std::thread writer([&, c = ctx] {
    StreamBuffer b(
        [&](const std::string& p) {
          std::lock_guard lk(mu);
          pieces.push_back(p);
        },
        c, clock);
    b.Write(std::string(50, 'a') + "一。二。三。四。");
    b.Flush();
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the pause after the first piece
  clock.Advance(milliseconds(80));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the pause after "一。"
  // The clock is not moved again, so the writer can leave its pause only through the cancellation.
  // "二。" and what follows must then be dropped, even by the Flush() after Write().
  cancel();
  writer.join();
  // The writer has been joined, so reading without the lock is fine here.
  EXPECT_EQ(pieces, (std::vector<std::string>{std::string(50, 'a'), "一。"}));
}

// An architecture mode whose answers the test sets.
class ArchTools final : public ArchReplyTools {
 public:
  // While false, parsing fails on each attempt, which drives the turn through its retry to the
  // degraded reply.
  bool parse_ok = false;
  // Handed back by RefCheck as the corrections it made; a turn that has some writes an audit
  // record.
  std::vector<std::string> fixes;
  std::optional<archassist::Enrichment> BuildEnrichment(std::string_view) override {
    archassist::Enrichment e;
    e.Excerpts.push_back({"doc:docs/design.md", "docs/design.md", "设计", "插件架构……", 1, 0});
    return e;
  }
  Result<Parsed> ParseArchContextJSON(std::string_view answer) override {
    if (!parse_ok) return Fail("missing arch_context block");
    return Parsed{"{}", std::string(answer)};
  }
  // This suffix and the one in RenderInto differ, so the final text shows which path the answer
  // took.
  std::string DegradeReply(std::string_view answer) override { return std::string(answer) + "（降级）"; }
  std::string RenderInto(const Parsed& p) override { return p.marked + "[渲染]"; }
  RefCheckResult RefCheck(std::string_view answer, const std::vector<std::string>& ids) override {
    return {std::string(answer), ids, fixes};
  }
  std::vector<Reference> BuildArchReferences(const std::vector<archassist::DocExcerpt>& excerpts,
                                             const std::vector<std::string>&) override {
    std::vector<Reference> out;
    // These references come from the excerpts, not from what the tool loop cited, so a test can
    // tell the two sources apart by file name.
    for (const auto& e : excerpts) out.push_back(refTo(e.Path));
    return out;
  }
};

TEST_F(ChatTurnTest, ArchitectureAnswerBrokenTwiceIsDegraded) {
  auto arch = std::make_shared<ArchTools>();
  engine_->SetArchReplyTools(arch);
  std::vector<std::vector<ChatMessage>> asked;
  script({[&](const Context& ctx, const std::vector<ChatMessage>& m) -> Result<std::string> {
    asked.push_back(m);
    // References are added in the first call only. Finding /gathered at the end therefore proves
    // that the retry kept what the first attempt had collected.
    if (asked.size() == 1) {
      EXPECT_NE(TurnEnrichment(ctx), nullptr);
      turnCitationsFrom(ctx)->Append({refTo("/gathered")}, 0.5);
    }
    return std::string("架构回答[来源1]");
  }});
  Recorder r;
  auto got = run(ask("本项目的插件架构是怎样的？"), r);
  ASSERT_TRUE(got) << got.error().Text();
  // One answer with one suffix: the first broken answer was held back and not sent before the
  // retry.
  EXPECT_EQ(r.text(), "架构回答[来源1]（降级）");
  ASSERT_EQ(asked.size(), 2u);  // the one retry
  // The retry carries a single message, made of the original question followed by a hint that
  // quotes the parse error; the broken answer is not added as history.
  ASSERT_EQ(asked[1].size(), 1u);
  EXPECT_TRUE(asked[1][0].Content.starts_with("本项目的插件架构是怎样的？\n\n[系统提示] 你上一次回答中的 arch_context JSON 块不合法（missing arch_context block）"));
  ASSERT_EQ(got->refs.size(), 1u);
  EXPECT_EQ(got->refs[0].SourceFile, "/gathered");  // kept, no final selection
  EXPECT_FALSE(got->remap);
  // The audit log stays empty because the degraded path reported no reference fixes.
  EXPECT_TRUE(pelora::testing::ReadFile(foundation::LogPath((tmp_ / "data").string())).empty());
}

TEST_F(ChatTurnTest, ArchitectureFixesAreAudited) {
  auto arch = std::make_shared<ArchTools>();
  arch->parse_ok = true;
  // Longer than the 500 bytes the audit record keeps, so the size check below sees the cut.
  arch->fixes = {std::string(600, 'x')};
  engine_->SetArchReplyTools(arch);
  script({answerWith("架构回答")});
  Recorder r;
  auto got = run(ask("本项目的插件架构是怎样的？"), r);
  ASSERT_TRUE(got);
  EXPECT_EQ(r.text(), "架构回答[渲染]");
  ASSERT_EQ(got->refs.size(), 1u);
  EXPECT_EQ(got->refs[0].SourceFile, "docs/design.md");
  // The whole log is parsed as one JSON value, so this also expects a single record.
  auto line = json::Parse(text::TrimSpace(pelora::testing::ReadFile(foundation::LogPath((tmp_ / "data").string()))));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["category"], "arch_ctx");
  EXPECT_EQ((*line)["action"], "ref_fix");
  EXPECT_EQ((*line)["detail"].get<std::string>().size(), 500u);
}

TEST_F(ChatTurnTest, TwentyTurnsAtOnceShareNothing) {
  script({[](const Context& ctx, const std::vector<ChatMessage>& m) -> Result<std::string> {
    const std::string q = m.back().Content;
    turnCitationsFrom(ctx)->Append({refTo("/files/" + q)}, 0.5);
    // Invites other turns to run between adding the reference and answering, so that shared state
    // would show up as a wrong number or file.
    std::this_thread::yield();
    return "回答 " + q + " [来源1]";
  }});
  std::vector<std::future<std::pair<std::string, Result<TurnOutcome>>>> turns;
  for (int i = 0; i < 20; ++i) {
    turns.push_back(std::async(std::launch::async, [&, i] {
      // Each turn has its own recorder; a shared one would mix the answers.
      Recorder r;
      auto got = run(ask("q" + std::to_string(i)), r);
      return std::make_pair(r.text(), std::move(got));
    }));
  }
  for (int i = 0; i < 20; ++i) {
    auto [text, got] = turns[i].get();
    const std::string q = "q" + std::to_string(i);
    // Each turn starts its numbering at 1. With a common container later files would get higher
    // numbers, and the label and the file would no longer belong together.
    EXPECT_EQ(text, "回答 " + q + " [来源1]");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->refs.size(), 1u);
    EXPECT_EQ(got->refs[0].SourceFile, "/files/" + q);
  }
}

}  // namespace
}  // namespace pelora::assistant
