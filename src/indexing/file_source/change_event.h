// One live file change as the watcher hands it on, and the narrow interfaces of the live change path:
// what receives changes (the collector) and what writes them into the file index (the metadata
// writer).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::indexing {

// The kind of a change: one of the four texts below (any other text is carried, and ignored by the
// writer).
using FileEventType = std::string;
inline constexpr const char* kEventCreated = "created";
inline constexpr const char* kEventModified = "modified";
inline constexpr const char* kEventDeleted = "deleted";
// The old name of a renamed or moved entry; its new name arrives as its own "created".
inline constexpr const char* kEventRenamed = "renamed";

struct ChangeEvent {
  FileEventType type;
  std::string path;     // the full path as the system reported it
  WallTime timestamp;   // when the watcher saw it
};

// Receives changes from the watcher. Implementations are safe for concurrent use.
class FileCollector {
 public:
  virtual ~FileCollector() = default;
  // Queues one change without waiting.
  virtual void OnFileChange(ChangeEvent event) = 0;
  // The number of changes queued now.
  virtual size_t QueueSize() const = 0;
  // Starts handling changes until Stop or until `ctx` ends; always Ok.
  virtual Status Start(const Context& ctx) = 0;
  // Stops handling changes (without waiting for work in progress); always Ok.
  virtual Status Stop() = 0;
};

// One change of a batch as the writer applies it.
struct WriteItem {
  std::string path;
  bool remove = false;  // true: DeleteFile; false: WriteFile
};

// Brings the file index up to date for one path. Implementations are safe for concurrent use.
class FileChangeWriter {
 public:
  virtual ~FileChangeWriter() = default;
  // The path was created or written: store its current facts (or a tombstone when it is gone).
  virtual Status WriteFile(const std::string& path) = 0;
  // The path was deleted or renamed away: its record becomes a tombstone.
  virtual Status DeleteFile(const std::string& path) = 0;
  // The folder `path` is gone with everything below it: its own record (if any) and every record
  // below it become tombstones. Writers that cannot find the records below a folder delete the
  // path alone.
  virtual Status DeleteTree(const std::string& path) { return DeleteFile(path); }
  // Applies several changes, each as WriteFile or DeleteFile would, and answers one status per item
  // in order. Writers that can store many records in one write override it; this one goes path by
  // path.
  virtual std::vector<Status> WriteBatch(const std::vector<WriteItem>& items) {
    std::vector<Status> out;
    out.reserve(items.size());
    for (const auto& it : items) out.push_back(it.remove ? DeleteFile(it.path) : WriteFile(it.path));
    return out;
  }
};

}  // namespace pelora::indexing
