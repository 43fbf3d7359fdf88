/*
 * Wires the semantic and hybrid searchers over one set of dependencies; each call of the returned
 * factory makes a new breaker and new engines, so two builds share no failure count.
 */
#include "search/execution/search/semantic_engines.h"

#include "search/execution/search/hybrid_searcher.h"
#include "search/execution/search/semantic_searcher.h"
#include "search/health/circuit_breaker.h"
#include "storage/service/settings_service.h"

namespace pelora::search {

search::SemanticEngineFactory NewSemanticEngineFactory(Clock* clock, Executor* executor) {
  return [clock, executor](const search::SemanticEngineDeps& deps) {
    // The breaker takes a reference, so null is resolved here; the searchers' options keep the
    // pointer as given.
    Clock& c = clock ? *clock : RealClock();
    auto breaker = std::make_shared<search::CircuitBreaker>(kSemanticFailureLimit, kSemanticCooldown, c);
    SemanticSearcherOptions so;
    so.clock = clock;
    so.executor = executor;
    auto semantic = std::make_shared<SemanticSearcher>(deps.plugin_manager, deps.logger, breaker, so);
    HybridSearcherOptions ho;
    ho.clock = clock;
    ho.executor = executor;
    // The settings lambda holds its own copy, since `deps` is only borrowed for this call.
    auto config = deps.config;
    auto hybrid = HybridSearcher::New(deps.keyword, semantic, deps.ranker,
                                      [config] { return config->GetHybridConfig(); }, deps.repo, deps.logger, ho);
    return search::SemanticEngines{semantic, hybrid};
  };
}

}  // namespace pelora::search
