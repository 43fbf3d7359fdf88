#include "documents/ocr/ocr_words.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace pelora::documents {

namespace {

bool printableAscii(char c) { return c > ' ' && c < 0x7F; }

}  // namespace

std::vector<ColumnRun> inkRuns(const InkColumns& ink) {
  const int w = static_cast<int>(ink.blank.size());
  std::vector<ColumnRun> runs;
  for (int x = 0; x < w;) {
    if (ink.blank[x]) {
      ++x;
      continue;
    }
    int e = x;
    while (e + 1 < w && !ink.blank[e + 1]) ++e;
    runs.emplace_back(x, e);
    x = e + 1;
  }
  return runs;
}

std::optional<bool> monospaced(const InkColumns& ink) {
  if (ink.ink_height == 0) return std::nullopt;
  // Glyphs as runs of inked columns; neighbours closer than a word gap belong to one word, and the
  // distance between their middles is the pitch, which a monospaced font keeps for every letter.
  const std::vector<ColumnRun> glyphs = inkRuns(ink);
  std::vector<double> pitch;
  for (size_t i = 1; i < glyphs.size(); ++i) {
    if (glyphs[i].first - glyphs[i - 1].second - 1 >= 0.25 * ink.ink_height) continue;
    pitch.push_back((glyphs[i].first + glyphs[i].second - glyphs[i - 1].first - glyphs[i - 1].second) / 2.0);
  }
  if (pitch.size() < 8) return std::nullopt;
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double m = median(pitch);
  std::vector<double> dev;
  for (double p : pitch) dev.push_back(std::abs(p - m));
  const double spread = median(dev);
  return spread <= 0.05 * m;
}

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
  // A monospaced font leaves a third of its height between narrow letters ("t" and "r" of
  // "distribute"), so there a sure word gap is also well over the line's usual gap between glyphs.
  // (Small proportional text has too few columns between its letters to be measured that way.)
  const std::vector<ColumnRun> glyphs = inkRuns(ink);
  std::vector<int> between;
  for (size_t i = 1; i < glyphs.size(); ++i) between.push_back(glyphs[i].first - glyphs[i - 1].second - 1);
  double usual = 0;
  if (between.size() >= 4 && monospaced(ink).value_or(false)) {
    std::vector<int> v = between;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    usual = v[v.size() / 2];
  }
  const double min_gap = std::max({0.25 * ink.ink_height, 3.0, 2.5 * usual});
  std::vector<ColumnRun> gaps;
  for (size_t i = 0; i < between.size(); ++i)
    if (between[i] >= min_gap) gaps.emplace_back(glyphs[i].second + 1, glyphs[i + 1].first - 1);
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
  // A wide median gap alone does not make a font monospaced: the Latin letters of a CJK font such as
  // WQY Micro Hei leave as much between them, at a pitch that varies with each letter.
  const bool mono = median >= 0.125 * h && monospaced(ink).value_or(true);
  const double bar = std::max({0.2 * h, mono ? letters : std::min(letters, 0.25 * h), 2.0});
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

std::string withRepeatedLetters(const std::string& text, std::vector<CTCPiece>& pieces, int steps, int width,
                                const InkColumns& ink) {
  const int w = static_cast<int>(ink.blank.size());
  if (ink.ink_height == 0 || pieces.empty() || steps <= 0 || w == 0) return text;
  const double cols_per_step = static_cast<double>(width) / steps;
  auto column = [&](double step) { return std::clamp(static_cast<int>(step * cols_per_step), 0, w - 1); };
  auto centre = [&](const CTCPiece& p) { return column((p.first_step + p.last_step + 1) * 0.5); };
  const std::vector<ColumnRun> glyphs = inkRuns(ink);
  std::string out;
  std::vector<CTCPiece> placed;
  size_t copied = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const CTCPiece& p = pieces[i];
    const char c = text[p.offset];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    std::vector<ColumnRun> under;  // the glyphs whose middle lies under the piece's steps
    if (alnum && p.last_step - p.first_step >= 2) {
      const int a = column(p.first_step), b = column(p.last_step + 1.0);
      const int before = i > 0 ? centre(pieces[i - 1]) : -1;
      const int after = i + 1 < pieces.size() ? centre(pieces[i + 1]) : w;
      for (const ColumnRun& g : glyphs) {
        const int mid = (g.first + g.second) / 2;
        if (mid < a || mid >= b) continue;
        // A glyph under a neighbour's middle is that neighbour's.
        if ((before >= g.first && before <= g.second) || (after >= g.first && after <= g.second)) continue;
        under.push_back(g);
      }
    }
    bool repeat = under.size() >= 2;
    for (size_t k = 1; repeat && k < under.size(); ++k) {
      const int wa = under[k - 1].second - under[k - 1].first + 1, wb = under[k].second - under[k].first + 1;
      // Strokes of one width, closer than a word gap: the same letter written again.
      repeat = std::max(wa, wb) <= 1.5 * std::min(wa, wb) &&
               under[k].first - under[k - 1].second - 1 < 0.25 * ink.ink_height;
    }
    out.append(text, copied, p.offset - copied);
    copied = p.offset;
    if (!repeat) {
      placed.push_back(CTCPiece{out.size(), p.first_step, p.last_step});
      continue;
    }
    // The model read "iii" or "ll" as one long run of the letter: one letter per stroke, each given
    // its share of the run's steps.
    const int n = static_cast<int>(under.size()), len = p.last_step - p.first_step + 1;
    for (int k = 0; k < n; ++k) {
      const int first = p.first_step + len * k / n, last = p.first_step + len * (k + 1) / n - 1;
      placed.push_back(CTCPiece{out.size(), first, std::max(first, last)});
      out += c;
    }
    copied = p.offset + 1;
  }
  out.append(text, copied, std::string::npos);
  pieces = std::move(placed);
  return out;
}

}  // namespace pelora::documents
