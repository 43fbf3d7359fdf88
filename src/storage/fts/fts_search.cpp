// Queries over files_fts: the expression of the user's query, its two fallbacks and the coverage
// rule that cuts weak matches.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "storage/fts/fts_index.h"

namespace pelora::search {

namespace {

constexpr std::string_view kRankOrder = " ORDER BY bm25(files_fts, 10.0, 2.0, 0.5)";

// Stable order of `n` positions by descending coverage.
std::vector<size_t> OrderByCoverage(const std::vector<int>& coverage) {
  std::vector<size_t> order(coverage.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return coverage[a] > coverage[b]; });
  return order;
}

}  // namespace

Result<FTSIndex::Ranked> FTSIndex::searchWithQuery(std::string_view expression, int limit) {
  auto lease = TRY(reader());
  std::string sql = "SELECT path, rowid FROM files_fts WHERE files_fts MATCH ?";
  sql += kRankOrder;
  if (limit > 0) sql += " LIMIT ?";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), "fts5 search"));
  if (auto s = st->Bind(1, expression); !s) return Fail(Wrap(s.error(), "fts5 search"));
  if (limit > 0) TRY(st->Bind(2, limit));
  Ranked out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) {
      // An expression FTS5 cannot parse fails on the first step.
      if (first) return Fail(Wrap(row.error(), "fts5 search"));
      return Fail(row.error());
    }
    first = false;
    if (!*row) break;
    out.paths.push_back(st->ColumnText(0));
    out.rowids.push_back(st->ColumnInt64(1));
  }
  return out;
}

std::optional<std::vector<int>> FTSIndex::coverageScores(const std::vector<int64_t>& rowids,
                                                         const std::vector<std::string>& tokens) {
  std::unordered_map<int64_t, size_t> pos;
  pos.reserve(rowids.size() * 2);
  for (size_t i = 0; i < rowids.size(); ++i) pos.emplace(rowids[i], i);
  std::vector<int> counts(rowids.size(), 0);

  auto lease = reader();
  if (!lease) return std::nullopt;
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

CoverageResult FTSIndex::filterFallbackHits(const Ranked& hits, const std::vector<std::string>& units) {
  auto cov = coverageScores(hits.rowids, units);
  if (!cov) return CoverageResult{hits.paths, std::nullopt};
  const size_t threshold = std::max<size_t>(2, CoverageThreshold(units.size()));
  CoverageResult out;
  out.coverage.emplace();
  for (size_t i = 0; i < hits.paths.size(); ++i) {
    if (static_cast<size_t>((*cov)[i]) >= threshold && containsAllLatin(hits.paths[i], units)) {
      out.paths.push_back(hits.paths[i]);
      out.coverage->push_back((*cov)[i]);
    }
  }
  return out;
}

Result<CoverageResult> FTSIndex::SearchWithCoverage(std::string_view query, int limit) {
  if (query.empty()) return CoverageResult{};
  const std::string first = buildFTSQuery(query);
  if (first.empty()) return CoverageResult{};
  Ranked hits = TRY(searchWithQuery(first, limit));

  if (hits.paths.empty() && ContainsHan(query)) {
    const std::string whole = escapeFTS(query) + "*";
    if (whole != first) hits = TRY(searchWithQuery(whole, limit));
  }

  if (hits.paths.empty()) {
    const auto units = charFallbackUnits(query);
    if (units.size() >= 2) {
      const std::string fallback = buildORPrefixQuery(units);
      if (fallback != first) {
        Ranked fb = TRY(searchWithQuery(fallback, limit));
        if (fb.paths.empty()) return CoverageResult{};
        CoverageResult kept = filterFallbackHits(fb, units);
        if (kept.paths.empty()) return CoverageResult{};
        return kept;
      }
    }
  }

  const auto tokens = ftsQueryTokens(query);
  if (tokens.size() < 2 || hits.paths.size() < 2) return CoverageResult{std::move(hits.paths), std::nullopt};
  auto cov = coverageScores(hits.rowids, tokens);
  if (!cov) return CoverageResult{std::move(hits.paths), std::nullopt};
  if (tokens.size() == 2) return CoverageResult{std::move(hits.paths), std::move(cov)};

  const size_t threshold = CoverageThreshold(tokens.size());
  CoverageResult out;
  out.coverage.emplace();
  for (size_t i = 0; i < hits.paths.size(); ++i) {
    if (static_cast<size_t>((*cov)[i]) >= threshold) {
      out.paths.push_back(std::move(hits.paths[i]));
      out.coverage->push_back((*cov)[i]);
    }
  }
  if (out.paths.empty()) return CoverageResult{};
  return out;
}

Result<std::vector<std::string>> FTSIndex::Search(std::string_view query, int limit) {
  CoverageResult r = TRY(SearchWithCoverage(query, limit));
  if (r.paths.size() < 2 || !r.coverage) return std::move(r.paths);
  std::vector<std::string> out;
  out.reserve(r.paths.size());
  for (size_t i : OrderByCoverage(*r.coverage)) out.push_back(std::move(r.paths[i]));
  return out;
}

Result<std::vector<SearchHit>> FTSIndex::searchWithSnippetQuery(std::string_view expression, int limit) {
  auto lease = TRY(reader());
  std::string sql =
      "SELECT path, name, snippet(files_fts, 1, '<mark>', '</mark>', '...', 32) FROM files_fts "
      "WHERE files_fts MATCH ?";
  sql += kRankOrder;
  sql += " LIMIT ?";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), "fts5 search with snippet"));
  TRY(st->Bind(1, expression));
  TRY(st->Bind(2, limit));
  std::vector<SearchHit> out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) {
      if (first) return Fail(Wrap(row.error(), "fts5 search with snippet"));
      return Fail(Wrap(row.error(), "fts5 scan snippet"));
    }
    first = false;
    if (!*row) break;
    out.push_back(SearchHit{st->ColumnText(0), st->ColumnText(1), st->ColumnText(2)});
  }
  return out;
}

Result<std::vector<SearchHit>> FTSIndex::SearchWithSnippet(std::string_view query, int limit) {
  if (query.empty()) return std::vector<SearchHit>{};
  const std::string first = buildFTSQuery(query);
  if (first.empty()) return std::vector<SearchHit>{};
  auto hits = TRY(searchWithSnippetQuery(first, limit));

  auto rowidsOf = [](const std::vector<SearchHit>& hs) {
    std::vector<int64_t> ids;
    ids.reserve(hs.size());
    for (const auto& h : hs) ids.push_back(FileRowID(h.Path));
    return ids;
  };

  bool fallback_ran = false;
  std::vector<std::string> units;
  if (hits.empty()) {
    units = charFallbackUnits(query);
    if (units.size() >= 2) {
      const std::string fallback = buildORPrefixQuery(units);
      if (fallback != first) {
        fallback_ran = true;
        hits = TRY(searchWithSnippetQuery(fallback, limit));
        if (!hits.empty()) {
          Ranked ranked;
          ranked.rowids = rowidsOf(hits);
          for (const auto& h : hits) ranked.paths.push_back(h.Path);
          CoverageResult kept = filterFallbackHits(ranked, units);
          if (kept.coverage) {
            std::unordered_map<std::string, int> keep;
            for (const auto& p : kept.paths) keep.emplace(p, 0);
            std::erase_if(hits, [&](const SearchHit& h) { return !keep.contains(h.Path); });
          }
        }
      }
    }
  }

  if (hits.size() < 2) return hits;
  const std::vector<std::string> tokens = fallback_ran ? units : ftsQueryTokens(query);
  if (tokens.size() < 2) return hits;
  auto cov = coverageScores(rowidsOf(hits), tokens);
  if (!cov) return hits;
  std::vector<SearchHit> sorted;
  sorted.reserve(hits.size());
  for (size_t i : OrderByCoverage(*cov)) sorted.push_back(std::move(hits[i]));
  return sorted;
}

}  // namespace pelora::search
