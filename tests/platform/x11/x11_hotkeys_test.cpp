// Global hotkeys as X11 key grabs, driven through XTest on an Xvfb server (its CTest entry runs the
// program under xvfb-run; elsewhere the X cases skip, so no key is ever pressed on a real desktop):
// one callback per press, also for a held key and with Num Lock and Caps Lock on; a combination
// another client holds is refused with the X error; stop() releases the grab and leaves no thread or
// descriptor; a Wayland session is refused without touching X.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/x11/desktop_backends.h"
#include "support/eventually.h"
#include "support/x11_desk.h"

namespace pelora::platform::x11 {
namespace {

using pelora::testing::CountProcEntries;
using pelora::testing::Eventually;
using pelora::testing::XDesk;

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PELORA_XVFB") || !desk_.ok()) GTEST_SKIP() << "needs the Xvfb server of its CTest entry";
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }

  std::unique_ptr<HotkeyRegistration> Register(HotkeyCombo combo) {
    auto reg = hotkeys_->registerGlobalHotkey(combo, [this] { ++presses_; });
    EXPECT_TRUE(reg) << reg.error().Text();
    return reg ? std::move(*reg) : nullptr;
  }

  XDesk desk_;
  std::shared_ptr<GlobalHotkeys> hotkeys_ = NewX11GlobalHotkeys();
  std::atomic<int> presses_{0};
};

TEST_F(X11HotkeysTest, EachPressRunsTheCallbackOnce) {
  auto reg = Register({.ctrl = true, .alt = true, .key = "A"});
  ASSERT_TRUE(reg);
  desk_.Tap({XK_Control_L, XK_Alt_L}, XK_a);
  ASSERT_TRUE(Eventually([&] { return presses_ == 1; }));
  desk_.Tap({XK_Control_L, XK_Alt_L}, XK_a);
  ASSERT_TRUE(Eventually([&] { return presses_ == 2; }));
  // Another combination of the same key is not ours; the press after it is the sentinel.
  desk_.Tap({XK_Control_L}, XK_a);
  desk_.Tap({XK_Control_L, XK_Alt_L}, XK_a);
  ASSERT_TRUE(Eventually([&] { return presses_ >= 3; }));
  EXPECT_EQ(presses_, 3);
  reg->stop();
}

TEST_F(X11HotkeysTest, HeldShortcutCountsOnce) {
  auto reg = Register({.win = true, .key = "F5"});
  ASSERT_TRUE(reg);
  desk_.Key(XK_Super_L, true);
  desk_.Key(XK_F5, true);
  // Longer than the server's auto-repeat delay: the key repeats while held.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  desk_.Key(XK_F5, false);
  desk_.Key(XK_Super_L, false);
  desk_.Tap({XK_Super_L}, XK_F5);  // sentinel
  ASSERT_TRUE(Eventually([&] { return presses_ >= 2; }));
  EXPECT_EQ(presses_, 2);
  reg->stop();
}

TEST_F(X11HotkeysTest, FiresWithNumLockAndCapsLockOn) {
  auto reg = Register({.ctrl = true, .shift = true, .key = "PrintScreen"});
  ASSERT_TRUE(reg);
  desk_.Tap({}, XK_Num_Lock);
  desk_.Tap({XK_Control_L, XK_Shift_L}, XK_Print);
  ASSERT_TRUE(Eventually([&] { return presses_ == 1; }));
  desk_.Tap({}, XK_Caps_Lock);
  desk_.Tap({XK_Control_L, XK_Shift_L}, XK_Print);
  ASSERT_TRUE(Eventually([&] { return presses_ == 2; }));
  desk_.Tap({}, XK_Num_Lock);
  desk_.Tap({XK_Control_L, XK_Shift_L}, XK_Print);
  ASSERT_TRUE(Eventually([&] { return presses_ == 3; }));
  desk_.Tap({}, XK_Caps_Lock);
  reg->stop();
}

TEST_F(X11HotkeysTest, StopReleasesTheGrabAndLeavesNoThreadOrConnection) {
  int threads = CountProcEntries("task");
  int fds = CountProcEntries("fd");
  auto reg = Register({.ctrl = true, .alt = true, .key = "7"});
  ASSERT_TRUE(reg);
  EXPECT_EQ(CountProcEntries("task"), threads + 1);
  EXPECT_FALSE(desk_.CanGrab(ControlMask | Mod1Mask, XK_7));
  reg->stop();
  reg->stop();  // a second stop does nothing
  EXPECT_TRUE(desk_.CanGrab(ControlMask | Mod1Mask, XK_7));
  EXPECT_EQ(CountProcEntries("task"), threads);
  EXPECT_EQ(CountProcEntries("fd"), fds);
}

TEST_F(X11HotkeysTest, CombinationHeldElsewhereIsRefusedWithTheXError) {
  ASSERT_TRUE(desk_.Grab(ControlMask | ShiftMask, XK_s));
  int threads = CountProcEntries("task");
  int fds = CountProcEntries("fd");
  auto reg = hotkeys_->registerGlobalHotkey({.ctrl = true, .shift = true, .key = "S"}, [] {});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Text(), "快捷键注册失败（BadAccess (attempt to access private resource denied)），可能已被其他程序占用");
  EXPECT_EQ(CountProcEntries("task"), threads);
  EXPECT_EQ(CountProcEntries("fd"), fds);
  desk_.Ungrab(ControlMask | ShiftMask, XK_s);
  // Free again: the refused attempt left none of its variants behind.
  EXPECT_TRUE(desk_.CanGrab(ControlMask | ShiftMask | LockMask, XK_s));
}

TEST_F(X11HotkeysTest, KeyWithoutACodeIsRefused) {
  auto reg = hotkeys_->registerGlobalHotkey({.ctrl = true, .key = "Tab"}, [] {});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Text(), "不支持的按键：Tab");
}

// No display needed: a Wayland session is refused before any X connection is tried.
TEST(X11HotkeysWaylandTest, WaylandSessionIsRefusedWithoutAnXConnection) {
  struct Env {
    const char* name;
    const char* value;
  };
  for (Env env : {Env{"WAYLAND_DISPLAY", "wayland-0"}, Env{"XDG_SESSION_TYPE", "wayland"}}) {
    SCOPED_TRACE(env.name);
    setenv(env.name, env.value, 1);
    int fds = CountProcEntries("fd");
    auto reg = NewX11GlobalHotkeys()->registerGlobalHotkey({.ctrl = true, .alt = true, .key = "A"}, [] {});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Text(), "当前为 Wayland 会话，无法注册全局快捷键");
    EXPECT_EQ(CountProcEntries("fd"), fds);
    unsetenv(env.name);
  }
}

}  // namespace
}  // namespace pelora::platform::x11
