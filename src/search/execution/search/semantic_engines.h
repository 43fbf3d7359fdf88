// The semantic engines the search service builds when the plugin host connects: one circuit breaker
// (3 consecutive failures, 30 s cooldown), the semantic searcher over the plugin host, and the
// hybrid searcher over the keyword and semantic searchers, reading the hybrid settings afresh on
// every search.
#pragma once

#include "runtime/clock.h"
#include "runtime/executor.h"
#include "search/ports/semantic_engine.h"

namespace pelora::search {

inline constexpr int kSemanticFailureLimit = 3;
inline constexpr Duration kSemanticCooldown = std::chrono::seconds(30);

// A factory of the engines whose timers run on `clock` and whose waits run on `executor` (the real
// clock and the shared executor when null; both must outlive every engine it builds).
search::SemanticEngineFactory NewSemanticEngineFactory(Clock* clock = nullptr, Executor* executor = nullptr);

}  // namespace pelora::search
