// What the machine says about its user and its load: how long the user has not touched keyboard or
// mouse, whether the screen is locked, the processor times of the machine and of this process, the
// power supply and the free space of a file system. On Linux: the X11 screen-saver extension when a
// display answers (loaded at run time, so a machine without X11 libraries still runs), logind's
// session hints over the system bus otherwise, and /proc, /sys and statvfs for the rest.
//
// Each reading answers nullopt when the machine cannot tell (a headless container answers nothing
// about idleness); callers treat that as "unknown", never as a failure of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace pelora::platform {

// Reads the user's input idle time and the screen lock. Keeps its display and bus connections open
// between reads. Not safe for concurrent use: one reader per sampling thread.
class UserActivityProbe {
 public:
  virtual ~UserActivityProbe() = default;
  // Time since the user's last input; nullopt when neither a display nor logind answers.
  virtual std::optional<Duration> IdleTime() = 0;
  // Whether the session's screen is locked (logind's LockedHint; without logind, a running X11
  // screen saver counts as locked); nullopt when nobody answers.
  virtual std::optional<bool> ScreenLocked() = 0;
};

// The probe of this machine's session. Never null; connections are made on first use.
std::unique_ptr<UserActivityProbe> NewUserActivityProbe();

// Processor time since boot, summed over all processors, in nanoseconds. `kernel` includes `idle`
// (as the time split the load formula expects): kernel = system + irq + softirq + steal + idle +
// iowait, user = user + nice, idle = idle + iowait.
struct SystemCpuTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
// From the "cpu" line of /proc/stat; nullopt when it cannot be read.
std::optional<SystemCpuTimes> ReadSystemCpuTimes();

// This process's processor time in nanoseconds (all threads).
struct ProcessCpuTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
// From getrusage(RUSAGE_SELF); nullopt when it fails.
std::optional<ProcessCpuTimes> ReadProcessCpuTimes();

struct PowerStatus {
  bool on_battery = false;   // a mains supply reports offline while a battery exists
  int battery_percent = -1;  // 0..100; -1 when no battery reports a capacity
};
// From /sys/class/power_supply; nullopt when that folder cannot be read.
std::optional<PowerStatus> ReadPowerStatus();

// Bytes available to this process on the file system holding `path`; nullopt when statvfs fails.
std::optional<uint64_t> DiskFreeBytes(const std::string& path);

}  // namespace pelora::platform
