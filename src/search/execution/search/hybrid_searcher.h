// The hybrid searcher: runs the keyword searcher and the semantic searcher side by side, waits for
// the semantic side only for a short grace window (3000 ms by default), and fuses both ranked lists
// (reciprocal rank, k = 20). Short queries and code-like queries ("A-1024") stay keyword-only; an
// exact file-name hit among the first five keyword files returns at once. A semantic side that comes
// late is still cached, and its strong hits (score >= 0.7) go to the backfill hook so that they can
// reach the user after the keyword answer. Semantic answers are cached per query, top-K and filters
// (200 entries, 300 s).
//
// Search never fails: every failure of either side becomes a degraded result explained in
// hybrid_info. The semantic side is bounded at 4 s from its start and at 4500 ms after the caller
// has gone; it runs on the executor and owns everything it touches.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/model/app_config.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"
#include "search/execution/search/fusion.h"
#include "search/ports/semantic_engine.h"

// Logger, Ranker and SearchRepo are declared by fusion.h.
namespace pelora::search {

class KeywordSearcher;
class SemanticSearcher;

// Supplies the hybrid settings afresh on every call (defaults filled in).
using HybridConfigProvider = std::function<foundation::HybridConfig()>;

inline constexpr const char* kInfoShortQuery = "关键词搜索（短查询优化）";
inline constexpr const char* kInfoExactCode = "关键词精确匹配（编号/型号查询）";
inline constexpr const char* kInfoExactHit = "关键词精确命中（语义补充中）";
inline constexpr const char* kInfoSemanticPending = "关键词搜索（语义搜索进行中）";
inline constexpr const char* kInfoNoResults = "无搜索结果";

// (α, β) shifted to 0.75 and 0.25 of their sum when a field of the query looks like a model number
// (at least 2 characters of ASCII letters, digits and # - . / : _, with a digit or an upper-case
// letter); unchanged otherwise.
std::pair<double, double> modelQueryWeights(std::string_view query, double alpha, double beta);

struct HybridSearcherOptions {
  Duration semantic_budget = std::chrono::seconds(4);       // the semantic side, from its start
  Duration late_budget = std::chrono::milliseconds(4500);   // the late finish, from its start
  Duration default_grace = std::chrono::milliseconds(3000); // when semantic_wait_ms is 0 or less
  Duration cache_ttl = std::chrono::seconds(300);
  size_t cache_capacity = 200;
  Clock* clock = nullptr;        // real clock when null; must outlive the searcher
  Executor* executor = nullptr;  // shared executor when null; must outlive the searcher and its tasks
};

class HybridSearcher final : public search::HybridEngine, public std::enable_shared_from_this<HybridSearcher> {
 public:
  // `keyword`, `semantic`, `ranker` and `config` are required; `repo` and `logger` may be null.
  static std::shared_ptr<HybridSearcher> New(std::shared_ptr<KeywordSearcher> keyword,
                                             std::shared_ptr<SemanticSearcher> semantic,
                                             std::shared_ptr<Ranker> ranker, HybridConfigProvider config,
                                             std::shared_ptr<storage::SearchRepo> repo,
                                             std::shared_ptr<foundation::Logger> logger,
                                             HybridSearcherOptions options = {});

  // One search; never fails. `ctx` bounds the keyword side only. The keyword-only answer of a short
  // query is not paged here (the keyword searcher paged it); a code-like query gets the page
  // [offset, offset + limit) of its sorted keyword list with the keyword side's total; every other
  // answer is that page of the fused or keyword list, with total = the list's size and
  // total_is_estimate.
  using search::HybridEngine::Search;
  foundation::SearchResult Search(const Context& ctx, const foundation::SearchRequest& request,
                                  const CheckedQuery* checked) override;
  // (hits, misses) of the semantic cache since start.
  std::pair<int64_t, int64_t> SemanticCacheStats() override;
  void SetBackfillHook(search::SemanticBackfillHook hook) override;
  void SetQueryWeightBiasProvider(std::function<double(const std::string& query)> bias) override;

 private:
  struct CacheEntry {
    SemanticHits hits;
    ChunkRanges chunks;
    bool success = false;
    std::string info;
    MonoTime ts;
  };
  struct Call;

  HybridSearcher(std::shared_ptr<KeywordSearcher> keyword, std::shared_ptr<SemanticSearcher> semantic,
                 std::shared_ptr<Ranker> ranker, HybridConfigProvider config,
                 std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<foundation::Logger> logger,
                 HybridSearcherOptions options);

  std::optional<CacheEntry> getSemanticCache(const std::string& key);
  void putSemanticCache(const std::string& key, const CacheEntry& entry);
  void runSemantic(const std::shared_ptr<Call>& call);
  void startLateFinish(const std::shared_ptr<Call>& call);
  void lateDelivery(const std::shared_ptr<Call>& call);
  size_t pruneHits(SemanticHits& hits, const std::string& query, const foundation::HybridConfig& cfg);
  foundation::SearchResult buildKeywordOnlyResult(std::vector<foundation::FileInfo> files, int64_t total,
                                             const std::string& query, const char* info);

  // The steps of Search, in order (hybrid_searcher.cpp).
  struct HybridRun;
  void weighSides(HybridRun& run);
  void chooseRoute(HybridRun& run);
  void prepareSemantic(HybridRun& run);
  void searchKeywords(const Context& ctx, HybridRun& run);
  foundation::SearchResult exactCodeResult(HybridRun& run);
  foundation::SearchResult fuse(const HybridRun& run, const SemanticHits& hits, const ChunkRanges& chunks, bool success,
                                const std::string& info);
  std::optional<foundation::SearchResult> exactHitFastReturn(HybridRun& run);
  foundation::SearchResult awaitSemantic(HybridRun& run);

  std::shared_ptr<KeywordSearcher> keyword_;
  std::shared_ptr<SemanticSearcher> semantic_;
  std::shared_ptr<Ranker> ranker_;
  HybridConfigProvider config_;
  std::shared_ptr<storage::SearchRepo> repo_;
  std::shared_ptr<foundation::Logger> logger_;
  HybridSearcherOptions options_;
  Clock& clock_;
  Executor& executor_;

  Mutex hooks_mu_;
  search::SemanticBackfillHook backfill_hook_ GUARDED_BY(hooks_mu_);
  std::function<double(const std::string&)> bias_ GUARDED_BY(hooks_mu_);

  Mutex cache_mu_;
  std::map<std::string, CacheEntry> sem_cache_ GUARDED_BY(cache_mu_);
  std::atomic<int64_t> cache_hits_{0};
  std::atomic<int64_t> cache_misses_{0};
};

}  // namespace pelora::search
