// hotkey_shot_bench: the global shortcut and the screen shot on an Xvfb server of its own (the program
// starts itself again under `xvfb-run -a` with a 1920x1080x24 screen).
//
//   hotkey: an XTest press of Ctrl+Alt+A until the tool's window context receives "shot:trigger",
//   500 presses, p50 and p99. Floor, same run: a plain Xlib client grabbing Ctrl+Alt+B seeing its press.
//
//   shot: the 1920x1080 shot after the hide wait (the wait itself is not counted) on a synthetic desktop
//   (flat windows, lines of dark "text" strokes, a photo-like gradient): grab, convert to RGBA, PNG
//   encode and write, CaptureScreenImage whole, and ScreenshotCapture's total, medians of 20. Floors,
//   same run: XShmGetImage alone, libpng at its default settings on the same pixels,
//   `xwd -root -silent > /dev/null`. The encoder settings tried for the default are printed with
//   their sizes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "platform/x11/desktop_backends.h"
#include "tool_runtime/hotkey/global_hotkey.h"
#include "tool_runtime/runtime.h"
#include "tool_runtime/screenshot/png_writer.h"
#include "tool_runtime/screenshot/screenshot.h"
// Last: Xlib's macros (None, Bool, True) must not reach the headers above.
#include "support/x11_desk.h"

namespace {

using namespace pelora;
using Clk = std::chrono::steady_clock;

double ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The window context of the bench: counts "shot:trigger" and wakes the presser.
class TriggerWindow final : public tool_runtime::WindowContext {
 public:
  void Show() override {}
  void Hide() override {}
  void Quit() override {}
  void Emit(std::string_view event, std::string_view) override {
    if (event != "shot:trigger") return;
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Waits until more than `seen` triggers came (5 s at most); the count.
  int WaitBeyond(int seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ > seen; });
    return count_;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

uint32_t desktopPixel(int x, int y) {
  // A photo-like wallpaper, three flat windows, and lines of thin dark strokes standing for text.
  uint32_t wall = static_cast<uint32_t>((x * 255 / 1920) << 16 | (y * 255 / 1080) << 8 | ((x + y) & 0xff));
  struct Win {
    int x, y, w, h;
    uint32_t bg;
  };
  static const Win wins[] = {{80, 60, 1100, 800, 0xf6f6f6}, {700, 300, 1000, 700, 0xffffff}, {0, 1040, 1920, 40, 0x2b2b2b}};
  const Win* top = nullptr;
  for (const auto& w : wins) {
    if (x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h) top = &w;
  }
  if (!top) return wall;
  int ty = (y - top->y) % 22, tx = x - top->x;
  if (top->bg != 0x2b2b2b && ty >= 6 && ty < 17 && tx > 20 && tx < top->w - 60) {
    uint32_t h = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u ^ (x / 9) * 97u);
    if ((h >> 7) % 4 == 0) return 0x202020 + (h & 0x0f0f0f);
  }
  return top->bg;
}

void benchHotkey(testing::XDesk& desk, const std::string& dir) {
  tool_runtime::Runtime rt;
  rt.PluginDir = dir;
  rt.Logger = foundation::Logger::NewLoggerWithDir(dir + "/logs");
  auto window = std::make_shared<TriggerWindow>();
  rt.SetShellCtx(window);
  tool_runtime::GlobalHotkey hk(rt, platform::x11::NewX11GlobalHotkeys());
  if (auto st = hk.hotkeyApply(true, "Ctrl+Alt+A"); !st) {
    fmt::print("hotkey_trigger: not measured ({})\n", st.error().Text());
    return;
  }
  const int n = 500;
  std::vector<double> lat;
  desk.Key(XK_Control_L, true);
  desk.Key(XK_Alt_L, true);
  for (int i = 0; i < n; ++i) {
    int seen = window->Count();
    auto t0 = Clk::now();
    desk.Key(XK_a, true);
    if (window->WaitBeyond(seen) <= seen) {
      fmt::print("hotkey_trigger: press {} was not seen\n", i);
      break;
    }
    lat.push_back(ms(Clk::now() - t0));
    desk.Key(XK_a, false);
  }
  desk.Key(XK_Alt_L, false);
  desk.Key(XK_Control_L, false);
  (void)hk.hotkeyApply(false, "");

  // The floor: a plain Xlib client with a grab of its own sees its key.
  Display* plain = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(plain);
  KeyCode b = XKeysymToKeycode(plain, XK_b);
  XGrabKey(plain, b, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(plain, False);
  std::vector<double> floor;
  desk.Key(XK_Control_L, true);
  desk.Key(XK_Alt_L, true);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clk::now();
    desk.Key(XK_b, true);
    XEvent ev;
    do {
      XNextEvent(plain, &ev);
    } while (ev.type != KeyPress);
    floor.push_back(ms(Clk::now() - t0));
    desk.Key(XK_b, false);
  }
  desk.Key(XK_Alt_L, false);
  desk.Key(XK_Control_L, false);
  XCloseDisplay(plain);

  if (!lat.empty()) {
    fmt::print("hotkey_trigger_p50: {:.3f} ms\nhotkey_trigger_p99: {:.3f} ms (goal <= 20 ms, {} presses)\n", pct(lat, 50),
               pct(lat, 99), lat.size());
  }
  fmt::print("hotkey_floor_xlib_grab_p50: {:.3f} ms\nhotkey_floor_xlib_grab_p99: {:.3f} ms\n", pct(floor, 50),
             pct(floor, 99));
}

double median(std::vector<double> v) { return pct(std::move(v), 50); }

void benchShot(const std::string& dir) {
  const int rounds = 20;
  platform::x11::CaptureTimes times;
  auto cap = platform::x11::NewX11ScreenCapture({.times = &times});
  auto bounds = cap->DisplayBounds(0);
  if (!bounds) {
    fmt::print("shot: not measured ({})\n", bounds.error().Text());
    return;
  }
  std::vector<double> grab, convert, encode, total, png_default;
  size_t size_chosen = 0, size_default = 0;
  std::string out = dir + "/bench.png";
  platform::RgbaImage last;
  for (int i = 0; i < rounds; ++i) {
    auto img = cap->Capture(*bounds);
    if (!img) {
      fmt::print("shot: capture failed ({})\n", img.error().Text());
      return;
    }
    grab.push_back(times.grab_ms);
    convert.push_back(times.convert_ms);
    auto t0 = Clk::now();
    std::FILE* f = std::fopen(out.c_str(), "wb");
    (void)tool_runtime::WritePng(f, *img);
    std::fclose(f);
    encode.push_back(ms(Clk::now() - t0));
    size_chosen = std::filesystem::file_size(out);
    t0 = Clk::now();
    f = std::fopen(out.c_str(), "wb");
    (void)tool_runtime::WritePng(f, *img, tool_runtime::PngOptions::LibpngDefaults());
    std::fclose(f);
    png_default.push_back(ms(Clk::now() - t0));
    size_default = std::filesystem::file_size(out);
    last = std::move(*img);
  }

  tool_runtime::Runtime rt;
  rt.PluginDir = dir;
  rt.Logger = foundation::Logger::NewLoggerWithDir(dir + "/logs");
  rt.SetShellCtx(std::make_shared<TriggerWindow>());
  tool_runtime::ScreenshotOptions opts;
  opts.hide_wait = pelora::Duration(0);
  tool_runtime::Screenshot shot(rt, platform::x11::NewX11ScreenCapture(), opts);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clk::now();
    auto path = shot.ScreenshotCapture();
    total.push_back(ms(Clk::now() - t0));
    if (!path) {
      fmt::print("shot: ScreenshotCapture failed ({})\n", path.error().Text());
      return;
    }
  }

  std::vector<double> image;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clk::now();
    auto img = shot.CaptureScreenImage();
    image.push_back(ms(Clk::now() - t0));
  }

  std::vector<double> xwd;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clk::now();
    if (std::system("xwd -root -silent > /dev/null") != 0) break;
    xwd.push_back(ms(Clk::now() - t0));
  }

  fmt::print("shot_grab_shm: {:.2f} ms (floor: XShmGetImage alone)\n", median(grab));
  fmt::print("shot_convert_rgba: {:.2f} ms\n", median(convert));
  fmt::print("shot_encode_write: {:.2f} ms ({} bytes, level 1, Up filter, RGB)\n", median(encode), size_chosen);
  fmt::print("shot_total: {:.2f} ms (ScreenshotCapture after the hide wait; goal <= 150 ms)\n", median(total));
  fmt::print("shot_capture_image: {:.2f} ms (CaptureScreenImage: bounds, grab, convert)\n", median(image));
  fmt::print("shot_floor_libpng_default: {:.2f} ms ({} bytes)\n", median(png_default), size_default);
  if (!xwd.empty()) fmt::print("shot_floor_xwd: {:.2f} ms (xwd -root -silent > /dev/null, process start included)\n", median(xwd));

  struct Candidate {
    const char* name;
    tool_runtime::PngOptions o;
  };
  const Candidate cands[] = {
      {"level1_none", {1, tool_runtime::PngOptions::Filter::kNone, true}},
      {"level1_sub", {1, tool_runtime::PngOptions::Filter::kSub, true}},
      {"level1_up", {1, tool_runtime::PngOptions::Filter::kUp, true}},
      {"level1_paeth", {1, tool_runtime::PngOptions::Filter::kPaeth, true}},
      {"level3_sub", {3, tool_runtime::PngOptions::Filter::kSub, true}},
      {"level1_sub_rgba", {1, tool_runtime::PngOptions::Filter::kSub, false}},
  };
  for (const auto& c : cands) {
    std::vector<double> t;
    size_t size = 0;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clk::now();
      auto png = tool_runtime::EncodePng(last, c.o);
      t.push_back(ms(Clk::now() - t0));
      size = png ? png->size() : 0;
    }
    fmt::print("shot_encode_{}: {:.2f} ms ({} bytes)\n", c.name, median(t), size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (!std::getenv("PELORA_BENCH_IN_XVFB")) {
    setenv("PELORA_BENCH_IN_XVFB", "1", 1);
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp -noreset", self.c_str(), nullptr);
    fmt::print("hotkey_shot: not measured (xvfb-run not found)\n");
    return 0;
  }
  (void)argv;
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  testing::XDesk desk;
  if (!desk.ok()) {
    fmt::print("hotkey_shot: not measured (no display)\n");
    return 0;
  }
  desk.PaintPixels(desktopPixel);
  char tmpl[] = "/tmp/hotkey_shot_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  benchHotkey(desk, tmpl);
  benchShot(tmpl);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
