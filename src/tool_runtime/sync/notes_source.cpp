/*
 * Adapts the notes store to the sync source interface. Pending lists the outbox, Records reads the
 * notes' rows as they are when it runs, and ApplyRemote stores a pulled page; the other methods
 * forward to the store unchanged.
 */
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/sync/sync_source.h"

namespace pelora::tool_runtime::sync {

Result<int64_t> NotesSyncSource::Bootstrap() { return store_.EnqueueAllNotesForBootstrap(); }

Result<std::vector<PendingChange>> NotesSyncSource::Pending() {
  return PendingChangesOf(TRY(store_.PendingNotesOutbox()));
}

Result<std::vector<Record>> NotesSyncSource::Records(const std::vector<PendingChange>& latest) {
  const std::vector<std::string> ids = LiveIdsOf(latest);
  auto rows = TRY(store_.RowsForSync(ids));
  // Runs for a row matched to a change and copies its fields over. The note's text goes into
  // content, and body is not set here.
  return RecordsOf(latest, rows, [](const notes::NoteSyncRow& row, Record& r) {
    r.title = row.title;
    r.content = row.content;
    r.tags = row.tags;
    r.meta = row.meta;
    r.created_at = row.created_at;
    r.updated_at = row.updated_at;
  });
}

void NotesSyncSource::ApplyServerRevs(const std::map<std::string, int64_t>& revs) { store_.ApplyNotesServerRevs(revs); }

Status NotesSyncSource::RemoveOutboxEntries(const std::vector<int64_t>& ids) {
  return store_.RemoveNotesOutboxEntries(ids);
}

Status NotesSyncSource::SetAside(const std::set<std::string>& local_ids) { return store_.SetAside(local_ids); }

std::string NotesSyncSource::PullCursor() { return store_.PullCursor(); }

Result<int64_t> NotesSyncSource::ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) {
  std::vector<notes::PulledNote> recs;
  recs.reserve(records.size());
  for (const auto& r : records) {
    // Content wins and body is the fallback, the reverse of the navigation source: empty content
    // with body "x" stores "x". The values are matched by position, so their order must follow
    // PulledNote.
    recs.push_back({r.local_id, r.title, r.content.empty() ? r.body : r.content, r.tags, r.meta, r.rev, r.deleted,
                    r.created_at, r.updated_at});
  }
  auto counts = TRY(store_.ApplyNotesRemote(recs, next_cursor));
  // Deletions count as changes: two applied and one deleted give 3.
  return counts.applied + counts.deleted;
}

}  // namespace pelora::tool_runtime::sync
