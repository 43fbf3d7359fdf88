/*
 * Derives indexing sizes from the processor count and available memory, then moves them down or up
 * according to load samples. The constructor does the first sizing; Start launches a thread that
 * calls adjust after each interval, and Stop or the destructor cancels and joins it. The mutex
 * covers the sample slot and the thread handle, while the changing sizes and the flags are atomics
 * that readers use without a lock.
 */
#include "foundation/governor/resource_manager.h"

#include <algorithm>
#include <cmath>

#include "foundation/log/logger.h"
#include "platform/process_metrics.h"

namespace pelora::foundation {
namespace {

constexpr uint64_t kDefaultTotalMB = 8192;
constexpr uint64_t kDefaultAvailableMB = 4096;
constexpr uint64_t kBytesPerMB = 1048576;
constexpr uint32_t kGCPressureDelta = 50;
constexpr int64_t kTasksPerWorker = 15;
constexpr int64_t kMinInferBatch = 16;
constexpr Duration kStopPollInterval = seconds(1);
constexpr Duration kStopWaitLimit = minutes(30);

// Truncates, so 1 × 0.7 becomes 0; adjust therefore applies a lower bound to each result.
int64_t ScaleDown(int64_t v, double f) { return static_cast<int64_t>(static_cast<double>(v) * f); }
// Rounds up so that small values can grow: 1 × 1.3 becomes 2, where truncation would hold it at 1
// for good.
int64_t ScaleUp(int64_t v, double f) { return static_cast<int64_t>(std::ceil(static_cast<double>(v) * f)); }

}  // namespace

MachineFacts ReadMachineFacts() {
  MachineFacts m;
  m.NumCPU = platform::LogicalProcessorCount();
  if (auto mem = platform::ReadSystemMemory()) m.TotalMemoryMB = mem->total_bytes / kBytesPerMB;
  // Reads the memory again on each call, so adjust sees current figures. A reading of zero bytes
  // counts as unreadable and leads to the default in availableMB.
  m.AvailableMemoryMB = []() -> std::optional<uint64_t> {
    auto mem = platform::ReadSystemMemory();
    if (!mem || mem->available_bytes == 0) return std::nullopt;
    return mem->available_bytes / kBytesPerMB;
  };
  return m;
}

std::shared_ptr<ResourceManager> ResourceManager::NewResourceManager(std::shared_ptr<Logger> logger) {
  return std::make_shared<ResourceManager>(std::move(logger), ReadMachineFacts());
}

uint64_t ResourceManager::availableMB() const {
  if (machine_.AvailableMemoryMB) {
    if (auto v = machine_.AvailableMemoryMB()) return *v;
  }
  return kDefaultAvailableMB;
}

ResourceManager::ResourceManager(std::shared_ptr<Logger> logger, MachineFacts machine, Clock& clock)
    : logger_(std::move(logger)), machine_(std::move(machine)), clock_(clock) {
  num_cpu_ = std::max<int64_t>(1, machine_.NumCPU);
  total_mb_ = machine_.TotalMemoryMB > 0 ? machine_.TotalMemoryMB : kDefaultTotalMB;
  last_adjust_ = clock_.Monotonic();
  const uint64_t available = availableMB();
  ResourcePolicy& p = policy_;

  // Workers times threads never exceeds the processor count: 6 processors give 3 workers with 2
  // threads each, 3 give 1 worker with 3 threads, and 1 gives 1 of each.
  p.MaxWorkers = std::max<int64_t>(1, num_cpu_ / 2);
  p.CurrentWorkers = p.MaxWorkers;
  p.MaxWorkerThreads = std::max<int64_t>(1, num_cpu_ / p.MaxWorkers);
  p.WorkerThreads = p.MaxWorkerThreads;

  int64_t batch = 0;
  const char* line = nullptr;
  if (num_cpu_ <= 2) {
    batch = 200;
    p.CPULimitPercent = 60;
    line = "Detected low-end system (<=2 cores), setting conservative policy";
  } else if (num_cpu_ <= 4) {
    batch = 500;
    p.CPULimitPercent = 70;
    line = "Detected medium system (4 cores), setting balanced policy";
  } else if (num_cpu_ <= 8) {
    batch = 1000;
    p.CPULimitPercent = 80;
    line = "Detected high-end system (<=8 cores), setting aggressive policy";
  } else {
    batch = 2000;
    p.CPULimitPercent = 85;
    line = "Detected workstation system (>8 cores), setting maximum policy";
  }
  if (logger_) logger_->Info(line);

  // Multiplies before dividing to keep precision. With 3000 MB available the limit is 2100 MB, and
  // on 6 processors the batch of 1000 shrinks by 0.6 to 600.
  p.MemoryLimitMB = available * static_cast<uint64_t>(p.AllocatePercent) / 100;
  // The bounds MinBatchSize and MaxBatchSize are not applied to this first sizing.
  if (available < 2048) batch = ScaleDown(batch, 0.3);
  else if (available < 4096) batch = ScaleDown(batch, 0.6);
  else if (available < 8192) batch = ScaleDown(batch, 0.8);
  else if (available < 16384) batch = ScaleDown(batch, 0.9);
  p.BatchSize = batch;

  if (logger_) {
    logger_->Infof(
        "Resource policy initialized: CPU={} cores, Memory={}MB (available={}MB), MaxWorkers={}, "
        "CurrentWorkers={}, WorkerThreads={}, InferBatchSize={}, MaxInferBatchSize={}, BatchSize={}, "
        "MemoryLimit={}MB",
        num_cpu_, total_mb_, available, p.MaxWorkers, p.CurrentWorkers.load(), p.WorkerThreads.load(),
        p.InferBatchSize.load(), p.MaxInferBatchSize, p.BatchSize.load(), p.MemoryLimitMB.load());
  }
}

ResourceManager::~ResourceManager() {
  // Declared outside the locked block so that its destructor joins the thread after mu_ is
  // released. The loop takes mu_ in adjust, so joining under the lock could deadlock.
  std::jthread loop;
  {
    pelora::MutexLock lk(mu_);
    // The loop's function takes no stop token, so cancelling the context is what wakes it from its
    // sleep.
    if (loop_ctx_) loop_ctx_->second();
    loop = std::move(loop_);
  }
}

void ResourceManager::Start() {
  pelora::MutexLock lk(mu_);
  // Tested under mu_, and Stop sets stopped_ before it takes mu_: either this sees the flag, or
  // Stop finds the thread started here and ends it.
  if (stopped_.load() || started_.exchange(true)) return;
  loop_ctx_ = WithCancel(Context::Background());
  loop_ = std::jthread([this, ctx = loop_ctx_->first] {
    while (!stopped_.load()) {
      if (!SleepFor(ctx, clock_, policy_.AdjustmentInterval)) return;
      adjust();
    }
  });
}

// The adjustment loop keeps running during the wait, since stopped_ is set only afterwards. A
// thread that runs the indexing itself must clear the flag through SetIndexingStatus(false) before
// calling this, or it waits for itself until the limit.
void ResourceManager::Stop() {
  if (indexing_.load()) {
    if (logger_) logger_->Warn("Indexing in progress, waiting for completion...");
    const MonoTime deadline = clock_.Monotonic() + kStopWaitLimit;
    bool completed = false;
    while (true) {
      SleepFor(Context::Background(), clock_, kStopPollInterval);
      // Tested before the deadline, so a run that ends during the last poll still counts as
      // completed.
      if (!indexing_.load()) {
        completed = true;
        break;
      }
      if (clock_.Monotonic() >= deadline) break;
    }
    if (logger_) {
      if (completed) logger_->Info("Indexing completed, shutting down");
      else logger_->Error("Indexing timeout, force shutdown");
    }
  }
  if (stopped_.exchange(true)) return;
  std::jthread loop;
  {
    pelora::MutexLock lk(mu_);
    if (loop_ctx_) loop_ctx_->second();
    loop = std::move(loop_);
  }
}

void ResourceManager::SetIndexingStatus(bool on) {
  indexing_.store(on);
  if (logger_) logger_->Info(on ? "Indexing started" : "Indexing completed");
}

void ResourceManager::setLastSnapshot(const ResourceSnapshot& s) {
  pelora::MutexLock lk(mu_);
  // The sample stays until replaced; adjust copies it without emptying the slot.
  last_ = s;
}

void ResourceManager::adjust() {
  ResourceSnapshot s;
  uint32_t prev_gc = 0;
  {
    // Held only to copy the sample and advance the GC count; the rest works on atomics and fixed
    // fields.
    pelora::MutexLock lk(mu_);
    if (!last_) return;
    s = *last_;
    prev_gc = last_gc_count_;
    last_gc_count_ = s.GCCount;
    last_adjust_ = clock_.Monotonic();
  }
  ResourcePolicy& p = policy_;

  const uint64_t available = availableMB();
  const uint64_t limit = available * static_cast<uint64_t>(p.AllocatePercent) / 100;
  if (limit != p.MemoryLimitMB.load()) {
    if (logger_) {
      logger_->Infof("Updating memory limit based on available memory: {}MB -> {}MB (available={}MB)",
                     p.MemoryLimitMB.load(), limit, available);
    }
    p.MemoryLimitMB = limit;
  }

  // The count is cumulative, so only its growth since the previous step matters. A count that went
  // down yields 0 instead of wrapping around as unsigned.
  const uint32_t gc_delta = s.GCCount > prev_gc ? s.GCCount - prev_gc : 0;
  // Any one condition is enough. The memory test uses the limit refreshed just above; a GC growth
  // of 50 is still accepted and 51 is not; with 4 as MaxWorkers, pressure begins at 61 live tasks.
  const bool pressure = s.AllocMB > static_cast<double>(p.MemoryLimitMB.load()) || gc_delta > kGCPressureDelta ||
                        s.LiveTasks > kTasksPerWorker * p.MaxWorkers;
  under_pressure_ = pressure;

  // Skips both the store and the log line when a size already sits at its target, so repeated
  // steps at a bound stay quiet.
  auto change = [this](std::atomic<int64_t>& field, int64_t to, bool warn, const char* what) {
    int64_t from = field.load();
    if (to == from) return;
    field = to;
    if (!logger_) return;
    if (warn) logger_->Warnf("Resource pressure detected, reducing {}: {} -> {}", what, from, to);
    else logger_->Infof("Resource pressure relieved, increasing {}: {} -> {}", what, from, to);
  };
  // Each step scales all four sizes: under pressure an inference batch of 64 drops to 44, and
  // without it 64 rises to 84 and then stops at its maximum of 96.
  if (pressure) {
    change(p.CurrentWorkers, std::max<int64_t>(1, ScaleDown(p.CurrentWorkers, p.SlowdownFactor)), true, "workers");
    change(p.WorkerThreads, std::max<int64_t>(1, ScaleDown(p.WorkerThreads, p.SlowdownFactor)), true,
           "worker threads");
    change(p.InferBatchSize, std::max(kMinInferBatch, ScaleDown(p.InferBatchSize, p.SlowdownFactor)), true,
           "infer batch");
    change(p.BatchSize, std::max(p.MinBatchSize, ScaleDown(p.BatchSize, p.SlowdownFactor)), true, "batch size");
  } else {
    change(p.CurrentWorkers, std::min(p.MaxWorkers, ScaleUp(p.CurrentWorkers, p.SpeedupFactor)), false, "workers");
    change(p.WorkerThreads, std::min(p.MaxWorkerThreads, ScaleUp(p.WorkerThreads, p.SpeedupFactor)), false,
           "worker threads");
    change(p.InferBatchSize, std::min(p.MaxInferBatchSize, ScaleUp(p.InferBatchSize, p.SpeedupFactor)), false,
           "infer batch");
    change(p.BatchSize, std::min(p.MaxBatchSize, ScaleUp(p.BatchSize, p.SpeedupFactor)), false, "batch size");
  }
}

}  // namespace pelora::foundation
