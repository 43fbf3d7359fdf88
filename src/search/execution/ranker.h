// The file ranker: orders keyword hits the way a user expects without a learned model. A file whose
// name matches the query beats one that matches only by folder; documents beat archives and
// temporary files; cache and tool folders sink, the user's own folders rise; shallow and recently
// changed files rise.
//
// The path fragments it looks for are written for Windows paths ("\appdata", "\desktop"); in Posix
// style the same fragments are matched with "/" in place of "\". Depth counts both separators in
// both styles.
//
// Safe for concurrent use: the tables are built once and only read; besides the clock, read on
// every weight, the only other state is the room each thread reuses for the texts it lowers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/paths.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class SearchHost;
}  // namespace pelora::search

namespace pelora::search {

// How well a file's name matches the query: 2 when the name (without extension, lower-cased, blanks
// and the separators - _ . · — – and the ideographic space removed) contains the whole normalised
// query or every query token, 1 when it contains some tokens, 0 otherwise or for an empty query or
// path. A query ending with the file's own extension is compared without it.
int FilenameTier(std::string_view query, std::string_view path);

// Lower case with white space and the name separators removed.
std::string normalizeFilenameForMatch(std::string_view s);
// The query cut at white space and the name separators, each piece normalised, empties dropped.
std::vector<std::string> filenameQueryTokens(std::string_view query);

// A query prepared once for ranking many files: its lower-case, trimmed and normalised forms and
// its tokens. Ranking with it answers exactly what ranking with the query text answers.
struct RankQuery {
  explicit RankQuery(std::string_view query);
  std::string raw;
  std::string lower;
  std::string trimmed;
  std::string norm;
  std::vector<std::string> tokens;
};

// FilenameTier with a prepared query.
int FilenameTier(const RankQuery& query, std::string_view path);

// One file's place in a relevance order: its file-name tier, query-token coverage and weight, and
// its position in the list being ordered.
struct RankKey {
  int tier = 0;
  int cov = 0;
  double w = 0;
  uint32_t at = 0;
};

// Puts the best `want` keys first, in order: tier descending, coverage descending, weight
// descending, then the path (files[at].Path) ascending in byte order, then the position, so the
// first `want` are those a stable sort of the whole list by the first four would put there, without
// sorting the rest.
// With `earlier`, the list's files stand in the order earlier(a, b) gives (whether files[a] comes
// before files[b]) rather than in their positions, and that order is the last key.
void OrderRankKeys(std::vector<RankKey>& keys, const std::vector<foundation::FileInfo>& files, size_t want,
                   const std::function<bool(uint32_t, uint32_t)>* earlier = nullptr);

// What the order reads of a file before it is weighed: its last path element (no "\\" or "/" in
// it), its name, its extension and its modification time (Unix milliseconds), and the last element
// as text::ToLower gives it (empty when not known).
struct FileGlance {
  std::string_view tail, name, ext;
  int64_t modified = 0;
  std::string_view lower_tail;
};

// Files handed to RelevanceOrder with only their last path element as Path (their other fields
// whole), or, with `glance`, empty. Before any of them is weighed, `fill` is called with the
// positions of those about to be: it puts their full paths in (with `glance`, the whole files) and
// answers their heat scores, keyed by full path, each in (0, 1]. `heat` says whether any file may
// have a score at all.
// With `glance`, glance(at, see) calls see(i, what files[i] will hold) for each i of `at` in turn,
// or for every file in position order when `at` is null.
// When `earlier` is set the files come in no particular order: earlier(a, b) says whether files[a]
// comes before files[b] in the order the list stands for, which then takes the place of positions.
struct LateFiles {
  std::function<std::unordered_map<std::string, double>(const std::vector<uint32_t>& at)> fill;
  bool heat = false;
  std::function<bool(uint32_t a, uint32_t b)> earlier;
  std::function<void(const std::vector<uint32_t>* at, const std::function<void(uint32_t i, const FileGlance& g)>& see)>
      glance;
};

class Ranker {
 public:
  // `logger` may be null (the process fallback logger is used). `clock` gives "now" for the age
  // factor and must outlive the ranker.
  explicit Ranker(std::shared_ptr<foundation::Logger> logger = nullptr, Clock& clock = RealClock(),
                  paths::PathStyle style = paths::NativeStyle());

  // The heuristic weight of `file` for `query`: name match (3 for a name starting with the query,
  // 1.5 for one containing it later, doubled for an equal name, ×0.7 when only the path holds it,
  // ×1.3 when the query is over 80 % of the name's bytes), then the extension table, ×0.15 for the
  // first noise fragment, ×1.5 for the first user folder, ×1.3 for depth ≤ 3 and ×0.7 above 8
  // separators, and the age factor (×1.3 under 7 days, ×1.1 under 30, ×0.8 over 365).
  double CalcFileWeight(std::string_view query, const foundation::FileInfo& file) const;
  // CalcFileWeight with a prepared query.
  double CalcFileWeight(const RankQuery& query, const foundation::FileInfo& file) const;
  // CalcFileWeight with "now" given (Unix milliseconds): a list is weighed at one instant.
  double CalcFileWeight(const RankQuery& query, const foundation::FileInfo& file, int64_t now_ms) const;
  // "Now" as the weight reads it.
  int64_t NowUnixMillis() const { return clock_.NowUnixMillis(); }

  // The positions of the best `want` of `files` in relevance order (all of them when `want` is at
  // least the list's size): file-name tier descending, then coverage descending (coverage[i] for
  // files[i]; 0 for all without a list), then weight descending (CalcFileWeight at `now_ms`, times
  // 1 + 0.3·h for a file with heat score h in `heat`, which may be null), then path ascending in
  // byte order, then position. A list of fewer than two files answers every position. Only the
  // files whose tier and coverage can reach the first `want` places are weighed.
  std::vector<uint32_t> RelevanceOrder(const RankQuery& query, const std::vector<foundation::FileInfo>& files,
                                       const std::vector<int>* coverage,
                                       const std::unordered_map<std::string, double>* heat, size_t want,
                                       int64_t now_ms) const;
  // The same order of files that come as LateFiles describes: only the files that can reach the
  // first `want` places get their paths, and every position answered has it.
  std::vector<uint32_t> RelevanceOrder(const RankQuery& query, const std::vector<foundation::FileInfo>& files,
                                       const std::vector<int>* coverage, const LateFiles& late, size_t want,
                                       int64_t now_ms) const;

  // Reorders `files` in place: tier descending, weight descending, path ascending (byte order);
  // stable.
  void SortByWeight(std::vector<foundation::FileInfo>& files, std::string_view query) const;

  // Reorders the first min(20, size) files by the rerank plugin ("rerank.rerank"): the files the
  // reply names, in its order, then the unnamed ones of that head, then the rest. Answers `files`
  // unchanged without a plugin host or hook, with at most one file, or when the reply is empty,
  // unreadable or names nothing.
  std::vector<foundation::FileInfo> RerankResults(std::string_view query, std::vector<foundation::FileInfo> files,
                                             search::SearchHost* manager) const;

 private:
  std::vector<uint32_t> relevanceOrder(const RankQuery& query, const std::vector<foundation::FileInfo>& files,
                                       const std::vector<int>* coverage,
                                       const std::unordered_map<std::string, double>* heat, const LateFiles* late,
                                       size_t want, int64_t now_ms) const;

  std::shared_ptr<foundation::Logger> logger_;
  Clock& clock_;
  paths::PathStyle style_;
};

}  // namespace pelora::search
