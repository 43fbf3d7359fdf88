/*
 * Computes the bounding rectangle of two rectangles: x 0 width 10 and x 20 width 5 give x 0 width
 * 25.
 */
#include "platform/screen_capture.h"

#include <algorithm>

namespace pelora::platform {

ScreenRect ScreenRect::United(const ScreenRect& o) const {
  if (o.width <= 0 || o.height <= 0) return *this;
  if (width <= 0 || height <= 0) return o;
  int left = std::min(x, o.x);
  int top = std::min(y, o.y);
  int right = std::max(x + width, o.x + o.width);
  int bottom = std::max(y + height, o.y + o.height);
  return {left, top, right - left, bottom - top};
}

}  // namespace pelora::platform
