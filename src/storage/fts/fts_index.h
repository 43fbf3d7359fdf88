// FTSIndex: the SQLite FTS5 database "fts_index.db" that answers keyword queries over file names and
// paths, the text chunks of documents and the items plugins push.
//
// Tables: files_fts (name, path, ext of every indexed file; row id = XXH64 of the full path), fts_meta
// ("hash_version"), file_chunks with its external-content index file_chunks_fts, and
// plugin_items_fts. Migrations run inside NewFTSIndex, before anyone sees the index.
//
// Thread safety: every operation may be called from any number of threads. Writes (file rows, chunks,
// plugin items, the snapshot) share one writer connection behind one writer lock held for the whole
// operation; reads run on a pool of reader connections beside the writer and see the last committed
// state. After Close every operation fails with ErrFTSClosed().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/model/chunk.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/sqlite.h"
#include "storage/fts/chunk_ports.h"
#include "storage/fts/file_record_ports.h"
#include "storage/fts/fts_query.h"
#include "storage/fts/plugin_ports.h"

namespace pelora::sqlite {
class LogCheckpointer;
}  // namespace pelora::sqlite

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::storage::coverage {
class Tokenizer;
}  // namespace pelora::storage::coverage

namespace pelora::storage {

class AheadTokens;

// The value of "hash_version" in fts_meta: the row-id rule of files_fts.
inline constexpr std::string_view kHashVersion = "xxhash64-v2";

// "fts index: closed": every operation after Close.
const Error& ErrFTSClosed();
// "chunk store: file id is empty".
const Error& ErrChunkFileIDEmpty();

// One row of files_fts.
struct FileRecord {
  std::string FileID;  // the full path; the row id derives from it
  std::string Name;    // base name, then a blank and TokenizeChinese(base name) when that is not empty
  std::string Path;    // full path
  std::string Ext;     // lower-case extension with its dot, "" when none

  bool operator==(const FileRecord&) const = default;
};

// The name column for a base name: the name, then a blank and its segmented form when that is not
// empty.
std::string FTSNameColumn(std::string_view base_name);

// A file hit with a snippet cut from its path.
struct SearchHit {
  std::string Path;
  std::string Name;
  std::string Snippet;

  bool operator==(const SearchHit&) const = default;
};
nlohmann::ordered_json ToJson(const SearchHit& h);

// Paths best first with, when it could be computed, the coverage count of each path (aligned).
struct CoverageResult {
  std::vector<std::string> paths;
  std::optional<std::vector<int>> coverage;
  // With a row filter (see FTSIndex::RowFilter): the files it kept in place of `paths`, which then
  // stays empty; `coverage` is aligned with them.
  std::vector<foundation::FileInfo> files;
  // Over every expression run: the rows matched before the filter, and how many had a live record.
  int64_t matched = 0;
  int64_t live = 0;
  int64_t lookup_ns = 0;  // of the search's time, spent in the filter's lookups of the records
  // Set only for a filter with late_paths: the files are then empty until this puts them in.
  std::shared_ptr<LatePaths> late;

  size_t size() const { return files.empty() ? paths.size() : files.size(); }
};

// The row id of a file id: XXH64 (seed 0) of its bytes, as a signed 64-bit integer.
int64_t FileRowID(std::string_view file_id);
// The row id of a plugin item: XXH64 of source, the byte 0x1F and payload.
int64_t PluginItemRowID(std::string_view source, std::string_view payload);

// Plugin item limits.
inline constexpr size_t kPluginSyncBatchLimit = 100;
inline constexpr int64_t kPluginItemCapacity = 20000;
inline constexpr size_t kPluginFieldMaxChars = 2048;

struct FTSIndexOptions {
  // Logs the recovery of a damaged file; the process fallback logger (made only then) when empty.
  std::shared_ptr<foundation::Logger> logger;
  // Stamps moved-aside files and chunk rows.
  Clock* clock = nullptr;
  // Reader connections; 0 means max(2, logical processors / 2).
  int reader_pool_size = 0;
  // Coverage of up to this many candidates is counted on the candidates' own rows; of more, by one
  // query per term. Both give the same counts.
  size_t coverage_on_rows_max = 20000;
  // Pages of 8 KiB the log grows to before a background checkpoint copies it back; 0 means 16384
  // (128 MiB). At twice that the writer checkpoints itself.
  int checkpoint_pages = 0;
};

class FTSIndex final : public storage::ChunkWriter, public storage::ChunkReader, public storage::PluginSearchSink {
 public:
  // Opens (creating when missing) the index at `db_path` and settles schema and migrations. A file that
  // SQLite reports as damaged or not a database is moved aside as "<db_path>.corrupt-<stamp>" (its
  // "-wal" beside it) and a new empty index is created in its place; the bulk builder refills it.
  // Errors: "open FTS5 write database: ...", "open FTS5 read database: ...", "ping FTS5 read
  // database: ...", "create FTS5 tables: ...".
  static Result<std::shared_ptr<FTSIndex>> NewFTSIndex(const std::string& db_path, FTSIndexOptions options = {});

  ~FTSIndex() override;
  FTSIndex(const FTSIndex&) = delete;
  FTSIndex& operator=(const FTSIndex&) = delete;

  const std::string& DBPath() const { return db_path_; }

  using Ranked = RankedRows;
  using FallbackUnits = storage::FallbackUnits;
  // Which rows a file search keeps (see SearchWithCoverage): with `records`, only the live files
  // that pass `filters` (none given: every live file, the noise rules aside). Where `records` holds
  // the index's very rows it ranks them itself, testing the filter row by row.
  struct RowFilter {
    const foundation::SearchFilters* filters = nullptr;
    FileRecordSource* records = nullptr;
    // The caller takes files left empty until `late` fills them in (CoverageResult::late);
    // records that rank the rows may then leave the files till asked.
    bool late_paths = false;
    // The records only rank the rows, where they hold the very rows of files_fts; nothing is
    // filtered and the answer is files_fts's own: paths, every matched row, live or not.
    bool rank_only = false;

    explicit operator bool() const { return records != nullptr; }
  };

  // ---- File rows ----

  // Inserts or replaces one row (auto-commit). SQLite's error unwrapped.
  Status IndexFile(std::string_view file_id, std::string_view name, std::string_view path, std::string_view ext);
  // Inserts or replaces every record in one transaction; all or nothing. Empty list: Ok, no
  // transaction. Errors "begin batch tx: ...", "batch index file <path>: ...", or the commit's.
  Status BatchIndexFiles(const std::vector<FileRecord>& records);
  // Deletes the row of `file_id`; a missing row is no error.
  Status DeleteFile(std::string_view file_id);
  // Deletes the rows of every id in one transaction. Empty list: Ok.
  Status BatchDeleteFiles(const std::vector<std::string>& file_ids);
  // Empties files_fts (committed at once), then writes every record in one transaction. Errors "clear
  // fts5: ...", "begin rebuild tx: ...", "rebuild index file <path> at <i>: ...".
  Status RebuildFromRecords(const std::vector<FileRecord>& records);
  // ---- Bulk load (a first index or a forced rebuild) ----
  //
  // A load is marked by the row "bulk_load" of fts_meta from BeginBulkLoad to EndBulkLoad. An index
  // opened with the mark still set comes from a load that never ended (the process died or a slice
  // failed): its file rows are dropped at open (files_fts recreated empty, the mark removed) and
  // RecoveredUnfinishedLoad() answers true, so the next builder pass loads everything again.

  // Starts a load: in one committed transaction files_fts is emptied (recreated when it holds rows),
  // FTS5's automerge is turned off and the mark is set. Error "begin bulk load: ...".
  // `rows_in_order`: the slices come in ascending row id as a whole, each page of the row tables
  // written once, so the writer holds a smaller cache for the load, FTS5's pending term lists may
  // grow larger before they are written out, and segments wait for the final merge instead of being
  // merged level by level as they pile up.
  Status BeginBulkLoad(bool rows_in_order = false);
  // Writes one slice of rows in one transaction, in ascending row id, with plain inserts (a row id
  // already present, from two paths with the same hash, is replaced as BatchIndexFiles would). Empty
  // list: Ok. Errors "begin bulk slice: ...", "bulk index file <path>: ...", or the commit's.
  // `ahead`: the tokens of the records' name, path and ext, one document per record in the same
  // order (AheadTokens::AddDocument), found on another thread; the index is the same without them.
  Status BulkLoadFiles(const std::vector<FileRecord>& records, const AheadTokens* ahead = nullptr);
  // Ends a load: with `merge`, the segments the load wrote are merged into one ("optimize"); then
  // FTS5's merge settings and the pending lists' size are restored and the mark removed; last, a
  // file made by this program hands the pages the load freed back to the file system. The load's
  // log stays for CutLogAfterLoad. Error "end bulk load: ...".
  Status EndBulkLoad(bool merge);
  // The merge of EndBulkLoad(true) on its own, the load's mark left set: the segments the load
  // wrote become one, in steps that each commit. EndBulkLoad(false) then ends the load as
  // EndBulkLoad(true) would have. Error "merge bulk load: ...".
  Status MergeBulkLoad();
  // Copies the log back into the file and cuts it to nothing, under the writer lock: a load leaves
  // its log at the size limit, tens of MB on disk for as long as the program would run. The copy
  // syncs the whole new index to disk, a second or more that the loaded rows, committed and
  // searchable at EndBulkLoad, need not wait for; the builder cuts the log once its pass has ended.
  // Readers still in the log make it wait up to the busy timeout. Error "cut the log after a bulk
  // load: ..." (the log then stays until the next cut or the close).
  Status CutLogAfterLoad();
  // True while the mark is set in the file (a load running, or one that failed in this process).
  Result<bool> BulkLoadPending();
  // True when this index was opened over an unfinished load and emptied at open.
  bool RecoveredUnfinishedLoad() const { return recovered_unfinished_load_; }
  // True from a BeginBulkLoad of this process until its EndBulkLoad: the rows of the records being
  // loaded are on their way in, so files_fts holds fewer rows than it is about to. Answered without
  // the file or a lock.
  bool LoadUnderWay() const { return load_under_way_.load(std::memory_order_acquire); }

  // Number of file rows.
  Result<int64_t> GetCount();
  // Whether any file row exists (false and Ok on an empty table).
  Result<bool> HasAny();
  // One page of paths in ascending row id after `cursor` (0 = from the start); `limit` below 1 means
  // 1000. The next cursor is the last row id when the page is full, else 0.
  struct PathPage {
    std::vector<std::string> paths;
    int64_t next_cursor = 0;
  };
  Result<PathPage> GetAllPaths(int64_t cursor, int limit);
  // Writes a compacted copy of the whole database to `destination` (replacing a file there) and
  // answers the numbers of file rows and chunk rows copied. Holds the writer lock for the whole copy.
  struct SnapshotCounts {
    int64_t files = 0;
    int64_t chunks = 0;
  };
  Result<SnapshotCounts> ExportSnapshot(const std::string& destination);
  // Closes the writer, then the readers (waiting for reads in flight). Later calls fail with
  // ErrFTSClosed(); a second Close is Ok.
  Status Close();

  // ---- File queries ----

  // Paths best first for a user's query, with coverage when computed. The limit applies to every
  // expression run; 0 or less means no limit. Error "fts5 search: ..." when FTS5 rejects the
  // expression (the keyword searcher then falls back to the search keys).
  // The query is read within the bounds of BoundFTSQuery. Once `ctx` ends, the statement running
  // stops and the call answers the context's error.
  Result<CoverageResult> SearchWithCoverage(const Context& ctx, std::string_view query, int limit);
  // Which rows a search keeps: with a filter (see RowFilter) the matched rows are read in rank
  // order and only the files it keeps come back, as `files`; the limit then counts kept rows only,
  // so a caller that drops rows (gone files, filters) still gets the best `limit` of those it keeps.
  // The fallback expressions run only when the expression before matched no row at all, and the
  // character fallback not at all when the records say no live row can pass its coverage rule.
  Result<CoverageResult> SearchWithCoverage(const Context& ctx, std::string_view query, int limit,
                                            const RowFilter& keep);
  Result<CoverageResult> SearchWithCoverage(std::string_view query, int limit) {
    return SearchWithCoverage(Context::Background(), query, limit);
  }
  // SearchWithCoverage with the paths stably sorted by coverage, highest first.
  Result<std::vector<std::string>> Search(std::string_view query, int limit) {
    return Search(Context::Background(), query, limit, nullptr);
  }
  // The same paths in the same order, ranked by `ranked_by` (may be null) where it holds the very
  // rows of files_fts (see RowFilter::rank_only), else by files_fts.
  Result<std::vector<std::string>> Search(const Context& ctx, std::string_view query, int limit,
                                          FileRecordSource* ranked_by);
  // Hits with a snippet of the path ("<mark>...</mark>", at most 32 tokens).
  Result<std::vector<SearchHit>> SearchWithSnippet(std::string_view query, int limit);

  // ---- Text chunks ----

  Result<int64_t> UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) override;
  Prepared PrepareChunks(const std::vector<foundation::ChunkRecord>& records) override;
  Prepared SegmentChunks(const std::vector<foundation::ChunkRecord>& records) override;
  std::shared_ptr<const AheadTokens> FindChunkTokens(std::span<const std::string> segments) override;
  Result<int64_t> UpsertPreparedChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records,
                                       Prepared prepared) override;
  Result<std::vector<foundation::ChunkHit>> SearchChunks(std::string_view query, int limit) override;
  Result<std::vector<foundation::ChunkHit>> SearchChunksInFile(std::string_view file_id, std::string_view query,
                                                          int limit) override;
  // The stored chunks of `file_id` among `indexes`, in ascending chunk index; absent ones are skipped.
  Result<std::vector<foundation::ChunkRecord>> GetChunks(std::string_view file_id, const std::vector<int64_t>& indexes);
  Status DeleteChunksByFile(std::string_view file_id) override;
  // Number of rows of file_chunks.
  Result<int64_t> ChunkCount();

  // ---- Plugin items ----

  Status SyncPluginItems(std::string_view plugin_id, const std::vector<foundation::SearchItem>& items) override;
  Status ClearPluginItems(std::string_view plugin_id) override;
  // Items matching `query`, best first, scored 1 - 0.05 x position (at least 0.1), halved when the
  // title misses the query; a limit of 0 or less means 10. A failure while stepping through the rows
  // fails the call.
  Result<std::vector<foundation::SearchItem>> SearchPluginItems(std::string_view query, int limit);
  // Every stored item with score 1.0, in table order. Errors "snapshot plugin items: ..." and
  // "snapshot plugin items scan: ..." (a failure while stepping drops the items read so far).
  Result<std::vector<foundation::SearchItem>> PluginItemsSnapshot();

  // The reader pool as a plugin-item query handle.
  PluginItemQuerier& Querier();

 private:
  class ReaderQuerier;
  FTSIndex() = default;
  static Result<std::shared_ptr<FTSIndex>> open(const std::string& db_path, const FTSIndexOptions& options);
  Status createSchema() REQUIRES(mu_);
  Status migrateTokenizer() REQUIRES(mu_);
  Status migratePrefixIndex() REQUIRES(mu_);
  Status migrateHashVersion() REQUIRES(mu_);
  Status createChunkTables() REQUIRES(mu_);
  Status recoverUnfinishedLoad() REQUIRES(mu_);
  Status emptyFileRows(sqlite::Connection& db);
  // Moves the last pages of an incrementally vacuumed file into its free ones and cuts the file.
  Status releaseFreePages(sqlite::Connection& db) REQUIRES(mu_);
  // Merges a load's segments into one, committing as it goes.
  Status mergeFileSegments(sqlite::Connection& db) REQUIRES(mu_);
  // `texts_kept`: the texts stay unchanged while `st` holds them, so SQLite need not copy them.
  Status upsertFileRow(sqlite::Statement& st, int64_t rowid, std::string_view name, std::string_view path,
                       std::string_view ext, bool texts_kept = false);
  Result<sqlite::Connection*> writer() REQUIRES(mu_);
  Result<sqlite::ReaderPool::Lease> reader();

  // The rows matching `expression`, best first: the filter's records' when they rank the same rows,
  // else files_fts's.
  Result<Ranked> searchWithQuery(const Context& ctx, std::string_view expression, int limit,
                                 const RowFilter* keep = nullptr, const std::vector<std::string>* cover = nullptr);
  // files_fts's rows read in rank order, handed to the filter's records a batch at a time.
  Result<Ranked> readRanked(const Context& ctx, std::string_view expression, int limit, const RowFilter* keep);
  // Whether the filter's records hold as many rows as files_fts (or as a load of this process is
  // bringing it up to), so that they rank the same rows.
  bool recordsHoldTheRows(const RowFilter& keep);
  std::optional<std::vector<int>> coverageScores(const Context& ctx, const Ranked& candidates,
                                                 const std::vector<std::string>& tokens);
  std::optional<std::vector<int>> coverageByQueries(const Context& ctx, const Ranked& candidates,
                                                    const std::vector<std::string>& tokens);
  // The hits the coverage rule keeps (all of them below 3 tokens), moved out of `hits`.
  Result<CoverageResult> keepCovered(const Context& ctx, Ranked& hits, const std::vector<std::string>& tokens);
  // Moves the kept rows' paths (or files) out of `hits`.
  CoverageResult filterFallbackHits(const Context& ctx, Ranked& hits, const std::vector<std::string>& units);
  struct SnippetHits {
    std::vector<SearchHit> hits;
    Ranked rows;  // aligned with hits
  };
  Result<SnippetHits> searchWithSnippetQuery(std::string_view expression, int limit);
  // The segments of `records` and, with `find_tokens`, the index's tokens of them.
  Prepared prepareChunks(const std::vector<foundation::ChunkRecord>& records, bool find_tokens);
  Result<std::vector<foundation::ChunkHit>> searchChunks(std::string_view file_id, std::string_view query, int limit,
                                                    std::string_view context);

  std::string db_path_;
  std::shared_ptr<foundation::Logger> logger_;
  Clock* clock_ = nullptr;
  size_t coverage_on_rows_max_ = 0;
  bool recovered_unfinished_load_ = false;
  std::atomic<bool> load_under_way_{false};
  Mutex mu_;  // the writer lock
  // The number of file rows as last read, kept while no write was made since (writes_ counts them):
  // a search that ranks from the records compares it with theirs without taking a connection.
  std::optional<int64_t> fileRowCount();
  std::atomic<uint64_t> writes_{0};
  Mutex count_mu_;
  bool counted_ GUARDED_BY(count_mu_) = false;
  uint64_t counted_at_ GUARDED_BY(count_mu_) = 0;
  int64_t count_ GUARDED_BY(count_mu_) = 0;
  std::unique_ptr<sqlite::Connection> write_db_ GUARDED_BY(mu_);
  std::unique_ptr<sqlite::ReaderPool> read_db_;
  std::unique_ptr<ReaderQuerier> querier_;
  // Tokenizers for counting coverage on candidate rows, made once and reused.
  Mutex tokenizers_mu_;
  std::vector<std::unique_ptr<coverage::Tokenizer>> tokenizers_ GUARDED_BY(tokenizers_mu_);

  // The log's checkpoints run on a thread of their own once the log holds the autocheckpoint size:
  // a checkpoint copies up to 128 MiB back and syncs the file, and on the writing thread it made one
  // write in a few dozen take three times as long.
  // The cut of the log after a bulk load stops the rounds and starts them again around it.
  void startCheckpoints() REQUIRES(mu_);
  void stopCheckpoints();
  int checkpoint_pages_ = 0;
  Mutex checkpoints_mu_;
  // last: stopped before the rest goes
  std::unique_ptr<sqlite::LogCheckpointer> checkpointer_ GUARDED_BY(checkpoints_mu_);
};

// The plugin-item query on any database with a plugin_items_fts table; a null handle answers an empty
// list. Errors "plugin_items_fts search: ..." and "plugin_items_fts scan: ...".
Result<std::vector<foundation::SearchItem>> SearchPluginItemsDB(PluginItemQuerier* db, std::string_view query, int limit);

}  // namespace pelora::storage
