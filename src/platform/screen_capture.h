// Pixels of the desktop: the active displays, where each lies in the virtual screen, and a capture of
// any rectangle of it as RGBA.
//
// The implementations (X11, and the desktop portal under Wayland) live in a library of their own
// (platform/x11/desktop_backends.h) that only the tool program links.
//
// Thread safety: every method may be called from any thread; calls are serialised inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::platform {

// A rectangle in virtual-screen pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  // The smallest rectangle holding both (an empty one is ignored).
  ScreenRect United(const ScreenRect& o) const;
  bool operator==(const ScreenRect&) const = default;
};

// Straight RGBA, 8 bits a channel, rows top to bottom, width * 4 bytes a row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // How many displays are active (0 when none is).
  virtual Result<int> NumActiveDisplays() = 0;
  // Where display `i` lies; display 0 is the primary one. Error: no such display.
  virtual Result<ScreenRect> DisplayBounds(int i) = 0;
  // The pixels of `r`. Parts of `r` that no display covers come out as the backend delivers them.
  virtual Result<RgbaImage> Capture(const ScreenRect& r) = 0;
};

}  // namespace pelora::platform
