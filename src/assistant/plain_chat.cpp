// The plain chat path: one turn answered without streaming, through the tool loop or, when that
// fails, through the plugin's "vector.chat" with the retrieved material in the prompt, behind a
// breaker that stops calling the plugin after repeated failures of that fallback.
#include "assistant/plain_chat.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "assistant/tool_calls.h"
#include "assistant/prompts.h"
#include "foundation/log/logger.h"
#include "foundation/model/permanent_error.h"
#include "runtime/race.h"
#include "runtime/text.h"
#include "runtime/json.h"

namespace pelora::assistant {

namespace {

constexpr std::string_view kNoPlugin = "AI 助手暂不可用：墨渊阁插件未响应。（搜索功能不受影响）";
// Both the breaker's threshold and the mark the log code compares FailureCount() with, so the two
// stay in step.
constexpr int kBreakerLimit = 3;

std::string unavailable(std::string_view why) { return fmt::format("AI 助手暂不可用：{}。（搜索功能不受影响）", why); }

// A duration as "2m0s", "30s".
std::string goDuration(Duration d) {
  // Fractions of a second are cut off, so 1500 ms reads "1s"; 3725 s gives h=1, m=2, s=5 and reads
  // "1h2m5s".
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const auto h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// One section "## <title>…" of the tool rules, up to the next section, without its closing breaks.
std::string ruleSection(std::string_view title) {
  const std::string_view rules = ToolRuleText();
  const size_t at = rules.find("## " + std::string(title));
  // A title absent from the rules yields an empty section; the prompt is still built, with only
  // the blank lines that follow it.
  if (at == std::string_view::npos) return "";
  // The search starts past this heading's own "## ", and the last section has no successor, so it
  // runs to the end of the rules.
  size_t end = rules.find("\n## ", at + 3);
  if (end == std::string_view::npos) end = rules.size();
  std::string s(rules.substr(at, end - at));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

PluginChat::PluginChat(std::shared_ptr<foundation::Logger> logger, Clock& clock, const Wiring& wiring,
                       Retrieval& retrieval, TaskCounter& tasks, Executor& executor)
    : logger_(std::move(logger)),
      clock_(clock),
      wiring_(wiring),
      retrieval_(retrieval),
      tasks_(tasks),
      executor_(executor),
      breaker_(kBreakerLimit, seconds(30), clock) {}

std::string PluginChat::buildSystemPrompt(const Context& ctx, std::string_view question) {
  std::string p = "你是墨渊阁AI助手，帮助用户管理和检索文件。\n\n";
  p += ruleSection("工具能力边界（最高优先级）") + "\n\n";
  p += "工具使用说明：\n"
       "1. 系统已为你检索好本地文件内容（见下方「检索结果」），请直接据此作答，不要复述检索过程。\n"
       "2. 禁止在回答正文中输出工具调用 JSON：系统既不会执行，也不会展示给用户。\n"
       "3. 禁止用 PowerShell、cmd、Get-ChildItem、dir 或 find 等命令遍历目录。\n"
       "4. 资料不足时，说明缺少什么，并建议换用其他关键词或指明具体文件名，切勿编造内容。\n\n";
  p += ruleSection("参考素材融合规则（最高优先级）") + "\n\n";
  p += ruleSection("检索降级信号的应答规则（最高优先级）") + "\n\n";
  // This heading has to come last, with the material right after it: usage note 1 above tells the
  // model to look for it below.
  p += "## 检索结果\n";
  p += retrieval_.searchForTool(ctx, question, nullptr);
  return p;
}

// Only the last message goes to the plugin, both as the message and as the question for retrieval;
// earlier turns are not sent. An empty list gives an empty question.
Result<std::string> PluginChat::chatViaPlugin(const Context& ctx, const std::vector<foundation::ChatMessage>& messages) {
  auto c = wiring_.Snapshot();
  // Checked before the prompt is built, so a missing hook costs no retrieval.
  if (!c.host || !c.host->HasHooks("vector.chat")) return Fail("vector plugin LLM not available");
  const std::string q = messages.empty() ? "" : messages.back().Content;
  const std::string prompt = buildSystemPrompt(ctx, q);
  const nlohmann::json body = {{"message", q}, {"system", prompt}};
  // The plugin's own limits bound the call; the caller's deadline is kept by the race around it.
  const std::string raw = c.host->TriggerHookContext(Context::Background(), "vector.chat", json::Dump(body));
  // A parse failure becomes a null value, so broken JSON and valid JSON that is not an object,
  // such as a list, end in the same error below.
  const nlohmann::json reply = json::Parse(raw).value_or(nlohmann::json());
  if (!reply.is_object()) {
    return Fail(Error::New(fmt::format("parse plugin response: invalid JSON reply: {}", raw.substr(0, 200))));
  }
  // A missing key and a value that is not a string both read as "", so {"error": null} counts as
  // no error.
  auto text = [&](const char* k) {
    auto it = reply.find(k);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string err = text("error");
  if (!err.empty()) {
    // The two recognised texts keep their sentinel error as the cause, which lets Chat tell them
    // from passing failures. Any other text falls through to the plain plugin error, even with
    // this status.
    if (text("status") == "permanent_error") {
      if (err.find("余额不足") != std::string::npos) {
        return Fail(Error::WithCause(fmt::format("{}: {}", foundation::ErrInsufficientBalance.Text(), err),
                                     foundation::ErrInsufficientBalance));
      }
      if (err.find("认证失败") != std::string::npos) {
        return Fail(Error::WithCause(fmt::format("{}: {}", foundation::ErrAuthenticationFailed.Text(), err),
                                     foundation::ErrAuthenticationFailed));
      }
    }
    return Failf("plugin error: {}", err);
  }
  const std::string answer = text("reply");
  if (answer.empty()) return Fail("plugin returned empty reply");
  StrippedAnswer cleaned = stripLeakedToolCalls(answer);
  if (cleaned.removed && logger_) {
    logger_->WithTraceID(foundation::TraceIDFromContext(ctx)).Warn("已拦截回复正文中的工具调用 JSON（不执行、不下发前端）");
  }
  // A reply that is blank after stripping is answered with a fixed text and as a success, so Chat
  // records a success for it too.
  if (text::TrimSpace(cleaned.text).empty()) return std::string(kLeakedTwiceAnswer);
  return cleaned.text;
}

// Runs chatViaPlugin on the executor and waits for at most `limit`. The work owns a copy of the
// messages and a task token, because it may still be running after this call has returned.
Result<std::string> PluginChat::chatViaPluginWithTimeout(const Context& ctx,
                                                        const std::vector<foundation::ChatMessage>& messages,
                                                        Duration limit) {
  auto [bounded, cancel] = WithTimeout(ctx, limit, clock_);
  // The worker may outlive this call (its result is then dropped): the engine waits for it.
  std::function<Result<std::string>(const Context&)> work = [this, token = tasks_.Begin(),
                                                             messages](const Context& x) -> Result<std::string> {
    return chatViaPlugin(x, messages);
  };
  auto got = RaceWithDeadline<Result<std::string>>(bounded, limit, std::move(work), clock_, executor_);
  cancel();
  // Two results are nested: the outer one tells whether the work finished in time, the inner one
  // is chatViaPlugin's own answer or error, passed on unchanged.
  if (got) return std::move(*got);
  // Asks the caller's context, not `bounded`, which has just been cancelled and would report an
  // error every time. A turn the caller ended is thus not reported as a timeout.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  // The executor had no room for the work, so this too must not be reported as a timeout.
  if (Is(got.error(), ExecutorSaturated())) return Fail(got.error());
  if (logger_) {
    logger_->WithTraceID(foundation::TraceIDFromContext(ctx)).Error(fmt::format("插件聊天超时（{}），正在切换备用通道", goDuration(limit)));
  }
  return Failf("plugin chat timeout after {}", goDuration(limit));
}

bool PluginChat::isPluginChatBroken() {
  if (breaker_.IsBroken()) return true;
  // Not broken although the count is still at the limit: the cool-down has passed and no success
  // has reset the count yet.
  if (breaker_.FailureCount() >= kBreakerLimit && logger_) {
    logger_->Info("[AI] Plugin chat circuit breaker cooldown ended, entering half-open probe state");
  }
  return false;
}

void PluginChat::recordPluginChatFailure(const Error& err) {
  // A failed probe after the cool-down opens the breaker again for a full cool-down: the breaker
  // restarts its cool-down only for a failure of a call it let through as the probe.
  if (breaker_.FailureCount() >= kBreakerLimit) (void)breaker_.Allow();
  // Read before RecordFailure changes the count. On the third failure in a row it is still false,
  // so the OPEN line then depends on `opened`; after a failed probe it is true.
  const bool was_broken = breaker_.FailureCount() >= kBreakerLimit;
  const bool opened = breaker_.RecordFailure();
  const int count = breaker_.FailureCount();
  // The breaker is already updated here, so it works the same without a logger.
  if (!logger_) return;
  if (opened || (was_broken && breaker_.IsBroken())) {
    logger_->Warn(fmt::format("[AI] Plugin chat circuit breaker OPEN (failures={}/{}, cooldown={}), last error: {}", count,
                              kBreakerLimit, goDuration(breaker_.Config().second), err.Text()));
  } else {
    logger_->Warn(fmt::format("[AI] Plugin chat failure #{} (consecutive): error={}", count, err.Text()));
  }
}

void PluginChat::recordPluginChatSuccess() {
  // Taken before RecordSuccess so the log can name the failures that came before. Zero means
  // nothing to recover from, and ordinary turns log nothing.
  const int count = breaker_.FailureCount();
  const bool was_open = breaker_.RecordSuccess();
  if (count == 0 || !logger_) return;
  if (was_open) {
    logger_->Info(fmt::format("[AI] Half-open probe succeeded, plugin chat circuit breaker recovered (was: {} failures)", count));
  } else {
    logger_->Info(fmt::format("[AI] Plugin chat recovered, resetting circuit breaker (was: {} failures)", count));
  }
}

Result<AIService::ChatAnswer> AIService::Chat(const std::vector<foundation::ChatMessage>& messages) {
  const std::string trace = foundation::GenerateTraceID();
  Context ctx = Context::Background();
  if (!trace.empty()) ctx = foundation::ContextWithTraceID(ctx, trace);
  // Must be attached before either path runs: finalTurnRefs reads the turn's references through
  // this same context at the end.
  ctx = WithTurnCitations(ctx, std::make_shared<TurnCitations>());

  TRY(validateChatMessages(messages));
  const std::vector<foundation::ChatMessage> trimmed = trimContextWindow(messages);
  auto c = wiring_.Snapshot();
  if (!c.host) return Fail(std::string(kNoPlugin));
  // An open breaker refuses the whole turn, tool loop included, although only failures of the
  // fallback are counted.
  if (plain_.isPluginChatBroken()) {
    if (logger_) logger_->Warn("[AI] Plugin chat circuit breaker is open, skipping plugin chat");
    return Fail(unavailable("插件 Chat 熔断器已开启"));
  }
  auto looped = c.loop ? c.loop(ctx, trimmed, nullptr, nullptr) : loop_.chatViaPluginHTTP(ctx, trimmed, nullptr, nullptr);
  std::string answer;
  if (looped) {
    // A working tool loop also clears failures counted from earlier fallbacks.
    plain_.recordPluginChatSuccess();
    answer = std::move(*looped);
  } else {
    if (IsFCUnsupportedError(looped.error())) {
      if (logger_) logger_->Error("[AI] Model does not support Function Calling, skipping all fallbacks");
      return Fail(std::string(kFCUnsupportedAnswer));
    }
    if (logger_) logger_->Warn(fmt::format("[AI] HTTP chat via plugin failed, trying RPC fallback: {}", looped.error().Text()));
    auto fallback = plain_.chatViaPluginWithTimeout(ctx, trimmed, options_.turn.plain_chat_fallback);
    if (!fallback) {
      const Error err = fallback.error();
      // Permanent errors go back unchanged and are not counted, so they never open the breaker.
      if (foundation::IsPermanentError(err)) {
        if (logger_) logger_->Error(fmt::format("AI Chat permanent error, skip fallback: {}", err.Text()));
        return Fail(err);
      }
      plain_.recordPluginChatFailure(err);
      if (logger_) logger_->Warn(fmt::format("AI Chat via plugin failed: {}", err.Text()));
      return Fail(Error::WithCause(unavailable(err.Text()), err));
    }
    plain_.recordPluginChatSuccess();
    answer = std::move(*fallback);
  }

  auto [refs, confidence] = finalTurnRefs(ctx);
  ChatAnswer out;
  out.confidence = confidence;
  const std::vector<foundation::Reference> cited = filterCitedReferences(answer, refs);
  std::string cleaned = sanitizeAnswerCitations(answer, cited);
  // Without references to show, the answer goes out with its confidence only and `refs` stays
  // empty.
  if (declinesLocalRefs(cleaned) || cited.empty()) {
    out.answer = std::move(cleaned);
    return out;
  }
  RenumberedRefs renumbered = RenumberCitedReferences(cleaned, cited);
  if (renumbered.remap) {
    std::vector<int> numbers;
    // Turns zero-based positions into the one-based numbers of the labels, with 0 for a reference
    // that was dropped: {1, -1, 0} becomes {2, 0, 1}. The text has to be relabelled to match the
    // renumbered list returned with it.
    for (int to : *renumbered.remap) numbers.push_back(to >= 0 ? to + 1 : 0);
    cleaned = remapSourceLabels(cleaned, numbers);
  }
  out.answer = std::move(cleaned);
  out.refs = std::move(renumbered.refs);
  return out;
}

}  // namespace pelora::assistant
