// FTSBuilder: one background pass that brings the keyword indexes in line with the file records of
// the key-value store. For every live record of non-zero size it writes the search keys, the
// full-text row and the record's fts_indexed flag, in batches of 1000, pausing after a batch while
// the semantic plugin is busy rebuilding its own store.
//
// On an empty (or absent) full-text index, or one whose last bulk load never ended, the pass is a
// full rebuild that ignores the fts_indexed flags; otherwise it is incremental and skips the records
// already marked. A full rebuild with a full-text index is a bulk load (FTSIndex::BeginBulkLoad): the
// rows wait on disk until the pass has read every record and then go in in ascending row id, in slices
// of `bulk_slice` in one transaction each; the search keys go without the store's log
// (gathered into sorted runs beside the pass through a bounded queue and handed to the store as whole
// table files when the load ends), so that a crash anywhere in it leaves the load's mark set and the
// next start loads everything again. Either way the stores end with the same records, keys and rows. Once a pass has finished
// without error, later BuildAsync calls do nothing for the life of the object; records stored after
// that (a later bulk index) are brought in by CatchUpAsync.
//
// A first index can feed the same bulk load from its walk instead (BeginFedLoad, Feed, EndFedLoad):
// the records are stored already marked fts_indexed and their keys are gathered beside the walk, so
// no pass reads them back. The load's mark covers the records marked before their rows are in, as above.
// Either way the full-text rows wait on disk (FTSRowLoad, "<fts_index.db>.bulk-rows.tmp") until the
// records are all read and then go in in ascending row id.
//
// Thread safety: every method may be called from any thread. The pass runs on a thread owned by the
// builder; the destructor cancels it and waits for it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/context.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/search_repo.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::storage {

// The full-text rows of a bulk load, added in any order and written in ascending row id. Row ids
// are hashes of the paths: rows in the order records come (a walk's, or the store's key order)
// touch pages all over the row tables and cut FTS5's pending lists short at every smaller row id,
// while in row-id order each page is written once. The rows wait on disk in buckets by row id, so
// memory holds one bucket (a 64th of the rows) and two slices.
//
// Not thread-safe: one thread adds, then loads.
class FTSRowLoad {
 public:
  // Empties `dir` (left by a load a crash cut short) and opens its bucket files there. Each
  // transaction of Load writes `slice` rows (the last one the rest); `on_slice` is called after each
  // with the rows committed so far.
  FTSRowLoad(std::shared_ptr<FTSIndex> fts, std::string dir, size_t slice,
             std::function<void(int64_t loaded)> on_slice = {});
  // Removes the bucket files.
  ~FTSRowLoad();
  FTSRowLoad(const FTSRowLoad&) = delete;
  FTSRowLoad& operator=(const FTSRowLoad&) = delete;

  // Puts `row` in its bucket. The first failure (creating or writing the files) is answered by this
  // and every later call, and by Load.
  Status Add(const FileRecord& row);
  // Rows laid out ahead as their buckets hold them (Encode), so that AddEncoded only appends bytes.
  static constexpr int kSpillBuckets = 64;
  struct Encoded {
    std::array<std::string, kSpillBuckets> bytes;
    std::array<int64_t, kSpillBuckets> rows{};
    int64_t count = 0;
  };
  static void Encode(const FileRecord& row, Encoded& out);
  // Add of every row encoded into `rows`, in the order they were encoded; the same failures.
  Status AddEncoded(const Encoded& rows);
  // Writes every row added with FTSIndex::BulkLoadFiles, in ascending row id, reading the next slice
  // back and finding its tokens (AheadTokens) while one is written (two slices at most in memory).
  // Call once.
  Status Load();
  // Removes what a load left in `dir`.
  static void Remove(const std::string& dir);

  int64_t Added() const { return added_; }
  int64_t Loaded() const { return loaded_; }
  // Time spent in BulkLoadFiles.
  Duration Busy() const { return busy_; }

 private:
  struct Buckets;
  std::shared_ptr<FTSIndex> fts_;
  size_t slice_;
  std::function<void(int64_t)> on_slice_;
  std::unique_ptr<Buckets> buckets_;
  int64_t added_ = 0;
  int64_t loaded_ = 0;
  Duration busy_{0};
};

struct FTSBuilderOptions {
  // Records per batch.
  size_t batch_size = 1000;
  // Full-text rows per transaction of a bulk load; 0 turns the bulk load off (a full rebuild then
  // writes like an incremental pass). Two slices, with the tokens found ahead for them, are in
  // memory at once; a slice of half the size costs the writer no more work per row.
  size_t bulk_slice = 12500;
  // How a bulk load gathers and writes its search keys (runs in memory and on disk, table files).
  // The keys' merge at the load's end runs beside the full-text rows: on one thread it takes as long
  // as they do, on two it ends well before them; a third would only hold more memory.
  SortedKeyLoadOptions key_load{.merge_threads = 2};
  // Called after each slice of a bulk load is committed (on the slice writer's thread), with the
  // rows loaded so far; an observation point for tests, empty in the program.
  std::function<void(int64_t loaded)> on_slice;
  // Called once a bulk load's search keys are in the store, before the store compacts what a fed
  // load wrote (on the keys' thread); an observation point for tests, empty in the program.
  std::function<void()> on_keys_stored;
  // The wait after a batch while the semantic plugin is busy.
  Duration busy_pause = std::chrono::seconds(2);
  // Times the pass and its pauses; the real clock when null.
  Clock* clock = nullptr;
  // Called on the pass's thread after each record is added to the current batch, with the batch's
  // size; an observation point for tests, empty in the program.
  std::function<void(size_t gathered)> on_gathered;
};

class FTSBuilder {
 public:
  // `repo` is required; `fts` may be null (then only search keys are built); `logger` may be null
  // (the process fallback logger is used).
  FTSBuilder(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<storage::FTSIndex> fts,
             std::shared_ptr<foundation::Logger> logger, FTSBuilderOptions options = {});
  ~FTSBuilder();
  FTSBuilder(const FTSBuilder&) = delete;
  FTSBuilder& operator=(const FTSBuilder&) = delete;

  // Installs the test asked once per flushed batch ("is the semantic plugin rebuilding?"). Install it
  // before BuildAsync; an empty function means never busy.
  void SetVectorBusyCheck(std::function<bool()> fn);

  // Starts a pass in the background unless one is running or one has already succeeded; returns at
  // once. The pass has its own cancellation, not tied to any caller's.
  void BuildAsync();
  // Starts a pass even after one has succeeded, so that records stored since (a bulk index of another
  // folder) reach the full-text index. While a pass runs, one more pass follows it, so records stored
  // during the running one are not missed. Returns at once.
  void CatchUpAsync();
  // Cancels the running pass (it stops before the next record, or ends its pause at once); nothing
  // when none runs.
  void Cancel();
  // Cancels the running pass and refuses every later one (the program is stopping).
  void Close();
  // ---- A load fed by the walk of a first index ----

  // Begins a bulk load fed by Feed instead of a pass over the stored records; the caller has found
  // the store without records. Only when the full-text index is present and empty (or holds an
  // unfinished load), the bulk load is on and no pass runs; false otherwise (nothing begun: the pass
  // after the walk does the work). While the load is open the builder counts as building.
  // `replace_rows`: the caller has removed every record, so the walk hands over every file that
  // will have one: the rows present are dropped (BeginBulkLoad empties files_fts) and refilled from
  // the walk, even after an earlier pass succeeded, and no row outlives its file.
  bool BeginFedLoad(bool replace_rows = false);
  // Called with each batch of records before it is stored: sets fts_indexed on the records the load
  // indexes (size above 0). Nothing when no fed load is open.
  void MarkFed(std::vector<foundation::FileIndexRecord>& records) const;
  // Called with each batch once it is stored (stored[i]: records[i] was written): queues the search
  // keys and full-text rows of the records marked by MarkFed. Safe from several threads at once.
  void Feed(const std::vector<foundation::FileIndexRecord>& records, const std::vector<uint8_t>& stored);
  // A batch's full-text rows and search keys cut before its store, on the thread that built it.
  struct FedCut {
    std::vector<uint8_t> take;  // the records cut: those marked; empty when nothing was cut
    FTSRowLoad::Encoded rows;
    SearchKeyBatch keys;
  };
  // What Feed would queue for `records` (after MarkFed) were every one of them stored; empty when
  // no fed load is open.
  FedCut CutFed(const std::vector<foundation::FileIndexRecord>& records) const;
  // Feed, given CutFed of the same records as they still are: the cut is used when it holds the
  // very records Feed takes, else Feed cuts them itself. Queues the same either way.
  void Feed(const std::vector<foundation::FileIndexRecord>& records, const std::vector<uint8_t>& stored,
            FedCut&& cut);
  // Ends the fed load once nothing feeds it any more: writes what is left and ends the load. After a
  // failed write or a Cancel the load's mark stays set, so the next start loads everything again.
  // True when the load ended (every record stored marked has its keys and row). The builder counts as
  // built only when the walk was `complete` too; after a walk cut short the merge is left out and
  // the next BuildAsync runs an incremental pass, as after a cancelled pass.
  bool EndFedLoad(bool complete);
  // EndFedLoad on the builder's own thread: returns at once, the builder counting as building until
  // the load has ended. The rows of the records stored marked go in behind the walk; until the load
  // ends its mark stays set, so a process killed meanwhile loads everything again at its next start
  // (the index is emptied at open). A load whose writes failed is followed by a pass over the stored
  // records at once.
  void EndFedLoadAsync(bool complete);

  bool IsBuilding() const;
  bool IsBuilt() const;
  // Blocks until no pass runs (for shutdown and tests). The log a bulk load left may still be being
  // cut on the builder's thread then (the full-text index's writes wait for it; the destructor too).
  void Wait();

 private:
  struct Pass;
  void start(bool catch_up);
  // A pass on the calling thread (the builder's own), as start() would run it.
  void runOnThisThread();
  bool endFedLoad(bool complete, bool* again, bool* retry = nullptr);
  bool closed_now() const;
  void run(Context ctx, CancelFunc cancel);
  std::optional<Error> runPass(const Context& ctx, size_t& last_batch);
  void flush(Pass& pass, bool final_flush);
  void startBulkWriters(Pass& pass, bool marks);
  void flushBulk(Pass& pass);
  void endBulk(Pass& pass, bool cancelled, const Context& ctx);
  std::string spillDir() const;
  // Gives the store back the memory-table size a fed load lowered (once).
  void restoreMemtable(Pass& pass);
  void logBulk(const Pass& pass) const;
  void logEnd(const Pass& pass, const std::string& took, size_t last_batch) const;
  // Cuts the full-text index's log once a bulk load has ended and the builder's flags are cleared.
  void cutLoadLog();

  std::shared_ptr<storage::SearchRepo> repo_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<foundation::Logger> logger_;
  FTSBuilderOptions options_;
  Clock& clock_;
  std::function<bool()> vector_busy_check_;

  // The flags and the running pass's cancel. No function holds it together with fed_mu_ or
  // thread_mu_.
  mutable Mutex mu_;
  bool index_built_ GUARDED_BY(mu_) = false;
  bool index_building_ GUARDED_BY(mu_) = false;
  bool again_ GUARDED_BY(mu_) = false;  // a catch-up was asked for while a pass ran
  bool closed_ GUARDED_BY(mu_) = false;
  CancelFunc cancel_ GUARDED_BY(mu_);
  std::condition_variable idle_cv_;  // index_building_ went false

  // The load fed by the walk, open from BeginFedLoad to EndFedLoad; fed_ctx_ ends with Cancel.
  Mutex fed_mu_;
  std::unique_ptr<Pass> fed_ GUARDED_BY(fed_mu_);
  std::atomic<bool> fed_open_{false};
  // A bulk load ended and left its log for cutLoadLog.
  std::atomic<bool> log_to_cut_{false};
  void feedCut(const FTSRowLoad::Encoded& rows, SearchKeyBatch&& keys);
  // Feed calls handing keys over outside fed_mu_; EndFedLoad waits for none.
  int feeding_ GUARDED_BY(fed_mu_) = 0;
  std::condition_variable fed_idle_;
  Context fed_ctx_ GUARDED_BY(fed_mu_) = Context::Background();
  MonoTime fed_start_ GUARDED_BY(fed_mu_){};

  Mutex thread_mu_;
  std::jthread worker_ GUARDED_BY(thread_mu_);
};

}  // namespace pelora::storage
