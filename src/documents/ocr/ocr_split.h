// How a detected box becomes strips for the recognition model: rows of ink split it into text
// lines, low-ink columns cut a long line into segments, and the texts of segments, lines and boxes
// are joined again.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "documents/ocr/ocr_image.h"

namespace pelora::documents {

// A line as rows [start, end) of a box.
using LineRange = std::pair<int, int>;

// A pixel is ink when its luma is more than this away from the background level.
inline constexpr int kInkDelta = 60;
// A line is cut into segments when its width at height 48 exceeds this.
inline constexpr int kMaxLineNaturalWidth = 768;

// The line ranges of a box by horizontal ink projection; no range when the box is narrower than 1,
// lower than 16 pixels or holds fewer than two lines.
std::vector<LineRange> splitTextLines(const RGBAImage& img);

// The width of a w × h line scaled to height 48: w·48/h rounded up to a multiple of 32, within
// [32, 2^30].
int lineNaturalWidth(int w, int h);

// The segments of a line whose natural width exceeds 768, cut at the middle of the longest gap
// near each ideal cut; the whole line as the only segment otherwise.
// With `word_gaps`, a cut goes to the middle of the word gap nearest to each ideal cut within three
// times the line's height, so that no word is cut in two; only where there is none is the cut chosen as
// above. `starts`, when given, receives the first column of each segment.
std::vector<RGBAImage> splitLineSegments(const RGBAImage& line, int natural_width,
                                         const std::vector<std::pair<int, int>>* word_gaps = nullptr,
                                         std::vector<int>* starts = nullptr);

// The cut columns splitLineSegments chooses (before narrow pieces are dropped).
std::vector<int> lineCuts(const RGBAImage& line, int natural_width,
                          const std::vector<std::pair<int, int>>* word_gaps = nullptr);

// True when both texts are non-empty and an ASCII letter or digit ends `prev` and starts `next`.
bool needSegSpace(const std::string& prev, const std::string& next);
// The texts concatenated, with one blank where needSegSpace holds.
std::string joinSegments(const std::vector<std::string>& texts);
// The texts concatenated where the line was cut between two segments: one blank where the cut lay in
// a word gap (`spaced[k]` for the cut before text k) and printable ASCII meets on both sides, none
// where it fell inside a word.
std::string joinSegmentsAtCuts(const std::vector<std::string>& texts, const std::vector<bool>& spaced);
// The non-empty texts joined with "\n".
std::string joinLines(const std::vector<std::string>& texts);

}  // namespace pelora::documents
