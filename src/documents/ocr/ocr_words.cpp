#include "documents/ocr/ocr_words.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace pelora::documents {

namespace {

bool printableAscii(char c) { return c > ' ' && c < 0x7F; }

}  // namespace

InkColumns inkColumns(const RGBAImage& img) {
  InkColumns out;
  const int w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return out;
  const int bg = bgLuma(img);
  int contrast = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) contrast = std::max(contrast, std::abs(Luma(img.At(x, y)) - bg));
  const int delta = std::max(contrast / 4, 12);
  std::vector<int> col(w, 0), row(h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (std::abs(Luma(img.At(x, y)) - bg) > delta) {
        ++col[x];
        ++row[y];
      }
  int top = -1, bottom = -1;
  for (int y = 0; y < h; ++y)
    if (row[y] >= 2) {
      if (top < 0) top = y;
      bottom = y;
    }
  out.blank.resize(w);
  for (int x = 0; x < w; ++x) out.blank[x] = col[x] == 0 ? 1 : 0;
  out.ink_height = top < 0 ? 0 : bottom - top + 1;
  return out;
}

std::vector<ColumnRun> wordGaps(const RGBAImage& img) {
  const InkColumns ink = inkColumns(img);
  const int w = static_cast<int>(ink.blank.size());
  if (ink.ink_height == 0 || w <= 2) return {};
  const double min_gap = std::max(0.25 * ink.ink_height, 3.0);
  int first_ink = 0, last_ink = w - 1;
  while (first_ink < w && ink.blank[first_ink]) ++first_ink;
  while (last_ink >= 0 && ink.blank[last_ink]) --last_ink;
  std::vector<ColumnRun> gaps;
  for (int x = first_ink; x <= last_ink;) {
    if (!ink.blank[x]) {
      ++x;
      continue;
    }
    int e = x;
    while (e + 1 <= last_ink && ink.blank[e + 1]) ++e;
    if (e - x + 1 >= min_gap) gaps.emplace_back(x, e);
    x = e + 1;
  }
  return gaps;
}

bool inGap(const std::vector<ColumnRun>& gaps, int x) {
  for (const auto& [a, b] : gaps)
    if (x >= a && x <= b) return true;
  return false;
}

std::string withWordSpaces(const std::string& text, const std::vector<CTCPiece>& pieces, int steps, int width,
                           const InkColumns& ink) {
  const int w = static_cast<int>(ink.blank.size());
  if (ink.ink_height == 0 || pieces.size() < 2 || steps <= 0 || w == 0) return text;
  const double cols_per_step = static_cast<double>(width) / steps;
  auto centre = [&](const CTCPiece& p) {
    return std::clamp(static_cast<int>((p.first_step + p.last_step + 1) * 0.5 * cols_per_step), 0, w - 1);
  };
  // The longest run of blank columns between the centres of each pair of neighbouring ASCII pieces.
  std::vector<std::pair<size_t, int>> pairs;  // piece index of the second, gap
  for (size_t i = 1; i < pieces.size(); ++i) {
    const CTCPiece& a = pieces[i - 1];
    const CTCPiece& b = pieces[i];
    if (b.offset != a.offset + 1 || !printableAscii(text[a.offset]) || !printableAscii(text[b.offset])) continue;
    int longest = 0, run = 0;
    for (int x = centre(a) + 1; x < centre(b); ++x) {
      run = ink.blank[x] ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    pairs.emplace_back(i, longest);
  }
  if (pairs.empty()) return text;
  std::vector<int> gaps;
  for (const auto& p : pairs) gaps.push_back(p.second);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double median = gaps.size() >= 4 ? gaps[gaps.size() / 2] : 0.0;
  // Proportional fonts leave about a tenth of the ink's height between letters and as little as a
  // quarter for a space where glyphs reach over; a monospaced font leaves up to a third between
  // narrow letters and over two thirds for a space.
  const double h = ink.ink_height;
  const double letters = 3.0 * median;
  const double bar = std::max({0.2 * h, median < 0.125 * h ? std::min(letters, 0.25 * h) : letters, 2.0});
  std::string out;
  size_t copied = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const auto& [i, gap] : pairs) {
    if (gap < bar) continue;
    const size_t at = pieces[i].offset;
    // Digits are as wide as each other, so a narrow "1" leaves a gap of a space beside it: between
    // two digits only a gap of almost half the height counts.
    if (digit(text[at]) && digit(text[pieces[i - 1].offset]) && gap < 0.45 * h) continue;
    // No blank before closing punctuation or after an opening bracket, however wide the gap.
    if (std::string_view(".,;:!?)]}%").find(text[at]) != std::string_view::npos ||
        std::string_view("([{").find(text[pieces[i - 1].offset]) != std::string_view::npos)
      continue;
    out.append(text, copied, at - copied);
    out += ' ';
    copied = at;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace pelora::documents
