/*
 * Runs one turn with a model that can call tools, reached through a plugin. Each round sends the
 * conversation so far, and the reply decides what follows: a usable answer ends the turn, tool
 * calls are confirmed where needed, run, and their results appended for the next round, and a
 * reply that is nothing but leaked tool JSON earns one correction. When the rounds are used up, a
 * last request without tools asks for a conclusion. The conversation array carries the turn from
 * round to round, so the order in which messages are appended matters.
 */
#include "assistant/tool_loop.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "assistant/archassist/arch_reply.h"
#include "assistant/ports/plugin_host.h"
#include "assistant/prompts.h"
#include "assistant/tool_calls.h"
#include "assistant/turn_values.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "storage/service/config_service_port.h"

namespace pelora::assistant {

using njson = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Sent as a user message after a reply that held nothing but leaked tool-call JSON.
constexpr std::string_view kCorrectionMessage =
    "你刚才输出的是工具调用 JSON 文本，系统已拦截且未执行。正确做法：通过 function calling 调用已提供的工具（search_files / search_media / read_file 等）；严禁在正文中输出 {\"action\":...}、{\"tool_calls\":...} 这类 JSON，也严禁使用 PowerShell / cmd / Get-ChildItem / dir 等命令遍历用户目录。";
// Goes with an empty tool list, so the model is both told not to call tools and offered none.
constexpr std::string_view kClosingMessage =
    "工具调用轮数已达上限，请不要再调用任何工具。请直接基于以上已收集到的信息给出最终回答；若信息不足以完整回答，请说明当前结论并指出还缺少哪些信息。";
// A tool result that starts with this is a question for the user and ends the turn instead of
// going back to the model.
constexpr std::string_view kAskUserPrefix = "ASK_USER:";

// At most `limit` bytes of `s`, cut back to a whole character.
std::string cutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[end] exists because the text is longer than the limit. With two three-byte characters and a
  // limit of 4, s[4] is a continuation byte, end steps back to 3, and one whole character remains.
  size_t end = limit;
  // Step back over continuation bytes so that the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// A missing member, one that is not a string and a parent that is not an object all read as "", so
// an "error" of null does not count as an error.
std::string textMember(const njson& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The same value with object members in the order they were read (member order of a parsed object is
// by key, which is also how the plugin's own encoder writes them).
ordered_json ordered(const njson& v) {
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ordered(it.value());
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(ordered(e));
    return out;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

ordered_json message(std::string_view role, std::string_view content) {
  ordered_json m = ordered_json::object();
  m["role"] = std::string(role);
  // Empty content is left out altogether and not sent as "".
  if (!content.empty()) m["content"] = std::string(content);
  return m;
}

ordered_json toolMessage(std::string_view call_id, std::string_view content) {
  ordered_json m = ordered_json::object();
  m["role"] = "tool";
  if (!content.empty()) m["content"] = std::string(content);
  if (!call_id.empty()) m["tool_call_id"] = std::string(call_id);
  return m;
}

// The system prompt travels beside the messages, not as one of them. "tools" is written even when
// the list is empty.
std::string requestBody(const ordered_json& messages, const ordered_json& tools, const std::string& system) {
  ordered_json body = ordered_json::object();
  body["messages"] = messages;
  body["tools"] = tools;
  body["system"] = system;
  return json::Dump(body);
}

}  // namespace

// Goes by the kind that chatViaPluginHTTP attaches, so callers need not match the message text.
bool IsFCUnsupportedError(const Error& err) { return FindKind(err, kFCUnsupportedKind).has_value(); }

// `life` is what a pending confirmation waits on in place of the turn's own context.
ToolCallingLoop::ToolCallingLoop(std::shared_ptr<foundation::Logger> logger, const AIServiceOptions& options,
                                 Clock& clock, const Wiring& wiring, ToolRunner& tools, Context life)
    : logger_(std::move(logger)), options_(options), clock_(clock), wiring_(wiring), tools_(tools), life_(std::move(life)) {}

// A configured value counts only from 1 up, and the cap applies to the default as well: with a cap
// of 10, a setting of 50 gives 10, while 0 falls back to the default.
int64_t ToolCallingLoop::maxRounds(const Collaborators& c) {
  int64_t rounds = options_.default_tool_rounds;
  if (c.config) {
    const int64_t v = c.config->GetAll().Stream.MaxToolRounds;
    if (v >= 1) rounds = v;
  }
  return std::min(rounds, options_.max_tool_rounds_cap);
}

foundation::FCStatusEvent ToolCallingLoop::statusEvent(std::string step, std::string message, int64_t round, MonoTime start,
                                                 std::string tool_name) const {
  foundation::FCStatusEvent e;
  e.Step = std::move(step);
  e.Message = std::move(message);
  e.Timestamp = clock_.NowUnixMillis();
  // Elapsed time comes from the monotonic clock, so a change of the wall clock does not distort
  // it; the timestamp above is wall time.
  e.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count();
  e.Round = round;
  e.ToolName = std::move(tool_name);
  return e;
}

// Asks once for the whole round. Each early return leaves `approved` empty while `consulted` is
// true, which makes runToolRound refuse every call that carries a risk; no answer therefore has
// the same effect as a refusal.
ToolCallingLoop::Confirmation ToolCallingLoop::confirmActionPlan(const Context& ctx, std::string_view question,
                                                     const std::vector<ToolCallView>& calls,
                                                     const StructuredStatusCallback& structured, int64_t round,
                                                     MonoTime loop_start) {
  // Taken anew and not passed in from the turn, so the gate is tested again below.
  auto c = wiring_.Snapshot();
  Confirmation out;
  out.consulted = true;
  ActionPlan plan;
  plan.Query = std::string(question);
  for (const auto& call : calls) {
    if (auto a = describePlannedAction(call.ID, call.Name, call.Arguments, c.resolve)) plan.Actions.push_back(*a);
  }
  // With nothing to confirm the user is not asked, and calls without a risk still run.
  if (plan.Actions.empty() || !c.gate) return out;
  // Counted now because the plan is moved into the request, and the log lines after it need the
  // number.
  const size_t count = plan.Actions.size();
  if (structured) {
    structured(statusEvent("awaiting_confirm", fmt::format("🔐 需要您确认 {} 项操作后才会执行", count), round, loop_start));
  }
  // The user's answer must not be lost because the turn was cancelled meanwhile: the wait keeps the
  // turn's values but ends only with the answer, the time-out or the engine's close.
  (void)ctx;
  auto approved = c.gate->Request(life_, std::move(plan));
  auto log = logger_ ? logger_->WithTraceID(foundation::TraceIDFromContext(ctx)) : foundation::LogEntry(nullptr, {});
  // The outer result fails when no answer was obtained; the inner value is the user's yes or no.
  if (!approved) {
    if (logger_) log.Warnf("动作确认未完成（{} 项操作未执行）：{}", count, approved.error().Text());
    return out;
  }
  if (!*approved) {
    if (logger_) log.Infof("用户拒绝了 {} 项写操作，已跳过执行", count);
    return out;
  }
  // Approval is recorded by call ID, which is what runToolRound looks up before it runs a risky
  // call.
  for (const auto& call : calls) {
    if (!RiskOfTool(call.Name).empty()) out.approved.insert(call.ID);
  }
  return out;
}

// Returns the final text for the user or an error. The question is the content of the last
// message; earlier messages are not placed in the conversation, which begins with this question
// alone.
Result<std::string> ToolCallingLoop::chatViaPluginHTTP(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                                 const StatusCallback& status,
                                                 const StructuredStatusCallback& structured) {
  // One snapshot serves all requests of the turn, so its host and round limit stay the same
  // throughout.
  auto c = wiring_.Snapshot();
  const std::string q = messages.empty() ? "" : messages.back().Content;
  const MonoTime start = clock_.Monotonic();
  const bool has_logger = logger_ != nullptr;
  auto log = has_logger ? logger_->WithTraceID(foundation::TraceIDFromContext(ctx)) : foundation::LogEntry(nullptr, {});
  auto say = [&](const std::string& line) {
    if (status) status(line);
  };
  auto report = [&](foundation::FCStatusEvent e) {
    if (structured) structured(e);
  };

  std::string system = buildBaseSystemPrompt(q);
  if (const auto* arch = TurnEnrichment(ctx)) {
    system += buildArchAssistPrompt(archassist::FormatExcerptSection(arch->Excerpts));
  }
  ordered_json conversation = ordered_json::array();
  conversation.push_back(message("user", q));
  // Built once: the model sees the same tools in each round.
  const ordered_json tools = toolDefsJson(tools_.getToolDefs(ctx));
  const int64_t max_rounds = maxRounds(c);

  // Holds the conversation by reference, so each request carries whatever has been appended by
  // then.
  auto call = [&](const ordered_json& tool_list) -> Result<std::string> {
    if (!c.host) return Fail("plugin host not available");
    return c.host->CallPluginHTTPChatToolsContext(ctx, options_.plugin_id, requestBody(conversation, tool_list, system));
  };

  // Allows a single correction per turn, so a model that keeps leaking cannot use up all the
  // rounds that way.
  bool corrected = false;
  for (int64_t k = 0; k < max_rounds; ++k) {
    // Cancellation is checked before each request, so results gathered in the previous round do
    // not trigger another one.
    if (ctx.Done()) return Fail(ctx.Err().error());
    say(k == 0 ? std::string("🤔 正在分析问题，决定下一步操作...") : fmt::format("🤔 正在思考第 {} 轮...", k + 1));
    // The event carries the round counted from 0, while its text counts from 1: k = 0 of 5 reads
    // 1/5.
    report(statusEvent("thinking", fmt::format("🤔 正在分析问题（第 {}/{} 轮）", k + 1, max_rounds), k, start));

    auto raw = call(tools);
    if (!raw) {
      const std::string& t = raw.error().Text();
      // This failure is recognised by its text and tagged with a kind for IsFCUnsupportedError.
      // Another round would send the same tools, so the turn ends here.
      if (t.find("Function call is not supported") != std::string::npos || t.find("20037") != std::string::npos) {
        if (has_logger) log.Errorf("[AI] Model does not support Function Calling, aborting (no fallback): {}", t);
        return Fail(Error::Tagged(kFCUnsupportedKind, 0, raw.error()));
      }
      return Fail(Error::WithCause(fmt::format("HTTP chat/tools call failed: {}", t), raw.error()));
    }
    auto parsed = json::Parse(*raw);
    if (!parsed) return Fail(Wrap(parsed.error(), "parse chat/tools response"));
    const njson& reply = *parsed;
    // The call can succeed and still carry a failure in its body, so this is checked before any
    // other member.
    if (const std::string err = textMember(reply, "error"); !err.empty()) {
      return Failf("chat/tools error: {}", cutText(err, options_.error_quote_bytes));
    }
    const std::string finish = textMember(reply, "finish_reason");
    const std::string answer = textMember(reply, "reply");

    if (finish == "stop" && !answer.empty()) {
      StrippedAnswer cleaned = stripLeakedToolCalls(answer);
      if (!cleaned.removed) {
        say("📝 正在生成回答...");
        report(statusEvent("generating", "📝 正在生成回答...", k, start));
        return answer;
      }
      if (has_logger) log.Warn("模型把工具调用写成了正文 JSON，已拦截（不执行、不下发前端）");
      // Text around the leaked JSON is taken as the answer, and the leaked call is not run. Only a
      // reply with nothing else goes on to the correction.
      if (!text::TrimSpace(cleaned.text).empty()) return cleaned.text;
      if (corrected) return std::string(kLeakedTwiceAnswer);
      say("🔍 正在检索本地索引...");
      auto e = statusEvent("searching", "🔍 正在检索本地索引...", k, start, "search_files");
      // No search runs at this point, so the event reports zero and not the time since the turn
      // began.
      e.Duration = 0;
      report(e);
      // The reply goes back with its JSON intact, because the correction after it refers to what
      // the model just wrote. The exchange uses up one of the allowed rounds.
      conversation.push_back(message("assistant", answer));
      conversation.push_back(message("user", kCorrectionMessage));
      corrected = true;
      continue;
    }

    const njson* calls_json = nullptr;
    if (reply.is_object()) {
      auto it = reply.find("tool_calls");
      // Points into `parsed`, which lives until the end of this pass. An empty array counts as no
      // calls.
      if (it != reply.end() && it->is_array() && !it->empty()) calls_json = &*it;
    }
    if (finish == "tool_calls" && calls_json) {
      ToolRound round{q, k, start, status, structured, c.gate != nullptr};
      // A value is the question a tool put to the user and ends the turn; otherwise the results
      // are in the conversation and the next round reads them.
      if (auto ended = runToolRound(ctx, round, reply, *calls_json, conversation)) return *ended;
      continue;
    }

    // Reached with another finish reason such as "length", with "tool_calls" that lists none, or
    // with "stop" and no text. Whatever text remains after stripping is still accepted; otherwise
    // the finish reason is reported as an error.
    if (!answer.empty()) {
      StrippedAnswer cleaned = stripLeakedToolCalls(answer);
      if (!text::TrimSpace(cleaned.text).empty()) return cleaned.text;
    }
    return Failf("chat/tools returned unexpected finish_reason: {}", finish);
  }

  // Here each round ended in tool calls or a correction, and none gave an answer.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (has_logger) log.Warnf("工具调用轮数已达上限（{}），正在基于已收集信息生成最终回答", max_rounds);
  say("📝 正在基于已收集的信息生成回答...");
  conversation.push_back(message("user", kClosingMessage));
  auto raw = call(ordered_json::array());
  // A failed call, unreadable JSON, an error member and an empty reply all fall through to the one
  // message at the end.
  if (raw) {
    auto parsed = json::Parse(*raw);
    if (parsed && textMember(*parsed, "error").empty()) {
      const std::string answer = textMember(*parsed, "reply");
      if (!answer.empty()) {
        StrippedAnswer cleaned = stripLeakedToolCalls(answer);
        if (text::TrimSpace(cleaned.text).empty()) return std::string(kLeakedTwiceAnswer);
        return cleaned.text;
      }
    }
  }
  return Failf("AI 处理轮数已达上限（{} 轮）且未能生成总结回答，请重试或简化问题", max_rounds);
}

// One round whose reply asks for tool calls: the calls go into the conversation as the assistant's
// message, the risky ones are confirmed, each runs (or is refused) and its result goes back as a tool
// message. Answers the turn's final text only when a tool asks the user a question.
std::optional<std::string> ToolCallingLoop::runToolRound(const Context& ctx, const ToolRound& round, const njson& reply,
                                                   const njson& calls_json, ordered_json& conversation) {
  const bool has_logger = logger_ != nullptr;
  auto log = has_logger ? logger_->WithTraceID(foundation::TraceIDFromContext(ctx)) : foundation::LogEntry(nullptr, {});
  auto say = [&](const std::string& line) {
    if (round.status) round.status(line);
  };
  auto report = [&](foundation::FCStatusEvent e) {
    if (round.structured) round.structured(e);
  };
  // Copied because the missing types are filled in below and the reply is read-only.
  njson calls = calls_json;
  for (auto& tc : calls) {
    if (!tc.is_object()) continue;
    auto t = tc.find("type");
    // Only an absent or empty type is replaced; any other value goes back to the model as it came.
    if (t == tc.end() || (t->is_string() && t->get<std::string>().empty())) tc["type"] = "function";
  }
  ordered_json assistant_msg = ordered_json::object();
  assistant_msg["role"] = "assistant";
  // Tool messages refer to these calls by ID, so this message must enter the conversation before
  // them. It lists all the calls, including those refused below.
  assistant_msg["tool_calls"] = ordered(calls);
  if (const std::string rc = textMember(reply, "reasoning_content"); !rc.empty()) {
    assistant_msg["reasoning_content"] = rc;
  }
  conversation.push_back(std::move(assistant_msg));

  std::vector<ToolCallView> views;
  // Makes one view per element, even a malformed one, so that each call can be answered. Arguments
  // count only as a string; an object in their place reads as "".
  for (const auto& tc : calls) {
    ToolCallView v;
    v.ID = textMember(tc, "id");
    if (tc.is_object()) {
      if (auto fn = tc.find("function"); fn != tc.end()) {
        v.Name = textMember(*fn, "name");
        v.Arguments = textMember(*fn, "arguments");
      }
    }
    views.push_back(std::move(v));
  }
  // With 12 calls and a limit of 8, the first 8 may run and are put up for confirmation, and the
  // other 4 are answered with a fixed text.
  const size_t runnable = std::min(views.size(), options_.max_calls_per_reply);
  Confirmation confirmation;
  if (round.gated) {
    confirmation = confirmActionPlan(ctx, round.question, std::vector<ToolCallView>(views.begin(), views.begin() + runnable),
                                     round.structured, round.index, round.loop_start);
  } else {
    // Without a gate nobody can approve, so marking the plan as consulted with no approvals
    // refuses the risky calls and lets the rest run.
    confirmation.consulted = true;
  }

  // Runs the calls one after another in the model's order. A call that is skipped or refused still
  // gets its tool message, so no ID stays unanswered while the conversation goes on.
  for (size_t i = 0; i < views.size(); ++i) {
    const ToolCallView& v = views[i];
    if (i >= runnable) {
      conversation.push_back(toolMessage(v.ID, kTooManyCallsText));
      continue;
    }
    if (confirmation.consulted && !RiskOfTool(v.Name).empty() && !confirmation.approved.contains(v.ID)) {
      if (has_logger) log.Warnf("工具「{}」未获用户确认，已跳过执行", v.Name);
      conversation.push_back(toolMessage(v.ID, kRefusalText));
      continue;
    }
    say(fmt::format("🔧 正在执行：{}", v.Name));
    report(statusEvent("searching", fmt::format("🔧 正在执行：{}", v.Name), round.index, round.loop_start, v.Name));
    Context call_ctx = ctx;
    if (round.structured) {
      // The handler refers to the local `report`, so it must not be called after this function
      // returns.
      call_ctx = WithSkillStatusHandler(ctx, [this, &report, k = round.index, start = round.loop_start](const std::string& skill, const std::string& t) {
        report(statusEvent("skill", fmt::format("🛠 调用技能 {}：{}", skill, t), k, start, skill));
      });
    }
    std::string result = tools_.dispatchTool(call_ctx, v.Name, v.Arguments, round.status);
    // Returns at once: later calls of the round do not run and nothing is appended for this one.
    // "ASK_USER:哪个文件？" becomes "❓ 哪个文件？" and the request to reply.
    if (text::HasPrefix(result, kAskUserPrefix)) {
      return fmt::format("❓ {}\n\n（请回复以继续，我将基于您的回答完成任务。）", result.substr(kAskUserPrefix.size()));
    }
    // A failure changes only what is logged and shown. Its text is appended like any other result,
    // which lets the model try another way in the next round.
    if (isToolFailureResult(result)) {
      if (has_logger) log.Warnf("工具「{}」执行失败：{}", v.Name, cutText(result, options_.error_quote_bytes));
      say(fmt::format("⚠️ 工具「{}」执行失败，正在请求模型重新处理...", v.Name));
      report(statusEvent("tool_error", fmt::format("⚠️ 工具「{}」执行失败", v.Name), round.index, round.loop_start, v.Name));
    }
    conversation.push_back(toolMessage(v.ID, result));
  }
  return std::nullopt;
}

}  // namespace pelora::assistant
