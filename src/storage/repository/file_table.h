// The file table: every live file record of the key-value store held in memory, compact, so that
// the full scan, the live count and the fetch of result rows answer without reading the store.
//
// One table per store handle (FileTable::Of). It watches the store's writes to the "file:" family
// from the moment its load starts (writers pay nothing for it before), so every writer (single
// writes, bulk batches, tombstones, deletions) keeps it current without knowing of it. Its rows come
// from one walk of the family in the background (StartLoad); writes committed during the walk are
// kept aside and applied after it, in commit order, so the finished table equals the store. Until
// then Ready() is false and callers read the store instead. Close() of the handle stops the walk and
// frees the table.
//
// The table's parts: the rows and folders (FileRows, file_rows.h) with the full scan of names and
// paths (file_scan.cpp); the term index with its postings and scoring (TermIndex, term_index.h); the
// evaluation of a full-text MATCH expression over them (MatchEvaluation, match_expression.h). This
// class loads them, keeps them current and locks them.
//
// Answers equal those of the store's own scan (SearchRepo::SearchStore) for the same records: the
// same matching (the key with only A to Z folded holds the lower-cased query, and so does the
// lower-cased name or path), the same filter, the same stable sorts with the path as the last key.
//
// Safe for concurrent use: searches share a lock, writes take it alone, so a search sees the table
// before or after a whole batch, never part of one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "storage/database/db.h"
#include "storage/repository/file_rows.h"
#include "storage/repository/search_repo.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {

class BestFirst;
class ImageReader;
class TermIndex;

// What the table needs of one record of a bulk insert before its lock, worked out from the record
// alone by the thread that prepares the insert (FileTable::Ahead).
struct RowAhead {
  uint64_t hash = 0;       // FileRows::HashKey of the key
  bool live = false;       // no tombstone: the record is a row; the rest is set only then
  bool noise = false;      // IsNoiseRecord
  std::string lower_tail;  // FileRows::LowerTail of the path
  TermIndex::RowCut cut;   // TermIndex::CutAhead, when the table builds the term index
  int64_t rowid = 0;       // FileRowID of the path
};

class FileTable final : public WriteListener, public std::enable_shared_from_this<FileTable> {
 public:
  // The table of `db`, made (empty, not ready, not yet watching writes) on the first call.
  static std::shared_ptr<FileTable> Of(DB& db);

  explicit FileTable(DB& db);
  ~FileTable() override;
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // Makes the load also build the term index behind Ranked(). Call before StartLoad(). It answers the
  // ranked step several times faster than files_fts, but it costs about 65 bytes per file (a
  // million files: 65 MB more) and cuts every name and folder at the load.
  void EnableTermIndex() { terms_wanted_.store(true); }
  // Makes the table keep an image of itself in the file `path` (table_image.h): written when the
  // store closes, with the stamp of its final state, and taken back by the next load instead of the
  // walk when the store's stamp is still that one. An image that does not hold together, was written
  // by another version or for another state is never used: the load walks the store instead. An image
  // is read at most once (the load removes it), so that one run's image cannot outlive that run's
  // writes. Call before StartLoad().
  void KeepImage(std::string path);
  // Starts the background walk once; later calls do nothing. `ended` (may be empty), given to the
  // call that starts the walk, is called on the walk's thread when it ends: with the live count once
  // the table is ready, with nullopt when it ended without (the store closed or failed).
  void StartLoad(std::function<void(std::optional<int64_t> live)> ended = {});
  // While a bulk run feeds the table from an empty store: the term index gathers what the writes
  // add and builds its postings once, at EndFeeding, instead of folding the additions in again and
  // again as the table grows (each fold a rebuild of all, under the lock that every stored batch
  // waits for). Meanwhile the ranked step is left to files_fts (IndexedCount() is nullopt); rows,
  // the scan, Lookup and the live count answer as ever. Nothing when not ready or without the term
  // index; EndFeeding without BeginFeeding does nothing.
  void BeginFeeding();
  void EndFeeding();

  // For each record and its store key (aligned), what Applied works out for it before the lock, as
  // Applied would; `out` is left empty while the table is not ready (Applied then works it out).
  void Ahead(const std::vector<foundation::FileIndexRecord>& records, const std::vector<std::string_view>& keys,
             std::vector<RowAhead>& out) const;

  // Whether the last load took the table back from its image rather than walking the store.
  bool FromImage() const { return from_image_.load(std::memory_order_acquire); }
  // True once the walk has ended and the writes kept aside are applied.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  // Waits until Ready() or the walk has ended without it (the store closed or failed); answers Ready().
  bool WaitReady();

  // SearchRepo::Search over the table; nullopt while not ready. Errors: the context's.
  std::optional<Result<SearchPage>> Search(const Context& ctx, std::string_view query,
                                           const foundation::SearchFilters& filters, std::string_view sort_by,
                                           std::string_view sort_order, int64_t limit, int64_t offset);

  // Whether some live row may hold `need` of the units: each Han unit counted where the row's
  // name, path or extension holds its bytes, every Latin unit (ASCII, compared lower-cased) required
  // in its lower-cased path and counted, and `others` counted everywhere. False only when no row
  // can; nullopt while not ready.
  std::optional<bool> MayHoldUnits(const std::vector<std::string>& han, const std::vector<std::string>& latin,
                                   size_t others, size_t need) const;

  // The live files whose records are neither marked fts_indexed (as the term index knows the mark)
  // nor empty, in row order; nullopt while not ready. What a repair writes full-text rows for,
  // without reading every record of the store.
  std::optional<std::vector<foundation::FileInfo>> UnmarkedFiles() const;

  // The number of live records; nullopt while not ready, except while the load takes back an image
  // whose stamp is the store's: then the image's count. Takes no lock: never waits for a write.
  std::optional<int64_t> LiveCount() const;

  // The live files among `paths` in the given order (repeats repeat), and how many of them are live
  // before `filters` (when given) drop some; nullopt while not ready.
  struct Files {
    std::vector<foundation::FileInfo> files;
    int64_t live = 0;
  };
  std::optional<Files> Lookup(const std::vector<std::string>& paths, const foundation::SearchFilters* filters);

  // The ranked full-text step over the rows the full-text index holds (records marked FTSIndexed),
  // answered as files_fts answers "MATCH <expression> ORDER BY bm25(files_fts, 10.0, 2.0, 0.5)"
  // with a limit over rows (name: FTSNameColumn of the record's name, path, extension): the tokens
  // of FTS5's unicode61 tokenizer, phrases and prefixes, AND, OR, NOT, parentheses and implicit AND,
  // and FTS5's bm25 (idf per phrase, k1 = 1.2, b = 0.75, the row's length over the average). Rows of
  // equal rank come in ascending row id (FTS5 leaves their order open). At most `limit` rows (all
  // when below 1), best first.
  struct RankedRows {
    // Without `filters`: the rows' paths, their records' names (not yet the index's name column)
    // and extensions. With `filters` these stay empty: the rows come as `files`, which hold them.
    std::vector<std::string> paths;
    std::vector<int64_t> rowids;
    std::vector<std::string> names;
    std::vector<std::string> exts;
    std::vector<double> ranks;  // bm25 as FTS5 gives it (negative; lower is better)
    std::vector<foundation::FileInfo> files;  // with `filters`: the kept rows' files, aligned
    int64_t matched = 0;        // rows the expression matched, before `filters`, `keep` and the limit
    // With `cover`: per row returned, how many of those terms match it as the prefix query
    // escapeFTS(term) + "*" (none when one of them is not such a query, as FTS5 would reject it).
    std::optional<std::vector<int>> coverage;
    // With `late_paths`: the files are empty; FillFiles puts them in whole from `rows` (file i's
    // row) while the table is still at `generation`, and GlanceRows shows what ordering them reads
    // before that. They are the best rows, but in no particular order: `ranks` and `rowids`
    // (RanksBefore) give their order.
    bool late = false;
    std::vector<uint32_t> rows;
    uint64_t generation = 0;
  };
  // Marks which of a batch of paths to keep (flags arrive zeroed, one per path).
  using PathFilter = std::function<void(const std::vector<std::string>& paths, std::vector<uint8_t>& keep)>;
  // With `filters`, only the live rows that pass them as Lookup() applies them (the noise rules
  // too) are kept, each row tested before it is ranked, so that paths are put together only for rows
  // kept; they come as `files` (each path put together once, into its file). With `keep`, the matched rows (those `filters` keeps) are
  // handed to it in rank order, a batch at a time, without the table's lock held, and only the rows
  // it keeps are returned. Only kept rows count toward `limit`.
  // nullopt while not ready or without the term index, for an expression outside those forms (column
  // filters, NEAR, "+", "^", a phrase without tokens, anything FTS5 would reject), on a table of more
  // than 2^24 rows, and when the table was compacted while `keep` ran: the caller asks files_fts
  // instead. Errors: the context's.
  // With `late_paths` (and `filters`, without `keep`) the files come empty, and `late` set: a
  // caller that shows a few of many asks FillFiles for those. They come unordered: such a caller
  // orders them itself.
  std::optional<Result<RankedRows>> Ranked(const Context& ctx, std::string_view expression, int limit,
                                           const PathFilter* keep = nullptr,
                                           const foundation::SearchFilters* filters = nullptr,
                                           const std::vector<std::string>* cover = nullptr, bool late_paths = false);
  // Puts the whole file of row rows[at[k]] into files[at[k]] for every k. False, changing
  // nothing, when the rows were renumbered (compacted, cleared) since `generation` or the table is
  // not ready: the answer they came from must be asked for again.
  bool FillFiles(uint64_t generation, const std::vector<uint32_t>& rows, const std::vector<uint32_t>& at,
                 std::vector<foundation::FileInfo>& files) const;
  // Calls see(i, glance) with the glance of row rows[i] for each i of `at` in turn (every i in
  // order when `at` is null), the table's lock held. False, calling nothing, as FillFiles.
  bool GlanceRows(uint64_t generation, const std::vector<uint32_t>& rows, const std::vector<uint32_t>* at,
                  const std::function<void(uint32_t, const LateGlance&)>& see) const;
  // The number of rows the full-text index holds by the table's count; nullopt while not ready.
  std::optional<int64_t> IndexedCount() const;

  // Bytes held by the rows, texts and indexes (capacity, not only size).
  size_t MemoryBytes() const;

  // WriteListener.
  std::string_view Prefix() const override;
  void Applied(const std::vector<WriteOp>& ops) override;
  void Closed() override;
  void Settled(const StoreStamp& stamp) override;

 private:
  void load();
  // Takes the rows and term index back from the image opened at StartLoad; false (both cleared)
  // when it fails.
  bool restoreImage() REQUIRES(mu_);
  void saveImage(const StoreStamp& stamp, const std::string& path);
  // The walk of the store's records into the table; false when it stopped or failed.
  bool walkStore();
  // `later` (a feeding's writes): the numbering of the rows' words is left there (TermIndex::Later).
  void apply(std::string_view key, std::string_view value, bool deleted, TermIndex::Later* later = nullptr)
      REQUIRES(mu_);
  void upsert(std::string_view key, const foundation::FileIndexRecord& r, TermIndex::Later* later = nullptr)
      REQUIRES(mu_);
  // With the key's hash, FileRows::LowerTail of the path, the row's words, IsNoiseRecord and
  // FileRowID worked out already (all but the first may be null / unset).
  void upsert(std::string_view key, const foundation::FileIndexRecord& r, uint64_t hash, const std::string* lower_tail,
              const TermIndex::RowCut* cut, std::optional<bool> noise = std::nullopt,
              TermIndex::Later* later = nullptr, std::optional<int64_t> rowid = std::nullopt) REQUIRES(mu_);
  void remove(std::string_view key) REQUIRES(mu_);
  void remove(std::string_view key, uint64_t hash) REQUIRES(mu_);
  void compactIfSparse() REQUIRES(mu_);
  void clear() REQUIRES(mu_);
  // The ranked rows `chosen` (places in `best`) handed out as Ranked() answers them, as files with
  // `as_files`; `taken` gets their rows.
  void handOut(const BestFirst& best, const std::vector<size_t>& chosen, bool as_files, bool late_paths,
               RankedRows& out, std::vector<uint32_t>& taken) const REQUIRES_SHARED(mu_);
  // The rows a filter `keep` keeps, in batches in rank order until `want` are kept, the lock let go
  // while it runs (and held again when it returns). False when the table was compacted or closed
  // meanwhile.
  bool keepInBatches(BestFirst& best, size_t want, const PathFilter& keep, const foundation::SearchFilters* filters,
                     RankedRows& out, std::vector<uint32_t>& taken) REQUIRES_SHARED(mu_);
  // The term index for a call that needs none of the table's lock (TokenizeQuery takes its own):
  // it is made before the table is ready and kept while it is.
  const TermIndex* tokenizer() const NO_THREAD_SAFETY_ANALYSIS { return terms_.get(); }
  // The term index for a feeding's numbering, which term_mu_ guards instead of the table's lock
  // (TermIndex::Later); taken under the table's lock, while the table is ready.
  TermIndex* numberer() REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS { return terms_.get(); }

  DB& db_;
  mutable SharedMutex mu_;
  FileRows rows_ GUARDED_BY(mu_);
  // Made by the load when the term index is wanted and its tokenizer opens; then kept (Clear()
  // empties it).
  std::unique_ptr<TermIndex> terms_ PT_GUARDED_BY(mu_);
  // While a feeding runs, the part of the term index that a write's numbering of its words reads
  // and writes (TermIndex::Later) is under this lock alone, so that one writer numbers while the
  // next adds its rows under mu_. A writer takes a ticket before it lets mu_ go and numbers when
  // its ticket's turn comes, so the numberings run in the order of the writes without the next
  // writer waiting for them; whatever else reads or changes the term index during a feeding (its
  // end, a compaction, a clear, its size) takes it under mu_ and waits for every ticket issued.
  // Taken after mu_, never before.
  mutable Mutex term_mu_;
  uint64_t tickets_ GUARDED_BY(mu_) = 0;  // numberings handed out
  uint64_t numbered_ GUARDED_BY(term_mu_) = 0;  // numberings done
  mutable std::condition_variable numbered_cv_;
  void numberInTurn(TermIndex& terms, TermIndex::Later& later, uint64_t ticket) EXCLUDES(term_mu_);
  // Under mu_, so that no ticket is handed out meanwhile.
  void awaitNumberings(MutexLock& lk) const REQUIRES_SHARED(mu_) REQUIRES(term_mu_);

  // Load state.
  Mutex load_mu_;
  std::condition_variable load_cv_;
  bool load_started_ GUARDED_BY(load_mu_) = false;
  bool load_ended_ GUARDED_BY(load_mu_) = false;
  std::function<void(std::optional<int64_t>)> load_ended_fn_ GUARDED_BY(load_mu_);
  bool recording_ GUARDED_BY(load_mu_) = false;  // writes go to pending_ while the walk runs
  struct Pending {
    std::string key, value;
    bool deleted;
  };
  std::vector<Pending> pending_ GUARDED_BY(load_mu_);
  std::thread loader_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> terms_wanted_{false};
  bool feeding_ GUARDED_BY(mu_) = false;  // BeginFeeding without its EndFeeding yet
  std::atomic<int64_t> live_{0};  // rows_.Live() as of the last write applied, for LiveCount()
  // The image (under load_mu_ until the load begins, then the loader's): where it is kept, and the
  // one StartLoad found matching the store, open at its body.
  std::string image_path_ GUARDED_BY(load_mu_);
  std::unique_ptr<ImageReader> image_in_;
  int image_fd_ = -1;
  bool image_terms_ = false;
  std::atomic<bool> image_counts_{false};  // LiveCount() answers image_live_ until Ready()
  std::atomic<int64_t> image_live_{0};
  std::atomic<bool> from_image_{false};
};

}  // namespace pelora::storage
