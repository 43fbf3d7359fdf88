// A test's own hands on an X server (Xvfb): a second client that presses keys through XTest, paints a
// known pattern on the root window, lays out RandR monitors, and tries grabs of its own.
//
// Header-only; only programs that link Xlib, XTest, Xrandr and XCB include it. Not safe for concurrent
// use: one XDesk per thread.
#pragma once

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's name for int; ours is the result type of runtime/error.h

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace pelora::testing {

// The pattern painted by PaintPattern: distinct in every pixel of a 4096-wide area.
inline uint32_t PatternPixel(int x, int y) {
  uint32_t r = static_cast<uint32_t>(x & 0xff);
  uint32_t g = static_cast<uint32_t>(y & 0xff);
  uint32_t b = static_cast<uint32_t>(((x >> 8) & 0x0f) << 4 | ((y >> 8) & 0x0f));
  return r << 16 | g << 8 | b;
}

// Entries of a /proc/self folder ("task", "fd"): threads and descriptors of this process.
inline int CountProcEntries(const char* what) {
  std::string dir = std::string("/proc/self/") + what;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - (std::string(what) == "fd" ? 1 : 0);  // the folder's own descriptor
}

class XDesk {
 public:
  XDesk() : dpy_(XOpenDisplay(nullptr)) {}
  ~XDesk() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XDesk(const XDesk&) = delete;
  XDesk& operator=(const XDesk&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }

  // Presses (down) or releases a key by keysym, through XTest, and waits until the server has it.
  void Key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  // Presses the modifiers, taps the key, releases the modifiers.
  void Tap(const std::vector<KeySym>& mods, KeySym key) {
    for (KeySym m : mods) Key(m, true);
    Key(key, true);
    Key(key, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) Key(*it, false);
  }

  // Moves the pointer to (x, y) on the screen and clicks its first button there, through XTest.
  void Click(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }

  // Fills the root window's background with PatternPixel (`seed` columns to the right).
  void PaintPattern(int seed = 0) {
    PaintPixels([seed](int x, int y) { return PatternPixel(x + seed, y); });
  }
  // Fills the root window's background with pixel(x, y) (0xRRGGBB).
  template <class F>
  void PaintPixels(F pixel) {
    Window root = DefaultRootWindow(dpy_);
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, root, &a);
    int w = a.width, h = a.height;
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    Pixmap pm = XCreatePixmap(dpy_, root, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(depth));
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    std::vector<uint32_t> rows(static_cast<size_t>(w) * 64);
    for (int y0 = 0; y0 < h; y0 += 64) {
      int rh = std::min(64, h - y0);
      for (int y = 0; y < rh; ++y) {
        for (int x = 0; x < w; ++x) rows[static_cast<size_t>(y) * w + x] = pixel(x, y0 + y);
      }
      XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), static_cast<unsigned>(depth), ZPixmap,
                                 0, reinterpret_cast<char*>(rows.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(rh), 32, 0);
      XPutImage(dpy_, pm, gc, img, 0, 0, 0, y0, static_cast<unsigned>(w), static_cast<unsigned>(rh));
      img->data = nullptr;
      XDestroyImage(img);
    }
    XSetWindowBackgroundPixmap(dpy_, root, pm);
    XClearWindow(dpy_, root);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, pm);
    XSync(dpy_, False);
  }

  // Replaces the RandR monitors by these rectangles ({x, y, w, h}); `primary` is made primary.
  void SetMonitors(const std::vector<XRectangle>& rects, int primary) {
    Window root = DefaultRootWindow(dpy_);
    int n = 0;
    XRRMonitorInfo* old = XRRGetMonitors(dpy_, root, False, &n);
    for (int i = 0; i < n; ++i) {
      if (!old[i].automatic) XRRDeleteMonitor(dpy_, root, old[i].name);
    }
    if (old) XRRFreeMonitors(old);
    // The server's own monitor follows its output; giving that output to the first monitor here
    // retires it.
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
    RROutput output = res && res->noutput > 0 ? res->outputs[0] : 0;
    if (res) XRRFreeScreenResources(res);
    for (size_t i = 0; i < rects.size(); ++i) {
      XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, i == 0 && output ? 1 : 0);
      if (i == 0 && output) m->outputs[0] = output;
      std::string name = "TEST-" + std::to_string(i);
      m->name = XInternAtom(dpy_, name.c_str(), False);
      m->primary = static_cast<int>(i) == primary ? True : False;
      m->automatic = False;
      m->x = rects[i].x;
      m->y = rects[i].y;
      m->width = rects[i].width;
      m->height = rects[i].height;
      m->mwidth = rects[i].width / 4;
      m->mheight = rects[i].height / 4;
      XRRSetMonitor(dpy_, root, m);
      XRRFreeMonitors(m);
    }
    XSync(dpy_, False);
  }

  // Whether this client may grab the combination now (it releases the grab again at once).
  bool CanGrab(unsigned modifiers, KeySym key) {
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    xcb_window_t root = DefaultRootWindow(dpy_);
    KeyCode code = XKeysymToKeycode(dpy_, key);
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_grab_key_checked(c, 0, root, static_cast<uint16_t>(modifiers), code,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (err) {
      free(err);
      return false;
    }
    xcb_ungrab_key(c, code, root, static_cast<uint16_t>(modifiers));
    xcb_flush(c);
    return true;
  }
  // Grabs the combination and keeps it until Ungrab.
  bool Grab(unsigned modifiers, KeySym key) {
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    KeyCode code = XKeysymToKeycode(dpy_, key);
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_grab_key_checked(c, 0, DefaultRootWindow(dpy_), static_cast<uint16_t>(modifiers), code,
                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (err) {
      free(err);
      return false;
    }
    return true;
  }
  void Ungrab(unsigned modifiers, KeySym key) {
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    xcb_ungrab_key(c, XKeysymToKeycode(dpy_, key), DefaultRootWindow(dpy_), static_cast<uint16_t>(modifiers));
    xcb_flush(c);
  }

 private:
  Display* dpy_;
};

}  // namespace pelora::testing
