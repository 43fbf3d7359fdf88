// The topics of the event bus and the payloads published on them. Every payload is passed by value
// inside a std::any; a handler reads it with std::any_cast<const T&> (or std::any_cast<const T>(&a)
// to test for it).
//
// Every subscription in the system uses priority 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/model/chunk.h"
#include "runtime/error.h"

namespace pelora::foundation {

// A plugin reported indexing progress of a file (payload IndexProgressEvent); the kernel forwards
// it to the front end under the same name.
inline constexpr std::string_view kTopicIndexProgress = "index:progress";
// The semantic plugin published the text chunks of a file (payload VectorChunksEvent); the kernel
// hands them to the chunk ingest.
inline constexpr std::string_view kTopicVectorChunks = "vector:chunks";
// An index run that reached the index service ended (payload IndexCompletedEvent).
inline constexpr std::string_view kTopicIndexCompleted = "index:completed";
// A search of the bound search service ended (payload SearchCompletedEvent).
inline constexpr std::string_view kTopicSearchCompleted = "search:completed";
// The plugin host finished booting (payload: the plugin manager).
inline constexpr std::string_view kTopicPluginsInitialized = "kernel:plugins:initialized";
// The automatic index step of start-up ended (no payload).
inline constexpr std::string_view kTopicBootCompleted = "kernel:boot:completed";
// First step of shutdown (no payload).
inline constexpr std::string_view kTopicShutdownBegin = "kernel:shutdown:begin";
// Last step of shutdown (no payload).
inline constexpr std::string_view kTopicShutdownComplete = "kernel:shutdown:complete";

// In-process only.
struct IndexCompletedEvent {
  int64_t Indexed = 0;   // files indexed by the run (0 when the run failed)
  int64_t Duration = 0;  // ms span of the run
  std::string ErrMsg;    // the failure text or the result's error message; empty on success
};

// In-process only.
struct VectorChunksEvent {
  std::string FileID;
  std::string Path;
  std::vector<foundation::ChunkRecord> Chunks;
};

// In-process only.
struct SearchCompletedEvent {
  std::string Query;
  int64_t DurationMs = 0;  // ms span
  int64_t Hits = 0;        // the result's total
  std::string ErrMsg;      // the result's error message
  // Hit and miss counters of the search cache and of the semantic cache at the end of the search.
  int64_t CacheHits = 0;
  int64_t CacheMisses = 0;
  int64_t SemCacheHits = 0;
  int64_t SemCacheMiss = 0;
};

// Forwarded to the front end: JSON keys "file_id", "path", "stage", "page_current", "page_total",
// "percent", "message", "source", "at" in this order, none ever omitted.
struct IndexProgressEvent {
  std::string FileID;
  std::string Path;
  std::string Stage;
  int64_t PageCurrent = 0;
  int64_t PageTotal = 0;
  int64_t Percent = 0;
  std::string Message;
  std::string Source;
  int64_t At = 0;  // ms since the Unix epoch
};

nlohmann::ordered_json ToJson(const IndexProgressEvent& e);
// Reads the members present; a missing or null member leaves its field zero, unknown members are
// ignored, a member of the wrong type fails naming the record and the key.
Status FromJson(const nlohmann::json& j, IndexProgressEvent* out);

}  // namespace pelora::foundation
