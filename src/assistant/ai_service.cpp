#include "assistant/ai_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/archassist/arch_reply.h"
#include "assistant/prompts.h"
#include "assistant/relevance.h"
#include "assistant/skill_provider.h"
#include "assistant/tool_calls.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "platform/secret_store.h"
#include "storage/service/config_service_port.h"

namespace pelora::assistant {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr char kEnrichmentKey[] = "assistant.turn_enrichment";
constexpr char kSkillStatusKey[] = "assistant.skill_status";

constexpr std::string_view kCorrectionMessage =
    "你刚才输出的是工具调用 JSON 文本，系统已拦截且未执行。正确做法：通过 function calling 调用已提供的工具（search_files / search_media / read_file 等）；严禁在正文中输出 {\"action\":...}、{\"tool_calls\":...} 这类 JSON，也严禁使用 PowerShell / cmd / Get-ChildItem / dir 等命令遍历用户目录。";
constexpr std::string_view kClosingMessage =
    "工具调用轮数已达上限，请不要再调用任何工具。请直接基于以上已收集到的信息给出最终回答；若信息不足以完整回答，请说明当前结论并指出还缺少哪些信息。";
constexpr std::string_view kAskUserPrefix = "ASK_USER:";

// At most `limit` bytes of `s`, cut back to a whole character.
std::string cutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t end = limit;
  // Step back over continuation bytes so that the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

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

std::string requestBody(const ordered_json& messages, const ordered_json& tools, const std::string& system) {
  ordered_json body = ordered_json::object();
  body["messages"] = messages;
  body["tools"] = tools;
  body["system"] = system;
  return json::Dump(body);
}

// What no tool may touch wherever it lies: the data root (the protected API keys) and the folder of
// the secret key that opens them, besides the configured roots.
std::vector<std::string> protectedRoots(const AIServiceOptions& o) {
  std::vector<std::string> roots = o.tools.protected_roots;
  if (!o.retrieval.data_root.empty()) roots.push_back(o.retrieval.data_root);
  if (const std::string key = platform::SecretStore::DefaultKeyFile(); !key.empty()) {
    roots.push_back(fs::path(key).parent_path().string());
  }
  return roots;
}

}  // namespace

Context WithTurnEnrichment(const Context& ctx, std::shared_ptr<const archassist::Enrichment> enrichment) {
  return WithValue(ctx, kEnrichmentKey, std::move(enrichment));
}

const archassist::Enrichment* TurnEnrichment(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const archassist::Enrichment>>(kEnrichmentKey);
  return p ? p->get() : nullptr;
}

Context WithSkillStatusHandler(const Context& ctx, SkillStatusHandler handler) {
  return WithValue(ctx, kSkillStatusKey, std::move(handler));
}

const SkillStatusHandler* SkillStatusHandlerFrom(const Context& ctx) {
  return ctx.ValueAs<SkillStatusHandler>(kSkillStatusKey);
}

bool IsFCUnsupportedError(const Error& err) { return FindKind(err, kFCUnsupportedKind).has_value(); }

AIService::AIService(std::shared_ptr<foundation::Logger> logger, AIServiceOptions options, Clock& clock)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(clock),
      paths_(options_.tools.home.empty() ? DefaultHomeDir() : options_.tools.home, protectedRoots(options_)),
      gate_(std::make_shared<ActionGate>(options_.action_timeout, clock)),
      rag_cache_(options_.retrieval.rag_cache_entries, options_.retrieval.rag_cache_ttl, clock),
      plugin_chat_cb_(3, seconds(30), clock),
      material_cache_(options_.retrieval.doc_cache_entries, options_.retrieval.doc_cache_bytes) {
  // The plan shows the entry the file tools will act on; a path they refuse shows as written.
  resolve_ = [this](std::string_view model_path) { return paths_.resolveEntryPath(model_path).value_or(""); };
  if (options_.tools.audit_dir.empty()) options_.tools.audit_dir = options_.retrieval.data_root;
  arch_ = std::make_shared<archassist::ArchAssistTools>();
  chapters_ = [this](const Context& ctx, const std::string& path, const std::string& chapter,
                     const StatusCallback& status) { return readDocumentWithChapter(ctx, path, chapter, status); };
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  end_life_ = end;
}

AIService::~AIService() {
  Close();
  // Tasks left to finish (a late knowledge-base search) still use the engine: wait for them.
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return tasks_ == 0; });
}

AIService::TaskToken AIService::beginTask() {
  {
    std::lock_guard lk(tasks_mu_);
    ++tasks_;
  }
  return TaskToken(static_cast<void*>(this), [](void* p) {
    auto* self = static_cast<AIService*>(p);
    std::lock_guard lk(self->tasks_mu_);
    --self->tasks_;
    self->tasks_cv_.notify_all();
  });
}

void AIService::Close() {
  if (end_life_) end_life_();
}

void AIService::SetPluginManager(std::shared_ptr<PluginHost> host, std::shared_ptr<plugin::HookGateway> hooks) {
  std::lock_guard lk(mu_);
  host_ = std::move(host);
  skills_ = hooks ? std::make_shared<PluginSkillProvider>(std::move(hooks), RealClock(), options_.tools.skill_list_ttl)
                  : nullptr;
}
void AIService::SetUIActionHandler(UIActionHandler handler) {
  std::lock_guard lk(mu_);
  ui_ = std::move(handler);
}
void AIService::SetSkillProvider(std::shared_ptr<skills::RemoteProvider> provider) {
  std::lock_guard lk(mu_);
  skills_ = std::move(provider);
}
void AIService::SetChapterReader(ChapterReader reader) {
  std::lock_guard lk(mu_);
  chapters_ = std::move(reader);
}
void AIService::SetIndexedFileCheck(IndexedFileCheck indexed) {
  std::lock_guard lk(mu_);
  indexed_ = std::move(indexed);
}
void AIService::SetConfigService(std::shared_ptr<storage::ConfigServicePort> config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}
void AIService::SetToolSet(std::shared_ptr<ToolSet> tools) {
  std::lock_guard lk(mu_);
  tools_ = std::move(tools);
}
void AIService::SetActionPlanEmitter(ActionPlanEmitter emit) {
  std::shared_ptr<ActionGate> gate;
  {
    std::lock_guard lk(mu_);
    gate = gate_;
  }
  if (gate) gate->SetEmitter(std::move(emit));
}
void AIService::SetToolPathResolver(ToolPathResolver resolve) {
  std::lock_guard lk(mu_);
  resolve_ = std::move(resolve);
}
void AIService::DisableActionGate() {
  std::lock_guard lk(mu_);
  gate_.reset();
}

bool AIService::ResolveActionPlan(std::string_view plan_id, bool approve) {
  auto c = collaborators();
  return c.gate && c.gate->Resolve(plan_id, approve);
}

AIService::Collaborators AIService::collaborators() {
  std::lock_guard lk(mu_);
  return {host_, config_, tools_, resolve_, gate_, ui_, skills_, chapters_, indexed_, search_};
}

double AIService::relevanceGateThreshold() {
  auto c = collaborators();
  if (!c.config) return kDefaultRelevanceGate;
  const double v = c.config->GetHybridConfig().RelevanceGateScore;
  return v > 0 ? v : kDefaultRelevanceGate;
}

int64_t AIService::maxRounds(const Collaborators& c) {
  int64_t rounds = options_.default_tool_rounds;
  if (c.config) {
    const int64_t v = c.config->GetAll().Stream.MaxToolRounds;
    if (v >= 1) rounds = v;
  }
  return std::min(rounds, options_.max_tool_rounds_cap);
}

std::vector<foundation::ChatMessage> AIService::trimContextWindow(const std::vector<foundation::ChatMessage>& messages) {
  auto c = collaborators();
  int64_t r = options_.default_window_rounds;
  if (c.config) {
    const int64_t v = c.config->GetAll().Stream.ContextWindowRounds;
    if (v > 0) r = v;
  }
  const size_t n = messages.size();
  const size_t window = static_cast<size_t>(2 * r);
  if (n <= window + 1) return messages;
  size_t first_user = 0;
  for (size_t i = 0; i < n; ++i) {
    if (messages[i].Role == "user") {
      first_user = i;
      break;
    }
  }
  std::vector<foundation::ChatMessage> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_user));
  const size_t from = std::max(n - window, first_user);
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
  if (out.size() != n && logger_) {
    logger_->Infof("[AI] Context window trimmed: {} -> {} messages ({} rounds)", n, out.size(), r);
  }
  return out;
}

foundation::FCStatusEvent AIService::statusEvent(std::string step, std::string message, int64_t round, MonoTime start,
                                                 std::string tool_name) const {
  foundation::FCStatusEvent e;
  e.Step = std::move(step);
  e.Message = std::move(message);
  e.Timestamp = clock_.NowUnixMillis();
  e.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count();
  e.Round = round;
  e.ToolName = std::move(tool_name);
  return e;
}

AIService::Confirmation AIService::confirmActionPlan(const Context& ctx, std::string_view question,
                                                     const std::vector<ToolCallView>& calls,
                                                     const StructuredStatusCallback& structured, int64_t round,
                                                     MonoTime loop_start) {
  auto c = collaborators();
  Confirmation out;
  out.consulted = true;
  ActionPlan plan;
  plan.Query = std::string(question);
  for (const auto& call : calls) {
    if (auto a = describePlannedAction(call.ID, call.Name, call.Arguments, c.resolve)) plan.Actions.push_back(*a);
  }
  if (plan.Actions.empty() || !c.gate) return out;
  const size_t count = plan.Actions.size();
  if (structured) {
    structured(statusEvent("awaiting_confirm", fmt::format("🔐 需要您确认 {} 项操作后才会执行", count), round, loop_start));
  }
  // The user's answer must not be lost because the turn was cancelled meanwhile: the wait keeps the
  // turn's values but ends only with the answer, the time-out or the engine's close.
  (void)ctx;
  auto approved = c.gate->Request(life_, std::move(plan));
  auto log = logger_ ? logger_->WithTraceID(foundation::TraceIDFromContext(ctx)) : foundation::LogEntry(nullptr, {});
  if (!approved) {
    if (logger_) log.Warnf("动作确认未完成（{} 项操作未执行）：{}", count, approved.error().Text());
    return out;
  }
  if (!*approved) {
    if (logger_) log.Infof("用户拒绝了 {} 项写操作，已跳过执行", count);
    return out;
  }
  for (const auto& call : calls) {
    if (!RiskOfTool(call.Name).empty()) out.approved.insert(call.ID);
  }
  return out;
}

Result<std::string> AIService::chatViaPluginHTTP(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                                 const StatusCallback& status,
                                                 const StructuredStatusCallback& structured) {
  auto c = collaborators();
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
  const ordered_json tools = toolDefsJson(getToolDefs(ctx));
  const int64_t max_rounds = maxRounds(c);

  auto call = [&](const ordered_json& tool_list) -> Result<std::string> {
    if (!c.host) return Fail("plugin host not available");
    return c.host->CallPluginHTTPChatToolsContext(ctx, options_.plugin_id, requestBody(conversation, tool_list, system));
  };

  bool corrected = false;
  for (int64_t k = 0; k < max_rounds; ++k) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    say(k == 0 ? std::string("🤔 正在分析问题，决定下一步操作...") : fmt::format("🤔 正在思考第 {} 轮...", k + 1));
    report(statusEvent("thinking", fmt::format("🤔 正在分析问题（第 {}/{} 轮）", k + 1, max_rounds), k, start));

    auto raw = call(tools);
    if (!raw) {
      const std::string& t = raw.error().Text();
      if (t.find("Function call is not supported") != std::string::npos || t.find("20037") != std::string::npos) {
        if (has_logger) log.Errorf("[AI] Model does not support Function Calling, aborting (no fallback): {}", t);
        return Fail(Error::Tagged(kFCUnsupportedKind, 0, raw.error()));
      }
      return Fail(Error::WithCause(fmt::format("HTTP chat/tools call failed: {}", t), raw.error()));
    }
    auto parsed = json::Parse(*raw);
    if (!parsed) return Fail(Wrap(parsed.error(), "parse chat/tools response"));
    const njson& reply = *parsed;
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
      if (!text::TrimSpace(cleaned.text).empty()) return cleaned.text;
      if (corrected) return std::string(kLeakedTwiceAnswer);
      say("🔍 正在检索本地索引...");
      auto e = statusEvent("searching", "🔍 正在检索本地索引...", k, start, "search_files");
      e.Duration = 0;
      report(e);
      conversation.push_back(message("assistant", answer));
      conversation.push_back(message("user", kCorrectionMessage));
      corrected = true;
      continue;
    }

    const njson* calls_json = nullptr;
    if (reply.is_object()) {
      auto it = reply.find("tool_calls");
      if (it != reply.end() && it->is_array() && !it->empty()) calls_json = &*it;
    }
    if (finish == "tool_calls" && calls_json) {
      ToolRound round{q, k, start, status, structured, c.gate != nullptr};
      if (auto ended = runToolRound(ctx, round, reply, *calls_json, conversation)) return *ended;
      continue;
    }

    if (!answer.empty()) {
      StrippedAnswer cleaned = stripLeakedToolCalls(answer);
      if (!text::TrimSpace(cleaned.text).empty()) return cleaned.text;
    }
    return Failf("chat/tools returned unexpected finish_reason: {}", finish);
  }

  if (ctx.Done()) return Fail(ctx.Err().error());
  if (has_logger) log.Warnf("工具调用轮数已达上限（{}），正在基于已收集信息生成最终回答", max_rounds);
  say("📝 正在基于已收集的信息生成回答...");
  conversation.push_back(message("user", kClosingMessage));
  auto raw = call(ordered_json::array());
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
std::optional<std::string> AIService::runToolRound(const Context& ctx, const ToolRound& round, const njson& reply,
                                                   const njson& calls_json, ordered_json& conversation) {
  const bool has_logger = logger_ != nullptr;
  auto log = has_logger ? logger_->WithTraceID(foundation::TraceIDFromContext(ctx)) : foundation::LogEntry(nullptr, {});
  auto say = [&](const std::string& line) {
    if (round.status) round.status(line);
  };
  auto report = [&](foundation::FCStatusEvent e) {
    if (round.structured) round.structured(e);
  };
  njson calls = calls_json;
  for (auto& tc : calls) {
    if (!tc.is_object()) continue;
    auto t = tc.find("type");
    if (t == tc.end() || (t->is_string() && t->get<std::string>().empty())) tc["type"] = "function";
  }
  ordered_json assistant_msg = ordered_json::object();
  assistant_msg["role"] = "assistant";
  assistant_msg["tool_calls"] = ordered(calls);
  if (const std::string rc = textMember(reply, "reasoning_content"); !rc.empty()) {
    assistant_msg["reasoning_content"] = rc;
  }
  conversation.push_back(std::move(assistant_msg));

  std::vector<ToolCallView> views;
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
  const size_t runnable = std::min(views.size(), options_.max_calls_per_reply);
  Confirmation confirmation;
  if (round.gated) {
    confirmation = confirmActionPlan(ctx, round.question, std::vector<ToolCallView>(views.begin(), views.begin() + runnable),
                                     round.structured, round.index, round.loop_start);
  } else {
    confirmation.consulted = true;
  }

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
      call_ctx = WithSkillStatusHandler(ctx, [this, &report, k = round.index, start = round.loop_start](const std::string& skill, const std::string& t) {
        report(statusEvent("skill", fmt::format("🛠 调用技能 {}：{}", skill, t), k, start, skill));
      });
    }
    std::string result = dispatchTool(call_ctx, v.Name, v.Arguments, round.status);
    if (text::HasPrefix(result, kAskUserPrefix)) {
      return fmt::format("❓ {}\n\n（请回复以继续，我将基于您的回答完成任务。）", result.substr(kAskUserPrefix.size()));
    }
    if (isToolFailureResult(result)) {
      if (has_logger) log.Warnf("工具「{}」执行失败：{}", v.Name, cutText(result, options_.error_quote_bytes));
      say(fmt::format("⚠️ 工具「{}」执行失败，正在请求模型重新处理...", v.Name));
      report(statusEvent("tool_error", fmt::format("⚠️ 工具「{}」执行失败", v.Name), round.index, round.loop_start, v.Name));
    }
    conversation.push_back(toolMessage(v.ID, result));
  }
  return std::nullopt;
}

Result<std::string> readFileContent(std::string_view path) {
  const fs::path p{std::string(path)};
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    return Fail(Error::WithCause(fmt::format("无法访问文件: {}", ec ? ec.message() : "no such file or directory"),
                                 Error::New(ec ? ec.message() : "no such file or directory")));
  }
  if (fs::is_directory(st)) return Fail("是目录");
  const auto size = fs::file_size(p, ec);
  if (ec) return Fail(Error::New(fmt::format("无法访问文件: {}", ec.message())));
  if (static_cast<int64_t>(size) > kReadFileMaxBytes) return Failf("文件过大 ({} bytes)", size);
  std::ifstream in(p, std::ios::binary);
  if (!in) return Failf("读取失败: {}", std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("读取失败: read error");
  return readFileContentOf(std::move(data));
}

Result<std::string> readFileContentOf(std::string data) {
  if (static_cast<int64_t>(data.size()) > kReadFileMaxBytes) return Failf("文件过大 ({} bytes)", data.size());
  if (!text::IsValidUtf8(data)) return std::string("[二进制文件，无法读取文本内容]");
  if (data.size() <= kReadFileExcerptBytes) return data;
  return cutText(data, kReadFileExcerptBytes) + "\n...(内容已截断)";
}

}  // namespace pelora::assistant
