// One store as the sync driver sees it: its entity, its bootstrap, its pending outbox lines, the
// records behind them, and the way pulled records and acknowledged revisions come back. The clipboard
// history store is one (HistorySyncSource); the notes and navigation stores follow the same shape.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "tool_runtime/sync/plugin_data_client.h"

namespace pelora::tool_runtime {
class HistoryStore;
namespace notes {
class NotesStore;
}
namespace nav {
class NavStore;
class NavSnapshot;
}  // namespace nav
}  // namespace pelora::tool_runtime

namespace pelora::tool_runtime::sync {

// One pending outbox line.
struct PendingChange {
  int64_t outbox_id = 0;
  std::string local_id;
  std::string op;
  int64_t rev = 0;
  std::string updated_at;
};

// A store's outbox lines (each with id, local_id, op, rev, updated_at) as pending changes.
template <class Line>
std::vector<PendingChange> PendingChangesOf(std::vector<Line> lines) {
  std::vector<PendingChange> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back({l.id, std::move(l.local_id), std::move(l.op), l.rev, std::move(l.updated_at)});
  return out;
}

// The local ids whose rows a push reads: those of the changes that are not deletions.
inline std::vector<std::string> LiveIdsOf(const std::vector<PendingChange>& latest) {
  std::vector<std::string> ids;
  for (const auto& c : latest) {
    if (c.op != "delete") ids.push_back(c.local_id);
  }
  return ids;
}

// A push record carrying the change's local id, operation, revision and time; the content is the
// source's to fill.
inline Record RecordOf(const PendingChange& c) {
  Record r;
  r.local_id = c.local_id;
  r.op = c.op;
  r.rev = c.rev;
  r.updated_at = c.updated_at;
  return r;
}

// The push records of `latest`: a deletion as RecordOf gives it, any other change filled by `fill`
// from its row in `rows` (a map by local id); a change whose row is gone is left out.
template <class Rows, class Fill>
std::vector<Record> RecordsOf(const std::vector<PendingChange>& latest, const Rows& rows, Fill fill) {
  std::vector<Record> out;
  out.reserve(latest.size());
  for (const auto& c : latest) {
    Record r = RecordOf(c);
    if (c.op != "delete") {
      auto it = rows.find(c.local_id);
      if (it == rows.end()) continue;
      fill(it->second, r);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Calls come from the driver's one thread; the store behind a source keeps its own lock.
class SyncSource {
 public:
  virtual ~SyncSource() = default;
  // The data service's entity ("history", "note", "link").
  virtual std::string Entity() const = 0;
  // Enqueues every record once on the first sync; answers how many lines were made (0 afterwards).
  virtual Result<int64_t> Bootstrap() = 0;
  // The pending lines in outbox order.
  virtual Result<std::vector<PendingChange>> Pending() = 0;
  // The push records of these changes (the latest change of each local id). A local id left out of
  // the answer has nothing left to push (its row is gone) and its lines are dropped.
  virtual Result<std::vector<Record>> Records(const std::vector<PendingChange>& latest) = 0;
  virtual void ApplyServerRevs(const std::map<std::string, int64_t>& revs) = 0;
  virtual Status RemoveOutboxEntries(const std::vector<int64_t>& ids) = 0;
  // Drops every pending line of these local ids (records the service refuses).
  virtual Status SetAside(const std::set<std::string>& local_ids) = 0;
  virtual std::string PullCursor() = 0;
  // Applies a pulled page and saves its cursor; answers the records applied and deleted.
  virtual Result<int64_t> ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) = 0;
  // Called once after each run over this source, whether it succeeded or not.
  virtual void RunFinished() {}
};

// The clipboard history store as a sync source of the entity "history". Upserts carry the row's
// content and a meta object of the row's own members plus "kind", "pinned" ("true" or "false") and,
// for pictures, "path", as ApplyRemote reads them back. The store must outlive the source.
class HistorySyncSource final : public SyncSource {
 public:
  explicit HistorySyncSource(HistoryStore& store) : store_(store) {}
  std::string Entity() const override { return "history"; }
  Result<int64_t> Bootstrap() override;
  Result<std::vector<PendingChange>> Pending() override;
  Result<std::vector<Record>> Records(const std::vector<PendingChange>& latest) override;
  void ApplyServerRevs(const std::map<std::string, int64_t>& revs) override;
  Status RemoveOutboxEntries(const std::vector<int64_t>& ids) override;
  Status SetAside(const std::set<std::string>& local_ids) override;
  std::string PullCursor() override;
  Result<int64_t> ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) override;

 private:
  HistoryStore& store_;
};

// The notes store as a sync source of the entity "note". Upserts carry "title", "content", "tags",
// "created_at", "updated_at" and a meta object {pinned, archived, trashed, kb_state, kb_id, doc_id},
// as ApplyNotesRemote reads them back. The store must outlive the source.
class NotesSyncSource final : public SyncSource {
 public:
  explicit NotesSyncSource(notes::NotesStore& store) : store_(store) {}
  std::string Entity() const override { return "note"; }
  Result<int64_t> Bootstrap() override;
  Result<std::vector<PendingChange>> Pending() override;
  Result<std::vector<Record>> Records(const std::vector<PendingChange>& latest) override;
  void ApplyServerRevs(const std::map<std::string, int64_t>& revs) override;
  Status RemoveOutboxEntries(const std::vector<int64_t>& ids) override;
  Status SetAside(const std::set<std::string>& local_ids) override;
  std::string PullCursor() override;
  Result<int64_t> ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) override;

 private:
  notes::NotesStore& store_;
};

// The navigation store as a sync source of one entity, "link_category" or "link" (the driver is given
// the category source first, so categories are pushed and pulled before the sites that name them).
// Pushed records are the outbox's change records as they stand. When `snapshot` is given, a run
// that pushed or pulled anything marks it, and the "link" source's end of run sends it. The store
// and the snapshot must outlive the source.
class NavSyncSource final : public SyncSource {
 public:
  NavSyncSource(nav::NavStore& store, std::string entity, nav::NavSnapshot* snapshot = nullptr)
      : store_(store), entity_(std::move(entity)), snapshot_(snapshot) {}
  std::string Entity() const override { return entity_; }
  Result<int64_t> Bootstrap() override { return int64_t{0}; }
  Result<std::vector<PendingChange>> Pending() override;
  Result<std::vector<Record>> Records(const std::vector<PendingChange>& latest) override;
  void ApplyServerRevs(const std::map<std::string, int64_t>& revs) override;
  Status RemoveOutboxEntries(const std::vector<int64_t>& ids) override;
  Status SetAside(const std::set<std::string>& local_ids) override;
  std::string PullCursor() override;
  Result<int64_t> ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) override;
  void RunFinished() override;

 private:
  nav::NavStore& store_;
  std::string entity_;
  nav::NavSnapshot* snapshot_;
  std::map<int64_t, Record> last_pending_;  // outbox id -> its record, from the last Pending()
};

}  // namespace pelora::tool_runtime::sync
