// The stored record of one indexed file or folder: the value of the file's key-value entry, kept as
// JSON. Also the records of index requests, results and the index state shown in the front end.
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::foundation {

struct FileIndexRecord {
  std::string Path;       // full path as found on disk
  std::string Name;       // base name
  std::string LowerPath;  // Path in lower case
  std::string LowerName;  // Name in lower case
  int64_t Size = 0;          // bytes
  int64_t ModifiedTime = 0;  // last write, ms since the Unix epoch
  int64_t CreatedTime = 0;   // creation, ms
  std::string FileType;      // kind of entry; "directory" marks a folder
  std::string Extension;     // lower-case, with its dot
  uint32_t Attributes = 0;   // Windows file attribute bits
  std::string Drive;         // "C:" form, upper case
  std::string VolumeSerial;  // 8 upper-case hex digits
  int64_t IndexedAt = 0;     // when the record was written, ms
  bool Deleted = false;      // the record is a tombstone (omitted when false)
  int64_t DeletedAt = 0;     // when the file was seen deleted, ms (omitted when 0)
  bool FTSIndexed = false;   // full-text row and search keys written (omitted when false)
  bool LanceDBIndexed = false;  // informational flag of the semantic index (omitted when false)
  int64_t IndexVersion = 0;     // omitted when 0
  std::string ExtractStatus;    // last reported state of text extraction (omitted when empty)

  bool operator==(const FileIndexRecord&) const = default;
};

// True when the record is a tombstone; false for an absent record (nullptr / nullopt).
bool IsDeleted(const FileIndexRecord* r);
bool IsDeleted(const std::optional<FileIndexRecord>& r);

// The record as a JSON value, keys in field order, empty optional keys left out.
nlohmann::ordered_json ToJson(const FileIndexRecord& r);
// Reads a record from a JSON value (missing keys and null read as zero, unknown keys ignored).
// Fails when `j` is not an object or null, or a member has the wrong type.
Status FromJson(const nlohmann::json& j, FileIndexRecord* out);

// The stored bytes of a record: exactly json::Dump(ToJson(r)), written without building a value
// (this is the hot path of every index write).
std::string MarshalFileIndexRecord(const FileIndexRecord& r);
// The same bytes appended to `out`, for writers that gather many records in one buffer.
void AppendFileIndexRecord(std::string& out, const FileIndexRecord& r);
// Reads stored bytes: the same result, and the same errors, as json::Parse followed by FromJson,
// without building a value first (this is the hot path of every full scan).
Result<FileIndexRecord> UnmarshalFileIndexRecord(std::string_view data);

namespace detail {
// The decoder behind UnmarshalFileIndexRecord for the common shape: true when it read `data` (and
// then agrees with the general path), false when it left the input to the general path. For tests.
bool FastDecodeFileIndexRecord(std::string_view data, FileIndexRecord* out);
}  // namespace detail

// A request to index.
struct IndexRequest {
  std::string Scope;
  std::string Path;
  std::string Strategy;
  int64_t Timeout = 0;  // omitted when 0

  bool operator==(const IndexRequest&) const = default;
};

// The outcome of an index run.
struct IndexResult {
  bool Success = false;
  int64_t IndexedFiles = 0;
  int64_t IndexedDrives = 0;
  std::optional<std::vector<std::string>> FailedDrives;  // nullopt written as null
  int64_t Duration = 0;
  std::string ErrorMessage;  // omitted when empty

  bool operator==(const IndexResult&) const = default;
};

// The index state shown in the front end; every key is always written.
struct IndexStatus {
  bool IsBuilt = false;
  int64_t TotalFiles = 0;
  int64_t SortedWordsCount = 0;
  int64_t FileIDToPathCount = 0;
  std::string RebuildStatus;
  std::string LastRebuildTime;
  int64_t Progress = 0;
  std::string CurrentFile;
  std::string ErrorMessage;
  int64_t Version = 0;
  int64_t MinCompatibleVersion = 0;
  // Written as RFC 3339 in local time with its offset and the fraction of the second when not zero;
  // nullopt (never rebuilt) is written as "0001-01-01T00:00:00Z".
  std::optional<WallTime> LastRebuild;
  std::string VectorStatus;
  int64_t VectorCount = 0;
  int64_t VectorTextCount = 0;
  int64_t VectorImageCount = 0;
  int64_t VectorMediaCount = 0;
  int64_t VectorTotal = 0;
  std::string VectorStatusError;
  std::string VectorPhase;
  int64_t VectorBatchNo = 0;
  int64_t VectorTotalBatches = 0;
  int64_t VectorRemainingFiles = 0;
  double VectorSpeedPerMin = 0;
  int64_t VectorEtaSeconds = 0;
  int64_t VectorStartedAtMs = 0;
  int64_t PushedSites = 0;  // navigation sites pushed by plugins

  bool operator==(const IndexStatus&) const = default;
};

nlohmann::ordered_json ToJson(const IndexRequest& r);
Status FromJson(const nlohmann::json& j, IndexRequest* out);
nlohmann::ordered_json ToJson(const IndexResult& r);
Status FromJson(const nlohmann::json& j, IndexResult* out);
nlohmann::ordered_json ToJson(const IndexStatus& r);
// "last_rebuild" must be RFC 3339 text (or missing / null); "0001-01-01T00:00:00Z" reads as nullopt.
Status FromJson(const nlohmann::json& j, IndexStatus* out);

// The "last_rebuild" text form of a point in time (see IndexStatus::LastRebuild), and its reading.
std::string FormatRebuildTime(const std::optional<WallTime>& t);
Result<std::optional<WallTime>> ParseRebuildTime(std::string_view text);

}  // namespace pelora::foundation
