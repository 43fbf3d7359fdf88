// Queries over files_fts: the expression of the user's query, its two fallbacks and the coverage
// rule that cuts weak matches.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <unordered_map>

#include <sqlite3.h>

#include "runtime/text.h"
#include "storage/fts/fts_coverage.h"
#include "storage/fts/fts_index.h"

namespace pelora::storage {

namespace {

// Best first by bm25 with the weights 10 (name), 2 (path) and 0.5 (ext). Asking FTS5 for its rank
// column (instead of ordering by the bm25() function in SQL) lets FTS5 sort row ids and ranks alone and
// read stored rows only for the hits returned, not for every match.
constexpr std::string_view kRankOrder = " AND rank MATCH 'bm25(10.0, 2.0, 0.5)' ORDER BY rank";

// Stable order of `n` positions by descending coverage.
std::vector<size_t> OrderByCoverage(const std::vector<int>& coverage) {
  std::vector<size_t> order(coverage.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return coverage[a] > coverage[b]; });
  return order;
}

// While alive, statements of one connection stop once a context has ended: SQLite asks every
// kProgressSteps virtual-machine steps (also inside FTS5's own sub-queries) and abandons the statement
// with SQLITE_INTERRUPT when the answer is "stop". Removed before the connection goes back to the pool.
class StopWhenDone {
 public:
  static constexpr int kProgressSteps = 1000;
  StopWhenDone(sqlite::Connection& conn, const Context& ctx) : db_(conn.raw()), ctx_(ctx) {
    sqlite3_progress_handler(db_, kProgressSteps, &StopWhenDone::Check, this);
  }
  ~StopWhenDone() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  StopWhenDone(const StopWhenDone&) = delete;
  StopWhenDone& operator=(const StopWhenDone&) = delete;

  // The context's own error in place of the interruption it caused; `err` otherwise.
  Error Explain(Error err) const {
    if (auto st = ctx_.Err(); !st) return st.error();
    return err;
  }

 private:
  static int Check(void* self) { return static_cast<StopWhenDone*>(self)->ctx_.Done() ? 1 : 0; }
  sqlite3* db_;
  const Context& ctx_;
};

}  // namespace

namespace {

// Matched rows handed to a filter's records at a time: large enough to batch their lookups, small
// enough to stop soon after the limit is reached.
constexpr size_t kKeepBatch = 2048;

// Moves the rows of `batch` whose live files the filter keeps to the end of `out` as those files,
// until `out` holds `limit` rows (no bound below 1); empties `batch`.
void keepRows(const FTSIndex::RowFilter& keep, const foundation::SearchFilters& filters, FTSIndex::Ranked& batch,
              FTSIndex::Ranked& out, int limit) {
  const auto lookup_start = std::chrono::steady_clock::now();
  LiveFiles live = keep.records->FilteredFiles(batch.paths, filters);
  out.lookup_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - lookup_start).count();
  out.matched += static_cast<int64_t>(batch.paths.size());
  out.live += live.live;
  // The kept files come in the order of their paths, so one walk pairs them with their rows.
  size_t j = 0;
  for (size_t i = 0; i < batch.paths.size() && j < live.files.size(); ++i) {
    if (live.files[j].Path != batch.paths[i]) continue;
    if (limit > 0 && out.files.size() >= static_cast<size_t>(limit)) break;
    out.files.push_back(std::move(live.files[j++]));
    out.rowids.push_back(batch.rowids[i]);
    out.names.push_back(std::move(batch.names[i]));
    out.exts.push_back(std::move(batch.exts[i]));
  }
  batch.paths.clear();
  batch.rowids.clear();
  batch.names.clear();
  batch.exts.clear();
}

}  // namespace

Result<FTSIndex::Ranked> FTSIndex::searchWithQuery(const Context& ctx, std::string_view expression, int limit,
                                                   const RowFilter* keep, const std::vector<std::string>* cover) {
  if (keep && recordsHoldTheRows(*keep)) {
    // Records that hold the very rows of files_fts rank them as files_fts would, testing the filter
    // row by row (none when they only rank).
    const foundation::SearchFilters none;
    const foundation::SearchFilters* filters = keep->rank_only ? nullptr : keep->filters ? keep->filters : &none;
    auto answered =
        keep->records->RankRows(ctx, expression, limit, filters, cover, keep->late_paths && !keep->rank_only);
    if (answered) return std::move(*answered);
  }
  return readRanked(ctx, expression, limit, keep && !keep->rank_only ? keep : nullptr);
}

bool FTSIndex::recordsHoldTheRows(const RowFilter& keep) {
  // Only the same rows give the same ranks. While a load of this process is bringing files_fts up
  // to the rows the records already hold, they answer too, so that every file a first index has
  // walked is found by its words before its row is in.
  const auto rows = keep.records->RankedRowCount();
  if (!rows) return false;
  const auto own = LoadUnderWay() ? rows : fileRowCount();
  return own && *own == *rows;
}

Result<FTSIndex::Ranked> FTSIndex::readRanked(const Context& ctx, std::string_view expression, int limit,
                                              const RowFilter* keep) {
  auto lease = TRY(reader());
  StopWhenDone stop(*lease, ctx);
  std::string sql = "SELECT path, rowid, name, ext FROM files_fts WHERE files_fts MATCH ?";
  sql += kRankOrder;
  // With a row filter the rows are read in rank order until enough of them are kept.
  const bool bounded = limit > 0 && !keep;
  if (bounded) sql += " LIMIT ?";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), "fts5 search"));
  if (auto s = st->Bind(1, expression); !s) return Fail(Wrap(s.error(), "fts5 search"));
  if (bounded) TRY(st->Bind(2, limit));
  const foundation::SearchFilters none;
  const foundation::SearchFilters& filters = keep && keep->filters ? *keep->filters : none;
  Ranked out, batch;
  Ranked& into = keep ? batch : out;
  auto full = [&] { return keep && limit > 0 && out.files.size() >= static_cast<size_t>(limit); };
  bool first = true;
  while (!full()) {
    auto row = st->Step();
    if (!row) {
      if (ctx.Done()) return Fail(stop.Explain(row.error()));
      // An expression FTS5 cannot parse fails on the first step.
      if (first) return Fail(Wrap(row.error(), "fts5 search"));
      return Fail(row.error());
    }
    if (!*row) break;
    first = false;
    into.paths.push_back(st->ColumnText(0));
    into.rowids.push_back(st->ColumnInt64(1));
    into.names.push_back(st->ColumnText(2));
    into.exts.push_back(st->ColumnText(3));
    if (keep && batch.paths.size() >= kKeepBatch) {
      keepRows(*keep, filters, batch, out, limit);
      TRY(ctx.Err());
    }
  }
  if (keep && !batch.paths.empty()) keepRows(*keep, filters, batch, out, limit);
  if (!keep) out.matched = out.live = static_cast<int64_t>(out.paths.size());
  return out;
}

// Coverage of each candidate: how many of `tokens` match it as a prefix query in some column. The
// candidates' own columns are cut by FTS5's tokenizer and the terms matched against them, which gives
// what one query per term would give at a cost that grows with the candidates rather than with the
// table; past coverage_on_rows_max_ candidates the queries are used instead.
std::optional<std::vector<int>> FTSIndex::coverageScores(const Context& ctx, const Ranked& candidates,
                                                         const std::vector<std::string>& tokens) {
  if (ctx.Done()) return std::nullopt;
  if (candidates.size() > coverage_on_rows_max_) return coverageByQueries(ctx, candidates, tokens);
  // A tokenizer needs a connection only to be made: it is made once, kept for the next count, and
  // no reader connection is held while the rows are cut.
  std::unique_ptr<storage::coverage::Tokenizer> tok;
  {
    MutexLock lk(tokenizers_mu_);
    if (!tokenizers_.empty()) {
      tok = std::move(tokenizers_.back());
      tokenizers_.pop_back();
    }
  }
  if (!tok) {
    bool no_reader = false;
    auto made = [&]() -> Result<std::unique_ptr<storage::coverage::Tokenizer>> {
      auto lease = reader();
      if (!lease) {
        no_reader = true;
        return Fail(lease.error());
      }
      return storage::coverage::Tokenizer::Open(**lease);
    }();
    if (no_reader) return std::nullopt;
    if (!made) return coverageByQueries(ctx, candidates, tokens);
    tok = std::move(*made);
  }
  struct GiveBack {
    FTSIndex& index;
    std::unique_ptr<storage::coverage::Tokenizer>& tok;
    ~GiveBack() {
      MutexLock lk(index.tokenizers_mu_);
      index.tokenizers_.push_back(std::move(tok));
    }
  } give_back{*this, tok};
  std::vector<std::vector<std::string>> terms;
  terms.reserve(tokens.size());
  for (const auto& t : tokens) {
    auto q = storage::coverage::PrefixTermTokens(*tok, t);
    if (!q) return std::nullopt;  // the query for this term would fail: no coverage at all
    terms.push_back(std::move(*q));
  }
  // Rows from the ranked source carry base names; the name column is made from them here, only for
  // the searches that count coverage.
  const size_t n = candidates.size();
  std::vector<std::string> name_columns;
  if (candidates.base_names) {
    name_columns.reserve(n);
    for (size_t i = 0; i < n; ++i) name_columns.push_back(FTSNameColumn(candidates.name(i)));
  }
  std::vector<storage::coverage::Row> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = candidates.base_names ? name_columns[i] : candidates.name(i);
    rows.push_back(storage::coverage::Row{name, candidates.path(i), candidates.ext(i)});
  }
  return storage::coverage::Count(*tok, rows, terms, [&ctx] { return ctx.Done(); });
}

std::optional<std::vector<int>> FTSIndex::coverageByQueries(const Context& ctx, const Ranked& candidates,
                                                            const std::vector<std::string>& tokens) {
  std::unordered_map<int64_t, size_t> pos;
  pos.reserve(candidates.rowids.size() * 2);
  for (size_t i = 0; i < candidates.rowids.size(); ++i) pos.emplace(candidates.rowids[i], i);
  std::vector<int> counts(candidates.rowids.size(), 0);

  auto lease = reader();
  if (!lease) return std::nullopt;
  StopWhenDone stop(**lease, ctx);
  // Only row ids are read: a candidate is recognised by its row id, so no stored row is loaded.
  auto st = (*lease)->Prepare("SELECT rowid FROM files_fts WHERE files_fts MATCH ?");
  if (!st) return std::nullopt;
  for (const auto& tok : tokens) {
    st->Reset();
    if (!st->Bind(1, escapeFTS(tok) + "*")) return std::nullopt;
    while (true) {
      auto row = st->Step();
      if (!row) return std::nullopt;
      if (!*row) break;
      auto it = pos.find(st->ColumnInt64(0));
      if (it != pos.end()) counts[it->second]++;
    }
  }
  return counts;
}

namespace {

// The rows of `hits` as a result with `coverage`, moved out of it.
CoverageResult resultOf(FTSIndex::Ranked& hits, std::optional<std::vector<int>> coverage) {
  CoverageResult r{std::move(hits.paths), std::move(coverage), std::move(hits.files)};
  r.late = std::move(hits.late);
  return r;
}

// Puts v[order[0]], v[order[1]], ... in place of `v`; nothing when `v` holds no column.
template <class T>
void inOrder(const std::vector<uint32_t>& order, std::vector<T>& v) {
  if (v.size() != order.size()) return;
  std::vector<T> ordered;
  ordered.reserve(v.size());
  for (uint32_t i : order) ordered.push_back(std::move(v[i]));
  v = std::move(ordered);
}

// Moves row i of `hits` to the end of `out`.
void moveRow(FTSIndex::Ranked& hits, size_t i, CoverageResult& out) {
  if (hits.files.empty()) {
    out.paths.push_back(std::move(hits.paths[i]));
  } else {
    out.files.push_back(std::move(hits.files[i]));
  }
}

}  // namespace

CoverageResult FTSIndex::filterFallbackHits(const Context& ctx, Ranked& hits, const std::vector<std::string>& units) {
  auto cov = hits.coverage ? hits.coverage : coverageScores(ctx, hits, units);
  if (!cov) return resultOf(hits, std::nullopt);
  const size_t threshold = std::max<size_t>(2, CoverageThreshold(units.size()));
  CoverageResult out;
  out.coverage.emplace();
  for (size_t i = 0; i < hits.size(); ++i) {
    if (static_cast<size_t>((*cov)[i]) >= threshold && containsAllLatin(hits.path(i), units)) {
      moveRow(hits, i, out);
      out.coverage->push_back((*cov)[i]);
    }
  }
  return out;
}

Result<CoverageResult> FTSIndex::SearchWithCoverage(const Context& ctx, std::string_view query, int limit) {
  return SearchWithCoverage(ctx, query, limit, RowFilter());
}

namespace {

// The fallback's units as the records' probe reads them.
FallbackUnits splitUnits(const std::vector<std::string>& units) {
  FallbackUnits split;
  split.need = std::max<size_t>(2, CoverageThreshold(units.size()));
  for (const auto& u : units) {
    const auto [c, n] = text::DecodeRune(u);
    if (n == u.size() && c >= 0x4E00 && c <= 0x9FFF) {
      split.han.push_back(u);
    } else if (IsLatinUnit(u)) {
      split.latin.push_back(u);
    } else {
      ++split.others;
    }
  }
  return split;
}

}  // namespace

Result<CoverageResult> FTSIndex::SearchWithCoverage(const Context& ctx, std::string_view query, int limit,
                                                    const RowFilter& keep_in) {
  const RowFilter* keep = keep_in ? &keep_in : nullptr;
  query = BoundFTSQuery(query);
  if (query.empty()) return CoverageResult{};
  const std::string first = buildFTSQuery(query);
  if (first.empty()) return CoverageResult{};
  // The ranking tokens whose coverage orders the hits: records that rank the rows count it while
  // they rank them, from the very matches they already read.
  const auto tokens = ftsQueryTokens(query);
  const std::vector<std::string>* cover = tokens.size() >= 2 ? &tokens : nullptr;
  int64_t matched = 0, live = 0, lookup_ns = 0;
  // Files may wait only where nothing here reads them: the answer is then handed on in its order
  // (cut down by its coverage, which the records count, and never by path), and no fallback
  // filters it by path.
  RowFilter whole_paths;
  if (keep) {
    whole_paths = *keep;
    whole_paths.late_paths = false;
  }
  auto run = [&](std::string_view expression, const std::vector<std::string>* terms,
                 bool late_ok) -> Result<Ranked> {
    const RowFilter* asked = keep && keep->late_paths && !late_ok ? &whole_paths : keep;
    Ranked r = TRY(searchWithQuery(ctx, expression, limit, asked, terms));
    if (r.late && tokens.size() >= 2 && r.size() >= 2 && !r.coverage) {
      // The coverage is to be counted from the paths.
      std::vector<uint32_t> all(r.files.size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
      if (r.late->Fill(all, r.files)) {
        // Files with whole paths come in rank order, as every answer but a late one does.
        const LatePaths& late = *r.late;
        std::stable_sort(all.begin(), all.end(), [&late](uint32_t a, uint32_t b) { return late.Earlier(a, b); });
        inOrder(all, r.files);
        inOrder(all, r.rowids);
        inOrder(all, r.names);
        inOrder(all, r.exts);
        r.late.reset();
      } else {
        r = TRY(searchWithQuery(ctx, expression, limit, &whole_paths, terms));
      }
    }
    matched += r.matched;
    live += r.live;
    lookup_ns += r.lookup_ns;
    return r;
  };
  auto counted = [&](CoverageResult r) {
    r.matched = matched;
    r.live = live;
    r.lookup_ns = lookup_ns;
    return r;
  };
  Ranked hits = TRY(run(first, cover, true));

  if (hits.matched == 0 && ContainsHan(query)) {
    const std::string whole = escapeFTS(query) + "*";
    // A one-field query's first expression begins with the whole query as the first choice of an
    // OR: it matched nothing, so neither does the whole query, and the read is saved.
    if (whole != first && !first.starts_with("(" + whole + " OR ")) hits = TRY(run(whole, cover, true));
  }

  if (hits.matched == 0) {
    const auto units = charFallbackUnits(query);
    if (units.size() >= 2) {
      const std::string fallback = buildORPrefixQuery(units);
      if (fallback != first) {
        // A single character such as one of a file's folder names matches a large part of the
        // table, and ranking all of it only to drop it by coverage is the slowest part of a miss.
        // Records that only rank speak for files_fts's rows only while they hold the same rows.
        if (keep && (!keep->rank_only || recordsHoldTheRows(*keep)) &&
            keep->records->MayHoldUnits(splitUnits(units)) == std::optional<bool>(false)) {
          return counted(CoverageResult{});
        }
        Ranked fb = TRY(run(fallback, &units, false));
        if (fb.size() == 0) return counted(CoverageResult{});
        CoverageResult kept = filterFallbackHits(ctx, fb, units);
        TRY(ctx.Err());
        if (kept.size() == 0) return counted(CoverageResult{});
        return counted(std::move(kept));
      }
    }
  }
  return counted(TRY(keepCovered(ctx, hits, tokens)));
}

Result<CoverageResult> FTSIndex::keepCovered(const Context& ctx, Ranked& hits, const std::vector<std::string>& tokens) {
  if (tokens.size() < 2 || hits.size() < 2) return resultOf(hits, std::nullopt);
  auto cov = hits.coverage ? std::move(hits.coverage) : coverageScores(ctx, hits, tokens);
  TRY(ctx.Err());
  if (!cov) return resultOf(hits, std::nullopt);
  if (tokens.size() == 2) return resultOf(hits, std::move(cov));

  // The rows kept move down over those dropped, in place: most of a long answer is kept.
  const size_t threshold = CoverageThreshold(tokens.size());
  std::vector<int>& counts = *cov;
  const bool as_files = !hits.files.empty();
  const size_t n = hits.size();
  // Late files stand for rows by their places: the places kept are handed on.
  std::vector<uint32_t> places;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<size_t>(counts[i]) < threshold) continue;
    if (hits.late) places.push_back(static_cast<uint32_t>(i));
    if (kept != i) {
      if (as_files) {
        hits.files[kept] = std::move(hits.files[i]);
      } else {
        hits.paths[kept] = std::move(hits.paths[i]);
      }
    }
    counts[kept++] = counts[i];
  }
  if (kept == 0) return CoverageResult{};
  if (as_files) {
    hits.files.resize(kept);
  } else {
    hits.paths.resize(kept);
  }
  counts.resize(kept);
  if (hits.late && kept < n) hits.late->Keep(places);
  return resultOf(hits, std::move(cov));
}

Result<std::vector<std::string>> FTSIndex::Search(const Context& ctx, std::string_view query, int limit,
                                                 FileRecordSource* ranked_by) {
  RowFilter rank;
  rank.records = ranked_by;
  rank.rank_only = true;
  CoverageResult r = TRY(SearchWithCoverage(ctx, query, limit, rank));
  if (r.paths.size() < 2 || !r.coverage) return std::move(r.paths);
  std::vector<std::string> out;
  out.reserve(r.paths.size());
  for (size_t i : OrderByCoverage(*r.coverage)) out.push_back(std::move(r.paths[i]));
  return out;
}

Result<FTSIndex::SnippetHits> FTSIndex::searchWithSnippetQuery(std::string_view expression, int limit) {
  auto lease = TRY(reader());
  std::string sql =
      "SELECT path, name, snippet(files_fts, 1, '<mark>', '</mark>', '...', 32), rowid, ext FROM files_fts "
      "WHERE files_fts MATCH ?";
  sql += kRankOrder;
  sql += " LIMIT ?";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), "fts5 search with snippet"));
  TRY(st->Bind(1, expression));
  TRY(st->Bind(2, limit));
  SnippetHits out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) {
      if (first) return Fail(Wrap(row.error(), "fts5 search with snippet"));
      return Fail(Wrap(row.error(), "fts5 scan snippet"));
    }
    first = false;
    if (!*row) break;
    out.hits.push_back(SearchHit{st->ColumnText(0), st->ColumnText(1), st->ColumnText(2)});
    out.rows.paths.push_back(st->ColumnText(0));
    out.rows.names.push_back(st->ColumnText(1));
    out.rows.rowids.push_back(st->ColumnInt64(3));
    out.rows.exts.push_back(st->ColumnText(4));
  }
  return out;
}

Result<std::vector<SearchHit>> FTSIndex::SearchWithSnippet(std::string_view query, int limit) {
  query = BoundFTSQuery(query);
  if (query.empty()) return std::vector<SearchHit>{};
  const std::string first = buildFTSQuery(query);
  if (first.empty()) return std::vector<SearchHit>{};
  SnippetHits found = TRY(searchWithSnippetQuery(first, limit));

  bool fallback_ran = false;
  std::vector<std::string> units;
  if (found.hits.empty()) {
    units = charFallbackUnits(query);
    if (units.size() >= 2) {
      const std::string fallback = buildORPrefixQuery(units);
      if (fallback != first) {
        fallback_ran = true;
        found = TRY(searchWithSnippetQuery(fallback, limit));
        if (!found.hits.empty()) {
          // The filter moves what it keeps out of the rows it is given; the hits keep theirs.
          Ranked rows = found.rows;
          CoverageResult kept = filterFallbackHits(Context::Background(), rows, units);
          if (kept.coverage) {
            std::unordered_map<std::string, int> keep;
            for (const auto& p : kept.paths) keep.emplace(p, 0);
            SnippetHits filtered;
            for (size_t i = 0; i < found.hits.size(); ++i) {
              if (!keep.contains(found.hits[i].Path)) continue;
              filtered.hits.push_back(std::move(found.hits[i]));
              filtered.rows.paths.push_back(std::move(found.rows.paths[i]));
              filtered.rows.names.push_back(std::move(found.rows.names[i]));
              filtered.rows.rowids.push_back(found.rows.rowids[i]);
              filtered.rows.exts.push_back(std::move(found.rows.exts[i]));
            }
            found = std::move(filtered);
          }
        }
      }
    }
  }

  if (found.hits.size() < 2) return std::move(found.hits);
  const std::vector<std::string> tokens = fallback_ran ? units : ftsQueryTokens(query);
  if (tokens.size() < 2) return std::move(found.hits);
  auto cov = coverageScores(Context::Background(), found.rows, tokens);
  if (!cov) return std::move(found.hits);
  std::vector<SearchHit> sorted;
  sorted.reserve(found.hits.size());
  for (size_t i : OrderByCoverage(*cov)) sorted.push_back(std::move(found.hits[i]));
  return sorted;
}

}  // namespace pelora::storage
