/*
 * Takes pictures of the screen through the capture backend and returns them as a saved file's
 * path, a raw image or PNG bytes. The file route drives the window through the Runtime: hide, wait
 * on the configured clock, capture, write, show. The other two leave the window alone, and both
 * PNG routes share the encoder options in opts_.
 */
#include "tool_runtime/screenshot/screenshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/log/logger.h"
#include "runtime/context.h"
#include "runtime/scope_exit.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime {

namespace fs = std::filesystem;

Screenshot::Screenshot(Runtime& rt, std::shared_ptr<platform::ScreenCapture> capture, ScreenshotOptions opts)
    : rt_(rt), capture_(std::move(capture)), opts_(opts) {
  if (!opts_.clock) opts_.clock = &RealClock();
}

std::string Screenshot::shotsDir() const {
  return (fs::path(rt_.HistoryDir()) / "shots").string();
}

namespace {

Result<platform::RgbaImage> captureDisplay0(platform::ScreenCapture& cap) {
  // A failure here or in the capture reaches the callers alike, and they prefix both with "capture
  // screen".
  auto bounds = TRY(cap.DisplayBounds(0));
  return cap.Capture(bounds);
}

// Creates `dir` and the folders above it (0755).
Status makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("create {}: {}", dir, ec.message());
  return Ok();
}

}  // namespace

Result<std::string> Screenshot::ScreenshotCapture() {
  rt_.HideWindow();
  // Set up right after the hide, so each later return, those inside TRY included, shows the window
  // again. On success that happens after the file is written and closed.
  ScopeExit show([this] { rt_.ShowWindow(); });
  if (opts_.hide_wait > Duration::zero()) SleepFor(Context::Background(), *opts_.clock, opts_.hide_wait);

  auto img = captureDisplay0(*capture_);
  if (!img) return Fail(Wrap(img.error(), "capture screen"));
  std::string dir = shotsDir();
  TRY(makeDirs(dir));
  std::string path = (fs::path(dir) / ("shot-" + foundation::TimestampFilename(opts_.clock->Now()) + ".png")).string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Failf("create {}: {}", path, std::strerror(errno));
  Status st = WritePng(f, *img, opts_.png);
  // Buffered data may fail to reach the disk only at fclose, so its result counts too. An encoder
  // error already in st is kept, and the file is closed before TRY returns either.
  if (std::fclose(f) != 0 && st) st = Failf("close {}: {}", path, std::strerror(errno));
  TRY(st);
  rt_.logger().Infof("[Screenshot] Captured to {} ({}x{})", path, img->width, img->height);
  return path;
}

Result<platform::RgbaImage> Screenshot::CaptureScreenImage() {
  auto img = captureDisplay0(*capture_);
  if (!img) return Fail(Wrap(img.error(), "capture screen"));
  return img;
}

Result<std::string> Screenshot::CaptureVirtualScreenPNG() {
  int n = TRY(capture_->NumActiveDisplays());
  if (n <= 0) return Failf("无可用显示器");
  platform::ScreenRect all = TRY(capture_->DisplayBounds(0));
  // Grows from display 0: 1920x1080 at (0,0) and 1280x1024 at (1920,0) give 3200x1080.
  for (int i = 1; i < n; ++i) all = all.United(TRY(capture_->DisplayBounds(i)));
  auto img = capture_->Capture(all);
  if (!img) return Fail(Wrap(img.error(), "capture virtual screen"));
  return EncodePng(*img, opts_.png);
}

}  // namespace pelora::tool_runtime
