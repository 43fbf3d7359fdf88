/*
 * Carries plugin output onto the event bus and, for chunk batches, brings the ingest's verdict
 * back to the publisher. PublishFileChunks raises a thread-local flag, publishes, and reads the
 * flag again; the handler made by SubscribeChunkIngest lowers it when Enqueue refuses. This works
 * only while the bus calls handlers synchronously, since a handler on another thread would write a
 * different copy of the flag. Progress events and index snapshots take a single pass without such
 * feedback.
 */
#include "kernel/plugin_sinks.h"

#include <cxxabi.h>

#include <any>
#include <cstdlib>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "storage/fts/fts_index.h"

namespace pelora::kernel {

namespace {

// Whether the ingest took the batch being published on this thread. The bus calls its handlers in
// the publisher's thread, so the publishing sink reads what the ingest's handler wrote here.
thread_local bool t_batch_taken = true;

// Readable type name for the log, falling back to the raw name when demangling fails. The
// demangler allocates its result with malloc, so it is copied into the string before being
// released with free, which also accepts null.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

ChunkSink::ChunkSink(std::shared_ptr<foundation::Bus> bus, Options options)
    : bus_(std::move(bus)), options_(options) {}

Status ChunkSink::PublishFileChunks(const foundation::VectorChunksEvent& event) {
  if (!bus_) return Fail("event bus unavailable");
  Clock& clock = options_.clock ? *options_.clock : RealClock();
  // The deadline is fixed once, before the first attempt, so retries share a single waiting
  // budget. At least one publish happens even when room_wait is zero.
  const MonoTime deadline = clock.Monotonic() + options_.room_wait;
  for (;;) {
    // Raised again on each round because a refused attempt leaves the flag false on this thread,
    // and the handler never sets it back to true.
    t_batch_taken = true;
    bus_->Publish(foundation::kTopicVectorChunks, event);
    if (t_batch_taken) return Ok();
    const MonoTime now = clock.Monotonic();
    if (now >= deadline) return Fail("chunk ingest queue full");
    // The last sleep is cut to the time left: with 5 s and 20 ms, a refusal at 4.99 s sleeps 10 ms
    // and then gets one more attempt. The background context means the wait ends by time, not by
    // cancellation.
    SleepFor(Context::Background(), clock, std::min<Duration>(options_.retry_every, deadline - now));
  }
}

Status ProgressSink::PublishIndexProgress(const foundation::IndexProgressEvent& event) {
  if (!bus_) return Fail("event bus unavailable");
  bus_->Publish(foundation::kTopicIndexProgress, event);
  return Ok();
}

Result<plugin::IndexSnapshot> IndexSnapshotAdapter::ExportIndexSnapshot(const std::string& destination) {
  if (!index_) return Fail("full-text index unavailable");
  auto counts = TRY(index_->ExportSnapshot(destination));
  return plugin::IndexSnapshot{counts.files, counts.chunks, std::string(kAppVersion)};
}

foundation::Subscription SubscribeChunkIngest(foundation::Bus& bus, const std::shared_ptr<indexing::ChunkIngestService>& ingest,
                                              std::shared_ptr<foundation::Logger> logger) {
  std::weak_ptr<indexing::ChunkIngestService> weak = ingest;
  std::weak_ptr<foundation::Logger> weak_log = logger;
  return bus.Subscribe(
      foundation::kTopicVectorChunks,
      [weak, weak_log](const std::string&, const std::any& payload) {
        auto ingest = weak.lock();
        if (!ingest) return;
        const foundation::VectorChunksEvent* ev = nullptr;
        // The pointer form of any_cast yields null on a mismatch instead of throwing, and it
        // matches the exact type, so shared pointers to const and non-const events need separate
        // branches.
        if (const auto* v = std::any_cast<foundation::VectorChunksEvent>(&payload)) {
          ev = v;
        } else if (const auto* p = std::any_cast<std::shared_ptr<foundation::VectorChunksEvent>>(&payload)) {
          ev = p->get();
        } else if (const auto* cp = std::any_cast<std::shared_ptr<const foundation::VectorChunksEvent>>(&payload)) {
          ev = cp->get();
        } else if (const auto* rp = std::any_cast<const foundation::VectorChunksEvent*>(&payload)) {
          ev = *rp;
        } else {
          if (auto log = weak_log.lock()) log->Warnf("[Kernel] Chunk ingest: unexpected payload type {}", TypeName(payload.type()));
          return;
        }
        if (ev != nullptr && !ingest->Enqueue(*ev)) t_batch_taken = false;
      },
      0);
}

}  // namespace pelora::kernel
