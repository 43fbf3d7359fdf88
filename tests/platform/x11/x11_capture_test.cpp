// X11 capture on Xvfb showing a known pattern on its root window: display 0 and its pixels, through
// MIT-SHM and through XGetImage alike; a rectangle reaching past the screen; two RandR monitors on a
// 3840×1080 screen with the second one primary. Each case runs on the screen size it names (the
// CMake list starts one Xvfb per size) and skips on any other.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/x11/desktop_backends.h"
#include "support/x11_desk.h"

namespace pelora::platform::x11 {
namespace {

using pelora::testing::PatternPixel;
using pelora::testing::XDesk;

// The first pixel of `img` (at screen position `origin`) that differs from the pattern, as text; ""
// when all match. Pixels outside [0, screen_w) come out transparent black.
std::string FirstMismatch(const RgbaImage& img, ScreenRect origin, int screen_w) {
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
      int sx = origin.x + x, sy = origin.y + y;
      uint32_t want = PatternPixel(sx, sy);
      uint8_t r = static_cast<uint8_t>(want >> 16), g = static_cast<uint8_t>(want >> 8), b = static_cast<uint8_t>(want);
      uint8_t a = 255;
      if (sx < 0 || sx >= screen_w || sy < 0) r = g = b = a = 0;
      if (p[0] != r || p[1] != g || p[2] != b || p[3] != a) {
        return fmt::format("({},{}): got {},{},{},{} want {},{},{},{}", sx, sy, p[0], p[1], p[2], p[3], r, g, b, a);
      }
    }
  }
  return "";
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PELORA_XVFB") || !desk_.ok()) GTEST_SKIP() << "needs the Xvfb server of its CTest entry";
  }
  // Skips unless the screen is w×h.
  bool ScreenIs(int w, int h) {
    XWindowAttributes a;
    XGetWindowAttributes(desk_.dpy(), DefaultRootWindow(desk_.dpy()), &a);
    return a.width == w && a.height == h;
  }
  XDesk desk_;
};

TEST_F(X11CaptureTest, PrimaryDisplayPixelsThroughShmAndGetImage) {
  if (!ScreenIs(1920, 1080)) GTEST_SKIP() << "needs a 1920x1080 screen";
  desk_.PaintPattern();
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    CaptureTimes times;
    auto cap = NewX11ScreenCapture({.use_shm = shm, .times = &times});
    auto n = cap->NumActiveDisplays();
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1);
    auto bounds = cap->DisplayBounds(0);
    ASSERT_TRUE(bounds) << bounds.error().Text();
    EXPECT_EQ(*bounds, (ScreenRect{0, 0, 1920, 1080}));
    auto img = cap->Capture(*bounds);
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->width, 1920);
    EXPECT_EQ(img->height, 1080);
    EXPECT_EQ(FirstMismatch(*img, *bounds, 1920), "");
    // A second capture reuses what the first set up and sees a changed screen.
    desk_.PaintPattern(7);
    auto again = cap->Capture({100, 50, 300, 200});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(FirstMismatch(*again, {107, 50, 300, 200}, 1920 + 7), "");
    desk_.PaintPattern();
    EXPECT_FALSE(cap->DisplayBounds(1));
  }
}

TEST_F(X11CaptureTest, RectanglePastTheScreenComesOutTransparentThere) {
  if (!ScreenIs(1920, 1080)) GTEST_SKIP() << "needs a 1920x1080 screen";
  desk_.PaintPattern();
  auto cap = NewX11ScreenCapture();
  ScreenRect r{1800, 1050, 200, 50};  // 120 columns on screen, then 80 off it; the last 20 rows too
  auto img = cap->Capture(r);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->width, 200);
  ASSERT_EQ(img->height, 50);
  const uint8_t* on = img->pixels.data() + (10 * 200 + 5) * 4;
  uint32_t want = PatternPixel(1805, 1060);
  EXPECT_EQ(on[0], want >> 16 & 0xff);
  EXPECT_EQ(on[1], want >> 8 & 0xff);
  EXPECT_EQ(on[3], 255);
  const uint8_t* off_right = img->pixels.data() + (10 * 200 + 150) * 4;
  const uint8_t* off_below = img->pixels.data() + (40 * 200 + 5) * 4;
  EXPECT_EQ(off_right[3], 0);
  EXPECT_EQ(off_below[3], 0);
}

TEST_F(X11CaptureTest, TwoMonitorsSecondPrimary) {
  if (!ScreenIs(3840, 1080)) GTEST_SKIP() << "needs a 3840x1080 screen";
  desk_.SetMonitors({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, 1);
  desk_.PaintPattern();
  auto cap = NewX11ScreenCapture();
  auto n = cap->NumActiveDisplays();
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(*cap->DisplayBounds(0), (ScreenRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(*cap->DisplayBounds(1), (ScreenRect{0, 0, 1920, 1080}));
  auto all = cap->DisplayBounds(0)->United(*cap->DisplayBounds(1));
  auto img = cap->Capture(all);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->width, 3840);
  EXPECT_EQ(FirstMismatch(*img, all, 3840), "");
}

}  // namespace
}  // namespace pelora::platform::x11
