/*
 * Prepares an image for a text detection model and turns the model's output back into text boxes
 * in reading order. The steps run as detInputSize, detNormalize, detProbMap on the model's output,
 * then detBoxes, which grows each region with unclipBox and orders the result with sortBoxes. The
 * same DetSize must go through all of them, since it gives the layout of the flat arrays and the
 * scale back to image pixels. Nothing is kept between calls.
 */
#include "documents/ocr/ocr_detect.h"

#include <algorithm>
#include <cmath>

namespace pelora::documents {

namespace {

// 33 gives 64, 64 stays 64, and 0 stays 0, which is why detInputSize applies a minimum of 32
// afterwards.
int roundUp32(int v) { return (v + 31) / 32 * 32; }

}  // namespace

// Moves each side outwards by area times kUnclipRatio over perimeter. A 100 by 20 box has 2000 /
// 240, so `d` is about 8.33 times the ratio, cut to a whole number.
TextBox unclipBox(TextBox b) {
  if (b.W <= 0 || b.H <= 0) return b;
  const int d = static_cast<int>(static_cast<double>(b.W) * b.H * kUnclipRatio / (2.0 * (b.W + b.H)));
  const int x0 = std::max(b.X - d, 0), y0 = std::max(b.Y - d, 0);
  // The size is measured from the clamped corner, so the far edge stays put: X 3, W 100 and d 8
  // give x0 0 and W 111. The far edges may pass the image; detBoxes trims them.
  return TextBox{x0, y0, b.X + b.W + d - x0, b.Y + b.H + d - y0};
}

namespace {

}  // namespace

// The longer side becomes 1280 and the other follows in proportion, rounded up to a multiple of
// 32: 1920 by 1080 gives 720, then 736. Rounding alters the aspect ratio slightly, so the later
// steps scale each axis on its own.
DetSize detInputSize(int w, int h) {
  DetSize s;
  if (h <= w) {
    s.w = 1280;
    s.h = roundUp32(static_cast<int>(1280.0 * h / w));
  } else {
    s.h = 1280;
    s.w = roundUp32(static_cast<int>(1280.0 * w / h));
  }
  s.w = std::max(s.w, 32);
  s.h = std::max(s.h, 32);
  return s;
}

// Nearest-neighbour resize into three consecutive planes, one per colour channel; the fourth byte
// of a pixel is not read.
std::vector<float> detNormalize(const RGBAImage& img, DetSize size) {
  static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  const size_t plane = static_cast<size_t>(size.w) * size.h;
  std::vector<float> out(plane * 3);
  const double sx = static_cast<double>(size.w) / img.width;
  const double sy = static_cast<double>(size.h) / img.height;
  // One table per channel: v → (v/255 − mean)/std.
  float table[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) table[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kStd[c];
  std::vector<int> cols(size.w);
  // Source columns are worked out once for all rows. The minimum keeps a rounded quotient from
  // landing one past the last column.
  for (int j = 0; j < size.w; ++j) cols[j] = std::min(static_cast<int>(j / sx), img.width - 1);
  for (int i = 0; i < size.h; ++i) {
    const int sy_row = std::min(static_cast<int>(i / sy), img.height - 1);
    const size_t row = static_cast<size_t>(i) * size.w;
    for (int j = 0; j < size.w; ++j) {
      const uint8_t* p = img.At(cols[j], sy_row);
      out[row + j] = table[0][p[0]];
      out[plane + row + j] = table[1][p[1]];
      out[2 * plane + row + j] = table[2][p[2]];
    }
  }
  return out;
}

std::vector<float> detProbMap(std::span<const float> out, DetSize size) {
  const int W = size.w, H = size.h;
  // One value outside 0 to 1 makes the whole map count as raw scores, and the sigmoid is then
  // applied to every value. The negated test also catches NaN.
  bool probabilities = true;
  for (float v : out)
    if (!(v >= 0.0f && v <= 1.0f)) {
      probabilities = false;
      break;
    }
  std::vector<float> p(out.begin(), out.end());
  if (!probabilities)
    for (float& v : p) v = 1.0f / (1.0f + static_cast<float>(std::exp(-static_cast<double>(v))));
  // The outermost rows and columns stay 0, though their input values still count in the maxima of
  // their inner neighbours.
  std::vector<float> prob(static_cast<size_t>(W) * H, 0.0f);
  if (W < 3 || H < 3) return prob;
  // Row maxima over three columns, then column maxima over three rows.
  std::vector<float> rowmax(static_cast<size_t>(W) * H, 0.0f);
  for (int y = 0; y < H; ++y) {
    const float* r = &p[static_cast<size_t>(y) * W];
    float* m = &rowmax[static_cast<size_t>(y) * W];
    for (int x = 1; x <= W - 2; ++x) m[x] = std::max({r[x - 1], r[x], r[x + 1]});
  }
  for (int y = 1; y <= H - 2; ++y) {
    const float* a = &rowmax[static_cast<size_t>(y - 1) * W];
    const float* b = &rowmax[static_cast<size_t>(y) * W];
    const float* c = &rowmax[static_cast<size_t>(y + 1) * W];
    float* o = &prob[static_cast<size_t>(y) * W];
    for (int x = 1; x <= W - 2; ++x) o[x] = std::max({a[x], b[x], c[x]});
  }
  return prob;
}

std::vector<TextBox> detBoxes(std::span<const float> prob, DetSize size, int img_w, int img_h) {
  const int W = size.w, H = size.h;
  std::vector<uint8_t> visited(static_cast<size_t>(W) * H, 0);
  // An explicit stack, since a region can cover much of the map and recursion would go as deep.
  std::vector<int> stack;
  stack.reserve(256);
  std::vector<TextBox> boxes;
  const double fx = static_cast<double>(img_w) / W, fy = static_cast<double>(img_h) / H;
  for (int y0 = 0; y0 < H; ++y0) {
    for (int x0 = 0; x0 < W; ++x0) {
      const size_t start = static_cast<size_t>(y0) * W + x0;
      if (visited[start] || prob[start] < kDetThreshold) continue;
      visited[start] = 1;
      stack.push_back(static_cast<int>(start));
      int min_x = x0, max_x = x0, min_y = y0, max_y = y0;
      while (!stack.empty()) {
        const int idx = stack.back();
        stack.pop_back();
        const int x = idx % W, y = idx / W;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
            const size_t n = static_cast<size_t>(ny) * W + nx;
            if (visited[n] || prob[n] < kDetThreshold) continue;
            // Marked when pushed, not when popped, so no pixel is stacked twice.
            visited[n] = 1;
            stack.push_back(static_cast<int>(n));
          }
        }
      }
      const int bw = max_x - min_x + 1, bh = max_y - min_y + 1;
      // Measured on the bounding box in map pixels, before scaling: 10 by 6 is kept, 59 by 1 is
      // dropped.
      if (bw * bh < 60) continue;
      TextBox b;
      b.X = std::max(static_cast<int>(min_x * fx), 0);
      b.Y = std::max(static_cast<int>(min_y * fy), 0);
      b.W = static_cast<int>(bw * fx);
      b.H = static_cast<int>(bh * fy);
      // Grown before trimming, as the growth can push the box over the right or bottom edge.
      b = unclipBox(b);
      if (b.X + b.W > img_w) b.W = img_w - b.X;
      if (b.Y + b.H > img_h) b.H = img_h - b.Y;
      if (b.W >= 4 && b.H >= 4) boxes.push_back(b);
    }
  }
  sortBoxes(boxes);
  return boxes;
}

// Boxes of one line share most of their height; a band of fixed rows would put a line whose top
// lies a few rows lower, but in the same band, before the line above it when it starts further left.
void sortBoxes(std::vector<TextBox>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
    if (a.Y != b.Y) return a.Y < b.Y;
    return a.X < b.X;
  });
  std::vector<TextBox> out;
  out.reserve(boxes.size());
  std::vector<bool> used(boxes.size(), false);
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (used[i]) continue;
    // Refers into `boxes`, which must therefore stay unchanged until the final move.
    const TextBox& anchor = boxes[i];
    std::vector<TextBox> row{anchor};
    used[i] = true;
    // Tops ascend after the sort, so the first box starting at or below the anchor's bottom ends
    // the search.
    for (size_t j = i + 1; j < boxes.size() && boxes[j].Y < anchor.Y + anchor.H; ++j) {
      if (used[j]) continue;
      const TextBox& b = boxes[j];
      const int overlap = std::min(anchor.Y + anchor.H, b.Y + b.H) - b.Y;
      // The overlap must reach half the smaller height. With an anchor at Y 100 and both heights
      // 20, a box at Y 108 overlaps by 12 and joins; one at Y 112 overlaps by 8 and is left for a
      // later row. Only the anchor is compared, so a row cannot drift downwards box by box.
      if (2 * overlap >= std::min(anchor.H, b.H)) {
        row.push_back(b);
        used[j] = true;
      }
    }
    std::stable_sort(row.begin(), row.end(), [](const TextBox& a, const TextBox& b) { return a.X < b.X; });
    out.insert(out.end(), row.begin(), row.end());
  }
  boxes = std::move(out);
}

}  // namespace pelora::documents
