#include "indexing/chunk_ingest/chunk_ingest_service.h"

#include <span>
#include <system_error>

#include "foundation/log/logger.h"
#include "runtime/text.h"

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

  Entry* entry = nullptr;
  bool near = false;  // next in turn, or the one after
  {
    MutexLock lk(mu_);
    if (queue_.size() < options_.queue_size) {
      near = queue_.size() < 2;
      entry = &queue_.emplace_back();
    }
  }
  if (entry == nullptr) {
    dropped_.fetch_add(1);
    logger_->Warnf("[ChunkIngest] queue full, drop batch (file={}, chunks={})", file_id, batch.Chunks.size());
    return false;
  }
  // The entry holds its place in the queue; the worker does not take it before it is ready.
  foundation::VectorChunksEvent copy;
  storage::ChunkWriter::Prepared prepared;
  try {
    copy.FileID = file_id;
    copy.Path = batch.Path;
    copy.Chunks = batch.Chunks;
    for (auto& c : copy.Chunks) c.FileID = file_id;
    if (writer_) prepared = near ? writer_->PrepareChunks(copy.Chunks) : writer_->SegmentChunks(copy.Chunks);
  } catch (...) {
    MutexLock lk(mu_);
    entry->ready = true;  // an empty batch, stored as nothing
    cv_.notify_all();
    throw;
  }
  MutexLock lk(mu_);
  entry->batch = std::move(copy);
  entry->prepared = std::move(prepared);
  entry->ready = true;
  findNextTokens(lk);  // the worker may have reached it meanwhile
  cv_.notify_all();
  return true;
}

void ChunkIngestService::findNextTokens(MutexLock& /*lk*/) {
  if (queue_.empty() || !writer_) return;
  Entry& next = queue_.front();
  if (!next.ready || next.prepared.tokens || next.tokens.valid() || next.prepared.segments.empty()) return;
  // The segments' own buffer stays where it is while the entry moves; the entry's end waits for the
  // search (its future goes first), and the worker takes the tokens before it writes the batch.
  const std::span<const std::string> segments(next.prepared.segments);
  try {
    next.tokens = std::async(std::launch::async, [writer = writer_, segments] { return writer->FindChunkTokens(segments); });
  } catch (const std::system_error&) {
    // No thread to be had: the batch is written without them, the writer reading its text itself.
  }
}

size_t ChunkIngestService::QueueSize() const {
  MutexLock lk(mu_);
  return queue_.size();
}

bool ChunkIngestService::takeReady(MutexLock& lk, Entry& out) {
  if (queue_.empty()) return false;
  while (!queue_.front().ready) cv_.wait(lk.native());
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void ChunkIngestService::store(Entry& entry) {
  const foundation::VectorChunksEvent& batch = entry.batch;
  if (entry.tokens.valid()) {
    try {
      entry.prepared.tokens = entry.tokens.get();
    } catch (...) {
      // Without them the writer reads the text itself, to the same index.
    }
  }
  if (batch.Chunks.empty()) return;
  auto n = writer_->UpsertPreparedChunks(batch.FileID, batch.Chunks, std::move(entry.prepared));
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
  MutexLock lk(done_->mu);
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
    MutexLock lk(mu_);
    cv_.notify_all();
  });
  for (;;) {
    Entry entry;
    {
      MutexLock lk(mu_);
      while ((queue_.empty() || !queue_.front().ready) && !ctx.Done()) cv_.wait(lk.native());
      if (ctx.Done()) break;
      takeReady(lk, entry);
      findNextTokens(lk);
    }
    store(entry);
  }
  ctx.RemoveOnDone(hook);
  // Drain what was queued before the end (a batch still being prepared is waited for: that is work on
  // its publisher's thread, not on anything this worker holds).
  for (;;) {
    Entry entry;
    {
      MutexLock lk(mu_);
      if (!takeReady(lk, entry)) break;
      findNextTokens(lk);
    }
    store(entry);
  }
  logger_->Infof("[ChunkIngest] worker stopped (written={} dropped={} failed={})", written_.load(), dropped_.load(),
                 failed_.load());
  closeDone();
}

bool ChunkIngestService::Wait(Duration timeout) {
  if (!started_.load()) return true;
  auto done = done_;
  if (timeout <= Duration::zero()) {
    MutexLock lk(done->mu);
    return done->closed;
  }
  auto expired = std::make_shared<std::atomic<bool>>(false);
  TimerHandle timer = options_.clock->AfterFunc(timeout, [done, expired] {
    MutexLock lk(done->mu);
    expired->store(true);
    done->cv.notify_all();
  });
  MutexLock lk(done->mu);
  while (!done->closed && !expired->load()) done->cv.wait(lk.native());
  const bool closed = done->closed;
  lk.Unlock();
  timer.Stop();
  return closed;
}

}  // namespace pelora::indexing
