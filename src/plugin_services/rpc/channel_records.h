// The request and reply records of the plugin data channel ("data.Push", "data.Pull", "data.Ack") and
// of the methods reserved to the navigation plugin "nav" and the semantic plugin "vector", shared by
// the server and the plugin-side client.
//
// As for every plugin RPC record, top-level keys are the field names ("Token", "PluginID",
// "NextCursor") and nested records use snake_case keys; keys are read without regard to letter case,
// unknown keys are ignored and null reads as empty.
//
// Plugin data records travel as raw bytes where it matters: a pushed record's "meta" is kept as the
// exact bytes the plugin sent (any JSON value, spacing and key order included) and a pulled record's
// stored meta is written back the same way. A record whose meta is not JSON is refused later by the
// data service, not here.
//
// Plain values; the coders are pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/event/events.h"
#include "foundation/model/chunk.h"
#include "foundation/model/search.h"
#include "runtime/error.h"
#include "plugin_services/data/models.h"

namespace pelora::plugin_services {

// ---- data channel ----

struct PushPluginDataArgs {
  std::string Token;
  std::string PluginID;
  std::string Entity;
  std::string IdempotencyKey;
  std::vector<Record> Records;
};
struct PushPluginDataReply {
  int64_t Applied = 0;
  int64_t Skipped = 0;
  int64_t Conflicts = 0;
  std::map<std::string, int64_t> ServerRev;
  std::vector<plugin_services::ConflictDetail> ConflictDetail;
  std::string Message;
};
struct PullPluginDataArgs {
  std::string Token;
  std::string PluginID;
  std::string Entity;
  std::string Cursor;
  int64_t Limit = 0;
  std::vector<std::string> LocalIDs;
};
struct PullPluginDataReply {
  std::vector<PullRecord> Records;
  std::string NextCursor;
  bool HasMore = false;
  std::string Message;
};
struct AckPluginDataArgs {
  std::string Token;
  std::string PluginID;
  std::string Entity;
  std::vector<std::string> IdempotencyKeys;
  std::string Before;
};
struct AckPluginDataReply {
  int64_t Removed = 0;
  std::string Message;
};

// One pushed record from its JSON object: "local_id", "op", "title", "body", "content", "tags",
// "meta" (raw bytes; null or absent reads as ""), "rev", "created_at", "updated_at". Errors name
// the record and the key of the wrong type.
Result<Record> DecodePushedRecord(std::string_view raw);
// The JSON object of a pushed record, empty fields left out (except "local_id" and "op"), meta
// written as its bytes.
std::string EncodePushedRecord(const Record& r);
// A pulled record from its JSON object, meta kept as raw bytes.
Result<PullRecord> DecodePullRecord(std::string_view raw);

std::string EncodeDataRecord(const PushPluginDataArgs& v);
std::string EncodeDataRecord(const PushPluginDataReply& v);
std::string EncodeDataRecord(const PullPluginDataArgs& v);
std::string EncodeDataRecord(const AckPluginDataArgs& v);
std::string EncodeDataRecord(const AckPluginDataReply& v);
// The reply of a pull, from the data service's answer (records written as the store holds them).
std::string EncodePullReply(const PullResult& r, std::string_view message);

Result<PushPluginDataArgs> DecodePushPluginDataArgs(std::string_view raw);
Result<PushPluginDataReply> DecodePushPluginDataReply(std::string_view raw);
Result<PullPluginDataArgs> DecodePullPluginDataArgs(std::string_view raw);
Result<PullPluginDataReply> DecodePullPluginDataReply(std::string_view raw);
Result<AckPluginDataArgs> DecodeAckPluginDataArgs(std::string_view raw);
Result<AckPluginDataReply> DecodeAckPluginDataReply(std::string_view raw);

// ---- navigation and semantic plugins ----

struct PushNavSitesArgs {
  std::string Token;
  std::string Plugin;
  std::string Scope;
  int64_t CategoryID = 0;
  std::vector<foundation::NavSiteGroup> Groups;
};
struct PushNavSitesReply {
  int64_t Accepted = 0;
  int64_t Total = 0;
  std::string Message;
};
struct SyncPluginSearchItemsArgs {
  std::string Token;
  std::string Plugin;
  std::vector<foundation::SearchItem> Items;
};
struct SyncPluginSearchItemsReply {
  int64_t Accepted = 0;
  std::string Message;
};
struct RemovePluginSearchItemsArgs {
  std::string Token;
  std::string Plugin;
};
struct MessageReply {
  std::string Message;
};
using RemovePluginSearchItemsReply = MessageReply;
using PushIndexProgressReply = MessageReply;
struct PushIndexProgressArgs {
  std::string Token;
  std::string Plugin;
  foundation::IndexProgressEvent Event;
};
struct ExportIndexSnapshotArgs {
  std::string Token;
  std::string Plugin;
  std::string DestPath;
};
struct ExportIndexSnapshotReply {
  bool OK = false;
  std::string Message;
  int64_t FTSRows = 0;
  int64_t ChunkRows = 0;
  std::string AppVersion;
};

std::string EncodeChannelRecord(const PushNavSitesArgs& v);
std::string EncodeChannelRecord(const PushNavSitesReply& v);
std::string EncodeChannelRecord(const SyncPluginSearchItemsArgs& v);
std::string EncodeChannelRecord(const SyncPluginSearchItemsReply& v);
std::string EncodeChannelRecord(const RemovePluginSearchItemsArgs& v);
std::string EncodeChannelRecord(const MessageReply& v);
std::string EncodeChannelRecord(const PushIndexProgressArgs& v);
std::string EncodeChannelRecord(const ExportIndexSnapshotArgs& v);
std::string EncodeChannelRecord(const ExportIndexSnapshotReply& v);

Result<PushNavSitesArgs> DecodePushNavSitesArgs(std::string_view raw);
Result<PushNavSitesReply> DecodePushNavSitesReply(std::string_view raw);
Result<SyncPluginSearchItemsArgs> DecodeSyncPluginSearchItemsArgs(std::string_view raw);
Result<SyncPluginSearchItemsReply> DecodeSyncPluginSearchItemsReply(std::string_view raw);
Result<RemovePluginSearchItemsArgs> DecodeRemovePluginSearchItemsArgs(std::string_view raw);
Result<MessageReply> DecodeMessageReply(std::string_view raw);
Result<PushIndexProgressArgs> DecodePushIndexProgressArgs(std::string_view raw);
Result<ExportIndexSnapshotArgs> DecodeExportIndexSnapshotArgs(std::string_view raw);
Result<ExportIndexSnapshotReply> DecodeExportIndexSnapshotReply(std::string_view raw);

}  // namespace pelora::plugin_services
