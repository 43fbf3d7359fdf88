// The steps of text detection around the model run: the input size, the resampled and normalised
// input, the probability map, the regions above the threshold and their boxes in reading order.
// OCRService::detect runs them around the detection session.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <span>
#include <vector>

#include "documents/ocr/ocr_image.h"

namespace pelora::documents {

// One detected region in pixels of the decoded image: X, Y ≥ 0, W, H ≥ 4, inside the image.
struct TextBox {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const TextBox&) const = default;
};

struct DetSize {
  int w = 0, h = 0;
  bool operator==(const DetSize&) const = default;
};

inline constexpr float kDetThreshold = 0.3f;
// The detection model marks a shrunk core of each text line (by about a fifth of the line height on
// every side), so a box is grown back by area × 1.5 ÷ perimeter, the model's own unclip ratio;
// without it the crops cut the tops and bottoms off the glyphs and about a quarter of the
// characters are misread.
inline constexpr double kUnclipRatio = 1.5;

// The model input size: the longer side 1280, the other scaled, rounded up to a multiple of 32,
// at least 32.
DetSize detInputSize(int w, int h);

// The [1, 3, H′, W′] input: nearest-neighbour resampling, then (v/255 − mean)/std per channel.
std::vector<float> detNormalize(const RGBAImage& img, DetSize size);

// The map of text probabilities: each interior pixel is the largest probability of its 3 × 3
// neighbourhood; border pixels are 0. PP-OCRv4 ends in a Sigmoid, so an output already within
// [0, 1] is taken as it is; only raw scores get the logistic (a second logistic would put every
// pixel at 0.5 or more, above the threshold, and the whole image would become one box).
std::vector<float> detProbMap(std::span<const float> out, DetSize size);

// The regions of the map with P ≥ 0.3 (8-connected), bounding rectangles of area ≥ 60 map pixels,
// scaled to an image of img_w × img_h, unclipped, clipped to the image, kept when at least 4 × 4,
// in reading order.
std::vector<TextBox> detBoxes(std::span<const float> prob, DetSize size, int img_w, int img_h);

// The box grown by its unclip distance on every side (left and top not below 0; the right and
// bottom are clipped to the image by the caller).
TextBox unclipBox(TextBox b);

// Reading order: line by line from the top, where a box belongs to the line of the highest box not
// yet placed when at least half of the lower of the two lies within its rows; each line by X.
void sortBoxes(std::vector<TextBox>& boxes);

}  // namespace pelora::documents
