#include "search/execution/search/keyword_searcher.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "search/execution/ranker.h"
#include "search/ports/heat.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_table.h"
#include "storage/repository/search_repo.h"

namespace pelora::search {
namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void markKeyword(std::vector<foundation::FileInfo>& files) {
  for (auto& f : files) f.From = "keyword";
}

}  // namespace

KeywordSearcher::KeywordSearcher(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<Ranker> ranker,
                                 std::shared_ptr<foundation::Logger> logger)
    : repo_(std::move(repo)),
      ranker_(std::move(ranker)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()) {}

void KeywordSearcher::SetFTSIndex(std::shared_ptr<::pelora::storage::FTSIndex> index) {
  MutexLock lk(mu_);
  fts_ = std::move(index);
}

void KeywordSearcher::SetHeatProvider(std::shared_ptr<HeatProvider> provider) {
  MutexLock lk(mu_);
  heat_ = std::move(provider);
}

void KeywordSearcher::noteTableState() {
  if (table_logged_.load(std::memory_order_acquire) || !repo_->UsesFileTable()) return;
  // Until the store's file table is ready searches read the store, and the first of them starts its
  // load; the first search that finds it ready says so once, so the log shows when that ended.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (!repo_->Table().Ready()) {
    int64_t unset = 0;
    table_wait_since_.compare_exchange_strong(unset, now);
    return;
  }
  if (table_logged_.exchange(true)) return;
  const int64_t since = table_wait_since_.load();
  logger_->Infof("[Search] file table ready: {} files, {} ms after the first search that read the store",
                 repo_->Table().LiveCount().value_or(0), since ? now - since : 0);
}

std::shared_ptr<::pelora::storage::FTSIndex> KeywordSearcher::fts() {
  MutexLock lk(mu_);
  return fts_;
}

std::shared_ptr<HeatProvider> KeywordSearcher::heat() {
  MutexLock lk(mu_);
  return heat_;
}

Result<FTSAnswer> KeywordSearcher::FTSSearch(const Context& ctx, const foundation::SearchRequest& request) {
  return ftsSearch(ctx, request, false);
}

Result<FTSAnswer> KeywordSearcher::ftsSearch(const Context& ctx, const foundation::SearchRequest& request,
                                             bool late_paths) {
  auto index = fts();
  if (!index) return FTSAnswer{};
  logger_->Infof("[FTS5] Search query: {}", request.Query);
  const auto start = std::chrono::steady_clock::now();
  // The live records that pass the filters are picked while the index's rows are read in rank order,
  // so the cap of 10000 counts only files the answer keeps: a filter that drops most of the best
  // matches still gets the best matches it allows. The repository's file table, once loaded, holds
  // the index's rows and ranks them itself, testing the filters row by row.
  const storage::FTSIndex::RowFilter keep{&request.Filters, repo_.get(), late_paths};
  auto found = index->SearchWithCoverage(ctx, request.Query, kFTSMaxPaths, keep);
  if (!found) {
    logger_->Warnf("[FTS5] Search failed: {}", found.error());
    return Fail(found.error());
  }
  const int64_t fetch_ms = found->lookup_ns / 1'000'000;
  const int64_t fts_ms = msSince(start) - fetch_ms;
  const size_t found_count = found->size();
  logger_->Infof("[FTS5] Search results: {} paths matched (fts={}ms)", found_count, fts_ms);

  if (found_count == 0) {
    if (auto rows = index->GetCount(); rows) {
      logger_->Warnf("[FTS5] 0 results returned, FTS5 table has {} total rows — check tokenizer/query compatibility",
                     *rows);
    }
    return FTSAnswer{};
  }

  TRY(ctx.Err());
  const auto filter_start = std::chrono::steady_clock::now();
  FTSAnswer answer;
  // The filter chose the files while the rows were read: they come in the answer's order.
  answer.Files = std::move(found->files);
  if (found->coverage && found->coverage->size() == answer.Files.size()) answer.Coverage = std::move(found->coverage);
  answer.Late = std::move(found->late);
  logger_->Infof(
      "[FTS5] breakdown: query={}, fts={}ms, fetch={}ms(matched={},hit={},miss={}), filter={}ms, afterFilter={}",
      format::Quote(request.Query), fts_ms, fetch_ms, found->matched, found->live, found->matched - found->live,
      msSince(filter_start), answer.Files.size());
  answer.Total = static_cast<int64_t>(answer.Files.size());
  return answer;
}

Result<FTSAnswer> KeywordSearcher::searchWithDegradation(const Context& ctx, const foundation::SearchRequest& request,
                                                         int64_t limit, int64_t offset, bool late_paths) {
  if (fts() && !request.Query.empty()) {
    auto res = ftsSearch(ctx, request, late_paths);
    if (!res) {
      // A search whose context ended stops here rather than starting the next step.
      TRY(ctx.Err());
      logger_->Debugf("[Search] FTS5 search failed, falling back to prefix index: {}", res.error());
    } else if (!res->Files.empty()) {
      return std::move(*res);
    }
  }

  auto fast = repo_->FastSearch(ctx, request.Query, request.Filters, limit, offset);
  if (!fast) {
    logger_->Debugf("[Search] FastSearch failed, falling back to full scan: {}", fast.error());
  } else if (!fast->files.empty()) {
    return FTSAnswer{std::move(fast->files), fast->total, std::nullopt};
  }

  auto scan = TRY(repo_->Search(ctx, request.Query, request.Filters, request.SortBy, request.SortOrder, limit, offset));
  return FTSAnswer{std::move(scan.files), scan.total, std::nullopt};
}

std::unordered_map<std::string, double> KeywordSearcher::heatScores(const std::vector<foundation::FileInfo>& files) {
  auto provider = heat();
  if (!provider || files.empty()) return {};
  // Views, not copies: the kept files outlive the call.
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.emplace_back(f.Path);
  return provider->HeatScoresOf(paths);
}

bool KeywordSearcher::relevanceOrder(std::vector<foundation::FileInfo>& files,
                                     const std::optional<std::vector<int>>& coverage, const std::string& query,
                                     size_t want, storage::LatePaths* late, std::vector<uint32_t>& order) {
  const bool with_cov = coverage && coverage->size() == files.size();
  const std::vector<int>* cov = with_cov ? &*coverage : nullptr;
  // Only the `want` best are put in order and the files themselves are not moved: a page of 50 out
  // of 10000 costs its 50; the ranker weighs only the files that can reach those places.
  if (!late) {
    if (files.size() < 2) {
      order = files.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{0};
      return true;
    }
    const auto heat_scores = heatScores(files);
    order = ranker_->RelevanceOrder(RankQuery(query), files, cov, &heat_scores, want, ranker_->NowUnixMillis());
    return true;
  }
  // Files are put together, and heat asked for, only for the files the ranker weighs.
  const auto provider = heat();
  bool lost = false;
  std::vector<std::string_view> paths;
  LateFiles late_files;
  late_files.heat = provider != nullptr;
  late_files.earlier = [late](uint32_t a, uint32_t b) { return late->Earlier(a, b); };
  // The files are empty until filled: the ranker reads what it needs before that from their rows.
  late_files.glance = [&](const std::vector<uint32_t>* at,
                          const std::function<void(uint32_t, const FileGlance&)>& see) {
    if (lost) return;
    const bool shown = late->Glance(at, [&see](uint32_t i, const storage::LateGlance& g) {
      see(i, FileGlance{g.tail, g.name, g.ext, g.modified, g.lower_tail});
    });
    if (!shown) lost = true;
  };
  late_files.fill = [&](const std::vector<uint32_t>& at) -> std::unordered_map<std::string, double> {
    if (lost || !late->Fill(at, files)) {
      lost = true;
      return {};
    }
    if (!provider) return {};
    paths.clear();
    for (uint32_t i : at) paths.emplace_back(files[i].Path);
    return provider->HeatScoresOf(paths);
  };
  order = ranker_->RelevanceOrder(RankQuery(query), files, cov, late_files, want, ranker_->NowUnixMillis());
  return !lost;
}

Result<std::vector<uint32_t>> KeywordSearcher::rankedChain(const Context& ctx, const foundation::SearchRequest& request,
                                                           int64_t limit, int64_t offset, size_t want,
                                                           FTSAnswer& answer) {
  answer = TRY(searchWithDegradation(ctx, request, limit, offset, true));
  std::vector<uint32_t> order;
  if (relevanceOrder(answer.Files, answer.Coverage, request.Query, std::min(want, answer.Files.size()),
                     answer.Late.get(), order)) {
    return order;
  }
  // The table was renumbered under the answer: it is asked for again, with its paths.
  answer = TRY(searchWithDegradation(ctx, request, limit, offset, false));
  relevanceOrder(answer.Files, answer.Coverage, request.Query, std::min(want, answer.Files.size()), nullptr, order);
  return order;
}

Result<KeywordResult> KeywordSearcher::SearchWithFallback(const Context& ctx, const foundation::SearchRequest& request,
                                                          const CheckedQuery* checked) {
  if (!checked) TRY(CheckQueryBounds(request.Query));
  FTSAnswer chain;
  auto order = rankedChain(ctx, request, request.Limit, request.Offset, SIZE_MAX, chain);
  noteTableState();
  if (!order) return Fail(order.error());
  KeywordResult out;
  out.Total = chain.Total;
  out.Files.reserve(order->size());
  for (uint32_t i : *order) out.Files.push_back(std::move(chain.Files[i]));
  markKeyword(out.Files);
  return out;
}

Result<KeywordResult> KeywordSearcher::Search(const Context& ctx, const foundation::SearchRequest& request,
                                              const CheckedQuery* checked) {
  if (!checked) {
    if (auto st = CheckQueryBounds(request.Query); !st) return Fail(Wrap(st.error(), "keyword search failed"));
  }
  if (request.SortBy.empty() || request.SortBy == "relevance") {
    KeywordResult out;
    if (request.Limit <= 0) {
      // No page: only the total is wanted, and no file needs its path.
      auto chain = searchWithDegradation(ctx, request, kFTSMaxPaths, 0, true);
      noteTableState();
      if (!chain) return Fail(Wrap(chain.error(), "keyword search failed"));
      out.Total = chain->Total;
      return out;
    }
    // Only the files up to the page's end are put in order, and only the page's are moved.
    const size_t end = static_cast<size_t>(std::max<int64_t>(request.Offset, 0)) + static_cast<size_t>(request.Limit);
    FTSAnswer chain;
    auto order = rankedChain(ctx, request, kFTSMaxPaths, 0, end, chain);
    noteTableState();
    if (!order) return Fail(Wrap(order.error(), "keyword search failed"));
    out.Total = chain.Total;
    const size_t start = std::min(static_cast<size_t>(std::max<int64_t>(request.Offset, 0)), order->size());
    out.Files.reserve(order->size() - start);
    for (size_t i = start; i < order->size(); ++i) out.Files.push_back(std::move(chain.Files[(*order)[i]]));
    markKeyword(out.Files);
    return out;
  }
  auto scan = repo_->Search(ctx, request.Query, request.Filters, request.SortBy, request.SortOrder, request.Limit,
                            request.Offset);
  noteTableState();
  if (!scan) return Fail(Wrap(scan.error(), "keyword search failed"));
  markKeyword(scan->files);
  return KeywordResult{std::move(scan->files), scan->total};
}

}  // namespace pelora::search
