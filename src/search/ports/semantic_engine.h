// The semantic side of searching as the search service drives it: whether semantic search is usable
// now, and the hybrid engine that fuses keyword and semantic hits. Both are built when the plugin
// host connects (SetPluginManager) by a factory the kernel installs; without a factory, or before
// the plugin host has booted, the search service runs keyword-only.
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/model/search.h"
#include "runtime/context.h"
#include "search/ports/kernel_hooks.h"
#include "search/ports/query_bounds.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::storage {
class ConfigService;
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::search {

class KeywordSearcher;
class Ranker;
class SearchHost;

// Whether the semantic-search plugin can answer now.
class SemanticAvailability {
 public:
  virtual ~SemanticAvailability() = default;
  // (available, reason): "ok" when available, else why not. Never fails.
  virtual std::pair<bool, std::string> IsAvailable() = 0;
  // Records the pair and answers whether it differs from the last one recorded.
  virtual bool UpdateStateCache(bool available, const std::string& reason) = 0;
};

// The hybrid searcher.
class HybridEngine {
 public:
  virtual ~HybridEngine() = default;
  // One search; never fails: failures become a degraded result explained in hybrid_info. `ctx`
  // bounds the keyword side. `checked` (may be null) was made for the request's query where the search
  // entered: the engine then takes the query's bounds, trimmed form and length from it.
  virtual foundation::SearchResult Search(const Context& ctx, const foundation::SearchRequest& request,
                                          const CheckedQuery* checked) = 0;
  foundation::SearchResult Search(const Context& ctx, const foundation::SearchRequest& request) {
    return Search(ctx, request, nullptr);
  }
  // The semantic cache's (hits, misses).
  virtual std::pair<int64_t, int64_t> SemanticCacheStats() = 0;
  // Where late semantic hits go; may be empty.
  virtual void SetBackfillHook(SemanticBackfillHook hook) = 0;
  // The feedback bias of the semantic weight for a query.
  virtual void SetQueryWeightBiasProvider(std::function<double(const std::string& query)> bias) = 0;
};

// What the factory may build on. Every pointer is set.
struct SemanticEngineDeps {
  std::shared_ptr<search::SearchHost> plugin_manager;
  std::shared_ptr<search::KeywordSearcher> keyword;
  std::shared_ptr<search::Ranker> ranker;
  std::shared_ptr<storage::ConfigService> config;
  std::shared_ptr<storage::SearchRepo> repo;
  std::shared_ptr<foundation::Logger> logger;
};

struct SemanticEngines {
  std::shared_ptr<SemanticAvailability> semantic;
  std::shared_ptr<HybridEngine> hybrid;
};

using SemanticEngineFactory = std::function<SemanticEngines(const SemanticEngineDeps& deps)>;

}  // namespace pelora::search
