/*
 * Divides images of text by counting the pixels that stand out from the background, and puts the
 * recognised texts back together. splitTextLines counts ink along rows; lineCuts counts it along
 * columns, and splitLineSegments copies out the pieces between the columns it returns. On the way
 * back, joinSegments decides on a blank from the characters that meet, while joinSegmentsAtCuts
 * also needs a flag for the cut between them. No state is kept between calls.
 */
#include "documents/ocr/ocr_split.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace pelora::documents {

namespace {

// The difference is absolute, so light text on a dark ground counts just as dark text on a light
// one does.
bool isInk(const uint8_t* p, int bg) { return std::abs(Luma(p) - bg) > kInkDelta; }

// Plain ranges reject the bytes of multi-byte UTF-8 characters whether char is signed or unsigned.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::vector<LineRange> splitTextLines(const RGBAImage& img) {
  if (img.width <= 0 || img.height < 16) return {};
  const int bg = bgLuma(img);
  // A row counts as text only with ink in a fiftieth of its width, so a few specks do not hold a
  // line open: a box 400 pixels wide asks for 8.
  const int min_ink = std::max(img.width / 50, 1);
  std::vector<LineRange> ranges;
  int start = -1, low = 0;
  for (int y = 0; y < img.height; ++y) {
    int ink = 0;
    for (int x = 0; x < img.width && ink < min_ink; ++x) ink += isInk(img.At(x, y), bg) ? 1 : 0;
    if (ink >= min_ink) {
      if (start < 0) start = y;
      low = 0;
    } else if (start >= 0 && ++low == 3) {
      // The third faint row running closes the line, and y - 2 is the first of the three: ink in
      // rows 10 to 29 gives [10, 30) at y = 32. One or two faint rows leave the line open.
      const int end = y - 2;
      if (end - start >= 8) ranges.emplace_back(start, end);
      start = -1;
      low = 0;
    }
  }
  if (start >= 0 && img.height - start >= 8) ranges.emplace_back(start, img.height);
  if (ranges.size() < 2) return {};
  return ranges;
}

int lineNaturalWidth(int w, int h) {
  int64_t nat = static_cast<int64_t>(static_cast<double>(w) * 48.0 / h);
  // A 100 × 20 line gives 240, which becomes 256.
  nat = (nat + 31) / 32 * 32;
  return static_cast<int>(std::clamp<int64_t>(nat, 32, int64_t{1} << 30));
}

std::vector<int> lineCuts(const RGBAImage& line, int natural_width, const std::vector<std::pair<int, int>>* word_gaps) {
  const int w = line.width, h = line.height;
  if (w <= 0 || h <= 0 || natural_width <= kMaxLineNaturalWidth) return {};
  // Division rounding up: a natural width of 1600 gives 3 segments, so the ideal cuts lie at w/3
  // and 2w/3.
  const int k = static_cast<int>((static_cast<int64_t>(natural_width) + 767) / 768);
  if (k < 2) return {};
  const int bg = bgLuma(line);
  std::vector<int> col_ink(w, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) col_ink[x] += isInk(line.At(x, y), bg) ? 1 : 0;
  const int gap_max = std::max(h / 10, 1);
  const int radius = std::max(h / 2, 4);
  std::vector<int> cuts;
  int prev = 0;
  for (int s = 1; s < k; ++s) {
    const int ideal = static_cast<int>(static_cast<int64_t>(w) * s / k);
    // Starting after the previous cut keeps the cuts strictly increasing; an ideal cut whose
    // window is empty is skipped.
    const int lo = std::max(ideal - radius, prev + 1);
    const int hi = std::min(ideal + radius, w - 1);
    if (lo > hi) continue;
    if (word_gaps != nullptr) {
      // Three heights either way reach past the longest words of a monospaced line.
      const int wlo = std::max(ideal - 3 * h, prev + 1), whi = std::min(ideal + 3 * h, w - 1);
      int best = -1;
      for (const auto& [a, b] : *word_gaps) {
        const int mid = (a + b) / 2;
        if (mid < wlo || mid > whi) continue;
        if (best < 0 || std::abs(mid - ideal) < std::abs(best - ideal)) best = mid;
      }
      if (best >= 0) {
        cuts.push_back(best);
        prev = best;
        continue;
      }
    }
    int best_len = 0, best_mid = -1, run_start = -1;
    // The extra step past hi closes a run that reaches the window's edge. There x <= hi fails
    // first, so col_ink is not read beyond its end when hi is w - 1.
    for (int x = lo; x <= hi + 1; ++x) {
      const bool gap = x <= hi && col_ink[x] <= gap_max;
      if (gap && run_start < 0) run_start = x;
      if (!gap && run_start >= 0) {
        const int len = x - run_start;
        if (len > best_len) {
          best_len = len;
          best_mid = (run_start + x - 1) / 2;
        }
        run_start = -1;
      }
    }
    int cut = best_mid;
    // With no faint column in the window, the cut goes where a column and its neighbours hold the
    // least ink.
    if (cut < 0) {
      int best_sum = -1;
      for (int x = lo; x <= hi; ++x) {
        int sum = col_ink[x];
        if (x - 1 >= lo) sum += col_ink[x - 1];
        if (x + 1 <= hi) sum += col_ink[x + 1];
        if (best_sum < 0 || sum < best_sum) {
          best_sum = sum;
          cut = x;
        }
      }
    }
    cuts.push_back(cut);
    prev = cut;
  }
  return cuts;
}

std::vector<RGBAImage> splitLineSegments(const RGBAImage& line, int natural_width,
                                         const std::vector<std::pair<int, int>>* word_gaps, std::vector<int>* starts) {
  std::vector<int> cuts = lineCuts(line, natural_width, word_gaps);
  std::vector<RGBAImage> segs;
  std::vector<int> firsts;
  int start = 0;
  for (int cut : cuts) {
    // Because start stays put, a piece under 4 columns becomes part of the next segment.
    if (cut - start < 4) continue;
    segs.push_back(copySubRGBA(line, Rect{start, 0, cut - start, line.height}));
    firsts.push_back(start);
    start = cut;
  }
  if (line.width - start >= 4) {
    segs.push_back(copySubRGBA(line, Rect{start, 0, line.width - start, line.height}));
    firsts.push_back(start);
  }
  // The whole line is returned here, including any tail too narrow for a segment of its own.
  if (segs.size() < 2) {
    if (starts != nullptr) *starts = {0};
    return {line};
  }
  if (starts != nullptr) *starts = std::move(firsts);
  return segs;
}

bool needSegSpace(const std::string& prev, const std::string& next) {
  return !prev.empty() && !next.empty() && isAsciiAlnum(prev.back()) && isAsciiAlnum(next.front());
}

std::string joinSegments(const std::vector<std::string>& texts) {
  std::string out;
  const std::string* last = nullptr;
  for (const std::string& t : texts) {
    // An empty text gets no blank on either side: the pair tested is always two neighbours.
    if (last != nullptr && needSegSpace(*last, t)) out += ' ';
    out += t;
    last = &t;
  }
  return out;
}

std::string joinSegmentsAtCuts(const std::vector<std::string>& texts, const std::vector<bool>& spaced) {
  auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  std::string out;
  for (size_t k = 0; k < texts.size(); ++k) {
    // The model may read the blank columns at a cut as a space of its own; whether one belongs there
    // is the cut's to say.
    std::string_view t = texts[k];
    // Only edges at a cut are trimmed; spaces at the outer ends of the line stay.
    if (k > 0)
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    if (k + 1 < texts.size())
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (k > 0 && k < spaced.size() && spaced[k] && !out.empty() && !t.empty() && printable(out.back()) &&
        printable(t.front()))
      out += ' ';
    out += t;
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

}  // namespace pelora::documents
