#include "indexing/walk/index_strategy.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "indexing/walk/disk_walk.h"
#include "indexing/walk/walk_rules.h"

namespace pelora::indexing {
namespace {

bool isContextError(const Context& ctx, const Error& err) {
  return ctx.Done() && (Is(err, ContextCanceled()) || Is(err, ContextDeadlineExceeded()));
}

Error contextError(const Context& ctx) {
  auto st = ctx.Err();
  return st ? ContextCanceled() : st.error();
}

// Where the walk builds its records: Slot() answers the record to build the next file into (one
// used before, its texts' room kept: the walk sets every field), Take() hands it on. An error from
// Take() ends the walk with that error.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual foundation::FileIndexRecord& Slot() = 0;
  virtual Status Take() = 0;
};

// Hands every record straight to a handler (may be empty), in one reused record.
class HandlerSink final : public RecordSink {
 public:
  explicit HandlerSink(std::function<Status(const foundation::FileIndexRecord&)> handler)
      : handler_(std::move(handler)) {}
  foundation::FileIndexRecord& Slot() override { return record_; }
  Status Take() override { return handler_ ? handler_(record_) : Ok(); }

 private:
  std::function<Status(const foundation::FileIndexRecord&)> handler_;
  foundation::FileIndexRecord record_;
};

// The walk of one root into records.
class RecordWalk final : public WalkHooks {
 public:
  RecordWalk(const Context& ctx, std::string root, bool is_drive, Clock& clock, RecordSink& sink,
             const ProgressHandler& on_progress)
      : ctx_(ctx),
        root_(std::move(root)),
        is_drive_(is_drive),
        clock_(clock),
        sink_(sink),
        on_progress_(on_progress) {}

  Result<Go> BeforeEntry() override {
    if (ctx_.Done()) return Fail(contextError(ctx_));
    return Go::kOn;
  }

  bool EnterFolder(const std::string& path, std::string_view name, std::string_view rel, bool is_root) override {
    if (is_root && is_drive_) return true;
    if (!is_root && IsHomeAppDataFolder(path)) return false;
    return !SkipFolder(path, name, rel);
  }

  Status VisitFile(const FileEntry& file) override {
    const std::string& path = file.Path();
    std::string ext = text::ToLower(paths::Ext(path));
    if (IsSkipExtension(ext)) return Ok();
    int64_t size = 0;
    int64_t mtime = 0;
    if (!file.Stat(&size, &mtime)) return Ok();

    // Built into a record the sink reuses, so that its texts mostly fit the room they had.
    foundation::FileIndexRecord& r = sink_.Slot();
    r.Path.assign(path);
    r.Name.assign(file.Name());
    setLower(r, path, file.Name());
    r.Size = size;
    r.ModifiedTime = mtime;
    r.CreatedTime = mtime;
    r.FileType.assign("file");
    r.Extension = std::move(ext);
    r.Attributes = 0;
    r.Drive = storage::DriveOfPath(path);
    r.VolumeSerial.clear();
    r.IndexedAt = clock_.NowUnixMillis();
    r.Deleted = false;
    r.DeletedAt = 0;
    r.FTSIndexed = false;
    r.LanceDBIndexed = false;
    r.IndexVersion = 0;
    r.ExtractStatus.clear();
    TRY(sink_.Take());
    ++files_;
    if (on_progress_ && files_ % kWalkProgressEvery == 0) on_progress_(files_, 0);
    return Ok();
  }

  int64_t files() const { return files_; }

 private:
  // The lower-cased path and name: the folder part is lower-cased once per folder (the files of one
  // folder come one after another), the name once for both.
  void setLower(foundation::FileIndexRecord& r, const std::string& path, std::string_view name) {
    const std::string_view dir(path.data(), path.size() - name.size());
    if (dir != last_dir_) {
      last_dir_.assign(dir);
      last_dir_lower_ = text::ToLower(dir);
    }
    r.LowerPath.assign(last_dir_lower_);
    r.LowerPath += text::ToLower(name);
    r.LowerName.assign(r.LowerPath, last_dir_lower_.size());
  }

  const Context& ctx_;
  std::string root_;
  bool is_drive_;
  Clock& clock_;
  RecordSink& sink_;
  const ProgressHandler& on_progress_;
  int64_t files_ = 0;
  std::string last_dir_;
  std::string last_dir_lower_;
};

}  // namespace

std::vector<std::string> SplitRoots(std::string_view path) {
  std::vector<std::string> roots;
  for (auto& part : text::Split(path, ";")) {
    std::string root(text::TrimSpace(part));
    if (!root.empty()) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<std::string> ScopeAllRoots(const StrategyOptions& options) {
  std::vector<std::string> roots = options.drives ? options.drives() : LocalDriveRoots();
  if (roots.empty()) roots.push_back(FallbackDriveRoot());
  return roots;
}

namespace {

WalkTally walkInto(const Context& ctx, std::string_view root, bool is_drive, Clock& clock, RecordSink& sink,
                   const ProgressHandler& on_progress) {
  RecordWalk walk(ctx, TrimRoot(root), is_drive, clock, sink, on_progress);
  WalkTally tally;
  tally.status = WalkRoot(root, walk);
  tally.files = walk.files();
  return tally;
}

// A store buffer of 500 records: a full buffer is stored (and emptied) before the record that
// filled it reaches the caller's handler; a failed store keeps the buffer and ends the walk. An
// emptied buffer keeps its records for the next ones to be built into: a walk of a million files
// would otherwise make and free every record's texts once more.
class StoreBuffer final : public RecordSink {
 public:
  StoreBuffer(RecordStore* store, std::function<void(const Error&)> on_store_failure, const RecordHandler& on_record,
              std::function<void()> after = {})
      : store_(store), on_store_failure_(std::move(on_store_failure)), on_record_(on_record), after_(std::move(after)) {
    records_.reserve(kWalkBatchSize);
  }

  foundation::FileIndexRecord& Slot() override {
    if (used_ == records_.size()) records_.emplace_back();
    return records_[used_];
  }

  Status Take() override {
    ++used_;
    const bool full = used_ >= kWalkBatchSize;
    if (full && store_ != nullptr) {
      if (auto st = store_->BatchInsert(records_); !st) {
        on_store_failure_(st.error());
        return st;  // kept for the store after the walk
      }
    }
    Status handled = on_record_ ? on_record_(records_[used_ - 1]) : Ok();
    if (full) used_ = 0;
    if (handled && after_) after_();
    return handled;
  }

  bool Empty() const { return used_ == 0; }
  // Empties the buffer without storing it (its records stay to be built into).
  void Drop() { used_ = 0; }

  // Stores what the buffer holds (the records after the last full buffer, or a full one whose store
  // failed) and empties it; a failed store keeps them.
  Status StoreRest() {
    records_.resize(used_);
    TRY(store_->BatchInsert(records_));
    used_ = 0;
    return Ok();
  }

 private:
  RecordStore* store_;
  std::function<void(const Error&)> on_store_failure_;
  const RecordHandler& on_record_;
  std::function<void()> after_;
  std::vector<foundation::FileIndexRecord> records_;
  size_t used_ = 0;  // records_[0, used_) are the buffer's; the rest wait to be built into
};

// The store buffer of a parallel walker: a full buffer is stored on a thread of the walker's own
// while the walker lists and builds the next records into a second buffer, so that listing the
// folders and storing the records overlap. What the caller sees keeps the order of a walker that
// stores in turn: the record that filled a buffer, and every record built after it, reach the
// handler only once that store has succeeded. A failed store ends the walk at the next record built
// and drops what was built ahead of it, as though the walk had ended there, and the failed buffer
// stays for the store after the walk; a handler's error or an ended context drops what was built
// after the record handed last. The store after a drive's walk goes on that thread too, while the
// walker takes its next drive (whose walk would run beside it were each drive a task of its own).
// The thread starts once the walker has a buffer's worth to store: a walker of a few small roots
// stores them itself.
class PipelinedBuffer final : public RecordSink {
 public:
  // `on_final_failure` gets the drive and the error of a failed store after a drive's walk.
  PipelinedBuffer(const Context& ctx, RecordStore* store, std::function<void(const Error&)> on_store_failure,
                  std::function<void(size_t, const Error&)> on_final_failure, const RecordHandler& on_record,
                  std::function<void()> after)
      : ctx_(ctx),
        store_(store),
        on_store_failure_(std::move(on_store_failure)),
        on_final_failure_(std::move(on_final_failure)),
        on_record_(on_record),
        after_(std::move(after)) {
    cur_.reserve(kWalkBatchSize);
    fly_.reserve(kWalkBatchSize);
  }
  ~PipelinedBuffer() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    helper_.join();  // after the store under way
  }
  PipelinedBuffer(const PipelinedBuffer&) = delete;
  PipelinedBuffer& operator=(const PipelinedBuffer&) = delete;

  foundation::FileIndexRecord& Slot() override {
    if (used_ == cur_.size()) cur_.emplace_back();
    return cur_[used_];
  }

  Status Take() override {
    ++used_;
    // A full buffer is made ready for its store while the store before it may still be under way:
    // what the store needs of the records alone is worked out here, on the walker's thread, and
    // the store's thread only writes them.
    if (used_ == kWalkBatchSize && !cur_ahead_) cur_ahead_ = store_->Prepare(cur_);
    Status st = take();
    if (!st) cur_ahead_.reset();  // the buffer no longer goes to the store as it was made ready
    return st;
  }

  // Waits for the store under way and hands on what waited for it; answers the first error met by
  // the walk under way (a failed store after an earlier drive's walk goes to on_final_failure).
  Status Finish() { return flying_ ? settle() : Ok(); }

  bool Empty() const { return used_ == 0; }

  // Stores what the buffer holds after the walk of `drive` (Finish first), behind the next drive's
  // walk; the buffer is empty for that walk. A failure goes to on_final_failure with the drive, and
  // the records go with their drive.
  void StoreRest(size_t drive) {
    cur_ahead_.reset();
    if (used_ == 0) return;
    cur_.resize(used_);
    if (!helper_.joinable() && sent_ + used_ < kWalkBatchSize) {
      // Less than a buffer's worth so far: not worth a thread (a walker of many small roots stays one).
      sent_ += used_;
      if (Status st = store_->BatchInsert(cur_); !st) on_final_failure_(drive, st.error());
      used_ = handed_ = 0;
      return;
    }
    submit(drive);
  }

 private:
  Status take() {
    if (flying_ && (used_ == kWalkBatchSize || done_.load(std::memory_order_acquire))) TRY(settle());
    // Behind a full buffer's store the records wait for it; the store after an earlier drive's walk
    // is none of this walk's business.
    if (flying_ && !rest_of_) return Ok();
    const bool full = used_ == kWalkBatchSize;
    TRY(handOn(full ? used_ - 1 : used_));
    if (full) submit();
    return Ok();
  }

  Status handRecord(const foundation::FileIndexRecord& r) {
    Status st = on_record_ ? on_record_(r) : Ok();
    if (st && after_) after_();
    return st;
  }

  // Hands on cur_[handed_, upto). Records built ahead are handed only while the context lasts: the
  // walk would have ended at the entry of the first one otherwise. An error drops the records after
  // the one that met it.
  Status handOn(size_t upto) {
    const bool ahead = upto > handed_ + 1;
    while (handed_ < upto) {
      if (ahead && ctx_.Done()) {
        used_ = handed_;
        return Fail(contextError(ctx_));
      }
      Status st = handRecord(cur_[handed_]);
      ++handed_;
      if (!st) {
        used_ = handed_;
        return st;
      }
    }
    return Ok();
  }

  void submit(std::optional<size_t> rest_of = std::nullopt) {
    sent_ += used_;
    std::swap(cur_, fly_);
    fly_ahead_ = std::move(cur_ahead_);
    used_ = handed_ = 0;
    flying_ = true;
    rest_of_ = rest_of;
    done_.store(false, std::memory_order_relaxed);
    if (!helper_.joinable()) helper_ = std::thread([this] { loop(); });
    {
      std::lock_guard lock(mu_);
      job_ = true;
    }
    cv_.notify_all();
  }

  Status settle() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_.load(std::memory_order_acquire); });
    }
    flying_ = false;
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
    if (rest_of_) {
      if (!stored_) on_final_failure_(*rest_of_, stored_.error());
      return Ok();  // nothing waited for it
    }
    if (!stored_) {
      on_store_failure_(stored_.error());
      // The failed buffer is the buffer again, for the store after the walk.
      std::swap(cur_, fly_);
      cur_ahead_.reset();
      used_ = kWalkBatchSize;
      handed_ = kWalkBatchSize - 1;
      return stored_;
    }
    if (Status st = handRecord(fly_.back()); !st) {
      used_ = handed_ = 0;
      return st;
    }
    return handOn(used_ == kWalkBatchSize ? used_ - 1 : used_);
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ || stop_; });
      if (!job_) return;
      job_ = false;
      lock.unlock();
      try {
        stored_ = fly_ahead_ ? store_->BatchInsert(fly_, std::move(fly_ahead_)) : store_->BatchInsert(fly_);
      } catch (...) {
        fault_ = std::current_exception();
      }
      lock.lock();
      done_.store(true, std::memory_order_release);
      cv_.notify_all();
    }
  }

  const Context& ctx_;
  RecordStore* store_;
  std::function<void(const Error&)> on_store_failure_;
  std::function<void(size_t, const Error&)> on_final_failure_;
  const RecordHandler& on_record_;
  std::function<void()> after_;
  std::vector<foundation::FileIndexRecord> cur_;  // being built into: [0, handed_) handed on, [handed_, used_) waiting
  size_t used_ = 0;
  size_t handed_ = 0;
  std::vector<foundation::FileIndexRecord> fly_;  // the buffer being stored (its last record not yet handed on)
  // What the store made ready of each buffer (Prepare), while it is that buffer's: of the full cur_
  // until it is submitted, of fly_ until its store begins.
  std::unique_ptr<RecordStore::Ahead> cur_ahead_, fly_ahead_;
  bool flying_ = false;
  std::optional<size_t> rest_of_;  // the drive whose walk the flying store ends, if it does
  size_t sent_ = 0;                // records sent to the store so far
  // The store's thread and its hand-over: the walker writes fly_ only while no store is under way,
  // the thread only while one is; done_ and mu_ order the two.
  std::thread helper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool job_ = false;
  bool stop_ = false;
  std::atomic<bool> done_{false};
  Status stored_;
  std::exception_ptr fault_;
};

}  // namespace

WalkTally walkPathStream(const Context& ctx, std::string_view root, bool is_drive, Clock& clock,
                         const RecordHandler& on_record, const ProgressHandler& on_progress) {
  HandlerSink sink(on_record);
  return walkInto(ctx, root, is_drive, clock, sink, on_progress);
}

// ---- RecursiveIndexStrategy ----

RecursiveIndexStrategy::RecursiveIndexStrategy(std::shared_ptr<RecordStore> store,
                                               std::shared_ptr<foundation::Logger> logger, bool enable_batch,
                                               StrategyOptions options)
    : store_(std::move(store)), logger_(std::move(logger)), enable_batch_(enable_batch), options_(std::move(options)) {}

StrategyOutcome RecursiveIndexStrategy::ExecuteStream(const Context& ctx, std::string_view scope,
                                                      std::string_view path, const RecordHandler& on_record,
                                                      const ProgressHandler& on_progress) {
  StrategyOutcome out;
  out.result.Success = true;
  out.result.FailedDrives = std::vector<std::string>{};

  std::vector<std::string> roots;
  bool is_drive = false;
  if (scope == "all") {
    roots = ScopeAllRoots(options_);
    out.result.IndexedDrives = static_cast<int64_t>(roots.size());
    is_drive = true;
  } else if (scope == "drive" || scope == "path") {
    roots = SplitRoots(path);
  } else {
    return out;
  }

  Clock& clock = options_.clock ? *options_.clock : RealClock();
  const bool batch_mode = enable_batch_ && store_ && logger_;
  StoreBuffer buffer(
      store_.get(), [&](const Error& e) { logger_->Errorf("Recursive batch insert failed: {}", e); }, on_record);
  HandlerSink checked([&](const foundation::FileIndexRecord& r) -> Status {
    if (ctx.Done()) return Fail(contextError(ctx));
    if (on_record) return on_record(r);
    return Ok();
  });
  RecordSink& handler = batch_mode ? static_cast<RecordSink&>(buffer) : checked;

  for (const auto& root : roots) {
    if (ctx.Done()) {
      out.result.Success = false;
      out.error = contextError(ctx);
      return out;
    }
    WalkTally tally = walkInto(ctx, root, is_drive, clock, handler, on_progress);
    out.result.IndexedFiles += tally.files;
    if (!tally.status) {
      if (isContextError(ctx, tally.status.error())) {
        out.result.Success = false;
        out.error = tally.status.error();
        return out;
      }
      out.result.FailedDrives->push_back(root);
    }
    if (batch_mode && !buffer.Empty()) {
      if (auto st = buffer.StoreRest(); !st) {
        if (is_drive)
          logger_->Errorf("Recursive batch insert failed after drive: {}", st.error());
        else
          logger_->Errorf("Recursive batch insert failed: {}", st.error());
        out.result.Success = false;
        out.error = st.error();
        return out;
      }
    }
  }
  return out;
}

// ---- ParallelIndexStrategy ----

ParallelIndexStrategy::ParallelIndexStrategy(int64_t worker_count, std::shared_ptr<RecordStore> store,
                                             std::shared_ptr<foundation::Logger> logger, StrategyOptions options)
    : worker_count_(worker_count < 1 ? 1 : worker_count),
      store_(std::move(store)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

StrategyOutcome ParallelIndexStrategy::ExecuteStream(const Context& ctx, std::string_view scope,
                                                     std::string_view path, const RecordHandler& on_record,
                                                     const ProgressHandler& on_progress) {
  if (scope != "all") {
    RecursiveIndexStrategy recursive(store_, logger_, true, options_);
    return recursive.ExecuteStream(ctx, scope, path, on_record, on_progress);
  }

  StrategyOutcome out;
  out.result.Success = true;
  out.result.FailedDrives = std::vector<std::string>{};
  const std::vector<std::string> drives = ScopeAllRoots(options_);
  out.result.IndexedDrives = static_cast<int64_t>(drives.size());

  Clock& clock = options_.clock ? *options_.clock : RealClock();
  std::atomic<int64_t> shared{0};
  std::atomic<int64_t> failed_batches{0};
  std::atomic<size_t> next_drive{0};
  std::vector<std::optional<Error>> errors(drives.size());  // one place per drive
  std::vector<char> store_failed(drives.size(), 0);
  std::vector<char> cancelled(drives.size(), 0);
  std::vector<char> started(drives.size(), 0);
  std::mutex fault_mu;  // guards `fault`
  std::exception_ptr fault;

  // Each drive starts with an empty buffer; a walker reuses one for all the drives it takes, whose
  // records are built into those of the drives before (a tree of thousands of small roots would
  // otherwise make a buffer and its records afresh for each).
  const auto finalFailure = [&](size_t i, const Error& e) {
    if (logger_) logger_->Errorf("Worker final batch insert failed: {}", e);
    failed_batches.fetch_add(1);
    store_failed[i] = 1;
    errors[i] = e;  // before the walk's own error
  };
  // With a store: the store after each walk goes behind the next one.
  auto walkStored = [&](size_t i, PipelinedBuffer& buffer) {
    WalkTally tally = walkInto(ctx, drives[i], true, clock, buffer, {});
    if (Status fin = buffer.Finish(); tally.status && !fin) tally.status = fin;
    if (!tally.status && isContextError(ctx, tally.status.error())) cancelled[i] = 1;
    if (!tally.status) errors[i] = tally.status.error();
    buffer.StoreRest(i);
  };
  // Without a store the records only reach the handler.
  auto walkDrive = [&](size_t i, StoreBuffer& buffer) {
    WalkTally tally = walkInto(ctx, drives[i], true, clock, buffer, {});
    if (!tally.status && isContextError(ctx, tally.status.error())) cancelled[i] = 1;
    buffer.Drop();
    if (!tally.status) errors[i] = tally.status.error();
  };
  // A fixed pool of walkers takes the drives in order, one at a time: a machine (or a chosen tree)
  // with thousands of roots must not start a thread per root.
  auto worker = [&] {
    try {
      size_t i = 0;  // the drive being walked
      const auto on_store_failure = [&](const Error& e) {
        if (logger_) logger_->Errorf("Worker batch insert failed: {}", e);
        failed_batches.fetch_add(1);
        store_failed[i] = 1;
      };
      const auto counted = [&] {
        const int64_t n = shared.fetch_add(1) + 1;
        if (on_progress && n % kWalkProgressEvery == 0) on_progress(n, 0);
      };
      const auto drivesInto = [&](auto& buffer, const auto& walk) {
        while (true) {
          i = next_drive.fetch_add(1);
          if (i >= drives.size()) return;
          if (ctx.Done()) {
            cancelled[i] = 1;
            continue;
          }
          started[i] = 1;
          walk(i, buffer);
        }
      };
      if (store_) {
        PipelinedBuffer buffer(ctx, store_.get(), on_store_failure, finalFailure, on_record, counted);
        drivesInto(buffer, walkStored);
        (void)buffer.Finish();  // the last drive's store; its failure is that drive's
      } else {
        StoreBuffer buffer(nullptr, on_store_failure, on_record, counted);
        drivesInto(buffer, walkDrive);
      }
    } catch (...) {
      std::lock_guard lock(fault_mu);
      if (!fault) fault = std::current_exception();
    }
  };

  bool stopped_early = false;
  {
    const size_t pool = std::min(drives.size(), static_cast<size_t>(worker_count_));
    std::vector<std::jthread> workers;
    workers.reserve(pool);
    for (size_t w = 0; w < pool; ++w) workers.emplace_back(worker);
  }  // every walker has ended here: none may outlive the stores the run writes to
  if (fault) std::rethrow_exception(fault);
  for (size_t i = 0; i < drives.size(); ++i)
    if (!started[i]) stopped_early = true;

  out.result.IndexedFiles = shared.load();
  for (size_t i = 0; i < drives.size(); ++i)
    if (store_failed[i]) out.result.FailedDrives->push_back(drives[i]);

  if (stopped_early) {
    out.result.Success = false;
    out.error = contextError(ctx);
    return out;
  }
  for (size_t i = 0; i < drives.size(); ++i) {
    if (errors[i] && isContextError(ctx, *errors[i])) {
      out.result.Success = false;
      out.error = *errors[i];
      return out;
    }
  }
  for (size_t i = 0; i < drives.size(); ++i) {
    if (cancelled[i]) {
      out.result.Success = false;
      out.error = contextError(ctx);
      return out;
    }
  }
  if (const int64_t failed = failed_batches.load(); failed > 0) {
    Error first = Error::New("unknown store failure");
    for (size_t i = 0; i < drives.size(); ++i) {
      if (store_failed[i] && errors[i]) {
        first = *errors[i];
        break;
      }
    }
    out.result.Success = false;
    out.error = Error::WithCause(fmt::format("{} record batches failed to store: {}", failed, first.Text()), first);
    return out;
  }
  return out;
}

}  // namespace pelora::indexing
