// The window service over real settings (a RocksDB store), a recording window and a manual clock:
// the close behaviours, the close handshake with its 2 s watchdog, the quit flag, the bound methods,
// and the Smart App Control warning through an injected state.
#include "app/window_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "foundation/utils/sys_info.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::RecordingWindow;
using pelora::testing::TempDir;

// Log() is searched for this text, so it has to match the logged wording exactly.
constexpr std::string_view kWatchdogWarning = "[OnBeforeClose] 前端 2s 内未回执关闭询问，判定页面已失效，强制退出";

// The fixture drives one service with a real settings store but a recorded window and a manual
// clock, so the two seconds of the watchdog pass at once when a test calls Advance. Tests read the
// outcome from the window's counters, the quit flag and the log files.
class WindowServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    auto db = storage::DB::NewDB((tmp_ / "data" / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger_);
    svc_ = Make(config_);
  }

  // Builds a service attached to whatever window_ holds at that moment, so a test that wants fresh
  // counters must replace window_ before calling this. The clock in the given options is
  // overwritten: no service built here runs on real time.
  std::shared_ptr<WindowService> Make(std::shared_ptr<storage::ConfigServicePort> cfg, WindowServiceOptions o = {}) {
    o.clock = &clock_;
    auto s = std::make_shared<WindowService>(std::move(cfg), logger_, std::move(o));
    s->SetContext(window_);
    // The shell asks the before-close hook again on every Quit, as the window does.
    window_->OnQuit([weak = std::weak_ptr<WindowService>(s), this] {
      // The window's callback holds the service weakly, so it does not keep alive the service that
      // was given this window. BeforeClose returns false when the close may go on, hence the
      // negation.
      if (auto self = weak.lock()) closed_after_quit_ = !self->BeforeClose(false);
    });
    return s;
  }

  // Joins whatever files the log folder holds, so the tests need not know how the log file is
  // named.
  std::string Log() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += ReadFile(e.path());
    return out;
  }
  size_t Requests() { return window_->Events(kEventCloseRequested).size(); }

  TempDir tmp_;
  // Services keep a plain pointer to this clock. It is declared before svc_ and therefore outlives
  // it.
  ManualClock clock_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::shared_ptr<WindowService> svc_;
  bool closed_after_quit_ = false;
};

TEST_F(WindowServiceTest, CloseBehaviours) {
  struct Case {
    std::string stored;  // what SetCloseBehavior is given
    bool tray;           // a tray icon is reachable
    bool keeps;          // the window stays open
    int hides, minimises;
    size_t requests;
  };
  // With "tray" the icon decides: reachable, the window is hidden; not reachable, it is minimised.
  // Only "exit" lets the close through, and the unknown texts produce one request to the page
  // instead of touching the window.
  const Case cases[] = {
      {"exit", true, false, 0, 0, 0},
      {"tray", true, true, 1, 0, 0},
      // Hidden without an icon, the window could only come back through a second start.
      {"tray", false, true, 0, 1, 0},
      // Only the exact texts are kept; anything else asks.
      {"Tray", true, true, 0, 0, 1},
      {"", true, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + (c.tray ? " with tray" : " without tray"));
    // A new window for each row starts the counters at zero. The settings store is shared by the
    // rows, so each one overwrites the stored behaviour of the row before.
    window_ = std::make_shared<RecordingWindow>();
    svc_ = Make(config_);
    svc_->SetTrayProbe([&c] { return c.tray; });
    ASSERT_TRUE(svc_->SetCloseBehavior(c.stored));
    // A text other than the two known ones reads back as empty, which is the value that means
    // "ask".
    EXPECT_EQ(svc_->GetCloseBehavior(), c.stored == "exit" || c.stored == "tray" ? c.stored : "");
    EXPECT_EQ(svc_->BeforeClose(false), c.keeps);
    EXPECT_EQ(window_->Hides(), c.hides);
    EXPECT_EQ(window_->Minimises(), c.minimises);
    ASSERT_EQ(Requests(), c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(window_->Events(kEventCloseRequested)[0].arg_json, "null");
    }
  }
}

TEST_F(WindowServiceTest, AnAcknowledgedRequestKeepsTheWindow) {
  EXPECT_TRUE(svc_->BeforeClose(false));
  clock_.Advance(std::chrono::milliseconds(30));
  svc_->AckCloseRequest();
  // At 3030 ms the two-second deadline is well past. The answer at 30 ms is later than the request
  // at 0, so the watchdog ends without a warning.
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(window_->Quits(), 0);
  EXPECT_FALSE(svc_->IsQuitRequested());
  EXPECT_EQ(Log().find(kWatchdogWarning), std::string::npos);
}

TEST_F(WindowServiceTest, NoAcknowledgementWarnsAndQuitsAfterTwoSeconds) {
  EXPECT_TRUE(svc_->BeforeClose(false));
  // The deadline is exact: nothing at 1999 ms, the quit at 2000 ms.
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(window_->Quits(), 0);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(window_->Quits(), 1);
  EXPECT_TRUE(svc_->IsQuitRequested());
  // Quit runs the before-close hook again, so the quit flag has to be up before the window is told
  // to quit. Otherwise the hook would ask the page once more and the window would stay.
  EXPECT_TRUE(closed_after_quit_);  // the quit's close went through
  EXPECT_NE(Log().find(kWatchdogWarning), std::string::npos);
}

TEST_F(WindowServiceTest, AnAcknowledgementAtTheRequestTimeDoesNotCount) {
  EXPECT_TRUE(svc_->BeforeClose(false));
  svc_->AckCloseRequest();  // the same millisecond as the request
  // The comparison is strict: an answer at time t is not "since t", but it is "since t - 1". An
  // answer sharing the request's millisecond therefore leaves the watchdog armed, and it fires at
  // two seconds.
  EXPECT_FALSE(svc_->HasAckSince(clock_.NowUnixMillis()));
  EXPECT_TRUE(svc_->HasAckSince(clock_.NowUnixMillis() - 1));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(window_->Quits(), 1);
}

TEST_F(WindowServiceTest, ASecondCloseSendsASecondRequestWithItsOwnWatchdog) {
  EXPECT_TRUE(svc_->BeforeClose(false));
  clock_.Advance(std::chrono::milliseconds(500));
  svc_->AckCloseRequest();
  clock_.Advance(std::chrono::milliseconds(500));
  // Timeline: first request at 0, answer at 500 ms, second request at 1000 ms. The first watchdog
  // is due at 2000 and finds the answer; the second is due at 3000 and finds only an answer older
  // than its own request.
  EXPECT_TRUE(svc_->BeforeClose(false));
  EXPECT_EQ(Requests(), 2u);
  // The first request was answered; the second one is not, and its own watchdog ends the program.
  clock_.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(window_->Quits(), 0);
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(window_->Quits(), 1);
}

TEST_F(WindowServiceTest, AfterAQuitRequestEveryCloseGoesThrough) {
  ASSERT_TRUE(svc_->SetCloseBehavior("tray"));
  // A later instance's "exit" lets the close through without setting the flag.
  EXPECT_FALSE(svc_->BeforeClose(true));
  EXPECT_FALSE(svc_->IsQuitRequested());
  // The let-through above held for that one call. The next ordinary close follows the "tray"
  // setting again and keeps the window.
  EXPECT_TRUE(svc_->BeforeClose(false));

  svc_->QuitApp();
  EXPECT_TRUE(svc_->IsQuitRequested());
  EXPECT_EQ(window_->Quits(), 1);
  // Once the quit flag is set it outranks the stored behaviour, including the empty one that would
  // normally send a request.
  for (const char* b : {"tray", "", "exit"}) {
    ASSERT_TRUE(svc_->SetCloseBehavior(b));
    EXPECT_FALSE(svc_->BeforeClose(false)) << b;
  }
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(WindowServiceTest, WithoutSettingsTheUserIsAsked) {
  // With no settings, reading falls back to the empty behaviour while writing reports an error.
  // The close then asks the page, so a missing store does not end the program unasked.
  auto svc = Make(nullptr);
  EXPECT_EQ(svc->GetCloseBehavior(), "");
  auto st = svc->SetCloseBehavior("exit");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "config service not available");
  EXPECT_TRUE(svc->BeforeClose(false));
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(WindowServiceTest, BoundMethods) {
  BoundService b = BindWindowService(svc_);
  EXPECT_EQ(b.Name, "WindowService");
  // A bound method takes its arguments as the text of a JSON array and returns JSON text, which is
  // why the string below comes back with its quotes and methods without a value give "null".
  ASSERT_TRUE(b.Methods.at("SetCloseBehavior")(R"(["exit"])"));
  EXPECT_EQ(*b.Methods.at("GetCloseBehavior")("[]"), R"("exit")");
  const auto at = b.Methods.at("BeginCloseConfirm")("[]");
  ASSERT_TRUE(at);
  // The returned time is the starting mark that is later handed back to HasAckSince.
  EXPECT_EQ(*at, std::to_string(clock_.NowUnixMillis()));
  // One millisecond must pass, because an answer at the very time of the mark would not count.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(*b.Methods.at("AckCloseRequest")("[]"), "null");
  EXPECT_EQ(*b.Methods.at("HasAckSince")("[" + *at + "]"), "true");
  EXPECT_EQ(*b.Methods.at("IsQuitRequested")("[]"), "false");
  EXPECT_EQ(*b.Methods.at("MinimizeToTray")("[]"), "null");
  // No tray probe was set on this service, so the window is minimised and not hidden.
  EXPECT_EQ(window_->Minimises(), 1);
  EXPECT_EQ(*b.Methods.at("QuitApp")("[]"), "null");
  EXPECT_EQ(*b.Methods.at("IsQuitRequested")("[]"), "true");
  // SetContext is for the host program and must stay out of the page's reach.
  EXPECT_EQ(b.Methods.count("SetContext"), 0u);
}

TEST_F(WindowServiceTest, SmartAppControlWarning) {
  struct Case {
    int state;
    bool warns;
  };
  for (Case c : {Case{foundation::kSACEnforced, true}, Case{foundation::kSACEvaluation, false},
                 Case{foundation::kSACOff, false}}) {
    SCOPED_TRACE(c.state);
    // Each state gets its own folder, so the flag file left by the enforced case cannot silence
    // the others.
    const fs::path dir = tmp_ / ("sac" + std::to_string(c.state));
    fs::create_directories(dir);
    window_ = std::make_shared<RecordingWindow>();
    WindowServiceOptions o;
    o.sac_state = [&c] { return c.state; };
    auto svc = Make(config_, o);
    // The second round stands for a later start of the program with the same data folder.
    for (int start = 0; start < 2; ++start) {
      // The call waits on the clock, so it needs its own thread. Advancing before its timer is
      // registered would leave it waiting for time that has already gone by, hence WaitForTimers
      // first. The timer is set in all three states and in both rounds, even when no dialog
      // follows.
      std::thread worker([&] { svc->WarnIfSmartAppControlEnforced(Context::Background(), window_, dir.string()); });
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(std::chrono::seconds(4));
      worker.join();
    }
    // Shown once per data directory, with its flag file of 31 bytes.
    const auto dialogs = window_->Dialogs();
    // Counted after both starts: one dialog when enforced, although the call ran twice, and none
    // for the other states.
    ASSERT_EQ(dialogs.size(), c.warns ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / "sac_warned.flag"), c.warns);
    if (c.warns) {
      EXPECT_EQ(dialogs[0].kind, "warning");
      EXPECT_EQ(dialogs[0].title, kSACWarningTitle);
      EXPECT_EQ(dialogs[0].message, kSACWarningMessage);
      EXPECT_EQ(dialogs[0].button, "我知道了");
      EXPECT_EQ(ReadFile(dir / "sac_warned.flag"), "smart app control warning shown");
      // The size check shows that the text is written without a trailing newline.
      EXPECT_EQ(fs::file_size(dir / "sac_warned.flag"), 31u);
    }
  }
  // Without a window nothing waits and nothing is written.
  WindowServiceOptions o;
  o.sac_state = [] { return foundation::kSACEnforced; };
  // This runs on the test's own thread with nobody advancing the clock, so a wait on it would hang
  // here. Returning at all shows that a null window ends the call early.
  Make(config_, o)->WarnIfSmartAppControlEnforced(Context::Background(), nullptr, tmp_.str());
  EXPECT_FALSE(fs::exists(tmp_ / "sac_warned.flag"));
}

}  // namespace
}  // namespace pelora::app
