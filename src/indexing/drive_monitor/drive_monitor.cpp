/*
 * Detects drives that come, go or change their letter by polling the drive list and comparing it,
 * by volume serial, with the map kept from the previous scan. Start scans once on the caller's
 * thread and then leaves the polling to a loop thread, which runs until its context ends. Stop
 * clears the running flag and waits a limited time for that loop; the destructor cancels and joins
 * it. One lock (mu_) guards the map, the callback, the index service and the flag, another
 * (loop_mu_) the loop's thread, state and cancel function.
 */
#include "indexing/drive_monitor/drive_monitor.h"

#include <condition_variable>
#include <mutex>

#include "foundation/log/logger.h"
#include "runtime/mutex.h"

namespace pelora::indexing {

namespace {

// A serial that names no volume: unreadable, or the 0 some file systems report.
bool isUsableSerial(const std::string& serial) { return !serial.empty() && serial != "00000000"; }

}  // namespace

// The end of one polling loop, shared with Stop's timer, which may fire after Stop has returned.
struct DriveMonitor::LoopState {
  pelora::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;

  bool Done() {
    pelora::MutexLock lk(mu);
    return done;
  }
  void Close() {
    pelora::MutexLock lk(mu);
    done = true;
    // Notified under the mutex, so a waiter cannot miss it between testing done and going to
    // sleep.
    cv.notify_all();
  }
};

DriveMonitor::DriveMonitor(std::shared_ptr<foundation::Logger> logger, Options options)
    : logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()), options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &RealClock();
  if (options_.executor == nullptr) options_.executor = &SharedExecutor();
  if (!options_.drives) options_.drives = [] { return foundation::GetAllDrives(); };
}

// The cancel must come before the join, as the loop leaves only when its ticker stops on the
// context. Holding loop_mu_ meanwhile is possible because neither loop nor scan takes it.
DriveMonitor::~DriveMonitor() {
  MutexLock lk(loop_mu_);
  if (loop_cancel_) loop_cancel_();
  if (loop_.joinable()) loop_.join();
}

Status DriveMonitor::Start(const Context& ctx) {
  {
    WriterLock lk(mu_);
    if (running_) return Ok();
    running_ = true;
  }
  logger_->Info("[DriveMonitor] Starting drive monitor...");
  // Runs after mu_ is released, because scan takes it itself. On a first start the map is empty,
  // so every usable volume is reported as connected; after a restart only the differences are.
  scan();

  MutexLock lk(loop_mu_);
  // A loop of an earlier start whose context is still live keeps polling; a second one would only
  // report every change twice.
  if (loop_state_ && !loop_state_->Done()) return Ok();
  // The earlier loop closes its state as its last step, so this join waits only for the thread to
  // return.
  if (loop_.joinable()) loop_.join();
  // The derived context ends with the caller's or through loop_cancel_, whichever comes first.
  auto [loop_ctx, cancel] = WithCancel(ctx);
  auto state = std::make_shared<LoopState>();
  loop_state_ = state;
  loop_cancel_ = cancel;
  loop_ = std::jthread([this, loop_ctx, state] { loop(loop_ctx, state); });
  return Ok();
}

void DriveMonitor::loop(Context ctx, std::shared_ptr<LoopState> state) {
  Ticker ticker(*options_.clock, options_.poll_interval);
  while (ticker.Wait(ctx)) {
    try {
      // An exception costs only this round; the loop goes on with the next tick.
      scan();
    } catch (const std::exception& e) {
      logger_->Errorf("[DriveMonitor] scan failed: {}", e.what());
    }
  }
  state->Close();
}

// Waits for the loop but does not cancel it: the loop ends with the context given to Start, so end
// that first to keep the wait short. Answers Ok even when stop_wait runs out, and a zero stop_wait
// skips the wait.
Status DriveMonitor::Stop(const Context&) {
  {
    WriterLock lk(mu_);
    if (!running_) return Ok();
    running_ = false;
  }
  std::shared_ptr<LoopState> state;
  {
    MutexLock lk(loop_mu_);
    // Copied so that the wait below does not hold loop_mu_.
    state = loop_state_;
  }
  if (state && options_.stop_wait > Duration::zero()) {
    // Shared with the timer's function, which may still run after this call has returned.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    TimerHandle timer = options_.clock->AfterFunc(options_.stop_wait, [state, expired] {
      pelora::MutexLock lk(state->mu);
      expired->store(true);
      state->cv.notify_all();
    });
    pelora::MutexLock lk(state->mu);
    while (!state->done && !expired->load()) state->cv.wait(lk.native());
    // The timer's function locks the same mutex, so it is released before the timer is stopped.
    lk.Unlock();
    timer.Stop();
  }
  logger_->Info("[DriveMonitor] Drive monitor stopped");
  return Ok();
}

std::map<std::string, std::string> DriveMonitor::GetVolumeMap() {
  ReaderLock lk(mu_);
  return volume_map_;
}

void DriveMonitor::SetOnEvent(EventFn fn) {
  WriterLock lk(mu_);
  on_event_ = std::move(fn);
}

void DriveMonitor::SetIndexService(std::shared_ptr<IndexServicePort> index_service) {
  WriterLock lk(mu_);
  index_service_ = std::move(index_service);
}

bool DriveMonitor::IsRunning() const {
  ReaderLock lk(mu_);
  return running_;
}

void DriveMonitor::scan() {
  // Listed before the lock is taken, so a slow drive query does not hold up the readers of the
  // map.
  const std::vector<foundation::DriveInfo> drives = options_.drives();
  foundation::VolumeMap next;
  std::map<std::string, const foundation::DriveInfo*> info;
  for (const auto& d : drives) {
    if (!isUsableSerial(d.VolumeSerial)) continue;
    next[d.VolumeSerial] = d.Letter;  // of two drives with one serial, the later wins
    // Points into drives, which must stay unchanged until the end of the scan.
    info[d.VolumeSerial] = &d;
  }

  WriterLock lk(mu_);
  for (const auto& [serial, letter] : next) {
    auto old = volume_map_.find(serial);
    if (old != volume_map_.end()) {
      // A known serial under another letter, say E: before and F: now, gives one remap event
      // instead of a disconnect and a connect.
      if (old->second != letter) {
        logger_->Infof("[DriveMonitor] Drive remapped: {} -> {} (serial: {})", old->second, letter, serial);
        emit(DriveEvent{"remap", letter, serial, "", true});
      }
      continue;
    }
    const foundation::DriveInfo& d = *info.at(serial);
    logger_->Infof("[DriveMonitor] Drive connected: {} (serial: {}, name: {})", letter, serial, d.VolumeName);
    emit(DriveEvent{"connect", letter, serial, d.VolumeName, d.IsRemovable});
  }
  for (const auto& [serial, letter] : volume_map_) {
    if (next.contains(serial)) continue;
    logger_->Infof("[DriveMonitor] Drive disconnected: {} (serial: {})", letter, serial);
    emit(DriveEvent{"disconnect", letter, serial, "", true});
  }
  // Replaced last, because the loops above need the old map. If a callback throws before this, the
  // old map stays and the next scan reports the same changes again.
  volume_map_ = std::move(next);
}

// Called with the write lock held.
void DriveMonitor::emit(const DriveEvent& ev) {
  // The callback runs under the write lock, so it must not call GetVolumeMap, IsRunning or the
  // setters, which would wait for that same lock.
  if (on_event_) on_event_(ev);
  if (!index_service_) return;
  std::string line;
  if (ev.EventType == "disconnect") {
    line = fmt::format("[DriveMonitor] Marking stale entries for disconnected drive: {}", ev.VolumeSerial);
  } else if (ev.EventType == "connect") {
    line = fmt::format("[DriveMonitor] Revalidating entries for connected drive: {} -> {}", ev.VolumeSerial,
                       ev.DriveLetter);
  } else {
    // A remap reaches the callback but queues no line.
    return;
  }
  auto logger = logger_;
  // The task owns copies of the logger and the line, so it may run after the monitor is gone; if
  // the executor refuses it, the line is logged on this thread.
  if (!options_.executor->Submit([logger, line] { logger->Info(line); })) logger->Info(line);
}

}  // namespace pelora::indexing
