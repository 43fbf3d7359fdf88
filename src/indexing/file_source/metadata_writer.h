// The metadata writer: the one place where live changes touch the file records. WriteFile reads a
// file's facts once and stores a fresh record (or a tombstone when the file is gone); DeleteFile turns
// the record into a tombstone. A tombstoned file's text chunks leave the chunk store too, so a deleted
// file's text stops being searchable. After a write or a delete the kernel's hooks run (full-text row,
// plugins).
//
// Only regular files are written: folders, links to nothing, devices and the like are skipped, as are
// empty files (the stored record, if any, stays) and files above 200 MiB.
//
// Safe for concurrent use: the writer keeps no state between calls; the stores serialise their own
// writes. Install the hooks before the first call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log/logger.h"
#include "foundation/model/file_index_record.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"
#include "indexing/file_source/change_event.h"
#include "storage/database/db.h"
#include "storage/fts/chunk_ports.h"
#include "storage/repository/generation.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"

namespace pelora::indexing {

// Files above this many bytes are not written (exactly this many are).
inline constexpr int64_t kMaxIndexedFileSize = 209'715'200;

// The record the writer stores for a file with these facts: Path as given, Name its last element in
// its own case, LowerPath/LowerName lower-cased, Size, ModifiedTime = CreatedTime = `mtime_ms`,
// FileType "file", Extension lower-case with its dot ("" without), Attributes 0, Drive the key drive
// of the path ("C:" form, or "" for paths without a drive letter), VolumeSerial as given, IndexedAt
// `now_ms`; the flags and the tombstone fields empty.
foundation::FileIndexRecord BuildFileRecord(std::string_view path, int64_t size, int64_t mtime_ms, int64_t now_ms,
                                       std::string volume_serial, paths::PathStyle style = paths::NativeStyle());

// What the writer needs of the file records beyond single reads and writes. Safe for concurrent use.
class RecordBatchStore {
 public:
  virtual ~RecordBatchStore() = default;
  // Stores the records in one synced write, each replacing whatever is stored under its key (a
  // tombstone too), all or nothing. Empty list: Ok, nothing written. Errors: the store's, with the
  // step that failed.
  virtual Status SetMany(const std::vector<foundation::FileIndexRecord>& records) = 0;
  // The live records whose path begins with `prefix` byte for byte, in key order (undecodable values
  // are passed over). Errors: the store's.
  virtual Result<std::vector<foundation::FileIndexRecord>> LiveRecordsWithPrefix(std::string_view prefix) = 0;
};

// A RecordBatchStore over the key-value store, with the file record repository's keys and encoding.
// Errors: "create batch: ...", "batch set file index: ...", "batch commit: ...", "create iterator:
// ...", "iterate file index: ...".
std::shared_ptr<RecordBatchStore> NewRecordBatchStore(std::shared_ptr<storage::DB> db);

// The 8-hex-digit serial of the volume holding a path, or "".
using VolumeSerialFn = std::function<std::string(std::string_view path)>;
using PathHook = std::function<Status(const std::string& path)>;
using CacheInvalidateHook = std::function<void(const std::string& path)>;

struct MetadataWriterOptions {
  // Empty: foundation::GetVolumeSerial (the serial of the local file system holding the path).
  VolumeSerialFn volume_serial;
  paths::PathStyle style = paths::NativeStyle();
  // Where WriteBatch stores a batch in one write, and where the records below a deleted folder are
  // found. Empty: WriteBatch goes path by path (one synced store write per file), and a deleted
  // folder tombstones only what its own path holds.
  std::shared_ptr<RecordBatchStore> batch_store;
};

class MetadataWriter final : public FileChangeWriter {
 public:
  // `store` is required. `file_count` (the cached count of live records), `generation` and `chunks`
  // may be null. `logger` null means the process logger. `clock` stamps indexed_at; it must outlive
  // the writer.
  MetadataWriter(std::shared_ptr<storage::IndexRepo> store, std::shared_ptr<storage::SearchRepo> file_count,
                 std::shared_ptr<foundation::Logger> logger, std::shared_ptr<const storage::IndexGeneration> generation,
                 MetadataWriterOptions options = {}, Clock& clock = RealClock());

  // Runs after each stored record, with its path; its error is ignored.
  void SetAfterWriteHook(PathHook hook);
  // Runs after each DeleteFile, with the path; its error is ignored.
  void SetAfterDeleteHook(PathHook hook);
  // Runs after each stored record and each DeleteFile, with the path.
  void SetCacheInvalidateHook(CacheInvalidateHook hook);
  // The indexing generation that a write must still belong to when it stores its record.
  void SetGenerationGuard(std::shared_ptr<const storage::IndexGeneration> generation);
  // Where a tombstoned file's text chunks are removed (chunks are keyed by the file's path).
  void SetChunkStore(std::shared_ptr<storage::ChunkWriter> chunks);

  // Brings the record of `path` up to date. The file is gone: its record becomes a tombstone and its
  // chunks are removed, without hooks (Ok also when there was no record). Not a regular file, 0 bytes
  // or above kMaxIndexedFileSize, or an indexing run began since the call started: Ok, nothing
  // written. Otherwise the record is stored, then the file count is invalidated and the cache and
  // after-write hooks run. Errors: "stat <path>: <reason>" for a file that cannot be read (other than
  // missing), the store's errors (then no hook runs), "delete chunks of <path>: ...".
  Status WriteFile(const std::string& path) override;

  // Makes the record of `path` a tombstone (nothing when there is none or it is one already), removes
  // its chunks, invalidates the file count and runs the cache and after-delete hooks (also when there
  // was no record). A path without a record, or with a folder record, may be a folder that was
  // deleted or moved away (the files below a folder moved out of the watched tree send no change):
  // with a batch store, every live record below it is handled the same way, file by file. Errors: the
  // store's (then nothing else happens), "delete chunks of <path>: ..." (after the hooks ran).
  Status DeleteFile(const std::string& path) override;

  // Makes the record of `path` (if live) and, with a batch store, every live record below it
  // tombstones, each handled afterwards as DeleteFile handles its path. Without a batch store it is
  // DeleteFile. Errors: as DeleteFile's.
  Status DeleteTree(const std::string& path) override;

  // Applies the items as WriteFile and DeleteFile would, with every record and tombstone of the batch
  // stored in one synced write (when a batch store is set): the files' facts are read, the records
  // of gone and deleted files are read, and, unless an indexing run began since the call started
  // (then the new records are dropped, the tombstones are not), everything is stored at once. Then,
  // item by item in order, chunks are removed and the hooks run as for a single call. A failed store
  // write fails every item that needed it; items fail on their own for stat and read errors.
  std::vector<Status> WriteBatch(const std::vector<WriteItem>& items) override;

 private:
  struct Hooks {
    PathHook after_write;
    PathHook after_delete;
    CacheInvalidateHook invalidate;
    std::shared_ptr<const storage::IndexGeneration> generation;
    std::shared_ptr<storage::ChunkWriter> chunks;
  };
  struct Probe;
  Probe probe(const std::string& path) const;
  Hooks hooks() const;
  Status removeChunks(const Hooks& h, const std::string& path);
  // Tombstones the live records below the folder `path` (in synced slices) and answers their paths.
  Result<std::vector<std::string>> tombstoneBelow(const std::string& path);
  // DeleteFile, and with `tree` DeleteTree.
  Status deletePath(const std::string& path, bool tree);
  // Chunks and hooks of one deleted path; the first chunk error is kept in `err`.
  void afterDelete(const Hooks& h, const std::string& path, Status& err);

  const std::shared_ptr<storage::IndexRepo> store_;
  const std::shared_ptr<storage::SearchRepo> file_count_;
  const std::shared_ptr<foundation::Logger> logger_;
  const MetadataWriterOptions options_;
  Clock& clock_;

  mutable Mutex mu_;
  Hooks hooks_ GUARDED_BY(mu_);
};

}  // namespace pelora::indexing
