// The bound assistant service: the front end's face of the assistant. ChatStream answers at once
// with a stream id and runs the engine's turn on a worker of the service's own; everything the turn
// produces reaches the page as events carrying that id ("ai-stream-start", "ai-stream-status",
// "ai-stream-status-v2", "ai-stream-chunk", then exactly one of "ai-stream-done" and
// "ai-stream-error", or nothing once cancelled; "search:results-augment" after a done with indexed
// cited files). It also relays confirmation answers, counts answer feedback and hands answers to the
// knowledge-base sink.
//
// Thread use: every method may be called from any thread; several turns run at once, each with its
// own stream context (a child of the root context given at construction). Shutdown() (also run by
// the destructor) cancels every turn and waits for its worker, so no turn outlives the stores.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/chunk.h"
#include "foundation/model/search.h"
#include "foundation/model/wiki_sink.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class AIStore;
class Logger;
}  // namespace pelora::foundation

namespace pelora::kernel {
class Kernel;
class ShellWindow;
}  // namespace pelora::kernel

namespace pelora::assistant {
class AIService;
}  // namespace pelora::assistant

namespace pelora::app {

// The knowledge-base sink as the bridge reaches it (built with the wiki sink).
class WikiSinkPort {
 public:
  virtual ~WikiSinkPort() = default;
  virtual Result<foundation::WikiSinkResult> Sink(const Context& ctx, const foundation::WikiSinkRequest& request) = 0;
};

struct AIServiceDeps {
  std::shared_ptr<assistant::AIService> engine;  // required
  // The window the events go to; null before the window exists (events are then dropped).
  std::function<std::shared_ptr<kernel::ShellWindow>()> window;
  Context root = Context::Background();          // the kernel's root context
  std::shared_ptr<foundation::Logger> logger;    // may be null
  std::shared_ptr<foundation::AIStore> feedback;  // may be null
  // The index's records of the given paths (the search service's GetFilesByPaths); may be empty.
  std::function<std::vector<foundation::FileInfo>(const std::vector<std::string>& paths)> files_by_paths;
  std::shared_ptr<WikiSinkPort> sink;            // may be null
  Clock* clock = nullptr;                        // the real clock when null
  size_t workers = 32;                           // turns running at once
};

class AIService {
 public:
  explicit AIService(AIServiceDeps deps);
  ~AIService();
  AIService(const AIService&) = delete;
  AIService& operator=(const AIService&) = delete;

  // Registers the turn, emits "ai-stream-start" and answers its id ("stream-<n>", strictly
  // increasing) at once; the turn runs on a worker. A turn the workers cannot take gets
  // "ai-stream-error". Never fails.
  Result<std::string> ChatStream(const foundation::ChatRequest& request);
  // Cancels the turn: no further event of it is sent. Unknown and empty ids do nothing.
  Status CancelChatStream(std::string_view stream_id);
  // The user's answer to a waiting plan. Error "动作确认已失效或不存在：%s".
  Status RespondActionPlan(std::string_view plan_id, bool approved);
  // Counts "like" or "dislike". Errors "非法反馈动作: %s（仅支持 like/dislike）", "AI 反馈存储未初始化".
  Status RecordAnswerFeedback(std::string_view action);
  // Hands an answer to the knowledge-base sink. Error "知识库沉淀服务未初始化" without it.
  Result<foundation::WikiSinkResult> SinkWiki(const foundation::WikiSinkRequest& request);

  // Cancels every turn and waits for the workers; later ChatStream calls answer with an error event.
  void Shutdown();

  // Number of turns registered and not yet released.
  size_t Running() const;

 private:
  struct Stream;
  std::string nextStreamID();
  void runTurn(const std::shared_ptr<Stream>& stream, const foundation::ChatRequest& request);
  void pushReferences(const foundation::ChatRequest& request, const std::vector<foundation::Reference>& refs);
  void emitWindow(std::string_view event, const std::string& arg_json);

  AIServiceDeps deps_;
  Clock& clock_;
  mutable pelora::Mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, CancelFunc, std::less<>> cancels_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  size_t active_ GUARDED_BY(mu_) = 0;  // workers not yet finished
  std::atomic<int64_t> last_id_{0};
  std::unique_ptr<Executor> workers_;
};

// The service over the kernel: the engine with the kernel's search, settings and full-text index,
// plans shown through the window as "ai-action-plan", "knowledge.create" showing the window and
// sending "kb:open-create", feedback in "ai_feedback.json" of the data directory, turns under the
// kernel's root context. The plugin host joins the engine once it offers the assistant's calls.
std::shared_ptr<AIService> NewAIService(const std::shared_ptr<kernel::Kernel>& k);

}  // namespace pelora::app
