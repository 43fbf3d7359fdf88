// The resource governor of bulk indexing: ResourceManager sizes the indexer's worker count and batch
// sizes to the machine (logical processors and memory) and tracks whether an index run is in
// progress; an adjustment loop every AdjustmentInterval could tighten or relax the sizes under memory
// or task pressure, working from the last resource sample in the manager's slot. No component hands
// the manager a sample, so in the program the loop finds the slot empty and the sizing below holds for
// the life of the process.
//
// Sizing, with n logical processors and A MB of memory available now:
//   MaxWorkers = CurrentWorkers = max(1, n/2); WorkerThreads = MaxWorkerThreads = max(1, n/MaxWorkers);
//   BatchSize and CPULimitPercent: n <= 2: 200, 60; n <= 4: 500, 70; n <= 8: 1000, 80; else 2000, 85;
//   MemoryLimitMB = A × 70 / 100; BatchSize × 0.3 / 0.6 / 0.8 / 0.9 (fraction dropped) when A is below
//   2048 / 4096 / 8192 / 16384 MB.
//
// Both components are one-shot: started at the beginning of the first index run, stopped at its end;
// a Start after Stop does nothing.
//
// Safe for concurrent use: flags and the policy's changing fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/governor/resource_monitor.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"

namespace pelora::foundation {

class Logger;

// The sizes the indexer reads. The atomic fields may change while the adjustment loop runs; the
// others are fixed once the manager is built.
struct ResourcePolicy {
  int64_t MaxWorkers = 1;
  std::atomic<int64_t> CurrentWorkers{1};
  std::atomic<int64_t> WorkerThreads{2};
  int64_t MaxWorkerThreads = 2;
  std::atomic<int64_t> InferBatchSize{64};
  int64_t MaxInferBatchSize = 96;
  std::atomic<int64_t> BatchSize{500};
  int64_t MinBatchSize = 100;
  int64_t MaxBatchSize = 2000;
  std::atomic<uint64_t> MemoryLimitMB{0};
  int64_t CPULimitPercent = 80;
  Duration AdjustmentInterval = seconds(10);
  double SlowdownFactor = 0.7;
  double SpeedupFactor = 1.3;
  int64_t ReservePercent = 20;   // recorded only
  int64_t AllocatePercent = 70;  // share of available memory granted to the indexer
};

// What the manager knows of the machine.
struct MachineFacts {
  int64_t NumCPU = 1;          // logical processors (values below 1 count as 1)
  uint64_t TotalMemoryMB = 0;  // 0: unknown, taken as 8192
  // Memory available now in MB, asked at sizing and at each adjustment; nullopt (or no function) when
  // it cannot be read, taken as 4096.
  std::function<std::optional<uint64_t>()> AvailableMemoryMB;
};

// The facts of this machine from /proc and sysconf.
MachineFacts ReadMachineFacts();

class ResourceManager {
 public:
  // Reads this machine's facts and sizes the policy (logging the sizing at info).
  static std::shared_ptr<ResourceManager> NewResourceManager(std::shared_ptr<Logger> logger);

  // The same over given facts; `clock` paces the adjustment loop and the wait of Stop. `logger` may be
  // null.
  ResourceManager(std::shared_ptr<Logger> logger, MachineFacts machine, Clock& clock = RealClock());
  // Ends the adjustment loop (without waiting for an index run).
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Starts the adjustment loop once; nothing after Stop or when already started.
  void Start();
  // When an index run is in progress, waits for it to end (checking every second, at most 30 minutes,
  // logging the outcome); then ends the adjustment loop. Only the first call stops anything.
  void Stop();

  // Sets the indexing flag and logs "Indexing started" or "Indexing completed".
  void SetIndexingStatus(bool on);
  bool IsIndexing() const { return indexing_.load(); }

  int64_t GetCurrentWorkers() const { return policy_.CurrentWorkers.load(); }
  int64_t GetCurrentBatchSize() const { return policy_.BatchSize.load(); }
  // The policy itself (shared with the adjustment loop, not a copy); lives as long as the manager.
  ResourcePolicy& GetPolicy() { return policy_; }
  // Whether the last adjustment step found pressure.
  bool UnderPressure() const { return under_pressure_.load(); }

  // One adjustment step from the sample in the slot; nothing when the slot is empty.
  void adjust();
  // Puts a sample in the slot. No component of the program calls it; it lets the adjustment step be
  // exercised.
  void setLastSnapshot(const ResourceSnapshot& s);

 private:
  uint64_t availableMB() const;

  std::shared_ptr<Logger> logger_;
  MachineFacts machine_;
  Clock& clock_;
  ResourcePolicy policy_;
  int64_t num_cpu_ = 1;
  uint64_t total_mb_ = 8192;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> indexing_{false};
  std::atomic<bool> under_pressure_{false};

  pelora::Mutex mu_;
  std::optional<ResourceSnapshot> last_ GUARDED_BY(mu_);
  uint32_t last_gc_count_ GUARDED_BY(mu_) = 0;
  MonoTime last_adjust_ GUARDED_BY(mu_){};
  std::optional<std::pair<Context, CancelFunc>> loop_ctx_ GUARDED_BY(mu_);
  std::jthread loop_ GUARDED_BY(mu_);
};

}  // namespace pelora::foundation
