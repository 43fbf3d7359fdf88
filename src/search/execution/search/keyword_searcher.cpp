#include "search/execution/search/keyword_searcher.h"

#include <algorithm>
#include <chrono>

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

const Error& ErrQueryTooLong() {
  static const Error e = Error::New(
      fmt::format("查询过长：最多 {} 个词、{} 个字符，请缩短后再搜索", kMaxQueryWords, kMaxQueryChars));
  return e;
}

Status CheckQueryBounds(std::string_view query) {
  const std::string_view trimmed = text::TrimSpace(query);
  if (trimmed.size() > kMaxQueryChars * 4 || text::RuneCount(trimmed) > kMaxQueryChars) return Fail(ErrQueryTooLong());
  size_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < trimmed.size()) {
    auto [c, n] = text::DecodeRune(trimmed.substr(i));
    if (n == 0) break;
    const bool space = text::IsSpace(c);
    if (!space && !in_word && ++words > kMaxQueryWords) return Fail(ErrQueryTooLong());
    in_word = !space;
    i += n;
  }
  return Ok();
}

KeywordSearcher::KeywordSearcher(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<Ranker> ranker,
                                 std::shared_ptr<foundation::Logger> logger)
    : repo_(std::move(repo)),
      ranker_(std::move(ranker)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()) {}

void KeywordSearcher::SetFTSIndex(std::shared_ptr<::pelora::storage::FTSIndex> index) {
  if (index) {
    // The ranked step answers from the file table while the table holds exactly as many indexed
    // rows as files_fts does (the same rows, so the same ranks), and while a load of this process
    // is bringing files_fts up to the rows the table already holds, so that every file a first
    // index has walked is found by its words before its row is in; otherwise files_fts answers.
    std::weak_ptr<storage::FTSIndex> weak_index = index;
    std::weak_ptr<storage::SearchRepo> weak_repo = repo_;
    index->SetRankedSource([weak_index, weak_repo](const Context& ctx, std::string_view expression, int limit,
                                                   const storage::FTSIndex::RowFilter* keep,
                                                   bool* matched, const std::vector<std::string>* cover)
                                -> std::optional<Result<storage::FTSIndex::Ranked>> {
      auto repo = weak_repo.lock();
      auto idx = weak_index.lock();
      if (!repo || !idx || !repo->UsesFileTable()) return std::nullopt;
      const auto indexed = repo->Table().IndexedCount();
      if (!indexed) return std::nullopt;
      const auto rows = idx->GetCount();
      if (!rows || (*rows != *indexed && !idx->LoadUnderWay())) return std::nullopt;
      // A filter the table can test per row is applied there, before a path is put together for
      // any row it drops, and the rows it keeps come as their files; otherwise the table hands it
      // paths.
      const bool by_rule = keep && keep->filters && keep->ruled;
      const storage::FileTable::PathFilter* paths = keep && !by_rule ? &keep->paths : nullptr;
      auto found = repo->Table().Ranked(ctx, expression, limit, paths, by_rule ? keep->filters : nullptr, cover);
      if (!found) return std::nullopt;
      if (!*found) return Result<storage::FTSIndex::Ranked>(Fail(found->error()));
      auto& got = **found;
      if (matched) *matched = got.matched > 0;
      if (by_rule) keep->ruled(got.matched);
      storage::FTSIndex::Ranked out;
      out.paths = std::move(got.paths);
      out.rowids = std::move(got.rowids);
      out.names = std::move(got.names);
      out.exts = std::move(got.exts);
      out.files = std::move(got.files);
      out.base_names = true;
      out.coverage = std::move(got.coverage);
      return Result<storage::FTSIndex::Ranked>(std::move(out));
    });
  }
  std::lock_guard lk(mu_);
  fts_ = std::move(index);
}

void KeywordSearcher::SetHeatProvider(std::shared_ptr<HeatProvider> provider) {
  std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
  return fts_;
}

std::shared_ptr<HeatProvider> KeywordSearcher::heat() {
  std::lock_guard lk(mu_);
  return heat_;
}

Result<FTSAnswer> KeywordSearcher::FTSSearch(const Context& ctx, const foundation::SearchRequest& request) {
  auto index = fts();
  if (!index) return FTSAnswer{};
  logger_->Infof("[FTS5] Search query: {}", request.Query);
  const auto start = std::chrono::steady_clock::now();
  // The live records that pass the filters are picked while the index's rows are read in rank order,
  // so the cap of 10000 counts only files the answer keeps: a filter that drops most of the best
  // matches still gets the best matches it allows, and the total counts them all up to the cap.
  // One read per path serves both the test and the file row (the store's file table once loaded).
  // The kept files stay in the order they were kept, which the answer's paths follow.
  std::vector<foundation::FileInfo> kept;
  int64_t matched = 0, hit = 0;
  std::chrono::steady_clock::duration fetch_time{};
  storage::FTSIndex::RowFilter keep;
  keep.paths = [&](const std::vector<std::string>& paths, std::vector<uint8_t>& flags) {
    const auto fetch_start = std::chrono::steady_clock::now();
    auto live = repo_->GetFilteredFiles(paths, request.Filters);
    matched += static_cast<int64_t>(paths.size());
    hit += live.live;
    size_t j = 0;
    for (size_t i = 0; i < paths.size() && j < live.files.size(); ++i) {
      if (live.files[j].Path != paths[i]) continue;
      flags[i] = 1;
      kept.push_back(std::move(live.files[j]));
      ++j;
    }
    fetch_time += std::chrono::steady_clock::now() - fetch_start;
  };
  // The file table holds the records and tests the filters row by row; every row it matched is live.
  // The files it keeps come back with the answer.
  keep.filters = &request.Filters;
  keep.ruled = [&](int64_t rows) {
    matched += rows;
    hit += rows;
  };
  // The filter keeps only live records, so the file table can tell when none of them could pass the
  // character fallback's coverage rule.
  const storage::FTSIndex::FallbackProbe probe = [this](const Context&, const storage::FTSIndex::FallbackUnits& u) {
    if (!repo_->UsesFileTable()) return std::optional<bool>();
    return repo_->Table().MayHoldUnits(u.han, u.latin, u.others, u.need);
  };
  auto found = index->SearchWithCoverage(ctx, request.Query, kFTSMaxPaths, keep, probe);
  if (!found) {
    logger_->Warnf("[FTS5] Search failed: {}", found.error());
    return Fail(found.error());
  }
  const int64_t fetch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(fetch_time).count();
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
  const bool aligned = found->coverage && found->coverage->size() == found_count;
  if (!found->files.empty()) {
    // The file table's kept rows came back as their files, already in the answer's order.
    answer.Files = std::move(found->files);
    if (aligned) answer.Coverage = std::move(found->coverage);
  } else {
    if (aligned) answer.Coverage.emplace();
    answer.Files.reserve(found_count);
    // The answer's paths are kept paths in the order they were kept (the coverage rule and the cap
    // only leave some out), so one walk pairs them; a path that was not kept is passed over.
    size_t next = 0;
    for (size_t i = 0; i < found->paths.size(); ++i) {
      size_t at = next;
      while (at < kept.size() && kept[at].Path != found->paths[i]) ++at;
      if (at == kept.size()) continue;
      next = at + 1;
      answer.Files.push_back(std::move(kept[at]));
      if (aligned) answer.Coverage->push_back((*found->coverage)[i]);
    }
  }
  const int64_t filter_ms = msSince(filter_start);
  logger_->Infof(
      "[FTS5] breakdown: query={}, fts={}ms, fetch={}ms(matched={},hit={},miss={}), filter={}ms, afterFilter={}",
      format::Quote(request.Query), fts_ms, fetch_ms, matched, hit, matched - hit, filter_ms, answer.Files.size());
  answer.Total = static_cast<int64_t>(answer.Files.size());
  return answer;
}

Result<FTSAnswer> KeywordSearcher::searchWithDegradation(const Context& ctx, const foundation::SearchRequest& request,
                                                         int64_t limit, int64_t offset) {
  if (fts() && !request.Query.empty()) {
    auto res = FTSSearch(ctx, request);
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

std::vector<uint32_t> KeywordSearcher::relevanceOrder(const std::vector<foundation::FileInfo>& files,
                                                      const std::optional<std::vector<int>>& coverage,
                                                      const std::string& query, size_t want) {
  if (files.size() < 2) return files.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{0};
  // Only the `want` best are put in order and the files themselves are not moved: a page of 50 out
  // of 10000 costs its 50; the ranker weighs only the files that can reach those places.
  const auto heat_scores = heatScores(files);
  const bool with_cov = coverage && coverage->size() == files.size();
  return ranker_->RelevanceOrder(RankQuery(query), files, with_cov ? &*coverage : nullptr, &heat_scores, want,
                                 ranker_->NowUnixMillis());
}

Result<KeywordResult> KeywordSearcher::SearchWithFallback(const Context& ctx, const foundation::SearchRequest& request) {
  TRY(CheckQueryBounds(request.Query));
  auto chain = searchWithDegradation(ctx, request, request.Limit, request.Offset);
  noteTableState();
  if (!chain) return Fail(chain.error());
  const auto order = relevanceOrder(chain->Files, chain->Coverage, request.Query, chain->Files.size());
  KeywordResult out;
  out.Total = chain->Total;
  out.Files.reserve(order.size());
  for (uint32_t i : order) out.Files.push_back(std::move(chain->Files[i]));
  markKeyword(out.Files);
  return out;
}

Result<KeywordResult> KeywordSearcher::Search(const Context& ctx, const foundation::SearchRequest& request) {
  if (auto st = CheckQueryBounds(request.Query); !st) return Fail(Wrap(st.error(), "keyword search failed"));
  if (request.SortBy.empty() || request.SortBy == "relevance") {
    auto chain = searchWithDegradation(ctx, request, kFTSMaxPaths, 0);
    noteTableState();
    if (!chain) return Fail(Wrap(chain.error(), "keyword search failed"));
    const int64_t size = static_cast<int64_t>(chain->Files.size());
    KeywordResult out;
    out.Total = chain->Total;
    if (request.Limit > 0) {
      const int64_t start = std::min(std::max<int64_t>(request.Offset, 0), size);
      const int64_t end = std::min(start + request.Limit, size);
      // Only the files up to the page's end are put in order, and only the page's are moved.
      const auto order = relevanceOrder(chain->Files, chain->Coverage, request.Query, static_cast<size_t>(end));
      out.Files.reserve(static_cast<size_t>(end - start));
      for (int64_t i = start; i < end; ++i) out.Files.push_back(std::move(chain->Files[order[i]]));
    }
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
