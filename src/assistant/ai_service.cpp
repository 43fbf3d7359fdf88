/*
 * Builds the engine's parts around one shared wiring_ and lets the host replace the collaborators
 * held there. The constructor installs a gate, a path resolver, architecture tools and a chapter
 * reader, so for these a setter replaces a default. Setters write through wiring_.Update and
 * look-ups read a Snapshot, but the action plan emitter goes into the gate itself. Shutdown has an
 * order: Close() cancels the life context given to retrieval_ and loop_, then the destructor waits
 * for tasks_ before the members go.
 */
#include "assistant/ai_service.h"

#include <algorithm>
#include <utility>

#include "assistant/archassist/arch_reply.h"
#include "assistant/skill_provider.h"
#include "foundation/log/logger.h"
#include "search/service/search_service.h"
#include "search/service/search_service_port.h"
#include "storage/fts/chunk_ports.h"
#include "storage/service/config_service_port.h"

namespace pelora::assistant {

AIService::Life AIService::makeLife() {
  auto [ctx, end] = WithCancel(Context::Background());
  return {ctx, end};
}

AIServiceOptions AIService::withDefaults(AIServiceOptions options) {
  // An empty audit directory falls back to the data root. This has to happen before options_ is
  // initialised, since options_ is const and audit_ takes its directory from it.
  if (options.tools.audit_dir.empty()) options.tools.audit_dir = options.retrieval.data_root;
  return options;
}

// Members are built in the order the class declares them: taskExecutor() needs options_ and
// own_tasks_, and life_ must exist before its context is handed to retrieval_ and loop_.
AIService::AIService(std::shared_ptr<foundation::Logger> logger, AIServiceOptions options, Clock& clock)
    : logger_(std::move(logger)),
      options_(withDefaults(std::move(options))),
      clock_(clock),
      life_(makeLife()),
      audit_(options_.tools.audit_dir, clock),
      retrieval_(logger_, options_, clock, wiring_, tasks_, taskExecutor(), life_.ctx),
      tools_(logger_, options_, wiring_, retrieval_, audit_),
      chapters_(options_, clock, retrieval_, audit_),
      loop_(logger_, options_, clock, wiring_, tools_, life_.ctx),
      plain_(logger_, clock, wiring_, retrieval_, tasks_, taskExecutor()) {
  // Two of these defaults capture this and call tools_ and chapters_, so they are valid only while
  // the engine lives.
  wiring_.Update([this](Collaborators& c) {
    c.gate = std::make_shared<ActionGate>(options_.action_timeout, clock_);
    // The plan shows the entry the file tools will act on; a path they refuse shows as written.
    c.resolve = [this](std::string_view model_path) { return tools_.Paths().resolveEntryPath(model_path).value_or(""); };
    c.arch = std::make_shared<archassist::ArchAssistTools>();
    c.chapters = [this](const Context& ctx, const std::string& path, const std::string& chapter,
                        const StatusCallback& status) { return chapters_.readDocumentWithChapter(ctx, path, chapter, status); };
  });
}

AIService::~AIService() {
  Close();
  // Tasks left to finish (a late knowledge-base search) still use the engine's parts: wait for them.
  tasks_.WaitIdle();
}

void AIService::Close() {
  if (life_.end) life_.end();
}

void AIService::SetPluginManager(std::shared_ptr<PluginHost> host, std::shared_ptr<plugin::HookGateway> hooks) {
  // Without hooks the provider becomes null, which also clears one set earlier through
  // SetSkillProvider; of the two calls the later one wins.
  std::shared_ptr<skills::RemoteProvider> skills =
      hooks ? std::make_shared<PluginSkillProvider>(std::move(hooks), RealClock(), options_.tools.skill_list_ttl)
            : nullptr;
  wiring_.Update([&](Collaborators& c) {
    c.host = std::move(host);
    c.skills = std::move(skills);
  });
}
void AIService::SetUIActionHandler(UIActionHandler handler) {
  wiring_.Update([&](Collaborators& c) { c.ui = std::move(handler); });
}
void AIService::SetSkillProvider(std::shared_ptr<skills::RemoteProvider> provider) {
  wiring_.Update([&](Collaborators& c) { c.skills = std::move(provider); });
}
void AIService::SetChapterReader(ChapterReader reader) {
  wiring_.Update([&](Collaborators& c) { c.chapters = std::move(reader); });
}
void AIService::SetIndexedFileCheck(IndexedFileCheck indexed) {
  wiring_.Update([&](Collaborators& c) { c.indexed = std::move(indexed); });
}
void AIService::SetConfigService(std::shared_ptr<storage::ConfigServicePort> config) {
  wiring_.Update([&](Collaborators& c) { c.config = std::move(config); });
}
void AIService::SetToolSet(std::shared_ptr<ToolSet> tools) {
  wiring_.Update([&](Collaborators& c) { c.tools = std::move(tools); });
}
void AIService::SetActionPlanEmitter(ActionPlanEmitter emit) {
  // The emitter is kept by the gate, so after DisableActionGate() this call does nothing.
  if (auto gate = wiring_.Snapshot().gate) gate->SetEmitter(std::move(emit));
}
void AIService::SetToolPathResolver(ToolPathResolver resolve) {
  wiring_.Update([&](Collaborators& c) { c.resolve = std::move(resolve); });
}
void AIService::DisableActionGate() {
  wiring_.Update([](Collaborators& c) { c.gate.reset(); });
}
void AIService::SetSearchService(std::shared_ptr<search::SearchServicePort> search) {
  wiring_.Update([&](Collaborators& c) {
    // With another implementation of the port, or null, c.indexed keeps its earlier value. The
    // cast must come before search is moved from below; the lambda's own pointer keeps the service
    // alive.
    if (auto service = std::dynamic_pointer_cast<search::SearchService>(search)) {
      c.indexed = [service](std::string_view path) { return service->IsIndexedFile(path); };
    }
    c.search = std::move(search);
  });
}
void AIService::SetChunkReader(std::shared_ptr<storage::ChunkReader> chunks) {
  wiring_.Update([&](Collaborators& c) { c.chunks = std::move(chunks); });
}
void AIService::SetToolLoop(ToolLoop loop) {
  wiring_.Update([&](Collaborators& c) { c.loop = std::move(loop); });
}
void AIService::SetArchReplyTools(std::shared_ptr<ArchReplyTools> tools) {
  wiring_.Update([&](Collaborators& c) { c.arch = std::move(tools); });
}

std::vector<foundation::FileInfo> AIService::FilesByPaths(const std::vector<std::string>& paths) {
  // A search port that is not a SearchService counts as no service here and gives an empty list.
  auto service = std::dynamic_pointer_cast<search::SearchService>(wiring_.Snapshot().search);
  return service ? service->GetFilesByPaths(paths) : std::vector<foundation::FileInfo>{};
}

bool AIService::ResolveActionPlan(std::string_view plan_id, bool approve) {
  auto gate = wiring_.Snapshot().gate;
  return gate && gate->Resolve(plan_id, approve);
}

ActionGate* AIService::Gate() { return wiring_.Snapshot().gate.get(); }

std::vector<foundation::ChatMessage> AIService::trimContextWindow(const std::vector<foundation::ChatMessage>& messages) {
  auto c = wiring_.Snapshot();
  int64_t r = options_.default_window_rounds;
  if (c.config) {
    const int64_t v = c.config->GetAll().Stream.ContextWindowRounds;
    // Zero or a negative setting keeps the default; a negative one would become a huge size_t
    // below.
    if (v > 0) r = v;
  }
  const size_t n = messages.size();
  const size_t window = static_cast<size_t>(2 * r);
  // Past this check n is larger than window, so n - window below cannot wrap round.
  if (n <= window + 1) return messages;
  size_t first_user = 0;
  for (size_t i = 0; i < n; ++i) {
    if (messages[i].Role == "user") {
      first_user = i;
      break;
    }
  }
  std::vector<foundation::ChatMessage> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_user));
  // With r = 4 the window is 8: for 12 messages with the first user message at index 1, from is
  // max(4, 1) = 4, so index 0 and 4 to 11 remain, 9 in all. With the first user message at index 5
  // the larger bound keeps index 4 from being copied twice, and nothing is dropped. Without a user
  // message only the last 8 remain.
  const size_t from = std::max(n - window, first_user);
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
  if (out.size() != n && logger_) {
    logger_->Infof("[AI] Context window trimmed: {} -> {} messages ({} rounds)", n, out.size(), r);
  }
  return out;
}

}  // namespace pelora::assistant
