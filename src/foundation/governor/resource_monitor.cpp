/*
 * Each sampler thread runs a ticker loop that reads the process figures through a replaceable
 * function, works out a file rate from the shared counter and its own previous reading, and stores
 * the result under the mutex. Cancelling the one context made in the constructor ends the loops.
 * The counter is atomic, so workers add to it without touching the lock that guards the last
 * sample and the thread list.
 */
#include "foundation/governor/resource_monitor.h"

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "platform/process_metrics.h"

namespace pelora::foundation {
namespace {

constexpr double kMB = 1048576.0;

}  // namespace

ProcessSample ReadProcessSample() {
  ProcessSample s;
  // When the memory reading fails, both MB figures stay 0 and the other counts are still filled
  // in.
  if (auto mem = platform::ReadProcessMemory()) {
    s.AllocMB = static_cast<double>(mem->resident_bytes) / kMB;
    s.SysMB = static_cast<double>(mem->resident_bytes + mem->swap_bytes) / kMB;
  }
  s.LiveTasks = platform::LiveThreadCount();
  s.NumCPU = platform::LogicalProcessorCount();
  return s;
}

std::shared_ptr<ResourceMonitor> ResourceMonitor::NewResourceMonitor(std::shared_ptr<Logger> logger,
                                                                     Duration interval) {
  return std::make_shared<ResourceMonitor>(std::move(logger), interval);
}

ResourceMonitor::ResourceMonitor(std::shared_ptr<Logger> logger, Duration interval, Clock& clock,
                                 std::function<ProcessSample()> sampler)
    : logger_(std::move(logger)),
      interval_(interval),
      clock_(clock),
      sampler_(sampler ? std::move(sampler) : ReadProcessSample),
      ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

ResourceMonitor::~ResourceMonitor() {
  cancel_();
  // Moved out under mu_ but joined after its release: run takes mu_ to store a sample, so joining
  // with the lock held could deadlock.
  std::vector<std::jthread> samplers;
  {
    MutexLock lk(mu_);
    samplers.swap(samplers_);
  }
  samplers.clear();  // joins
}

void ResourceMonitor::Start() {
  if (stopped_.load()) return;
  MutexLock lk(mu_);
  // Checked again because Stop may have run while this call waited for mu_.
  if (stopped_.load()) return;
  samplers_.emplace_back([this, ctx = ctx_] { run(ctx); });
}

void ResourceMonitor::Stop() {
  if (stopped_.exchange(true)) return;
  cancel_();
}

std::optional<ResourceSnapshot> ResourceMonitor::GetLastSnapshot() const {
  MutexLock lk(mu_);
  return last_;
}

void ResourceMonitor::run(Context ctx) {
  MonoTime prev_time = clock_.Monotonic();
  int64_t prev_count = 0;
  Ticker ticker(clock_, interval_);
  while (ticker.Wait(ctx)) {
    ProcessSample p = sampler_();
    MonoTime now = clock_.Monotonic();
    int64_t count = files_.load();
    double elapsed = std::chrono::duration<double>(now - prev_time).count();
    ResourceSnapshot s;
    s.Timestamp = clock_.Now();
    s.AllocMB = p.AllocMB;
    s.SysMB = p.SysMB;
    s.LiveTasks = p.LiveTasks < 1 ? 1 : p.LiveTasks;
    s.NumCPU = p.NumCPU;
    s.FilesProcessed = count;
    // From 1000 files to 1170 in 0.5 measured seconds gives 340/s; no elapsed time or no growth
    // gives 0.
    s.FilesPerSec = elapsed > 0 && count > prev_count ? static_cast<double>(count - prev_count) / elapsed : 0;
    {
      MutexLock lk(mu_);
      last_ = s;
    }
    prev_time = now;
    prev_count = count;
    if (logger_) {
      logger_->Infof("[ResourceMonitor] CPU={} cores | Threads={} | Alloc={:.1f}MB | Sys={:.1f}MB | HeapObjects={} | "
                     "GC={}({:.2f}ms) | Files={}({:.0f}/s)",
                     s.NumCPU, s.LiveTasks, s.AllocMB, s.SysMB, s.HeapObjects, s.GCCount, s.GCPauseMs,
                     s.FilesProcessed, s.FilesPerSec);
    }
  }
}

}  // namespace pelora::foundation
