// The bulk walk: turns the files on the user's drives, or under the folders the user chose, into file
// records and stores them 500 at a time. Two interchangeable strategies stand behind IndexStrategy:
// RecursiveIndexStrategy walks its roots one after another on the caller's thread; ParallelIndexStrategy
// walks every drive at once, one task per drive, at most a worker count of them at a time.
//
// Scopes: "all" walks every drive (on this machine the mounted local file systems, see
// LocalDriveRoots; "/" when none can be read); "drive" and "path" walk the roots in the request's path,
// separated by ";"; any other scope walks nothing. Folder and file rules: walk_rules.h; how a root is
// walked: disk_walk.h. A drive root in scope "all" is a volume root and no folder rule applies to it
// (only to what lies below); a chosen root is subject to the folder rules like any folder.
//
// Every record: path, name, lower-cased path and name, size and last-write time from the folder
// listing (no size filter), created_time = modified_time, file_type "file", the lower-cased extension,
// attributes 0, the drive ("C:" form, "" on this machine), no volume serial, indexed_at = now.
// Folders are never records.
//
// A strategy is built for one run; its buffers and counters live for one ExecuteStream call. The
// parallel strategy calls the record and progress handlers from several threads at once; they must be
// safe for that. Every task a strategy starts has ended when ExecuteStream returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "storage/repository/index_repo.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::indexing {

// Records per store call.
inline constexpr size_t kWalkBatchSize = 500;
// Files between two progress reports.
inline constexpr int64_t kWalkProgressEvery = 1000;

// Where the walk stores its records: one call per full buffer, one write batch per call.
// Implementations are safe for concurrent use (the parallel strategy stores from several tasks).
// The records are the walking task's own buffer: a store may change them while it works (a mark it
// stores with them) but leaves them as they were when it returns.
class RecordStore {
 public:
  // What a store works out for a batch before storing it, on the thread that built the records.
  struct Ahead {
    virtual ~Ahead() = default;
  };
  virtual ~RecordStore() = default;
  virtual Status BatchInsert(std::vector<foundation::FileIndexRecord>& records) = 0;
  // Works out ahead what storing `records` needs of them alone, so that the store itself (on
  // another thread) does less; nullptr when there is nothing to gain. Like BatchInsert it may change
  // the records while it works and leaves them as they were.
  virtual std::unique_ptr<Ahead> Prepare(std::vector<foundation::FileIndexRecord>& records) {
    (void)records;
    return nullptr;
  }
  // BatchInsert with what Prepare answered for these records, unchanged since; the same results.
  virtual Status BatchInsert(std::vector<foundation::FileIndexRecord>& records, std::unique_ptr<Ahead> ahead) {
    (void)ahead;
    return BatchInsert(records);
  }
};

// The store of the file record repository (IndexRepo::BatchInsert: tombstones are left untouched).
class RepoRecordStore final : public RecordStore {
 public:
  explicit RepoRecordStore(std::shared_ptr<storage::IndexRepo> repo) : repo_(std::move(repo)) {}
  Status BatchInsert(std::vector<foundation::FileIndexRecord>& records) override {
    return repo_->BatchInsert(records);
  }
  std::unique_ptr<Ahead> Prepare(std::vector<foundation::FileIndexRecord>& records) override {
    return std::make_unique<Prepared>(repo_->Prepare(records));
  }
  Status BatchInsert(std::vector<foundation::FileIndexRecord>& records, std::unique_ptr<Ahead> ahead) override {
    auto* prepared = dynamic_cast<Prepared*>(ahead.get());
    return repo_->BatchInsert(records, nullptr, false, prepared ? &prepared->insert : nullptr);
  }

 private:
  struct Prepared final : Ahead {
    explicit Prepared(storage::PreparedInsert p) : insert(std::move(p)) {}
    storage::PreparedInsert insert;
  };
  std::shared_ptr<storage::IndexRepo> repo_;
};

// Receives each record after the strategy has buffered it; an error ends the walk of that root with
// that error. May be empty.
using RecordHandler = std::function<Status(const foundation::FileIndexRecord&)>;
// Receives (files so far, 0) after every 1000th file; the total is always 0. May be empty.
using ProgressHandler = std::function<void(int64_t done, int64_t total)>;
// The drive roots of scope "all", in drive order.
using DriveLister = std::function<std::vector<std::string>()>;

// What a strategy answers: the result as the walk filled it, and the error that ended it (none when
// it ran to its end). indexed_files counts the files handed to the record handler.
struct StrategyOutcome {
  foundation::IndexResult result;
  std::optional<Error> error;
};

// What every strategy is built with. All fields may be left empty.
struct StrategyOptions {
  // The drive roots of scope "all"; LocalDriveRoots when empty.
  DriveLister drives;
  // Stamps indexed_at; the real clock when null.
  Clock* clock = nullptr;
};

class IndexStrategy {
 public:
  virtual ~IndexStrategy() = default;
  // Walks `scope` / `path` until done, the context ends or a store fails (see the strategies).
  virtual StrategyOutcome ExecuteStream(const Context& ctx, std::string_view scope, std::string_view path,
                                        const RecordHandler& on_record, const ProgressHandler& on_progress) = 0;
  // "recursive" or "parallel".
  virtual std::string GetName() const = 0;
};

// The roots of a "drive" or "path" request: the path split at ";", blanks around each root trimmed,
// empty roots dropped.
std::vector<std::string> SplitRoots(std::string_view path);

// Walks one root into records (the folder and file rules applied), counting its own files:
// each record goes to `on_record` (an error ends the walk with that error), then after every 1000th
// file `on_progress` gets (count, 0). The walk ends with the context's error at the first entry met
// after the context ends. `is_drive` marks a volume root (no folder rule applies to the root itself).
// Answers the files handed on, and the walk's error.
struct WalkTally {
  int64_t files = 0;
  Status status;
};
WalkTally walkPathStream(const Context& ctx, std::string_view root, bool is_drive, Clock& clock,
                         const RecordHandler& on_record, const ProgressHandler& on_progress);

// Walks its roots one after another on the caller's thread. In batch mode (a store and a logger
// given) it stores records itself, 500 per call: a full buffer is stored before the record reaches the
// caller's handler; the records left after each root are stored after it. A store that fails inside a
// root ends that root's walk (the root goes to failed_drives and its records stay buffered for the
// store after the root); a store after a root that fails ends the run with that error. A cancelled
// walk leaves its last buffer (up to 499 records) unstored.
//
// For each root: when the context has ended, the run ends with success false and the context's
// error; a walk ending with the context's error does the same; any other walk error puts the root in
// failed_drives and the next root follows. Without batch mode the records only reach the handler.
class RecursiveIndexStrategy final : public IndexStrategy {
 public:
  RecursiveIndexStrategy(std::shared_ptr<RecordStore> store, std::shared_ptr<foundation::Logger> logger,
                         bool enable_batch, StrategyOptions options = {});

  StrategyOutcome ExecuteStream(const Context& ctx, std::string_view scope, std::string_view path,
                                const RecordHandler& on_record, const ProgressHandler& on_progress) override;
  std::string GetName() const override { return "recursive"; }

 private:
  std::shared_ptr<RecordStore> store_;
  std::shared_ptr<foundation::Logger> logger_;
  bool enable_batch_;
  StrategyOptions options_;
};

// Scope "all": a pool of min(`worker_count`, drives) walker threads takes the drives in drive order,
// one at a time, whatever the number of drives. Each walker walks its drive with its own
// buffer of 500 records (a full buffer is stored before the record reaches the handler) and, after
// its walk, cancelled or not, stores what is left. A walker's full buffer is stored on a thread of
// its own while the walker lists the next files; the records listed meanwhile reach the handler
// once that store is in, so that the handler and the store see what they would see were each store
// waited for. One shared counter counts the files of all drives;
// the progress handler gets (count, 0) after every 1000th file of it.
//
// The run answers success false with the context's error when the context ended (before a drive was
// taken, or during a walk). A store that fails ends the walk of its drive, puts the drive in
// failed_drives and fails the run: once every task has ended the run answers success false with
// "<n> record batches failed to store: <first failure>". Scopes "drive" and "path" run the recursive
// strategy in batch mode with the same store and logger.
class ParallelIndexStrategy final : public IndexStrategy {
 public:
  // A worker count below 1 counts as 1.
  ParallelIndexStrategy(int64_t worker_count, std::shared_ptr<RecordStore> store,
                        std::shared_ptr<foundation::Logger> logger, StrategyOptions options = {});

  StrategyOutcome ExecuteStream(const Context& ctx, std::string_view scope, std::string_view path,
                                const RecordHandler& on_record, const ProgressHandler& on_progress) override;
  std::string GetName() const override { return "parallel"; }

 private:
  int64_t worker_count_;
  std::shared_ptr<RecordStore> store_;
  std::shared_ptr<foundation::Logger> logger_;
  StrategyOptions options_;
};

// The drive roots of scope "all" through `options`, with the fallback root when the list is empty.
std::vector<std::string> ScopeAllRoots(const StrategyOptions& options);

}  // namespace pelora::indexing
