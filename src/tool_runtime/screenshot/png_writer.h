// PNG encoding of captured pictures through libpng.
//
// A screen shot is large and mostly flat, so the defaults trade a little size for speed: zlib level 1
// and the Sub filter on every row (measured by bench/hotkey_shot_bench against libpng's own defaults).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/runtime/error.h"
#include "platform/screen_capture.h"

namespace pelora::tool_runtime {

struct PngOptions {
  enum class Filter { kLibpngDefault, kNone, kSub, kUp, kPaeth };
  int level = 1;  // zlib level 0…9; -1 keeps libpng's default
  Filter filter = Filter::kSub;
  // Written without the alpha channel when every pixel is opaque (a third less to compress).
  bool drop_opaque_alpha = true;

  // libpng's own choices: default level and adaptive filtering, RGBA as given.
  static PngOptions LibpngDefaults() { return {-1, Filter::kLibpngDefault, false}; }
};

// Writes `img` as PNG to `out` (left open). Errors: "png encode: <reason>".
Status WritePng(std::FILE* out, const platform::RgbaImage& img, const PngOptions& opts = {});

// The PNG bytes of `img`.
Result<std::string> EncodePng(const platform::RgbaImage& img, const PngOptions& opts = {});

}  // namespace pelora::tool_runtime
