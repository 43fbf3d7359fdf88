// The assistant engine: one object per process that answers chat turns through the tool-calling
// loop with the semantic-search plugin ("vector"). A turn's question, the tool definitions and the
// system prompt go to the plugin's "/chat/tools" endpoint; the tools the model asks for run (risky
// ones only after the user approved them through the ActionGate), their results go back, and the
// model's final answer text is returned, with any tool-call JSON the model wrote into it removed.
// When the model calls "search_files", searchForTool gathers local material (knowledge base, main
// index, chunk store, the plugin's vector search) as numbered passages cited with the turn's numbers.
//
// Per-turn values (trace id, architecture enrichment, skill-status handler) travel in the turn's
// Context, never in the engine, so concurrent turns never see each other's values.
//
// Thread use: collaborators are set before the first turn; afterwards every operation is safe for
// concurrent use and several turns run at once, each on its caller's thread. Close() ends the waits
// for confirmations and stops writes to the chunk store; the engine must outlive every turn running
// on it, and its destructor waits for the knowledge-base searches left to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/action_gate.h"
#include "assistant/archassist/arch_detect.h"
#include "assistant/chat_turn.h"
#include "assistant/material.h"
#include "assistant/rag_cache.h"
#include "assistant/ports/plugin_host.h"
#include "assistant/safe_paths.h"
#include "assistant/skills/skill.h"
#include "assistant/tool_defs.h"
#include "foundation/model/chunk.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "search/health/circuit_breaker.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::storage {
class ConfigServicePort;
class ChunkReader;
}  // namespace pelora::storage

namespace pelora::plugin {
class HookGateway;
}  // namespace pelora::plugin

namespace pelora::search {
class SearchServicePort;
}  // namespace pelora::search

namespace pelora::assistant {

using StatusCallback = std::function<void(const std::string& line)>;
using StructuredStatusCallback = std::function<void(const foundation::FCStatusEvent& event)>;
// How a skill tool reports its progress: the skill's name and a line of text.
using SkillStatusHandler = std::function<void(const std::string& skill, const std::string& text)>;

// A stand-in for the engine's own tools: a host that offers other tools (and the loop's tests) sets
// one; getToolDefs and dispatchTool then answer from it. Implementations are safe for concurrent use.
class ToolSet {
 public:
  virtual ~ToolSet() = default;
  // The definitions sent every round, unchanged.
  virtual std::vector<ToolDef> Definitions() = 0;
  // Runs one call and answers its result text (see dispatchTool).
  virtual std::string Dispatch(const Context& ctx, std::string_view name, std::string_view args,
                               const StatusCallback& status) = 0;
};

// What "open_ui" runs: the action id and its params; true when it was done.
using UIActionHandler = std::function<bool(std::string_view action, std::string_view params)>;

// The chapter reader of read_file for office documents and chapter requests: successful texts begin
// with "[来源%d] 文件 %s" (the reader submits the reference to the turn), failures with "读取文件失败".
using ChapterReader = std::function<std::string(const Context& ctx, const std::string& path,
                                                const std::string& chapter, const StatusCallback& status)>;

// ---- values of one turn, carried by its Context ----

Context WithTurnEnrichment(const Context& ctx, std::shared_ptr<const archassist::Enrichment> enrichment);
// The turn's enrichment, or nullptr for an ordinary turn.
const archassist::Enrichment* TurnEnrichment(const Context& ctx);
Context WithSkillStatusHandler(const Context& ctx, SkillStatusHandler handler);
// The handler the loop put into a call's context, or nullptr.
const SkillStatusHandler* SkillStatusHandlerFrom(const Context& ctx);

// The kind tag of "the chosen model cannot call tools"; its text is the wrapped failure's text.
inline constexpr std::string_view kFCUnsupportedKind = "fc_unsupported";
bool IsFCUnsupportedError(const Error& err);

// The fixed texts the loop sends or answers.
inline constexpr std::string_view kRefusalText =
    "用户已拒绝执行该操作（未经确认），本次未做任何改动，请勿重试。请向用户说明您原本打算做什么，并征求明确指示后再继续。";
inline constexpr std::string_view kTooManyCallsText = "本轮工具调用过多，该调用未执行，请分批调用。";
inline constexpr std::string_view kLeakedTwiceAnswer =
    "已拦截一次非受控的工具调用（正文里的工具调用 JSON 未执行）。请换一个关键词重新提问，或直接告诉我文件名/路径。";

struct AIServiceOptions {
  Duration action_timeout = seconds(180);  // how long a plan waits for its answer
  int64_t default_tool_rounds = 8;         // when the setting is missing or below 1
  int64_t max_tool_rounds_cap = 32;        // a larger setting counts as this
  size_t max_calls_per_reply = 16;         // further calls of one reply are answered without running
  int64_t default_window_rounds = 4;       // context_window_rounds when unset
  size_t error_quote_bytes = 4096;         // the most of a plugin's text quoted in an error
  std::string plugin_id = "vector";        // the plugin that holds the provider connection
  struct Retrieval {
    Duration health_wait = seconds(5);      // the health probe of the semantic plugin
    Duration soft_deadline = seconds(15);   // the knowledge base: tell the user the search goes on
    Duration hard_deadline = seconds(30);   // the knowledge base: go on without it
    Duration extract_budget = seconds(20);  // one office or PDF document
    Duration pdf_page_budget = seconds(20);  // one PDF page read by chapter
    int64_t extract_max_bytes = 8 << 20;
    int64_t doc_max_bytes = 200 << 20;      // larger documents are not read
    size_t head_window = 1 << 20;           // read of a large plain file
    size_t max_index_blocks = 4000;         // blocks of one file stored in the chunk store
    size_t rag_cache_entries = 256;
    Duration rag_cache_ttl = seconds(300);
    size_t doc_cache_entries = 5;           // evict while this many are held
    size_t doc_cache_bytes = 64u << 20;
    std::string data_root;                  // material is never read below it
    Executor* executor = nullptr;           // knowledge-base searches and lazy indexing; the engine's own when null
    Executor* probe_executor = nullptr;     // health probes; SharedExecutor() when null
  } retrieval;
  struct Tools {
    std::string home;                          // the file tools' tree; DefaultHomeDir() when empty
    std::string audit_dir;                     // "file_op" lines go to its logs/; retrieval.data_root when empty
    std::vector<std::string> protected_roots;  // refused besides the data root and the secret key's folder
    size_t read_chars = 1500;                  // of a plain text file
    size_t list_entries = 50;
    int64_t create_max_bytes = 10 << 20;
    Duration skill_list_ttl = seconds(30);
    // Runs between create_file's existence check and the creation (tests make a file appear there).
    std::function<void(const std::string& entry)> before_create;
  } tools;
  struct Turn {
    StreamBuffer::Limits pacing;                  // the answer's pieces and the pause after each
    Duration second_attempt = seconds(120);       // the retry after a failed first attempt
    std::string audit_dir;                        // "arch_ctx" lines; retrieval.data_root when empty
    Duration plain_chat_fallback = seconds(120);  // Chat's answer through "vector.chat"
  } turn;
};

// The loop a turn runs: the messages in, the complete answer out (chatViaPluginHTTP's contract).
using ToolLoop = std::function<Result<std::string>(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                                   const StatusCallback& status, const StructuredStatusCallback& structured)>;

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
  // The path resolution plans describe (ResolveToolPath unless set).
  void SetToolPathResolver(ToolPathResolver resolve);
  // Without a gate, risky calls never run: each gets the refusal text. The engine makes its gate in
  // the constructor; this removes it (for a host that cannot ask the user).
  void DisableActionGate();
  void SetUIActionHandler(UIActionHandler handler);
  void SetSkillProvider(std::shared_ptr<skills::RemoteProvider> provider);
  void SetChapterReader(ChapterReader reader);
  // The main index's look-up of read_file's second chance (SetSearchService installs the search
  // service's own when it has one).
  void SetIndexedFileCheck(IndexedFileCheck indexed);
  // The main index's records of these paths (live records, in order); none without the search service.
  std::vector<foundation::FileInfo> FilesByPaths(const std::vector<std::string>& paths);

  // The loop turns run (chatViaPluginHTTP unless set: a scripted stand-in in tests).
  void SetToolLoop(ToolLoop loop);
  // The architecture mode's tools; without them an architecture question is answered as any other.
  void SetArchReplyTools(std::shared_ptr<ArchReplyTools> tools);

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

  // ---- the plain chat path ----

  struct ChatAnswer {
    std::string answer;
    std::vector<foundation::Reference> refs;
    double confidence = 0;
  };
  // One turn without streaming: the tool loop without callbacks, else (not for "no function
  // calling") the plugin's "vector.chat" over a prompt holding the retrieved material, bounded by
  // 120 s and guarded by a breaker (3 failures, 30 s). The answer's citations are checked and the
  // cited references renumbered. Errors: the message checks, "AI 助手暂不可用：墨渊阁插件未响应。（搜索功能
  // 不受影响）", "AI 助手暂不可用：%s。（搜索功能不受影响）", kFCUnsupportedAnswer, permanent errors unchanged.
  Result<ChatAnswer> Chat(const std::vector<foundation::ChatMessage>& messages);
  // chatViaPlugin on a task bounded by `limit`: "plugin chat timeout after %v" when it ends first.
  Result<std::string> chatViaPluginWithTimeout(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                               Duration limit);
  // The last message through "vector.chat". Errors: "vector plugin LLM not available", "parse plugin
  // response: ...", the permanent balance and authentication errors ("%w: %s"), "plugin error: %s",
  // "plugin returned empty reply".
  Result<std::string> chatViaPlugin(const Context& ctx, const std::vector<foundation::ChatMessage>& messages);
  // The plain chat prompt: the tool boundaries, the usage notes, the material rules and "## 检索结果"
  // with the retrieval's material for `question`.
  std::string buildSystemPrompt(const Context& ctx, std::string_view question);
  // The breaker of the plain chat path, with its log lines.
  bool isPluginChatBroken();
  void recordPluginChatFailure(const Error& err);
  void recordPluginChatSuccess();

  // ---- long documents ----

  // read_file's reading of an office document, or of any file with a chapter argument: the
  // beginning, the table of contents (chapter "list") or one chapter, outline entry, PDF page or
  // window. Never fails: every outcome is a text for the model; successful ones begin with
  // "[来源%d] 文件 %s" (the file is submitted to the turn's citations).
  std::string readDocumentWithChapter(const Context& ctx, const std::string& path, const std::string& chapter,
                                      const StatusCallback& status);
  // One PDF page as read by chapter (page from 1), or the text saying why not.
  std::string readPDFPageForChapter(const std::string& path, int64_t page, std::string_view label);

  // ---- tools ----

  // The tools of one run: the eight fixed ones, then "use_skill" when the skill provider lists at
  // least one skill (its failure only leaves the tool out). A stand-in ToolSet answers instead.
  std::vector<ToolDef> getToolDefs(const Context& ctx);
  // Runs one call and answers its result text, never an error: a failure is a text that
  // isToolFailureResult recognises; "ASK_USER:<question>" ends the turn with a question. Unknown
  // names answer "未知工具: %s". The call's Context carries the turn's citations and skill-status
  // handler; a cancelled one makes create_file and delete_file change nothing.
  std::string dispatchTool(const Context& ctx, std::string_view name, std::string_view args,
                           const StatusCallback& status);
  std::string executeToolWithStatus(const Context& ctx, std::string_view name, std::string_view args,
                                    const StatusCallback& status);
  // "search_media": the main program's media search, worded for the model.
  std::string searchMedia(const Context& ctx, std::string_view query, std::string_view media_type, int64_t top_k);
  // "open_ui" with {"action","params"}.
  std::string executeOpenUITool(std::string_view args);
  // "use_skill" with {"name","request"}: the skill's instructions (at most 32,768 bytes) for the model.
  std::string executeSkillTool(const Context& ctx, std::string_view args, const StatusCallback& status);
  // The path rules of the file tools.
  const SafePaths& Paths() const { return paths_; }

  // ---- retrieval ----
  void SetSearchService(std::shared_ptr<search::SearchServicePort> search);
  void SetChunkReader(std::shared_ptr<storage::ChunkReader> chunks);

  // The flags of one retrieval call; each call owns its own.
  struct SearchFlags {
    bool floor_filtered = false;
    bool relevance_gate = false;
    std::string health_reason;
  };

  // The retrieval behind "search_files": numbered material under the fixed header, possibly led by
  // signal lines, or a single signal line. Never fails. Labels carry the turn's numbers.
  std::string searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status);
  // The same, with the call's flags handed back (for tests and logs).
  std::string searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status, SearchFlags& flags);

  // The passages of one file for one query and their location ("" when none). Errors: "文件标识为空",
  // the reading errors of materialText.
  Result<std::pair<std::string, std::string>> materialContentWithLocation(const Context& ctx, std::string_view path,
                                                                          std::string_view query,
                                                                          const StatusCallback& status);
  // The whole usable text of a file. Errors: "无法访问文件: ...", "是目录", "无可提取正文", "不是可读的普通文件",
  // "敏感或受保护的路径，不读取", "文档过大 (%d bytes)", "读取失败: ...", ErrNoTextLayer().
  Result<std::string> materialText(const Context& ctx, std::string_view path, const StatusCallback& status);
  // The text of an office or PDF document, cached while the file is unchanged.
  Result<std::string> loadDocumentText(const Context& ctx, const std::string& path, int64_t size, int64_t mod_time_ns,
                                       const StatusCallback& status);
  // The excerpt the read_file tool shows when its plain read fails; nullopt when there is none.
  std::optional<std::string> readLargeDocumentExcerpt(const Context& ctx, std::string_view path,
                                                      const StatusCallback& status);
  // Queues the blocks of `text` for the chunk store (file id = path, source "text"); nobody waits.
  void indexMaterialChunksAsync(const std::string& path, const std::string& text);
  // The chunk store's passages of one file for a query (none when they are all video frames).
  std::vector<MaterialSnippet> fileChunkSnippets(std::string_view path, std::string_view query);

  // The health probe of the semantic plugin: true when it answered healthy in time; `reason` gets the
  // failure reason ("" on success).
  bool isVectorPluginQuickAvailable(std::string& reason);

  // The knowledge-base stage: material already renumbered to the turn and its state
  // (0 material, 1 nothing usable, 2 hard time-out, 3 unavailable, 4 below floor).
  struct KBStage {
    std::string text;
    int state = 1;
  };
  KBStage searchKnowledgeBaseWithTimeout(const Context& ctx, std::string_view query, const StatusCallback& status,
                                         SearchFlags& flags);
  RAGCache& RagCache() { return rag_cache_; }
  MaterialCache& DocumentCache() { return material_cache_; }

  // Passes the front end's answer to the gate; true when the plan was waiting.
  bool ResolveActionPlan(std::string_view plan_id, bool approve);
  ActionGate* Gate() { return gate_.get(); }

  // Ends every wait for a confirmation (with "context canceled"); turns then go on without approval.
  void Close();

  // The relevance gate setting (relevance_gate_score of the hybrid settings) when above 0, else 0.6.
  double relevanceGateThreshold();

  // The history cut to the last 2r messages (r = context_window_rounds, 4 when unset), keeping every
  // message before the first "user" message; a history of at most 2r + 1 messages is unchanged.
  std::vector<foundation::ChatMessage> trimContextWindow(const std::vector<foundation::ChatMessage>& messages);

  // The tool-calling loop for the last message of `messages` (never empty). Answers the final answer
  // text. Errors: ctx's error when cancelled at a round's start or before the closing call; an
  // FCUnsupportedError when the plugin says the model cannot call tools; "HTTP chat/tools call
  // failed: ..."; "parse chat/tools response: ..."; "chat/tools error: ..."; "chat/tools returned
  // unexpected finish_reason: ..."; "AI 处理轮数已达上限（%d 轮）且未能生成总结回答，请重试或简化问题".
  // Either callback may be empty.
  Result<std::string> chatViaPluginHTTP(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                        const StatusCallback& status, const StructuredStatusCallback& structured);

  // One tool call of a model reply, read as text (non-text values count as empty).
  struct ToolCallView {
    std::string ID;
    std::string Name;
    std::string Arguments;
  };
  struct Confirmation {
    bool consulted = false;
    std::set<std::string> approved;  // call ids the user approved
  };
  // Plans the risky calls among `calls`, asks the user through the gate and answers which ids may
  // run. Without a gate: consulted, nothing approved. The wait is not ended by ctx's cancellation,
  // only by the answer, the gate's time-out or Close().
  Confirmation confirmActionPlan(const Context& ctx, std::string_view question,
                                 const std::vector<ToolCallView>& calls, const StructuredStatusCallback& structured,
                                 int64_t round, MonoTime loop_start);

  // What a round of the loop knows of its turn.
  struct ToolRound {
    const std::string& question;
    int64_t index;
    MonoTime loop_start;
    const StatusCallback& status;
    const StructuredStatusCallback& structured;
    bool gated;  // risky calls are confirmed through the action gate
  };
  // Runs the tool calls `calls_json` of one reply and appends them and their results to
  // `conversation`; answers the turn's text when a tool ends the turn with a question to the user.
  std::optional<std::string> runToolRound(const Context& ctx, const ToolRound& round, const nlohmann::json& reply,
                                          const nlohmann::json& calls_json, nlohmann::ordered_json& conversation);

 private:
  struct Collaborators {
    std::shared_ptr<PluginHost> host;
    std::shared_ptr<storage::ConfigServicePort> config;
    std::shared_ptr<ToolSet> tools;
    ToolPathResolver resolve;
    std::shared_ptr<ActionGate> gate;
    UIActionHandler ui;
    std::shared_ptr<skills::RemoteProvider> skills;
    ChapterReader chapters;
    IndexedFileCheck indexed;
    std::shared_ptr<search::SearchServicePort> search;
  };
  Collaborators collaborators();
  int64_t maxRounds(const Collaborators& c);
  foundation::FCStatusEvent statusEvent(std::string step, std::string message, int64_t round, MonoTime start,
                                        std::string tool_name = "") const;

  struct KBResultView {
    std::string text;
    std::vector<foundation::Reference> refs;
    double conf = 0;
    bool unavailable = false;
    bool floor_filtered = false;
    std::string health_reason;
  };
  using TaskToken = std::shared_ptr<void>;
  // Counts a task that may outlive its caller; the destructor waits until every token is dropped.
  TaskToken beginTask();
  Executor& taskExecutor() { return options_.retrieval.executor ? *options_.retrieval.executor : *own_tasks_; }
  std::vector<int> submitTurnRefs(const Context& ctx, const std::vector<foundation::Reference>& refs, double confidence);
  Status checkMaterialPath(const std::string& path);
  Result<std::string> runLocalReadSkill(const Context& ctx, const std::string& path, const StatusCallback& status);
  Context detachedTurnContext(const Context& ctx, const std::shared_ptr<void>& guard);
  KBResultView retrieveKnowledgeBase(const Context& ctx, std::string_view query, const StatusCallback& status);
  void cacheKBResult(std::string_view query, const std::string& text, const std::vector<foundation::Reference>& refs,
                     bool late);
  std::pair<std::string, std::optional<foundation::SearchResult>> searchLocalFiles(const Context& ctx,
                                                                                   std::string_view query,
                                                                                   const StatusCallback& status,
                                                                                   SearchFlags& flags);
  std::vector<int> rebuildReferencesFromSearchResult(const Context& ctx,
                                                     const std::optional<foundation::SearchResult>& result);
  std::pair<std::string, std::vector<foundation::Reference>> searchChunksAsMaterials(const Context& ctx,
                                                                                    std::string_view query);
  std::string searchFiles(const Context& ctx, std::string_view query, const StatusCallback& status, SearchFlags& flags);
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
  void auditToolFileOp(std::string_view path, std::string_view detail);
  void auditFileOp(std::string_view action, std::string_view path, std::string_view detail, std::string_view result);
  std::string readFileTool(const Context& ctx, std::string_view args, const StatusCallback& status);
  std::string createFileTool(const Context& ctx, std::string_view args);
  std::string deleteFileTool(const Context& ctx, std::string_view args);
  std::string listDirectoryTool(std::string_view args);
  std::string searchFilesTool(const Context& ctx, std::string_view args, const StatusCallback& status);
  std::string searchMediaTool(const Context& ctx, std::string_view args);

  std::shared_ptr<foundation::Logger> logger_;
  AIServiceOptions options_;
  Clock& clock_;
  SafePaths paths_;
  std::mutex mu_;  // guards the collaborators below
  std::shared_ptr<PluginHost> host_;
  std::shared_ptr<storage::ConfigServicePort> config_;
  std::shared_ptr<ToolSet> tools_;
  ToolPathResolver resolve_;
  std::shared_ptr<ActionGate> gate_;
  UIActionHandler ui_;
  std::shared_ptr<skills::RemoteProvider> skills_;
  ChapterReader chapters_;
  IndexedFileCheck indexed_;
  std::shared_ptr<search::SearchServicePort> search_;
  std::shared_ptr<storage::ChunkReader> chunks_;
  ToolLoop loop_;
  std::shared_ptr<ArchReplyTools> arch_;
  RAGCache rag_cache_;
  search::CircuitBreaker plugin_chat_cb_;
  MaterialCache material_cache_;
  std::mutex tasks_mu_;  // guards tasks_
  std::condition_variable tasks_cv_;
  int64_t tasks_ = 0;
  std::unique_ptr<Executor> own_tasks_ = std::make_unique<Executor>(32, 1024);
  // Ends with Close(): the waits for confirmations run under it.
  Context life_ = Context::Background();
  CancelFunc end_life_;
};

// Reports a skill's progress: the turn's skill-status handler (when the loop put one into ctx) gets
// (skill, text), and `status` the line "🛠 调用技能 %s：%s".
void reportSkillStatus(const Context& ctx, std::string_view skill, std::string_view text, const StatusCallback& status);

// A whole number read leniently ("top_k"): the raw JSON value trimmed; empty or null is 0; a quoted
// value is unquoted and trimmed (empty is 0); a whole number as it is; a decimal number with its
// fraction cut off. Error "invalid integer %q".
Result<int64_t> flexInt(std::string_view raw);

// The interface actions for messages: "knowledge.create（打开知识库创建界面）".
std::string supportedUIActionsText();

// Reads a small text file for the model: errors "无法访问文件: ..." (no such entry), "是目录",
// "文件过大 (%d bytes)" (512,001 bytes or more), "读取失败: ..."; content that is not valid UTF-8
// answers "[二进制文件，无法读取文本内容]". Text over 3,000 bytes is cut back to a whole character
// within them and "\n...(内容已截断)" appended.
Result<std::string> readFileContent(std::string_view path);
// The same over bytes already read (at most kReadFileMaxBytes + 1 of them).
Result<std::string> readFileContentOf(std::string data);

inline constexpr int64_t kReadFileMaxBytes = 512'000;
inline constexpr size_t kReadFileExcerptBytes = 3'000;

}  // namespace pelora::assistant
