// The OCR pipeline's own arithmetic, without the models: detection input sizes, regions and their
// boxes, line and segment splitting, joining, the recognition attempts, CTC decoding and the image
// measures.
#include <gtest/gtest.h>

#include "documents/ocr/ocr_detect.h"
#include "documents/ocr/ocr_image.h"
#include "documents/ocr/ocr_split.h"
#include "documents/ocr/ocr_strip.h"

namespace pelora::documents {
namespace {

// A w × h picture of one grey level (alpha 255).
RGBAImage filled(int w, int h, uint8_t v) {
  RGBAImage img = RGBAImage::New(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = img.pix[i + 1] = img.pix[i + 2] = v;
    img.pix[i + 3] = 255;
  }
  return img;
}

void paint(RGBAImage& img, Rect r, uint8_t v) {
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = p[1] = p[2] = v;
    }
}

// A probability map of `size` with the rectangles set to 0.9.
std::vector<float> mapWith(DetSize size, std::initializer_list<Rect> regions) {
  std::vector<float> m(static_cast<size_t>(size.w) * size.h, 0.0f);
  for (Rect r : regions)
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) m[static_cast<size_t>(y) * size.w + x] = 0.9f;
  return m;
}

TEST(OCRTables, DetectionInputSize) {
  struct Case {
    int w, h;
    DetSize want;
  };
  const Case cases[] = {
      {100, 50, {1280, 640}},   // small pictures are enlarged
      {50, 100, {640, 1280}},
      {2000, 10, {1280, 32}},   // 6.4 → 6 → 32
      {1000, 333, {1280, 448}},  // 426.24 → 426 → 448
      {700, 700, {1280, 1280}},
  };
  for (const Case& c : cases) EXPECT_EQ(detInputSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(OCRTables, DetectionInputIsNormalisedPerChannel) {
  RGBAImage img = filled(2, 1, 0);
  uint8_t* p = img.At(1, 0);
  p[0] = 255, p[1] = 128, p[2] = 0;
  std::vector<float> in = detNormalize(img, DetSize{32, 32});
  const size_t plane = 32 * 32;
  EXPECT_NEAR(in[0], (0.0f - 0.485f) / 0.229f, 1e-5);           // R of the left half
  EXPECT_NEAR(in[31], (1.0f - 0.485f) / 0.229f, 1e-5);          // R of the right half
  EXPECT_NEAR(in[plane + 31], (128 / 255.0f - 0.456f) / 0.224f, 1e-5);
  EXPECT_NEAR(in[2 * plane + 31], (0.0f - 0.406f) / 0.225f, 1e-5);
}

TEST(OCRTables, ProbabilityMapTakesTheNeighbourhoodMaximum) {
  const DetSize size{10, 10};
  std::vector<float> out(100, 0.1f);
  out[5 * 10 + 5] = 0.9f;
  std::vector<float> p = detProbMap(out, size);
  EXPECT_FLOAT_EQ(p[4 * 10 + 4], 0.9f);
  EXPECT_FLOAT_EQ(p[6 * 10 + 6], 0.9f);
  EXPECT_FLOAT_EQ(p[3 * 10 + 3], 0.1f);  // already probabilities: no logistic
  EXPECT_FLOAT_EQ(p[0], 0.0f);           // the border stays 0
  EXPECT_FLOAT_EQ(p[9 * 10 + 5], 0.0f);
  // Raw scores get the logistic.
  std::vector<float> raw(100, -3.0f);
  p = detProbMap(raw, size);
  EXPECT_NEAR(p[55], 1.0 / (1.0 + std::exp(3.0)), 1e-6);
}

TEST(OCRTables, RegionsBelowSixtyMapPixelsAreDropped) {
  const DetSize size{100, 100};
  // 7 × 8 = 56 is dropped, 6 × 10 = 60 survives (then grown by its unclip distance,
  // 6·10·1.5 / (2·16) = 2.8 → 2 pixels on every side).
  auto boxes = detBoxes(mapWith(size, {{10, 10, 7, 8}, {50, 50, 6, 10}}), size, 100, 100);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{48, 48, 10, 14}));
}

TEST(OCRTables, BoxesScaleToTheImageAndAreClipped) {
  // Every interior pixel passes: one box over the whole picture once grown and clipped.
  const DetSize size = detInputSize(100, 50);
  auto boxes = detBoxes(mapWith(size, {{1, 1, size.w - 2, size.h - 2}}), size, 100, 50);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{0, 0, 100, 50}));
  // A region at the right edge of a map twice the picture's size.
  boxes = detBoxes(mapWith(DetSize{64, 64}, {{40, 20, 24, 8}}), DetSize{64, 64}, 32, 32);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].X + boxes[0].W, 32);
  EXPECT_EQ(boxes[0].Y, 8);  // 20/2 = 10, grown by 12·4·1.5/32 = 2.25 → 2
  EXPECT_EQ(unclipBox(TextBox{1, 1, 40, 10}), (TextBox{0, 0, 47, 17}));  // 40·10·1.5/100 = 6
}

TEST(OCRTables, ReadingOrderFollowsLines) {
  struct Case {
    const char* what;
    std::vector<TextBox> boxes, want;
  };
  const Case cases[] = {
      {"boxes at rows 19 and 20 of one height share a line",
       {{500, 19, 10, 10}, {300, 39, 10, 10}, {10, 20, 10, 10}, {5, 0, 10, 10}},
       {{5, 0, 10, 10}, {10, 20, 10, 10}, {500, 19, 10, 10}, {300, 39, 10, 10}}},
      // Two lines 18 rows apart, the lower one further left: one band of 20 rows held both tops.
      {"a lower line that starts further left comes second",
       {{60, 21, 300, 16}, {20, 39, 330, 16}},
       {{60, 21, 300, 16}, {20, 39, 330, 16}}},
      {"a lower line first in the list",
       {{20, 39, 330, 16}, {60, 21, 300, 16}},
       {{60, 21, 300, 16}, {20, 39, 330, 16}}},
      {"three words of one line, slightly offset",
       {{400, 102, 80, 20}, {10, 100, 80, 22}, {200, 98, 80, 20}},
       {{10, 100, 80, 22}, {200, 98, 80, 20}, {400, 102, 80, 20}}},
      {"a box overlapping by less than half of the lower one starts a new line",
       {{300, 0, 50, 20}, {10, 12, 50, 20}},
       {{300, 0, 50, 20}, {10, 12, 50, 20}}},
  };
  for (const Case& c : cases) {
    std::vector<TextBox> boxes = c.boxes;
    sortBoxes(boxes);
    EXPECT_EQ(boxes, c.want) << c.what;
  }
}

TEST(OCRTables, LineSplitsNeedThreeBackgroundRows) {
  // 2 background rows, a 12-row line, `gap` background rows, a 12-row line, 2 background rows.
  auto twoLines = [](int gap) {
    RGBAImage img = filled(50, 28 + gap, 255);
    paint(img, Rect{0, 2, 20, 12}, 0);  // less than half the width: white stays the background
    paint(img, Rect{0, 14 + gap, 20, 12}, 0);
    return img;
  };
  // The two rows at the bottom stay inside the last line.
  EXPECT_EQ(splitTextLines(twoLines(3)), (std::vector<LineRange>{{2, 14}, {17, 31}}));
  EXPECT_TRUE(splitTextLines(twoLines(2)).empty());
  // A box 15 pixels high is never split.
  RGBAImage low = filled(50, 15, 255);
  paint(low, Rect{0, 0, 50, 5}, 0);
  paint(low, Rect{0, 9, 50, 5}, 0);
  EXPECT_TRUE(splitTextLines(low).empty());
  // A band of 7 ink rows is no line, so a box with one real line gives no range.
  RGBAImage thin = filled(50, 40, 255);
  paint(thin, Rect{0, 2, 50, 7}, 0);
  paint(thin, Rect{0, 20, 50, 12}, 0);
  EXPECT_TRUE(splitTextLines(thin).empty());
  // One ink pixel per 50 columns makes an ink row.
  RGBAImage sparse = filled(100, 40, 255);
  paint(sparse, Rect{0, 2, 2, 12}, 0);
  paint(sparse, Rect{98, 20, 2, 12}, 0);
  EXPECT_EQ(splitTextLines(sparse), (std::vector<LineRange>{{2, 14}, {20, 32}}));
}

TEST(OCRTables, NaturalWidthsAndSegmentCounts) {
  EXPECT_EQ(lineNaturalWidth(40, 20), 96);
  EXPECT_EQ(lineNaturalWidth(1000, 48), 1024);
  EXPECT_EQ(lineNaturalWidth(5, 48), 32);
  // A line of words: 20-pixel words with 10-pixel gaps, on white.
  RGBAImage line = filled(1000, 48, 255);
  for (int x = 0; x + 20 <= 1000; x += 30) paint(line, Rect{x, 10, 20, 28}, 0);
  EXPECT_EQ(splitLineSegments(line, 768).size(), 1u);
  EXPECT_EQ(splitLineSegments(line, 800).size(), 2u);
  EXPECT_EQ(splitLineSegments(line, 1568).size(), 3u);
  // Cuts fall in the middle of the gaps nearest the ideal columns (500 for two segments).
  auto cuts = lineCuts(line, 1024);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0], 504);  // the gap 500..509
}

TEST(OCRTables, NarrowSegmentsAreSkipped) {
  // Gap columns (white) only at the listed columns; the rest carry 20 ink pixels of 48.
  auto withGaps = [](int w, std::initializer_list<int> gaps) {
    RGBAImage img = filled(w, 48, 255);
    for (int x = 0; x < w; ++x) {
      bool gap = false;
      for (int g : gaps) gap = gap || g == x;
      if (!gap) paint(img, Rect{x, 10, 1, 20}, 0);
    }
    return img;
  };
  // Cuts at 4 and 7: the second is 3 columns after the first and is skipped.
  auto segs = splitLineSegments(withGaps(10, {4, 7}), 3 * 768);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].width, 4);
  EXPECT_EQ(segs[1].width, 6);
  // Cuts at 4 and 8 in 11 columns: the last 3 columns are dropped.
  segs = splitLineSegments(withGaps(11, {4, 8}), 3 * 768);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].width, 4);
  EXPECT_EQ(segs[1].width, 4);
}

TEST(OCRTables, JoiningSegments) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  const Case cases[] = {
      {{"abc", "def"}, "abc def"},
      {{"中文", "abc"}, "中文abc"},
      {{"abc", "，"}, "abc，"},
      {{"abc", "", "def"}, "abcdef"},  // an empty text gets no blank on either side
      {{"v2", "3d"}, "v2 3d"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(joinSegments(c.texts), c.want);
  EXPECT_EQ(joinLines({"a", "", "b"}), "a\nb");
}

TEST(OCRTables, AttemptPlans) {
  struct Case {
    int w, h, bg;
    std::vector<Attempt> want;
  };
  const Case cases[] = {
      {100, 20, 230, {{false, 256}}},
      {100, 20, 40, {{false, 256}, {true, 256}}},
      {400, 30, 230, {{false, 640}}},  // read at its natural width, not squeezed to 320
      {400, 30, 127, {{false, 640}, {true, 640}}},
      {3000, 40, 255, {{false, 1280}}},  // natural 3616, at most 1280
      {2, 48, 255, {{false, 32}}},
  };
  for (const Case& c : cases) EXPECT_EQ(planAttempts(c.w, c.h, c.bg), c.want) << c.w << "x" << c.h << " bg " << c.bg;
}

TEST(OCRTables, GreedyCTC) {
  const std::vector<std::string> dict{"a", "b", "c", "d", "e", "f", "g"};  // N = 7
  const int C = 10;                                                     // N + 3
  const int best[] = {0, 5, 5, 0, 5, 8, 7, 9, 9};
  std::vector<float> values(std::size(best) * C, 0.01f);
  for (size_t t = 0; t < std::size(best); ++t) values[t * C + best[t]] = t == 3 ? 0.97f : 0.9f;
  auto [text, d] = ctcDecode(values, static_cast<int>(std::size(best)), C, dict);
  EXPECT_EQ(text, "ee g");  // entry 4, entry 4 again after a blank, the space, entry 6; class 9 is nothing
  EXPECT_EQ(d.nonBlankSteps, 7);
  EXPECT_FLOAT_EQ(d.topProb, 0.97f);
  EXPECT_EQ(d.topStep, 3);
  EXPECT_EQ(d.topClass, 0);
}

TEST(OCRTables, RecognitionOutputShape) {
  EXPECT_EQ(recOutputShape({-1, -1, 6625}, 320, 6623), (std::vector<int64_t>{1, 40, 6625}));
  EXPECT_EQ(recOutputShape({-1, 0, -1}, 640, 6623), (std::vector<int64_t>{1, 80, 6625}));
  EXPECT_EQ(recOutputShape({2, 7, 9}, 320, 6623), (std::vector<int64_t>{2, 7, 9}));
}

TEST(OCRTables, EmptyStripDiagnostics) {
  StripDiagnostics d;
  d.recW = 320, d.seqLen = 40, d.classes = 6625, d.nonBlankSteps = 0, d.topStep = 3;
  d.topProb = 0.95f;
  auto [debug, line] = emptyStripLog(d, 1, 100, 20);
  EXPECT_TRUE(debug);
  EXPECT_EQ(line, "[OCR] rec decode empty (non-text box): strip 100x20 recW=320 seqLen=40 nonBlankSteps=0/40 "
                  "topStep=3 topProb=0.950");
  d.topProb = 0.85f;
  std::tie(debug, line) = emptyStripLog(d, 2, 100, 20);
  EXPECT_FALSE(debug);
  EXPECT_EQ(line, "[OCR] rec decode empty after 2 attempt(s): strip 100x20 recW=320 seqLen=40 classes=6625 "
                  "nonBlankSteps=0/40 topStep=3 topClass=0 topProb=0.850");
  d.topProb = 0.95f, d.topClass = 12;
  EXPECT_FALSE(emptyStripLog(d, 1, 100, 20).first);
}

TEST(OCRTables, ImageMeasures) {
  RGBAImage img = filled(4, 1, 10);
  paint(img, Rect{2, 0, 2, 1}, 5);
  EXPECT_EQ(bgLuma(img), 5);  // equal counts: the lower level
  EXPECT_TRUE(isNearFlat(img, 16));
  paint(img, Rect{0, 0, 1, 1}, 21);
  EXPECT_FALSE(isNearFlat(img, 16));
  uint8_t px[4] = {255, 0, 0, 255};
  EXPECT_EQ(Luma(px), 76);

  RGBAImage sub = copySubRGBA(filled(10, 10, 7), Rect{8, -2, 5, 5});
  EXPECT_EQ(sub.width, 2);
  EXPECT_EQ(sub.height, 3);
  RGBAImage inv = invertRGBA(filled(1, 1, 200));
  EXPECT_EQ(inv.At(0, 0)[0], 55);
  EXPECT_EQ(inv.At(0, 0)[3], 255);

  RGBAImage two = filled(2, 1, 0);
  paint(two, Rect{1, 0, 1, 1}, 255);
  EXPECT_EQ(sampleBilinear(two, 0.5, 0).r, 127);  // truncated, not rounded
  RGBAImage wide = scaleImage(two, 4, 2);
  EXPECT_EQ(wide.At(1, 1)[0], 127);
  EXPECT_EQ(wide.At(3, 0)[0], 255);

  std::vector<float> in = recNormalize(filled(1, 1, 255));
  EXPECT_EQ(in, (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

TEST(OCRTables, DecodedPixelsHaveAlphaApplied) {
  RGBAImage img = filled(2, 1, 200);
  img.At(0, 0)[3] = 0;    // transparent: reads as black
  img.At(1, 0)[3] = 128;  // half
  auto png = EncodePNG(img);
  ASSERT_TRUE(png);
  auto back = DecodePNG(std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->At(0, 0)[0], 0);
  EXPECT_EQ(back->At(1, 0)[0], 100);
}

}  // namespace
}  // namespace pelora::documents
