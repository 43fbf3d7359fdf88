/*
 * Merges a keyword list and a map of semantic scores into one list with one entry per path.
 * mergeResults first shifts the weights if the scores are saturated, then runs one of two merges,
 * then attaches media ranges by path. Both merges drop semantic hits without a record when a
 * repository is given, and both treat a weight of 0 or less as that side being switched off. The
 * reciprocal-rank merge adds up scores made from positions, while the weighted merge leaves the
 * order to Ranker::SortByWeight.
 */
#include "search/execution/search/fusion.h"

#include <algorithm>
#include <vector>

#include "foundation/log/logger.h"
#include "search/execution/ranker.h"
#include "storage/repository/search_repo.h"

namespace pelora::search {

using foundation::FileInfo;
using foundation::SearchResult;

namespace {

// Hit paths with a live record (all of them without a repository), with the records found.
struct LiveHits {
  std::vector<std::pair<std::string, double>> hits;
  storage::RecordMap records;
};

// The hits come from a hash map, which has no order, so the sort here is what gives them positions
// for the rank formula. Paths are unique keys, so the tie-break by path makes the order fully
// determined.
LiveHits liveHits(const SemanticHits& hits, storage::SearchRepo* repo) {
  LiveHits out;
  if (repo) {
    std::vector<std::string> paths;
    paths.reserve(hits.size());
    for (const auto& [p, _] : hits) paths.push_back(p);
    out.records = repo->GetMany(paths);
    for (const auto& [p, s] : hits) {
      if (out.records.count(p)) out.hits.emplace_back(p, s);
    }
  } else {
    out.hits.assign(hits.begin(), hits.end());
  }
  // Score descending, ties by path in byte order.
  std::sort(out.hits.begin(), out.hits.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

// The pointer reaches into `records` and holds only while that map lives and keeps the entry.
const foundation::FileIndexRecord* recordOf(const storage::RecordMap& records, const std::string& path) {
  auto it = records.find(path);
  return it == records.end() ? nullptr : &it->second;
}

// `hits_left` is false when the record check dropped every hit or the semantic weight is 0 or
// less. Success with nothing left therefore reads as semantic search being unavailable, and `info`
// is used only without success.
std::string fusedInfo(bool success, bool hits_left, const std::string& info, const char* fused) {
  if (success && hits_left) return fused;
  if (success) return kInfoSemanticUnavailable;
  return degradedInfo(info);
}

}  // namespace

// `r` must be at least 1: for long lists `r - 1` is unsigned and would wrap at 0. With n = 200,
// position 200 becomes 199·100/200 + 1 = 100.5.
double rrfScaledRank(size_t r, size_t n) {
  if (n <= 100) return static_cast<double>(r);
  return static_cast<double>(r - 1) * 100.0 / static_cast<double>(n) + 1.0;
}

std::string degradedInfo(const std::string& info) {
  if (info.empty()) return kInfoSemanticUnavailable;
  return "关键词搜索（语义降级: " + info + "）";
}

FileInfo semanticFileInfo(const std::string& path, const foundation::FileIndexRecord* record) {
  FileInfo f;
  if (record) {
    f = storage::ToFileInfo(*record);
  } else {
    f.Path = path;
    const auto cut = path.find_last_of("/\\");
    f.Name = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  // Set after both branches, so it replaces whatever the record conversion left there.
  f.From = "semantic";
  return f;
}

std::pair<double, double> adjustFusionWeightsForSemanticSaturation(const SemanticHits& hits, double alpha, double beta,
                                                                   foundation::Logger* logger) {
  // The partial sort below needs three elements, so shorter lists must leave here.
  if (alpha <= 0 || beta <= 0 || hits.size() < 3) return {alpha, beta};
  std::vector<double> top;
  top.reserve(hits.size());
  for (const auto& [_, s] : hits) top.push_back(s);
  std::partial_sort(top.begin(), top.begin() + 3, top.end(), std::greater<>());
  // The bound lies a little above 0.02 because a difference such as 0.97 - 0.95 can come out
  // slightly over 0.02 in doubles. Top scores of 0.95, 0.94 and 0.93 count as saturated; 0.95,
  // 0.94 and 0.90 do not.
  if (top[0] >= 0.9 && top[0] - top[2] <= 0.020000001) {
    // The sum is not kept: 0.5 and 0.5 become 1.0 and 0.25, a ratio of 4 to 1.
    const double na = alpha * 2, nb = beta / 2;
    if (logger) {
      logger->Infof(
          "[Hybrid] semantic scores saturated (n={}, top>={:.2f}, spread<={:.2f}): keyword weight {:.2f}->{:.2f}, "
          "semantic weight {:.2f}->{:.2f}",
          hits.size(), 0.9, 0.02, alpha, na, beta, nb);
    }
    return {na, nb};
  }
  return {alpha, beta};
}

SearchResult mergeRRFResults(const SearchResult& keyword, const SemanticHits& hits, bool success,
                             const std::string& info, const std::string& query, double alpha, double beta,
                             double gamma, storage::SearchRepo* repo) {
  struct Entry {
    double score = 0;
    size_t kw_rank = 0;  // 0: none
    bool semantic = false;
    const FileInfo* kw_file = nullptr;
    FileInfo sem_file;
  };
  // Entries are reached through pointers after the merge (the map's nodes stay put): sorting by a map
  // look-up hashed two paths per comparison.
  std::unordered_map<std::string, Entry> fused;
  std::vector<std::pair<const std::string*, Entry*>> order;  // first-seen order, for a deterministic start
  // Finds or creates the entry of a path and notes new ones in `order`, so each path stands there
  // once however many sides found it.
  auto entry = [&](const std::string& path) -> Entry& {
    auto [it, fresh] = fused.try_emplace(path);
    if (fresh) order.emplace_back(&it->first, &it->second);
    return it->second;
  };

  static const std::vector<FileInfo> kNone;
  const auto& kw_files = keyword.Files ? *keyword.Files : kNone;
  fused.reserve(kw_files.size() + hits.size());
  order.reserve(kw_files.size() + hits.size());
  if (alpha > 0) {
    size_t p = 0;
    for (const auto& f : kw_files) {
      ++p;
      if (f.Path.empty()) continue;
      Entry& e = entry(f.Path);
      // Points into the keyword result, which must outlive the merge; the file is copied only when
      // the output is built. A path listed twice keeps its last file and position.
      e.kw_file = &f;
      e.kw_rank = p;
    }
  }
  // Must run before semantic entries are added: those have kw_rank 0 and would be given a keyword
  // share they did not earn. With alpha 0.5, first place in a short list earns 0.5 / (1 + 20),
  // about 0.024.
  for (auto& [path, e] : fused) {
    e.score += alpha / (rrfScaledRank(e.kw_rank, kw_files.size()) + kRRFConstant);
  }
  // The keyword list's size for scaling counts every entry, as positions do.
  double top_score = 0;
  bool hits_left = false;
  if (beta > 0 && !hits.empty()) {
    LiveHits live = liveHits(hits, repo);
    hits_left = !live.hits.empty();
    if (hits_left) top_score = live.hits.front().second;
    const size_t n = live.hits.size();
    for (size_t i = 0; i < n; ++i) {
      const auto& path = live.hits[i].first;
      Entry& e = entry(path);
      e.semantic = true;
      // `live` ends with this block, so the entry holds its own FileInfo, not a pointer to the
      // record.
      e.sem_file = semanticFileInfo(path, recordOf(live.records, path));
      e.score += beta / (rrfScaledRank(i + 1, n) + kRRFConstant);
    }
  }

  if (gamma > 0 && !query.empty() && !fused.empty()) {
    const RankQuery rq(query);  // normalised once, not once per path
    std::vector<std::pair<Entry*, int>> tiers;
    tiers.reserve(order.size());
    for (const auto& [path, e] : order) tiers.emplace_back(e, FilenameTier(rq, *path));
    // Within a tier the files stand by the score gathered so far, so both sides' shares must be
    // complete before this sort. The boost is added only afterwards, since changing scores during
    // the sort would break its comparisons.
    std::stable_sort(tiers.begin(), tiers.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first->score > b.first->score;
    });
    const size_t n = tiers.size();
    for (size_t j = 0; j < n; ++j) {
      // Tiers descend, so the first 0 ends the files that get a boost.
      if (tiers[j].second == 0) break;
      // The same scaling as rrfScaledRank with r = j + 1, over all merged entries, not just those
      // with a matching name.
      const double jr = n <= 100 ? static_cast<double>(j + 1) : static_cast<double>(j) * 100.0 / n + 1.0;
      tiers[j].first->score += gamma / (jr + kRRFConstant);
    }
  }

  // On equal scores a keyword hit goes before a purely semantic one, then the better keyword
  // position wins, then the path. No two entries tie on all of these, so the result does not
  // depend on hash order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const Entry& ea = *a.second;
    const Entry& eb = *b.second;
    if (ea.score != eb.score) return ea.score > eb.score;
    const bool ka = ea.kw_rank > 0, kb = eb.kw_rank > 0;
    if (ka != kb) return ka;
    if (ka && ea.kw_rank != eb.kw_rank) return ea.kw_rank < eb.kw_rank;
    return *a.first < *b.first;
  });

  SearchResult out;
  std::vector<FileInfo> files;
  files.reserve(order.size());
  for (const auto& [path, e] : order) {
    // The keyword side's file is preferred when both sides found the path; only its From changes,
    // to "hybrid".
    if (e->kw_file) {
      FileInfo f = *e->kw_file;
      if (e->semantic) f.From = "hybrid";
      files.push_back(std::move(f));
    } else {
      files.push_back(std::move(e->sem_file));
    }
  }
  out.Total = static_cast<int64_t>(files.size());
  out.Files = std::move(files);
  out.TotalIsEstimate = true;
  out.TopScore = top_score;
  out.HybridInfo = fusedInfo(success, hits_left, info, kInfoRRF);
  return out;
}

// The weights act only as on and off switches here: their size and the semantic scores do not
// reach the order, which SortByWeight decides from the query and the files.
SearchResult mergeWeightedResults(const SearchResult& keyword, const SemanticHits& hits, bool success,
                                  const std::string& info, const std::string& query, double alpha, double beta,
                                  const Ranker& ranker, storage::SearchRepo* repo) {
  std::vector<FileInfo> files;
  std::unordered_map<std::string, size_t> index;
  if (alpha > 0 && keyword.Files) {
    for (const auto& f : *keyword.Files) {
      auto it = index.find(f.Path);
      if (it != index.end()) {
        // A repeated path takes the later file but stays in the first one's slot, so the positions
        // in `index` remain right. They are of use only until the sort.
        files[it->second] = f;
        continue;
      }
      index.emplace(f.Path, files.size());
      files.push_back(f);
    }
  }
  double top_score = 0;
  bool hits_left = false;
  if (beta > 0 && !hits.empty()) {
    LiveHits live = liveHits(hits, repo);
    hits_left = !live.hits.empty();
    if (hits_left) top_score = live.hits.front().second;
    for (const auto& [path, _] : live.hits) {
      auto it = index.find(path);
      if (it != index.end()) {
        files[it->second].From = "hybrid";
        continue;
      }
      index.emplace(path, files.size());
      files.push_back(semanticFileInfo(path, recordOf(live.records, path)));
    }
  }
  ranker.SortByWeight(files, query);
  SearchResult out;
  out.Total = static_cast<int64_t>(files.size());
  out.Files = std::move(files);
  out.TotalIsEstimate = true;
  out.TopScore = top_score;
  out.HybridInfo = fusedInfo(success, hits_left, info, kInfoWeighted);
  return out;
}

SearchResult mergeResults(const FusionInputs& in, const Ranker& ranker, storage::SearchRepo* repo,
                          foundation::Logger* logger) {
  static const SemanticHits kNoHits;
  static const SearchResult kNoKeyword;
  const SemanticHits& hits = in.hits ? *in.hits : kNoHits;
  const SearchResult& keyword = in.keyword ? *in.keyword : kNoKeyword;
  auto [alpha, beta] = adjustFusionWeightsForSemanticSaturation(hits, in.alpha, in.beta, logger);
  SearchResult out =
      in.config.FusionMode == "weighted"
          ? mergeWeightedResults(keyword, hits, in.success, in.info, in.query, alpha, beta, ranker, repo)
          : mergeRRFResults(keyword, hits, in.success, in.info, in.query, alpha, beta, in.config.FilenameTierGamma,
                            repo);
  if (in.chunks && !in.chunks->empty() && out.Files) {
    for (auto& f : *out.Files) {
      // Looked up for every merged file, so one that also came from the keyword side gets its
      // range too.
      auto it = in.chunks->find(f.Path);
      if (it != in.chunks->end()) f.MediaChunk = it->second;
    }
  }
  return out;
}

}  // namespace pelora::search
