// The tool-calling loop against a real loopback "/chat/tools" endpoint: what is sent, how replies,
// tool calls, confirmations and failures are handled, and that concurrent turns stay apart.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/prompts.h"
#include "chat_tools_fixture.h"
#include "foundation/log/logger.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

using nlohmann::json;
using pelora::testing::CallsReply;
using pelora::testing::ChatReply;
using pelora::testing::StopReply;

std::vector<foundation::ChatMessage> ask(const std::string& q) { return {{"user", q}}; }

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    auto opened = storage::DB::NewDB((tmp_ / "pebble.db").string());
    EXPECT_TRUE(opened);
    db_ = std::shared_ptr<storage::DB>(std::move(*opened));
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_));
    host_ = std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, server_.port(), server_.token());
    tools_ = std::make_shared<pelora::testing::ScriptedTools>();
    engine_.SetPluginManager(host_);
    engine_.SetConfigService(config_);
    engine_.SetToolSet(tools_);
  }
  void setStream(int64_t rounds, int64_t window = 0) {
    ASSERT_TRUE(config_->Set("stream", json{{"max_tool_rounds", rounds}, {"context_window_rounds", window}}));
  }
  Result<std::string> run(const std::string& q, std::vector<std::string>* lines = nullptr,
                          std::vector<foundation::FCStatusEvent>* events = nullptr, const Context& ctx = Context::Background()) {
    StatusCallback status;
    StructuredStatusCallback structured;
    if (lines) status = [lines](const std::string& l) { lines->push_back(l); };
    if (events) structured = [events](const foundation::FCStatusEvent& e) { events->push_back(e); };
    return engine_.chatViaPluginHTTP(ctx, ask(q), status, structured);
  }
  // The tool messages of a request, by call id.
  static std::map<std::string, std::string> toolMessages(const json& request) {
    std::map<std::string, std::string> out;
    for (const auto& m : request["messages"]) {
      if (m["role"] == "tool") out[m["tool_call_id"]] = m.value("content", "");
    }
    return out;
  }

  pelora::testing::TempDir tmp_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::ConfigService> config_;
  pelora::testing::FakePluginHost hooks_;
  pelora::testing::ChatToolsServer server_;
  std::shared_ptr<pelora::testing::LoopbackPluginHost> host_;
  std::shared_ptr<pelora::testing::ScriptedTools> tools_;
  AIService engine_{nullptr};
};

TEST_F(LoopTest, SendsOnlyTheLastMessageWithToolsAndPrompt) {
  server_.Then(StopReply("  答案 [来源1]\n"));
  std::vector<foundation::ChatMessage> history = {{"user", "早先的问题"}, {"assistant", "早先的回答"}, {"user", "合同模板"}};
  auto r = engine_.chatViaPluginHTTP(Context::Background(), history, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "  答案 [来源1]\n");  // a clean answer comes back byte for byte
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["messages"], json::parse(R"([{"role":"user","content":"合同模板"}])"));
  EXPECT_EQ(reqs[0]["system"], buildBaseSystemPrompt("合同模板"));
  ASSERT_EQ(reqs[0]["tools"].size(), 8u);
  EXPECT_EQ(reqs[0]["tools"][0]["type"], "function");
  EXPECT_EQ(reqs[0]["tools"][0]["function"]["name"], "search_files");
  EXPECT_EQ(server_.RawRequests()[0].find("{\"messages\":"), 0u);  // keys in the wire order
}

TEST_F(LoopTest, ArchitectureTurnAppendsTheArchBlock) {
  auto enrichment = std::make_shared<archassist::Enrichment>();
  enrichment->Excerpts.push_back({"repo:VERSION", "/r/VERSION", "", "1.2.3", 1.5, 0});
  server_.Then(StopReply("好"));
  auto ctx = WithTurnEnrichment(Context::Background(), enrichment);
  ASSERT_TRUE(engine_.chatViaPluginHTTP(ctx, ask("我们的插件架构"), nullptr, nullptr));
  EXPECT_EQ(server_.Requests()[0]["system"],
            buildBaseSystemPrompt("我们的插件架构") +
                buildArchAssistPrompt(archassist::FormatExcerptSection(enrichment->Excerpts)));
}

TEST_F(LoopTest, RoundLimitsAndTheClosingCall) {
  server_.Always([](const std::string& body) {
    auto j = json::parse(body);
    if (j["tools"].empty()) return ChatReply{200, StopReply("总结回答")};
    return ChatReply{200, CallsReply(json::array({pelora::testing::Call("c", "search_files", "{}")}))};
  });
  struct Case {
    int64_t setting;
    size_t rounds;
  };
  size_t seen = 0;
  for (const Case& c : {Case{0, 8}, Case{1, 1}, Case{8, 8}, Case{50, 32}}) {
    setStream(c.setting);
    auto r = run("找合同");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "总结回答");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size() - seen, c.rounds + 1) << c.setting;
    const json& last = reqs.back();
    EXPECT_EQ(last["tools"], json::array());
    EXPECT_EQ(last["messages"].back()["content"],
              "工具调用轮数已达上限，请不要再调用任何工具。请直接基于以上已收集到的信息给出最终回答；若信息不足以完整回答，请说明当前结论并指出还缺少哪些信息。");
    EXPECT_EQ(reqs[seen + c.rounds - 1]["tools"].size(), 8u);
    seen = reqs.size();
  }
  // The closing call gives nothing usable.
  server_.Always([](const std::string&) {
    return ChatReply{200, CallsReply(json::array({pelora::testing::Call("c", "search_files", "{}")}))};
  });
  setStream(2);
  auto r = run("找合同");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "AI 处理轮数已达上限（2 轮）且未能生成总结回答，请重试或简化问题");
}

TEST_F(LoopTest, LeakedToolCallsAreCorrectedOnceThenAnsweredFixed) {
  const std::string leaked = R"({"action":"search","query":"合同"})";
  server_.Then(StopReply(leaked));
  server_.Then(StopReply("```json\n" + leaked + "\n```"));
  std::vector<foundation::FCStatusEvent> events;
  auto r = run("合同在哪", nullptr, &events);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kLeakedTwiceAnswer);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& msgs = reqs[1]["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], json({{"role", "assistant"}, {"content", leaked}}));
  EXPECT_EQ(msgs[2]["role"], "user");
  EXPECT_TRUE(msgs[2]["content"].get<std::string>().starts_with("你刚才输出的是工具调用 JSON 文本，系统已拦截且未执行。"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].Step, "searching");
  EXPECT_EQ(events[1].ToolName, "search_files");
  EXPECT_EQ(events[1].Duration, 0);

  server_.Then(StopReply("合同在 D 盘。" + leaked));
  EXPECT_EQ(*run("合同在哪"), "合同在 D 盘。");
}

TEST_F(LoopTest, ToolCallsGoBackWithTypeAndReasoning) {
  json calls = json::array({pelora::testing::Call("a", "search_files", R"({"query":"x"})", nullptr),
                            pelora::testing::Call("b", "read_file", "{}", ""),
                            pelora::testing::Call("c", "list_directory", "{}", "custom")});
  server_.Then(CallsReply(calls, "先搜索"));
  server_.Then(StopReply("好了"));
  ASSERT_TRUE(run("x"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& assistant = reqs[1]["messages"][1];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["reasoning_content"], "先搜索");
  EXPECT_FALSE(assistant.contains("content"));
  EXPECT_EQ(assistant["tool_calls"][0]["type"], "function");
  EXPECT_EQ(assistant["tool_calls"][1]["type"], "function");
  EXPECT_EQ(assistant["tool_calls"][2]["type"], "custom");
  auto tm = toolMessages(reqs[1]);
  EXPECT_EQ(tm["a"], "工具结果：search_files");
  EXPECT_EQ(tm["b"], "工具结果：read_file");
  EXPECT_EQ(tm["c"], "工具结果：list_directory");
}

TEST_F(LoopTest, RiskyCallsRunOnlyWhenApproved) {
  json calls = json::array({pelora::testing::Call("c1", "create_file", R"({"file_path":"/nonexistent/a.txt","content":"x"})"),
                            pelora::testing::Call("s1", "search_files", "{}"),
                            pelora::testing::Call("d1", "delete_file", R"({"file_path":"/nonexistent/b.txt"})")});
  for (bool approve : {false, true}) {
    std::vector<ActionPlan> plans;
    engine_.SetActionPlanEmitter([&, approve](const ActionPlan& p) {
      plans.push_back(p);
      engine_.ResolveActionPlan(p.ID, approve);
    });
    server_.Then(CallsReply(calls));
    server_.Then(StopReply("完成"));
    std::vector<foundation::FCStatusEvent> events;
    const size_t before = tools_->Runs().size();
    ASSERT_TRUE(run("建一个删一个", nullptr, &events));
    ASSERT_EQ(plans.size(), 1u);
    ASSERT_EQ(plans[0].Actions.size(), 2u);  // search_files is not planned
    EXPECT_EQ(plans[0].Query, "建一个删一个");
    std::vector<std::string> ran;
    for (size_t i = before; i < tools_->Runs().size(); ++i) ran.push_back(tools_->Runs()[i].name);
    auto tm = toolMessages(server_.Requests().back());
    if (approve) {
      EXPECT_EQ(ran, (std::vector<std::string>{"create_file", "search_files", "delete_file"}));
    } else {
      EXPECT_EQ(ran, std::vector<std::string>{"search_files"});
      EXPECT_EQ(tm["c1"], kRefusalText);
      EXPECT_EQ(tm["d1"], kRefusalText);
    }
    EXPECT_EQ(tm["s1"], "工具结果：search_files");
    bool awaited = false;
    for (const auto& e : events) awaited |= e.Step == "awaiting_confirm" && e.Message == "🔐 需要您确认 2 项操作后才会执行";
    EXPECT_TRUE(awaited);
  }
}

TEST_F(LoopTest, NoEmitterOrNoGateRunsNoRiskyCall) {
  json calls = json::array({pelora::testing::Call("d1", "delete_file", R"({"file_path":"/x"})")});
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) engine_.DisableActionGate();
    server_.Then(CallsReply(calls));
    server_.Then(StopReply("好"));
    ASSERT_TRUE(run("删"));
    EXPECT_EQ(toolMessages(server_.Requests().back())["d1"], kRefusalText);
  }
  EXPECT_TRUE(tools_->Runs().empty());
}

TEST_F(LoopTest, CancelledTurnStillWaitsAndCloseEndsTheWait) {
  json calls = json::array({pelora::testing::Call("c1", "create_file", R"({"file_path":"/nonexistent/a","content":""})")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  engine_.SetActionPlanEmitter([&, cancel = cancel](const ActionPlan& p) {
    cancel();  // the user closes the chat while the plan is shown
    std::thread([this, id = p.ID] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      engine_.ResolveActionPlan(id, true);
    }).detach();
  });
  server_.Then(CallsReply(calls));
  auto r = run("建文件", nullptr, nullptr, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");  // noticed at the next round's start
  ASSERT_EQ(tools_->Runs().size(), 1u);               // the approval still counted
  EXPECT_EQ(server_.Requests().size(), 1u);

  engine_.SetActionPlanEmitter([&](const ActionPlan&) { engine_.Close(); });
  server_.Then(CallsReply(calls));
  server_.Then(StopReply("没建"));
  EXPECT_EQ(*run("建文件"), "没建");
  EXPECT_EQ(toolMessages(server_.Requests().back())["c1"], kRefusalText);
  EXPECT_EQ(tools_->Runs().size(), 1u);
}

TEST_F(LoopTest, AskUserEndsTheTurn) {
  tools_->Set("ask_user", "ASK_USER:要哪一份合同？");
  server_.Then(CallsReply(json::array({pelora::testing::Call("q", "ask_user", "{}"),
                                       pelora::testing::Call("s", "search_files", "{}")})));
  auto r = run("合同");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "❓ 要哪一份合同？\n\n（请回复以继续，我将基于您的回答完成任务。）");
  ASSERT_EQ(tools_->Runs().size(), 1u);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(LoopTest, FailuresOfThePluginCall) {
  server_.Then(ChatReply{500, R"({"error":"code 20037: tools not supported"})"});
  auto fc = run("x");
  ASSERT_FALSE(fc);
  EXPECT_TRUE(IsFCUnsupportedError(fc.error()));
  EXPECT_EQ(fc.error().Text(), R"(chat/tools http status 500: {"error":"code 20037: tools not supported"})");
  EXPECT_EQ(server_.Requests().size(), 1u);

  struct Case {
    ChatReply reply;
    std::string error_prefix;
  };
  const Case cases[] = {
      {{500, "boom"}, "HTTP chat/tools call failed: chat/tools http status 500: boom"},
      {{200, "not json"}, "parse chat/tools response: invalid JSON"},
      {{200, R"({"error":"quota exceeded","reply":"x","finish_reason":"stop"})"}, "chat/tools error: quota exceeded"},
      {{200, R"({"reply":"","finish_reason":"length"})"}, "chat/tools returned unexpected finish_reason: length"},
      {{200, R"({"reply":"","finish_reason":"tool_calls","tool_calls":[]})"},
       "chat/tools returned unexpected finish_reason: tool_calls"},
      {{200, std::string(20u << 20, ' ') + "{}"}, "HTTP chat/tools call failed: read chat/tools response"},
  };
  for (const Case& c : cases) {
    server_.Then(c.reply);
    auto r = run("x");
    ASSERT_FALSE(r) << c.error_prefix;
    EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix)) << r.error().Text();
    EXPECT_FALSE(IsFCUnsupportedError(r.error()));
  }
  // A long error text is quoted up to 4 KiB, cut on a whole character.
  std::string long_err;
  for (int i = 0; i < 2000; ++i) long_err += "错";
  server_.Then(ChatReply{200, json{{"error", long_err}}.dump()});
  auto r = run("x");
  ASSERT_FALSE(r);
  const std::string quoted = r.error().Text().substr(std::string("chat/tools error: ").size());
  EXPECT_EQ(quoted.size(), 4095u);  // 1,365 whole characters of 3 bytes
  EXPECT_TRUE(text::IsValidUtf8(quoted));
  // Another finish reason with text still answers the text.
  server_.Then(R"({"reply":"部分回答","finish_reason":"length"})");
  EXPECT_EQ(*run("x"), "部分回答");
}

TEST_F(LoopTest, FortyCallsInOneReply) {
  json calls = json::array();
  for (int i = 0; i < 40; ++i) calls.push_back(pelora::testing::Call("id" + std::to_string(i), "search_files", "{}"));
  server_.Then(CallsReply(calls));
  server_.Then(StopReply("好"));
  ASSERT_TRUE(run("x"));
  EXPECT_EQ(tools_->Runs().size(), 16u);
  auto tm = toolMessages(server_.Requests().back());
  ASSERT_EQ(tm.size(), 40u);  // every call id is answered
  EXPECT_EQ(tm["id15"], "工具结果：search_files");
  EXPECT_EQ(tm["id16"], kTooManyCallsText);
  EXPECT_EQ(tm["id39"], kTooManyCallsText);
}

TEST_F(LoopTest, StatusEventsInOrder) {
  tools_->Set("read_file", "读取文件失败: 不存在");
  tools_->Set("search_files", [](const Context& ctx, std::string_view) {
    if (const auto* h = SkillStatusHandlerFrom(ctx)) (*h)("周报", "正在生成");
    return std::string("结果");
  });
  server_.Then(CallsReply(json::array({pelora::testing::Call("a", "search_files", "{}"),
                                       pelora::testing::Call("b", "read_file", "{}")})));
  server_.Then(StopReply("好"));
  std::vector<std::string> lines;
  std::vector<foundation::FCStatusEvent> events;
  ASSERT_TRUE(run("x", &lines, &events));
  std::vector<std::string> steps;
  for (const auto& e : events) steps.push_back(e.Step + "|" + e.Message + "|" + e.ToolName + "|" + std::to_string(e.Round));
  EXPECT_EQ(steps, (std::vector<std::string>{"thinking|🤔 正在分析问题（第 1/8 轮）||0",
                                             "searching|🔧 正在执行：search_files|search_files|0",
                                             "skill|🛠 调用技能 周报：正在生成|周报|0",
                                             "searching|🔧 正在执行：read_file|read_file|0",
                                             "tool_error|⚠️ 工具「read_file」执行失败|read_file|0",
                                             "thinking|🤔 正在分析问题（第 2/8 轮）||1",
                                             "generating|📝 正在生成回答...||1"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"🤔 正在分析问题，决定下一步操作...", "🔧 正在执行：search_files",
                                             "🔧 正在执行：read_file", "⚠️ 工具「read_file」执行失败，正在请求模型重新处理...",
                                             "🤔 正在思考第 2 轮...", "📝 正在生成回答..."}));
  EXPECT_EQ(toolMessages(server_.Requests().back())["b"], "读取文件失败: 不存在");  // still passed on
}

TEST_F(LoopTest, CancellationAtARoundsStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  tools_->Set("search_files", [c = cancel](const Context&, std::string_view) {
    c();
    return std::string("结果");
  });
  server_.Then(CallsReply(json::array({pelora::testing::Call("a", "search_files", "{}")})));
  auto r = run("x", nullptr, nullptr, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(server_.Requests().size(), 1u);
  auto r2 = run("x", nullptr, nullptr, ctx);
  EXPECT_FALSE(r2);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(LoopTest, TrimContextWindow) {
  auto msgs = [](std::vector<std::string> roles) {
    std::vector<foundation::ChatMessage> out;
    for (size_t i = 0; i < roles.size(); ++i) out.push_back({roles[i], std::to_string(i)});
    return out;
  };
  const auto nine = msgs({"user", "assistant", "user", "assistant", "user", "assistant", "user", "assistant", "user"});
  EXPECT_EQ(engine_.trimContextWindow(nine), nine);
  const auto ten = msgs({"system", "user", "assistant", "user", "assistant", "user", "assistant", "user", "assistant", "user"});
  auto trimmed = engine_.trimContextWindow(ten);
  ASSERT_EQ(trimmed.size(), 9u);
  EXPECT_EQ(trimmed[0].Content, "0");  // "system" kept, the first "user" dropped
  EXPECT_EQ(trimmed[1].Content, "2");
  EXPECT_EQ(trimmed.back().Content, "9");
  setStream(0, 1);
  trimmed = engine_.trimContextWindow(ten);
  ASSERT_EQ(trimmed.size(), 3u);
  EXPECT_EQ(trimmed[1].Content, "8");
}

TEST_F(LoopTest, TwentyConcurrentTurnsStayApart) {
  server_.Always([](const std::string& body) {
    auto j = json::parse(body);
    const std::string q = j["messages"][0]["content"];
    if (j["messages"].size() == 1) {
      return ChatReply{200, CallsReply(json::array({pelora::testing::Call(
                                "call-" + q, "create_file", json{{"file_path", "/nonexistent/" + q}, {"content", q}}.dump())}))};
    }
    return ChatReply{200, StopReply(q + "：" + j["messages"][2]["content"].get<std::string>())};
  });
  tools_->Set("create_file", [](const Context&, std::string_view args) {
    return "已创建 " + json::parse(args)["file_path"].get<std::string>();
  });
  std::mutex mu;
  std::map<std::string, std::string> plan_queries;
  engine_.SetActionPlanEmitter([&](const ActionPlan& p) {
    {
      std::lock_guard lk(mu);
      plan_queries[p.ID] = p.Query;
    }
    const bool approve = std::stoi(p.Query.substr(1)) % 2 == 0;
    std::thread([this, id = p.ID, approve] { engine_.ResolveActionPlan(id, approve); }).detach();
  });
  std::vector<std::future<std::pair<Result<std::string>, std::vector<foundation::FCStatusEvent>>>> turns;
  for (int i = 0; i < 20; ++i) {
    turns.push_back(std::async(std::launch::async, [this, i] {
      std::vector<foundation::FCStatusEvent> events;
      auto r = run("q" + std::to_string(i), nullptr, &events);
      return std::make_pair(std::move(r), std::move(events));
    }));
  }
  for (int i = 0; i < 20; ++i) {
    auto [r, events] = turns[i].get();
    const std::string q = "q" + std::to_string(i);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, q + "：" + (i % 2 == 0 ? "已创建 /nonexistent/" + q : std::string(kRefusalText)));
    for (const auto& e : events) {
      if (e.Step == "searching") {
        EXPECT_EQ(e.ToolName, "create_file");
      }
    }
  }
  EXPECT_EQ(plan_queries.size(), 20u);
  EXPECT_EQ(engine_.Gate()->Pending(), 0u);
}

TEST(ReadFileContent, SizesCutsAndBinary) {
  pelora::testing::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream((tmp / name).string(), std::ios::binary) << data;
    return (tmp / name).string();
  };
  const std::string marker = "\n...(内容已截断)";
  EXPECT_EQ(*readFileContent(write("a.txt", std::string(3000, 'a'))), std::string(3000, 'a'));
  EXPECT_EQ(*readFileContent(write("b.txt", std::string(3001, 'b'))), std::string(3000, 'b') + marker);
  // 2,999 ASCII bytes then a 3-byte character across the 3,000 boundary: cut back before it.
  EXPECT_EQ(*readFileContent(write("c.txt", std::string(2999, 'c') + "汉字")), std::string(2999, 'c') + marker);
  auto big = readFileContent(write("d.txt", std::string(512000, 'd')));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 3000 + marker.size());
  auto too_big = readFileContent(write("e.txt", std::string(512001, 'e')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Text(), "文件过大 (512001 bytes)");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
  EXPECT_EQ(*readFileContent(write("f.png", png)), "[二进制文件，无法读取文本内容]");
  EXPECT_EQ(readFileContent(tmp.str()).error().Text(), "是目录");
  EXPECT_TRUE(readFileContent((tmp / "missing").string()).error().Text().starts_with("无法访问文件: "));
}

}  // namespace
}  // namespace pelora::assistant
