// ResourceMonitor samples the process's memory, its live thread count and the indexer's file
// throughput every interval while an index run goes on, keeps the last sample and logs each one:
//   [ResourceMonitor] CPU=8 cores | Threads=23 | Alloc=512.3MB | Sys=530.1MB | HeapObjects=0 | GC=0(0.00ms) | Files=1200(340/s)
//
// On this platform Alloc is the resident memory of the process and Sys its resident plus swapped
// memory; the figures only a garbage-collected runtime has (allocated-since-start, heap objects,
// collection count and pause) read as 0.
//
// One-shot: Start starts a sampler unless the monitor was stopped (a second Start before Stop starts
// a second sampler); Stop ends every sampler, and only its first call has an effect.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"

namespace pelora::foundation {

class Logger;

// One sample. MB is bytes / 1,048,576.
struct ResourceSnapshot {
  WallTime Timestamp{};
  double AllocMB = 0;       // memory held by the process now
  double TotalAllocMB = 0;  // 0 here
  double SysMB = 0;         // memory obtained from the system
  int64_t LiveTasks = 1;    // live threads of the process, at least 1
  int64_t NumCPU = 1;
  uint64_t HeapObjects = 0;  // 0 here
  uint32_t GCCount = 0;      // 0 here
  double GCPauseMs = 0;      // 0 here
  int64_t FilesProcessed = 0;
  double FilesPerSec = 0;
  bool IndexingActive = false;  // not filled by the sampler
  double IndexProgress = 0;     // not filled by the sampler
  int64_t BatchInsertCount = 0;  // not filled by the sampler
  double DBWriteLatency = 0;     // not filled by the sampler
};

// The process figures a sample is made of.
struct ProcessSample {
  double AllocMB = 0;
  double SysMB = 0;
  int64_t LiveTasks = 1;
  int64_t NumCPU = 1;
};

// This process's figures from /proc.
ProcessSample ReadProcessSample();

class ResourceMonitor {
 public:
  // `sampler` gives the process figures (ReadProcessSample when empty). `logger` may be null.
  static std::shared_ptr<ResourceMonitor> NewResourceMonitor(std::shared_ptr<Logger> logger, Duration interval);
  ResourceMonitor(std::shared_ptr<Logger> logger, Duration interval, Clock& clock = RealClock(),
                  std::function<ProcessSample()> sampler = {});
  // Ends the samplers.
  ~ResourceMonitor();
  ResourceMonitor(const ResourceMonitor&) = delete;
  ResourceMonitor& operator=(const ResourceMonitor&) = delete;

  void Start();
  void Stop();

  void IncrementFilesProcessed(int64_t n) { files_.fetch_add(n); }
  int64_t GetFilesProcessed() const { return files_.load(); }
  // A copy of the last sample; nullopt before the first.
  std::optional<ResourceSnapshot> GetLastSnapshot() const;

 private:
  void run(Context ctx);

  std::shared_ptr<Logger> logger_;
  Duration interval_;
  Clock& clock_;
  std::function<ProcessSample()> sampler_;
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> files_{0};

  mutable Mutex mu_;
  std::optional<ResourceSnapshot> last_ GUARDED_BY(mu_);
  Context ctx_;        // set by the constructor, then only read
  CancelFunc cancel_;  // set by the constructor, then only called
  std::vector<std::jthread> samplers_ GUARDED_BY(mu_);
};

}  // namespace pelora::foundation
