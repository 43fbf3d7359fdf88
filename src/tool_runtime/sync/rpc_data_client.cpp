/*
 * Converts between the sync driver's record types and the wire types of the parent RPC client, for
 * push, pull and ack. Each call obtains a client through get() first and returns its failure
 * before anything is converted or sent. Replies are local values and are moved out field by field,
 * while the driver's records are copied because it still reads them after the push.
 */
#include "tool_runtime/sync/rpc_data_client.h"

#include "plugin_services/rpc/parent_rpc_client.h"

namespace pelora::tool_runtime::sync {

namespace ps = plugin_services;

Result<std::shared_ptr<ps::ParentRPCClient>> RPCPluginDataClient::get() const {
  // An unset function gives null as well, since calling an empty std::function would throw; both
  // cases end in the same failure, so a successful result always holds a client.
  auto c = client_ ? client_() : nullptr;
  if (!c) return Fail("no parent rpc client");
  return c;
}

Result<PushResult> RPCPluginDataClient::PushPluginData(const std::string& plugin_id, const std::string& entity,
                                                       const std::string& idempotency_key,
                                                       const std::vector<Record>& records) {
  // The shared pointer in c keeps this client alive for the whole call, even if the provider dials
  // a replacement meanwhile.
  auto c = TRY(get());
  std::vector<ps::Record> wire;
  wire.reserve(records.size());
  for (const auto& r : records) {
    wire.push_back({.LocalID = r.local_id,
                    .Op = r.op,
                    .Title = r.title,
                    .Body = r.body,
                    .Content = r.content,
                    .Tags = r.tags,
                    .Meta = r.meta,
                    .Rev = r.rev,
                    .CreatedAt = r.created_at,
                    .UpdatedAt = r.updated_at});
  }
  auto reply = TRY(c->PushPluginData(plugin_id, entity, idempotency_key, wire));
  PushResult out;
  out.applied = reply.Applied;
  out.skipped = reply.Skipped;
  out.conflicts = reply.Conflicts;
  out.server_rev = std::move(reply.ServerRev);
  for (auto& d : reply.ConflictDetail) {
    out.conflict_detail.push_back({std::move(d.LocalID), d.ClientRev, d.ServerRev, std::move(d.Reason)});
  }
  out.message = std::move(reply.Message);
  return out;
}

Result<PullResult> RPCPluginDataClient::PullPluginData(const std::string& plugin_id, const std::string& entity,
                                                       const std::string& cursor, int limit) {
  auto c = TRY(get());
  auto reply = TRY(c->PullPluginData(plugin_id, entity, cursor, limit));
  PullResult out;
  out.records.reserve(reply.Records.size());
  for (auto& r : reply.Records) {
    // A deletion is pushed as an Op value but comes back from a pull as the deleted flag, so the
    // two record types are not interchangeable.
    out.records.push_back({.local_id = std::move(r.LocalID),
                           .title = std::move(r.Title),
                           .body = std::move(r.Body),
                           .content = std::move(r.Content),
                           .tags = std::move(r.Tags),
                           .meta = std::move(r.Meta),
                           .rev = r.Rev,
                           .deleted = r.Deleted,
                           .created_at = std::move(r.CreatedAt),
                           .updated_at = std::move(r.UpdatedAt)});
  }
  out.next_cursor = std::move(reply.NextCursor);
  out.has_more = reply.HasMore;
  out.message = std::move(reply.Message);
  return out;
}

Result<int64_t> RPCPluginDataClient::AckPluginData(const std::string& plugin_id, const std::string& entity,
                                                   const std::vector<std::string>& keys, const std::string& before) {
  auto c = TRY(get());
  // The count and any failure of the RPC reach the caller as they are.
  return c->AckPluginData(plugin_id, entity, keys, before);
}

}  // namespace pelora::tool_runtime::sync
