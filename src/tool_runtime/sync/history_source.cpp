#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/sync/sync_source.h"

namespace pelora::tool_runtime::sync {

Result<int64_t> HistorySyncSource::Bootstrap() { return store_.EnqueueAllHistoryForBootstrap(); }

Result<std::vector<PendingChange>> HistorySyncSource::Pending() {
  auto lines = TRY(store_.PendingOutbox());
  std::vector<PendingChange> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back({l.id, std::move(l.local_id), std::move(l.op), l.rev, std::move(l.updated_at)});
  return out;
}

Result<std::vector<Record>> HistorySyncSource::Records(const std::vector<PendingChange>& latest) {
  std::vector<std::string> ids;
  for (const auto& c : latest) {
    if (c.op != "delete") ids.push_back(c.local_id);
  }
  auto rows = TRY(store_.RowsBySyncId(ids));
  std::vector<Record> out;
  out.reserve(latest.size());
  for (const auto& c : latest) {
    Record r;
    r.local_id = c.local_id;
    r.op = c.op;
    r.rev = c.rev;
    r.updated_at = c.updated_at;
    if (c.op != "delete") {
      auto it = rows.find(c.local_id);
      if (it == rows.end()) continue;
      const HistorySyncRow& row = it->second;
      nlohmann::json meta = nlohmann::json::object();
      for (const auto& [k, v] : row.meta) meta[k] = v;
      meta["kind"] = row.kind;
      meta["pinned"] = row.pinned ? "true" : "false";
      if (row.kind == "image") meta["path"] = row.content;
      r.meta = json::Dump(meta);
      r.content = row.content;
      r.created_at = row.created_at;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void HistorySyncSource::ApplyServerRevs(const std::map<std::string, int64_t>& revs) { store_.ApplyServerRevs(revs); }

Status HistorySyncSource::RemoveOutboxEntries(const std::vector<int64_t>& ids) { return store_.RemoveOutboxEntries(ids); }

Status HistorySyncSource::SetAside(const std::set<std::string>& local_ids) { return store_.SetAside(local_ids); }

std::string HistorySyncSource::PullCursor() { return store_.PullCursor(); }

Result<int64_t> HistorySyncSource::ApplyRemote(const std::vector<PullRecord>& records, const std::string& next_cursor) {
  std::vector<HistoryPulledRecord> recs;
  recs.reserve(records.size());
  for (const auto& r : records) {
    recs.push_back({r.local_id, r.content, r.meta, r.rev, r.deleted, r.created_at, r.updated_at});
  }
  auto counts = TRY(store_.ApplyRemote(recs, next_cursor));
  return counts.applied + counts.deleted;
}

}  // namespace pelora::tool_runtime::sync
