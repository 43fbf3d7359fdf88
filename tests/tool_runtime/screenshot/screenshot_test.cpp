// Screen shots over a recording capture backend (hide, wait, capture, show in that order on a manual
// clock; the window back after every failure; one file per millisecond; the virtual screen) and over
// the real X11 capture of an Xvfb screen showing a known pattern (the shot file's size and pixels; two
// RandR monitors). The X cases run on the screen size they name and skip on any other.
#include "tool_runtime/screenshot/screenshot.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/x11/desktop_backends.h"
#include "support/temp_dir.h"
#include "tool_runtime/recording_window.h"
#include "tool_runtime/runtime.h"
// Last: Xlib's macros (None, Bool, True) must not reach the headers above.
#include "support/x11_desk.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using pelora::testing::PatternPixel;
using pelora::testing::ReadFile;
using pelora::testing::RecordingToolWindow;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// A window that also notes its calls in a shared journal, beside the backend's captures.
struct Journal {
  // Guards `lines`, since a shot may run on its own thread while the test reads the journal.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Writes window calls to the journal it shares with FakeCapture, which puts both in one ordered
// list. `Emit` is left out, so events do not disturb the expected sequences. The journal is held
// by reference and must outlive the window.
class JournalWindow final : public WindowContext {
 public:
  explicit JournalWindow(Journal& j) : j_(j) {}
  void Show() override { j_.Add("show"); }
  void Hide() override { j_.Add("hide"); }
  void Quit() override { j_.Add("quit"); }
  void Emit(std::string_view, std::string_view) override {}

 private:
  Journal& j_;
};

// A capture backend driven by its public fields: `displays` sets the monitors, a non-empty `fail`
// makes each capture fail with that text, and `fill` is the value of every byte returned.
class FakeCapture final : public platform::ScreenCapture {
 public:
  explicit FakeCapture(Journal& j) : j_(j) {}
  Result<int> NumActiveDisplays() override { return static_cast<int>(displays.size()); }
  Result<platform::ScreenRect> DisplayBounds(int i) override {
    if (i < 0 || i >= static_cast<int>(displays.size())) return Fail("no such display");
    return displays[static_cast<size_t>(i)];
  }
  Result<platform::RgbaImage> Capture(const platform::ScreenRect& r) override {
    // Noted before the failure check, so a failed capture also leaves its line.
    j_.Add(fmt::format("capture {}x{}+{}+{}", r.width, r.height, r.x, r.y));
    if (!fail.empty()) return Fail(fail);
    // Alpha gets `fill` too: with 200 the picture is translucent, and the file must keep its alpha
    // to decode back to the same bytes.
    platform::RgbaImage img{r.width, r.height, std::vector<uint8_t>(static_cast<size_t>(r.width) * r.height * 4, fill)};
    return img;
  }
  std::vector<platform::ScreenRect> displays{{0, 0, 8, 6}};
  std::string fail;
  uint8_t fill = 200;

 private:
  Journal& j_;
};

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};
// Decodes to four channels whatever the file holds. Bytes that do not decode leave `rgba` empty,
// so a comparison with expected pixels fails.
Decoded DecodePng(const std::string& bytes) {
  Decoded d;
  int n = 0;
  uint8_t* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                      &d.w, &d.h, &n, 4);
  if (px) {
    d.rgba.assign(px, px + static_cast<size_t>(d.w) * d.h * 4);
    stbi_image_free(px);
  }
  return d;
}

// Joins a fake window, a fake capture and a manual clock around one journal, with a temporary
// folder as the plugin folder. Tests change `capture_` between shots to set up the next result.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() {
    rt_.PluginDir = tmp_.str();
    rt_.Logger = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    rt_.SetShellCtx(std::make_shared<JournalWindow>(journal_));
  }
  // On the manual clock, with `hide_wait` (the documented 300 ms unless said).
  Screenshot Make(Duration hide_wait = milliseconds(300)) {
    ScreenshotOptions o;
    o.clock = &clock_;
    o.hide_wait = hide_wait;
    return Screenshot(rt_, capture_, o);
  }
  // Joins all the log files, in whatever order the directory lists them, so search it for a text
  // rather than rely on positions.
  std::string Log() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += ReadFile(e.path());
    return out;
  }

  // Order matters: members are destroyed in reverse, so the journal outlives the window held by
  // `rt_` and the capture, which both refer to it.
  TempDir tmp_;
  ManualClock clock_;
  Journal journal_;
  Runtime rt_;
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>(journal_);
};

TEST_F(ScreenshotTest, HidesWaitsCapturesShowsAndWritesTheShot) {
  auto shot = Make();
  // Starts as a failure, so only a result assigned by the thread can pass. It is read after the
  // join, which makes the unlocked access sound.
  Result<std::string> path = Fail("not run");
  // ScreenshotCapture blocks until the clock is advanced, so it needs a thread of its own.
  std::thread t([&] { path = shot.ScreenshotCapture(); });
  // Waits until the shot has set its timer. Advancing earlier would use up the 300 ms before the
  // wait began, and the thread would then never wake.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"hide"}));  // nothing captured during the wait
  // 299 of the 300 ms: one short of the deadline, so the journal must still hold only "hide".
  clock_.Advance(milliseconds(299));
  EXPECT_EQ(journal_.Lines().size(), 1u);
  clock_.Advance(milliseconds(1));
  t.join();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"hide", "capture 8x6+0+0", "show"}));
  // The clock stands still after the last advance, so its present time gives the same stamp as the
  // file name.
  std::string want = (fs::path(tmp_.str()) / "runtime_cache" / "history" / "shots" /
                      ("shot-" + foundation::TimestampFilename(clock_.Now()) + ".png")).string();
  EXPECT_EQ(*path, want);
  auto png = DecodePng(ReadFile(*path));
  EXPECT_EQ(png.w, 8);
  EXPECT_EQ(png.h, 6);
  EXPECT_EQ(png.rgba, std::vector<uint8_t>(8 * 6 * 4, 200));
  EXPECT_NE(Log().find("[Screenshot] Captured to " + want + " (8x6)"), std::string::npos);
}

TEST_F(ScreenshotTest, WindowComesBackAfterEveryFailure) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& plugin_dir)> arrange;
    std::string error_start;
  };
  const Case cases[] = {
      {"capture fails", [&](const fs::path&) { capture_->fail = "系统截图服务不可用: gone"; },
       "capture screen: 系统截图服务不可用: gone"},
      {"no display 0", [&](const fs::path&) { capture_->displays.clear(); }, "capture screen: no such display"},
      {"folder is a file", [&](const fs::path& dir) { WriteFile(dir / "runtime_cache" / "history", "x"); }, "create "},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all of them share the assertions below.
    SCOPED_TRACE(c.name);
    // Each case gets its own plugin folder, so the plain file that blocks the history folder in
    // the last case cannot affect another.
    TempDir fresh;
    rt_.PluginDir = fresh.str();
    // Undo what the previous case arranged; the fake and the journal are shared by the whole loop.
    capture_->fail.clear();
    capture_->displays = {{0, 0, 8, 6}};
    journal_.lines.clear();
    c.arrange(fresh.path());
    // With no wait the shot can run on the test's own thread, where nobody would advance the
    // clock.
    auto shot = Make(Duration(0));
    auto path = shot.ScreenshotCapture();
    ASSERT_FALSE(path);
    // Only the start is compared, as the folder case goes on with details this table does not fix.
    EXPECT_TRUE(path.error().Text().starts_with(c.error_start)) << path.error().Text();
    auto lines = journal_.Lines();
    // Guards front() and back(), which are undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    // Only the ends are checked because the middle varies: with no display the bounds lookup fails
    // first and no capture is noted.
    EXPECT_EQ(lines.front(), "hide");
    EXPECT_EQ(lines.back(), "show");
  }
}

// The manual clock is never advanced, so both shots get the same time stamp and therefore the same
// name.
TEST_F(ScreenshotTest, TwoShotsInOneMillisecondShareTheFile) {
  auto shot = Make(Duration(0));
  auto first = shot.ScreenshotCapture();
  // A different fill tells the shots apart: reading back 7 proves the second replaced the first.
  capture_->fill = 7;
  auto second = shot.ScreenshotCapture();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(DecodePng(ReadFile(*second)).rgba[0], 7);
  int files = 0;
  // Counts every entry in the folder, so a leftover beside the shot would fail the test as well.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shot.shotsDir())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ScreenshotTest, VirtualScreenAndPrimaryImage) {
  // Keeps the 300 ms wait although nobody advances the clock: these two calls must not wait, or
  // the test would hang.
  auto shot = Make();
  capture_->displays = {{1920, 0, 1920, 1080}, {0, 100, 1920, 1080}};
  auto png = shot.CaptureVirtualScreenPNG();
  ASSERT_TRUE(png) << png.error().Text();
  // The rectangle enclosing both displays: x runs from 0 to 1920 + 1920 = 3840, y from 0 to 100 +
  // 1080 = 1180. It is taken in one capture, including the corners no display covers.
  EXPECT_EQ(journal_.Lines().back(), "capture 3840x1180+0+0");
  auto d = DecodePng(*png);
  EXPECT_EQ(d.w, 3840);
  EXPECT_EQ(d.h, 1180);
  auto img = shot.CaptureScreenImage();
  ASSERT_TRUE(img);
  // The single image is display 0, the first in the list, even though it lies to the right of the
  // other.
  EXPECT_EQ(journal_.Lines().back(), "capture 1920x1080+1920+0");
  EXPECT_EQ(journal_.Lines().size(), 2u);  // the window was never touched

  capture_->fail = "boom";
  EXPECT_EQ(shot.CaptureVirtualScreenPNG().error().Text(), "capture virtual screen: boom");
  EXPECT_EQ(shot.CaptureScreenImage().error().Text(), "capture screen: boom");
  // `fail` is still "boom", so the different text shows that an empty display list is reported
  // before any capture is tried.
  capture_->displays.clear();
  EXPECT_EQ(shot.CaptureVirtualScreenPNG().error().Text(), "无可用显示器");
}

// ---- The real X11 capture ----

class ScreenshotX11Test : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running, so the bodies can rely on an open
  // display.
  void SetUp() override {
    if (!std::getenv("PELORA_XVFB") || !desk_.ok()) GTEST_SKIP() << "needs the Xvfb server of its CTest entry";
    // Applies to the whole process, so code that looks for a Wayland session finds none while X11
    // is under test.
    unsetenv("WAYLAND_DISPLAY");
    rt_.PluginDir = tmp_.str();
    rt_.Logger = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    rt_.SetShellCtx(window_);
  }
  // The root window spans all monitors, so two of 1920x1080 side by side count as 3840x1080.
  bool ScreenIs(int w, int h) {
    XWindowAttributes a;
    XGetWindowAttributes(desk_.dpy(), DefaultRootWindow(desk_.dpy()), &a);
    return a.width == w && a.height == h;
  }
  // Whether the decoded picture shows the pattern from screen position (ox, oy) on.
  static bool ShowsPattern(const Decoded& d, int ox, int oy) {
    // Zero-sized pictures pass without a single comparison, so callers assert the size first.
    for (int y = 0; y < d.h; ++y) {
      for (int x = 0; x < d.w; ++x) {
        uint32_t want = PatternPixel(x + ox, y + oy);
        const uint8_t* p = d.rgba.data() + (static_cast<size_t>(y) * d.w + x) * 4;
        // The pattern value holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
        // Shifts bind tighter than `&`, so no parentheses are needed. Alpha must be 255.
        if (p[0] != (want >> 16 & 0xff) || p[1] != (want >> 8 & 0xff) || p[2] != (want & 0xff) || p[3] != 255) {
          // Stops at the first wrong pixel, so a wholly wrong picture gives one failure instead of
          // about two million.
          ADD_FAILURE() << "pixel " << x << "," << y;
          return false;
        }
      }
    }
    return true;
  }
  pelora::testing::XDesk desk_;
  TempDir tmp_;
  Runtime rt_;
  std::shared_ptr<RecordingToolWindow> window_ = std::make_shared<RecordingToolWindow>();
};

TEST_F(ScreenshotX11Test, ShotFileHoldsThePrimaryDisplay) {
  if (!ScreenIs(1920, 1080)) GTEST_SKIP() << "needs a 1920x1080 screen";
  desk_.PaintPattern();
  // No options are passed, so this shot runs with the defaults instead of the manual clock.
  Screenshot shot(rt_, platform::x11::NewX11ScreenCapture());
  auto path = shot.ScreenshotCapture();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(path->starts_with((fs::path(tmp_.str()) / "runtime_cache/history/shots/shot-").string())) << *path;
  auto d = DecodePng(ReadFile(*path));
  ASSERT_EQ(d.w, 1920);
  ASSERT_EQ(d.h, 1080);
  EXPECT_TRUE(ShowsPattern(d, 0, 0));
  EXPECT_EQ(window_->Count("hide"), 1u);
  EXPECT_EQ(window_->Count("show"), 1u);
}

TEST_F(ScreenshotX11Test, VirtualScreenOfTwoMonitors) {
  if (!ScreenIs(3840, 1080)) GTEST_SKIP() << "needs a 3840x1080 screen";
  // The final 1 picks the second monitor as primary, so the primary is neither first in the list
  // nor at the origin.
  desk_.SetMonitors({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, 1);
  desk_.PaintPattern();
  Screenshot shot(rt_, platform::x11::NewX11ScreenCapture());
  auto png = shot.CaptureVirtualScreenPNG();
  ASSERT_TRUE(png) << png.error().Text();
  auto d = DecodePng(*png);
  ASSERT_EQ(d.w, 3840);
  ASSERT_EQ(d.h, 1080);
  EXPECT_TRUE(ShowsPattern(d, 0, 0));
  auto primary = shot.CaptureScreenImage();
  ASSERT_TRUE(primary);
  ASSERT_EQ(primary->width, 1920);
  // The primary image starts at screen position (1920, 0), so its first pixel must be the
  // pattern's value there and not the one at (0, 0).
  uint32_t want = PatternPixel(1920, 0);
  EXPECT_EQ(primary->pixels[0], want >> 16 & 0xff);
  EXPECT_EQ(primary->pixels[1], want >> 8 & 0xff);
  EXPECT_EQ(primary->pixels[2], want & 0xff);
}

}  // namespace
}  // namespace pelora::tool_runtime
