// The keyword searcher: files whose names or paths match the query's words, from three sources tried
// in a fixed order, each only when the one before found nothing or failed:
//   1. the full-text index (its best matches whose live records pass the filters, at most 10000, with
//      per-path token coverage);
//   2. the token search over the search keys of the key-value store (SearchRepo::FastSearch);
//   3. a full scan of the file records (SearchRepo::Search).
// Lists are ordered by relevance: file-name tier, then query-token coverage, then the ranker's
// weight raised by search heat (×(1 + 0.3·h)), then the path.
//
// Safe for concurrent use: no mutable state of its own besides the two collaborators, which may be
// set at any time (a search sees either the old or the new one), and two atomics for one log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "search/ports/query_bounds.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class HeatProvider;
class Ranker;
}  // namespace pelora::search
namespace pelora::storage {
class FTSIndex;
class LatePaths;
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::search {

struct KeywordResult {
  std::vector<foundation::FileInfo> Files;
  int64_t Total = 0;
};

// What the full-text step answers.
struct FTSAnswer {
  std::vector<foundation::FileInfo> Files;
  int64_t Total = 0;
  // Per file (aligned with Files), the number of query tokens whose prefix query matched its row;
  // present when the index gave an aligned coverage list.
  std::optional<std::vector<int>> Coverage;
  // Set when the files hold their last path element as Path until it puts their full paths in.
  std::shared_ptr<storage::LatePaths> Late;
};

// The most paths the full-text step keeps.
inline constexpr int kFTSMaxPaths = 10000;

class KeywordSearcher {
 public:
  // `repo` and `ranker` are required; `logger` may be null (process fallback logger).
  KeywordSearcher(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<Ranker> ranker,
                  std::shared_ptr<foundation::Logger> logger);

  void SetFTSIndex(std::shared_ptr<::pelora::storage::FTSIndex> index);
  void SetHeatProvider(std::shared_ptr<HeatProvider> provider);

  // One page for the search service. A query past the bounds above fails at once with
  // ErrQueryTooLong(), wrapped as below. For sort_by "relevance" or "": the fallback chain with limit
  // 10000 and offset 0, ranked by relevance, then the page [offset, offset + limit) (a limit of 0 or
  // less gives an empty page) with the chain's total. For any other sort_by: the full scan with that
  // sort and the request's paging. Every file carries from "keyword". Errors: "keyword search
  // failed: <cause>".
  // With `checked` (made for this request's query) the bounds are not checked again.
  Result<KeywordResult> Search(const Context& ctx, const foundation::SearchRequest& request,
                               const CheckedQuery* checked = nullptr);

  // The fallback chain with the request's limit and offset (which bind only the token search and
  // the full scan), ranked by relevance, from "keyword" on every file. Errors: ErrQueryTooLong(), or
  // the last step's, unchanged.
  // With `checked` (made for this request's query) the bounds are not checked again.
  Result<KeywordResult> SearchWithFallback(const Context& ctx, const foundation::SearchRequest& request,
                                           const CheckedQuery* checked = nullptr);

  // The full-text step alone: the matching paths' live records that pass the request's filters, in
  // the index's order, at most 10000 of them counted after the filter, their count as total, and the
  // coverage. Errors: the index's, or the
  // context's (the index stops its statement when the context ends). Without an index: an empty
  // answer.
  Result<FTSAnswer> FTSSearch(const Context& ctx, const foundation::SearchRequest& request);

 private:
  // FTSSearch, the files perhaps with late paths when `late_paths`.
  Result<FTSAnswer> ftsSearch(const Context& ctx, const foundation::SearchRequest& request, bool late_paths);
  Result<FTSAnswer> searchWithDegradation(const Context& ctx, const foundation::SearchRequest& request, int64_t limit,
                                          int64_t offset, bool late_paths = false);
  // The fallback chain's answer in relevance order up to `want` places (all of them when `want` is
  // its size): the positions in `answer.Files`, whose files there all have their full paths. Late
  // paths the table can no longer give make the chain run again with whole paths.
  Result<std::vector<uint32_t>> rankedChain(const Context& ctx, const foundation::SearchRequest& request,
                                            int64_t limit, int64_t offset, size_t want, FTSAnswer& answer);
  // The positions of the best `want` files of `files` in relevance order (all of them when `want`
  // is the list's size). With `late`, false when their paths could not be put in.
  bool relevanceOrder(std::vector<foundation::FileInfo>& files, const std::optional<std::vector<int>>& coverage,
                      const std::string& query, size_t want, storage::LatePaths* late, std::vector<uint32_t>& order);
  std::unordered_map<std::string, double> heatScores(const std::vector<foundation::FileInfo>& files);
  // After each search: logs once that the store's file table became ready.
  void noteTableState();
  std::shared_ptr<::pelora::storage::FTSIndex> fts();
  std::shared_ptr<HeatProvider> heat();

  std::shared_ptr<storage::SearchRepo> repo_;
  std::shared_ptr<Ranker> ranker_;
  std::shared_ptr<foundation::Logger> logger_;
  Mutex mu_;
  std::shared_ptr<::pelora::storage::FTSIndex> fts_ GUARDED_BY(mu_);
  std::shared_ptr<HeatProvider> heat_ GUARDED_BY(mu_);
  // When a search first found the file table not ready (steady milliseconds, 0: not yet), and
  // whether its readiness was logged.
  std::atomic<int64_t> table_wait_since_{0};
  std::atomic<bool> table_logged_{false};
};

}  // namespace pelora::search
