// The file record repository: one FileIndexRecord per indexed file or folder in the key-value store,
// under "file:" + drive + ":" + path (drive "C:" when the path's second byte is ":", else empty).
//
// A deleted file keeps its record as a tombstone (deleted, deleted_at) until Delete or DeleteAll
// removes it; bulk inserts never overwrite a tombstone, and walks, GetMany and the searches above
// skip tombstones. Single writes sync to disk; bulk writes go through unsynced batches.
//
// Errors it wraps carry code 4 (CodeDatabaseError) with the text "<context>: <cause>", the cause
// reachable through the chain; errors passed on unchanged say so below. A closed store answers
// "database: closed".
//
// Safe for concurrent use; it takes no lock of its own, so a read followed by a write (MarkDeleted,
// BatchInsert) is not atomic against other writers of the same key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "storage/database/db.h"

namespace pelora::storage {

// The key prefix and range of the file record family: from "file:" (included) to "file:" and the
// byte 0xFF (excluded).
inline constexpr std::string_view kFileKeyPrefix = "file:";
std::string FileKeyUpperBound();
// Iterator options for a walk over the whole family (its blocks are not kept in the block cache).
storage::IterOptions FileFamilyWalk();

// The drive of a path: its first two characters upper-cased when its second byte is ":", else "".
std::string DriveOfPath(std::string_view path);
// The key of the record of `path`, its drive derived from the path.
std::string FileKeyForPath(std::string_view path);
// The key a record is written under, from its own Drive and Path fields.
std::string FileKeyForRecord(const foundation::FileIndexRecord& r);

// Decodes a stored record read under `key`. A name whose bytes are not UTF-8 (legal on Linux) is
// stored as text with U+FFFD in its place; the key keeps the real bytes, and the record's Path and
// Name take them back from it, so that every disk access finds the file. Errors: the decoder's.
Result<foundation::FileIndexRecord> DecodeFileRecord(std::string_view key, std::string_view value);

// While BatchInsert commits on this thread, the record the `i`-th write of that commit was made
// from, for a listener the commit tells on the same thread: given only when `key` and `value` are
// exactly that write's and decoding them (DecodeFileRecord) gives that record back, so that the
// listener need not decode what was just encoded. nullptr otherwise (the listener decodes).
const foundation::FileIndexRecord* CommittingRecord(size_t i, std::string_view key, std::string_view value);

// What the store's file table works out for one record before its lock (file_table.h).
struct RowAhead;
// While a prepared BatchInsert commits on this thread, what its preparation worked out for the
// table's row of the `i`-th write, or nullptr; only for a write whose record CommittingRecord lends.
const RowAhead* CommittingAhead(size_t i);

// A batch for BatchInsert made ready on the thread that built its records, so that the thread that
// stores it only writes: the keys and values encoded, and what the store's file table needs of each
// record before its lock. Good for one BatchInsert of the very records it was made from, unchanged.
class PreparedInsert {
 public:
  PreparedInsert();
  ~PreparedInsert();
  PreparedInsert(PreparedInsert&&) noexcept;
  PreparedInsert& operator=(PreparedInsert&&) noexcept;

 private:
  friend class IndexRepo;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The stored modification time of one record directly inside a folder (see ModifiedTimesInFolder).
struct FolderRecordTime {
  std::string name;           // the key's bytes after the folder: the real bytes of the file's name
  int64_t modified_time = 0;
  int64_t size = 0;
  bool deleted = false;       // a tombstone
  bool decoded = true;        // false: the stored value does not decode, so Get of its path fails
};

// Live records by path, keyed by each path exactly as it was asked for.
using RecordMap = std::unordered_map<std::string, foundation::FileIndexRecord>;

class IndexRepo {
 public:
  // `clock` stamps deleted_at; it must outlive the repository.
  explicit IndexRepo(std::shared_ptr<storage::DB> db, Clock& clock = RealClock());

  // The stored record of `path` (a tombstone too); nullopt when there is none.
  // Errors: "get file index: ..." (store), "unmarshal file index: ..." (undecodable value).
  Result<std::optional<foundation::FileIndexRecord>> Get(std::string_view path);

  // Writes the record under its Drive and Path, synced, replacing whatever was there (a tombstone
  // too). Errors: "set file index: ...".
  Status Set(const foundation::FileIndexRecord& r);
  // The same as Set.
  Status Update(const foundation::FileIndexRecord& r);

  // Deletes the record of `path`, synced; a missing record is no error. Errors: "delete file index: ...".
  Status Delete(std::string_view path);

  // The live records of `paths`, read 8 at a time. Missing paths, tombstones, undecodable values and
  // failed reads are left out. Never fails.
  RecordMap GetMany(const std::vector<std::string>& paths);

  // Turns the live record of `path` into a tombstone stamped now, synced. No record or already a
  // tombstone: nothing is written and no error. Errors: Get's and Set's.
  Status MarkDeleted(std::string_view path);

  // Sets fts_indexed on the live records of `paths` in one unsynced batch; missing paths and
  // tombstones are passed over. Errors: "create batch: ...", "batch set file index: ...",
  // "batch commit: ...".
  Status BatchMarkFTSIndexed(const std::vector<std::string>& paths);

  // Writes `records` in one unsynced batch, skipping every record whose key holds a tombstone; a
  // later record with the same key wins. Only the keys that the store cannot rule out are read: the
  // first repository over a store has it keep track of the keys that may hold a tombstone. On failure nothing of the call is written.
  // Errors: "create batch: ...", "batch set file index: ...", "batch commit: ...". With `stored`,
  // once the batch is committed (*stored)[i] is 1 when records[i] was written, 0 when a tombstone
  // kept it out.
  // With `unlogged` the batch skips the store's log: readers see it at once, but a crash before
  // the next Flush() loses it, so only a run that a crash leaves to be walked again may ask for it.
  // With `ahead` (Prepare of these records, as they still are) the keys, values and the table's
  // work are taken from it; it is used up. Results are the same with and without it.
  Status BatchInsert(const std::vector<foundation::FileIndexRecord>& records, std::vector<uint8_t>* stored = nullptr,
                     bool unlogged = false, PreparedInsert* ahead = nullptr);
  // Makes `records` ready for BatchInsert (see PreparedInsert). Never fails.
  PreparedInsert Prepare(const std::vector<foundation::FileIndexRecord>& records);
  // Writes every record committed so far (logged or not) to the store's files, so that a crash
  // keeps them. Errors: "flush file index: ...".
  Status Flush();

  // Whether a record (live or tombstone) is stored for `path`; Get's errors.
  Result<bool> Exists(std::string_view path);

  // Whether any key of the family exists, tombstones included. Store errors unchanged.
  Result<bool> HasAnyData();

  // Removes every key of the family and no other, in unsynced batches of 5000 deletions. Batches
  // committed before a failure stay committed. Errors: "create batch: ...", "create iterator for
  // delete all: ...", "batch delete key: ...", "batch commit during delete all: ...", "recreate batch
  // during delete all: ...", "iterator error during delete all: ...", "final batch commit during
  // delete all: ...".
  Status DeleteAll();

  using RecordFn = std::function<Status(const foundation::FileIndexRecord&)>;
  // Calls `fn` with every live record in key order (undecodable values are passed over). An error of
  // `fn` ends the walk and is the answer, unchanged; so is the iterator's own error at the end.
  // Errors: "create iterator: ...".
  Status IterateAll(const RecordFn& fn);
  // The same walk over the tombstones only.
  Status IterateTombstones(const RecordFn& fn);

  // The records, tombstones included, whose path is `folder` followed by one name holding no `sep`,
  // in ascending byte order of the name: what Get would answer for each of those paths, read in one
  // ordered range that jumps over the sub-folders' records. `folder` ends with `sep` and is at least
  // 2 bytes long, so every such path has the folder's drive (a shorter one answers an empty list).
  // With `subfolders`, it also receives, in key order (name and separator), the names of the sub-folders that
  // hold any record below them (live or tombstone), whether or not the sub-folder has a record of
  // its own. Errors: "create iterator: ..."; the iterator's own error unchanged.
  Result<std::vector<FolderRecordTime>> ModifiedTimesInFolder(std::string_view folder, char sep,
                                                              std::vector<std::string>* subfolders = nullptr);

  // The paths of the folder records (file_type "directory", tombstones included) whose path begins
  // with `prefix` byte for byte, in key order. Errors: "create iterator: ..."; the iterator's own
  // error unchanged.
  Result<std::vector<std::string>> GetDirectoriesByPrefix(std::string_view prefix);

 private:
  Status walk(const RecordFn& fn, bool tombstones);

  std::shared_ptr<storage::DB> db_;
  Clock& clock_;
};

}  // namespace pelora::storage
