// ReconcileService: keeps the file records (IndexRepo) and the full-text index (FTSIndex) in step.
// They are written by different paths (the bulk walk, the full-text builder, the live watcher and its
// hooks) and drift apart; 30 s after Run starts and then every 6 hours one pass
//   1. back-fills the full-text rows of live records that lack one (fts_indexed false, size above 0),
//      500 rows per write, and marks those records indexed;
//   2. deletes ghost rows: rows whose path has no record (live or tombstone), read 1000 per page in
//      row-id order; a row is deleted only when its path still has no record at the moment of the
//      delete, so a file indexed while the pass runs keeps its row;
//   3. purges tombstones deleted at least 7 days ago (or carrying no deletion time): the record, its
//      full-text row and its text chunks go; a path that became a live record again is left alone.
//
// Once the store's file table is ready, steps 1 and 2 read it instead of every record of the store:
// the back-fill takes the live records it holds unmarked, and the ghost step looks up each page of
// rows there, asking the store only of paths the table does not hold live. Step 3 walks the store.
//
// Every failure is logged and ends at most the current step or batch; cancellation ends the current
// step quietly. Nothing is reported to the user.
//
// Not for concurrent passes: one task (the kernel's background loop) runs Run; the stores may be
// written by others meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/clock.h"
#include "runtime/context.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::storage {
class FileTable;
class FTSIndex;
class IndexRepo;
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::indexing {

// Rows written per back-fill batch and read per ghost page.
inline constexpr size_t kReconcileBackfillBatch = 500;
inline constexpr int kReconcileGhostPage = 1000;

// What one pass did.
struct ReconcileStats {
  int64_t backfilled = 0;  // rows written by the back-fill (marking failures included)
  int64_t ghosts = 0;      // ghost rows deleted
  int64_t purged = 0;      // tombstones purged
};

class ReconcileService {
 public:
  struct Options {
    Duration initial_delay = std::chrono::seconds(30);
    Duration interval = std::chrono::hours(6);
    Duration tombstone_grace = std::chrono::hours(24 * 7);
    Clock* clock = &RealClock();  // must outlive the service
  };

  // `repo` is required; `search_repo` is held only; `fts` may be null (the repair steps that need it
  // then do nothing); a null logger means the process fallback logger.
  ReconcileService(std::shared_ptr<storage::IndexRepo> repo, std::shared_ptr<storage::SearchRepo> search_repo,
                   std::shared_ptr<storage::FTSIndex> fts, std::shared_ptr<foundation::Logger> logger, Options options);
  ReconcileService(std::shared_ptr<storage::IndexRepo> repo, std::shared_ptr<storage::SearchRepo> search_repo,
                   std::shared_ptr<storage::FTSIndex> fts, std::shared_ptr<foundation::Logger> logger)
      : ReconcileService(std::move(repo), std::move(search_repo), std::move(fts), std::move(logger), Options{}) {}

  // The background loop: waits the initial delay (no pass at all when `ctx` ends first), runs one
  // pass, then one pass at every tick of the interval until `ctx` ends. A tick that comes while a
  // pass runs is kept (one at most) and starts the next pass as soon as the current one ends.
  void Run(const Context& ctx);

  // One pass now: back-fill, ghost cleaning, tombstone purge, logged from start to end. A fault inside
  // the pass is caught and logged. Answers what the pass did.
  ReconcileStats ReconcileOnce(const Context& ctx);

 private:
  int64_t backfill(const Context& ctx);
  int64_t cleanGhosts(const Context& ctx);
  int64_t cleanGhostsByTable(const Context& ctx, storage::FileTable& table);
  // The store's file table when searches use it (it then answers once ready), else null.
  storage::FileTable* table() const;
  int64_t purgeTombstones(const Context& ctx);

  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;
};

}  // namespace pelora::indexing
