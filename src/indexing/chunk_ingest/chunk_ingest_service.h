// ChunkIngestService: stores the text chunks that the semantic plugin publishes ("vector:chunks")
// in the chunk store of the full-text index, where the assistant's retrieval finds them.
//
// Publishing never waits on the database: Enqueue hands a batch to a queue of 64 batches and returns;
// one worker (Run) stores the batches in queue order, one at a time. A batch that finds the queue full
// is dropped and counted. When the worker's context ends it stores what is still queued and then
// stops; the kernel gives it 3 s (Wait). A failed store is counted and logged, never retried.
//
// Safe for concurrent use: any number of threads may call Enqueue; Run is called once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "foundation/event/events.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"
#include "storage/fts/chunk_ports.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::indexing {

// How many batches wait for the worker at most.
inline constexpr size_t kChunkIngestQueueSize = 64;

class ChunkIngestService {
 public:
  struct Options {
    size_t queue_size = kChunkIngestQueueSize;
    Clock* clock = &RealClock();  // times Wait; must outlive the service
  };

  // `writer` may be null (the worker then ends at once and batches are never stored); a null logger
  // means the process fallback logger.
  ChunkIngestService(std::shared_ptr<storage::ChunkWriter> writer, std::shared_ptr<foundation::Logger> logger, Options options);
  ChunkIngestService(std::shared_ptr<storage::ChunkWriter> writer, std::shared_ptr<foundation::Logger> logger)
      : ChunkIngestService(std::move(writer), std::move(logger), Options{}) {}
  ~ChunkIngestService();

  // Queues a copy of the batch without waiting on the worker or the database, every chunk keyed to the
  // batch's file id (trimmed of blanks). The writer's database-free work on the batch (PrepareChunks)
  // is done here, on the caller's thread, while the worker stores earlier batches; the batch keeps
  // its place in the queue meanwhile. A batch queued behind others is only segmented here: the
  // worker finds its tokens while it stores the batch before it, so that a long queue holds no more
  // than a few batches' tokens. A blank file id drops the batch with a warning (not counted); a batch without chunks is
  // ignored; a full queue drops the batch, counts it and logs a warning. Answers false only for a
  // batch dropped because the queue was full, so a publisher can tell its sender to try again.
  bool Enqueue(const foundation::VectorChunksEvent& batch);

  // The worker: stores batches until `ctx` ends, then stores what is still queued and returns. A
  // second call returns at once with a warning.
  void Run(const Context& ctx);

  // True when the worker has finished within `timeout` (on the service's clock) or never started;
  // false when the time ran out first.
  bool Wait(Duration timeout);

  // Chunks stored, batches dropped because the queue was full, batches whose store failed.
  int64_t WrittenChunks() const { return written_.load(); }
  int64_t DroppedBatches() const { return dropped_.load(); }
  int64_t FailedBatches() const { return failed_.load(); }
  // Batches waiting for the worker now.
  size_t QueueSize() const;

 private:
  // The closing of "done", shared with timers that may fire after a Wait has returned.
  struct Done {
    Mutex mu;
    std::condition_variable cv;
    bool closed GUARDED_BY(mu) = false;
  };

  // A queued batch; `ready` once its Enqueue has finished preparing it (guarded by mu_). A batch
  // queued behind others gets its tokens (`tokens`, found on helpers) only once it is next in turn.
  struct Entry {
    foundation::VectorChunksEvent batch;
    storage::ChunkWriter::Prepared prepared;
    bool ready = false;
    std::future<std::shared_ptr<const storage::AheadTokens>> tokens;
  };
  // Starts finding the tokens of the batch next in turn, if it is ready and has none.
  void findNextTokens(MutexLock& lk) REQUIRES(mu_);
  // The front batch once it is ready; false when the queue is empty.
  bool takeReady(MutexLock& lk, Entry& out) REQUIRES(mu_);
  void store(Entry& entry);
  void closeDone();

  std::shared_ptr<storage::ChunkWriter> writer_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;

  mutable Mutex mu_;  // also guards the fields of every queued entry
  std::condition_variable cv_;
  std::deque<Entry> queue_ GUARDED_BY(mu_);  // references stay valid while other entries come and go

  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::atomic<bool> started_{false};
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> failed_{0};
};

}  // namespace pelora::indexing
