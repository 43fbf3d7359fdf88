// The semantic searcher: the search engine's only road to the semantic-search plugin ("vector").
// It answers whether semantic search is usable now (IsAvailable: registry entry and state, quick
// liveness, busy flags and the "vector.health" hook) and which files match a query by meaning
// (SearchWithChunks: the "vector.search" hook, media chunk ids decoded into file path and time
// range). A circuit breaker counts the failures of both roads; transient plugin errors and busy
// answers never count.
//
// Every wait on the plugin goes through RaceWithDeadline on the executor: an abandoned hook call
// finishes in its own task and its reply is dropped.
//
// Safe for concurrent use: the searches share only the breaker and the plugin host.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"
#include "search/ports/semantic_engine.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class CircuitBreaker;
class SearchHost;
}  // namespace pelora::search

namespace pelora::search {

// What one "vector.search" call found: the best score per file, the time range of the best chunk
// hit of a media file, and the plugin's explanation (may be empty).
struct SemanticSearchOutcome {
  std::unordered_map<std::string, double> Hits;
  std::unordered_map<std::string, foundation::MediaChunkRange> Chunks;
  std::string Info;
};

// The minimum score asked of the plugin.
inline constexpr double kSemanticMinScore = 0.42;

// True when `text` holds (case-sensitively) "rate limited", "timeout", "busy", "panic", "circuit
// broken" or "service currently unavailable": plugin errors that never count against a breaker.
bool IsTransientError(std::string_view text);

struct SemanticSearcherOptions {
  Duration health_timeout = std::chrono::seconds(5);
  Clock* clock = nullptr;        // real clock when null; must outlive the searcher
  Executor* executor = nullptr;  // shared executor when null; must outlive the searcher
};

class SemanticSearcher final : public search::SemanticAvailability {
 public:
  // `manager` may be null (every answer is then "plugin manager not initialized" or "hook not
  // registered"); `breaker` is required; `logger` may be null (process fallback logger).
  SemanticSearcher(std::shared_ptr<search::SearchHost> manager, std::shared_ptr<foundation::Logger> logger,
                   std::shared_ptr<search::CircuitBreaker> breaker, SemanticSearcherOptions options = {});

  // (true, "ok") when semantic search is usable now; else false and why ("语义搜索已熔断（…）",
  // "vector plugin not installed", "vector plugin busy (building index)", "vector health check
  // timeout", "health check error: …", "transient: …", …). Never fails; waits at most the health
  // timeout (5 s) for the plugin.
  std::pair<bool, std::string> IsAvailable() override;

  // Records the pair; true when it differs from the last recorded one.
  bool UpdateStateCache(bool available, const std::string& reason) override;

  // One "vector.search" call with {query, top_k, min_score 0.42}, waited for until `ctx` ends (or
  // `cancel` ends, when given). Errors: "vector search hook not registered", the context's error,
  // "empty result from semantic search", "parse error: …", "transient: …", "semantic search error:
  // …". Records breaker failures for empty, unreadable and non-transient error replies; never a
  // success (the hybrid searcher records one when hits survive its pruning).
  Result<SemanticSearchOutcome> SearchWithChunks(const Context& ctx, const std::string& query, int top_k,
                                                 const Context* cancel = nullptr);
  // SearchWithChunks without the chunk ranges.
  Result<std::pair<std::unordered_map<std::string, double>, std::string>> Search(const Context& ctx,
                                                                                 const std::string& query, int top_k,
                                                                                 const Context* cancel = nullptr);

  // Report to the breaker, with logging.
  void RecordSuccess();
  void RecordFailure(const std::string& reason);
  // Resets the breaker.
  void ResetCircuit();

 private:
  std::pair<bool, std::string> healthCheck();
  std::pair<bool, std::string> available();

  std::shared_ptr<search::SearchHost> manager_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<search::CircuitBreaker> breaker_;
  SemanticSearcherOptions options_;
  Clock& clock_;
  Executor& executor_;
  Mutex state_mu_;
  bool last_available_ GUARDED_BY(state_mu_) = false;
  std::string last_reason_ GUARDED_BY(state_mu_);
};

}  // namespace pelora::search
