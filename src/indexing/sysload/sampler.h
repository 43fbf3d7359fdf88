// The system-load sampler: takes a snapshot of the machine's state at a fixed interval (how long the
// user has been idle, whether the screen is locked, memory, power, free space of the system file
// system, the processor load of other processes) and keeps the newest one for readers. The watcher's
// catch-up scan reads it to decide whether the user is away.
//
// Safe for concurrent use: Start, Stop and Latest from any thread. One sampling thread per started
// sampler, owned by it; the newest snapshot is published by an atomic pointer swap, so Latest never
// blocks the sampler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace pelora::indexing {

// One sample; never changed once published.
struct Snapshot {
  WallTime At{};
  // At least one of the readings idle, memory, power, disk and processor succeeded.
  bool Valid = false;
  Duration IdleDuration{};    // time since the user's last input; 0 when unknown
  bool ScreenLocked = false;  // false when unknown
  // Whether the session answered about the user at all (idle time or screen lock). A machine without
  // a display or a login session never does; the catch-up scan then does not wait for idleness that
  // nobody can report.
  bool ActivityKnown = false;
  bool SelfForeground = false;  // not measured on Linux: false
  bool FullscreenApp = false;   // not measured on Linux: false
  uint64_t MemTotalMB = 0;
  uint64_t MemAvailableMB = 0;
  bool OnBattery = false;
  int BatteryPercent = 0;  // 0..100; -1 when unknown (a zero snapshot holds 0)
  uint64_t DiskFreeMB = 0;
  double SysCPU = 0;     // smoothed share 0..1 of all processors used by other processes
  double DiskIOPct = 0;  // not measured: 0

  // 1 - min(available, total) / total; 0 when the total is 0.
  double MemUsage() const;
};

// Reads one snapshot. Called from one thread at a time (the sampling thread).
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  virtual Snapshot Read() = 0;
};

struct Options {
  Duration Interval = seconds(2);  // not positive: 2 s
  double Alpha = 0.3;              // smoothing weight of the newest reading; outside (0, 1]: 0.3
  Duration Cooldown = seconds(30);  // not positive: 30 s; carried, not read
  Clock* Now = nullptr;             // null: the real clock
  std::shared_ptr<foundation::Logger> Logger;  // carried, not used
};

// This machine's reader: idle time and lock from the session (platform/idle.h), memory from
// /proc/meminfo, power from /sys/class/power_supply, free space of "/", and the processor share of
// other processes from /proc/stat and this process's own times, against `clock`'s monotonic time.
std::unique_ptr<SnapshotReader> NewSystemReader(Clock& clock = RealClock());

class Sampler {
 public:
  virtual ~Sampler() = default;
  // A copy of the newest snapshot; before the first sample a zero snapshot (Valid false).
  virtual Snapshot Latest() const = 0;
  // Once per sampler, and not after Stop: takes one sample in the caller's thread, then samples every
  // Interval on its own thread. Later calls do nothing.
  virtual void Start() = 0;
  // Once per sampler: ends the sampling thread (waiting for it). A stopped sampler never samples again.
  virtual void Stop() = 0;
};

// A sampler over this machine's reader.
std::shared_ptr<Sampler> NewSampler(Options options = {});
// A sampler over `reader` (tests and other platforms). `reader` must not be null.
std::shared_ptr<Sampler> NewSamplerWithReader(Options options, std::unique_ptr<SnapshotReader> reader);

// The processor share of other processes from two readings of the machine's and this process's
// processor times (nanoseconds) and the wall time between them, on `processors` processors:
// (Δkernel + Δuser − Δidle − Δprocess) / (elapsed × processors), clamped to [0, 1]. A counter that
// went backwards counts as 0. nullopt when no time passed or the machine's total did not move.
struct CpuSample {
  uint64_t idle = 0, kernel = 0, user = 0;   // machine, kernel including idle
  uint64_t proc_kernel = 0, proc_user = 0;   // this process
  MonoTime at{};
};
std::optional<double> OtherProcessesShare(const CpuSample& prev, const CpuSample& now, int64_t processors);

}  // namespace pelora::indexing
