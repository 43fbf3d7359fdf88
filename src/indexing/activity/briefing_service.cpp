/*
 * Builds two answers for a caller: a snapshot of today's and yesterday's change counts, and a
 * ranked list of indexed files for a text. The snapshot takes the clock once and asks the ledger
 * for copies of both days. The ranking goes from the full-text index (paths in order) to the
 * repository (file rows), then weighs each row's search rank by its age. Only the monitoring
 * callback changes after construction, so the mutex guards that alone.
 */
#include "indexing/activity/briefing_service.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/search_repo.h"

namespace pelora::indexing {

namespace {

constexpr int64_t kDayMillis = 86'400'000;

// topGroups has already sorted and cut the list, so the order is kept as it comes.
std::vector<foundation::BriefingGroup> toGroups(const std::map<std::string, int64_t>& counts) {
  std::vector<foundation::BriefingGroup> out;
  for (const auto& g : topGroups(counts, kBriefingTopGroups)) out.push_back({g.Key, g.Count});
  return out;
}

}  // namespace

BriefingService::BriefingService(std::shared_ptr<FileActivityLedger> ledger, std::shared_ptr<storage::FTSIndex> fts,
                                 std::shared_ptr<storage::SearchRepo> search_repo,
                                 std::shared_ptr<foundation::Logger> logger, Options options)
    : ledger_(std::move(ledger)),
      fts_(std::move(fts)),
      search_repo_(std::move(search_repo)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(options) {
  // Get and Related use the clock without a check, so a null one is replaced here.
  if (options_.clock == nullptr) options_.clock = &RealClock();
}

void BriefingService::SetMonitoringProvider(std::function<bool()> monitoring) {
  MutexLock lk(mu_);
  monitoring_ = std::move(monitoring);
}

foundation::Briefing BriefingService::Get() const {
  const WallTime now = options_.clock->Now();
  // Both day keys come from the one reading of the clock, so a briefing made around midnight
  // cannot mix two dates.
  const std::string today = format::LocalDate(now);
  const std::string yesterday = AddDays(today, -1);

  foundation::Briefing b;
  b.GeneratedAt = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  b.Date = today;
  // Set before the early return, so that a briefing without a ledger still carries empty lists.
  b.Dirs.emplace();
  b.Exts.emplace();
  if (!ledger_) return b;

  std::function<bool()> monitoring;
  {
    // Only the copy is made under the lock; the provider runs outside it and may take its time or
    // call SetMonitoringProvider.
    MutexLock lk(mu_);
    monitoring = monitoring_;
  }
  b.Monitoring = monitoring ? monitoring() : false;
  b.HasData = ledger_->HasData();

  const DayActivity t = ledger_->Day(today);
  const DayActivity y = ledger_->Day(yesterday);
  b.TodayCreated = t.Created;
  b.TodayModified = t.Modified;
  b.TodayDeleted = t.Deleted;
  b.YesterCreated = y.Created;
  b.YesterModified = y.Modified;
  b.YesterDeleted = y.Deleted;

  // Total counts renames too: with 3 renames and nothing else today, the groups come from today
  // although its three shown counters are 0.
  const DayActivity& source = t.Total() > 0 ? t : y;
  b.Dirs = toGroups(source.Dirs);
  b.Exts = toGroups(source.Exts);
  return b;
}

std::vector<foundation::BriefingFile> BriefingService::Related(const Context& ctx, const std::string& query,
                                                          const std::vector<std::string>& exclude,
                                                          int limit) const {
  std::vector<foundation::BriefingFile> out;
  const std::string q(text::TrimSpace(query));
  if (!fts_ || !search_repo_ || q.empty()) return out;
  if (limit <= 0) limit = 6;
  // The search asks for four times the limit (24 paths for 6, at most 48), leaving spares for rows
  // dropped below.
  if (limit >= 13) limit = 12;

  // The repository's file table, once loaded, holds the index's rows and ranks them itself.
  auto hits = fts_->Search(ctx, q, limit * 4, search_repo_.get());
  if (!hits) {
    logger_->Warnf("[Briefing] 关联推荐检索失败（忽略）：{}", hits.error());
    return out;
  }
  if (hits->empty()) return out;
  auto files = search_repo_->GetFilesByPaths(ctx, *hits);
  if (!files) {
    logger_->Warnf("[Briefing] 关联推荐回表失败（忽略）：{}", files.error());
    return out;
  }
  if (files->empty()) return out;

  const size_t n = hits->size();
  std::unordered_map<std::string, size_t> rank;
  // A path that occurs twice keeps its first, better rank.
  for (size_t i = 0; i < n; ++i) rank.try_emplace((*hits)[i], i);
  std::unordered_set<std::string> skip;
  for (const auto& e : exclude) {
    if (!e.empty()) skip.insert(text::ToLower(e));
  }
  const int64_t now_ms = options_.clock->NowUnixMillis();

  struct Scored {
    foundation::BriefingFile file;
    double score = 0;
  };
  std::vector<Scored> scored;
  std::unordered_set<std::string> seen;
  for (const auto& f : *files) {
    const std::string key = text::ToLower(f.Path);
    // The first row of a path wins, whatever the case of its letters; the exclusions were
    // lower-cased the same way.
    if (!seen.insert(key).second || skip.contains(key)) continue;
    auto it = rank.find(f.Path);
    // The lookup is case-sensitive; a row whose exact path is not among several hits gets rank n
    // and keeps the 0.5 set below.
    const size_t r = it == rank.end() ? n : it->second;
    double relevance = 0.5;
    if (n == 1 || r == 0) {
      relevance = 1.0;
    } else if (r < n) {
      // Falls from 1 towards 0.5 without reaching it: of 4 hits, the second (r = 1) gets 0.875.
      relevance = 1.0 - 0.5 * static_cast<double>(r) / static_cast<double>(n);
    }
    // A modification time ahead of the clock gives a negative age and so counts as under 7 days.
    const double age_days = static_cast<double>(now_ms - f.ModifiedTime) / static_cast<double>(kDayMillis);
    std::string reason = "normal";
    double factor = 1.0;
    if (age_days < 7) {
      reason = "recent7";
      factor = 1.3;
    } else if (age_days < 30) {
      reason = "recent30";
      factor = 1.1;
    }
    foundation::BriefingFile bf;
    bf.Path = f.Path;
    bf.Name = f.Name;
    bf.Extension = text::ToLower(f.Extension);
    bf.Size = f.Size;
    bf.ModifiedTime = f.ModifiedTime;
    bf.Reason = std::move(reason);
    // Recency can overturn rank: 0.875 x 1.3 = 1.1375 puts a fresh second hit before an old first
    // one at 1.0.
    scored.push_back({std::move(bf), factor * relevance});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.file.Path < b.file.Path;
  });
  // Cut only after sorting, since a fresh file far down the hits may have moved up.
  if (scored.size() > static_cast<size_t>(limit)) scored.resize(static_cast<size_t>(limit));
  out.reserve(scored.size());
  for (auto& s : scored) out.push_back(std::move(s.file));
  return out;
}

}  // namespace pelora::indexing
