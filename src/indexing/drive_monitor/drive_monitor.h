// DriveMonitor: keeps the current map from volume serial to drive, so that a search hit whose record
// remembers the volume serial of a removable drive can be found after the drive came back under
// another letter (here: another mount point). It scans the drives at Start and then every 5 s, logs
// every drive that was connected, disconnected or remapped, and hands out copies of the map; it is
// the volume map that the search service's disk check reads.
//
// Drive changes only produce log lines (and the optional event callback); no record, row or cache is
// changed here.
//
// Lifecycle: the polling loop lives until the context given to Start ends (or the monitor is
// destroyed); Stop only clears the running flag and waits up to 5 s for the loop to end, which the
// kernel brings about by cancelling its root context first.
//
// Safe for concurrent use: GetVolumeMap takes a read lock; a scan holds the write lock while it
// compares, logs and emits, so an event callback must not call GetVolumeMap.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"
#include "foundation/utils/drives.h"
#include "search/ports/volume_map_source.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::indexing {

// The index service as the monitor sees it: its presence turns on the follow-up log lines; the
// monitor calls nothing on it.
class IndexServicePort;

// One drive change.
struct DriveEvent {
  std::string EventType;     // "connect", "disconnect" or "remap"
  std::string DriveLetter;   // the drive now ("connect", "remap") or before ("disconnect")
  std::string VolumeSerial;
  std::string VolumeName;    // only for "connect"
  bool IsRemovable = false;  // the drive's flag for "connect"; true for "disconnect" and "remap"

  bool operator==(const DriveEvent&) const = default;
};

class DriveMonitor final : public search::VolumeMapSource {
 public:
  // The ready drives, in drive order (foundation::GetAllDrives: answered within 5 s).
  using DrivesFn = std::function<std::vector<foundation::DriveInfo>()>;
  using EventFn = std::function<void(const DriveEvent&)>;

  struct Options {
    Duration poll_interval = std::chrono::seconds(5);
    Duration stop_wait = std::chrono::seconds(5);
    Clock* clock = &RealClock();             // ticks and the stop wait; must outlive the monitor
    DrivesFn drives;                         // empty: foundation::GetAllDrives
    Executor* executor = &SharedExecutor();  // runs the follow-up log tasks
  };

  // A null logger means the process fallback logger.
  DriveMonitor(std::shared_ptr<foundation::Logger> logger, Options options);
  explicit DriveMonitor(std::shared_ptr<foundation::Logger> logger) : DriveMonitor(std::move(logger), Options{}) {}
  // Ends the polling loop and waits for it.
  ~DriveMonitor() override;
  DriveMonitor(const DriveMonitor&) = delete;
  DriveMonitor& operator=(const DriveMonitor&) = delete;

  // Sets the running flag, scans once (every ready drive with a serial is reported as connected the
  // first time) and starts the polling loop under `ctx`. A call while running does nothing. Always Ok.
  Status Start(const Context& ctx);

  // Clears the running flag and waits up to the stop wait (5 s) for the polling loop to end, which it
  // does only when its context has ended; then logs "[DriveMonitor] Drive monitor stopped". Does
  // nothing when not running. Always Ok.
  Status Stop(const Context& ctx);

  // A copy of the map from volume serial to drive; empty before the first scan.
  std::map<std::string, std::string> GetVolumeMap() override;

  // Called with every event, in the scanning thread, under the write lock.
  void SetOnEvent(EventFn fn);
  // The kernel's index service; null turns the follow-up log lines off.
  void SetIndexService(std::shared_ptr<IndexServicePort> index_service);

  bool IsRunning() const;

 private:
  struct LoopState;

  void scan();
  void emit(const DriveEvent& ev) REQUIRES(mu_);
  void loop(Context ctx, std::shared_ptr<LoopState> state);

  std::shared_ptr<foundation::Logger> logger_;
  Options options_;

  mutable SharedMutex mu_;
  foundation::VolumeMap volume_map_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  EventFn on_event_ GUARDED_BY(mu_);
  std::shared_ptr<IndexServicePort> index_service_ GUARDED_BY(mu_);

  Mutex loop_mu_;  // the loop thread and its state
  std::shared_ptr<LoopState> loop_state_ GUARDED_BY(loop_mu_);
  CancelFunc loop_cancel_ GUARDED_BY(loop_mu_);
  std::jthread loop_ GUARDED_BY(loop_mu_);
};

}  // namespace pelora::indexing
