/*
 * Prepares a page picture for reading: it widens weak contrast, measures the tilt of the text
 * lines and turns the picture level. The angle from estimateSkew goes to levelImage with its sign
 * unchanged, positive meaning that lines sink towards the right. A missing result or an angle of 0
 * means there is nothing to correct. The functions keep no state.
 */
#include "documents/ocr/ocr_page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace pelora::documents {

std::optional<RGBAImage> stretchContrast(const RGBAImage& img) {
  if (img.width <= 0 || img.height <= 0) return std::nullopt;
  int lo = 255, hi = 0;
  const size_t n = static_cast<size_t>(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) {
    const int l = Luma(&img.pix[i * 4]);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  // A range of 128 is wide enough, and below 16 stretching would mostly enlarge noise. The lower
  // limit also keeps the divisor below from being 0.
  if (hi - lo >= 128 || hi - lo < 16) return std::nullopt;
  uint8_t table[256];
  // With lo = 100 and hi = 200, 150 becomes 127. The range comes from luma but the table serves
  // single channels, which can lie outside it, hence the clamp.
  for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(std::clamp((v - lo) * 255 / (hi - lo), 0, 255));
  RGBAImage out = img;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) out.pix[i * 4 + c] = table[out.pix[i * 4 + c]];
  return out;
}

namespace {

struct InkPoint {
  float x, y;
};

// Sum of squared row counts of the ink points projected along slant `deg`: highest where the rows
// of ink line up with the text lines.
double alignment(const std::vector<InkPoint>& pts, double deg, int rows, int pad) {
  const double t = std::tan(deg * std::numbers::pi / 180.0);
  std::vector<int> hist(static_cast<size_t>(rows + 2 * pad), 0);
  for (const InkPoint& p : pts) {
    // y − x·tan is constant along a line of that slant, so its ink falls into one row; pad keeps
    // negative rows in range.
    const int r = static_cast<int>(std::lround(p.y - p.x * t)) + pad;
    if (r >= 0 && r < static_cast<int>(hist.size())) ++hist[r];
  }
  double s = 0;
  // Squaring rewards concentration: ten points in one row score 100, split over two rows 50.
  for (int v : hist) s += static_cast<double>(v) * v;
  return s;
}

}  // namespace

double estimateSkew(const RGBAImage& img) {
  const int w = img.width, h = img.height;
  if (w < 64 || h < 16) return 0;
  // Rounded up to keep at most 1000 samples a side: 2500 pixels give step 3.
  const int step = std::max(1, (std::max(w, h) + 999) / 1000);
  const int bg = bgLuma(img);
  int contrast = 0;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step) contrast = std::max(contrast, std::abs(Luma(img.At(x, y)) - bg));
  const int delta = std::max(contrast / 3, 12);
  std::vector<InkPoint> pts;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step)
      if (std::abs(Luma(img.At(x, y)) - bg) > delta) pts.push_back({static_cast<float>(x / step), static_cast<float>(y / step)});
  if (pts.size() < 64) return 0;
  const int rows = h / step + 1;
  // The search reaches 10.45° at most, so room for 11° is enough.
  const int pad = static_cast<int>(std::ceil((w / step) * std::tan(11.0 * std::numbers::pi / 180.0))) + 2;
  const double level = alignment(pts, 0, rows, pad);
  double best = 0, best_score = level;
  for (double d = -10; d <= 10.001; d += 0.5) {
    const double s = alignment(pts, d, rows, pad);
    if (s > best_score) {
      best_score = s;
      best = d;
    }
  }
  // Kept apart because best changes while the finer loop runs around it.
  const double coarse = best;
  for (double d = coarse - 0.45; d <= coarse + 0.451; d += 0.05) {
    const double s = alignment(pts, d, rows, pad);
    if (s > best_score) {
      best_score = s;
      best = d;
    }
  }
  // Tiny angles and gains under 10% over the level score count as no tilt.
  if (std::abs(best) < 0.4 || best_score < level * 1.1) return 0;
  return best;
}

RGBAImage levelImage(const RGBAImage& img, double degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  const int w = img.width, h = img.height;
  const int ow = static_cast<int>(std::ceil(w * std::abs(c) + h * std::abs(s)));
  const int oh = static_cast<int>(std::ceil(w * std::abs(s) + h * std::abs(c)));
  const uint8_t bg = static_cast<uint8_t>(bgLuma(img));
  RGBAImage out = RGBAImage::New(ow, oh);
  const double cx = w / 2.0, cy = h / 2.0, ocx = ow / 2.0, ocy = oh / 2.0;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      const double dx = x + 0.5 - ocx, dy = y + 0.5 - ocy;
      // Works backwards from each target pixel to its source point, so the turned picture has no
      // holes.
      const double sx = c * dx - s * dy + cx - 0.5, sy = s * dx + c * dy + cy - 0.5;
      uint8_t* o = out.At(x, y);
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      // Blending needs four source pixels; without them the pixel takes the background grey.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= w || y0 + 1 >= h) {
        o[0] = o[1] = o[2] = bg;
        o[3] = 255;
        continue;
      }
      const double fx = sx - x0, fy = sy - y0;
      const uint8_t *p00 = img.At(x0, y0), *p10 = img.At(x0 + 1, y0), *p01 = img.At(x0, y0 + 1),
                    *p11 = img.At(x0 + 1, y0 + 1);
      for (int k = 0; k < 3; ++k) {
        const double top = p00[k] + (p10[k] - p00[k]) * fx, bottom = p01[k] + (p11[k] - p01[k]) * fx;
        o[k] = static_cast<uint8_t>(std::clamp(top + (bottom - top) * fy + 0.5, 0.0, 255.0));
      }
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace pelora::documents
