// What the sync driver needs of the host's plugin data service: push, pull and acknowledge records
// of one entity. A tool process reaches it over its plugin RPC client (RPCPluginDataClient); the
// driver's own tests use an in-memory service of the tests' own.
//
// Over the plugin RPC only an error's text travels, so failures are recognised by their text:
// IsRateLimited for pushes refused by the host's rate limit, RefusedLocalId for a batch refused by
// validation because of one record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::tool_runtime::sync {

// One record of a push; empty fields are left out on the wire.
struct Record {
  std::string local_id;
  std::string op;  // "upsert" or "delete"
  std::string title;
  std::string body;
  std::string content;
  std::string tags;
  std::string meta;  // raw JSON text
  int64_t rev = 0;
  std::string created_at;
  std::string updated_at;
};

struct ConflictDetail {
  std::string local_id;
  int64_t local_rev = 0;
  int64_t server_rev = 0;
  std::string reason;
};

struct PushResult {
  int64_t applied = 0;
  int64_t skipped = 0;
  int64_t conflicts = 0;
  std::map<std::string, int64_t> server_rev;
  std::vector<ConflictDetail> conflict_detail;
  std::string message;
};

struct PullRecord {
  std::string local_id;
  std::string title;
  std::string body;
  std::string content;
  std::string tags;
  std::string meta;  // raw JSON text
  int64_t rev = 0;
  bool deleted = false;
  std::string created_at;
  std::string updated_at;
};

struct PullResult {
  std::vector<PullRecord> records;
  std::string next_cursor;
  bool has_more = false;
  std::string message;
};

// Safe for concurrent use is not required: one driver calls it from one thread at a time.
class PluginDataClient {
 public:
  virtual ~PluginDataClient() = default;
  // "data.Push": the records of one entity under an idempotency key; a key seen before answers the
  // first result again.
  virtual Result<PushResult> PushPluginData(const std::string& plugin_id, const std::string& entity,
                                            const std::string& idempotency_key, const std::vector<Record>& records) = 0;
  // "data.Pull": the next page after `cursor` ("" from the start), at most `limit` records.
  virtual Result<PullResult> PullPluginData(const std::string& plugin_id, const std::string& entity,
                                            const std::string& cursor, int limit) = 0;
  // "data.Ack": drops the receipts of these keys; answers how many went.
  virtual Result<int64_t> AckPluginData(const std::string& plugin_id, const std::string& entity,
                                        const std::vector<std::string>& keys, const std::string& before) = 0;
};

// True when a push was refused because the plugin pushes too often (coded 20703, or its text).
bool IsRateLimited(const Error& err);

// The local id a validation failure names ("... for local_id \"h-1\"", "invalid local_id \"x\""),
// or nullopt when the text names none.
std::optional<std::string> RefusedLocalId(const Error& err);

}  // namespace pelora::tool_runtime::sync
