/*
 * Answers a search from two sides: the keyword side runs on the caller's thread while the semantic
 * side runs as an executor task. Short and code-like queries use the keyword side alone. Otherwise
 * the two are fused if the semantic side comes from the cache or answers within its grace time; if
 * not, the keyword hits are returned and the semantic ones may reach the backfill hook later. A
 * shared Call carries the semantic results and the flags that settle, under its mutex, who
 * delivers them. Finished semantic searches are cached for later queries.
 */
#include "search/execution/search/hybrid_searcher.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/mutex.h"
#include "runtime/text.h"
#include "search/execution/ranker.h"
#include "search/execution/search/intent_router.h"
#include "search/execution/search/keyword_searcher.h"
#include "search/execution/search/semantic_searcher.h"
#include "storage/repository/search_repo.h"

namespace pelora::search {

using foundation::FileInfo;
using foundation::SearchResult;

namespace {

// The number of keyword files asked for in a hybrid search, and the most that enter the fusion.
constexpr size_t kFusionKeywordFiles = 200;
constexpr size_t kKeywordOnlyMax = 10000;
constexpr int kMinSemanticTopK = 50;
// Lower scores are not handed to the backfill hook, though they still take part in a fusion.
constexpr double kBackfillMinScore = 0.7;

int64_t millisOf(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// ASCII only, so one letter of another script is enough to keep a word from counting as a code.
bool isCodeChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

bool hasFilters(const foundation::SearchFilters& f) {
  return !f.FileTypes.empty() || f.MinSize != 0 || f.MaxSize != 0 || f.DateFrom != 0 || f.DateTo != 0 ||
         !f.Drives.empty();
}

// Cuts the requested page out of a complete list. Total is taken before the cut and so counts the
// whole list: 30 files with offset 20 and limit 20 give 10 files and a total of 30. A negative
// offset counts as 0, a limit of 0 or less means no limit, and an offset past the end gives an
// empty page.
SearchResult page(SearchResult r, const foundation::SearchRequest& req) {
  std::vector<FileInfo> files = r.Files ? std::move(*r.Files) : std::vector<FileInfo>{};
  r.Total = static_cast<int64_t>(files.size());
  r.TotalIsEstimate = true;
  const size_t offset = req.Offset < 0 ? 0 : static_cast<size_t>(req.Offset);
  std::vector<FileInfo> out;
  if (offset < files.size()) {
    size_t end = files.size();
    if (req.Limit > 0) end = std::min(end, offset + static_cast<size_t>(req.Limit));
    out.assign(std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(offset)),
               std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  r.Files = std::move(out);
  return r;
}

}  // namespace

// Leans toward the keyword side when a single word of the query looks like a code, and keeps the
// sum of the weights. Weights 0.5 and 0.5 for "invoice AB-12" become 0.75 and 0.25, because
// "AB-12" has capitals and digits; for "invoice" alone they stay as they are.
std::pair<double, double> modelQueryWeights(std::string_view query, double alpha, double beta) {
  const double sum = alpha + beta;
  if (sum <= 0) return {alpha, beta};
  static const std::u32string kPunct = U"，。,.;；:：!！?？()（）[]【】<>《》\"'`";
  std::u32string field;
  // Punctuation is stripped from the ends only, so "(AB-12)," passes as "AB-12" while a comma
  // inside a word makes it fail. At least two characters must remain, and one of them must be a
  // digit or a capital.
  auto check = [&](std::u32string f) {
    size_t b = 0, e = f.size();
    while (b < e && kPunct.find(f[b]) != std::u32string::npos) ++b;
    while (e > b && kPunct.find(f[e - 1]) != std::u32string::npos) --e;
    if (e - b < 2) return false;
    bool strong = false;
    for (size_t i = b; i < e; ++i) {
      if (!isCodeChar(f[i])) return false;
      if ((f[i] >= '0' && f[i] <= '9') || (f[i] >= 'A' && f[i] <= 'Z')) strong = true;
    }
    return strong;
  };
  // The added blank closes the last word, which would otherwise never be checked.
  for (char32_t c : text::DecodeUtf8(query) + U" ") {
    if (text::IsSpace(c)) {
      if (!field.empty() && check(field)) return {0.75 * sum, 0.25 * sum};
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  return {alpha, beta};
}

// What one semantic search shares between the searching thread, the executor task and the timers.
// Each of them holds it by shared_ptr, so it outlives a Search that returns early. The query,
// settings and filters are copies for the same reason: the caller's request may be gone by then.
struct HybridSearcher::Call {
  std::string query;
  std::string cache_key;
  int top_k = 0;
  foundation::HybridConfig cfg;
  foundation::SearchFilters filters;
  Duration grace{};
  Context sem_ctx = Context::Background();
  // Does nothing by default, so it can be called without a check.
  CancelFunc sem_cancel = [] {};

  pelora::Mutex mu;
  std::condition_variable cv;
  // Means finished, not succeeded: it is also set after a failure or when the executor refused the
  // task.
  bool done GUARDED_BY(mu) = false;
  // Written once under `mu` with `done`; whoever saw `done` reads them without it (nothing writes
  // them again).
  SemanticHits hits;
  ChunkRanges chunks;
  bool success = false;
  std::string info;
  bool grace_over GUARDED_BY(mu) = false;
  // Set only while `done` is false, when the caller goes ahead without the semantic side; it hands
  // the delivery to the semantic task.
  bool late_armed GUARDED_BY(mu) = false;
  // Set when the late budget ran out first; a task that ends after that no longer delivers.
  bool late_expired GUARDED_BY(mu) = false;
};

std::shared_ptr<HybridSearcher> HybridSearcher::New(std::shared_ptr<KeywordSearcher> keyword,
                                                    std::shared_ptr<SemanticSearcher> semantic,
                                                    std::shared_ptr<Ranker> ranker, HybridConfigProvider config,
                                                    std::shared_ptr<storage::SearchRepo> repo,
                                                    std::shared_ptr<foundation::Logger> logger,
                                                    HybridSearcherOptions options) {
  // Tasks and timers call shared_from_this(), which needs the object to be owned by a shared_ptr
  // from the start.
  return std::shared_ptr<HybridSearcher>(new HybridSearcher(std::move(keyword), std::move(semantic),
                                                            std::move(ranker), std::move(config), std::move(repo),
                                                            std::move(logger), options));
}

HybridSearcher::HybridSearcher(std::shared_ptr<KeywordSearcher> keyword, std::shared_ptr<SemanticSearcher> semantic,
                               std::shared_ptr<Ranker> ranker, HybridConfigProvider config,
                               std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<foundation::Logger> logger,
                               HybridSearcherOptions options)
    : keyword_(std::move(keyword)),
      semantic_(std::move(semantic)),
      ranker_(std::move(ranker)),
      config_(std::move(config)),
      repo_(std::move(repo)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(options),
      clock_(options.clock ? *options.clock : RealClock()),
      executor_(options.executor ? *options.executor : SharedExecutor()) {}

std::pair<int64_t, int64_t> HybridSearcher::SemanticCacheStats() { return {cache_hits_.load(), cache_misses_.load()}; }

void HybridSearcher::SetBackfillHook(search::SemanticBackfillHook hook) {
  MutexLock lk(hooks_mu_);
  backfill_hook_ = std::move(hook);
}

void HybridSearcher::SetQueryWeightBiasProvider(std::function<double(const std::string&)> bias) {
  MutexLock lk(hooks_mu_);
  bias_ = std::move(bias);
}

// Returns a copy, so callers can prune the hits without touching the stored entry or holding the
// lock. An entry older than the time to live is erased here and counted as a miss.
std::optional<HybridSearcher::CacheEntry> HybridSearcher::getSemanticCache(const std::string& key) {
  MutexLock lk(cache_mu_);
  auto it = sem_cache_.find(key);
  if (it == sem_cache_.end() || clock_.Monotonic() - it->second.ts > options_.cache_ttl) {
    if (it != sem_cache_.end()) sem_cache_.erase(it);
    ++cache_misses_;
    return std::nullopt;
  }
  ++cache_hits_;
  return it->second;
}

void HybridSearcher::putSemanticCache(const std::string& key, const CacheEntry& entry) {
  CacheEntry copy = entry;
  MutexLock lk(cache_mu_);
  // Room is made only for a new key, since overwriting does not grow the map. The entry stored
  // longest ago goes, found by a scan of the whole map; reading an entry does not renew its time.
  if (sem_cache_.size() >= options_.cache_capacity && !sem_cache_.contains(key)) {
    auto oldest = std::min_element(sem_cache_.begin(), sem_cache_.end(),
                                   [](const auto& a, const auto& b) { return a.second.ts < b.second.ts; });
    if (oldest != sem_cache_.end()) sem_cache_.erase(oldest);
  }
  // The time is set here, which is why callers can leave `ts` empty.
  copy.ts = clock_.Monotonic();
  sem_cache_[key] = std::move(copy);
}

// Drops weak hits and answers how many went. The relative ratio can raise the fixed floor but
// never lower it: with a ratio of 0.8 and a top score of 0.9, a short query's floor rises from
// 0.42 to 0.72, while a top score of 0.5 gives 0.40 and leaves it at 0.42.
size_t HybridSearcher::pruneHits(SemanticHits& hits, const std::string& query, const foundation::HybridConfig& cfg) {
  if (hits.empty()) return 0;
  double floor = text::RuneCount(text::TrimSpace(query)) < 20 ? 0.42 : 0.55;
  double top = 0;
  for (const auto& [_, s] : hits) top = std::max(top, s);
  if (cfg.SemanticRelativeRatio > 0 && top * cfg.SemanticRelativeRatio > floor) floor = top * cfg.SemanticRelativeRatio;
  return std::erase_if(hits, [&](const auto& h) { return h.second < floor; });
}

SearchResult HybridSearcher::buildKeywordOnlyResult(std::vector<FileInfo> files, int64_t total,
                                                    const std::string& query, const char* info) {
  SearchResult r;
  r.HybridInfo = info;
  if (files.empty()) {
    r.Files = std::vector<FileInfo>{};
    r.Total = 0;
    return r;
  }
  // Sorted before the cut, so the files dropped are the lowest ranked. `total` is passed through
  // and may exceed the number of files returned.
  ranker_->SortByWeight(files, query);
  if (files.size() > kKeywordOnlyMax) files.resize(kKeywordOnlyMax);
  for (auto& f : files) {
    if (f.From.empty()) f.From = "keyword";
  }
  r.Files = std::move(files);
  r.Total = total;
  return r;
}

// The body of the executor task. It gathers everything in locals and publishes them in one step
// under the call's mutex, so a waiting thread never sees partial results. A returned error and a
// caught exception also reach that step, with no hits, so the waiter is released in those cases
// too.
void HybridSearcher::runSemantic(const std::shared_ptr<Call>& call) {
  const MonoTime start = clock_.Monotonic();
  SemanticHits hits;
  ChunkRanges chunks;
  bool success = false;
  std::string info;
  try {
    auto out = semantic_->SearchWithChunks(call->sem_ctx, call->query, call->top_k);
    const int64_t elapsed = millisOf(clock_.Monotonic() - start);
    if (!out) {
      // Cancellation and timeout are expected ends of a slow search and are not logged as
      // failures.
      if (!Is(out.error(), ContextCanceled()) && !Is(out.error(), ContextDeadlineExceeded())) {
        logger_->Warnf("[Search] Semantic search failed after {}ms for query={}: {}", elapsed,
                       format::Quote(call->query), out.error().Text());
      }
    } else {
      info = out->Info;
      hits = std::move(out->Hits);
      if (repo_ && hasFilters(call->filters)) {
        const size_t removed =
            std::erase_if(hits, [&](const auto& h) { return !repo_->FilterFile(h.first, call->filters); });
        logger_->Infof("[Search] Semantic hits filtered by search filters: {} removed, {} left", removed, hits.size());
      }
      // Comes after the filters, so the top score that sets the relative floor belongs to a file
      // the user can actually be shown.
      if (call->cfg.Beta > 0) {
        const size_t before = hits.size();
        const size_t removed = pruneHits(hits, call->query, call->cfg);
        if (removed > 0) {
          logger_->Infof("[Search] semantic pruned={}/{} for query={}", removed, before, format::Quote(call->query));
        }
      }
      // Ranges are taken only for hits that survived both steps above.
      for (const auto& [path, _] : hits) {
        auto it = out->Chunks.find(path);
        if (it != out->Chunks.end()) chunks.emplace(path, it->second);
      }
      success = !hits.empty();
      double top = 0;
      for (const auto& [_, s] : hits) top = std::max(top, s);
      logger_->Infof("[Search] Semantic search completed in {}ms for query={}: {} hits, topScore={:.3f}{}", elapsed,
                     format::Quote(call->query), hits.size(), top,
                     clock_.Monotonic() - start > call->grace ? " (SLOW, exceeded grace window)"
                                                              : " (within grace window)");
      if (success) semantic_->RecordSuccess();
      // An answer without hits is cached as well, so repeating the query does not search again
      // until the entry expires. Errors and exceptions from the search never get here and are not
      // cached.
      putSemanticCache(call->cache_key, CacheEntry{hits, chunks, success, info, {}});
    }
  } catch (const std::exception& e) {
    logger_->Errorf("[Search] Semantic search panicked: {}", e.what());
    semantic_->RecordFailure(std::string("panic: ") + e.what());
    hits.clear();
    chunks.clear();
    success = false;
  }
  call->sem_cancel();
  bool deliver = false;
  {
    pelora::MutexLock lk(call->mu);
    call->hits = std::move(hits);
    call->chunks = std::move(chunks);
    call->success = success;
    call->info = std::move(info);
    call->done = true;
    // Decided under the same lock that sets `done`. startLateFinish either armed the call before
    // this point, and this task delivers, or it will find `done` set and deliver itself, so the
    // hits are delivered no more than once.
    deliver = call->late_armed && !call->late_expired;
    call->cv.notify_all();
  }
  // The late finish's timer sees `done` and does nothing.
  if (deliver) lateDelivery(call);
}

// Called when an answer goes out without the semantic side. If that side is still running, its
// task is told to deliver and a timer bounds how long it may take; if it has finished, delivery
// starts from here.
void HybridSearcher::startLateFinish(const std::shared_ptr<Call>& call) {
  {
    pelora::MutexLock lk(call->mu);
    if (!call->done) {
      call->late_armed = true;
      auto self = shared_from_this();
      // The late budget counts from this moment, separately from the timeout set when the semantic
      // search was started. The callback holds both the searcher and the call, so neither can
      // vanish before it runs.
      clock_.AfterFunc(options_.late_budget, [self, call] {
        {
          pelora::MutexLock lk2(call->mu);
          if (call->done) return;
          // Set before the cancel below, so a task that ends because of that cancel already finds
          // delivery ruled out.
          call->late_expired = true;
        }
        call->sem_cancel();
        self->logger_->Warnf("[Search] Semantic search exceeded hard budget ({}ms) for query={}, canceled",
                             millisOf(self->options_.late_budget), format::Quote(call->query));
      });
      return;
    }
  }
  // The semantic side finished between the wait and now; deliver in a task of its own.
  auto self = shared_from_this();
  // The hook may be slow, and run here it would hold up the answer to the caller.
  executor_.Submit([self, call] { self->lateDelivery(call); });
}

// Hands strong late hits to the backfill hook. It reads the call's results without the lock, which
// is allowed only because both ways of getting here come after `done` was seen or set.
void HybridSearcher::lateDelivery(const std::shared_ptr<Call>& call) {
  if (!call->success) return;
  logger_->Infof("[Search] Background semantic search completed for query={}: {} hits (cached for reuse)",
                 format::Quote(call->query), call->hits.size());
  search::SemanticBackfillHook hook;
  {
    MutexLock lk(hooks_mu_);
    // Copied under the lock and called outside it, so a slow hook does not block other users of
    // the mutex, and a hook that sets a new one does not deadlock.
    hook = backfill_hook_;
  }
  if (!hook) return;
  std::vector<std::pair<std::string, double>> strong;
  for (const auto& [p, s] : call->hits) {
    if (s >= kBackfillMinScore) strong.emplace_back(p, s);
  }
  // Without a repository nothing is delivered, as each file handed over is built from its record.
  if (strong.empty() || !repo_) return;
  std::vector<std::string> paths;
  for (const auto& [p, _] : strong) paths.push_back(p);
  auto records = repo_->GetMany(paths);
  std::sort(strong.begin(), strong.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<FileInfo> files;
  for (const auto& [p, _] : strong) {
    auto it = records.find(p);
    // The search may have ended some time ago; a path without a record now is left out.
    if (it == records.end()) continue;
    FileInfo f = semanticFileInfo(p, &it->second);
    if (auto c = call->chunks.find(p); c != call->chunks.end()) f.MediaChunk = c->second;
    files.push_back(std::move(f));
  }
  if (!files.empty()) hook(call->query, files);
}

// One hybrid search while it runs: what the steps of Search hand on to each other.
struct HybridSearcher::HybridRun {
  // Borrows the request and its query, so it must not outlive Search. Background work uses the
  // copies in Call instead.
  HybridRun(const foundation::SearchRequest& req, foundation::HybridConfig config, const CheckedQuery* checked_query)
      : request(req), query(req.Query), cfg(std::move(config)), checked(checked_query) {}

  const foundation::SearchRequest& request;
  const std::string& query;
  // Read once at the start, so a settings change midway cannot split one search between two
  // configurations.
  const foundation::HybridConfig cfg;
  const CheckedQuery* checked;  // may be null: the keyword side then checks the bounds
  double alpha = 0;  // the keyword side's weight
  double beta = 0;   // the semantic side's weight
  size_t chars = 0;  // of the trimmed query
  bool short_query = false;
  bool code_query = false;
  bool hybrid = false;  // both sides run
  // Made for every query, but a semantic task is attached to it only in a hybrid run without a
  // cached answer.
  std::shared_ptr<Call> call;
  std::optional<CacheEntry> cached;  // set when the semantic side comes from the cache
  std::vector<FileInfo> kw_files;
  int64_t kw_total = 0;
};

// The order matters: the weights and route must be known before the semantic side starts, and it
// starts before the keyword search so that the two overlap. Keyword-only routes leave before any
// fusion step.
SearchResult HybridSearcher::Search(const Context& ctx, const foundation::SearchRequest& request,
                                    const CheckedQuery* checked) {
  HybridRun run(request, config_(), checked);
  weighSides(run);
  chooseRoute(run);
  prepareSemantic(run);
  searchKeywords(ctx, run);
  // Not paged here, because a short query passes its own limit and offset to the keyword side;
  // paging again would skip files twice.
  if (run.short_query) return buildKeywordOnlyResult(std::move(run.kw_files), run.kw_total, run.query, kInfoShortQuery);
  if (!run.hybrid) return exactCodeResult(run);
  if (run.kw_files.size() > kFusionKeywordFiles) run.kw_files.resize(kFusionKeywordFiles);
  // Comes before the fast return: cached hits cost no waiting, so there is no reason to answer
  // without them.
  if (run.cached) return fuse(run, run.cached->hits, run.cached->chunks, run.cached->success, run.cached->info);
  if (auto fast = exactHitFastReturn(run)) return std::move(*fast);
  return awaitSemantic(run);
}

// The two sides' weights for this query, moved by the user's feedback bias when one is set.
void HybridSearcher::weighSides(HybridRun& run) {
  std::tie(run.alpha, run.beta) = modelQueryWeights(run.query, run.cfg.Alpha, run.cfg.Beta);
  std::function<double(const std::string&)> bias;
  {
    MutexLock lk(hooks_mu_);
    bias = bias_;
  }
  if (!bias) return;
  const double d = bias(run.query);
  const double sum = run.alpha + run.beta;
  // A bias of 0 or less is ignored and one within 0.001 of 1 changes nothing. Scaling is capped at
  // the sum, which stays the same: 0.5 and 0.5 with a bias of 1.5 give beta 0.75 and alpha 0.25,
  // and a bias of 3 gives beta 1 and alpha 0.
  if (d > 0 && (d < 0.999 || d > 1.001) && sum > 0) {
    run.beta = std::clamp(run.beta * d, 0.0, sum);
    run.alpha = sum - run.beta;
    logger_->Debugf("[Search] feedback bias applied: query={} semantic_bias={:.2f} alpha={:.3f} beta={:.3f}",
                    format::Quote(run.query), d, run.alpha, run.beta);
  }
}

// Short queries and exact codes stay keyword-only; every other query runs both sides.
void HybridSearcher::chooseRoute(HybridRun& run) {
  // A query that was already checked brings its trimmed form and length along, which saves
  // computing them again.
  const std::string_view trimmed = run.checked ? run.checked->Trimmed(run.query) : text::TrimSpace(run.query);
  run.chars = run.checked ? run.checked->Chars() : text::RuneCount(trimmed);
  // A minimum of 0 or less turns the rule off. A query that is both short and code-like is treated
  // as short, since Search tests that first.
  run.short_query = run.cfg.MinSemanticQueryLen > 0 && static_cast<int64_t>(run.chars) < run.cfg.MinSemanticQueryLen;
  run.code_query = isExactCodeQuery(trimmed);
  run.hybrid = !run.short_query && !run.code_query;
}

// The semantic side: from the cache when it holds this query, else started on the executor.
void HybridSearcher::prepareSemantic(HybridRun& run) {
  auto call = std::make_shared<Call>();
  call->query = run.query;
  call->top_k = static_cast<int>(std::max<int64_t>(run.cfg.TopK, kMinSemanticTopK));
  call->cfg = run.cfg;
  call->filters = run.request.Filters;
  // A wait of 0 or less in the settings means the default grace time, not no waiting.
  call->grace = run.cfg.SemanticWaitMs > 0 ? Duration(milliseconds(run.cfg.SemanticWaitMs)) : options_.default_grace;
  // The result count and the filters are part of the key because they shape the stored hits. Limit
  // and offset are not, so the next page of the same query can use the same entry.
  call->cache_key = fmt::format("{}|topk={}|filters={}", run.query, call->top_k,
                                json::DumpNoEscape(foundation::ToJson(run.request.Filters)));
  run.call = call;

  std::optional<CacheEntry> cached = getSemanticCache(call->cache_key);
  if (run.hybrid && cached) {
    if (run.cfg.Beta > 0) {
      const size_t before = cached->hits.size();
      // The entry was pruned under the settings of its own time, and the pruning settings are not
      // in the key, so the current ones are applied to this copy.
      const size_t removed = pruneHits(cached->hits, run.query, run.cfg);
      if (removed > 0) logger_->Infof("[Search] semantic pruned={}/{} (cache hit)", removed, before);
    }
    logger_->Infof("[Search] Semantic cache hit for query={} ({} hits, {:.0f}s ago)", format::Quote(run.query),
                   cached->hits.size(), std::chrono::duration<double>(clock_.Monotonic() - cached->ts).count());
    run.cached = std::move(cached);
    return;
  }
  if (run.hybrid) {
    // Built on the background context, not the caller's, so the search can go on after the caller
    // has its answer. The semantic budget is what bounds it.
    auto [sem_ctx, sem_cancel] = WithTimeout(Context::Background(), options_.semantic_budget, clock_);
    // Must be in place before Submit, since the task may start at once and reads both.
    call->sem_ctx = sem_ctx;
    call->sem_cancel = sem_cancel;
    auto self = shared_from_this();
    if (!executor_.Submit([self, call] { self->runSemantic(call); })) {
      sem_cancel();
      pelora::MutexLock lk(call->mu);
      // No task will ever signal, so the call is marked finished without hits; awaitSemantic then
      // goes straight on with the keyword files.
      call->done = true;
    }
  } else if (run.short_query) {
    logger_->Infof("[Search] Short query optimization: query={} ({} chars), skipping semantic search, FTS5 only",
                   format::Quote(run.query), run.chars);
  } else if (run.code_query) {
    logger_->Infof("[Search] Exact code query: query={}, skipping semantic search, FTS5 only", format::Quote(run.query));
  }
}

// The keyword side runs here; the caller's context bounds it. A hybrid or code query asks it for
// everything the fusion or the paging here needs.
void HybridSearcher::searchKeywords(const Context& ctx, HybridRun& run) {
  foundation::SearchRequest kw_req = run.request;
  if (run.hybrid) {
    // Paging applies to the fused list, so the keyword side has to deliver from its first file.
    // With the caller's offset, files of earlier pages would be missing and the remaining ones
    // would get too good a rank.
    kw_req.Limit = static_cast<int64_t>(kFusionKeywordFiles);
    kw_req.Offset = 0;
  } else if (!run.short_query) {
    kw_req.Limit = static_cast<int64_t>(kKeywordOnlyMax);
    kw_req.Offset = 0;
  }
  // A failure leaves the list empty and the total 0, and the search goes on, so semantic hits can
  // still make up the answer.
  if (auto kw = keyword_->SearchWithFallback(ctx, kw_req, run.checked); kw) {
    run.kw_files = std::move(kw->Files);
    run.kw_total = kw->Total;
    for (auto& f : run.kw_files) f.From = "keyword";
  } else {
    logger_->Warnf("[Search] Keyword search failed: {}", kw.error().Text());
  }
}

// Code-like queries are paged here like the hybrid answers.
SearchResult HybridSearcher::exactCodeResult(HybridRun& run) {
  SearchResult r = buildKeywordOnlyResult(std::move(run.kw_files), run.kw_total, run.query, kInfoExactCode);
  // page() overwrites Total with the length of the list, which is capped at 10,000. The saved
  // value is put back below, so 25,000 matches are still reported as 25,000, and as an exact
  // count.
  const int64_t total = r.Total;
  r = page(std::move(r), run.request);
  r.Total = total;
  r.TotalIsEstimate = false;
  return r;
}

// Also serves when the semantic side failed: with no hits the merge ranks the keyword files alone
// and `info` explains why. `in` points at locals and arguments, so it is good only for the one
// mergeResults call.
SearchResult HybridSearcher::fuse(const HybridRun& run, const SemanticHits& hits, const ChunkRanges& chunks,
                                  bool success, const std::string& info) {
  SearchResult keyword;
  keyword.Total = run.kw_total;
  keyword.Files = run.kw_files;
  FusionInputs in;
  in.keyword = &keyword;
  in.hits = &hits;
  in.chunks = &chunks;
  in.success = success;
  in.info = info;
  in.query = run.query;
  in.alpha = run.alpha;
  in.beta = run.beta;
  in.config = run.cfg;
  return page(mergeResults(in, *ranker_, repo_.get(), logger_.get()), run.request);
}

// With the fast return on, a file named exactly as asked among the first keyword hits answers at
// once; the semantic side finishes later.
std::optional<SearchResult> HybridSearcher::exactHitFastReturn(HybridRun& run) {
  if (!run.cfg.ExactHitFastReturn) return std::nullopt;
  // Only the first five files are tested, in the keyword side's own order, before any sorting by
  // weight.
  const size_t head = std::min<size_t>(5, run.kw_files.size());
  for (size_t i = 0; i < head; ++i) {
    // Tier 2 also covers names that merely contain the query or all its tokens: "budget" matches
    // "budget 2024.xlsx".
    if (FilenameTier(run.query, run.kw_files[i].Path) == 2) {
      logger_->Infof("[Search] exact hit fast return=true, query={}", format::Quote(run.query));
      // Without this the semantic task would finish with nobody to deliver its hits.
      startLateFinish(run.call);
      return page(buildKeywordOnlyResult(std::move(run.kw_files), run.kw_total, run.query, kInfoExactHit), run.request);
    }
  }
  return std::nullopt;
}

// Waits for the semantic side within its grace time: fused when it answered, else the keyword hits
// now and the semantic ones later.
SearchResult HybridSearcher::awaitSemantic(HybridRun& run) {
  const std::shared_ptr<Call>& call = run.call;
  // The grace time starts here, after the keyword search, so the semantic side has the keyword
  // side's running time on top of it.
  TimerHandle grace_timer = clock_.AfterFunc(call->grace, [call] {
    pelora::MutexLock lk(call->mu);
    call->grace_over = true;
    call->cv.notify_all();
  });
  pelora::MutexLock lk(call->mu);
  while (!call->done && !call->grace_over) call->cv.wait(lk.native());
  // Read under the lock. If both flags are set, the results win over the expired grace time.
  const bool done = call->done;
  // The timer's callback takes the same mutex, so the lock is released before the timer is
  // stopped.
  lk.Unlock();
  grace_timer.Stop();
  if (done) {
    logger_->Debug("[Search] Semantic search completed within grace window, merging with keyword results");
    // The semantic task wrote its results before signalling and touches them no more.
    if (run.kw_files.empty() && call->hits.empty()) {
      logger_->Warn("[Search] Hybrid search: both keyword and semantic returned no results");
      SearchResult r;
      r.Files = std::vector<FileInfo>{};
      r.Total = 0;
      r.HybridInfo = kInfoNoResults;
      return r;
    }
    return fuse(run, call->hits, call->chunks, call->success, call->info);
  }
  // The semantic side may have finished since the lock was released; startLateFinish checks `done`
  // again and covers both cases.
  startLateFinish(call);
  logger_->Infof("[Search] Semantic search not completed within grace window ({}ms), returning keyword results for query={}",
                 millisOf(call->grace), format::Quote(run.query));
  return page(buildKeywordOnlyResult(std::move(run.kw_files), run.kw_total, run.query, kInfoSemanticPending),
              run.request);
}

}  // namespace pelora::search
