// Capture of the X11 root window. Pixels come through MIT-SHM when the server shares memory with us
// (a local connection), else through XGetImage; both give a ZPixmap that is turned into RGBA here.
//
// Requests are kept inside the root window, so reading pixels cannot fail with an X error: Xlib's error
// handler is process-wide, and in the tool program GDK's handler would end the process on an error of
// a connection it does not know. The one request that may fail, attaching the shared segment (a
// server in another IPC namespace cannot see it), runs under a handler of ours for that moment, which
// hands errors of other connections on to the handler it replaced.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#undef Status  // Xlib's name for int; ours is the result type of runtime/error.h

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/x11/desktop_backends.h"
#include "runtime/mutex.h"

namespace pelora::platform::x11 {
namespace {

std::atomic<Display*> g_attaching{nullptr};
std::atomic<bool> g_attach_failed{false};
XErrorHandler g_previous_handler = nullptr;

int onAttachError(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_attaching.load()) {
    g_attach_failed = true;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

// XShmAttach, answering whether the server took the segment.
bool attachChecked(Display* dpy, XShmSegmentInfo* shm) {
  static std::mutex mu;  // one attach at a time: the handler is process-wide
  std::lock_guard lock(mu);
  XSync(dpy, False);
  g_attaching = dpy;
  g_attach_failed = false;
  g_previous_handler = XSetErrorHandler(onAttachError);
  XShmAttach(dpy, shm);
  XSync(dpy, False);
  XSetErrorHandler(g_previous_handler);
  g_attaching = nullptr;
  return !g_attach_failed.load();
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool localConnection(Display* dpy) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(ConnectionNumber(dpy), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return addr.ss_family == AF_UNIX;
}

// Where a channel mask's 8 most significant bits start, and how many bits it has.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel channelOf(unsigned long mask) {
  if (mask == 0) return {};
  return {std::countr_zero(mask), std::popcount(mask)};
}
uint8_t scaleTo8(unsigned long v, int bits) {
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  if (bits <= 0) return 0;
  unsigned long max = (1ul << bits) - 1;
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Copies `src` (w×h) into `dst` at (dx, dy), `dst` being dst_w pixels wide.
void toRgba(XImage* src, int w, int h, uint8_t* dst, int dst_w, int dx, int dy) {
  const bool host_lsb = std::endian::native == std::endian::little;
  if (src->bits_per_pixel == 32 && src->red_mask == 0xff0000 && src->green_mask == 0xff00 &&
      src->blue_mask == 0xff && (src->byte_order == LSBFirst) == host_lsb) {
    for (int y = 0; y < h; ++y) {
      const uint32_t* in = reinterpret_cast<const uint32_t*>(src->data + static_cast<size_t>(y) * src->bytes_per_line);
      uint8_t* out = dst + (static_cast<size_t>(y + dy) * dst_w + dx) * 4;
      for (int x = 0; x < w; ++x) {
        uint32_t p = in[x];
        out[0] = static_cast<uint8_t>(p >> 16);
        out[1] = static_cast<uint8_t>(p >> 8);
        out[2] = static_cast<uint8_t>(p);
        out[3] = 255;
        out += 4;
      }
    }
    return;
  }
  Channel r = channelOf(src->red_mask), g = channelOf(src->green_mask), b = channelOf(src->blue_mask);
  for (int y = 0; y < h; ++y) {
    uint8_t* out = dst + (static_cast<size_t>(y + dy) * dst_w + dx) * 4;
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(src, x, y);
      out[0] = scaleTo8((p & src->red_mask) >> r.shift, r.bits);
      out[1] = scaleTo8((p & src->green_mask) >> g.shift, g.bits);
      out[2] = scaleTo8((p & src->blue_mask) >> b.shift, b.bits);
      out[3] = 255;
      out += 4;
    }
  }
}

class X11Capture final : public ScreenCapture {
 public:
  explicit X11Capture(X11CaptureOptions opts) : opts_(opts) {}
  ~X11Capture() override {
    dropShm();
    if (dpy_) XCloseDisplay(dpy_);
  }

  Result<int> NumActiveDisplays() override {
    pelora::MutexLock lock(mu_);
    auto mons = TRY(monitors());
    return static_cast<int>(mons.size());
  }

  Result<ScreenRect> DisplayBounds(int i) override {
    pelora::MutexLock lock(mu_);
    auto mons = TRY(monitors());
    if (i < 0 || i >= static_cast<int>(mons.size())) return Failf("display {} out of range ({} active)", i, mons.size());
    return mons[static_cast<size_t>(i)];
  }

  Result<RgbaImage> Capture(const ScreenRect& r) override {
    pelora::MutexLock lock(mu_);
    if (r.width <= 0 || r.height <= 0) return Failf("empty capture rectangle {}x{}", r.width, r.height);
    TRY(open());
    ScreenRect root = rootRect();
    int x0 = std::max(r.x, root.x), y0 = std::max(r.y, root.y);
    int x1 = std::min(r.x + r.width, root.x + root.width), y1 = std::min(r.y + r.height, root.y + root.height);
    RgbaImage img;
    img.width = r.width;
    img.height = r.height;
    img.pixels.assign(static_cast<size_t>(r.width) * r.height * 4, 0);
    if (x1 <= x0 || y1 <= y0) return img;
    int w = x1 - x0, h = y1 - y0;

    auto t0 = std::chrono::steady_clock::now();
    XImage* xi = nullptr;
    bool owned = false;
    if (shmUsable() && ensureShm(w, h)) {
      if (XShmGetImage(dpy_, DefaultRootWindow(dpy_), shm_img_, x0, y0, AllPlanes)) xi = shm_img_;
    }
    if (!xi) {
      xi = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                     AllPlanes, ZPixmap);
      owned = true;
    }
    if (!xi) return Failf("XGetImage failed for {}x{}+{}+{}", w, h, x0, y0);
    double grab = msSince(t0);
    auto t1 = std::chrono::steady_clock::now();
    toRgba(xi, w, h, img.pixels.data(), r.width, x0 - r.x, y0 - r.y);
    if (owned) XDestroyImage(xi);
    if (opts_.times) {
      opts_.times->grab_ms = grab;
      opts_.times->convert_ms = msSince(t1);
    }
    return img;
  }

 private:
  Status open() REQUIRES(mu_) {
    if (dpy_) return Ok();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) {
      const char* name = std::getenv("DISPLAY");
      return Failf("cannot open X display \"{}\"", name ? name : "");
    }
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ok_ = opts_.use_shm && XShmQueryVersion(dpy_, &major, &minor, &pixmaps) && localConnection(dpy_);
    int ev = 0, err = 0;
    randr_ok_ = XRRQueryExtension(dpy_, &ev, &err) && XRRQueryVersion(dpy_, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 5));
    return Ok();
  }

  ScreenRect rootRect() REQUIRES(mu_) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, DefaultRootWindow(dpy_), &a);
    return {0, 0, a.width, a.height};
  }

  Result<std::vector<ScreenRect>> monitors() REQUIRES(mu_) {
    TRY(open());
    std::vector<ScreenRect> out;
    if (randr_ok_) {
      int n = 0;
      XRRMonitorInfo* mons = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
      int primary = -1;
      for (int i = 0; i < n; ++i) {
        if (mons[i].primary && primary < 0) primary = i;
      }
      if (primary >= 0) out.push_back({mons[primary].x, mons[primary].y, mons[primary].width, mons[primary].height});
      for (int i = 0; i < n; ++i) {
        if (i != primary) out.push_back({mons[i].x, mons[i].y, mons[i].width, mons[i].height});
      }
      if (mons) XRRFreeMonitors(mons);
    }
    if (out.empty()) out.push_back(rootRect());
    return out;
  }

  bool shmUsable() const REQUIRES(mu_) { return shm_ok_; }

  bool ensureShm(int w, int h) REQUIRES(mu_) {
    if (shm_img_ && shm_w_ == w && shm_h_ == h) return true;
    dropShm();
    Visual* vis = DefaultVisual(dpy_, DefaultScreen(dpy_));
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    XImage* img = XShmCreateImage(dpy_, vis, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!img) return shm_ok_ = false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return shm_ok_ = false;
    }
    shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      img->data = nullptr;
      XDestroyImage(img);
      return shm_ok_ = false;
    }
    shm_.readOnly = False;
    bool attached = attachChecked(dpy_, &shm_);
    // Marked for removal now: the segment goes when both sides have detached, whatever happens to us.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return shm_ok_ = false;
    }
    shm_img_ = img;
    shm_w_ = w;
    shm_h_ = h;
    return true;
  }

  void dropShm() REQUIRES(mu_) {
    if (!shm_img_) return;
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
    shmdt(shm_.shmaddr);
    shm_img_->data = nullptr;
    XDestroyImage(shm_img_);
    shm_img_ = nullptr;
  }

  X11CaptureOptions opts_;
  pelora::Mutex mu_;
  Display* dpy_ GUARDED_BY(mu_) = nullptr;
  bool shm_ok_ GUARDED_BY(mu_) = false;
  bool randr_ok_ GUARDED_BY(mu_) = false;
  XShmSegmentInfo shm_ GUARDED_BY(mu_){};
  XImage* shm_img_ GUARDED_BY(mu_) = nullptr;
  int shm_w_ GUARDED_BY(mu_) = 0;
  int shm_h_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::shared_ptr<ScreenCapture> NewX11ScreenCapture(X11CaptureOptions opts) {
  return std::make_shared<X11Capture>(opts);
}

}  // namespace pelora::platform::x11
