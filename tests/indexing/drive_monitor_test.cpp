/*
 * Drives a polling drive monitor with a scripted list of volumes and a hand-moved clock, so scans
 * happen when a test asks for them. The fixture wires both into the monitor and gathers its events
 * under a lock, since they can arrive from the polling loop while the test thread reads. A typical
 * test sets the drives, starts the monitor, changes the list, calls Poll and then compares the
 * volume map, the events taken since the last look and the log text. The context decides how long
 * the loop lives, so the last tests vary whether it is cancelled before the monitor is stopped or
 * destroyed.
 */
#include "indexing/drive_monitor/drive_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/log/logger.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

using pelora::testing::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::DriveInfo;
using Map = std::map<std::string, std::string>;

// The search resumes one character past the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

DriveInfo Drive(std::string letter, std::string serial, std::string name = "", bool removable = false) {
  return DriveInfo{std::move(letter), std::move(serial), std::move(name), "NTFS", removable, true};
}

// The volume layer as a script the test rewrites between polls.
class FakeDrives {
 public:
  void Set(std::vector<DriveInfo> drives) {
    std::lock_guard lk(mu_);
    drives_ = std::move(drives);
  }
  std::vector<DriveInfo> Get() {
    std::lock_guard lk(mu_);
    // The count rises before the monitor has worked on the returned list. A higher count therefore
    // proves that a scan began, not that its results are in the map.
    ++scans_;
    return drives_;
  }
  int Scans() {
    std::lock_guard lk(mu_);
    return scans_;
  }

 private:
  std::mutex mu_;
  std::vector<DriveInfo> drives_;
  int scans_ = 0;
};

class DriveMonitorTest : public ::testing::Test {
 protected:
  DriveMonitorTest() {
    DriveMonitor::Options o;
    o.clock = &clock_;
    o.drives = [this] { return drives_.Get(); };
    monitor_ = std::make_unique<DriveMonitor>(logger_, o);
    monitor_->SetOnEvent([this](const DriveEvent& ev) {
      std::lock_guard lk(events_mu_);
      events_.push_back(ev);
    });
  }
  ~DriveMonitorTest() override {
    // The monitor is reset here by hand because events_ and its mutex are declared after it and
    // would otherwise be destroyed first, while the callback could still touch them.
    cancel_();
    monitor_.reset();
  }

  // Joins whatever files the log directory holds. Directory order is unspecified, so callers
  // search for single lines and don't compare positions.
  std::string LogText() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }
  std::vector<DriveEvent> TakeEvents() {
    std::lock_guard lk(events_mu_);
    // Empties the store while reading it, so the next check sees just the events that came after
    // this one.
    return std::exchange(events_, {});
  }
  // Lets the polling loop reach its next tick and waits for that scan to end.
  void Poll() {
    // Read before the clock moves; read afterwards, it could already include the new scan, and the
    // wait below would never be met.
    const int before = drives_.Scans();
    // The loop must be asleep on its timer before the clock advances. Otherwise the 5 s could pass
    // before the timer is set, and it would then fall due 5 s too late.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return drives_.Scans() > before; }));
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the scan is over: the loop sleeps again
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  // Uses tmp_ and clock_, so it must stay declared after both.
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
  FakeDrives drives_;
  std::unique_ptr<DriveMonitor> monitor_;
  std::mutex events_mu_;
  std::vector<DriveEvent> events_;
  // ctx_ and cancel_ are copied out of this pair, which therefore has to come first.
  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
};

TEST_F(DriveMonitorTest, StartReportsReadyDrivesAndSkipsEmptySerials) {
  drives_.Set({Drive("C:", "0A1B2C3D", "System"), Drive("D:", ""), Drive("E:", "1A2B3C4D", "USB", true),
               Drive("G:", "00000000")});
  EXPECT_EQ(monitor_->GetVolumeMap(), Map{}) << "empty before the first scan";
  ASSERT_TRUE(monitor_->Start(ctx_));
  EXPECT_TRUE(monitor_->IsRunning());
  EXPECT_EQ(monitor_->GetVolumeMap(), (Map{{"0A1B2C3D", "C:"}, {"1A2B3C4D", "E:"}}));
  // Start scans before it returns: the events are there without any Poll. The outer parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(TakeEvents(), (std::vector<DriveEvent>{{"connect", "C:", "0A1B2C3D", "System", false},
                                                   {"connect", "E:", "1A2B3C4D", "USB", true}}));
  const std::string logs = LogText();
  EXPECT_NE(logs.find("[DriveMonitor] Starting drive monitor..."), std::string::npos);
  EXPECT_NE(logs.find("[DriveMonitor] Drive connected: E: (serial: 1A2B3C4D, name: USB)"), std::string::npos);
  EXPECT_EQ(logs.find("D: (serial"), std::string::npos);

  // The copy is the caller's own.
  Map copy = monitor_->GetVolumeMap();
  copy["FFFFFFFF"] = "Z:";
  EXPECT_FALSE(monitor_->GetVolumeMap().contains("FFFFFFFF"));

  // A second Start while running does nothing.
  const int scans = drives_.Scans();
  ASSERT_TRUE(monitor_->Start(ctx_));
  EXPECT_EQ(drives_.Scans(), scans);
}

TEST_F(DriveMonitorTest, RemapDisconnectAndReconnect) {
  // Only the presence of the index service matters to the monitor; it calls nothing on it.
  static int index_service;
  // The aliasing constructor with an empty owner gives a pointer that is not null yet owns
  // nothing, so nothing is deleted when the monitor lets go of it.
  monitor_->SetIndexService(
      std::shared_ptr<IndexServicePort>(std::shared_ptr<void>(), reinterpret_cast<IndexServicePort*>(&index_service)));
  drives_.Set({Drive("C:", "0A1B2C3D"), Drive("E:", "1A2B3C4D", "USB", true)});
  ASSERT_TRUE(monitor_->Start(ctx_));
  // Drops the connect events of the first scan so that the next check sees the remap alone.
  TakeEvents();

  // The stick comes back under another drive between two polls.
  drives_.Set({Drive("C:", "0A1B2C3D"), Drive("F:", "1A2B3C4D", "USB", true)});
  Poll();
  EXPECT_EQ(monitor_->GetVolumeMap(), (Map{{"0A1B2C3D", "C:"}, {"1A2B3C4D", "F:"}}));
  // A known serial under a new drive gives one remap event, not a disconnect and a connect. Its
  // name is empty although the scan delivered "USB".
  EXPECT_EQ(TakeEvents(), (std::vector<DriveEvent>{{"remap", "F:", "1A2B3C4D", "", true}}));
  EXPECT_EQ(Count(LogText(), "[DriveMonitor] Drive remapped: E: -> F: (serial: 1A2B3C4D)"), 1u);

  // Nothing changed: nothing reported.
  Poll();
  EXPECT_TRUE(TakeEvents().empty());

  drives_.Set({Drive("C:", "0A1B2C3D")});
  Poll();
  EXPECT_EQ(monitor_->GetVolumeMap(), (Map{{"0A1B2C3D", "C:"}}));
  EXPECT_EQ(TakeEvents(), (std::vector<DriveEvent>{{"disconnect", "F:", "1A2B3C4D", "", true}}));
  EXPECT_NE(LogText().find("[DriveMonitor] Drive disconnected: F: (serial: 1A2B3C4D)"), std::string::npos);
  // The follow-up line is awaited because it need not be written yet when Poll returns.
  EXPECT_TRUE(Eventually([&] {
    return LogText().find("[DriveMonitor] Marking stale entries for disconnected drive: 1A2B3C4D") != std::string::npos;
  }));

  // The serial left the map in the poll before, so its return is a connect and carries the name
  // again. The drive field may hold a mount path as well as a letter.
  drives_.Set({Drive("C:", "0A1B2C3D"), Drive("/media/ann/USB", "1A2B3C4D", "USB", true)});
  Poll();
  EXPECT_EQ(monitor_->GetVolumeMap().at("1A2B3C4D"), "/media/ann/USB");
  EXPECT_EQ(TakeEvents(), (std::vector<DriveEvent>{{"connect", "/media/ann/USB", "1A2B3C4D", "USB", true}}));
  EXPECT_TRUE(Eventually([&] {
    return LogText().find("[DriveMonitor] Revalidating entries for connected drive: 1A2B3C4D -> /media/ann/USB") !=
           std::string::npos;
  }));
}

TEST_F(DriveMonitorTest, SameSerialKeepsTheLaterDrive) {
  // Both entries share a serial, which is the map's key: F: replaces E:, and E: gets no event of
  // its own.
  drives_.Set({Drive("E:", "1A2B3C4D", "A"), Drive("F:", "1A2B3C4D", "B", true)});
  ASSERT_TRUE(monitor_->Start(ctx_));
  EXPECT_EQ(monitor_->GetVolumeMap(), (Map{{"1A2B3C4D", "F:"}}));
  EXPECT_EQ(TakeEvents(), (std::vector<DriveEvent>{{"connect", "F:", "1A2B3C4D", "B", true}}));
}

TEST_F(DriveMonitorTest, NoFollowUpLinesWithoutIndexService) {
  drives_.Set({Drive("E:", "1A2B3C4D")});
  ASSERT_TRUE(monitor_->Start(ctx_));
  drives_.Set({});
  Poll();
  EXPECT_EQ(LogText().find("Marking stale entries"), std::string::npos);
  EXPECT_EQ(LogText().find("Revalidating entries"), std::string::npos);
}

TEST_F(DriveMonitorTest, StopWaitsItsBoundWhileTheContextLives) {
  drives_.Set({Drive("C:", "0A1B2C3D")});
  ASSERT_TRUE(monitor_->Start(ctx_));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the loop sleeps

  std::atomic<bool> stopped{false};
  // Stop blocks until the clock moves, and this thread is the one that moves it, so Stop needs a
  // thread of its own.
  std::jthread stopper([&] {
    (void)monitor_->Stop(ctx_);
    stopped = true;
  });
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the loop's tick and Stop's bound
  // 4900 ms stays just short of the 5 s bound; the further 100 ms reach it exactly.
  clock_.Advance(4900ms);
  EXPECT_FALSE(stopped.load());
  clock_.Advance(100ms);
  // Assigning an empty jthread joins the old one, so the flag below is read after Stop has
  // returned.
  stopper = {};
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(monitor_->IsRunning());
  EXPECT_NE(LogText().find("[DriveMonitor] Drive monitor stopped"), std::string::npos);

  // The loop lives until its context ends.
  Poll();
  const int scans = drives_.Scans();
  cancel_();
  clock_.Advance(10s);
  // Real time, not clock time: it gives a loop that wrongly survived the cancel a chance to scan
  // and be noticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drives_.Scans(), scans);
  ASSERT_TRUE(monitor_->Stop(ctx_)) << "not running: nothing";
}

TEST_F(DriveMonitorTest, StopAfterCancelReturnsAtOnce) {
  drives_.Set({Drive("C:", "0A1B2C3D")});
  ASSERT_TRUE(monitor_->Start(ctx_));
  cancel_();
  // Nobody advances the clock here, so a Stop that waited for its bound would hang the test.
  ASSERT_TRUE(monitor_->Stop(ctx_));  // no clock movement needed
  EXPECT_NE(LogText().find("[DriveMonitor] Drive monitor stopped"), std::string::npos);

  // A new start polls again under a new context.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  ASSERT_TRUE(monitor_->Start(ctx2));
  drives_.Set({});
  Poll();
  EXPECT_TRUE(monitor_->GetVolumeMap().empty());
  cancel2();
}

TEST_F(DriveMonitorTest, EndsWithoutStartAndWithoutStop) {
  // Destroying a monitor that never started, or one whose context lives, returns.
  DriveMonitor idle(logger_, DriveMonitor::Options{.clock = &clock_, .drives = [] { return std::vector<DriveInfo>{}; }});
  drives_.Set({Drive("C:", "0A1B2C3D")});
  ASSERT_TRUE(monitor_->Start(ctx_));
  // ctx_ is still live at this point. The fixture's destructor later resets an empty pointer,
  // which does nothing.
  monitor_.reset();
  SUCCEED();
}

}  // namespace
}  // namespace pelora::indexing
