// Screen shots for the tools: a shot of the primary display saved as
// "runtime_cache/history/shots/shot-<stamp>.png" with the tool's window hidden meanwhile, the primary
// display as an image, and every display in one PNG.
//
// Shot files are never removed here: they collect in that folder until the user deletes them.
//
// Safe for concurrent use as far as the capture backend is (it serialises its calls). The Runtime and
// the backend must outlive the Screenshot.
#pragma once

#include <memory>
#include <string>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "platform/screen_capture.h"
#include "tool_runtime/screenshot/png_writer.h"

namespace pelora::tool_runtime {

class Runtime;

struct ScreenshotOptions {
  Clock* clock = nullptr;                 // RealClock() when null
  Duration hide_wait = milliseconds(300);  // for the hidden window to disappear from the screen
  PngOptions png;
};

class Screenshot {
 public:
  Screenshot(Runtime& rt, std::shared_ptr<platform::ScreenCapture> capture, ScreenshotOptions opts = {});

  // Hides the window, waits, captures display 0 into a new shot file and shows the window again (on
  // every way out after the hide). Returns the file's path. Errors: "capture screen: <cause>"; the
  // folder or the file cannot be made; "png encode: …" (the partly written file stays).
  Result<std::string> ScreenshotCapture();

  // Display 0 as an image; the window is not touched. Errors: "capture screen: <cause>".
  Result<platform::RgbaImage> CaptureScreenImage();

  // Every active display in one PNG (the smallest rectangle holding them all). Errors: "无可用显示器"
  // when no display is active, "capture virtual screen: <cause>", the encoder's.
  Result<std::string> CaptureVirtualScreenPNG();

  // PluginDir/runtime_cache/history/shots.
  std::string shotsDir() const;

 private:
  Runtime& rt_;
  std::shared_ptr<platform::ScreenCapture> capture_;
  ScreenshotOptions opts_;
};

}  // namespace pelora::tool_runtime
