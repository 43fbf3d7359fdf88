/*
 * Prepares a strip for the recognition model and turns the model's output back into text.
 * planAttempts fixes the widths to run, recNormalize fills the input, recOutputShape settles the
 * dimensions that ctcDecode needs as T and C, and emptyStripLog words the decoder's diagnostics
 * when no text came out.
 */
#include "documents/ocr/ocr_strip.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelora::documents {

std::vector<Attempt> planAttempts(int w, int h, int bg) {
  int64_t nat = static_cast<int64_t>(48.0 * w / h);
  // A 700 × 48 strip gets 704.
  nat = std::max<int64_t>((nat + 31) / 32 * 32, 32);
  const int width = static_cast<int>(std::min<int64_t>(nat, kMaxRecWidth));
  std::vector<Attempt> plan{{false, width}};
  if (bg < 128) plan.push_back({true, width});
  return plan;
}

std::vector<float> recNormalize(const RGBAImage& strip) {
  const size_t plane = static_cast<size_t>(strip.width) * strip.height;
  std::vector<float> out(plane * 3);
  for (size_t i = 0; i < plane; ++i) {
    const uint8_t* p = &strip.pix[i * 4];
    // The interleaved pixels are spread over three consecutive planes and alpha is dropped; 0 maps
    // to -1 and 255 to 1.
    for (int c = 0; c < 3; ++c) out[c * plane + i] = static_cast<float>(p[c]) / 255.0f * 2.0f - 1.0f;
  }
  return out;
}

std::vector<int64_t> recOutputShape(std::vector<int64_t> declared, int W, size_t N) {
  for (size_t i = 0; i < declared.size(); ++i) {
    // Positive dimensions are kept as declared, and those past index 2 are never changed.
    if (declared[i] > 0) continue;
    if (i == 0) declared[i] = 1;
    if (i == 1) declared[i] = W / 8;
    if (i == 2) declared[i] = static_cast<int64_t>(N) + 2;
  }
  return declared;
}

std::pair<std::string, StripDiagnostics> ctcDecode(std::span<const float> values, int T, int C,
                                                   const std::vector<std::string>& characters,
                                                   std::vector<CTCPiece>* pieces) {
  StripDiagnostics d;
  d.seqLen = T;
  d.classes = C;
  const int N = static_cast<int>(characters.size());
  std::string text;
  int prev = -1;
  for (int t = 0; t < T && C > 0; ++t) {
    const float* row = values.data() + static_cast<size_t>(t) * C;
    int best = 0;
    for (int c = 1; c < C; ++c)
      if (row[c] > row[best]) best = c;
    if (best != 0) ++d.nonBlankSteps;
    // topProb starts just above zero, so a step whose best value is zero or less leaves the
    // defaults in place.
    if (row[best] > d.topProb) {
      d.topProb = row[best];
      d.topStep = t;
      d.topClass = best;
    }
    if (best == 0) {
      // A blank forgets the previous class, which is how double letters survive: "l", blank, "l"
      // gives "ll", while "l", "l" gives one.
      prev = -1;
      continue;
    }
    if (best == prev) {
      // Classes above N + 1 have no piece of their own, so their repeats must not stretch the last
      // one.
      if (pieces != nullptr && !pieces->empty() && best <= N + 1) pieces->back().last_step = t;
      continue;
    }
    // Recorded before the text grows, so the offset is the piece's first byte.
    if (best <= N + 1 && pieces != nullptr) pieces->push_back({text.size(), t, t});
    if (best <= N) text += characters[best - 1];
    else if (best == N + 1) text += ' ';
    prev = best;
  }
  return {std::move(text), d};
}

std::pair<bool, std::string> emptyStripLog(const StripDiagnostics& d, int attempts, int w, int h) {
  // The default topClass is also 0, but its tiny topProb sends a run without any recorded step to
  // the warning.
  if (d.topClass == 0 && d.topProb >= 0.9f)
    return {true, fmt::format("[OCR] rec decode empty (non-text box): strip {}x{} recW={} seqLen={} "
                              "nonBlankSteps={}/{} topStep={} topProb={:.3f}",
                              w, h, d.recW, d.seqLen, d.nonBlankSteps, d.seqLen, d.topStep, d.topProb)};
  return {false, fmt::format("[OCR] rec decode empty after {} attempt(s): strip {}x{} recW={} seqLen={} classes={} "
                             "nonBlankSteps={}/{} topStep={} topClass={} topProb={:.3f}",
                             attempts, w, h, d.recW, d.seqLen, d.classes, d.nonBlankSteps, d.seqLen, d.topStep,
                             d.topClass, d.topProb)};
}

}  // namespace pelora::documents
