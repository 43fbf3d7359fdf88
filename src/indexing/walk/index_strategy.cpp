#include "indexing/walk/index_strategy.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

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

// Receives each record built by the walk, to keep.
using RecordSink = std::function<Status(foundation::FileIndexRecord&&)>;

// The walk of one root into records.
class RecordWalk final : public WalkHooks {
 public:
  RecordWalk(const Context& ctx, std::string root, bool is_drive, Clock& clock, const RecordSink& on_record,
             const ProgressHandler& on_progress)
      : ctx_(ctx),
        root_(std::move(root)),
        is_drive_(is_drive),
        clock_(clock),
        on_record_(on_record),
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

    foundation::FileIndexRecord r;
    r.Path = path;
    r.Name = std::string(file.Name());
    r.LowerPath = lowerPath(path, file.Name());
    r.LowerName = text::ToLower(r.Name);
    r.Size = size;
    r.ModifiedTime = mtime;
    r.CreatedTime = mtime;
    r.FileType = "file";
    r.Extension = std::move(ext);
    r.Attributes = 0;
    r.Drive = storage::DriveOfPath(path);
    r.IndexedAt = clock_.NowUnixMillis();
    if (on_record_) TRY(on_record_(std::move(r)));
    ++files_;
    if (on_progress_ && files_ % kWalkProgressEvery == 0) on_progress_(files_, 0);
    return Ok();
  }

  int64_t files() const { return files_; }

 private:
  // Lower-cases the folder part once per folder: the files of one folder come one after another.
  std::string lowerPath(const std::string& path, std::string_view name) {
    const std::string_view dir(path.data(), path.size() - name.size());
    if (dir != last_dir_) {
      last_dir_.assign(dir);
      last_dir_lower_ = text::ToLower(dir);
    }
    std::string out;
    out.reserve(path.size());
    out = last_dir_lower_;
    out += text::ToLower(name);
    return out;
  }

  const Context& ctx_;
  std::string root_;
  bool is_drive_;
  Clock& clock_;
  const RecordSink& on_record_;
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

WalkTally walkInto(const Context& ctx, std::string_view root, bool is_drive, Clock& clock, const RecordSink& sink,
                   const ProgressHandler& on_progress) {
  RecordWalk walk(ctx, TrimRoot(root), is_drive, clock, sink, on_progress);
  WalkTally tally;
  tally.status = WalkRoot(root, walk);
  tally.files = walk.files();
  return tally;
}

// Appends a record to a store buffer of 500: a full buffer is stored (and emptied) before the
// record reaches the caller's handler; a failed store keeps the buffer and ends the walk.
Status bufferRecord(std::vector<foundation::FileIndexRecord>& buffer, foundation::FileIndexRecord&& r, RecordStore* store,
                    const std::function<void(const Error&)>& on_store_failure, const RecordHandler& on_record) {
  buffer.push_back(std::move(r));
  const bool full = buffer.size() >= kWalkBatchSize;
  if (full && store != nullptr) {
    if (auto st = store->BatchInsert(buffer); !st) {
      on_store_failure(st.error());
      return st;  // kept for the store after the walk
    }
  }
  Status handled = on_record ? on_record(buffer.back()) : Ok();
  if (full) buffer.clear();
  return handled;
}

}  // namespace

WalkTally walkPathStream(const Context& ctx, std::string_view root, bool is_drive, Clock& clock,
                         const RecordHandler& on_record, const ProgressHandler& on_progress) {
  const RecordSink sink = [&](foundation::FileIndexRecord&& r) -> Status { return on_record ? on_record(r) : Ok(); };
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
  std::vector<foundation::FileIndexRecord> buffer;
  if (batch_mode) buffer.reserve(kWalkBatchSize);

  const auto on_store_failure = [&](const Error& e) { logger_->Errorf("Recursive batch insert failed: {}", e); };
  const RecordSink handler = [&](foundation::FileIndexRecord&& r) -> Status {
    if (batch_mode) return bufferRecord(buffer, std::move(r), store_.get(), on_store_failure, on_record);
    if (ctx.Done()) return Fail(contextError(ctx));
    if (on_record) return on_record(r);
    return Ok();
  };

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
    if (batch_mode && !buffer.empty()) {
      if (auto st = store_->BatchInsert(buffer); !st) {
        if (is_drive)
          logger_->Errorf("Recursive batch insert failed after drive: {}", st.error());
        else
          logger_->Errorf("Recursive batch insert failed: {}", st.error());
        out.result.Success = false;
        out.error = st.error();
        return out;
      }
      buffer.clear();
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

  auto walkDrive = [&](size_t i) {
    std::vector<foundation::FileIndexRecord> buffer;
    buffer.reserve(kWalkBatchSize);
    const auto on_store_failure = [&](const Error& e) {
      if (logger_) logger_->Errorf("Worker batch insert failed: {}", e);
      failed_batches.fetch_add(1);
      store_failed[i] = 1;
    };
    const RecordSink handler = [&](foundation::FileIndexRecord&& r) -> Status {
      TRY(bufferRecord(buffer, std::move(r), store_.get(), on_store_failure, on_record));
      const int64_t n = shared.fetch_add(1) + 1;
      if (on_progress && n % kWalkProgressEvery == 0) on_progress(n, 0);
      return Ok();
    };
    WalkTally tally = walkInto(ctx, drives[i], true, clock, handler, {});
    if (!tally.status && isContextError(ctx, tally.status.error())) cancelled[i] = 1;
    if (store_ && !buffer.empty()) {
      if (auto st = store_->BatchInsert(buffer); !st) {
        if (logger_) logger_->Errorf("Worker final batch insert failed: {}", st.error());
        failed_batches.fetch_add(1);
        store_failed[i] = 1;
        errors[i] = st.error();
      }
    }
    if (!errors[i] && !tally.status) errors[i] = tally.status.error();
  };
  // A fixed pool of walkers takes the drives in order, one at a time: a machine (or a chosen tree)
  // with thousands of roots must not start a thread per root.
  auto worker = [&] {
    try {
      while (true) {
        const size_t i = next_drive.fetch_add(1);
        if (i >= drives.size()) return;
        if (ctx.Done()) {
          cancelled[i] = 1;
          continue;
        }
        started[i] = 1;
        walkDrive(i);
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
