// Global hotkeys as passive key grabs on the root window.
//
// Each registration has a thread with its own Display: it grabs, then waits in poll() on the X
// connection and on a pipe that stop() writes to. The grabs go out as checked XCB requests on the
// Display's own connection, so a refusal (BadAccess: another client holds the combination) comes back
// to this thread as a value. Xlib's error handler is process-wide and GDK owns it in the tool program;
// an error reaching it would end the process.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's name for int; ours is the result type of runtime/error.h

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/desktop_backends.h"
#include "runtime/mutex.h"

namespace pelora::platform::x11 {

bool IsWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string_view(type) == "wayland") return true;
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return wl && *wl;
}

namespace {

KeySym keysymFor(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    return NoSymbol;
  }
  if (key == "Space") return XK_space;
  if (key == "PrintScreen") return XK_Print;
  if (key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return NoSymbol;
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 12) return XK_F1 + (n - 1);
  }
  return NoSymbol;
}

// The modifier bit Num Lock sits on in this server's mapping (0 when it has none).
unsigned numLockMask(Display* dpy) {
  KeyCode nl = XKeysymToKeycode(dpy, XK_Num_Lock);
  if (nl == 0) return 0;
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  for (int mod = 0; mod < 8; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == nl) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

std::string xErrorText(Display* dpy, int code) {
  char buf[256] = {0};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf;
}

class X11Registration final : public HotkeyRegistration {
 public:
  explicit X11Registration(std::function<void()> cb) : callback_(std::move(cb)) {}
  ~X11Registration() override {
    stop();
    closePipe();
  }

  Status start(KeySym sym, unsigned modifiers) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Failf("快捷键注册失败（pipe: {}）", std::strerror(errno));
    // Shared with the thread: it may still be inside set_value when the wait below returns.
    auto result = std::make_shared<std::promise<Status>>();
    auto done = result->get_future();
    thread_ = std::thread([this, sym, modifiers, result] { run(sym, modifiers, *result); });
    Status st = done.get();
    if (!st) {
      thread_.join();
      closePipe();
      pelora::MutexLock lock(mu_);
      stopped_ = true;
    }
    return st;
  }

  void stop() override {
    {
      pelora::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    char b = 1;
    (void)!write(wake_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    closePipe();
  }

 private:
  void run(KeySym sym, unsigned modifiers, std::promise<Status>& result) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      const char* name = std::getenv("DISPLAY");
      result.set_value(Failf("无法连接 X 显示 \"{}\"", name ? name : ""));
      return;
    }
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      XCloseDisplay(dpy);
      result.set_value(Failf("不支持的按键：{}", XKeysymToString(sym) ? XKeysymToString(sym) : "?"));
      return;
    }
    // A held key then repeats as presses only, with no releases in between.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(dpy, True, &detectable);

    unsigned numlock = numLockMask(dpy);
    std::vector<unsigned> masks = {modifiers, modifiers | LockMask};
    if (numlock != 0 && numlock != LockMask) {
      masks.push_back(modifiers | numlock);
      masks.push_back(modifiers | numlock | LockMask);
    }
    xcb_connection_t* conn = XGetXCBConnection(dpy);
    xcb_window_t root = DefaultRootWindow(dpy);
    std::vector<xcb_void_cookie_t> cookies;
    for (unsigned m : masks) {
      cookies.push_back(xcb_grab_key_checked(conn, 0, root, static_cast<uint16_t>(m), code, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    int failed_code = 0;
    for (auto c : cookies) {
      if (xcb_generic_error_t* err = xcb_request_check(conn, c)) {
        if (failed_code == 0) failed_code = err->error_code;
        free(err);
      }
    }
    auto ungrab = [&] {
      for (unsigned m : masks) xcb_ungrab_key(conn, code, root, static_cast<uint16_t>(m));
      xcb_flush(conn);
    };
    if (failed_code != 0) {
      std::string text = xErrorText(dpy, failed_code);
      ungrab();
      XSync(dpy, False);
      XCloseDisplay(dpy);
      result.set_value(Failf("快捷键注册失败（{}），可能已被其他程序占用", text));
      return;
    }
    result.set_value(Ok());
    loop(dpy, code, detectable == True);
    ungrab();
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  void loop(Display* dpy, KeyCode code, bool detectable) {
    bool down = false;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress && ev.xkey.keycode == code) {
          if (down) continue;  // auto-repeat of a held shortcut
          down = true;
          fire();
        } else if (ev.type == KeyRelease && ev.xkey.keycode == code) {
          // Without detectable auto-repeat a repeat arrives as a release and a press of one instant.
          if (!detectable && XEventsQueued(dpy, QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(dpy, &next);
            if (next.type == KeyPress && next.xkey.keycode == code && next.xkey.time == ev.xkey.time) {
              XNextEvent(dpy, &next);
              continue;
            }
          }
          down = false;
        }
      }
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
  }

  void closePipe() {
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  void fire() {
    try {
      if (callback_) callback_();
    } catch (...) {
      // A failing callback must not end the hotkey thread; the next press runs it again.
    }
  }

  std::function<void()> callback_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  pelora::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class X11Hotkeys final : public GlobalHotkeys {
 public:
  Result<std::unique_ptr<HotkeyRegistration>> registerGlobalHotkey(const HotkeyCombo& combo,
                                                                   std::function<void()> callback) override {
    if (IsWaylandSession()) return Failf("当前为 Wayland 会话，无法注册全局快捷键");
    KeySym sym = keysymFor(combo.key);
    if (sym == NoSymbol) return Failf("不支持的按键：{}", combo.key);
    unsigned mods = 0;
    if (combo.ctrl) mods |= ControlMask;
    if (combo.shift) mods |= ShiftMask;
    if (combo.alt) mods |= Mod1Mask;
    if (combo.win) mods |= Mod4Mask;
    auto reg = std::make_unique<X11Registration>(std::move(callback));
    TRY(reg->start(sym, mods));
    return std::unique_ptr<HotkeyRegistration>(std::move(reg));
  }
};

}  // namespace

std::shared_ptr<GlobalHotkeys> NewX11GlobalHotkeys() { return std::make_shared<X11Hotkeys>(); }

}  // namespace pelora::platform::x11
