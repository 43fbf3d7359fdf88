// The skill provider over the scripted plugin host's hooks: the 30 s list cache on a manual clock, the reply
// checks, and one list request for many concurrent callers.
#include "assistant/skill_provider.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "chat_tools_fixture.h"
#include "plugin/hook_manager.h"
#include "plugin/ports/hook_gateway.h"

namespace pelora::assistant {
namespace {

using Answer = pelora::testing::FakePluginHost::Answer;

constexpr char kList[] = "skills.skill_list";
constexpr char kContent[] = "skills.skill_content";
// Of the four entries only "a" and "b" are usable: "off" is disabled and the third ID is blank.
// The padded name " A " shows whether names are trimmed, and the key "extra" must be ignored.
constexpr char kTwoSkills[] =
    R"({"status":"ok","skills":[{"id":"a","name":" A ","description":"d","version":"1","enabled":true},)"
    R"({"id":"off","name":"Off","enabled":false},{"id":"  ","name":"Blank","enabled":true},)"
    R"({"id":"b","name":"B","description":"","version":"2","enabled":true,"extra":1}]})";

// The scripted host's hooks as the provider reaches them: the gateway's gated call is the scripted
// call without a deadline.
class ScriptedGateway final : public plugin::HookGateway {
 public:
  // Only a reference is kept, so the scripted host must outlive the gateway; the fixture's member
  // order sees to that.
  explicit ScriptedGateway(pelora::testing::FakePluginHost& hooks) : hooks_(hooks) {}
  std::string GetPluginIDForEvent(std::string_view event) const override {
    // An event without a hook gives "", the same answer the real manager gives for an event nobody
    // owns.
    return hooks_.HasHooks(event) ? plugin::ExtractPluginIDFromEvent(event) : "";
  }
  bool HasHooks(std::string_view event) override { return hooks_.HasHooks(event); }
  // The table is always empty, so a provider that looked for its hooks here would find none.
  std::map<std::string, std::vector<plugin::Hook>> ListHooks() const override { return {}; }
  std::string TriggerHook(std::string_view event, std::string_view body) override {
    // TriggerHook takes no context, so a caller's cancellation cannot arrive here; the provider
    // has to check it before calling.
    return hooks_.TriggerHookContext(Context::Background(), event, body);
  }

 private:
  pelora::testing::FakePluginHost& hooks_;
};

class SkillProviderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and each needs the ones above it: the clock, then the
  // host, the gateway and the provider. Host and provider share one clock, so Advance moves time
  // for both.
  SkillProviderTest() : hooks_(clock_) {}
  ManualClock clock_;
  pelora::testing::FakePluginHost hooks_;
  std::shared_ptr<ScriptedGateway> gateway_ = std::make_shared<ScriptedGateway>(hooks_);
  PluginSkillProvider provider_{gateway_, clock_};
  Context ctx_ = Context::Background();
};

TEST_F(SkillProviderTest, ListKeepsEnabledSkillsAndCachesThirtySeconds) {
  hooks_.Always(kList, kTwoSkills);
  auto first = provider_.List(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 2u);  // disabled and blank ids dropped
  EXPECT_EQ((*first)[0].ID, "a");
  EXPECT_EQ((*first)[0].Name, " A ");  // copied untrimmed
  EXPECT_EQ((*first)[1].Version, "2");
  // The list is now 10 s old, so this call is answered from the cache and the count stays at 1.
  clock_.Advance(seconds(10));
  ASSERT_TRUE(provider_.List(ctx_));
  EXPECT_EQ(hooks_.CallCount(kList), 1);
  // 10 + 20 puts the age at exactly 30 s and a second request goes out, so a list is fresh only
  // while its age is below 30 s.
  clock_.Advance(seconds(20));  // 30 s after the fetch
  ASSERT_TRUE(provider_.List(ctx_));
  EXPECT_EQ(hooks_.CallCount(kList), 2);
  EXPECT_EQ(hooks_.Calls(kList).front(), "{}");
}

TEST_F(SkillProviderTest, ListFailures) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // A blank reply counts as no response. An error status is recognised in capitals too and has a
  // default text when no message comes with it. In the last reply, which has no status, "error"
  // wins over "message".
  const Case cases[] = {
      {"", "插件无响应"},
      {"  \n", "插件无响应"},
      {R"({"status":"ERROR"})", "技能插件返回错误"},
      {R"({"status":"error","message":"磁盘满"})", "磁盘满"},
      {R"({"code":403,"message":"denied","error":"permission denied","event":"skills.skill_list"})", "permission denied"},
  };
  // The provider and the time stay the same for all cases, so each reply can only show its own
  // error if a failure is not cached.
  for (const Case& c : cases) {
    hooks_.Always(kList, c.reply);
    auto got = provider_.List(ctx_);
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().Text(), c.error) << c.reply;
  }
  // Only the start is compared, because the rest of the text comes from the JSON parser.
  hooks_.Always(kList, "not json");
  auto bad = provider_.List(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("解析技能清单失败: ")) << bad.error().Text();
}

TEST_F(SkillProviderTest, NotInstalledKeepsTheCacheAndStaleListIsNotServed) {
  hooks_.Always(kList, kTwoSkills);
  ASSERT_TRUE(provider_.List(ctx_));
  // With the hook gone, whatever still succeeds can only come from the cache: at 5 s the list is
  // served.
  hooks_.Unregister(kList);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(provider_.List(ctx_));  // still fresh
  // 5 + 30 makes the list 35 s old. An expired list must give the error and not the old skills.
  clock_.Advance(seconds(30));
  auto gone = provider_.List(ctx_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "技能管理插件未安装或未启动");
  // Scripting the event again brings the hook back. This reply has no status and its skill has no
  // name, and both are accepted.
  hooks_.Always(kList, R"({"skills":[{"id":"c","enabled":true}]})");
  // The clock has not moved since the failure, so the provider asks again at once instead of
  // remembering the error.
  auto back = provider_.List(ctx_);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].ID, "c");
  // This test never scripts the content event, so Load fails even though the list hook is back:
  // each event is checked for itself.
  auto load = provider_.Load(ctx_, "a");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(), "技能管理插件未安装或未启动");
}

TEST_F(SkillProviderTest, Load) {
  // The bodies are compared as exact text, so a request with an untrimmed ID or other spacing
  // would fall through to the error reply.
  hooks_.SetHook(kContent, [](const std::string& body) {
    if (body == R"({"id":"empty"})") return std::string(R"({"status":"ok","content":"  \n"})");
    if (body == R"({"id":"a"})") return std::string(R"({"status":"ok","id":"a","content":"  步骤一\n"})");
    return std::string(R"({"status":"error","message":"未找到"})");
  });
  auto a = provider_.Load(ctx_, "  a ");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "  步骤一\n");  // untrimmed
  // A blank content is refused even though the status is "ok", and the error names the skill.
  auto empty = provider_.Load(ctx_, "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "技能 empty 正文为空");
  auto missing = provider_.Load(ctx_, "zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "未找到");
  // The count is taken first to show that a blank ID is refused before the plugin is asked.
  const int before = hooks_.CallCount(kContent);
  auto blank = provider_.Load(ctx_, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "技能 ID 不能为空");
  EXPECT_EQ(hooks_.CallCount(kContent), before);
  // "a" was loaded above and the time is unchanged, yet the new reply is seen: contents are not
  // cached as the list is.
  hooks_.Always(kContent, "{oops");
  auto bad = provider_.Load(ctx_, "a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("解析技能正文失败: "));
}

TEST_F(SkillProviderTest, CancelledContextAnswersItsError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = provider_.List(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context canceled");
  // Nothing was cached yet, so a provider that checked the context only after its request would
  // show a call here.
  EXPECT_EQ(hooks_.TotalCalls(), 0);
}

TEST_F(SkillProviderTest, ConcurrentCallersShareOneListRequest) {
  // The true flag holds the answer back until ReleaseHangs, which gives the callers time to pile
  // up behind one request.
  hooks_.Always(kList, Answer{kTwoSkills, {}, true});
  std::vector<std::future<size_t>> callers;
  for (int i = 0; i < 8; ++i) {
    // launch::async forces a thread for each caller. The default policy may defer the work until
    // get(), and then nothing would be in flight to wait for.
    callers.push_back(std::async(std::launch::async, [&] {
      auto got = provider_.List(ctx_);
      // A failed caller returns 0, which the comparison with 2 below reports.
      return got ? got->size() : 0u;
    }));
  }
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  // A caller that starts only after this finds the list cached, because the manual clock stands
  // still. The count of 1 therefore holds for any scheduling of the eight threads.
  hooks_.ReleaseHangs();
  for (auto& f : callers) EXPECT_EQ(f.get(), 2u);
  EXPECT_EQ(hooks_.CallCount(kList), 1);
}

}  // namespace
}  // namespace pelora::assistant
