// The desktop session's side of global hotkeys and screen capture: X11 key grabs, X11 capture (MIT-SHM
// when the server is local) and, in a Wayland session, the XDG desktop portal's Screenshot call.
//
// This library links Xlib, GDK and GIO; only the tool program links it (the main program links no
// X11), and hands the backends to the tool runtime as the interfaces of platform/global_hotkeys.h and
// platform/screen_capture.h.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/error.h"
#include "platform/global_hotkeys.h"
#include "platform/screen_capture.h"

namespace pelora::platform::x11 {

// True when the session is a Wayland one (XDG_SESSION_TYPE "wayland" or WAYLAND_DISPLAY set). There an
// X11 grab through XWayland would only see keys typed into X11 windows, and XWayland's root window
// holds no native window.
bool IsWaylandSession();

// Key grabs on the root window of $DISPLAY, each registration on a thread with its own connection.
// Each grab is repeated with the Caps Lock and Num Lock masks. In a Wayland session registering fails
// with "当前为 Wayland 会话，无法注册全局快捷键" and opens no X connection.
std::shared_ptr<GlobalHotkeys> NewX11GlobalHotkeys();

// Time spent in the last Capture, for the benchmark.
struct CaptureTimes {
  double grab_ms = 0;     // reading the pixels from the server
  double convert_ms = 0;  // turning them into RGBA
};

struct X11CaptureOptions {
  bool use_shm = true;              // XShmGetImage when MIT-SHM is there and the server is local
  CaptureTimes* times = nullptr;    // filled by each Capture when set
};

// Capture of $DISPLAY's root window: display 0 is RandR's primary monitor (else the first), the others
// follow in RandR's order; without RandR monitors the whole screen is one display. The connection is
// opened on first use and kept. Errors: "cannot open X display <name>".
std::shared_ptr<ScreenCapture> NewX11ScreenCapture(X11CaptureOptions opts = {});

// The monitors in device pixels, the primary (else the first) first.
using MonitorsFn = std::function<Result<std::vector<ScreenRect>>()>;

struct PortalOptions {
  int timeout_ms = 120000;  // for the user to answer a portal that asks
};

// Capture through org.freedesktop.portal.Screenshot (interactive false) on the session bus. The
// portal's picture covers every monitor; its top left is the top left of the monitors' union, and
// Capture crops it to the rectangle asked for. Errors: "系统截图服务不可用: <reason>" (no bus, no
// portal, no picture), "用户拒绝了截图请求". The picture file the portal wrote is left where it is.
std::shared_ptr<ScreenCapture> NewPortalScreenCapture(MonitorsFn monitors, PortalOptions opts = {});

// The monitors GDK knows (geometry times scale factor), primary first; run on the GTK main thread
// (hopped to when called from another thread while a main loop runs). Errors: GDK has no display.
Result<std::vector<ScreenRect>> GdkMonitorRects();

// What the tool program uses: the portal in a Wayland session, X11 otherwise.
std::shared_ptr<ScreenCapture> NewDesktopScreenCapture();
std::shared_ptr<GlobalHotkeys> NewDesktopGlobalHotkeys();

}  // namespace pelora::platform::x11
