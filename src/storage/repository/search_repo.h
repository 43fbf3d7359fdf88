// The search key repository: keyword search straight from the key-value store (the fallback when the
// full-text index cannot answer), the file records in the shapes the search side needs, the cached
// count of live records and the query history.
//
// Two key families with empty values, written only by BuildSearchIndex (and its unlogged bulk form)
// and never removed:
//   "search:" + name token + ":" + path          (whole tokens of the file name, lower case)
//   "search:path:" + path segment + ":" + path   (segments of the path, lower case)
// Keys may name paths whose record is gone or is a tombstone, so every reader checks the record.
//
// The query history lives under "history:queries" as a JSON list of texts, newest first, at most 10.
//
// Safe for concurrent use: it takes no lock; searches and walks each open their own iterator and
// close it on every way out, so closing the store waits for them. The count cache is two atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "storage/database/db.h"
#include "storage/database/sorted_load.h"
#include "storage/fts/file_record_ports.h"
#include "storage/repository/index_repo.h"
#include "runtime/mutex.h"

namespace pelora::storage {

class FileTable;

// The search keys of a batch of records, in the order AddSearchKeys adds them: for each record its
// name tokens, then its path segments, each key a group ("search:" + token + ":" or "search:path:" +
// segment + ":") followed by the record's path.
class SearchKeyBatch {
 public:
  // The keys of `records` (only Name and Path are read); with `take`, of records[i] only where take[i]
  // is set.
  static SearchKeyBatch Cut(const std::vector<foundation::FileIndexRecord>& records,
                            const std::vector<uint8_t>* take = nullptr);

  size_t Size() const { return keys_.size(); }
  // Calls fn(group, path) for every key in order; stops at the first error and answers it.
  template <class Fn>
  Status ForEach(const Fn& fn) const {
    for (const Key& k : keys_) {
      const std::string_view group = std::string_view(bytes_).substr(k.group_at, k.group_len);
      const auto [at, len] = paths_[k.path];
      TRY(fn(group, std::string_view(bytes_).substr(at, len)));
    }
    return Ok();
  }

 private:
  struct Key {
    size_t group_at;
    uint32_t group_len, path;
  };
  void cut(const foundation::FileIndexRecord& r);
  void addGroup(std::string_view prefix, std::string_view part, uint32_t path);

  std::string bytes_;  // the groups and paths, one after the other
  std::vector<std::pair<size_t, size_t>> paths_;  // (offset, length) in bytes_
  std::vector<Key> keys_;
  // The folder of the record cut last, and the groups of its segments.
  std::string folder_;
  std::vector<std::pair<size_t, uint32_t>> folder_groups_;
};

inline constexpr std::string_view kSearchKeyPrefix = "search:";
inline constexpr std::string_view kSearchPathKeyPrefix = "search:path:";
inline constexpr std::string_view kHistoryKey = "history:queries";

// The name tokens of a text: cut at space ! ( ) , - . : ; ? [ ] _ { } (runs make one cut), empty
// pieces dropped, each piece lower-cased character by character. Repeats stay, in order.
// "My_Report-2024 (final).docx" gives my, report, 2024, final, docx.
std::vector<std::string> TokenizeForRepo(std::string_view text);
// The segments of a path: split at "/" and "\", empty pieces dropped, lower-cased.
// "C:\Users\Bob\My Doc.txt" gives c:, users, bob, my doc.txt.
std::vector<std::string> TokenizePathForRepo(std::string_view path);

// The shared filter of both searches: noise paths and extensions, file types, size, date and drive
// filters, tested on the record's own fields only.
bool FilterFileRecord(const foundation::FileIndexRecord& r, const foundation::SearchFilters& filters);
// The part of that filter that does not depend on the filters: a path in a noise folder or a noise
// extension.
bool IsNoiseRecord(const foundation::FileIndexRecord& r);
// An extension in the case the filter compares it in (lower case).
std::string FilterExtension(std::string_view ext);

// The result-row view of a record.
foundation::FileInfo ToFileInfo(const foundation::FileIndexRecord& r);

// One page of files and the total they were taken from.
struct SearchPage {
  std::vector<foundation::FileInfo> files;
  int64_t total = 0;
};

// The full scan, the live count and the fetch of result rows answer from the store's file table
// (FileTable::Of) once it is ready, and from the store itself until then; the first search starts
// the table's load in the background. Both give the same answers.
//
// As the file records a search over the full-text index reads (FileRecordSource), it answers the
// filter's lookups, and ranks the index's rows itself from the table's term index while that holds
// exactly the rows of files_fts.
class SearchRepo final : public FileRecordSource {
 public:
  // Makes its own file record repository over the same handle, and the handle's file table (which
  // watches writes once its load starts).
  explicit SearchRepo(std::shared_ptr<storage::DB> db);

  // Writes both key families for `records` (only Name and Path are read) in unsynced batches of 100
  // records. Groups committed before a failure stay. Errors (code 4): "create batch search index: ...",
  // "batch set search index: ...", "batch commit search index: ...".
  Status BuildSearchIndex(const std::vector<foundation::FileIndexRecord>& records);
  // A bulk load of search keys (see SortedKeyLoad): AddSearchKeys gathers the same keys as
  // BuildSearchIndex for `records`, and the load's Finish puts them all in the store at once, without
  // its log, memory table or compactions. Nothing of it is in the store before Finish, so only a load
  // that a crash makes run again may use it.
  std::unique_ptr<SortedKeyLoad> NewSearchKeyLoad(SortedKeyLoadOptions options = {});
  static Status AddSearchKeys(SortedKeyLoad& load, const std::vector<foundation::FileIndexRecord>& records);
  // The same keys cut on the caller's thread (CutSearchKeys, any number of threads at once), so that
  // the one thread that adds them to a load only gathers them.
  static Status AddSearchKeys(SortedKeyLoad& load, const SearchKeyBatch& keys);

  // Whole-token search: the paths named by the name-token keys of every token of `query`, their live
  // records filtered, in ascending byte order of the path, skipping `offset` and stopping at `limit`
  // (a limit below 1 lets one file through). The total counts the candidate paths before stale keys,
  // tombstones and filters are removed. An empty query answers what Search answers for it (newest
  // first); a query of separators only answers nothing. Errors: the context's.
  Result<SearchPage> FastSearch(const Context& ctx, std::string_view query, const foundation::SearchFilters& filters,
                                int64_t limit, int64_t offset);

  // Full scan of the file records for `query` inside the lower-cased name or path (the key is tested
  // first, folding only A to Z, before the value is decoded), filtered, sorted with SortResults and
  // paged; the total is the number of all matches. Errors: the store's and the context's, unchanged.
  Result<SearchPage> Search(const Context& ctx, std::string_view query, const foundation::SearchFilters& filters,
                            std::string_view sort_by, std::string_view sort_order, int64_t limit, int64_t offset);
  // The same scan read from the store, whether or not the table is ready.
  Result<SearchPage> SearchStore(const Context& ctx, std::string_view query, const foundation::SearchFilters& filters,
                                 std::string_view sort_by, std::string_view sort_order, int64_t limit,
                                 int64_t offset);

  // Stable sort in place: by "name" (bytes), "size", or modification time for anything else;
  // descending unless `sort_order` is exactly "asc"; equal keys by path ascending.
  static void SortResults(std::vector<foundation::FileInfo>& files, std::string_view sort_by, std::string_view sort_order);

  // The stored record of `path` (a tombstone too) tested by the shared filter; false when there is no
  // record or it cannot be read.
  bool FilterFile(std::string_view path, const foundation::SearchFilters& filters);

  // The files of the live records of `paths`, in the given order (a path given twice comes twice;
  // paths without a live record are passed over). Errors: the context's.
  Result<std::vector<foundation::FileInfo>> GetFilesByPaths(const Context& ctx, const std::vector<std::string>& paths);

  // The live records of `paths` (IndexRepo::GetMany). Never fails.
  RecordMap GetMany(const std::vector<std::string>& paths);

  // The files of the live records of `paths` that pass `filters`, in the given order (repeats
  // repeat), and how many of `paths` had a live record before the filter. Never fails.
  using LiveFiles = storage::LiveFiles;
  LiveFiles GetFilteredFiles(const std::vector<std::string>& paths, const foundation::SearchFilters& filters);

  // Makes the file table also build its term index (FileTable::EnableTermIndex); before the load.
  void EnableTermIndex();
  // Makes the file table keep its image in the file `path` (FileTable::KeepImage); before the load.
  void KeepFileTableImage(std::string path);
  // Starts the file table's background load (once; later calls do nothing); `ended` as for
  // FileTable::StartLoad.
  void StartFileTable(std::function<void(std::optional<int64_t> live)> ended = {});
  // With false, every read goes to the store and no search starts the table's load (benchmarks
  // measure the store's path this way); true by default.
  void UseFileTable(bool use) { use_table_.store(use, std::memory_order_release); }
  bool UsesFileTable() const { return use_table_.load(std::memory_order_acquire); }
  FileTable& Table() { return *table_; }
  // IndexRepo::BatchMarkFTSIndexed.
  Status MarkFTSIndexed(const std::vector<std::string>& paths);
  // The store's memory-table size (DB::SetMemtableBytes): a first index holds it smaller.
  Result<size_t> SetMemtableBytes(size_t bytes);
  // DB::FavourBulkWrites: held while a first index writes every record.
  Status FavourBulkWrites(bool on);

  // Calls `fn` with every live record as a file (and its fts_indexed flag), in key order. An error of
  // `fn`, the context's or the iterator's ends the walk and is the answer, unchanged.
  using FileStatusFn = std::function<Status(const foundation::FileInfo&, bool fts_indexed)>;
  using FileFn = std::function<Status(const foundation::FileInfo&)>;
  Status IterateAllWithFTSStatus(const Context& ctx, const FileStatusFn& fn);
  Status IterateAll(const Context& ctx, const FileFn& fn);

  // The number of live file records, served from the cache while it is above 0 and not marked stale.
  // A failed count answers 0 and the store's error and leaves the cache as it was. Callers that come
  // while a scan is running and nothing was marked stale since it began take that scan's answer
  // instead of starting their own (writers mark the count stale after they commit).
  Result<int64_t> GetFileCount();
  // Marks the cached count stale.
  void InvalidateFileCount();

  // The history, newest first; the first `limit` entries when `limit` is above 0. A missing key is an
  // empty list. Errors: the store's and the decoder's, unchanged.
  Result<std::vector<std::string>> GetHistory(int limit);
  // Puts `query` first, dropping equal entries, keeping at most 10; written synced.
  Status AddToHistory(std::string_view query);
  // Drops every entry equal to `query` and writes the rest (null when nothing remains), synced.
  Status RemoveHistory(std::string_view query);
  // Deletes the history key, synced; a missing key is no error.
  Status ClearHistory();

  // The distinct paths of the name-token keys whose token begins with `prefix` (lower-cased, not cut
  // into tokens), in key order of first appearance, at most `limit` when it is above 0.
  // Errors: the store's, unchanged.
  Result<std::vector<std::string>> SearchByPrefix(std::string_view prefix, int limit);

  IndexRepo& Records() { return ir_; }

  // FileRecordSource.
  LiveFiles FilteredFiles(const std::vector<std::string>& paths, const foundation::SearchFilters& filters) override {
    return GetFilteredFiles(paths, filters);
  }
  std::optional<int64_t> RankedRowCount() override;
  std::optional<Result<RankedRows>> RankRows(const Context& ctx, std::string_view expression, int limit,
                                             const foundation::SearchFilters* filters,
                                             const std::vector<std::string>* cover, bool late_paths) override;
  std::optional<bool> MayHoldUnits(const FallbackUnits& units) override;

 private:
  std::shared_ptr<storage::DB> db_;
  IndexRepo ir_;
  std::shared_ptr<FileTable> table_;
  std::atomic<bool> use_table_{true};
  std::atomic<int64_t> cached_count_{0};
  std::atomic<bool> count_dirty_{false};
  // Bumped by every InvalidateFileCount; a scan is shared only with callers that see the same value.
  std::atomic<uint64_t> count_gen_{0};
  struct CountScan;
  pelora::Mutex count_mu_;
  std::shared_ptr<CountScan> count_scan_ GUARDED_BY(count_mu_);  // the scan in flight, under count_mu_
  Result<int64_t> scanFileCount();
};

}  // namespace pelora::storage
