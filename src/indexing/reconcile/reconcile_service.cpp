#include "indexing/reconcile/reconcile_service.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_table.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"

namespace pelora::indexing {

namespace {

// Stops a store walk when the pass is cancelled.
Status cancelled(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  return Ok();
}

// The full-text row ids of every path with a record. The row id is XXH64 of the path, so a sorted
// list of 8-byte ids stands for the set of paths at a fraction of its memory; two paths sharing an
// id can only make a ghost survive, never delete a live row.
class RowIDSet {
 public:
  void Add(std::string_view path) { ids_.push_back(storage::FileRowID(path)); }
  void Seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
  }
  bool Contains(std::string_view path) const {
    return std::binary_search(ids_.begin(), ids_.end(), storage::FileRowID(path));
  }

 private:
  std::vector<int64_t> ids_;
};

}  // namespace

ReconcileService::ReconcileService(std::shared_ptr<storage::IndexRepo> repo,
                                   std::shared_ptr<storage::SearchRepo> search_repo,
                                   std::shared_ptr<storage::FTSIndex> fts, std::shared_ptr<foundation::Logger> logger,
                                   Options options)
    : repo_(std::move(repo)),
      search_repo_(std::move(search_repo)),
      fts_(std::move(fts)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(options) {
  if (options_.clock == nullptr) options_.clock = &RealClock();
}

void ReconcileService::Run(const Context& ctx) {
  Clock& clock = *options_.clock;
  if (!SleepFor(ctx, clock, options_.initial_delay)) return;
  ReconcileOnce(ctx);

  // Ticks at every multiple of the interval after the first pass. A tick that falls while a pass runs
  // is held (one at most) and taken as soon as the pass ends; the next one is the first beat after
  // that.
  const MonoTime start = clock.Monotonic();
  const Duration interval = options_.interval > Duration::zero() ? options_.interval : std::chrono::hours(6);
  MonoTime next = start + interval;
  for (;;) {
    const MonoTime now = clock.Monotonic();
    if (now < next && !SleepFor(ctx, clock, next - now)) return;
    if (ctx.Done()) return;
    const MonoTime taken = clock.Monotonic();
    next += interval * ((taken - next) / interval + 1);
    ReconcileOnce(ctx);
  }
}

ReconcileStats ReconcileService::ReconcileOnce(const Context& ctx) {
  ReconcileStats stats;
  const MonoTime start = options_.clock->Monotonic();
  logger_->Info("[Reconcile] Starting index consistency reconcile");
  try {
    stats.backfilled = backfill(ctx);
    stats.ghosts = cleanGhosts(ctx);
    stats.purged = purgeTombstones(ctx);
    logger_->Infof("[Reconcile] Reconcile completed in {}",
                   format::FormatDuration(options_.clock->Monotonic() - start));
  } catch (const std::exception& e) {
    logger_->Errorf("[Reconcile] Panic recovered: {}", e.what());
  } catch (...) {
    logger_->Error("[Reconcile] Panic recovered: unknown fault");
  }
  return stats;
}

int64_t ReconcileService::backfill(const Context& ctx) {
  if (!fts_) return 0;
  int64_t count = 0;
  std::vector<storage::FileRecord> batch;
  std::vector<std::string> paths;
  batch.reserve(kReconcileBackfillBatch);
  paths.reserve(kReconcileBackfillBatch);
  auto flush = [&] {
    if (batch.empty()) return;
    if (Status s = fts_->BatchIndexFiles(batch); !s) {
      logger_->Errorf("[Reconcile] Backfill FTS batch failed: {}", s.error());
    } else {
      if (Status m = repo_->BatchMarkFTSIndexed(paths); !m) {
        logger_->Warnf("[Reconcile] Backfill mark FTSIndexed failed: {}", m.error());
      }
      count += static_cast<int64_t>(batch.size());
    }
    batch.clear();
    paths.clear();
  };

  auto add = [&](const std::string& path, const std::string& name, const std::string& ext) {
    batch.push_back(storage::FileRecord{path, storage::FTSNameColumn(name), path, ext});
    paths.push_back(path);
    if (batch.size() >= kReconcileBackfillBatch) flush();
  };
  Status walked = Ok();
  // The store's file table knows which live records lack their mark: no walk of every record.
  if (auto unmarked = table() ? table()->UnmarkedFiles() : std::nullopt) {
    for (const auto& f : *unmarked) {
      if (ctx.Done()) {
        walked = Fail(ctx.Err().error());
        break;
      }
      add(f.Path, f.Name, f.Extension);
    }
  } else {
    walked = repo_->IterateAll([&](const foundation::FileIndexRecord& r) -> Status {
      TRY(cancelled(ctx));
      if (r.FTSIndexed || r.Size <= 0) return Ok();
      add(r.Path, r.Name, r.Extension);
      return Ok();
    });
  }
  flush();
  if (!walked && !ctx.Done()) logger_->Errorf("[Reconcile] Backfill FTS iterate failed: {}", walked.error());
  if (count > 0) logger_->Infof("[Reconcile] Backfilled {} missing FTS records", count);
  return count;
}

int64_t ReconcileService::cleanGhosts(const Context& ctx) {
  if (!fts_) return 0;
  auto any = fts_->HasAny();
  if (!any) {
    logger_->Warnf("[Reconcile] FTS HasAny failed: {}", any.error());
    return 0;
  }
  if (!*any) return 0;

  // With the store's file table every row's path is looked up there, a page at a time, and only a
  // path it does not hold live is asked of the store (a tombstone, or a record written since):
  // nothing is collected and no record is read but those.
  if (storage::FileTable* t = table(); t && t->Ready()) return cleanGhostsByTable(ctx, *t);

  // Tombstones count as known: their rows leave with the purge.
  RowIDSet known;
  Status live = repo_->IterateAll([&](const foundation::FileIndexRecord& r) -> Status {
    TRY(cancelled(ctx));
    known.Add(r.Path);
    return Ok();
  });
  if (ctx.Done()) return 0;
  if (!live) {
    logger_->Errorf("[Reconcile] Collect active paths failed: {}", live.error());
    return 0;
  }
  Status dead = repo_->IterateTombstones([&](const foundation::FileIndexRecord& r) -> Status {
    TRY(cancelled(ctx));
    known.Add(r.Path);
    return Ok();
  });
  if (ctx.Done()) return 0;
  if (!dead) {
    logger_->Errorf("[Reconcile] Collect tombstone paths failed: {}", dead.error());
    return 0;
  }
  known.Seal();

  int64_t total = 0;
  int64_t cursor = 0;
  for (;;) {
    if (ctx.Done()) return total;
    auto page = fts_->GetAllPaths(cursor, kReconcileGhostPage);
    if (!page) {
      logger_->Errorf("[Reconcile] FTS GetAllPaths failed: {}", page.error());
      return total;
    }
    std::vector<std::string> ghosts;
    for (const auto& path : page->paths) {
      if (known.Contains(path)) continue;
      // The collected set is a moment in the past: a file indexed since then has its record written
      // before its row, so a record now means the row is wanted. A failed look-up keeps the row.
      auto exists = repo_->Exists(path);
      if (exists && !*exists) ghosts.push_back(path);
    }
    if (!ghosts.empty()) {
      if (Status s = fts_->BatchDeleteFiles(ghosts); !s) {
        logger_->Errorf("[Reconcile] Delete {} ghost FTS records failed: {}", ghosts.size(), s.error());
      } else {
        total += static_cast<int64_t>(ghosts.size());
      }
    }
    if (page->paths.size() < static_cast<size_t>(kReconcileGhostPage) || page->next_cursor == 0) break;
    cursor = page->next_cursor;
  }
  if (total > 0) logger_->Infof("[Reconcile] Cleaned {} ghost FTS records", total);
  return total;
}

storage::FileTable* ReconcileService::table() const {
  if (!search_repo_ || !search_repo_->UsesFileTable()) return nullptr;
  return &search_repo_->Table();
}

int64_t ReconcileService::cleanGhostsByTable(const Context& ctx, storage::FileTable& table) {
  int64_t total = 0;
  int64_t cursor = 0;
  for (;;) {
    if (ctx.Done()) return total;
    auto page = fts_->GetAllPaths(cursor, kReconcileGhostPage);
    if (!page) {
      logger_->Errorf("[Reconcile] FTS GetAllPaths failed: {}", page.error());
      return total;
    }
    // Lookup answers the live files among the paths in their order; a table that stopped being
    // ready leaves every path to the store.
    std::vector<uint8_t> live(page->paths.size(), 0);
    if (auto found = table.Lookup(page->paths, nullptr)) {
      size_t at = 0;
      for (const auto& f : found->files) {
        while (at < page->paths.size() && page->paths[at] != f.Path) ++at;
        if (at < page->paths.size()) live[at++] = 1;
      }
    }
    std::vector<std::string> ghosts;
    for (size_t i = 0; i < page->paths.size(); ++i) {
      if (live[i]) continue;
      // A tombstone keeps its row until the purge; a failed look-up keeps the row too.
      auto exists = repo_->Exists(page->paths[i]);
      if (exists && !*exists) ghosts.push_back(page->paths[i]);
    }
    if (!ghosts.empty()) {
      if (Status s = fts_->BatchDeleteFiles(ghosts); !s) {
        logger_->Errorf("[Reconcile] Delete {} ghost FTS records failed: {}", ghosts.size(), s.error());
      } else {
        total += static_cast<int64_t>(ghosts.size());
      }
    }
    if (page->paths.size() < static_cast<size_t>(kReconcileGhostPage) || page->next_cursor == 0) break;
    cursor = page->next_cursor;
  }
  if (total > 0) logger_->Infof("[Reconcile] Cleaned {} ghost FTS records", total);
  return total;
}

int64_t ReconcileService::purgeTombstones(const Context& ctx) {
  const int64_t now = options_.clock->NowUnixMillis();
  const int64_t grace = std::chrono::duration_cast<std::chrono::milliseconds>(options_.tombstone_grace).count();
  int64_t purged = 0;
  Status walked = repo_->IterateTombstones([&](const foundation::FileIndexRecord& r) -> Status {
    TRY(cancelled(ctx));
    auto expired = [&](const foundation::FileIndexRecord& t) { return t.DeletedAt <= 0 || now - t.DeletedAt >= grace; };
    if (!expired(r)) return Ok();
    // The walk hands a copy: a file that came back since is a live record now and stays, and one
    // deleted again carries a new tombstone that is judged by its own age.
    auto current = repo_->Get(r.Path);
    if (current && (!current->has_value() || !(*current)->Deleted || !expired(**current))) return Ok();
    if (Status s = repo_->Delete(r.Path); !s) {
      logger_->Warnf("[Reconcile] Failed to purge tombstone {}: {}", r.Path, s.error());
      return Ok();
    }
    if (fts_) {
      if (Status s = fts_->DeleteFile(r.Path); !s) {
        logger_->Errorf("[Reconcile] Failed to purge FTS record for {}: {}", r.Path, s.error());
      }
      if (Status s = fts_->DeleteChunksByFile(r.Path); !s) {
        logger_->Errorf("[Reconcile] Failed to purge text chunks for {}: {}", r.Path, s.error());
      }
    }
    ++purged;
    return Ok();
  });
  if (!walked && !ctx.Done()) logger_->Errorf("[Reconcile] Purge tombstones iterate failed: {}", walked.error());
  if (purged > 0) logger_->Infof("[Reconcile] Purged {} expired tombstones", purged);
  return purged;
}

}  // namespace pelora::indexing
