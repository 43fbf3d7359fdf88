// Capture through the desktop portal against tools/fake_screenshot_portal on a private session bus
// (the CMake list runs this program under dbus-run-session; run elsewhere it skips): the portal's
// whole-desktop picture cropped to the primary monitor and to the monitors' union, the user's refusal
// and a session without a portal, each with its text.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/spawn.h"
#include "platform/x11/desktop_backends.h"
#include "support/temp_dir.h"

namespace pelora::platform::x11 {
namespace {

using pelora::testing::TempDir;

uint8_t Red(int x) { return static_cast<uint8_t>(x * 7); }
uint8_t Green(int y) { return static_cast<uint8_t>(y * 3); }

// A picture w×h whose pixel (x, y) is (Red(x), Green(y), x+y, 255), saved as PNG.
void WritePicture(const std::string& path, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  int stride = gdk_pixbuf_get_rowstride(pb);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guint8* p = px + y * stride + x * 4;
      p[0] = Red(x);
      p[1] = Green(y);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

// The fake portal as a child, until the object goes.
class FakePortal {
 public:
  explicit FakePortal(std::vector<std::string> args) {
    args.insert(args.begin(), PELORA_FAKE_PORTAL);
    SpawnOptions opts;
    opts.argv = std::move(args);
    opts.pipe_stdout = true;
    opts.die_with_parent = true;
    auto child = Spawn(opts);
    if (!child) {
      ADD_FAILURE() << child.error().Text();
      return;
    }
    child_ = std::move(*child);
    ready_ = ReadLine() == "ready";
  }
  ~FakePortal() {
    if (child_.pid() > 0) {
      (void)child_.Kill();
      (void)child_.Wait();
    }
  }
  bool ready() const { return ready_; }
  // The next line of its output ("" after 10 s without one).
  std::string ReadLine() {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(child_.stdout_fd(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

 private:
  ChildProcess child_;
  bool ready_ = false;
};

class PortalCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PELORA_PRIVATE_BUS")) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    picture_ = (tmp_ / "desktop.png").string();
  }
  // Monitors of the test's desktop: a 1280×1024 one on the left, the primary 1920×1080 on its right.
  static Result<std::vector<ScreenRect>> Monitors() {
    return std::vector<ScreenRect>{{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}};
  }
  TempDir tmp_;
  std::string picture_;
};

TEST_F(PortalCaptureTest, PictureIsCroppedToTheRectangleAsked) {
  WritePicture(picture_, 3200, 1080);
  FakePortal portal({"--png", picture_});
  ASSERT_TRUE(portal.ready());
  auto cap = NewPortalScreenCapture(Monitors);
  EXPECT_EQ(*cap->NumActiveDisplays(), 2);
  auto primary = cap->DisplayBounds(0);
  ASSERT_TRUE(primary);
  auto img = cap->Capture(*primary);
  ASSERT_TRUE(img) << img.error().Text();
  // The request went out non-interactive, with its own handle token.
  std::string request = portal.ReadLine();
  EXPECT_NE(request.find("'interactive': <false>"), std::string::npos) << request;
  EXPECT_NE(request.find("'handle_token'"), std::string::npos) << request;
  ASSERT_EQ(img->width, 1920);
  ASSERT_EQ(img->height, 1080);
  for (auto [x, y] : {std::pair{0, 0}, {1919, 1079}, {500, 700}}) {
    const uint8_t* p = img->pixels.data() + (static_cast<size_t>(y) * 1920 + x) * 4;
    EXPECT_EQ(p[0], Red(x + 1280)) << x << "," << y;
    EXPECT_EQ(p[1], Green(y)) << x << "," << y;
    EXPECT_EQ(p[3], 255);
  }
  // The union of both monitors is the whole picture.
  auto all = cap->Capture(primary->United(*cap->DisplayBounds(1)));
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->width, 3200);
  EXPECT_EQ(all->pixels[(1000 * 3200 + 10) * 4 + 0], Red(10));
}

TEST_F(PortalCaptureTest, RefusalHasItsText) {
  WritePicture(picture_, 16, 16);
  FakePortal portal({"--png", picture_, "--answer", "refuse"});
  ASSERT_TRUE(portal.ready());
  auto img = NewPortalScreenCapture(Monitors)->Capture({1280, 0, 1920, 1080});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "用户拒绝了截图请求");
}

TEST_F(PortalCaptureTest, NoPortalOnTheBusIsUnavailable) {
  auto img = NewPortalScreenCapture(Monitors)->Capture({1280, 0, 1920, 1080});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Text().starts_with("系统截图服务不可用: ")) << img.error().Text();
  EXPECT_NE(img.error().Text().find("org.freedesktop.portal.Desktop"), std::string::npos) << img.error().Text();
}

}  // namespace
}  // namespace pelora::platform::x11
