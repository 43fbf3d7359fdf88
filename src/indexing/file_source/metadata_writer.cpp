/*
 * Turns changed and deleted paths into file records in the store. A write reads a path's facts
 * with stat, then stores a new record, turns the old one into a tombstone, or leaves the store
 * alone; a delete always goes for a tombstone and may sweep the records below a folder. Each call
 * first copies the hooks under the lock and works from that copy. Store writes come first; chunk
 * removal, count invalidation and the hooks follow only once they succeed. The batch path repeats
 * the single-path logic but gathers its records for one shared write.
 */
#include "indexing/file_source/metadata_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/text.h"
#include "foundation/utils/drives.h"

namespace pelora::indexing {

namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // Relies on the GNU form of strerror_r, which returns the text and may leave buf unused; the
  // POSIX form returns an int and would not fit here.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// The last element of the path in its own case: trailing separators dropped, everything after the
// last separator kept.
std::string LastElement(std::string_view path, paths::PathStyle style) {
  // For "/a/b/" end drops from 5 to 4 and start stops at 3, giving "b". A path of separators only
  // gives an empty name.
  size_t end = path.size();
  while (end > 0 && paths::IsSeparator(path[end - 1], style)) --end;
  size_t start = end;
  while (start > 0 && !paths::IsSeparator(path[start - 1], style)) --start;
  return std::string(path.substr(start, end - start));
}

class DBRecordBatchStore final : public RecordBatchStore {
 public:
  explicit DBRecordBatchStore(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

  Status SetMany(const std::vector<foundation::FileIndexRecord>& records) override {
    if (records.empty()) return Ok();
    auto batch = db_->NewBatch();
    if (!batch) return Fail(Wrap(batch.error(), "create batch"));
    // Nothing reaches the database before Commit, so returning on a failed Set leaves none of the
    // records stored.
    for (const auto& r : records) {
      if (auto s = batch->Set(storage::FileKeyForRecord(r), foundation::MarshalFileIndexRecord(r)); !s) {
        return Fail(Wrap(s.error(), "batch set file index"));
      }
    }
    if (auto s = batch->Commit(true); !s) return Fail(Wrap(s.error(), "batch commit"));
    return Ok();
  }

  Result<std::vector<foundation::FileIndexRecord>> LiveRecordsWithPrefix(std::string_view prefix) override {
    const std::string lower = storage::FileKeyForPath(prefix);
    // The range runs from the prefix's key to that key plus byte 0xFF. UTF-8 text never contains
    // 0xFF, so keys that continue the prefix with such text sort below the upper bound.
    auto it = db_->NewIter({lower, lower + '\xff'});
    if (!it) return Fail(Wrap(it.error(), "create iterator"));
    std::vector<foundation::FileIndexRecord> out;
    for (bool ok = it->First(); ok; ok = it->Next()) {
      auto rec = storage::DecodeFileRecord(it->Key(), it->Value());
      if (rec && !rec->Deleted) out.push_back(std::move(*rec));
    }
    // First and Next answer false both at the end and on a failure; without this check a broken
    // read would pass for a complete, shorter list.
    if (auto s = it->Error(); !s) return Fail(Wrap(s.error(), "iterate file index"));
    return out;
  }

 private:
  std::shared_ptr<storage::DB> db_;
};

}  // namespace

std::shared_ptr<RecordBatchStore> NewRecordBatchStore(std::shared_ptr<storage::DB> db) {
  return std::make_shared<DBRecordBatchStore>(std::move(db));
}

foundation::FileIndexRecord BuildFileRecord(std::string_view path, int64_t size, int64_t mtime_ms, int64_t now_ms,
                                       std::string volume_serial, paths::PathStyle style) {
  foundation::FileIndexRecord r;
  r.Path = std::string(path);
  r.Name = LastElement(path, style);
  // The lower-cased copies derive from the fields just set: "/Docs/Report.PDF" keeps the name
  // "Report.PDF" and gets the lower name "report.pdf".
  r.LowerPath = text::ToLower(r.Path);
  r.LowerName = text::ToLower(r.Name);
  r.Size = size;
  r.ModifiedTime = mtime_ms;
  // The caller supplies only one file time, so the creation time repeats the modification time.
  r.CreatedTime = mtime_ms;
  r.FileType = "file";
  r.Extension = text::ToLower(paths::Ext(path));
  r.Attributes = 0;
  // The store keys a record by this drive, so it must be the key drive of the path.
  r.Drive = storage::DriveOfPath(path);
  r.VolumeSerial = std::move(volume_serial);
  r.IndexedAt = now_ms;
  return r;
}

MetadataWriter::MetadataWriter(std::shared_ptr<storage::IndexRepo> store,
                               std::shared_ptr<storage::SearchRepo> file_count,
                               std::shared_ptr<foundation::Logger> logger,
                               std::shared_ptr<const storage::IndexGeneration> generation,
                               MetadataWriterOptions options, Clock& clock)
    : store_(std::move(store)),
      file_count_(std::move(file_count)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(std::move(options)),
      clock_(clock) {
  hooks_.generation = std::move(generation);
}

void MetadataWriter::SetAfterWriteHook(PathHook hook) {
  MutexLock lk(mu_);
  hooks_.after_write = std::move(hook);
}

void MetadataWriter::SetAfterDeleteHook(PathHook hook) {
  MutexLock lk(mu_);
  hooks_.after_delete = std::move(hook);
}

void MetadataWriter::SetCacheInvalidateHook(CacheInvalidateHook hook) {
  MutexLock lk(mu_);
  hooks_.invalidate = std::move(hook);
}

void MetadataWriter::SetGenerationGuard(std::shared_ptr<const storage::IndexGeneration> generation) {
  MutexLock lk(mu_);
  hooks_.generation = std::move(generation);
}

void MetadataWriter::SetChunkStore(std::shared_ptr<storage::ChunkWriter> chunks) {
  MutexLock lk(mu_);
  hooks_.chunks = std::move(chunks);
}

// Returns a copy so that hooks run without mu_ held: a hook may call a setter without deadlock,
// and the copied shared pointers keep their targets alive for the whole call. A setter called
// meanwhile affects later calls only.
MetadataWriter::Hooks MetadataWriter::hooks() const {
  MutexLock lk(mu_);
  return hooks_;
}

Status MetadataWriter::removeChunks(const Hooks& h, const std::string& path) {
  // Without a chunk store, or for a blank path, there is nothing to remove and the result is Ok.
  if (!h.chunks || text::TrimSpace(path).empty()) return Ok();
  if (auto s = h.chunks->DeleteChunksByFile(path); !s) return Fail(Wrap(s.error(), "delete chunks of " + path));
  return Ok();
}

// What a file's facts call for.
struct MetadataWriter::Probe {
  // kSkip is the default, so the plain early returns in probe mean "leave the stored record as it
  // is".
  enum Kind { kSkip, kGone, kStore, kFailed } kind = kSkip;
  foundation::FileIndexRecord record;  // kStore
  Error error = Error::New("");   // kFailed
};

MetadataWriter::Probe MetadataWriter::probe(const std::string& path) const {
  Probe p;
  struct stat st {};
  // stat follows symbolic links: a link to a regular file is judged by its target, and a dangling
  // link fails with ENOENT and counts as gone.
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once because later library calls may overwrite it.
    const int err = errno;
    // ENOTDIR means that a parent in the path is no longer a folder, so the file cannot exist
    // either. Other errors, such as a denied access, prove nothing about the file and must not
    // lead to a tombstone.
    if (err == ENOENT || err == ENOTDIR) {
      p.kind = Probe::kGone;
    } else {
      p.kind = Probe::kFailed;
      p.error = Errorf("stat {}: {}", path, ErrnoText(err));
    }
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    logger_->Debugf("MetadataWriter: skipping non-file entry: {}", path);
    return p;
  }
  const int64_t size = st.st_size;
  if (size == 0) {
    logger_->Debugf("MetadataWriter: skipping 0B file: {}", path);
    return p;
  }
  if (size > kMaxIndexedFileSize) {
    logger_->Debugf("MetadataWriter: skipping oversize file ({} bytes): {}", size, path);
    return p;
  }
  // Whole milliseconds, with the rest cut off: 5 s and 1,999,999 ns give 5001.
  const int64_t mtime_ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  std::string serial = options_.volume_serial ? options_.volume_serial(path) : foundation::GetVolumeSerial(path);
  p.kind = Probe::kStore;
  p.record = BuildFileRecord(path, size, mtime_ms, clock_.NowUnixMillis(), std::move(serial), options_.style);
  return p;
}

Status MetadataWriter::WriteFile(const std::string& path) {
  const Hooks h = hooks();
  // Taken before the file is read, so that a generation change during the stat is noticed by the
  // check before the store write. The 0 is never compared, since a null guard skips that check.
  const uint64_t generation = h.generation ? h.generation->Current() : 0;

  Probe p = probe(path);
  if (p.kind == Probe::kFailed) return Fail(p.error);
  if (p.kind == Probe::kSkip) return Ok();
  if (p.kind == Probe::kGone) {
    // Gone before its change was written: the record becomes a tombstone, its text leaves search.
    TRY(store_->MarkDeleted(path));
    return removeChunks(h, path);
  }
  const foundation::FileIndexRecord& record = p.record;

  if (h.generation && h.generation->IsStale(generation)) {
    logger_->Debugf("MetadataWriter: drop stale write (generation advanced): {}", path);
    return Ok();
  }
  TRY(store_->Set(record));

  // Invalidated after the store write; done earlier, a reader could cache the old count again in
  // between.
  if (file_count_) file_count_->InvalidateFileCount();
  if (h.invalidate) h.invalidate(path);
  logger_->Debugf("MetadataWriter: written {}", path);
  if (h.after_write) (void)h.after_write(path);  // the record is stored; the hook reports its own failures
  return Ok();
}

// Below a folder means after the folder and a separator, so that "/a/b" does not reach "/a/bc".
Result<std::vector<std::string>> MetadataWriter::tombstoneBelow(const std::string& path) {
  constexpr size_t kSlice = 1000;
  std::string prefix = path;
  while (!prefix.empty() && paths::IsSeparator(prefix.back(), options_.style)) prefix.pop_back();
  // A path of separators only, such as "/", ends here with nothing swept; going on would make the
  // prefix "/" and tombstone every live record under the root.
  if (prefix.empty()) return std::vector<std::string>{};
  prefix.push_back(paths::Separator(options_.style));
  auto live = TRY(options_.batch_store->LiveRecordsWithPrefix(prefix));
  std::vector<std::string> done;
  done.reserve(live.size());
  const int64_t now = clock_.NowUnixMillis();
  // 2500 records go out as slices of 1000, 1000 and 500, which bounds the size of each write. A
  // failing slice ends the sweep, and the slices before it stay stored.
  for (size_t start = 0; start < live.size(); start += kSlice) {
    const size_t end = std::min(live.size(), start + kSlice);
    std::vector<foundation::FileIndexRecord> slice(std::make_move_iterator(live.begin() + start),
                                              std::make_move_iterator(live.begin() + end));
    for (auto& r : slice) {
      r.Deleted = true;
      r.DeletedAt = now;
    }
    TRY(options_.batch_store->SetMany(slice));
    // The paths come from the slice because the elements of live were moved out and no longer hold
    // theirs.
    for (const auto& r : slice) done.push_back(r.Path);
  }
  return done;
}

void MetadataWriter::afterDelete(const Hooks& h, const std::string& path, Status& err) {
  // Only the first chunk error is kept, and it does not stop the hooks: the tombstone is already
  // stored, so they must still hear of it.
  if (Status s = removeChunks(h, path); !s && err) err = s;
  if (h.invalidate) h.invalidate(path);
  logger_->Debugf("MetadataWriter: deleted {}", path);
  if (h.after_delete) (void)h.after_delete(path);  // the deletion is done; the hook reports its own failures
}

Status MetadataWriter::DeleteFile(const std::string& path) { return deletePath(path, false); }

Status MetadataWriter::DeleteTree(const std::string& path) { return deletePath(path, true); }

Status MetadataWriter::deletePath(const std::string& path, bool tree) {
  const Hooks h = hooks();
  std::vector<std::string> below;
  if (options_.batch_store) {
    // The record is read before it is marked deleted, because its type decides whether to sweep
    // below. For a plain file record the sweep is skipped unless a tree delete asks for it.
    auto rec = TRY(store_->Get(path));
    // A folder's own record says nothing of the records below it, which go with it.
    if (tree || !rec || rec->FileType == "directory") below = TRY(tombstoneBelow(path));
  }
  TRY(store_->MarkDeleted(path));
  Status err = Ok();
  if (file_count_) file_count_->InvalidateFileCount();
  afterDelete(h, path, err);
  for (const auto& p : below) afterDelete(h, p, err);
  return err;
}

std::vector<Status> MetadataWriter::WriteBatch(const std::vector<WriteItem>& items) {
  if (!options_.batch_store) return FileChangeWriter::WriteBatch(items);
  const Hooks h = hooks();
  const uint64_t generation = h.generation ? h.generation->Current() : 0;

  // What each item comes to: nothing, a new record, a tombstone of a gone file (no hooks), or an
  // explicit delete (hooks also without a record).
  enum Act { kNone, kStore, kGone, kDelete };
  // Results line up with items by index. An item that ends as kNone keeps the status it has by
  // then, Ok or its own error.
  std::vector<Status> out(items.size(), Ok());
  std::vector<Act> act(items.size(), kNone);
  std::vector<foundation::FileIndexRecord> stored;   // records and tombstones, written together
  std::vector<size_t> record_items;              // items whose new record is in `stored`

  std::vector<std::vector<std::string>> below(items.size());  // files tombstoned below a deleted folder

  // Queues the tombstone of item i in stored when its record is live, and for deletes also sweeps
  // the files below. False means that out[i] holds the error and the item gets no follow-up work.
  auto tombstone = [&](size_t i) -> bool {
    auto rec = store_->Get(items[i].path);
    if (!rec) {
      out[i] = Fail(rec.error());
      return false;
    }
    // Must be worked out before the record is moved from below, which would leave its FileType
    // unspecified. The optional itself stays filled after the move, so the later test for a
    // missing record still holds.
    const bool folder_record = *rec && (*rec)->FileType == "directory";
    if (*rec && !(*rec)->Deleted) {
      foundation::FileIndexRecord t = std::move(**rec);
      t.Deleted = true;
      t.DeletedAt = clock_.NowUnixMillis();
      stored.push_back(std::move(t));
    }
    if (items[i].remove && (!*rec || folder_record)) {
      // No record, or a folder's: perhaps a folder that was deleted or moved away with its files.
      auto gone = tombstoneBelow(items[i].path);
      if (!gone) {
        out[i] = Fail(gone.error());
        return false;
      }
      below[i] = std::move(*gone);
    }
    return true;
  };

  // New records wait here, apart from the tombstones, so that a stale generation can drop them
  // alone.
  std::vector<foundation::FileIndexRecord> fresh;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].remove) {
      if (tombstone(i)) act[i] = kDelete;
      continue;
    }
    Probe p = probe(items[i].path);
    switch (p.kind) {
      case Probe::kFailed:
        out[i] = Fail(p.error);
        break;
      case Probe::kSkip:
        break;
      case Probe::kGone:
        if (tombstone(i)) act[i] = kGone;
        break;
      case Probe::kStore:
        act[i] = kStore;
        record_items.push_back(i);
        fresh.push_back(std::move(p.record));
        break;
    }
  }
  if (h.generation && h.generation->IsStale(generation)) {
    // Dropped items become kNone and report Ok, as a stale single write does. Deletes and gone
    // files keep their act, since their tombstones are still stored.
    for (size_t i : record_items) {
      logger_->Debugf("MetadataWriter: drop stale write (generation advanced): {}", items[i].path);
      act[i] = kNone;
    }
    fresh.clear();
  }
  for (auto& r : fresh) stored.push_back(std::move(r));

  // An empty list is Ok too, so a delete that found no record still reaches its hooks below.
  if (auto s = options_.batch_store->SetMany(stored); !s) {
    for (size_t i = 0; i < items.size(); ++i) {
      // Items that are kNone did not depend on this write and keep their own result; the others
      // all get the same store error, and no hook runs for them.
      if (act[i] == kNone) continue;
      out[i] = Fail(s.error());
      act[i] = kNone;
    }
    return out;
  }

  bool changed = false;
  for (Act a : act) changed = changed || a == kStore || a == kDelete;
  for (const auto& b : below) changed = changed || !b.empty();
  // One invalidation serves the whole batch, ahead of the hooks, so a hook that asks for the count
  // does not get the old cached one.
  if (changed && file_count_) file_count_->InvalidateFileCount();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& path = items[i].path;
    switch (act[i]) {
      case kNone:
        break;
      case kStore:
        if (h.invalidate) h.invalidate(path);
        logger_->Debugf("MetadataWriter: written {}", path);
        if (h.after_write) (void)h.after_write(path);  // the record is stored; the hook reports its own failures
        break;
      case kGone:
        out[i] = removeChunks(h, path);
        break;
      case kDelete:
        afterDelete(h, path, out[i]);
        // The folder's own path goes first, then each swept file. All share out[i], so the item
        // reports the first chunk error among them.
        for (const auto& p : below[i]) afterDelete(h, p, out[i]);
        break;
    }
  }
  return out;
}

}  // namespace pelora::indexing
