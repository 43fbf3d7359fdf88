// The assistant engine: one object per process that answers chat turns through the tool-calling
// loop with the semantic-search plugin ("vector"). It is the facade the host and the front end call;
// the work is done by its parts, each with a header of its own:
//   wiring.h          the collaborators the host sets, shared by every part, and the engine's tasks
//   retrieval.h       what "search_files" answers and the material text of files
//   tool_runner.h     the tool definitions and the execution of one call (file tools, search, skills)
//   chapter_reading.h read_file's reading of long documents by chapter, page or window
//   tool_loop.h       the rounds of model replies and tool calls of one turn, with confirmations
//   plain_chat.h      the fallback of the turn without streaming through "vector.chat"
// and the turn itself (ChatStream: checks, context window, architecture mode, second attempt,
// citations, paced delivery) here, in chat_turn.cpp.
//
// Per-turn values (trace id, architecture enrichment, skill-status handler) travel in the turn's
// Context (turn_values.h), never in the engine, so concurrent turns never see each other's values.
//
// Thread use: collaborators are set before the first turn; afterwards every operation is safe for
// concurrent use and several turns run at once, each on its caller's thread. Close() ends the waits
// for confirmations and stops writes to the chunk store; the engine must outlive every turn running
// on it, and its destructor waits for the tasks it started (late knowledge-base searches, abandoned
// second attempts and plugin chats) to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/action_gate.h"
#include "assistant/chapter_reading.h"
#include "assistant/chat_turn.h"
#include "assistant/engine_options.h"
#include "assistant/file_audit.h"
#include "assistant/material.h"
#include "assistant/plain_chat.h"
#include "assistant/ports/plugin_host.h"
#include "assistant/rag_cache.h"
#include "assistant/retrieval.h"
#include "assistant/safe_paths.h"
#include "assistant/skills/skill.h"
#include "assistant/tool_defs.h"
#include "assistant/tool_loop.h"
#include "assistant/tool_runner.h"
#include "assistant/turn_values.h"
#include "assistant/wiring.h"
#include "foundation/model/chunk.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {
class HookGateway;
}  // namespace pelora::plugin

namespace pelora::assistant {

// What one turn hands back with its answer.
struct TurnOutcome {
  std::vector<foundation::Reference> refs;
  std::optional<std::vector<int>> remap;  // set when the final selection renumbered the references
  double confidence = 0;
};

inline constexpr std::string_view kFCUnsupportedAnswer =
    "当前模型不支持 Function Calling（工具调用）功能。\n\n请切换到支持工具调用的模型，例如：\n• Kimi-K2.6\n• GLM-5.1\n• DeepSeek-V4-Flash\n\n在「设置 → AI 模型」中切换后即可正常使用墨渊阁的全部功能。";

class AIService {
 public:
  explicit AIService(std::shared_ptr<foundation::Logger> logger, AIServiceOptions options = {},
                     Clock& clock = RealClock());
  ~AIService();
  AIService(const AIService&) = delete;
  AIService& operator=(const AIService&) = delete;

  // ---- collaborators (set before the first turn) ----
  // The plugin manager: `host` as the engine calls it, `hooks` as the skills reach it (the same
  // manager). The skill provider is built over `hooks`; without it no skill is offered.
  void SetPluginManager(std::shared_ptr<PluginHost> host, std::shared_ptr<plugin::HookGateway> hooks = nullptr);
  void SetConfigService(std::shared_ptr<storage::ConfigServicePort> config);
  void SetToolSet(std::shared_ptr<ToolSet> tools);
  void SetActionPlanEmitter(ActionPlanEmitter emit);
  // The path resolution plans describe (the file tools' own unless set).
  void SetToolPathResolver(ToolPathResolver resolve);
  // Without a gate, risky calls never run: each gets the refusal text. The engine makes its gate in
  // the constructor; this removes it (for a host that cannot ask the user).
  void DisableActionGate();
  void SetUIActionHandler(UIActionHandler handler);
  void SetSkillProvider(std::shared_ptr<skills::RemoteProvider> provider);
  // read_file's chapter reader (the engine's ChapterReading unless set).
  void SetChapterReader(ChapterReader reader);
  // The main index's look-up of read_file's second chance (SetSearchService installs the search
  // service's own when it has one).
  void SetIndexedFileCheck(IndexedFileCheck indexed);
  void SetSearchService(std::shared_ptr<search::SearchServicePort> search);
  void SetChunkReader(std::shared_ptr<storage::ChunkReader> chunks);
  // The loop turns run (the engine's ToolCallingLoop unless set: a scripted stand-in in tests).
  void SetToolLoop(ToolLoop loop);
  // The architecture mode's tools; without them an architecture question is answered as any other.
  void SetArchReplyTools(std::shared_ptr<ArchReplyTools> tools);

  // The main index's records of these paths (live records, in order); none without the search service.
  std::vector<foundation::FileInfo> FilesByPaths(const std::vector<std::string>& paths);

  // ---- the turn ----

  // One turn: checks the messages, trims them to the context window, notices an architecture
  // question, gets the complete answer from the tool loop (once more, bounded by 120 s, after a
  // failure that is not "no function calling"), repairs or cleans its citations, hands it to `answer`
  // in paced pieces and selects the references that go with it. `answer` must be given; either status
  // callback may be empty. Errors: "对话消息不能为空", "发送内容不能为空，请输入要询问的问题", ctx's
  // error, "AI 助手暂不可用：墨渊阁插件未响应。（搜索功能不受影响）" (no plugin host), kFCUnsupportedAnswer,
  // a permanent error unchanged, "AI 助手暂不可用：%s。（搜索功能不受影响）". A turn cancelled after its
  // answer was complete still succeeds.
  Result<TurnOutcome> ChatStream(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                 const AnswerCallback& answer, const StatusCallback& status,
                                 const StructuredStatusCallback& structured);

  struct ChatAnswer {
    std::string answer;
    std::vector<foundation::Reference> refs;
    double confidence = 0;
  };
  // One turn without streaming: the tool loop without callbacks, else (not for "no function
  // calling") PluginChat's answer bounded by 120 s behind its breaker. The answer's citations are
  // checked and the cited references renumbered. Errors: the message checks, "AI 助手暂不可用：墨渊阁
  // 插件未响应。（搜索功能不受影响）", "AI 助手暂不可用：%s。（搜索功能不受影响）", kFCUnsupportedAnswer,
  // permanent errors unchanged.
  Result<ChatAnswer> Chat(const std::vector<foundation::ChatMessage>& messages);

  // The history cut to the last 2r messages (r = context_window_rounds, 4 when unset), keeping every
  // message before the first "user" message; a history of at most 2r + 1 messages is unchanged.
  std::vector<foundation::ChatMessage> trimContextWindow(const std::vector<foundation::ChatMessage>& messages);

  // Passes the front end's answer to the gate; true when the plan was waiting.
  bool ResolveActionPlan(std::string_view plan_id, bool approve);
  ActionGate* Gate();

  // Ends every wait for a confirmation (with "context canceled"); turns then go on without approval.
  void Close();

  // ---- the parts ----
  Retrieval& retrieval() { return retrieval_; }
  ToolRunner& tools() { return tools_; }
  ChapterReading& chapters() { return chapters_; }
  ToolCallingLoop& loop() { return loop_; }
  PluginChat& pluginChat() { return plain_; }

  // ---- the parts' operations, as the engine's (see their headers) ----
  using SearchFlags = Retrieval::SearchFlags;
  using KBStage = Retrieval::KBStage;
  using ToolCallView = ToolCallingLoop::ToolCallView;
  using Confirmation = ToolCallingLoop::Confirmation;
  using ToolRound = ToolCallingLoop::ToolRound;

  std::string searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status) {
    return retrieval_.searchForTool(ctx, query, status);
  }
  std::string searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status,
                            SearchFlags& flags) {
    return retrieval_.searchForTool(ctx, query, status, flags);
  }
  Result<std::pair<std::string, std::string>> materialContentWithLocation(const Context& ctx, std::string_view path,
                                                                          std::string_view query,
                                                                          const StatusCallback& status) {
    return retrieval_.materialContentWithLocation(ctx, path, query, status);
  }
  Result<MaterialBody> materialText(const Context& ctx, std::string_view path, const StatusCallback& status) {
    return retrieval_.materialText(ctx, path, status);
  }
  std::optional<std::string> readLargeDocumentExcerpt(const Context& ctx, std::string_view path,
                                                      const StatusCallback& status) {
    return retrieval_.readLargeDocumentExcerpt(ctx, path, status);
  }
  bool isVectorPluginQuickAvailable(std::string& reason) { return retrieval_.isVectorPluginQuickAvailable(reason); }
  KBStage searchKnowledgeBaseWithTimeout(const Context& ctx, std::string_view query, const StatusCallback& status,
                                         SearchFlags& flags) {
    return retrieval_.searchKnowledgeBaseWithTimeout(ctx, query, status, flags);
  }
  double relevanceGateThreshold() { return retrieval_.relevanceGateThreshold(); }
  RAGCache& RagCache() { return retrieval_.RagCache(); }
  MaterialCache& DocumentCache() { return retrieval_.DocumentCache(); }

  std::string readDocumentWithChapter(const Context& ctx, const std::string& path, const std::string& chapter,
                                      const StatusCallback& status) {
    return chapters_.readDocumentWithChapter(ctx, path, chapter, status);
  }

  std::vector<ToolDef> getToolDefs(const Context& ctx) { return tools_.getToolDefs(ctx); }
  std::string dispatchTool(const Context& ctx, std::string_view name, std::string_view args,
                           const StatusCallback& status) {
    return tools_.dispatchTool(ctx, name, args, status);
  }
  std::string executeSkillTool(const Context& ctx, std::string_view args, const StatusCallback& status) {
    return tools_.executeSkillTool(ctx, args, status);
  }
  const SafePaths& Paths() const { return tools_.Paths(); }

  Result<std::string> chatViaPluginHTTP(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                        const StatusCallback& status, const StructuredStatusCallback& structured) {
    return loop_.chatViaPluginHTTP(ctx, messages, status, structured);
  }
  Confirmation confirmActionPlan(const Context& ctx, std::string_view question, const std::vector<ToolCallView>& calls,
                                 const StructuredStatusCallback& structured, int64_t round, MonoTime loop_start) {
    return loop_.confirmActionPlan(ctx, question, calls, structured, round, loop_start);
  }

 private:
  // The engine's own life: it ends with Close().
  struct Life {
    Context ctx;
    CancelFunc end;
  };
  static Life makeLife();
  static AIServiceOptions withDefaults(AIServiceOptions options);
  Executor& taskExecutor() { return options_.retrieval.executor ? *options_.retrieval.executor : *own_tasks_; }

  Result<TurnOutcome> deliverAnswer(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                    const AnswerCallback& answer, const StatusCallback& status,
                                    const StructuredStatusCallback& structured, const ToolLoop& loop,
                                    const std::shared_ptr<ArchReplyTools>& arch);
  Result<TurnOutcome> secondAttempt(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                    const AnswerCallback& answer, const StatusCallback& status,
                                    const StructuredStatusCallback& structured, const ToolLoop& loop,
                                    const std::shared_ptr<ArchReplyTools>& arch);
  std::string postProcessArchReply(const Context& ctx, const std::string& reply,
                                   const std::vector<foundation::ChatMessage>& messages, const ToolLoop& loop,
                                   ArchReplyTools& arch);

  // Declared in the order they are built: each part reaches only those above it.
  std::shared_ptr<foundation::Logger> logger_;
  const AIServiceOptions options_;
  Clock& clock_;
  Wiring wiring_;
  TaskCounter tasks_;
  std::unique_ptr<Executor> own_tasks_ = std::make_unique<Executor>(32, 1024);
  Life life_;
  FileOpAudit audit_;
  Retrieval retrieval_;
  ToolRunner tools_;
  ChapterReading chapters_;
  ToolCallingLoop loop_;
  PluginChat plain_;
};

}  // namespace pelora::assistant
