// The kernel's three adapters that the plugin host hands to the semantic plugin's RPC methods:
//   - ChunkSink: publishes a file's text chunks on the bus topic "vector:chunks", where the chunk
//     ingest queues them for the chunk store;
//   - ProgressSink: publishes indexing progress on "index:progress", which the kernel forwards to the
//     front end;
//   - IndexSnapshotAdapter: exports a compacted copy of the full-text index with the program version.
//
// A chunk batch is answered as taken only when the ingest took it: the bus runs its handlers in the
// publisher's thread, and the ingest's subscription (SubscribeChunkIngest) reports a batch dropped
// because its queue was full back to the publishing sink on that same thread. The sink then waits
// for room (retrying on its clock) up to `room_wait` and fails with "chunk ingest queue full", so the
// plugin sends the batch again instead of losing it.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "runtime/clock.h"
#include "runtime/version.h"
#include "plugin/manager.h"

namespace pelora::foundation {
class Bus;
class Logger;
class Subscription;
}  // namespace pelora::foundation
namespace pelora::indexing {
class ChunkIngestService;
}  // namespace pelora::indexing
namespace pelora::storage {
class FTSIndex;
}  // namespace pelora::storage

namespace pelora::kernel {

// The version text index snapshots carry.
inline constexpr std::string_view kAppVersion = foundation::kAppVersion;

class ChunkSink final : public plugin::FileChunkSink {
 public:
  struct Options {
    Duration room_wait = seconds(5);       // how long a batch waits for room in the ingest queue
    Duration retry_every = milliseconds(20);
    Clock* clock = nullptr;                // the real clock when null
  };
  // `bus` may be null: every publish then fails with "event bus unavailable".
  ChunkSink(std::shared_ptr<foundation::Bus> bus, Options options);
  explicit ChunkSink(std::shared_ptr<foundation::Bus> bus) : ChunkSink(std::move(bus), Options{}) {}
  Status PublishFileChunks(const foundation::VectorChunksEvent& event) override;

 private:
  std::shared_ptr<foundation::Bus> bus_;
  Options options_;
};

class ProgressSink final : public plugin::IndexProgressSink {
 public:
  explicit ProgressSink(std::shared_ptr<foundation::Bus> bus) : bus_(std::move(bus)) {}
  // Fails with "event bus unavailable" without a bus.
  Status PublishIndexProgress(const foundation::IndexProgressEvent& event) override;

 private:
  std::shared_ptr<foundation::Bus> bus_;
};

class IndexSnapshotAdapter final : public plugin::IndexSnapshotter {
 public:
  explicit IndexSnapshotAdapter(std::shared_ptr<storage::FTSIndex> index) : index_(std::move(index)) {}
  // The index's ExportSnapshot counts with kAppVersion, or its error.
  Result<plugin::IndexSnapshot> ExportIndexSnapshot(const std::string& destination) override;

 private:
  std::shared_ptr<storage::FTSIndex> index_;
};

// Subscribes `ingest` to "vector:chunks" on `bus`: each published batch is queued (payloads of
// VectorChunksEvent by value, shared or plain pointer), and a batch the full queue dropped is
// reported to the publishing ChunkSink. The subscription lives while the returned handle is kept;
// the ingest is held weakly.
foundation::Subscription SubscribeChunkIngest(foundation::Bus& bus, const std::shared_ptr<indexing::ChunkIngestService>& ingest,
                                              std::shared_ptr<foundation::Logger> logger);

}  // namespace pelora::kernel
