/*
 * Syncs one entity of the navigation store, chosen by entity_. Pending must run before Records: it
 * keeps each outbox entry's payload in last_pending_, and Records answers from that map without
 * asking the store again. Sending or receiving data marks the optional snapshot as changed, and
 * RunFinished flushes it.
 */
#include "tool_runtime/nav/nav_snapshot.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/sync/sync_source.h"

namespace pelora::tool_runtime::sync {

Result<std::vector<PendingChange>> NavSyncSource::Pending() {
  auto entries = TRY(store_.PendingOutbox());
  // Cleared only after the store has answered, so a failed read leaves the previous map in place.
  last_pending_.clear();
  std::vector<PendingChange> out;
  for (auto& e : entries) {
    // The store returns entries of more than this entity, so the others are dropped here.
    if (e.entity != entity_) continue;
    Record r;
    r.local_id = e.local_id;
    r.op = e.op;
    r.rev = e.rev;
    r.title = e.payload.title;
    r.body = e.payload.body;
    r.tags = e.payload.tags;
    r.meta = e.payload.meta;
    r.created_at = e.payload.created_at;
    r.updated_at = e.payload.updated_at;
    // Keyed by outbox id, not local id: entries 7 and 9 for one item keep separate payloads.
    last_pending_[e.id] = std::move(r);
    out.push_back({e.id, e.local_id, e.op, e.rev, e.payload.updated_at});
  }
  return out;
}

Result<std::vector<Record>> NavSyncSource::Records(const std::vector<PendingChange>& latest) {
  std::vector<Record> out;
  for (const auto& c : latest) {
    auto it = last_pending_.find(c.outbox_id);
    // An id the last Pending did not return is skipped without an error.
    if (it != last_pending_.end()) out.push_back(it->second);
  }
  if (!out.empty() && snapshot_) snapshot_->MarkChanged();
  return out;
}

void NavSyncSource::ApplyServerRevs(const std::map<std::string, int64_t>& revs) {
  store_.ApplyServerRevs(entity_, revs);
}

Status NavSyncSource::RemoveOutboxEntries(const std::vector<int64_t>& ids) { return store_.RemoveOutboxEntries(ids); }

Status NavSyncSource::SetAside(const std::set<std::string>& local_ids) { return store_.SetAside(entity_, local_ids); }

std::string NavSyncSource::PullCursor() { return store_.PullCursor(entity_); }

Result<int64_t> NavSyncSource::ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) {
  std::vector<nav::NavPulledRecord> recs;
  recs.reserve(records.size());
  for (const auto& r : records) {
    // Body wins and content is the fallback: an empty body with content "x" stores "x".
    recs.push_back({r.local_id, r.title, r.body.empty() ? r.content : r.body, r.meta, r.rev, r.deleted, r.created_at,
                    r.updated_at});
  }
  auto counts = TRY(store_.ApplyRemote(entity_, recs, next_cursor));
  // A page that changed nothing leaves the snapshot unmarked.
  if (counts.applied + counts.deleted > 0 && snapshot_) snapshot_->MarkChanged();
  return counts.applied + counts.deleted;
}

void NavSyncSource::RunFinished() {
  // Sources for other entities only mark the snapshot; the flush is left to the "link" one.
  if (entity_ == "link" && snapshot_) (void)snapshot_->Flush();  // a failure is logged and retried next run
}

}  // namespace pelora::tool_runtime::sync
