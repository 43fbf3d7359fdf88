#include "storage/repository/index_repo.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/errors/codes.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/repository/file_table.h"

namespace pelora::storage {

using foundation::FileIndexRecord;

namespace {

// The writes of the BatchInsert committing on this thread (see CommittingRecord).
struct CommitWrites {
  std::vector<const FileIndexRecord*> records;
  std::vector<std::string_view> keys, values;
  std::vector<const RowAhead*> ahead;  // empty unless the insert was prepared with the table's work
};
thread_local const CommitWrites* committing = nullptr;

// Names this thread's commit for the listeners it tells, until the commit has returned.
class CommitScope {
 public:
  explicit CommitScope(const CommitWrites& w) : before_(committing) { committing = &w; }
  ~CommitScope() { committing = before_; }
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;

 private:
  const CommitWrites* before_;
};

// "<context>: <cause>" with code 4, the cause kept in the chain.
Error dbError(const Error& cause, std::string_view context) {
  return foundation::WrapWithCode(Wrap(cause, context), foundation::CodeDatabaseError);
}

constexpr size_t kDeleteAllBatch = 5000;

// Tombstones the store keeps track of by key, so that bulk inserts read only the keys that may hold
// one. Past this many (a few megabytes of keys) every key is read.
constexpr size_t kTrackedTombstones = 100'000;

}  // namespace

std::string FileKeyUpperBound() { return std::string(kFileKeyPrefix) + '\xff'; }

storage::IterOptions FileFamilyWalk() {
  return storage::IterOptions{.lower_bound = std::string(kFileKeyPrefix),
                               .upper_bound = FileKeyUpperBound(),
                               .fill_cache = false};
}

std::string DriveOfPath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return "";
  std::string drive(path.substr(0, 2));
  if (drive[0] >= 'a' && drive[0] <= 'z') drive[0] = static_cast<char>(drive[0] - 'a' + 'A');
  return drive;
}

std::string FileKeyForPath(std::string_view path) {
  std::string key;
  key.reserve(kFileKeyPrefix.size() + 3 + path.size());
  key.append(kFileKeyPrefix).append(DriveOfPath(path)).append(":").append(path);
  return key;
}

namespace {

void appendFileKey(std::string& out, const FileIndexRecord& r) {
  out.append(kFileKeyPrefix).append(r.Drive).append(":").append(r.Path);
}

}  // namespace

std::string FileKeyForRecord(const FileIndexRecord& r) {
  std::string key;
  key.reserve(kFileKeyPrefix.size() + r.Drive.size() + 1 + r.Path.size());
  appendFileKey(key, r);
  return key;
}

Result<FileIndexRecord> DecodeFileRecord(std::string_view key, std::string_view value) {
  auto rec = foundation::UnmarshalFileIndexRecord(value);
  if (!rec) return rec;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (rec->Path.find(kReplacement) == std::string::npos) return rec;
  const size_t at = kFileKeyPrefix.size() + rec->Drive.size() + 1;
  if (key.size() <= at || !key.starts_with(kFileKeyPrefix)) return rec;
  const std::string_view real = key.substr(at);
  if (text::IsValidUtf8(real)) return rec;  // the name really holds U+FFFD
  rec->Path.assign(real);
  rec->Name = paths::Base(real);
  return rec;
}

const FileIndexRecord* CommittingRecord(size_t i, std::string_view key, std::string_view value) {
  const CommitWrites* w = committing;
  if (w == nullptr || i >= w->records.size() || key != w->keys[i] || value != w->values[i]) return nullptr;
  // Text that was not UTF-8 is stored with U+FFFD (escaped) in its place: that record does not
  // come back as it went in, and DecodeFileRecord treats a U+FFFD as maybe such a byte, so the
  // listener decodes both.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD", kEscaped = "\\ufffd";
  if (value.find(kEscaped) != std::string_view::npos || value.find(kReplacement) != std::string_view::npos)
    return nullptr;
  return w->records[i];
}

const RowAhead* CommittingAhead(size_t i) {
  const CommitWrites* w = committing;
  if (w == nullptr || i >= w->ahead.size()) return nullptr;
  return w->ahead[i];
}

// Where each record's key and value lie in the two buffers they are encoded into.
struct EncodedSpan {
  size_t key_at, key_len, value_at, value_len;
};

struct PreparedInsert::Parts {
  const FileIndexRecord* data = nullptr;  // the records it was made from
  size_t count = 0;
  std::string keys, values;
  std::vector<EncodedSpan> spans;
  std::vector<RowAhead> rows;  // FileTable::Ahead, aligned with the records; empty without it
};

PreparedInsert::PreparedInsert() = default;
PreparedInsert::~PreparedInsert() = default;
PreparedInsert::PreparedInsert(PreparedInsert&&) noexcept = default;
PreparedInsert& PreparedInsert::operator=(PreparedInsert&&) noexcept = default;

namespace {

// Keys and values are made in the callers' order, which reads the records front to back, into one
// buffer each that the batch then copies from, instead of many short-lived strings.
void encodeRecords(const std::vector<FileIndexRecord>& records, std::string& keys, std::string& values,
                   std::vector<EncodedSpan>& spans) {
  spans.resize(records.size());
  size_t key_bytes = 0;
  for (const auto& r : records) key_bytes += kFileKeyPrefix.size() + r.Drive.size() + 1 + r.Path.size();
  keys.reserve(key_bytes);
  values.reserve(key_bytes * 3 + 160 * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EncodedSpan& sp = spans[i];
    sp.key_at = keys.size();
    appendFileKey(keys, records[i]);
    sp.key_len = keys.size() - sp.key_at;
    sp.value_at = values.size();
    foundation::AppendFileIndexRecord(values, records[i]);
    sp.value_len = values.size() - sp.value_at;
  }
}

// Whether a stored value can hold the member "deleted" (spelled out or with an escaped letter).
// Only a backslash that begins an escape counts: the lower-case path of every record under a folder
// such as c:\users is stored with an escaped backslash right before the "u", which would otherwise
// send nearly every record of a real drive through the decoder. JSON has no backslash outside
// strings, so pairing them from the start finds exactly the escapes the decoder reads.
bool mayHoldDeleted(std::string_view value) {
  if (value.empty()) return false;
  static constexpr std::string_view kWord = "deleted";
  if (memmem(value.data(), value.size(), kWord.data(), kWord.size()) != nullptr) return true;
  const char* p = value.data();
  const char* const end = p + value.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)))) != nullptr) {
    if (end - p < 2) return false;
    if (p[1] == 'u') return true;
    p += 2;
  }
  return false;
}

// Whether a stored value is a tombstone. A value that holds neither the word "deleted" nor a \u
// escape (the only way JSON can spell that key otherwise) has no "deleted" member, so most live
// records are judged without decoding them.
bool storedTombstone(std::string_view value) {
  if (!mayHoldDeleted(value)) return false;
  auto rec = foundation::UnmarshalFileIndexRecord(value);
  return rec && rec->Deleted;
}

}  // namespace

IndexRepo::IndexRepo(std::shared_ptr<storage::DB> db, Clock& clock) : db_(std::move(db)), clock_(clock) {
  db_->TrackMarked(kFileKeyPrefix, storedTombstone, kTrackedTombstones);
}

Result<std::optional<FileIndexRecord>> IndexRepo::Get(std::string_view path) {
  auto value = db_->Get(FileKeyForPath(path));
  if (!value) {
    if (Is(value.error(), storage::ErrNotFound())) return std::optional<FileIndexRecord>();
    return Fail(dbError(value.error(), "get file index"));
  }
  auto rec = DecodeFileRecord(FileKeyForPath(path), *value);
  if (!rec) return Fail(dbError(rec.error(), "unmarshal file index"));
  return std::optional<FileIndexRecord>(std::move(*rec));
}

Status IndexRepo::Set(const FileIndexRecord& r) {
  if (auto st = db_->Set(FileKeyForRecord(r), foundation::MarshalFileIndexRecord(r)); !st)
    return Fail(dbError(st.error(), "set file index"));
  return Ok();
}

Status IndexRepo::Update(const FileIndexRecord& r) { return Set(r); }

Status IndexRepo::Delete(std::string_view path) {
  if (auto st = db_->Delete(FileKeyForPath(path)); !st) return Fail(dbError(st.error(), "delete file index"));
  return Ok();
}

RecordMap IndexRepo::GetMany(const std::vector<std::string>& paths) {
  RecordMap out;
  if (paths.empty()) return out;
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(FileKeyForPath(p));
  auto read = db_->GetMany(keys, 8);
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (read.errors[i] || read.values[i].empty()) continue;
    auto rec = DecodeFileRecord(keys[i], read.values[i]);
    if (!rec || rec->Deleted) continue;
    out.insert_or_assign(paths[i], std::move(*rec));
  }
  return out;
}

Status IndexRepo::MarkDeleted(std::string_view path) {
  auto rec = TRY(Get(path));
  if (!rec || rec->Deleted) return Ok();
  rec->Deleted = true;
  rec->DeletedAt = clock_.NowUnixMillis();
  return Set(*rec);
}

Status IndexRepo::BatchMarkFTSIndexed(const std::vector<std::string>& paths) {
  RecordMap live = GetMany(paths);
  if (live.empty()) return Ok();
  auto batch = db_->NewBatch();
  if (!batch) return Fail(dbError(batch.error(), "create batch"));
  std::vector<std::pair<std::string, std::string>> writes;
  writes.reserve(live.size());
  for (auto& [path, rec] : live) {
    rec.FTSIndexed = true;
    writes.emplace_back(FileKeyForRecord(rec), foundation::MarshalFileIndexRecord(rec));
  }
  std::sort(writes.begin(), writes.end());  // ascending keys insert faster
  for (const auto& [key, value] : writes) {
    if (auto st = batch->Set(key, value); !st) return Fail(dbError(st.error(), "batch set file index"));
  }
  if (auto st = batch->Commit(false); !st) return Fail(dbError(st.error(), "batch commit"));
  return Ok();
}


PreparedInsert IndexRepo::Prepare(const std::vector<FileIndexRecord>& records) {
  PreparedInsert out;
  out.parts_ = std::make_unique<PreparedInsert::Parts>();
  PreparedInsert::Parts& p = *out.parts_;
  p.data = records.data();
  p.count = records.size();
  encodeRecords(records, p.keys, p.values, p.spans);
  std::vector<std::string_view> keys;
  keys.reserve(records.size());
  for (const EncodedSpan& sp : p.spans) keys.push_back(std::string_view(p.keys).substr(sp.key_at, sp.key_len));
  FileTable::Of(*db_)->Ahead(records, keys, p.rows);
  return out;
}

Status IndexRepo::BatchInsert(const std::vector<FileIndexRecord>& records, std::vector<uint8_t>* stored,
                              bool unlogged, PreparedInsert* ahead) {
  if (stored) stored->assign(records.size(), 0);
  if (records.empty()) return Ok();
  std::unique_ptr<PreparedInsert::Parts> parts;
  if (ahead != nullptr) {
    parts = std::move(ahead->parts_);
    if (parts && (parts->data != records.data() || parts->count != records.size())) parts.reset();
  }
  std::string own_keys, own_values;
  std::vector<EncodedSpan> own_spans;
  if (!parts) encodeRecords(records, own_keys, own_values, own_spans);
  const std::string& keys = parts ? parts->keys : own_keys;
  const std::string& values = parts ? parts->values : own_values;
  const std::vector<EncodedSpan>& spans = parts ? parts->spans : own_spans;
  auto keyOf = [&](size_t i) { return std::string_view(keys).substr(spans[i].key_at, spans[i].key_len); };
  std::vector<std::string_view> in_order;
  in_order.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) in_order.push_back(keyOf(i));

  // Keys that hold a tombstone are protected from the bulk walk. Only the keys the store cannot rule
  // out are read (all of them when it does not know): a first index meets none. They are read on
  // this thread, in ascending order, which the store reads much faster: the bulk walk calls from
  // several threads at once already, and handing 500 short reads to other threads costs more in
  // waiting for them than it saves, most of all on a busy machine. A key whose read fails is
  // written as if it held no tombstone.
  std::vector<uint8_t> tombstone(records.size(), 0);
  auto readTombstones = [&](std::vector<size_t> at) {
    std::sort(at.begin(), at.end(), [&](size_t a, size_t b) { return in_order[a] < in_order[b]; });
    std::vector<std::string_view> sorted;
    sorted.reserve(at.size());
    for (size_t i : at) sorted.push_back(in_order[i]);
    // A failed read leaves the keys as holding no tombstone (see above).
    (void)db_->ReadSorted(sorted, [&](size_t k, std::string_view value) { tombstone[at[k]] = storedTombstone(value); });
  };
  if (auto doubtful = db_->MayBeMarked(in_order); !doubtful) {
    std::vector<size_t> all(records.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    readTombstones(std::move(all));
  } else if (!doubtful->empty()) {
    readTombstones(std::move(*doubtful));
  }

  // The writes go in the callers' order, so the later of two records with the same key wins. Sorted
  // first, the commit cost the same in the profile and the sort came on top: among the hundreds of
  // thousands of keys a first index holds in memory, the next of 500 sorted keys lies far from the
  // last one all the same.
  auto batch = db_->NewBatch(keys.size() + values.size() + 8 * records.size());
  if (!batch) return Fail(dbError(batch.error(), "create batch"));
  std::vector<uint8_t> written(stored ? records.size() : 0, 0);
  CommitWrites writes;
  writes.records.reserve(records.size());
  writes.keys.reserve(records.size());
  writes.values.reserve(records.size());
  const bool lend_rows = parts && !parts->rows.empty();
  if (lend_rows) writes.ahead.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (tombstone[i]) continue;
    const EncodedSpan& sp = spans[i];
    const std::string_view value = std::string_view(values).substr(sp.value_at, sp.value_len);
    if (auto st = batch->Set(in_order[i], value); !st) return Fail(dbError(st.error(), "batch set file index"));
    if (stored) written[i] = 1;
    writes.records.push_back(&records[i]);
    writes.keys.push_back(in_order[i]);
    writes.values.push_back(value);
    if (lend_rows) writes.ahead.push_back(&parts->rows[i]);
  }
  // The store's file table, told of the commit on this thread, takes each record from here rather
  // than decoding the bytes it was just encoded into.
  const CommitScope scope(writes);
  if (auto st = unlogged ? batch->CommitUnlogged() : batch->Commit(false); !st)
    return Fail(dbError(st.error(), "batch commit"));
  if (stored) *stored = std::move(written);
  return Ok();
}

Status IndexRepo::Flush() {
  if (auto st = db_->Flush(); !st) return Fail(dbError(st.error(), "flush file index"));
  return Ok();
}

Result<bool> IndexRepo::Exists(std::string_view path) {
  auto rec = TRY(Get(path));
  return rec.has_value();
}

Result<bool> IndexRepo::HasAnyData() {
  auto it = TRY(db_->NewIter({std::string(kFileKeyPrefix), FileKeyUpperBound()}));
  const bool any = it.First();
  if (auto st = it.Error(); !st) return Fail(st.error());
  return any;
}

Status IndexRepo::DeleteAll() {
  auto batch = db_->NewBatch();
  if (!batch) return Fail(dbError(batch.error(), "create batch"));
  auto it = db_->NewIter(FileFamilyWalk());
  if (!it) return Fail(dbError(it.error(), "create iterator for delete all"));

  size_t deleted = 0;
  for (it->First(); it->Valid(); it->Next()) {
    if (auto st = batch->Delete(it->Key()); !st) return Fail(dbError(st.error(), "batch delete key"));
    ++deleted;
    if (deleted % kDeleteAllBatch == 0) {
      if (auto st = batch->Commit(false); !st) return Fail(dbError(st.error(), "batch commit during delete all"));
      (void)batch->Close();  // committed above; closing only releases it
      auto next = db_->NewBatch();
      if (!next) return Fail(dbError(next.error(), "recreate batch during delete all"));
      *batch = std::move(*next);
    }
  }
  if (auto st = it->Error(); !st) return Fail(dbError(st.error(), "iterator error during delete all"));
  if (deleted > 0 && batch->Count() > 0) {
    if (auto st = batch->Commit(false); !st)
      return Fail(dbError(st.error(), "final batch commit during delete all"));
  }
  return Ok();
}

Status IndexRepo::walk(const RecordFn& fn, bool tombstones) {
  auto it = db_->NewIter(FileFamilyWalk());
  if (!it) return Fail(dbError(it.error(), "create iterator"));
  for (it->First(); it->Valid(); it->Next()) {
    // A walk for tombstones decodes only the values that can hold a deleted member: a store of live
    // files is read without decoding one record.
    if (tombstones && !mayHoldDeleted(it->Value())) continue;
    auto rec = DecodeFileRecord(it->Key(), it->Value());
    if (!rec || rec->Deleted != tombstones) continue;
    TRY(fn(*rec));
  }
  return it->Error();
}

Status IndexRepo::IterateAll(const RecordFn& fn) { return walk(fn, false); }

Status IndexRepo::IterateTombstones(const RecordFn& fn) { return walk(fn, true); }

Result<std::vector<FolderRecordTime>> IndexRepo::ModifiedTimesInFolder(std::string_view folder, char sep,
                                                                         std::vector<std::string>* subfolders) {
  std::vector<FolderRecordTime> out;
  if (folder.size() < 2 || folder.back() != sep) return out;
  const std::string lower = FileKeyForPath(folder);
  auto it = db_->NewIter({lower, PrefixUpperBound(lower)});
  if (!it) return Fail(dbError(it.error(), "create iterator"));
  std::string skip_to;
  for (bool valid = it->First(); valid;) {
    const std::string_view name = it->Key().substr(lower.size());
    if (const size_t cut = name.find(sep); cut != std::string_view::npos) {
      // A record below a sub-folder: every key of that sub-folder starts with the same bytes up to
      // and including the separator, so the first key past them ends with the separator raised by one.
      if (subfolders) subfolders->emplace_back(name.substr(0, cut));
      skip_to.assign(it->Key().substr(0, lower.size() + cut));
      skip_to.push_back(static_cast<char>(static_cast<unsigned char>(sep) + 1));
      valid = it->Seek(skip_to);
      continue;
    }
    FolderRecordTime rec{.name = std::string(name)};
    if (auto decoded = foundation::UnmarshalFileIndexRecord(it->Value())) {
      rec.modified_time = decoded->ModifiedTime;
      rec.size = decoded->Size;
      rec.deleted = decoded->Deleted;
    } else {
      rec.decoded = false;
    }
    out.push_back(std::move(rec));
    valid = it->Next();
  }
  TRY(it->Error());
  return out;
}

Result<std::vector<std::string>> IndexRepo::GetDirectoriesByPrefix(std::string_view prefix) {
  const std::string lower = FileKeyForPath(prefix);
  auto it = db_->NewIter({lower, lower + '\xff'});
  if (!it) return Fail(dbError(it.error(), "create iterator"));
  std::vector<std::string> out;
  for (it->First(); it->Valid(); it->Next()) {
    auto rec = DecodeFileRecord(it->Key(), it->Value());
    if (rec && rec->FileType == "directory") out.push_back(std::move(rec->Path));
  }
  TRY(it->Error());
  return out;
}

}  // namespace pelora::storage
