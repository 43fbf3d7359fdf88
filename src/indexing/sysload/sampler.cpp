/*
 * Gathers machine readings into load snapshots and keeps the newest one for readers. Each reading
 * is taken on its own, so one that fails leaves its fields at their starting values while the
 * others still count. The processor share is a difference between two readings, so the reader
 * carries state from one call to the next. The sampler blends each valid snapshot with the one
 * before it and publishes the result through an atomic pointer. Start takes the first sample
 * before the thread exists; Stop cancels the wait and joins.
 */
#include "indexing/sysload/sampler.h"

#include <algorithm>

#include "platform/idle.h"
#include "platform/process_metrics.h"
#include "runtime/mutex.h"

namespace pelora::indexing {

double Snapshot::MemUsage() const {
  if (MemTotalMB == 0) return 0;
  // The cap keeps the result from going below 0 if the available figure exceeds the total. 16000
  // MB in total with 4000 available gives 0.75.
  return 1.0 - static_cast<double>(std::min(MemAvailableMB, MemTotalMB)) / static_cast<double>(MemTotalMB);
}

std::optional<double> OtherProcessesShare(const CpuSample& prev, const CpuSample& now, int64_t processors) {
  // The counters are unsigned, so a plain subtraction would wrap to a huge value when one goes
  // backwards.
  auto delta = [](uint64_t a, uint64_t b) { return b >= a ? b - a : 0; };
  const uint64_t d_idle = delta(prev.idle, now.idle);
  const uint64_t d_total = delta(prev.kernel, now.kernel) + delta(prev.user, now.user);
  const uint64_t d_proc = delta(prev.proc_kernel, now.proc_kernel) + delta(prev.proc_user, now.proc_user);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now.at - prev.at).count();
  if (elapsed <= 0 || d_total == 0) return std::nullopt;
  // Computed in double because the machine's and the process's times are read separately and may
  // give a difference below 0, which the clamp turns into 0. Over 2 s on 4 processors, with kernel
  // +6 s, user +2 s, idle +5 s and this process +1 s, busy is 2 s out of 8 s: 0.25.
  const double busy = static_cast<double>(d_total) - static_cast<double>(d_idle) - static_cast<double>(d_proc);
  const double share = busy / (static_cast<double>(elapsed) * static_cast<double>(std::max<int64_t>(processors, 1)));
  return std::clamp(share, 0.0, 1.0);
}

namespace {

constexpr uint64_t kMiB = 1ULL << 20;

class SystemReader final : public SnapshotReader {
 public:
  explicit SystemReader(Clock& clock) : clock_(clock), probe_(platform::NewUserActivityProbe()) {}

  Snapshot Read() override {
    Snapshot s;
    s.At = clock_.Now();
    // Set before the power reading, since the default 0 would look like an empty battery.
    s.BatteryPercent = -1;
    bool any = false;

    std::optional<Duration> idle = probe_->IdleTime();
    if (idle) {
      s.IdleDuration = *idle;
      any = true;
    }
    if (auto mem = platform::ReadSystemMemory()) {
      s.MemTotalMB = mem->total_bytes / kMiB;
      s.MemAvailableMB = mem->available_bytes / kMiB;
      any = true;
    }
    if (auto power = platform::ReadPowerStatus()) {
      s.OnBattery = power->on_battery;
      s.BatteryPercent = power->battery_percent;
      any = true;
    }
    if (auto free = platform::DiskFreeBytes("/")) {
      s.DiskFreeMB = *free / kMiB;
      any = true;
    }
    if (auto cpu = sysCPU()) {
      s.SysCPU = *cpu;
      any = true;
    }
    std::optional<bool> locked = probe_->ScreenLocked();
    s.ScreenLocked = locked.value_or(false);
    // Tests whether an answer came, not what it was: a session that reports "not locked" still
    // counts as known.
    s.ActivityKnown = idle.has_value() || locked.has_value();
    s.Valid = any;
    return s;
  }

 private:
  // The share of other processes since the previous call; the last share when it cannot be told
  // (the first call answers 0). nullopt when the times cannot be read.
  std::optional<double> sysCPU() {
    auto sys = platform::ReadSystemCpuTimes();
    auto proc = platform::ReadProcessCpuTimes();
    if (!sys || !proc) return std::nullopt;
    // Filled by position, so the order must match the fields of CpuSample.
    CpuSample now{sys->idle, sys->kernel, sys->user, proc->kernel, proc->user, clock_.Monotonic()};
    if (!prev_) {
      prev_ = now;
      return last_share_;
    }
    std::optional<double> share = OtherProcessesShare(*prev_, now, platform::LogicalProcessorCount());
    // The base moves on even when no share came out, so the next call measures from this reading.
    prev_ = now;
    if (share) last_share_ = *share;
    return last_share_;
  }

  Clock& clock_;
  std::unique_ptr<platform::UserActivityProbe> probe_;
  std::optional<CpuSample> prev_;
  double last_share_ = 0;
};

class LoopSampler final : public Sampler {
 public:
  LoopSampler(Options options, std::unique_ptr<SnapshotReader> reader)
      : options_(normalise(std::move(options))), clock_(*options_.Now), reader_(std::move(reader)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ctx_ = ctx;
    stop_cancel_ = cancel;
  }
  // The loop watches stop_ctx_, not the jthread's own stop token; without this call the member's
  // destructor would wait for a loop that nothing ends.
  ~LoopSampler() override { Stop(); }

  Snapshot Latest() const override {
    std::shared_ptr<const Snapshot> s = latest_.load();
    return s ? *s : Snapshot{};
  }

  void Start() override {
    pelora::MutexLock lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    // Taken under mu_ and before the thread starts, so a snapshot exists once this call returns,
    // and a concurrent Stop waits for the reading to finish.
    sample();
    thread_ = std::jthread([this] {
      while (SleepFor(stop_ctx_, clock_, options_.Interval)) sample();
    });
  }

  void Stop() override {
    std::jthread t;
    {
      pelora::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      stop_cancel_();
      // Moved out under the lock but joined after it is released, so the wait for a running sample
      // does not hold mu_.
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  static Options normalise(Options o) {
    if (o.Interval <= Duration::zero()) o.Interval = seconds(2);
    // Written as a negation so that NaN, which fails both comparisons, also falls back to 0.3.
    if (!(o.Alpha > 0 && o.Alpha <= 1)) o.Alpha = 0.3;
    if (o.Cooldown <= Duration::zero()) o.Cooldown = seconds(30);
    if (o.Now == nullptr) o.Now = &RealClock();
    return o;
  }

  // Only the first sample of Start and the sampling thread call this, never at the same time.
  void sample() {
    Snapshot s = reader_->Read();
    if (s.At == WallTime{}) s.At = clock_.Now();
    std::shared_ptr<const Snapshot> prev = latest_.load();
    // The first sample and invalid ones are stored as read. With Alpha 0.3, a previous share of
    // 0.2 and a new one of 0.6 give 0.18 + 0.14 = 0.32.
    if (s.Valid && prev) {
      s.SysCPU = options_.Alpha * s.SysCPU + (1 - options_.Alpha) * prev->SysCPU;
      s.DiskIOPct = options_.Alpha * s.DiskIOPct + (1 - options_.Alpha) * prev->DiskIOPct;
    }
    latest_.store(std::make_shared<const Snapshot>(s));
  }

  // Must stay declared before clock_: members are initialised in declaration order, and clock_
  // binds to the pointer that normalise has made non-null.
  const Options options_;
  Clock& clock_;
  std::unique_ptr<SnapshotReader> reader_;
  std::atomic<std::shared_ptr<const Snapshot>> latest_;
  Context stop_ctx_ = Context::Background();
  CancelFunc stop_cancel_;
  pelora::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<SnapshotReader> NewSystemReader(Clock& clock) { return std::make_unique<SystemReader>(clock); }

std::shared_ptr<Sampler> NewSampler(Options options) {
  // Resolved before options is moved from, and gives the reader the same clock as the sampler.
  Clock& clock = options.Now != nullptr ? *options.Now : RealClock();
  return std::make_shared<LoopSampler>(std::move(options), NewSystemReader(clock));
}

std::shared_ptr<Sampler> NewSamplerWithReader(Options options, std::unique_ptr<SnapshotReader> reader) {
  return std::make_shared<LoopSampler>(std::move(options), std::move(reader));
}

}  // namespace pelora::indexing
