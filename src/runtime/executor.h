// A bounded pool of worker threads. Work that outlives its caller (a slow plugin, a hung disk) runs
// here, never on a detached thread: the pool caps both the threads and the work waiting for one, so
// a thousand abandoned calls cannot become a thousand threads.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace pelora {

class Executor {
 public:
  // Up to `max_threads` threads (started on demand) and up to `max_pending` queued tasks.
  Executor(size_t max_threads, size_t max_pending);
  // Finishes the queued work and joins the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`. False, and nothing queued, when the queue is full or the executor is closing.
  bool Submit(std::function<void()> task);

  size_t ThreadCount() const;
  size_t Pending() const;
  // Tasks queued or running: zero only once everything submitted so far has returned.
  size_t Busy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool for abandoned-on-timeout work (64 threads, 4096 queued). Never destroyed,
// so that a worker stuck in a hung call cannot hold up the end of the process.
Executor& SharedExecutor();

}  // namespace pelora
