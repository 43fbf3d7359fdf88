// PNG encoding of captured pictures through libpng.
//
// A screen shot is large and mostly flat, so the defaults trade a little size for speed: zlib level 1
// and the Up filter on every row, written as RGB when the picture is opaque (chosen with
// bench/hotkey_shot_bench: on a 1920x1080 desktop about four times faster than libpng's defaults for a
// file a fifth larger).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/error.h"
#include "platform/screen_capture.h"

namespace pelora::tool_runtime {

struct PngOptions {
  enum class Filter { kLibpngDefault, kNone, kSub, kUp, kPaeth };
  int level = 1;  // zlib level 0…9; -1 keeps libpng's default
  Filter filter = Filter::kUp;
  // Written without the alpha channel when every pixel is opaque (a quarter less to compress).
  bool drop_opaque_alpha = true;

  // libpng's own choices: default level and adaptive filtering, RGBA as given.
  static PngOptions LibpngDefaults() { return {-1, Filter::kLibpngDefault, false}; }
};

// Writes `img` as PNG to `out` (left open). Errors: "png encode: <reason>".
Status WritePng(std::FILE* out, const platform::RgbaImage& img, const PngOptions& opts = {});

// The PNG bytes of `img`.
Result<std::string> EncodePng(const platform::RgbaImage& img, const PngOptions& opts = {});

}  // namespace pelora::tool_runtime
