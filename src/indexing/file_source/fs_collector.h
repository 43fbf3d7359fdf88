// The change collector: sits between the directory watcher and the metadata writer. Changes are
// queued (bounded: a storm of changes drops the oldest and keeps the newest), folded per path into a
// batch that keeps each path's last change, and the batch is written `batch_delay` after its first
// change: the batch hook sees each path first (the activity ledger counts it), then the writer stores
// the batch in one WriteBatch ("created"/"modified" as WriteFile, "deleted"/"renamed" as DeleteFile),
// and each path that failed is logged with its error.
//
// Safe for concurrent use: OnFileChange from any number of threads. One worker thread (owned by the
// collector) reads the queue and calls the hook and the writer, one batch at a time; the hook and the
// writer are never called from two threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"
#include "indexing/file_source/change_event.h"

namespace pelora::indexing {

struct CollectorConfig {
  std::vector<std::string> watch_paths;          // carried, not read
  Duration batch_delay = milliseconds(500);      // from a batch's first change to its write
  size_t max_queue_size = 1000;                  // changes held before the oldest is dropped
};

// Called for every path of a batch, before it is written, with the change's kind and the path.
using BatchHook = std::function<void(const std::string& kind, const std::string& path)>;

class FSCollector final : public FileCollector {
 public:
  // `writer` may be null (batches are then only seen by the hook). `logger` null means the process
  // logger. Timers run on `clock`, which must outlive the collector.
  FSCollector(CollectorConfig config, std::shared_ptr<FileChangeWriter> writer,
              std::shared_ptr<foundation::Logger> logger, Clock& clock = RealClock());
  // Stops the collector and waits for its worker (a pending batch is written first unless the
  // context has ended).
  ~FSCollector() override;
  FSCollector(const FSCollector&) = delete;
  FSCollector& operator=(const FSCollector&) = delete;

  // Queues the change. When the queue is full the oldest queued change is dropped silently.
  void OnFileChange(ChangeEvent event) override;

  size_t QueueSize() const override;

  // Starts the worker with `ctx`; nothing when already running. A collector stopped by Stop or by
  // the end of its context can be started again (changes queued meanwhile are kept). Always Ok.
  Status Start(const Context& ctx) override;

  // Asks the worker to end: it writes its pending batch (unless the context has ended) and ends.
  // Does not wait. Nothing when stopped. Always Ok.
  Status Stop() override;

  // Installs the batch hook; set it before Start.
  void SetBatchHook(BatchHook hook);

  bool IsRunning() const;

 private:
  struct Shared;
  struct Run;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void Loop(Context ctx, std::shared_ptr<Run> run);
  void Flush(const Context& ctx, std::vector<ChangeEvent>& batch);

  const CollectorConfig config_;
  const std::shared_ptr<FileChangeWriter> writer_;
  const std::shared_ptr<foundation::Logger> logger_;
  Clock& clock_;
  const std::shared_ptr<Shared> shared_;

  mutable Mutex life_mu_;
  bool running_ GUARDED_BY(life_mu_) = false;
  std::shared_ptr<Run> run_ GUARDED_BY(life_mu_);
  std::vector<Worker> workers_ GUARDED_BY(life_mu_);

  Mutex hook_mu_;
  BatchHook hook_ GUARDED_BY(hook_mu_);

  std::mutex flush_mu_;  // one flush at a time, also across an old worker and a new one
};

}  // namespace pelora::indexing
