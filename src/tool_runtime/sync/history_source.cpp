/*
 * Adapts the history store to the sync source interface. Outgoing changes are listed by Pending,
 * then Records loads their current rows and fills in the wire records; incoming pages go through
 * ApplyRemote. The remaining methods pass straight to the store, which keeps the outbox, revisions
 * and cursor.
 */
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/sync/sync_source.h"

namespace pelora::tool_runtime::sync {

Result<int64_t> HistorySyncSource::Bootstrap() { return store_.EnqueueAllHistoryForBootstrap(); }

Result<std::vector<PendingChange>> HistorySyncSource::Pending() {
  return PendingChangesOf(TRY(store_.PendingOutbox()));
}

Result<std::vector<Record>> HistorySyncSource::Records(const std::vector<PendingChange>& latest) {
  const std::vector<std::string> ids = LiveIdsOf(latest);
  auto rows = TRY(store_.RowsBySyncId(ids));
  return RecordsOf(latest, rows, [](const HistorySyncRow& row, Record& r) {
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& [k, v] : row.meta) meta[k] = v;
    // Set after the row's own meta is copied, so the columns win over equal keys there. "pinned"
    // travels as the text "true" or "false", not as a JSON boolean.
    meta["kind"] = row.kind;
    meta["pinned"] = row.pinned ? "true" : "false";
    if (row.kind == "image") meta["path"] = row.content;
    r.meta = json::Dump(meta);
    r.content = row.content;
    r.created_at = row.created_at;
  });
}

void HistorySyncSource::ApplyServerRevs(const std::map<std::string, int64_t>& revs) { store_.ApplyServerRevs(revs); }

Status HistorySyncSource::RemoveOutboxEntries(const std::vector<int64_t>& ids) { return store_.RemoveOutboxEntries(ids); }

Status HistorySyncSource::SetAside(const std::set<std::string>& local_ids) { return store_.SetAside(local_ids); }

std::string HistorySyncSource::PullCursor() { return store_.PullCursor(); }

Result<int64_t> HistorySyncSource::ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) {
  std::vector<HistoryPulledRecord> recs;
  recs.reserve(records.size());
  for (const auto& r : records) {
    // Filled by position: content and meta are both strings, so swapping them would still compile.
    recs.push_back({r.local_id, r.content, r.meta, r.rev, r.deleted, r.created_at, r.updated_at});
  }
  auto counts = TRY(store_.ApplyRemote(recs, next_cursor));
  // Three applied and two deleted count as 5.
  return counts.applied + counts.deleted;
}

}  // namespace pelora::tool_runtime::sync
