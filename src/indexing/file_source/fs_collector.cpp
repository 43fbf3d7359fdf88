#include "indexing/file_source/fs_collector.h"

#include <algorithm>
#include <unordered_map>

namespace pelora::indexing {

// What the worker and the timer callbacks share; it outlives the collector when a timer of the real
// clock fires late.
struct FSCollector::Shared {
  Mutex mu;  // also guards the fields of every Run
  std::condition_variable cv;
  std::deque<ChangeEvent> queue GUARDED_BY(mu);
  size_t capacity GUARDED_BY(mu) = 1000;
};

// One Start..Stop: the stop signal and the batch timer's state. Guarded by Shared::mu.
struct FSCollector::Run {
  bool closed = false;
  uint64_t timer_armed = 0;  // generation of the timer now armed; 0 when idle
  uint64_t timer_fired = 0;  // generation of the last timer that fired
  uint64_t timer_next = 0;
};

FSCollector::FSCollector(CollectorConfig config, std::shared_ptr<FileChangeWriter> writer,
                         std::shared_ptr<foundation::Logger> logger, Clock& clock)
    : config_(std::move(config)),
      writer_(std::move(writer)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      clock_(clock),
      shared_(std::make_shared<Shared>()) {
  shared_->capacity = std::max<size_t>(1, config_.max_queue_size);
}

FSCollector::~FSCollector() {
  // A destructor has nobody to tell; the workers are joined below either way.
  (void)Stop();
  std::vector<Worker> workers;
  {
    MutexLock lk(life_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void FSCollector::OnFileChange(ChangeEvent event) {
  {
    MutexLock lk(shared_->mu);
    if (shared_->queue.size() >= shared_->capacity) shared_->queue.pop_front();
    shared_->queue.push_back(std::move(event));
  }
  shared_->cv.notify_all();
}

size_t FSCollector::QueueSize() const {
  MutexLock lk(shared_->mu);
  return shared_->queue.size();
}

Status FSCollector::Start(const Context& ctx) {
  MutexLock lk(life_mu_);
  if (running_) return Ok();
  // Workers that have ended are joined here, so that the list does not grow with restarts.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  running_ = true;
  run_ = std::make_shared<Run>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{done, std::jthread([this, ctx, run = run_, done] {
                              Loop(ctx, run);
                              done->store(true);
                            })});
  return Ok();
}

Status FSCollector::Stop() {
  MutexLock lk(life_mu_);
  if (!running_) return Ok();
  running_ = false;
  {
    MutexLock slk(shared_->mu);
    run_->closed = true;
  }
  shared_->cv.notify_all();
  return Ok();
}

bool FSCollector::IsRunning() const {
  MutexLock lk(life_mu_);
  return running_;
}

void FSCollector::SetBatchHook(BatchHook hook) {
  MutexLock lk(hook_mu_);
  hook_ = std::move(hook);
}

void FSCollector::Loop(Context ctx, std::shared_ptr<Run> run) {
  auto shared = shared_;
  const uint64_t wake_id = ctx.OnDone([shared] {
    MutexLock lk(shared->mu);
    shared->cv.notify_all();
  });

  std::vector<ChangeEvent> batch;
  std::unordered_map<std::string, size_t> slot;  // path -> index in batch
  TimerHandle timer;

  while (true) {
    MutexLock lk(shared->mu);
    while (!ctx.Done() && !run->closed && !(run->timer_armed != 0 && run->timer_fired == run->timer_armed) &&
           shared->queue.empty()) {
      shared->cv.wait(lk.native());
    }
    if (ctx.Done() || run->closed) {
      run->timer_armed = 0;
      lk.Unlock();
      timer.Stop();
      if (!batch.empty()) Flush(ctx, batch);
      break;
    }
    if (run->timer_armed != 0 && run->timer_fired == run->timer_armed) {
      run->timer_armed = 0;
      lk.Unlock();
      if (!batch.empty()) {
        Flush(ctx, batch);
        batch.clear();
        slot.clear();
      }
      continue;
    }
    // One change: the last change of a path wins. The change that opens a batch starts its timer;
    // later ones do not move it, so a file written without pause is still stored every batch_delay.
    ChangeEvent ev = std::move(shared->queue.front());
    shared->queue.pop_front();
    const bool opens_batch = batch.empty();
    if (auto it = slot.find(ev.path); it != slot.end()) {
      batch[it->second] = std::move(ev);
    } else {
      slot.emplace(ev.path, batch.size());
      batch.push_back(std::move(ev));
    }
    if (opens_batch) {
      const uint64_t gen = ++run->timer_next;
      run->timer_armed = gen;
      timer = clock_.AfterFunc(config_.batch_delay, [shared, run, gen] {
        {
          MutexLock tlk(shared->mu);
          run->timer_fired = gen;
        }
        shared->cv.notify_all();
      });
    }
  }

  ctx.RemoveOnDone(wake_id);
  // A context that ended stops the collector as Stop does.
  if (ctx.Done()) {
    MutexLock lk(life_mu_);
    if (run_ == run) running_ = false;
  }
}

void FSCollector::Flush(const Context& ctx, std::vector<ChangeEvent>& batch) {
  std::lock_guard flk(flush_mu_);
  BatchHook hook;
  {
    MutexLock hlk(hook_mu_);
    hook = hook_;
  }
  logger_->Infof("[FSCollector] flushBatch: processing {} events", batch.size());
  // The hook sees every path first; the writer then stores the batch's paths together, so that a
  // burst of changes costs one store write instead of one per file.
  std::vector<WriteItem> items;
  std::vector<const ChangeEvent*> sources;
  items.reserve(batch.size());
  sources.reserve(batch.size());
  for (const ChangeEvent& ev : batch) {
    if (ctx.Done()) break;
    if (hook) hook(ev.type, ev.path);
    if (ev.type == kEventCreated || ev.type == kEventModified) {
      items.push_back({ev.path, false});
    } else if (ev.type == kEventDeleted || ev.type == kEventRenamed) {
      items.push_back({ev.path, true});
    } else {
      logger_->Warnf("Unknown event type: {} for path: {}", ev.type, ev.path);
      continue;
    }
    sources.push_back(&ev);
  }
  if (!writer_ || items.empty()) return;
  const std::vector<Status> results = writer_->WriteBatch(items);
  for (size_t i = 0; i < items.size() && i < results.size(); ++i) {
    if (results[i]) continue;
    const ChangeEvent& ev = *sources[i];
    if (ev.type == kEventDeleted) {
      logger_->Errorf("DeleteFile failed for {}: {}", ev.path, results[i].error());
    } else if (ev.type == kEventRenamed) {
      logger_->Errorf("DeleteFile (rename) failed for {}: {}", ev.path, results[i].error());
    } else {
      logger_->Errorf("WriteFile failed for {}: {}", ev.path, results[i].error());
    }
  }
}

}  // namespace pelora::indexing
