// The vocabulary of the plugin data store: the five entities and their tables and scope names, the
// data scopes a plugin declares, the identifiers, the records that travel in and out, and the
// normalisation of an incoming batch before anything is written.
//
// Pure; safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::plugin_services {

// The limits of records (normalisation) and of the store; each is the documented value.
inline constexpr size_t kMaxLocalIDRunes = 128;
inline constexpr size_t kMaxTitleRunes = 2048;
inline constexpr size_t kMaxBodyRunes = 2048;
inline constexpr size_t kMaxContentBytes = 8388608;
inline constexpr size_t kMaxTagsRunes = 1024;
inline constexpr size_t kMaxMetaBytes = 65536;

// The table and scope name of an entity (trimmed first); "" for a name outside the five.
std::string TableForEntity(std::string_view entity);
std::string ScopeForEntity(std::string_view entity);

// Whether the declared scopes grant writing / reading of the entity ("notes", "notes:rw", " Notes : W ",
// "links" covering link categories); false for an unknown entity or an empty list.
bool HasWriteScope(const std::vector<std::string>& scopes, std::string_view entity);
bool HasReadScope(const std::vector<std::string>& scopes, std::string_view entity);

// Identifier rules (on already trimmed text).
bool ValidPluginID(std::string_view id);          // 1..64 of [a-z0-9_-]
bool ValidLocalID(std::string_view id);           // non-empty; letters, decimal digits, "-_.:@#" (no length cap)
bool ValidIdempotencyKey(std::string_view key);  // 1..128 characters; letters, decimal digits, "-_.:"

// One record of a push. JSON keys: "local_id", "op", "title", "body", "content", "tags", "meta" (raw
// JSON kept byte for byte), "rev", "created_at", "updated_at"; all but "local_id" and "op" left out
// when empty.
struct Record {
  std::string LocalID;
  std::string Op;
  std::string Title;
  std::string Body;
  std::string Content;
  std::string Tags;
  std::string Meta;
  int64_t Rev = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const Record&) const = default;
};

// One record of a pull answer; "local_id" and "rev" always written, the rest left out when empty.
struct PullRecord {
  std::string LocalID;
  std::string Title;
  std::string Body;
  std::string Content;
  std::string Tags;
  std::string Meta;
  int64_t Rev = 0;
  bool Deleted = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const PullRecord&) const = default;
};

struct ConflictDetail {
  std::string LocalID;
  int64_t ClientRev = 0;
  int64_t ServerRev = 0;
  std::string Reason;
  bool operator==(const ConflictDetail&) const = default;
};

// The answer of a push, and the JSON an idempotency receipt stores.
struct PushResult {
  int64_t Applied = 0;
  int64_t Skipped = 0;
  int64_t Conflicts = 0;
  std::map<std::string, int64_t> ServerRev;
  std::vector<ConflictDetail> ConflictDetails;
  bool operator==(const PushResult&) const = default;
};

struct PullResult {
  std::vector<PullRecord> Records;
  std::string NextCursor;
  bool HasMore = false;
};

struct AckResult {
  int64_t Removed = 0;
};

struct PushRequest {
  std::string PluginID;
  std::string Entity;
  std::string IdempotencyKey;
  std::vector<Record> Records;
};
struct PullRequest {
  std::string PluginID;
  std::string Entity;
  std::string Cursor;
  int64_t Limit = 0;
  std::vector<std::string> LocalIDs;
};
struct AckRequest {
  std::string PluginID;
  std::string Entity;
  std::vector<std::string> IdempotencyKeys;
  std::string Before;
};

// A record as JSON (meta parsed and written again: for logs and tests, not for the wire).
nlohmann::ordered_json ToJson(const Record& r);
nlohmann::ordered_json ToJson(const ConflictDetail& r);
Status FromJson(const nlohmann::json& j, ConflictDetail* out);
nlohmann::ordered_json ToJson(const PushResult& r);
Status FromJson(const nlohmann::json& j, PushResult* out);
// The JSON bytes of a pull answer, each record's meta written as the stored bytes.
std::string EncodePullResult(const PullResult& r);
nlohmann::ordered_json ToJson(const AckResult& r);

// Checks and rewrites the batch in place (trimmed ids and ops, "{}" for an empty meta, normalised
// times with the local time `now` as the fall-back of updated_at and updated_at as the fall-back of
// created_at). The first failure is a coded error 42905 whose text names the record; the caller then
// discards the batch.
Status NormalizeRecords(std::vector<Record>& records, WallTime now);

}  // namespace pelora::plugin_services
