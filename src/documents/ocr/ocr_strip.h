// The pure steps of reading one strip: the attempt plan, the recognition input, the output shape,
// greedy CTC decoding and the account of an empty result. OCRService::recognizeStrip runs them
// around the recognition session.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "documents/ocr/ocr_image.h"

namespace pelora::documents {

// One planned model run of a strip: inverted or not, resized to w × 48.
struct Attempt {
  bool invert = false;
  int w = 0;
  bool operator==(const Attempt&) const = default;
};

// The decoder's account of one run, for logging.
struct StripDiagnostics {
  int recW = 0;
  int seqLen = 0;
  int classes = 0;
  int nonBlankSteps = 0;
  float topProb = 0x1p-149f;  // the smallest positive float
  int topStep = 0;
  int topClass = 0;
};

inline constexpr int kRecHeight = 48;

inline constexpr int kMaxRecWidth = 1280;

// The attempts for a w × h strip whose background level is `bg`: the natural width (48·w/h rounded
// up to a multiple of 32, at least 32, at most 1280), then the same inverted on a dark background
// (bg < 128). A strip is never squeezed below its natural width: a line 700 pixels wide at height
// 48 read at 320 comes back as confident garbage ("Bugetreaxial" for "Budget forecast for the next
// fiscal year"), which would end the plan as if it were the text.
std::vector<Attempt> planAttempts(int w, int h, int bg);

// The [1, 3, 48, W] input of a strip already resized to W × 48: v/255·2 − 1, planes R, G, B.
std::vector<float> recNormalize(const RGBAImage& strip);

// The output shape from the model's declared dimensions: at index 0 a dynamic dimension becomes 1,
// at 1 W div 8, at 2 N + 2 (N the size of the character list).
std::vector<int64_t> recOutputShape(std::vector<int64_t> declared, int W, size_t N);

// Greedy CTC over T steps of C values: class 0 is the blank, k in 1..N is characters[k − 1], N + 1
// the space, higher classes nothing; a repeat of the previous class is emitted once.
// Where one emitted piece sits: its byte offset in the text and the steps of its run of the class.
struct CTCPiece {
  size_t offset = 0;
  int first_step = 0, last_step = 0;
};
std::pair<std::string, StripDiagnostics> ctcDecode(std::span<const float> values, int T, int C,
                                                   const std::vector<std::string>& characters,
                                                   std::vector<CTCPiece>* pieces = nullptr);

// The log line for a strip whose every attempt read nothing: at debug level (first = true) when
// the last run's strongest step was the blank at 0.9 or more (the box holds no text), otherwise a
// warning.
std::pair<bool, std::string> emptyStripLog(const StripDiagnostics& d, int attempts, int w, int h);

}  // namespace pelora::documents
