// The heat counter repository: one record of learned popularity ("heat") per file, stored in the
// key-value store under "heat:c:" and a canonical key computed from the file's path. The path
// variants under which one file is shown or opened (case, slash direction, redundant separators,
// the long-path prefix) share one record, which remembers the variants themselves.
//
// The repository offers the key rule, the split of a path into volume and rest, one read, a full
// scan and one write that stores and deletes many records in a single batch synced to disk. Its
// only user is the heat service, which holds every record in memory and writes back through here.
//
// Path rules take a PathStyle. Windows style is the rule of the stored records of Windows machines:
// the long-path prefix is dropped, "/" becomes "\", the path is cleaned by Windows rules and
// lower-cased before hashing. Posix style (this machine) cleans by Posix rules and keeps the case,
// because two names that differ only in case are two different files here.
//
// Safe for concurrent use: no state of its own; every operation goes to the store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/paths.h"
#include "storage/database/db.h"

namespace pelora::storage {

// Every key of the store that begins with this belongs to the heat repository.
inline constexpr std::string_view kHeatKeyPrefix = "heat:c:";
// Path variants a record remembers.
inline constexpr size_t kMaxHeatVariants = 8;
// Room the list of a full scan starts with.
inline constexpr size_t kHeatScanCapacity = 4096;

// One stored record. In its JSON form every field but Key is left out when empty, zero or false.
struct HeatEntry {
  std::string Key;                  // the canonical key; never stored, filled from the store key on reads
  std::vector<std::string> Paths;   // "ps": variants, byte for byte, in the order first seen; at most 8
  std::string Drive;                // "d": volume of the first variant, upper-cased, one trailing ":" removed
  std::string VolumeSerial;         // "v": serial of the file's volume; "" when never reported
  std::string RelPath;              // "rp": the first variant without its volume name
  std::vector<int64_t> Times;       // "k": event times, Unix ms, oldest first
  std::vector<float> Weights;       // "w": the weight of each event, position by position with Times
  double Score = 0;                 // "s": the score computed at the last event
  int64_t UpdatedAt = 0;            // "u": time of the last event, Unix ms
  bool Offline = false;             // "off": the volume was not mounted at the last remap

  bool operator==(const HeatEntry&) const = default;
};

// The canonical key of a path: 32 lower-case hex digits (the first 16 bytes of the SHA-256 of the
// cleaned path, lower-cased in Windows style), or "" when the path cleans to nothing or "." (such
// a path has no record; callers skip it). White space around the path never counts.
std::string CanonicalKey(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// The 16 bytes behind a canonical key, for callers that index many records in memory.
using HeatDigest = std::array<uint8_t, 16>;
// The bytes of CanonicalKey(path, style); false when the path has no key.
bool CanonicalDigest(std::string_view path, HeatDigest& out, paths::PathStyle style = paths::NativeStyle());
// The key of the bytes: 32 lower-case hex digits.
std::string DigestHex(const HeatDigest& d);
// The bytes of a key of 32 lower-case hex digits; false for any other text.
bool ParseDigestHex(std::string_view key, HeatDigest& out);

// The store key of a canonical key: "heat:c:" + key.
std::string BuildFileHeatKey(std::string_view key);

// The volume of a path and the rest after it. Windows style: the volume name (a drive letter and
// colon, or the server and share of a network path) upper-cased with one trailing ":" removed, and
// the path after the volume name ("c:\x\y" gives "C" and "\x\y"). Without a volume name (always in
// Posix style): "" and the whole path.
std::pair<std::string, std::string> SplitVolumePath(std::string_view path,
                                                    paths::PathStyle style = paths::NativeStyle());

// What AppendHeatVariant did: `added` when the variant joined the list; `full` when it was refused
// because the list already holds 8. A variant already present (byte for byte) is neither.
struct VariantAppend {
  bool added = false;
  bool full = false;
};
VariantAppend AppendHeatVariant(std::vector<std::string>& paths, std::string_view variant);

// The JSON form of a record (Key left out). Fails with "json: <v> is not a number JSON can hold" when a number
// is not finite, which JSON cannot hold.
Result<std::string> MarshalHeatEntry(const HeatEntry& e);
// A record from its JSON form (Key left empty). Unknown members are ignored, missing ones and null
// read as zero; a text that is not a JSON object (or null), or a member of the wrong type, fails.
Result<HeatEntry> UnmarshalHeatEntry(std::string_view text);

// What ScanAll answers: the records read, and the error that ended or spoilt the scan, if any. The
// records read before an error are kept.
struct HeatScan {
  std::vector<HeatEntry> entries;
  std::optional<Error> error;
};

class HeatRepo {
 public:
  // A repository over the store handle. Errors: "NewHeatRepo: db is nil" without a handle.
  static Result<std::shared_ptr<HeatRepo>> NewHeatRepo(std::shared_ptr<storage::DB> db);

  // The record under "heat:c:" + key, with Key set to `key`; nullopt when no such record is stored.
  // A value that is not a valid record fails with code 4, "unmarshal heat entry <key>: <cause>";
  // any other store failure is answered unchanged.
  Result<std::optional<HeatEntry>> Get(std::string_view key);

  // Every stored record in key order, each with Key set from its store key. A value that does not
  // decode is skipped silently. When the iterator cannot be opened: no records and that error; an
  // error of the iterator met on the way: the records read so far and that error.
  HeatScan ScanAll();

  // Stores `entries` (those with an empty Key are skipped) and then deletes the non-empty keys of
  // `deletes`, in one batch committed with a sync to disk, so a key both set and deleted ends
  // deleted. Nothing at all to do: Ok without touching the store. Errors (nothing is written):
  // code 4 "marshal heat entry <key>: <cause>", or the store's error unchanged.
  Status Apply(const std::vector<HeatEntry>& entries, const std::vector<std::string>& deletes);

 private:
  explicit HeatRepo(std::shared_ptr<storage::DB> db);
  std::shared_ptr<storage::DB> db_;
};

}  // namespace pelora::storage
