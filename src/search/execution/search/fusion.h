// Result fusion of a hybrid search: the keyword searcher's ranked files and the semantic side's map
// of paths to similarity scores become one ordered list. Reciprocal-rank fusion with k = 20 and a
// file-name boost is the default; "weighted" orders the combined list by the file ranker. Before
// either runs, the weights lean toward the keyword side when the semantic scores are saturated (top
// three nearly equal and very high).
//
// Pure functions over their inputs (the record lookups only read the store); safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/model/app_config.h"
#include "foundation/model/file_index_record.h"
#include "foundation/model/search.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class Ranker;
}  // namespace pelora::search
namespace pelora::storage {
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::search {

using SemanticHits = std::unordered_map<std::string, double>;
using ChunkRanges = std::unordered_map<std::string, foundation::MediaChunkRange>;

// The reciprocal-rank constant.
inline constexpr double kRRFConstant = 20;

inline constexpr const char* kInfoRRF = "混合搜索（关键词 + 语义 · RRF 融合）";
inline constexpr const char* kInfoWeighted = "混合搜索（关键词 + 语义）";
inline constexpr const char* kInfoSemanticUnavailable = "关键词搜索（语义搜索不可用）";

// What one fusion reads. `repo` may be null (semantic files then carry only path, name and from);
// `logger` may be null.
struct FusionInputs {
  const foundation::SearchResult* keyword = nullptr;  // its files: the keyword side's ranked list
  const SemanticHits* hits = nullptr;
  const ChunkRanges* chunks = nullptr;
  bool success = false;  // the semantic side kept at least one hit
  std::string info;      // the semantic side's explanation, may be empty
  std::string query;
  double alpha = 0;
  double beta = 0;
  foundation::HybridConfig config;
};

// The fused result: files in order, total = their count, total_is_estimate, hybrid_info and
// top_score (the highest semantic score left after the record check, 0 without hits). Never fails.
foundation::SearchResult mergeResults(const FusionInputs& in, const Ranker& ranker, storage::SearchRepo* repo,
                                 foundation::Logger* logger);

// (α, β) doubled and halved when there are at least 3 hits, α > 0, β > 0, the top score is at least
// 0.9 and the top three lie within 0.02; unchanged otherwise. Logs the change when `logger` is set.
std::pair<double, double> adjustFusionWeightsForSemanticSaturation(const SemanticHits& hits, double alpha, double beta,
                                                                   foundation::Logger* logger);

// The two modes, before the chunk ranges are attached.
foundation::SearchResult mergeRRFResults(const foundation::SearchResult& keyword, const SemanticHits& hits, bool success,
                                    const std::string& info, const std::string& query, double alpha, double beta,
                                    double gamma, storage::SearchRepo* repo);
foundation::SearchResult mergeWeightedResults(const foundation::SearchResult& keyword, const SemanticHits& hits, bool success,
                                         const std::string& info, const std::string& query, double alpha, double beta,
                                         const Ranker& ranker, storage::SearchRepo* repo);

// The rank a list of `n` entries uses for position `r` (from 1): r itself for lists of at most
// 100 entries, else (r − 1)·100/n + 1, so that long lists do not drown the short one.
double rrfScaledRank(size_t r, size_t n);

// The file of a path found only by the semantic side: from its live record when there is one
// (from "semantic"), else path, last path element and from "semantic".
foundation::FileInfo semanticFileInfo(const std::string& path, const foundation::FileIndexRecord* record);

// "关键词搜索（语义降级: <info>）" or "关键词搜索（语义搜索不可用）".
std::string degradedInfo(const std::string& info);

}  // namespace pelora::search
