/*
 * Runs assistant turns on a worker pool and sends what they produce to the shell window as JSON
 * events. ChatStream registers a turn under mu_, announces it and queues runTurn, which calls the
 * engine with callbacks that emit through the turn's Stream and then takes the turn off the books.
 * cancels_ lets a turn be cancelled by id, while active_ is what Shutdown waits on. NewAIService
 * wires the engine, the window lookup and the stores to a kernel and hooks Shutdown into the
 * kernel's own.
 */
#include "app/ai_service.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/wiki_sink.h"
#include "foundation/feedback/ai_store.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/paths.h"
#include "kernel/assistant_host.h"
#include "kernel/kernel.h"
#include "kernel/notification/shell_bridge.h"
#include "kernel/shell_context.h"
#include "plugin/manager.h"
#include "storage/fts/fts_index.h"

namespace pelora::app {

namespace {

using OJson = nlohmann::ordered_json;

constexpr size_t kAugmentPaths = 10;

// __cxa_demangle returns a malloc'd buffer that the caller must free, so the text is copied into s
// first. When demangling fails the raw name is used, and free accepts the null pointer.
std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out ? out : name;
  std::free(out);
  return s;
}

// ordered_json keeps insertion order, so the assignments below fix the key order the page
// receives.
OJson referenceJson(const foundation::Reference& r) {
  OJson j = OJson::object();
  j["index"] = r.Index;
  j["source_file"] = r.SourceFile;
  j["chunk_id"] = r.ChunkID;
  j["content"] = r.Content;
  j["score"] = r.Score;
  j["line_start"] = r.LineStart;
  j["line_end"] = r.LineEnd;
  return j;
}

}  // namespace

// One registered turn: its id, its context and whether its events may still go out.
struct AIService::Stream {
  std::string id;
  Context ctx = Context::Background();
  // Fetched once in ChatStream, so a turn keeps the window it started with; when it is null, every
  // event of the turn is dropped.
  std::shared_ptr<kernel::ShellWindow> window;
  // Sends `event` with `arg` unless the turn was cancelled (checked before each event).
  void Emit(std::string_view event, OJson arg) const {
    if (!window || ctx.Done()) return;
    window->Emit(event, json::DumpKeepingBytes(arg));
  }
};

// A worker count of 0 is raised to 1. clock_ is a reference, so a clock passed in deps must
// outlive the service.
AIService::AIService(AIServiceDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : RealClock()),
      workers_(std::make_unique<Executor>(std::max<size_t>(1, deps_.workers), std::max<size_t>(1, deps_.workers))) {}

AIService::~AIService() {
  Shutdown();
  workers_.reset();
}

void AIService::Shutdown() {
  std::vector<CancelFunc> cancels;
  {
    pelora::MutexLock lk(mu_);
    // Set in the same locked section that copies the cancel functions: a concurrent ChatStream has
    // either registered already and is in the copy, or sees closing_ and is refused.
    closing_ = true;
    for (auto& [id, cancel] : cancels_) cancels.push_back(cancel);
  }
  // Called without mu_, since a cancel that led to code taking mu_ would otherwise deadlock.
  for (auto& cancel : cancels) cancel();
  // A turn waiting in the confirmation gate ends with the engine's close.
  if (deps_.engine) deps_.engine->Close();
  // Waits on active_ rather than on an empty cancels_, because runTurn erases its entry before it
  // is finished and lowers active_ last.
  pelora::MutexLock lk(mu_);
  while (active_ != 0) idle_.wait(lk.native());
}

// A cancelled turn still counts until its runTurn erases the entry.
size_t AIService::Running() const {
  pelora::MutexLock lk(mu_);
  return cancels_.size();
}

std::string AIService::nextStreamID() {
  // Two calls within one nanosecond must not share an id (the second would replace the first's
  // cancel entry): each id is the larger of now and the last one plus one.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  int64_t last = last_id_.load();
  int64_t next = 0;
  do {
    // With last at 100 and a clock reading of 100 or 90, next is 101. A failed exchange reloads
    // last, so the loop recomputes from the value another thread stored.
    next = std::max(now, last + 1);
  } while (!last_id_.compare_exchange_weak(last, next));
  return fmt::format("stream-{}", next);
}

// Looks the window up on each call and knows nothing of cancellation, so the caller has to check
// the turn's context first.
void AIService::emitWindow(std::string_view event, const std::string& arg_json) {
  auto window = deps_.window ? deps_.window() : nullptr;
  if (window) window->Emit(event, arg_json);
}

Result<std::string> AIService::ChatStream(const foundation::ChatRequest& request) {
  auto stream = std::make_shared<Stream>();
  stream->window = deps_.window ? deps_.window() : nullptr;
  stream->id = nextStreamID();
  auto [ctx, cancel] = WithCancel(deps_.root);
  stream->ctx = ctx;
  bool accepted = false;
  {
    pelora::MutexLock lk(mu_);
    if (!closing_) {
      // Registered before Submit, so that a turn finishing at once finds its entry and active_
      // never drops below zero.
      cancels_[stream->id] = cancel;
      ++active_;
      accepted = true;
    }
  }
  // Sent before the turn is queued, so the start event precedes any chunk. A refused call gets it
  // too, followed by its error.
  stream->Emit("ai-stream-start", OJson{{"streamId", stream->id}});
  auto refuse = [&](std::string_view why) {
    // Must come before cancel(), because Emit drops events once the context is done.
    stream->Emit("ai-stream-error", OJson{{"streamId", stream->id}, {"error", std::string(why)}});
    cancel();
  };
  if (!accepted) {
    refuse("AI 助手正在关闭");
    return stream->id;
  }
  // The request is captured by value because the caller's reference may be gone when the worker
  // gets to it.
  const bool queued = workers_->Submit([this, stream, request] { runTurn(stream, request); });
  if (!queued) {
    refuse("AI 助手繁忙，请稍后重试");
    // runTurn will not run for this turn, so its registration is undone here; otherwise Shutdown
    // would wait for active_ forever.
    pelora::MutexLock lk(mu_);
    cancels_.erase(stream->id);
    --active_;
    idle_.notify_all();
  }
  return stream->id;
}

void AIService::runTurn(const std::shared_ptr<Stream>& stream, const foundation::ChatRequest& request) {
  const std::string& id = stream->id;
  try {
    // The callbacks hold the stream by shared pointer, so they stay valid for as long as the
    // engine keeps them.
    auto answer = [stream](const std::string& piece) {
      stream->Emit("ai-stream-chunk", OJson{{"streamId", stream->id}, {"content", piece}});
    };
    auto status = [stream](const std::string& line) {
      stream->Emit("ai-stream-status", OJson{{"streamId", stream->id}, {"status", line}});
    };
    auto structured = [stream](const foundation::FCStatusEvent& e) {
      stream->Emit("ai-stream-status-v2", OJson{{"streamId", stream->id},
                                                {"step", e.Step},
                                                {"message", e.Message},
                                                {"timestamp", e.Timestamp},
                                                {"duration", e.Duration},
                                                {"round", e.Round},
                                                {"tool_name", e.ToolName}});
    };
    const std::vector<foundation::ChatMessage> messages = request.Messages.value_or(std::vector<foundation::ChatMessage>{});
    auto outcome = deps_.engine->ChatStream(stream->ctx, messages, answer, status, structured);
    // A cancelled turn ends silently, whether the engine returned an answer or an error.
    if (!stream->ctx.Done()) {
      if (!outcome) {
        stream->Emit("ai-stream-error", OJson{{"streamId", id}, {"error", outcome.error().Text()}});
      } else {
        OJson refs = OJson::array();
        for (const auto& r : outcome->refs) refs.push_back(referenceJson(r));
        // Stays JSON null when the engine gave no remap.
        OJson remap = nullptr;
        if (outcome->remap) remap = *outcome->remap;
        stream->Emit("ai-stream-done",
                     OJson{{"streamId", id}, {"references", refs}, {"referenceRemap", remap}, {"confidence", outcome->confidence}});
        // The context is checked again because emitWindow does not do so.
        if (!outcome->refs.empty() && !stream->ctx.Done()) pushReferences(request, outcome->refs);
      }
    }
  } catch (const std::exception& e) {
    if (deps_.logger) {
      deps_.logger->Errorf("[AIService.ChatStream] Panic recovered: {}\n{}", e.what(), demangled(typeid(e).name()));
    }
    stream->Emit("ai-stream-error", OJson{{"streamId", id}, {"error", fmt::format("AI 处理异常: {}", e.what())}});
  } catch (...) {
    if (deps_.logger) deps_.logger->Errorf("[AIService.ChatStream] Panic recovered: {}\n{}", "unknown", "unknown");
    stream->Emit("ai-stream-error", OJson{{"streamId", id}, {"error", "AI 处理异常: unknown"}});
  }
  // Reached after success, failure and a caught exception alike, so a turn that threw is released
  // as well.
  CancelFunc cancel;
  {
    pelora::MutexLock lk(mu_);
    if (auto it = cancels_.find(id); it != cancels_.end()) {
      cancel = it->second;
      cancels_.erase(it);
    }
  }
  if (cancel) cancel();
  pelora::MutexLock lk(mu_);
  --active_;
  // Notified while mu_ is held, so a waiting Shutdown cannot return and let idle_ be destroyed
  // during the call.
  idle_.notify_all();
}

void AIService::pushReferences(const foundation::ChatRequest& request, const std::vector<foundation::Reference>& refs) {
  std::string query;
  if (request.Messages) {
    // Walks from the end to find the newest user message: for user "a", assistant "b", user "c"
    // the query is "c".
    for (auto it = request.Messages->rbegin(); it != request.Messages->rend(); ++it) {
      if (it->Role == "user") {
        query = it->Content;
        break;
      }
    }
  }
  if (query.empty() || !deps_.files_by_paths) return;
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& r : refs) {
    // insert reports false for a path already seen, so a.md, b.md, a.md yields two paths in order
    // of first citation.
    if (r.SourceFile.empty() || !seen.insert(r.SourceFile).second) continue;
    paths.push_back(r.SourceFile);
    if (paths.size() == kAugmentPaths) break;
  }
  if (paths.empty()) return;
  const std::vector<foundation::FileInfo> files = deps_.files_by_paths(paths);
  if (files.empty()) return;
  OJson list = OJson::array();
  for (const auto& f : files) list.push_back(foundation::ToJson(f));
  emitWindow("search:results-augment", json::DumpKeepingBytes(OJson{{"query", query}, {"source", "ai_ref"}, {"files", list}}));
  if (deps_.logger) {
    // The query is logged as JSON text, which escapes line breaks; refs counts the distinct paths
    // asked for, not the citations.
    deps_.logger->Infof("[AIService.ChatStream] AI reference files injected into search list: query={}, refs={}, indexed={}",
                        json::Dump(nlohmann::json(query)), paths.size(), files.size());
  }
}

Status AIService::CancelChatStream(std::string_view stream_id) {
  if (stream_id.empty()) return {};
  CancelFunc cancel;
  {
    pelora::MutexLock lk(mu_);
    auto it = cancels_.find(stream_id);
    if (it == cancels_.end()) return {};
    // The entry stays in the map: runTurn removes it when the turn ends, so cancelling again
    // before then is harmless.
    cancel = it->second;
  }
  cancel();
  if (deps_.logger) deps_.logger->Infof("[AIService.ChatStream] Stream canceled: {}", stream_id);
  return {};
}

Status AIService::RespondActionPlan(std::string_view plan_id, bool approved) {
  if (deps_.engine && deps_.engine->ResolveActionPlan(plan_id, approved)) return {};
  return Failf("动作确认已失效或不存在：{}", plan_id);
}

Status AIService::RecordAnswerFeedback(std::string_view action) {
  if (!deps_.feedback) return Fail("AI 反馈存储未初始化");
  if (!deps_.feedback->Record(action)) return Failf("非法反馈动作: {}（仅支持 like/dislike）", action);
  return {};
}

Result<foundation::WikiSinkResult> AIService::SinkWiki(const foundation::WikiSinkRequest& request) {
  if (!deps_.sink) return Fail("知识库沉淀服务未初始化");
  // Runs under the root context, so cancelling a chat turn does not stop a sink.
  return deps_.sink->Sink(deps_.root, request);
}

namespace {

// The kernel's knowledge-base sink as the bridge reaches it.
class KernelWikiSink final : public WikiSinkPort {
 public:
  explicit KernelWikiSink(std::shared_ptr<assistant::WikiSinkService> s) : s_(std::move(s)) {}
  Result<foundation::WikiSinkResult> Sink(const Context& ctx, const foundation::WikiSinkRequest& r) override {
    return s_->Sink(ctx, r.Title, r.Content, r.KBID, r.Mode, r.DocID);
  }

 private:
  std::shared_ptr<assistant::WikiSinkService> s_;
};

}  // namespace

std::shared_ptr<AIService> NewAIService(const std::shared_ptr<kernel::Kernel>& k) {
  auto logger = k->GetLogger();
  assistant::AIServiceOptions options;
  options.retrieval.data_root = k->GetDataDirectory();
  auto engine = std::make_shared<assistant::AIService>(logger, options);
  // With the manager the engine also gets the skills plugin's skills, through the manager as the
  // hook gateway.
  if (auto pm = k->GetPluginManager()) engine->SetPluginManager(kernel::NewAssistantPluginHost(pm), pm);
  engine->SetSearchService(k->GetSearchService());
  engine->SetConfigService(k->GetConfigService());
  if (auto fts = k->GetFTSIndex()) engine->SetChunkReader(fts);
  // The callbacks hold the kernel weakly, because a shared pointer stored in the engine would keep
  // the kernel alive as long as the engine.
  std::weak_ptr<kernel::Kernel> weak = k;
  engine->SetActionPlanEmitter([weak](const assistant::ActionPlan& plan) {
    auto kk = weak.lock();
    if (auto w = kk ? kk->GetShellContext() : nullptr) w->Emit("ai-action-plan", json::DumpKeepingBytes(assistant::ToJson(plan)));
  });
  engine->SetUIActionHandler([weak](std::string_view action, std::string_view) {
    auto kk = weak.lock();
    auto w = kk ? kk->GetShellContext() : nullptr;
    // False tells the engine the action was not handled: either the name is another one or there
    // is no window.
    if (action != "knowledge.create" || !w) return false;
    w->Show();
    w->Emit("kb:open-create", "null");
    return true;
  });
  AIServiceDeps deps;
  deps.engine = engine;
  // Evaluated per call, so a window created after the service is found by the next turn.
  deps.window = [weak]() -> std::shared_ptr<kernel::ShellWindow> {
    auto kk = weak.lock();
    return kk ? kk->GetShellContext() : nullptr;
  };
  deps.root = k->GetContext();
  deps.logger = logger;
  deps.feedback = foundation::AIStore::NewAIStore(paths::Join(k->GetDataDirectory(), "ai_feedback.json"));
  if (auto sink = k->GetWikiSinkService()) deps.sink = std::make_shared<KernelWikiSink>(sink);
  deps.files_by_paths = [engine](const std::vector<std::string>& paths) { return engine->FilesByPaths(paths); };
  auto service = std::make_shared<AIService>(std::move(deps));
  // Turns read and write the stores: the kernel waits for them before it closes any.
  k->OnShutdown([weak_service = std::weak_ptr<AIService>(service)] {
    // If the service is already gone, its destructor has run Shutdown itself.
    if (auto s = weak_service.lock()) s->Shutdown();
  });
  return service;
}

}  // namespace pelora::app
