// What the engine does to a whole picture before it looks for text: faint text is stretched to the
// full range of levels, and a picture whose lines run at a slant is turned level. The detection model
// finds low-contrast text poorly and the line split works on rows of ink, which a tilt of 2° already
// smears across neighbouring lines over a wide paragraph.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>

#include "documents/ocr/ocr_image.h"

namespace pelora::documents {

// Pictures of more pixels than this are neither stretched nor levelled.
inline constexpr int64_t kMaxAdjustedPixels = 12'000'000;

// The picture with its luma range stretched to 0–255 when the darkest and lightest pixels lie fewer
// than 128 levels apart (and at least 16, below which nothing is legible); nothing otherwise.
std::optional<RGBAImage> stretchContrast(const RGBAImage& img);

// The slant of the picture's lines in degrees (positive when a line goes down to the right, within
// ±10°), from the rows of ink that line up best; 0 when the best slant is within 0.4° of level or
// lines up hardly better than level.
double estimateSkew(const RGBAImage& img);

// The picture turned so that lines of slant `degrees` become level, grown to hold all of it; the
// corners are filled with the background level.
RGBAImage levelImage(const RGBAImage& img, double degrees);

}  // namespace pelora::documents
