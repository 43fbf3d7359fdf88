// The tool's global shortcut over a recording backend (applies, Resident, the settings file, the log
// lines, what a press sends) and over the real X11 grabs under Xvfb with keys sent through XTest (one
// "shot:trigger" per press, also for a held key; two applies leave one grab; a combination held by
// another client; a press before the window started; no thread left behind).
#include "tool_runtime/hotkey/global_hotkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/x11/desktop_backends.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tool_runtime/recording_window.h"
#include "tool_runtime/runtime.h"
// Last: Xlib's macros (None, Bool, True) must not reach the headers above.
#include "support/x11_desk.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using pelora::testing::CountProcEntries;
using pelora::testing::Eventually;
using pelora::testing::ReadFile;
using pelora::testing::RecordingToolWindow;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// The platform side as a recorder: which combinations are registered now, and the last callback.
class RecordingHotkeys final : public platform::GlobalHotkeys {
 public:
  // Only stop() lowers the owner's count, and only the first time. Destroying a Reg without
  // stopping it leaves live raised, so a live of 0 shows that the code under test really called
  // stop(). The owner is a plain pointer, so the recorder must outlive its registrations.
  class Reg final : public platform::HotkeyRegistration {
   public:
    explicit Reg(RecordingHotkeys* owner) : owner_(owner) {}
    void stop() override {
      if (stopped_) return;
      stopped_ = true;
      --owner_->live;
    }

   private:
    RecordingHotkeys* owner_;
    bool stopped_ = false;
  };

  Result<std::unique_ptr<platform::HotkeyRegistration>> registerGlobalHotkey(
      const platform::HotkeyCombo& combo, std::function<void()> cb) override {
    // A refusal returns before anything is recorded: last, callback and live keep the values of
    // the earlier registration.
    if (!refuse.empty()) return Fail(refuse);
    last = combo;
    callback = std::move(cb);
    ++live;
    return std::unique_ptr<platform::HotkeyRegistration>(std::make_unique<Reg>(this));
  }

  // Any text here makes the next registrations fail with that text as the error; an empty string
  // accepts them.
  std::string refuse;
  platform::HotkeyCombo last;
  // Kept after stop() too. Calling it from a test plays the part of a key press.
  std::function<void()> callback;
  int live = 0;
};

// The runtime gets its folder and logger here, before a test builds its GlobalHotkey on it. The
// folder is declared first and so outlives the runtime and the logger that write into it.
class GlobalHotkeyTest : public ::testing::Test {
 protected:
  GlobalHotkeyTest() {
    rt_.PluginDir = tmp_.str();
    rt_.Logger = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  }
  // Joins the text of all log files, so a test need not know their names.
  std::string Log() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += ReadFile(e.path());
    return out;
  }

  TempDir tmp_;
  Runtime rt_;
  std::shared_ptr<RecordingHotkeys> backend_ = std::make_shared<RecordingHotkeys>();
};

TEST_F(GlobalHotkeyTest, EnabledRegistersTheCanonicalComboAndMakesResident) {
  GlobalHotkey hk(rt_, backend_);
  ASSERT_TRUE(hk.hotkeyApply(true, " shift + control + a "));
  EXPECT_TRUE(rt_.Resident.load());
  EXPECT_TRUE(hk.hotkeyEnabled());
  EXPECT_EQ(hk.hotkeyAccel(), "Ctrl+Shift+A");
  // The modifiers were typed in another order and with blanks. The backend gets them as flags, and
  // hotkeyAccel gives the fixed spelling with Ctrl before Shift.
  EXPECT_TRUE(backend_->last.ctrl && backend_->last.shift && !backend_->last.alt && !backend_->last.win);
  EXPECT_EQ(backend_->last.key, "A");
  EXPECT_NE(Log().find("[Hotkey] registered: Ctrl+Shift+A (resident enabled)"), std::string::npos);
  // A second apply replaces the first: one registration.
  ASSERT_TRUE(hk.hotkeyApply(true, "meta+f5"));
  EXPECT_EQ(backend_->live, 1);
  EXPECT_EQ(hk.hotkeyAccel(), "Win+F5");
}

// Disabling goes back to residentOrig and does not simply set false: a program launched as
// resident stays resident. Running both values tells the two apart.
TEST_F(GlobalHotkeyTest, DisabledRestoresTheLaunchValueOfResident) {
  for (bool orig : {false, true}) {
    SCOPED_TRACE(orig);
    rt_.residentOrig = orig;
    rt_.Resident = orig;
    GlobalHotkey hk(rt_, backend_);
    ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+A"));
    EXPECT_TRUE(rt_.Resident.load());
    ASSERT_TRUE(hk.hotkeyApply(false, "Ctrl+Alt+A"));
    EXPECT_EQ(rt_.Resident.load(), orig);
    EXPECT_EQ(backend_->live, 0);
    EXPECT_FALSE(hk.hotkeyEnabled());
    EXPECT_EQ(hk.hotkeyAccel(), "");
  }
  EXPECT_NE(Log().find("[Hotkey] disabled, resident restored"), std::string::npos);
}

// A bad key, an empty text and a refusal by the backend all end alike: the earlier registration is
// gone, the hotkey counts as disabled, and Resident and the settings file are as they were.
TEST_F(GlobalHotkeyTest, FailedApplyLeavesResidentAndTheFileAlone) {
  struct Case {
    const char* accel;
    const char* refuse;  // the backend's refusal, or "" to accept
    const char* error;
  };
  const Case cases[] = {
      {"Ctrl+Tab", "", "不支持的按键：Tab"},
      {"", "", "快捷键不能为空"},
      {"Ctrl+Alt+B", "快捷键注册失败（BadAccess），可能已被其他程序占用", "快捷键注册失败（BadAccess），可能已被其他程序占用"},
  };
  GlobalHotkey hk(rt_, backend_);
  const std::string file = R"({"enabled": true, "accelerator": "Ctrl+Alt+A"})";
  WriteFile(hk.hotkeySettingsPath(), file);
  for (bool resident_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.accel);
      backend_->refuse = "";
      // Each round starts from a working registration, so that a live count of 0 afterwards means
      // something.
      ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+A"));
      // The successful apply has just set Resident to true. Setting it by hand lets the false
      // round notice a failed apply that wrongly turns it on, and the true round one that turns it
      // off.
      rt_.Resident = resident_before;
      backend_->refuse = c.refuse;
      auto st = hk.hotkeyApply(true, c.accel);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_EQ(backend_->live, 0);  // the earlier registration is gone
      EXPECT_EQ(rt_.Resident.load(), resident_before);
      EXPECT_FALSE(hk.hotkeyEnabled());
      EXPECT_EQ(ReadFile(hk.hotkeySettingsPath()), file);
    }
  }
}

TEST_F(GlobalHotkeyTest, ApplyHotkeySettingsReadsTheFileAndLogsFailures) {
  GlobalHotkey hk(rt_, backend_);
  ASSERT_TRUE(hk.SaveHotkeySettings({true, "meta+f5"}));
  // The file keeps the accelerator as it was typed; it is normalised only when the settings are
  // applied.
  EXPECT_EQ(ReadFile(tmp_ / "plugin_config" / "hotkey.json"), "{\n  \"enabled\": true,\n  \"accelerator\": \"meta+f5\"\n}");
  EXPECT_EQ(backend_->live, 0);  // saving registers nothing
  hk.ApplyHotkeySettings();
  EXPECT_EQ(hk.hotkeyAccel(), "Win+F5");
  EXPECT_EQ(backend_->live, 1);
  // Saving does not check the accelerator, so the unknown modifier shows up only when it is
  // applied. That failure goes to the log, and the earlier Win+F5 registration is dropped.
  ASSERT_TRUE(hk.SaveHotkeySettings({true, "Hyper+A"}));
  hk.ApplyHotkeySettings();
  EXPECT_EQ(backend_->live, 0);
  EXPECT_NE(Log().find("[Hotkey] apply failed: 不支持的修饰键：Hyper"), std::string::npos);
  fs::remove(hk.hotkeySettingsPath());
  hk.ApplyHotkeySettings();  // no file: not enabled
  EXPECT_EQ(backend_->live, 0);
}

TEST_F(GlobalHotkeyTest, PressSendsShotTriggerOnceTheWindowStarted) {
  GlobalHotkey hk(rt_, backend_);
  ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+A"));
  backend_->callback();
  EXPECT_NE(Log().find("[Hotkey] triggered (Ctrl+Alt+A) but window context not ready"), std::string::npos);
  auto window = std::make_shared<RecordingToolWindow>();
  rt_.SetShellCtx(window);
  backend_->callback();
  auto events = window->Events("shot:trigger");
  // Just one event: the press made before the window was set is logged and forgotten, not kept for
  // later delivery.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].arg, "null");
  EXPECT_NE(Log().find("[Hotkey] triggered: Ctrl+Alt+A"), std::string::npos);
}

// ---- The real X11 grabs ----

class GlobalHotkeyX11Test : public GlobalHotkeyTest {
 protected:
  // A skip in SetUp keeps the test body from running, so without the virtual display no keys are
  // sent and nothing is grabbed. The two variables are cleared because a Wayland desktop sets them
  // for its programs, and these tests need a plain X11 environment.
  void SetUp() override {
    if (!std::getenv("PELORA_XVFB") || !desk_.ok()) GTEST_SKIP() << "needs the Xvfb server of its CTest entry";
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
  pelora::testing::XDesk desk_;
  std::shared_ptr<platform::GlobalHotkeys> x11_ = platform::x11::NewX11GlobalHotkeys();
};

TEST_F(GlobalHotkeyX11Test, EachPressSendsOneShotTriggerAlsoWhenHeld) {
  auto window = std::make_shared<RecordingToolWindow>();
  rt_.SetShellCtx(window);
  GlobalHotkey hk(rt_, x11_);
  ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+A"));
  desk_.Tap({XK_Control_L, XK_Alt_L}, XK_a);
  ASSERT_TRUE(Eventually([&] { return window->Events("shot:trigger").size() == 1; }));
  // Held for a second, past the server's auto-repeat delay.
  desk_.Key(XK_Control_L, true);
  desk_.Key(XK_Alt_L, true);
  desk_.Key(XK_a, true);
  // The real X server repeats a held key by itself. Each repeat looks much like a new press, so it
  // must be recognised as part of the same one.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  desk_.Key(XK_a, false);
  desk_.Key(XK_Alt_L, false);
  desk_.Key(XK_Control_L, false);
  // Key events arrive in order, so once this last press has been seen, triggers from the held key
  // would have been counted too. One tap, one long press and this one make 3, and repeats would
  // push the total higher.
  desk_.Tap({XK_Control_L, XK_Alt_L}, XK_a);  // sentinel
  ASSERT_TRUE(Eventually([&] { return window->Events("shot:trigger").size() >= 3; }));
  EXPECT_EQ(window->Events("shot:trigger").size(), 3u);
  ASSERT_TRUE(hk.hotkeyApply(false, ""));
}

TEST_F(GlobalHotkeyX11Test, TwoAppliesLeaveOneGrab) {
  GlobalHotkey hk(rt_, x11_);
  ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+1"));
  ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+2"));
  // CanGrab tells whether the combination is free. The first one is free again and the second is
  // taken, so the second apply released the old grab and did not just add its own.
  EXPECT_TRUE(desk_.CanGrab(ControlMask | Mod1Mask, XK_1));
  EXPECT_FALSE(desk_.CanGrab(ControlMask | Mod1Mask, XK_2));
  ASSERT_TRUE(hk.hotkeyApply(false, ""));
  EXPECT_TRUE(desk_.CanGrab(ControlMask | Mod1Mask, XK_2));
}

TEST_F(GlobalHotkeyX11Test, CombinationHeldElsewhereFailsAndTheEarlierOneIsGone) {
  GlobalHotkey hk(rt_, x11_);
  ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+3"));
  // The test takes Ctrl+Shift+4 first. X11 refuses a second client's grab of the same key and
  // modifiers with BadAccess, which is the error text expected below.
  ASSERT_TRUE(desk_.Grab(ControlMask | ShiftMask, XK_4));
  auto st = hk.hotkeyApply(true, "Ctrl+Shift+4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "快捷键注册失败（BadAccess (attempt to access private resource denied)），可能已被其他程序占用");
  // The old grab was released although the new one failed, so after a failed apply no shortcut is
  // active.
  EXPECT_TRUE(desk_.CanGrab(ControlMask | Mod1Mask, XK_3));
  EXPECT_TRUE(rt_.Resident.load());  // left as the first apply set it
  desk_.Ungrab(ControlMask | ShiftMask, XK_4);
}

TEST_F(GlobalHotkeyX11Test, PressBeforeTheWindowStartedOnlyWarns) {
  // Counted before the hotkey exists, as the baseline for the threads and open descriptors
  // compared at the end.
  int threads = CountProcEntries("task");
  int fds = CountProcEntries("fd");
  {
    GlobalHotkey hk(rt_, x11_);
    ASSERT_TRUE(hk.hotkeyApply(true, "Ctrl+Alt+5"));
    desk_.Tap({XK_Control_L, XK_Alt_L}, XK_5);
    // The press is handled outside the test's own flow, so the log is polled until the warning
    // appears.
    ASSERT_TRUE(Eventually([&] { return Log().find("[Hotkey] triggered (Ctrl+Alt+5) but window context not ready") != std::string::npos; }));
    ASSERT_TRUE(hk.hotkeyApply(false, ""));
    // Checked while hk is still alive: hotkeyApply(false) itself has to end the thread and close
    // its descriptors, without leaving that to the destructor.
    EXPECT_EQ(CountProcEntries("task"), threads);
    EXPECT_EQ(CountProcEntries("fd"), fds);
  }
}

}  // namespace
}  // namespace pelora::tool_runtime
