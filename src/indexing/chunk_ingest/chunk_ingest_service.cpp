#include "indexing/chunk_ingest/chunk_ingest_service.h"

#include "foundation/log/logger.h"
#include "foundation/runtime/text.h"

namespace pelora::indexing {

ChunkIngestService::ChunkIngestService(std::shared_ptr<storage::ChunkWriter> writer, std::shared_ptr<foundation::Logger> logger,
                                       Options options)
    : writer_(std::move(writer)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(options) {
  if (options_.clock == nullptr) options_.clock = &RealClock();
  if (options_.queue_size == 0) options_.queue_size = kChunkIngestQueueSize;
}

ChunkIngestService::~ChunkIngestService() = default;

bool ChunkIngestService::Enqueue(const foundation::VectorChunksEvent& batch) {
  const std::string file_id(text::TrimSpace(batch.FileID));
  if (file_id.empty()) {
    logger_->Warnf("[ChunkIngest] drop batch: empty file id (path={}, chunks={})", batch.Path, batch.Chunks.size());
    return true;
  }
  if (batch.Chunks.empty()) return true;

  foundation::VectorChunksEvent copy;
  copy.FileID = file_id;
  copy.Path = batch.Path;
  copy.Chunks = batch.Chunks;
  for (auto& c : copy.Chunks) c.FileID = file_id;
  {
    std::lock_guard lk(mu_);
    if (queue_.size() < options_.queue_size) {
      queue_.push_back(std::move(copy));
      cv_.notify_one();
      return true;
    }
  }
  dropped_.fetch_add(1);
  logger_->Warnf("[ChunkIngest] queue full, drop batch (file={}, chunks={})", file_id, batch.Chunks.size());
  return false;
}

size_t ChunkIngestService::QueueSize() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void ChunkIngestService::store(const foundation::VectorChunksEvent& batch) {
  auto n = writer_->UpsertChunks(batch.FileID, batch.Chunks);
  if (!n) {
    failed_.fetch_add(1);
    logger_->Errorf("[ChunkIngest] persist chunks failed (file={}, path={}, chunks={}): {}", batch.FileID, batch.Path,
                    batch.Chunks.size(), n.error());
    return;
  }
  written_.fetch_add(*n);
  logger_->Debugf("[ChunkIngest] persisted chunks (file={}, chunks={})", batch.FileID, *n);
}

void ChunkIngestService::closeDone() {
  std::lock_guard lk(done_->mu);
  done_->closed = true;
  done_->cv.notify_all();
}

void ChunkIngestService::Run(const Context& ctx) {
  if (started_.exchange(true)) {
    logger_->Warn("[ChunkIngest] worker already started, ignore duplicate Run");
    return;
  }
  if (!writer_) {
    logger_->Warn("[ChunkIngest] writer is nil, worker exits");
    closeDone();
    return;
  }
  const uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  for (;;) {
    foundation::VectorChunksEvent batch;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || ctx.Done(); });
      if (ctx.Done()) break;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    store(batch);
  }
  ctx.RemoveOnDone(hook);
  // Drain what was queued before the end.
  for (;;) {
    foundation::VectorChunksEvent batch;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) break;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    store(batch);
  }
  logger_->Infof("[ChunkIngest] worker stopped (written={} dropped={} failed={})", written_.load(), dropped_.load(),
                 failed_.load());
  closeDone();
}

bool ChunkIngestService::Wait(Duration timeout) {
  if (!started_.load()) return true;
  auto done = done_;
  if (timeout <= Duration::zero()) {
    std::lock_guard lk(done->mu);
    return done->closed;
  }
  auto expired = std::make_shared<std::atomic<bool>>(false);
  TimerHandle timer = options_.clock->AfterFunc(timeout, [done, expired] {
    std::lock_guard lk(done->mu);
    expired->store(true);
    done->cv.notify_all();
  });
  std::unique_lock lk(done->mu);
  done->cv.wait(lk, [&] { return done->closed || expired->load(); });
  const bool closed = done->closed;
  lk.unlock();
  timer.Stop();
  return closed;
}

}  // namespace pelora::indexing
