#include "storage/fts/fts_builder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <deque>
#include <exception>
#include <iterator>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/thread_priority.h"
#include "storage/fts/fts_tokenizer.h"

namespace pelora::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "[FTSBuilder.BuildAsync] ";
constexpr size_t kFedMemtableBytes = 16ull << 20;

std::string ErrText(const std::optional<Error>& err) { return err ? err->Text() : "<nil>"; }

// A writer thread fed through a bounded queue: at most `capacity` items are queued or being written
// at once, so the memory held is bounded by the queue, not by the number of records. After a failed
// write later items are dropped; Finish answers the first failure.
template <class T>
class QueueWriter {
 public:
  // `producer_frees`: written items go back to be freed on the thread of the next Push (or of Finish's
  // caller) instead of on the writer's thread.
  QueueWriter(size_t capacity, std::function<Status(T&)> write, bool producer_frees = false)
      : capacity_(capacity),
        producer_frees_(producer_frees),
        write_(std::move(write)),
        thread_([this] { run(); }) {}
  ~QueueWriter() { (void)Finish(); }
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // Queues `item`, waiting while the queue is full. Items handed back are freed here, before the
  // producer builds its next item, so the memory held stays what the queue bounds.
  void Push(T item) {
    std::vector<T> written;
    {
      MutexLock lock(mu_);
      while (in_flight_ >= capacity_ && !error_.has_value()) space_.wait(lock.native());
      written.swap(written_);
      if (error_) return;
      queue_.push_back(std::move(item));
      ++in_flight_;
      ready_.notify_one();
    }
  }
  // Waits until every queued item is written, ends the thread and answers the first failure.
  Status Finish() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mu_);
    if (error_) return Fail(*error_);
    return Ok();
  }
  bool Failed() {
    MutexLock lock(mu_);
    return error_.has_value();
  }
  // Time spent writing (read it after Finish).
  Duration Busy() const { return busy_; }

 private:
  void run() {
    LowerThisThreadPriority();
    while (true) {
      T item;
      {
        MutexLock lock(mu_);
        while (queue_.empty() && !done_) ready_.wait(lock.native());
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      const auto t0 = std::chrono::steady_clock::now();
      Status written = write_(item);
      busy_ += std::chrono::steady_clock::now() - t0;
      if (!producer_frees_) item = T();  // freed before a waiting producer is let on to build the next one
      {
        MutexLock lock(mu_);
        if (producer_frees_) written_.push_back(std::move(item));
        --in_flight_;
        if (!written && !error_) error_ = written.error();
      }
      space_.notify_all();
    }
  }

  const size_t capacity_;
  const bool producer_frees_;
  std::function<Status(T&)> write_;
  Mutex mu_;  // busy_ is the writer thread's own
  std::condition_variable ready_, space_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  std::vector<T> written_ GUARDED_BY(mu_);  // for the producer to free
  size_t in_flight_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  std::optional<Error> error_ GUARDED_BY(mu_);
  Duration busy_{0};
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace

// The rows go to one of kBuckets files by the top bits of their row id, so one bucket at a time is
// read back and sorted.
struct FTSRowLoad::Buckets {
  static constexpr int kBuckets = kSpillBuckets;

  // Empties `dir` (left by a load a crash cut short) and opens the bucket files.
  explicit Buckets(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_, ec);
    if (ec) {
      failed_ = Error::New(fmt::format("spill full-text rows: create {}: {}", dir_, ec.message()));
      return;
    }
    for (int b = 0; b < kBuckets; ++b) {
      files_[b].reset(std::fopen(bucketPath(b).c_str(), "w+b"));
      if (!files_[b]) {
        failed_ = Error::New(fmt::format("spill full-text rows: open {}: {}", bucketPath(b), std::strerror(errno)));
        return;
      }
      // Rows are added under the feeders' lock: one write call per 64 KB instead of per 4 KB.
      std::setvbuf(files_[b].get(), nullptr, _IOFBF, 64 << 10);
    }
  }
  ~Buckets() {
    for (auto& f : files_) f.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Buckets(const Buckets&) = delete;
  Buckets& operator=(const Buckets&) = delete;

  Status Add(const storage::FileRecord& r) {
    if (failed_) return Fail(*failed_);
    std::FILE* f = files_[bucketOf(FileRowID(r.FileID))].get();
    bool ok = true;
    for (const std::string* field : {&r.FileID, &r.Name, &r.Path, &r.Ext}) {
      const uint32_t n = static_cast<uint32_t>(field->size());
      ok = ok && std::fwrite(&n, sizeof n, 1, f) == 1 && (n == 0 || std::fwrite(field->data(), 1, n, f) == n);
    }
    if (!ok) {
      failed_ = Error::New(fmt::format("spill full-text rows: write: {}", std::strerror(errno)));
      return Fail(*failed_);
    }
    ++rows_;
    ++bucket_rows_[bucketOf(FileRowID(r.FileID))];
    return Ok();
  }
  Status AddEncoded(const Encoded& rows) {
    if (failed_) return Fail(*failed_);
    for (int b = 0; b < kBuckets; ++b) {
      const std::string& bytes = rows.bytes[b];
      if (bytes.empty()) continue;
      if (std::fwrite(bytes.data(), 1, bytes.size(), files_[b].get()) != bytes.size()) {
        failed_ = Error::New(fmt::format("spill full-text rows: write: {}", std::strerror(errno)));
        return Fail(*failed_);
      }
      bucket_rows_[b] += rows.rows[b];
    }
    rows_ += rows.count;
    return Ok();
  }
  int64_t BucketRows(int b) const { return bucket_rows_[b]; }

  // Appends the rows of bucket `b` to `out` in the order they were added (the buckets ascend in row
  // id).
  Status Read(int b, std::vector<storage::FileRecord>& out) {
    if (failed_) return Fail(*failed_);
    std::FILE* f = files_[b].get();
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0)
      return Failf("spill full-text rows: read {}: {}", bucketPath(b), std::strerror(errno));
    while (true) {
      storage::FileRecord r;
      bool ended = false;
      for (std::string* field : {&r.FileID, &r.Name, &r.Path, &r.Ext}) {
        uint32_t n = 0;
        if (std::fread(&n, sizeof n, 1, f) != 1) {
          ended = field == &r.FileID && std::feof(f);
          if (!ended) return Failf("spill full-text rows: read {}: cut short", bucketPath(b));
          break;
        }
        field->resize(n);
        if (n > 0 && std::fread(field->data(), 1, n, f) != n)
          return Failf("spill full-text rows: read {}: cut short", bucketPath(b));
      }
      if (ended) break;
      out.push_back(std::move(r));
    }
    files_[b].reset();  // read once: its disk space goes at once
    std::error_code ec;
    fs::remove(bucketPath(b), ec);
    return Ok();
  }
  int64_t Rows() const { return rows_; }

  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  // Buckets ascend as the signed row ids do.
  static int bucketOf(int64_t rowid) {
    return static_cast<int>((static_cast<uint64_t>(rowid) ^ (uint64_t{1} << 63)) >> 58);
  }
  std::string bucketPath(int b) const { return fmt::format("{}/rows-{:02}", dir_, b); }

  std::string dir_;
  std::array<std::unique_ptr<std::FILE, FileCloser>, kBuckets> files_;
  std::optional<Error> failed_;
  int64_t rows_ = 0;
  std::array<int64_t, kBuckets> bucket_rows_{};
};

void FTSRowLoad::Encode(const FileRecord& row, Encoded& out) {
  // The bytes Buckets::Add writes for the row, in the same layout.
  const int b = Buckets::bucketOf(FileRowID(row.FileID));
  std::string& bytes = out.bytes[b];
  for (const std::string* field : {&row.FileID, &row.Name, &row.Path, &row.Ext}) {
    const uint32_t n = static_cast<uint32_t>(field->size());
    bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
    bytes.append(*field);
  }
  ++out.rows[b];
  ++out.count;
}

Status FTSRowLoad::AddEncoded(const Encoded& rows) {
  TRY(buckets_->AddEncoded(rows));
  added_ += rows.count;
  return Ok();
}

FTSRowLoad::FTSRowLoad(std::shared_ptr<FTSIndex> fts, std::string dir, size_t slice,
                       std::function<void(int64_t)> on_slice)
    : fts_(std::move(fts)),
      slice_(std::max<size_t>(slice, 1)),
      on_slice_(std::move(on_slice)),
      buckets_(std::make_unique<Buckets>(std::move(dir))) {}

FTSRowLoad::~FTSRowLoad() = default;

void FTSRowLoad::Remove(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Status FTSRowLoad::Add(const FileRecord& row) {
  TRY(buckets_->Add(row));
  ++added_;
  return Ok();
}

// The rows stably sorted by row id, the order BulkLoadFiles writes them in, so that it finds them sorted.
static std::vector<FileRecord> InRowIDOrder(std::vector<FileRecord> rows) {
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order.emplace_back(FileRowID(rows[i].FileID), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileRecord> sorted;
  sorted.reserve(rows.size());
  for (const auto& [rowid, i] : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

// Slices of `slice_` rows cut in turn from the buckets, however many rows a bucket holds: a bucket
// grows with the load, and whole buckets made a transaction of a large load several times the size
// of a small one's, with as many more rows and tokens held twice in memory. The next slice is read
// and tokenized while one is written, so the writer, which bounds the load's end, never waits for
// the spill files and only hands FTS5 the tokens; the slices are half the size they could be, so
// that two of them in memory take what one took before while the search keys merge beside them.
Status FTSRowLoad::Load() {
  struct Slice {
    std::vector<FileRecord> rows;
    AheadTokens tokens;
  };
  QueueWriter<Slice> writer(1, [this](Slice& slice) -> Status {
    TRY(fts_->BulkLoadFiles(slice.rows, &slice.tokens));
    loaded_ += static_cast<int64_t>(slice.rows.size());
    if (on_slice_) on_slice_(loaded_);
    return Ok();
  }, /*producer_frees=*/true);
  Status read = [&]() -> Status {
    AheadTokens::Sizes last_tokens;
    // Rows read back and sorted, whole buckets at a time; those from `next` on are not handed on yet.
    // The buckets ascend in row id, so slices cut from them in turn ascend too.
    std::vector<FileRecord> pending;
    size_t next = 0;
    const auto push = [&](size_t n) {
      Slice slice;
      const auto from = pending.begin() + static_cast<ptrdiff_t>(next);
      slice.rows.assign(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<ptrdiff_t>(n)));
      next += n;
      slice.tokens.ReserveLike(last_tokens, n);
      for (const FileRecord& r : slice.rows) slice.tokens.AddDocument({r.Name, r.Path, r.Ext});
      last_tokens = slice.tokens.Taken();
      writer.Push(std::move(slice));
    };
    for (int b = 0; b < Buckets::kBuckets && !writer.Failed(); ++b) {
      std::vector<FileRecord> bucket;
      bucket.reserve(static_cast<size_t>(buckets_->BucketRows(b)));
      TRY(buckets_->Read(b, bucket));
      if (bucket.empty()) continue;
      bucket = InRowIDOrder(std::move(bucket));
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(next));
      next = 0;
      if (pending.empty()) {
        pending = std::move(bucket);
      } else {
        pending.insert(pending.end(), std::make_move_iterator(bucket.begin()), std::make_move_iterator(bucket.end()));
      }
      while (pending.size() - next >= slice_) push(slice_);
    }
    if (!writer.Failed() && next < pending.size()) push(pending.size() - next);
    return Ok();
  }();
  Status written = writer.Finish();
  busy_ = writer.Busy();
  if (!read) return read;
  return written;
}

struct FTSBuilder::Pass {
  std::vector<foundation::FileIndexRecord> records;
  std::vector<storage::FileRecord> rows;
  int64_t skipped = 0;
  bool full_rebuild = false;
  bool bulk = false;         // a bulk load runs
  bool bulk_failed = false;  // a slice or the flush failed: the load's mark stays set
  // A bulk load writes its search keys on a thread of its own, beside the pass that reads the
  // records and marks them.
  std::unique_ptr<QueueWriter<SearchKeyBatch>> keys;
  std::unique_ptr<QueueWriter<std::vector<std::string>>> marks;
  std::unique_ptr<SortedKeyLoad> key_load;  // fed by the keys writer only
  std::unique_ptr<FTSRowLoad> rows_load;  // the load's full-text rows until every record is read
  size_t memtable_before = 0;       // the store's memory-table size before a fed load
  bool favoured = false;            // the store favours bulk writes until the load's end compacts it
  Duration settle_time{0};          // that compaction
  // Time spent on the end of the load (the search keys' merge, then the full-text merge).
  Duration end_time{0};
  Duration keys_end_time{0};
  Duration merge_time{0};  // the full-text index's closing merge
  std::optional<Error> last_err;
};

FTSBuilder::FTSBuilder(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<storage::FTSIndex> fts,
                       std::shared_ptr<foundation::Logger> logger, FTSBuilderOptions options)
    : repo_(std::move(repo)),
      fts_(std::move(fts)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()) {
  if (options_.batch_size == 0) options_.batch_size = 1000;
}

FTSBuilder::~FTSBuilder() {
  Cancel();
  // A destructor has nobody to tell: after the Cancel above the load's mark stays set, and the next
  // start loads everything again.
  (void)EndFedLoad(false);
  MutexLock lock(thread_mu_);
  if (worker_.joinable()) worker_.join();
}

void FTSBuilder::SetVectorBusyCheck(std::function<bool()> fn) { vector_busy_check_ = std::move(fn); }

void FTSBuilder::BuildAsync() { start(false); }

void FTSBuilder::CatchUpAsync() { start(true); }

void FTSBuilder::start(bool catch_up) {
  Context ctx = Context::Background();
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (index_building_) {
      if (catch_up) again_ = true;
      return;
    }
    if (index_built_ && !catch_up) return;
    index_building_ = true;
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    cancel_ = cancel;
  }
  MutexLock lock(thread_mu_);
  // A finished pass's thread has cleared its flags and takes no lock any more: joining is quick.
  if (worker_.joinable()) worker_.join();
  // A pass is background work: searches running beside it keep the processors first (the threads
  // it starts inherit the lower priority).
  worker_ = std::jthread([this, ctx, cancel] {
    LowerThisThreadPriority();
    run(ctx, cancel);
  });
}

void FTSBuilder::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  Cancel();
}

void FTSBuilder::Cancel() {
  MutexLock lock(mu_);
  again_ = false;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
}

bool FTSBuilder::IsBuilding() const {
  MutexLock lock(mu_);
  return index_building_;
}

bool FTSBuilder::IsBuilt() const {
  MutexLock lock(mu_);
  return index_built_;
}

void FTSBuilder::Wait() {
  MutexLock lock(mu_);
  idle_cv_.wait(lock.native(), [&] {
    mu_.AssertHeld();  // wait runs the test with the lock taken back
    return !index_building_;
  });
}

void FTSBuilder::startBulkWriters(Pass& pass, bool marks) {
  pass.key_load = repo_->NewSearchKeyLoad(options_.key_load);
  // Deep enough to take in what the walk hands over while a full run is sorted and written.
  pass.keys = std::make_unique<QueueWriter<SearchKeyBatch>>(16, [&pass](SearchKeyBatch& keys) {
    // The key load sorts each run by itself, whatever order the walk hands the records in.
    return SearchRepo::AddSearchKeys(*pass.key_load, keys);
  });
  // A load fed by the walk stores its records already marked.
  if (marks) {
    pass.marks = std::make_unique<QueueWriter<std::vector<std::string>>>(4, [this](std::vector<std::string>& paths) {
      // An unmarked record is only indexed again by the next incremental pass: not worth failing for.
      if (auto m = repo_->MarkFTSIndexed(paths); !m)
        logger_->Warnf("{}Failed to mark FTSIndexed batch: {}", kTag, m.error().Text());
      return Ok();
    });
  }
  pass.rows_load = std::make_unique<FTSRowLoad>(fts_, spillDir(), options_.bulk_slice, options_.on_slice);
}

void FTSBuilder::flushBulk(Pass& pass) {
  // The records may be marked before their keys and rows are committed: harmless, since until the
  // load ends a crash or a failure leaves its mark set and the next pass ignores every flag.
  if (pass.records.empty()) return;
  if (pass.marks) {
    std::vector<std::string> paths;
    paths.reserve(pass.records.size());
    for (const auto& r : pass.records) paths.push_back(r.Path);
    pass.marks->Push(std::move(paths));
  }
  pass.keys->Push(SearchKeyBatch::Cut(pass.records));
  pass.records.clear();
}

// Waits for the writers, writes the full-text rows, then makes the keys durable and ends the load,
// unless a write failed: then the load's mark stays set and the next pass loads everything again.
// Once `ctx` is cancelled (the program may be stopping) the rows already gathered still go in, so
// that every marked record has its row, but the load ends without its merge: the segments merge
// later, as the rows of incremental passes do.
void FTSBuilder::endBulk(Pass& pass, bool cancelled, const Context& ctx) {
  const Status keys = pass.keys->Finish();
  const MonoTime t0 = clock_.Monotonic();
  // Every key is gathered: their merge into the store runs while the last full-text slices are
  // written. Keys in the store without their rows are harmless: the load's mark stays set until both
  // are in, and a reload writes the same keys again.
  Status merged = Ok();
  std::thread merge;
  if (keys) {
    merge = std::thread([this, &pass, &merged] {
      const auto m0 = std::chrono::steady_clock::now();
      merged = pass.key_load->Finish();
      const auto m1 = std::chrono::steady_clock::now();
      pass.keys_end_time = std::chrono::duration_cast<Duration>(m1 - m0);
      if (merged && options_.on_keys_stored) options_.on_keys_stored();
      // The records the walk wrote lie in level 0 uncompacted: compacted once here, beside the
      // last full-text slices, after the keys' tables are in, so that those reach the bottom
      // level whole instead of landing above a compaction that covers their range.
      if (pass.favoured) {
        if (auto s = repo_->FavourBulkWrites(false); !s)
          logger_->Warnf("{}Failed to compact the store after the load: {}", kTag, s.error().Text());
        pass.favoured = false;
        pass.settle_time = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - m1);
      }
      // Nothing feeds the load any more: the store's own memory-table size comes back here, beside
      // the last full-text slices. Setting it writes and syncs the store's options file, which waits
      // for the disk as long as the full-text writes keep it busy.
      restoreMemtable(pass);
    });
  }
  const Status rows = pass.rows_load->Load();
  // The segments merge while the keys may still merge into the store and the store compact: the
  // load's end, which needs both, waits for them only after it.
  const bool merge_rows = keys && rows && !cancelled && !ctx.Done();
  Status rows_merged = Ok();
  const MonoTime rm0 = clock_.Monotonic();
  if (merge_rows) rows_merged = fts_->MergeBulkLoad();
  pass.merge_time = clock_.Monotonic() - rm0;
  if (pass.marks) (void)pass.marks->Finish();
  if (merge.joinable()) merge.join();
  if (!keys) {
    logger_->Errorf("{}Failed to build search prefix batch: {}", kTag, keys.error().Text());
    pass.last_err = keys.error();
    pass.bulk_failed = true;
  }
  if (!rows) {
    logger_->Errorf("{}Failed to load FTS5 slice: {}", kTag, rows.error().Text());
    pass.last_err = rows.error();
    pass.bulk_failed = true;
  }
  if (!rows_merged) {
    logger_->Errorf("{}Failed to merge FTS5 bulk load: {}", kTag, rows_merged.error().Text());
    pass.last_err = rows_merged.error();
    pass.bulk_failed = true;
  }
  if (pass.bulk_failed) return;
  Status ended = merged;
  if (!ended) logger_->Errorf("{}Failed to write search keys: {}", kTag, ended.error().Text());
  if (ended) {
    const MonoTime m0 = clock_.Monotonic();
    ended = fts_->EndBulkLoad(false);
    pass.merge_time += clock_.Monotonic() - m0;
    if (ended) log_to_cut_.store(true, std::memory_order_release);
    if (!ended) logger_->Errorf("{}Failed to end FTS5 bulk load: {}", kTag, ended.error().Text());
  }
  pass.end_time = clock_.Monotonic() - t0;
  if (!ended) pass.last_err = ended.error();
}

void FTSBuilder::restoreMemtable(Pass& pass) {
  if (pass.memtable_before == 0) return;
  (void)repo_->SetMemtableBytes(pass.memtable_before);
  pass.memtable_before = 0;
}

void FTSBuilder::logBulk(const Pass& pass) const {
  logger_->Infof(
      "{}bulk load: search keys {} ({} keys, {} runs, {} files, merged in {}), marks {}, full-text rows {} ({} rows), "
      "end of load (last slices, merges) {}, of which the closing merge {}, store compacted in {}",
      kTag, format::FormatDuration(pass.keys->Busy()), pass.key_load->Keys(), pass.key_load->Runs(),
      pass.key_load->Files(), format::FormatDuration(pass.keys_end_time),
      pass.marks ? format::FormatDuration(pass.marks->Busy()) : std::string("none (stored marked)"),
      format::FormatDuration(pass.rows_load->Busy()), pass.rows_load->Loaded(), format::FormatDuration(pass.end_time),
      format::FormatDuration(pass.merge_time), format::FormatDuration(pass.settle_time));
}

void FTSBuilder::logEnd(const Pass& pass, const std::string& took, size_t last_batch) const {
  logger_->Infof("{}FTS index {} in {}, records={}, skipped(already indexed)={}, fullRebuild={}, err={}", kTag,
                 pass.last_err ? "FAILED" : "completed", took, last_batch, pass.skipped, pass.full_rebuild,
                 ErrText(pass.last_err));
  if (!fts_) return;
  auto n = fts_->GetCount();
  if (!n) {
    logger_->Errorf("{}Failed to verify FTS5 row count: {}", kTag, n.error().Text());
    return;
  }
  logger_->Infof("{}FTS5 table row count verified: {} rows", kTag, *n);
  if (*n == 0) logger_->Errorf("{}WARNING: FTS5 table is empty after build! Data may not have been inserted.", kTag);
}

// ---- The load fed by the walk ----

std::string FTSBuilder::spillDir() const { return fts_->DBPath() + ".bulk-rows.tmp"; }

bool FTSBuilder::BeginFedLoad(bool replace_rows) {
  if (!fts_ || options_.bulk_slice == 0) return false;
  Context ctx = Context::Background();
  {
    MutexLock lock(mu_);
    // A pass that succeeded over no records (the program's first start before its first index)
    // leaves nothing a fed load could miss: the index's own state below decides.
    if (closed_ || index_building_) return false;
    index_building_ = true;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    cancel_ = cancel;
  }
  const auto give_up = [&] {
    {
      MutexLock lock(mu_);
      index_building_ = false;
      if (cancel_) cancel_();
      cancel_ = nullptr;
    }
    idle_cv_.notify_all();
    return false;
  };
  auto n = fts_->GetCount();
  auto pending = fts_->BulkLoadPending();
  // Rows present from a finished load: the records may hold files the walk never sees again, so
  // only a pass over the stored records brings them in line.
  if (!n || !pending || (*n != 0 && !*pending && !replace_rows)) return give_up();
  logger_->Infof("{}Starting FTS5 full-text index building", kTag);
  if (replace_rows && *n != 0 && !*pending)
    logger_->Infof("{}records cleared -> full rebuild fed by the walk, replacing {} rows (records stored marked)", kTag,
                   *n);
  else
    logger_->Infof("{}FTS5 empty/absent -> full rebuild fed by the walk (records stored marked)", kTag);
  if (auto s = fts_->BeginBulkLoad(true); !s) {
    logger_->Errorf("{}Failed to begin FTS5 bulk load: {}", kTag, s.error().Text());
    return give_up();
  }
  auto pass = std::make_unique<Pass>();
  pass->full_rebuild = true;
  pass->bulk = true;
  startBulkWriters(*pass, false);
  // The walk writes every record through the store's memory tables, two of which may be full at
  // once; smaller ones keep the first index's memory down, and the store's own size comes back with
  // the load's end.
  if (auto before = repo_->SetMemtableBytes(kFedMemtableBytes)) pass->memtable_before = *before;
  // Only the load's speed depends on it.
  if (auto s = repo_->FavourBulkWrites(true); !s)
    logger_->Warnf("{}Failed to favour bulk writes: {}", kTag, s.error().Text());
  else
    pass->favoured = true;
  pass->records.reserve(options_.batch_size);
  MutexLock lock(fed_mu_);
  fed_ = std::move(pass);
  fed_ctx_ = ctx;
  fed_start_ = clock_.Monotonic();
  fed_open_.store(true, std::memory_order_release);
  return true;
}

void FTSBuilder::MarkFed(std::vector<foundation::FileIndexRecord>& records) const {
  if (!fed_open_.load(std::memory_order_acquire)) return;
  for (auto& r : records)
    if (r.Size != 0 && !r.Deleted) r.FTSIndexed = true;
}

FTSBuilder::FedCut FTSBuilder::CutFed(const std::vector<foundation::FileIndexRecord>& records) const {
  FedCut out;
  if (!fed_open_.load(std::memory_order_acquire)) return out;
  out.take.assign(records.size(), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (!r.FTSIndexed) continue;
    out.take[i] = 1;
    FTSRowLoad::Encode(storage::FileRecord{r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension}, out.rows);
  }
  out.keys = SearchKeyBatch::Cut(records, &out.take);
  return out;
}

void FTSBuilder::Feed(const std::vector<foundation::FileIndexRecord>& records, const std::vector<uint8_t>& stored) {
  Feed(records, stored, FedCut{});
}

void FTSBuilder::Feed(const std::vector<foundation::FileIndexRecord>& records, const std::vector<uint8_t>& stored,
                      FedCut&& cut) {
  if (!fed_open_.load(std::memory_order_acquire)) return;
  // The name's segmentation is the costly part of a row, and cutting the search keys the costly part
  // of theirs: both done on the caller's thread (or before, by CutFed), not on the one thread that
  // gathers each.
  std::vector<uint8_t> take(records.size(), 0);
  for (size_t i = 0; i < records.size(); ++i)
    if (i < stored.size() && stored[i] && records[i].FTSIndexed) take[i] = 1;
  if (cut.take != take) {
    cut.rows = FTSRowLoad::Encoded{};
    for (size_t i = 0; i < records.size(); ++i) {
      if (!take[i]) continue;
      const auto& r = records[i];
      FTSRowLoad::Encode(storage::FileRecord{r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension}, cut.rows);
    }
    if (cut.rows.count == 0) return;
    cut.keys = SearchKeyBatch::Cut(records, &take);
  }
  if (cut.rows.count == 0) return;
  feedCut(cut.rows, std::move(cut.keys));
}

void FTSBuilder::feedCut(const FTSRowLoad::Encoded& rows, SearchKeyBatch&& keys) {
  QueueWriter<SearchKeyBatch>* keys_writer = nullptr;
  {
    MutexLock lock(fed_mu_);
    if (!fed_) return;
    Pass& pass = *fed_;
    // Once cancelled, later records are not loaded: the load must not end as if they were.
    if (fed_ctx_.Done()) {
      pass.bulk_failed = true;
      return;
    }
    // The rows come laid out as their spill files hold them: under the lock they are only appended.
    if (!pass.rows_load->AddEncoded(rows)) pass.bulk_failed = true;
    if (options_.on_gathered)
      for (int64_t i = 0; i < rows.count; ++i) options_.on_gathered(static_cast<size_t>(i + 1));
    keys_writer = pass.keys.get();
    ++feeding_;
  }
  // Outside the lock: while the key writer sorts a full run, the other walkers go on spilling rows
  // instead of queueing behind the one that waits for room.
  keys_writer->Push(std::move(keys));
  {
    MutexLock lock(fed_mu_);
    --feeding_;
  }
  fed_idle_.notify_all();
}

bool FTSBuilder::EndFedLoad(bool complete) {
  bool again = false;
  const bool ended = endFedLoad(complete, &again);
  if (again) start(true);
  return ended;
}

void FTSBuilder::EndFedLoadAsync(bool complete) {
  MutexLock lock(thread_mu_);
  // While the load is open no pass runs: a thread left is one that has ended.
  if (worker_.joinable()) worker_.join();
  worker_ = std::jthread([this, complete] {
    // The load's tail after the walk runs while the user searches: they keep the processors first.
    LowerThisThreadPriority();
    bool again = false;
    bool retry = false;
    const bool ended = endFedLoad(complete, &again, &retry);
    // A load whose writes failed leaves its mark: a pass over the stored records loads them again
    // now rather than at the next start. Not after a Cancel (the program is stopping).
    if (again || (!ended && retry)) runOnThisThread();
  });
}

void FTSBuilder::runOnThisThread() {
  Context ctx = Context::Background();
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    if (closed_ || index_building_) return;
    index_building_ = true;
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    cancel_ = cancel;
  }
  run(ctx, cancel);
}

bool FTSBuilder::endFedLoad(bool complete, bool* again_out, bool* retry_out) {
  std::unique_ptr<Pass> pass;
  Context fed_ctx = Context::Background();
  MonoTime fed_start{};
  {
    MutexLock lock(fed_mu_);
    fed_open_.store(false, std::memory_order_release);
    fed_idle_.wait(lock.native(), [&] {
      fed_mu_.AssertHeld();  // wait runs the test with the lock taken back
      return feeding_ == 0;
    });
    pass = std::move(fed_);
    // No load begins before this one's end clears index_building_ below; copies keep the reads
    // under the lock all the same.
    fed_ctx = fed_ctx_;
    fed_start = fed_start_;
  }
  if (!pass) return false;
  const bool cancelled = fed_ctx.Done();
  if (cancelled) {
    logger_->Infof("{}Iteration cancelled by context", kTag);
    pass->last_err = fed_ctx.Err().error();
    pass->bulk_failed = true;
  }
  if (pass->bulk_failed) {
    // The load's mark stays set: the writers stop without ending it and the next pass loads again.
    (void)pass->keys->Finish();
    if (!pass->last_err) pass->last_err = Error::New("full-text slice writer failed");
  } else {
    flushBulk(*pass);
    endBulk(*pass, !complete, fed_ctx);
    logBulk(*pass);
  }
  restoreMemtable(*pass);
  if (pass->favoured) (void)repo_->FavourBulkWrites(false);
  const size_t last_batch = pass->records.size();
  const bool ended = !pass->last_err;
  if (ended && !complete) pass->last_err = Error::New("the walk feeding the load did not complete");
  logEnd(*pass, format::FormatDuration(clock_.Monotonic() - fed_start), last_batch);
  bool again = false;
  {
    MutexLock lock(mu_);
    if (ended && complete) index_built_ = true;
    index_building_ = false;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    again = again_ && !closed_;
    again_ = false;
  }
  idle_cv_.notify_all();
  pass.reset();
  cutLoadLog();
  *again_out = again;
  if (retry_out) *retry_out = !cancelled && !closed_now();
  return ended;
}

bool FTSBuilder::closed_now() const {
  MutexLock lock(mu_);
  return closed_;
}

void FTSBuilder::flush(Pass& pass, bool final_flush) {
  if (pass.bulk) {
    flushBulk(pass);
    return;
  }
  const std::string_view which = final_flush ? "final " : "";
  if (auto s = repo_->BuildSearchIndex(pass.records); !s) {
    logger_->Errorf("{}Failed to build {}search prefix batch: {}", kTag, which, s.error().Text());
    pass.last_err = s.error();
  }
  if (fts_ && !pass.rows.empty()) {
    if (auto s = fts_->BatchIndexFiles(pass.rows); !s) {
      logger_->Errorf("{}Failed to build {}FTS5 batch: {}", kTag, which, s.error().Text());
      pass.last_err = s.error();
    } else {
      std::vector<std::string> paths;
      paths.reserve(pass.records.size());
      for (const auto& r : pass.records) paths.push_back(r.Path);
      if (auto m = repo_->MarkFTSIndexed(paths); !m) {
        // Unmarked records are simply indexed again by the next incremental pass.
        logger_->Warnf("{}Failed to mark {}FTSIndexed batch: {}", kTag, which, m.error().Text());
      }
    }
  }
  pass.records.clear();
  pass.rows.clear();
}

void FTSBuilder::run(Context ctx, CancelFunc cancel) {
  const MonoTime start = clock_.Monotonic();
  size_t last_batch = 0;
  std::optional<Error> exit_err;
  while (true) {
    exit_err = runPass(ctx, last_batch);
    MutexLock lock(mu_);
    if (!again_ || ctx.Done()) break;
    again_ = false;
  }

  cancel();
  {
    MutexLock lock(mu_);
    index_building_ = false;
    again_ = false;
    cancel_ = nullptr;
  }
  idle_cv_.notify_all();
  logger_->Infof("{}exit: elapsed={}, lastBatch={}, err={}", kTag,
                 format::FormatDuration(clock_.Monotonic() - start), last_batch, ErrText(exit_err));
  cutLoadLog();
}

void FTSBuilder::cutLoadLog() {
  // After the pass has ended: its rows are searchable and the builder idle while the log's copy
  // syncs the new index to disk.
  if (!log_to_cut_.exchange(false, std::memory_order_acq_rel)) return;
  if (auto s = fts_->CutLogAfterLoad(); !s) logger_->Warnf("{}{}", kTag, s.error().Text());
}

std::optional<Error> FTSBuilder::runPass(const Context& ctx, size_t& last_batch) {
  const MonoTime start = clock_.Monotonic();
  std::optional<Error> exit_err;
  try {
    Pass pass;
    logger_->Infof("{}Starting FTS5 full-text index building", kTag);

    if (!fts_) {
      pass.full_rebuild = true;
    } else {
      FTSRowLoad::Remove(spillDir());  // left by a load a crash cut short
      auto n = fts_->GetCount();
      auto pending = fts_->BulkLoadPending();
      pass.full_rebuild = !n || *n == 0 || (pending && *pending);
    }
    if (pass.full_rebuild && fts_ && options_.bulk_slice > 0) {
      if (auto s = fts_->BeginBulkLoad(true); !s) {
        logger_->Errorf("{}Failed to begin FTS5 bulk load: {}", kTag, s.error().Text());
        pass.last_err = s.error();
      } else {
        pass.bulk = true;
        startBulkWriters(pass, true);
      }
    }
    if (pass.full_rebuild) {
      logger_->Infof("{}FTS5 empty/absent -> full rebuild (ignore FTSIndexed flags)", kTag);
    } else {
      logger_->Infof("{}FTS5 data present -> incremental build (skip FTSIndexed files)", kTag);
    }

    const size_t batch = options_.batch_size;
    pass.records.reserve(batch);
    if (fts_ && !pass.bulk) pass.rows.reserve(batch);
    auto visit = [&](const foundation::FileInfo& f, bool fts_indexed) -> Status {
      if (ctx.Done()) return ctx.Err();
      if (!pass.full_rebuild && fts_indexed) {
        ++pass.skipped;
        return Ok();
      }
      if (f.Size == 0) return Ok();
      foundation::FileIndexRecord r;
      r.Path = f.Path;
      r.Name = f.Name;
      pass.records.push_back(std::move(r));
      if (pass.bulk) {
        if (auto s = pass.rows_load->Add(storage::FileRecord{f.Path, storage::FTSNameColumn(f.Name), f.Path, f.Extension});
            !s) {
          pass.bulk_failed = true;
          return s;
        }
      } else if (fts_) {
        pass.rows.push_back(storage::FileRecord{f.Path, storage::FTSNameColumn(f.Name), f.Path, f.Extension});
      }
      if (options_.on_gathered) options_.on_gathered(pass.records.size());
      if (pass.records.size() >= batch) {
        flush(pass, false);
        if (vector_busy_check_ && vector_busy_check_()) {
          if (!SleepFor(ctx, clock_, options_.busy_pause)) return ctx.Err();
        }
      }
      return Ok();
    };
    if (pass.last_err) {
      // The load could not begin: nothing is written, the records stay as they are for the next pass.
    } else if (auto s = repo_->IterateAllWithFTSStatus(ctx, visit); !s) {
      if (ctx.Done()) {
        logger_->Infof("{}Iteration cancelled by context", kTag);
      } else {
        logger_->Errorf("{}Failed to iterate files: {}", kTag, s.error().Text());
      }
      pass.last_err = s.error();
    }

    last_batch = pass.records.size();
    flush(pass, true);
    if (pass.bulk) {
      endBulk(pass, ctx.Done(), ctx);
      // Cancelled while the rows went in: not built, so a later pass looks at the records again.
      if (ctx.Done() && !pass.last_err) pass.last_err = ctx.Err().error();
    }

    {
      MutexLock lock(mu_);
      if (!pass.last_err) index_built_ = true;
    }
    const std::string took = format::FormatDuration(clock_.Monotonic() - start);
    if (pass.bulk) logBulk(pass);
    logEnd(pass, took, last_batch);
    exit_err = pass.last_err;
  } catch (const std::exception& e) {
    logger_->Errorf("{}build task failed: {}", kTag, e.what());
    exit_err = Error::New(e.what());
  } catch (...) {
    logger_->Errorf("{}build task failed: unknown failure", kTag);
    exit_err = Error::New("unknown failure");
  }

  return exit_err;
}

}  // namespace pelora::storage
