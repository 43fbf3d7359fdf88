// BriefingService (core): the short summary of the user's file activity that the notification panel
// shows: today's and yesterday's created, modified and deleted counts from the file activity ledger,
// the six busiest folders and extensions, and whether live monitoring runs. It also offers Related, a
// recommendation of indexed files for a text.
//
// Get never fails and reads the ledger's copies, so a day never changes half-way through a briefing.
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/model/briefing.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"
#include "indexing/activity/activity_ledger.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::storage {
class FTSIndex;
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::indexing {

// The busiest folders and extensions a briefing lists.
inline constexpr int kBriefingTopGroups = 6;

class BriefingService {
 public:
  struct Options {
    Clock* clock = &RealClock();  // gives now and today; must outlive the service
  };

  // Every collaborator may be null: without a ledger Get answers an empty briefing; without the
  // full-text index or the search repository Related answers nothing. A null logger means the process
  // fallback logger.
  BriefingService(std::shared_ptr<FileActivityLedger> ledger, std::shared_ptr<storage::FTSIndex> fts,
                  std::shared_ptr<storage::SearchRepo> search_repo, std::shared_ptr<foundation::Logger> logger,
                  Options options);
  BriefingService(std::shared_ptr<FileActivityLedger> ledger, std::shared_ptr<storage::FTSIndex> fts,
                  std::shared_ptr<storage::SearchRepo> search_repo, std::shared_ptr<foundation::Logger> logger)
      : BriefingService(std::move(ledger), std::move(fts), std::move(search_repo), std::move(logger), Options{}) {}

  // The briefing as of now: generated_at (ms), today's local date, monitoring (false without a
  // provider), has_data, today's and yesterday's counts, and up to 6 folder and extension groups
  // (count descending, then label ascending) from today when today saw any change (renames
  // included), else from yesterday. dirs and exts are always lists, never null.
  foundation::Briefing Get() const;

  // Sets the function that answers whether live monitoring runs (null: monitoring reads false).
  void SetMonitoringProvider(std::function<bool()> monitoring);

  // Indexed files related to `query`, best first: the full-text index's 4 x limit best paths, read
  // back from the search repository, paths repeated (case-insensitively) or listed in `exclude` left
  // out, scored by rank (1 - 0.5 r/n) and recency (x1.3 under 7 days, "recent7"; x1.1 under 30,
  // "recent30"; else "normal"), ties by path. limit <= 0 means 6 and is capped at 12. An empty list
  // for a blank query, without the stores, or when a lookup fails (logged as a warning).
  std::vector<foundation::BriefingFile> Related(const Context& ctx, const std::string& query,
                                           const std::vector<std::string>& exclude, int limit) const;

 private:
  std::shared_ptr<FileActivityLedger> ledger_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;

  mutable Mutex mu_;
  std::function<bool()> monitoring_ GUARDED_BY(mu_);
};

}  // namespace pelora::indexing
