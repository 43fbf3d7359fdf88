// The confirmation gate: plan descriptions, answers, time-out, and what the plan carries.
#include "assistant/action_gate.h"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

// A path resolver that changes nothing. The resolved path equals the written one, so the summaries
// in the table carry no "actual path" note.
std::string identity(std::string_view p) { return std::string(p); }

TEST(DescribePlannedAction, Cases) {
  pelora::testing::TempDir tmp;
  // This file is really on disk while the "fresh" one is not created, and that is the whole
  // difference between medium and high risk for create_file.
  const std::string existing = (tmp / "有.txt").string();
  std::ofstream(existing) << "x";
  const std::string fresh = (tmp / "新.txt").string();
  struct Case {
    std::string tool, args, summary, risk;
  };
  // Ten characters beyond the 60 that a summary quotes from unusable arguments, so the cut and its
  // "…" show.
  const std::string long_args(70, 'a');
  // Content is counted in characters, not bytes: the five Chinese characters take 15 bytes in
  // UTF-8 and are reported as 5. A path of blanks is handled like unreadable JSON, and unusable
  // arguments rate high, since the user cannot see what would be done.
  const Case cases[] = {
      {"create_file", R"({"file_path":")" + fresh + R"(","content":"五个汉字呀"})",
       "创建文件：" + fresh + "（内容 5 字符）", "medium"},
      {"create_file", R"({"file_path":")" + existing + R"(","content":""})",
       "创建文件：" + existing + "（内容 0 字符），⚠️ 同名文件已存在（覆盖风险）", "high"},
      {"create_file", "not json", "创建文件（参数异常，请拒绝并检查）：not json", "high"},
      {"create_file", R"({"file_path":"  "})", R"(创建文件（参数异常，请拒绝并检查）：{"file_path":"  "})", "high"},
      {"create_file", long_args, "创建文件（参数异常，请拒绝并检查）：" + std::string(60, 'a') + "…", "high"},
      {"delete_file", R"({"file_path":")" + existing + R"("})", "删除文件：" + existing, "high"},
      {"delete_file", "{oops", "删除文件（参数异常，请拒绝并检查）：{oops", "high"},
  };
  for (const Case& c : cases) {
    auto a = describePlannedAction("call-1", c.tool, c.args, identity);
    ASSERT_TRUE(a) << c.args;
    EXPECT_EQ(a->Summary, c.summary);
    EXPECT_EQ(a->Risk, c.risk) << c.args;
    // Shortening applies to the summary alone; the plan still carries the full arguments.
    EXPECT_EQ(a->Args, c.args);
    EXPECT_EQ(a->ToolCallID, "call-1");
  }
  // The searching and reading tools give no description at all.
  EXPECT_FALSE(describePlannedAction("c", "search_files", "{}", identity));
  EXPECT_FALSE(describePlannedAction("c", "read_file", "{}", identity));
}

TEST(DescribePlannedAction, ShowsTheActualPathTheExecutorUses) {
  pelora::testing::TempDir tmp;
  // The file is written through a link, so the path the model gives and the path that is touched
  // differ. The summary has to show both, and the existing file behind the link raises the risk to
  // high.
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  std::ofstream((tmp / "real" / "a.txt").string()) << "x";
  const std::string written = (tmp / "link" / "a.txt").string();
  auto a = describePlannedAction("c", "create_file", R"({"file_path":")" + written + R"(","content":"x"})",
                                 ResolveToolPath);
  ASSERT_TRUE(a);
  // The expected path is canonicalised too, because the temporary folder may itself lie behind a
  // link.
  const std::string actual = std::filesystem::weakly_canonical(tmp / "real" / "a.txt").string();
  EXPECT_EQ(a->Summary, "创建文件：" + written + "（内容 1 字符）（实际路径：" + actual + "），⚠️ 同名文件已存在（覆盖风险）");
  EXPECT_EQ(a->Risk, "high");
  // A path relative to home resolves below the home folder.
  EXPECT_EQ(ResolveToolPath("~/x/../y.txt"), std::filesystem::weakly_canonical(std::string(getenv("HOME")) + "/y.txt").string());
}

// The ID and the time limit are left unset here; the emitted plan has both, filled in by Request.
ActionPlan onePlan() {
  ActionPlan p;
  p.Query = "删掉旧文件";
  p.Actions.push_back({"c1", "delete_file", "删除文件：/tmp/x", "high", R"({"file_path":"/tmp/x"})"});
  return p;
}

TEST(ActionGate, AnswerFromInsideTheEmitterAndPlanJson) {
  ManualClock clock;
  ActionGate gate(seconds(180), clock);
  std::string emitted;
  gate.SetEmitter([&](const ActionPlan& p) {
    emitted = json::Dump(ToJson(p));
    // The answer arrives while the emitter is still running, before Request could begin to wait.
    // The plan must already be registered by then, and the gate must not hold a lock that Resolve
    // needs.
    EXPECT_TRUE(gate.Resolve(p.ID, true));
    EXPECT_TRUE(gate.Resolve(p.ID, false));  // a second answer is dropped, still "was waiting"
  });
  auto r = gate.Request(Context::Background(), onePlan());
  ASSERT_TRUE(r);
  // The first answer stands, although the second call also returned true.
  EXPECT_TRUE(*r);
  auto j = *json::Parse(emitted);
  EXPECT_TRUE(j["id"].get<std::string>().starts_with("plan-"));
  EXPECT_TRUE(j["id"].get<std::string>().ends_with("-1"));
  EXPECT_EQ(j["timeout_sec"], 180);
  EXPECT_EQ(j["query"], "删掉旧文件");
  EXPECT_EQ(j["actions"][0]["tool"], "delete_file");
  // Key order is checked on the raw text, because looking up parsed fields by name cannot show it.
  // Equal positions mean that the first action begins with these keys in this order.
  EXPECT_EQ(emitted.find(R"("actions":[{"tool_call_id":"c1","tool":"delete_file","summary":)"), emitted.find("\"actions\""));
  EXPECT_EQ(gate.Pending(), 0u);
}

TEST(ActionGate, TimesOutOnTheClockThenRefusesLateAnswers) {
  ManualClock clock;
  ActionGate gate(seconds(180), clock);
  std::string id;
  std::mutex mu;
  gate.SetEmitter([&](const ActionPlan& p) {
    std::lock_guard lk(mu);
    id = p.ID;
  });
  auto fut = std::async(std::launch::async, [&] { return gate.Request(Context::Background(), onePlan()); });
  // Time may move only once Request has set its timer; otherwise the 180 seconds would be counted
  // from a later start.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(179));
  // A short real wait gives a wrongly early result the chance to appear at 179 seconds.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(seconds(1));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "action confirmation timeout after 3m0s");
  std::lock_guard lk(mu);
  // After the time-out the plan is forgotten, so a late approval is treated like an ID that was
  // never issued.
  EXPECT_FALSE(gate.Resolve(id, true));
  EXPECT_FALSE(gate.Resolve("plan-never-issued", true));
}

TEST(ActionGate, RefusalNoEmitterEmptyPlanAndContextEnd) {
  ActionGate gate;
  auto none = gate.Request(Context::Background(), onePlan());
  ASSERT_FALSE(none);
  // The error can be recognised by identity, so a caller need not compare its text.
  EXPECT_TRUE(Is(none.error(), ActionChannelUnavailable()));
  EXPECT_EQ(none.error().Text(), "action confirmation channel unavailable");

  // An empty plan is approved even though no emitter is set yet.
  EXPECT_TRUE(*gate.Request(Context::Background(), ActionPlan{}));  // nothing to approve

  gate.SetEmitter([&](const ActionPlan& p) { gate.Resolve(p.ID, false); });
  auto refused = gate.Request(Context::Background(), onePlan());
  ASSERT_TRUE(refused);
  // A refusal is a successful result holding false. Errors are kept for the cases where no answer
  // came.
  EXPECT_FALSE(*refused);

  std::promise<std::string> shown;
  gate.SetEmitter([&](const ActionPlan& p) { shown.set_value(p.ID); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return gate.Request(c, onePlan()); });
  // Waiting for the ID guarantees that the plan was shown before the cancel, so the test ends a
  // pending request and not one that had yet to start.
  const std::string id = shown.get_future().get();
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  // Cancelling removes the plan as well, so the answer finds nothing waiting.
  EXPECT_FALSE(gate.Resolve(id, true));
}

}  // namespace
}  // namespace pelora::assistant
