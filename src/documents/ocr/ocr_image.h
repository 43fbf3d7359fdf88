// The pictures local OCR works on: 8-bit RGBA with alpha already applied (a fully transparent pixel
// reads as black), origin at (0, 0), rows top to bottom. Every crop, line and segment is a copy.
// Also the image measures the line splitting and the recognition attempts share (luma, histogram,
// background level, flatness) and the resampling of recognition strips.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::documents {

struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // 4 bytes per pixel: R, G, B, A

  // A black, transparent image of w × h (both at least 0).
  static RGBAImage New(int w, int h);
  const uint8_t* At(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  uint8_t* At(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A PNG that declares more pixels than this is refused before anything is decoded: a 10 MiB file
// can declare gigabytes of pixels. The document extractor's picture decoding uses the same bound.
inline constexpr int64_t kMaxDecodePixels = 64'000'000;

// The width and height a PNG's header declares. Fails with "not a PNG file" when the 8-byte
// signature or the IHDR chunk is missing.
Result<std::pair<int64_t, int64_t>> PNGDimensions(std::span<const uint8_t> data);

// Decodes a PNG (any colour type and depth) to RGBA with alpha applied. Fails with "not a PNG file"
// (wrong signature: JPEG, empty data), "PNG declares WxH pixels, more than 64000000" (see
// kMaxDecodePixels), or the decoder's reason for damaged data ("corrupt PNG", ...).
Result<RGBAImage> DecodePNG(std::span<const uint8_t> data);

// Reads and decodes the PNG file at `path`, whatever its name. An open failure is returned as the
// system says it ("open <path>: No such file or directory"); anything after opening fails with
// "图片解码失败（仅支持 PNG）: <cause>" (a folder: "read <path>: Is a directory").
Result<RGBAImage> DecodePNGFile(const std::string& path);

// The image as a PNG file's bytes (8-bit RGBA). Fails only when the encoder does.
Result<std::string> EncodePNG(const RGBAImage& img);

// (299·R + 587·G + 114·B) div 1000.
inline int Luma(const uint8_t* p) { return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000; }
// The number of pixels at each luma level.
std::array<int, 256> grayscaleHist(const RGBAImage& img);
// The most frequent luma level; of equal counts the lowest level.
int bgLuma(const RGBAImage& img);
// True when the largest luma minus the smallest is below `threshold` (an empty image is flat).
bool isNearFlat(const RGBAImage& img, int threshold);

// The rectangle clipped to the image, copied into a new image.
RGBAImage copySubRGBA(const RGBAImage& img, Rect r);
// R, G and B become 255 minus their value; alpha becomes 255.
RGBAImage invertRGBA(const RGBAImage& img);

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};
// Bilinear sample at (x, y) in source pixels, no half-pixel offset; every step truncates.
Colour sampleBilinear(const RGBAImage& img, double x, double y);
// Target pixel (j, i) samples the source at (j·srcW/W, i·srcH/H).
RGBAImage scaleImage(const RGBAImage& img, int w, int h);

}  // namespace pelora::documents
