// Word spaces, cuts at word gaps, contrast stretching and levelling, without the models: pictures
// of dark bars on a light ground stand for letters.
#include <cmath>

#include <gtest/gtest.h>

#include "documents/ocr/ocr_page.h"
#include "documents/ocr/ocr_split.h"
#include "documents/ocr/ocr_strip.h"
#include "documents/ocr/ocr_words.h"

namespace pelora::documents {
namespace {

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

// A 48-row strip whose ink spans rows 8..39 (32 rows, so a sure word gap is at least 8 columns): bars
// of `bar` columns at the given left columns.
RGBAImage bars(int w, const std::vector<int>& lefts, int bar = 6, uint8_t ink = 0, uint8_t ground = 255) {
  RGBAImage img = filled(w, 48, ground);
  for (int x : lefts) paint(img, Rect{x, 8, bar, 32}, ink);
  return img;
}

TEST(OCRWords, GapsWideEnoughForASpace) {
  struct Case {
    const char* what;
    RGBAImage img;
    std::vector<ColumnRun> want;
  };
  const Case cases[] = {
      // Bars at 10, 19 (gap 3), 28 (gap 3), then 50 (gap 16), 59 (gap 3): one word gap 34..49.
      {"letter gaps and one word gap", bars(100, {10, 19, 28, 50, 59}), {{34, 49}}},
      {"a gap of 8 columns is a word gap, 7 is not", bars(100, {10, 24, 37}), {{16, 23}}},
      {"blank margins are no gaps", bars(200, {80, 89}), {}},
      {"a faint ground and faint ink", bars(100, {10, 40}, 6, 150, 190), {{16, 39}}},
      {"no ink", filled(50, 48, 255), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wordGaps(c.img), c.want) << c.what;
}

// The blank columns of an 80-column strip whose ink is 32 rows high: `blank` only.
InkColumns columns(ColumnRun blank) {
  InkColumns c;
  c.blank.assign(80, 0);
  for (int x = blank.first; x <= blank.second; ++x) c.blank[x] = 1;
  c.ink_height = 32;
  return c;
}

TEST(OCRWords, SpacesGoWhereTheStripHasAWordGap) {
  // 10 steps over 80 columns: step t is centred on column 8t + 4.
  auto piece = [](size_t offset, int step) { return CTCPiece{offset, step, step}; };
  struct Case {
    const char* what;
    std::string text;
    std::vector<CTCPiece> pieces;
    ColumnRun blank;
    std::string want;
  };
  const Case cases[] = {
      {"two words", "abcd", {piece(0, 1), piece(1, 2), piece(2, 6), piece(3, 7)}, {30, 45}, "ab cd"},
      {"7 blank columns of 32 rows of ink make a space", "abcd", {piece(0, 1), piece(1, 2), piece(2, 6), piece(3, 7)},
       {30, 36}, "ab cd"},
      {"6 do not", "abcd", {piece(0, 1), piece(1, 2), piece(2, 6), piece(3, 7)}, {30, 35}, "abcd"},
      {"the model's own space is kept, none added", "ab cd",
       {piece(0, 1), piece(1, 2), piece(2, 4), piece(3, 6), piece(4, 7)}, {30, 45}, "ab cd"},
      {"Chinese text gets no blank", "中文", {piece(0, 2), piece(3, 6)}, {30, 45}, "中文"},
      {"a comma before the gap", "a,b", {piece(0, 1), piece(1, 2), piece(2, 7)}, {30, 45}, "a, b"},
      {"closing punctuation after the gap", "ab.", {piece(0, 1), piece(1, 2), piece(2, 7)}, {30, 45}, "ab."},
      {"an opening bracket before the gap", "(b", {piece(0, 2), piece(1, 7)}, {30, 45}, "(b"},
      {"two digits beside a gap under 0.45 of the height", "1234", {piece(0, 1), piece(1, 2), piece(2, 6), piece(3, 7)},
       {30, 43}, "1234"},
      {"two digits beside a wider gap", "1234", {piece(0, 1), piece(1, 2), piece(2, 6), piece(3, 7)}, {30, 44},
       "12 34"},
      {"no gap between the pieces", "abcd", {piece(0, 0), piece(1, 1), piece(2, 2), piece(3, 3)}, {30, 45}, "abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(withWordSpaces(c.text, c.pieces, 10, 80, columns(c.blank)), c.want) << c.what;
  EXPECT_EQ(withWordSpaces("abcd", {piece(0, 1), piece(1, 2), piece(2, 6), piece(3, 7)}, 10, 80, InkColumns{}), "abcd");
}

TEST(OCRWords, TheBarFollowsTheLinesGapsBetweenLetters) {
  // Nine letters `letter_gap` columns apart and one gap of `word_gap` columns, ink 32 rows high.
  auto line = [](int letter_gap, int word_gap) {
    InkColumns c;
    c.ink_height = 32;
    std::vector<CTCPiece> pieces;
    std::string text;
    int x = 0;
    for (int i = 0; i < 10; ++i) {
      pieces.push_back({text.size(), x + 2, x + 2});  // one column per step, inside the letter
      text += static_cast<char>('a' + i);
      const int gap = i == 4 ? word_gap : letter_gap;
      for (int k = 0; k < 6; ++k) c.blank.push_back(0);
      for (int k = 0; k < gap; ++k) c.blank.push_back(1);
      x += 6 + gap;
    }
    const int steps = static_cast<int>(c.blank.size());
    return withWordSpaces(text, pieces, steps, steps, c);
  };
  struct Case {
    int letter_gap, word_gap;
    std::string want;
  };
  const Case cases[] = {
      {3, 8, "abcde fghij"},   // a proportional font: the bar is min(3 · 3, 32 / 4) = 8
      {3, 7, "abcdefghij"},
      {4, 12, "abcde fghij"},  // a median of 4 (0.125 of 32) is monospaced: the bar is 3 · 4
      {4, 11, "abcdefghij"},
      {1, 7, "abcde fghij"},  // the bar is at least a fifth of the height: 6.4
      {1, 6, "abcdefghij"},
  };
  for (const Case& c : cases) EXPECT_EQ(line(c.letter_gap, c.word_gap), c.want) << c.letter_gap << " " << c.word_gap;
}

TEST(OCRWords, DecodingRecordsWhereEachPieceSits) {
  const std::vector<std::string> dict{"a", "b", "中"};  // N = 3, the space is class 4
  const int C = 6;
  const int best[] = {0, 1, 1, 0, 4, 3, 3, 3, 5, 2};
  std::vector<float> values(std::size(best) * C, 0.01f);
  for (size_t t = 0; t < std::size(best); ++t) values[t * C + best[t]] = 0.9f;
  std::vector<CTCPiece> pieces;
  auto [text, d] = ctcDecode(values, static_cast<int>(std::size(best)), C, dict, &pieces);
  EXPECT_EQ(text, "a 中b");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].first_step, 1);
  EXPECT_EQ(pieces[0].last_step, 2);
  EXPECT_EQ(pieces[1].offset, 1u);  // the space
  EXPECT_EQ(pieces[2].offset, 2u);
  EXPECT_EQ(pieces[2].first_step, 5);
  EXPECT_EQ(pieces[2].last_step, 7);
  EXPECT_EQ(pieces[3].offset, 5u);  // after the three bytes of 中; class 5 in between emits nothing
  EXPECT_EQ(pieces[3].first_step, 9);
}

TEST(OCRWords, LongLinesAreCutInWordGaps) {
  // A line of 2000 × 24 told its natural width is 3800: five segments wanted, ideal cuts at 400,
  // 800, 1200, 1600. Words of bars 4 apart; word gaps (≥ 0.3 · 20 ink rows) at 366..393 and
  // 822..849 only, elsewhere letter gaps of 4.
  RGBAImage line = filled(2000, 24, 255);
  for (int x = 2; x < 1998; x += 8)
    if (!(x >= 366 && x < 390) && !(x >= 826 && x < 850)) paint(line, Rect{x, 2, 4, 20}, 0);
  const std::vector<ColumnRun> gaps = wordGaps(line);
  ASSERT_EQ(gaps, (std::vector<ColumnRun>{{366, 393}, {822, 849}}));
  std::vector<int> starts;
  auto segs = splitLineSegments(line, 3800, &gaps, &starts);
  ASSERT_EQ(segs.size(), 5u);
  ASSERT_EQ(starts.size(), 5u);
  EXPECT_EQ(starts[1], (366 + 393) / 2);  // within 2 · 24 of 400
  EXPECT_EQ(starts[2], (822 + 849) / 2);  // of 800
  // Without them the second cut stays within 12 columns of 800, inside a word.
  EXPECT_FALSE(inGap(gaps, lineCuts(line, 3800)[1]));
  EXPECT_FALSE(inGap(gaps, starts[3]));   // no word gap near 1200: cut in a letter gap as before
  EXPECT_TRUE(inGap(gaps, starts[1]));
  // The cut in a word gap gets a blank, the one inside a word none.
  EXPECT_EQ(joinSegmentsAtCuts({"so", "me", "soft", "ware", "x"}, {false, true, true, false, false}), "so me softwarex");
  EXPECT_EQ(joinSegmentsAtCuts({"abc", "", "def"}, {false, true, true}), "abc def");
  EXPECT_EQ(joinSegmentsAtCuts({"中文", "abc"}, {false, true}), "中文abc");
}

// Columns of an InkColumns from a picture of glyphs: `runs` of ink (first, last), the rest blank.
InkColumns inked(int w, const std::vector<ColumnRun>& runs, int height = 32) {
  InkColumns c;
  c.blank.assign(w, 1);
  for (auto [a, b] : runs)
    for (int x = a; x <= b; ++x) c.blank[x] = 0;
  c.ink_height = height;
  return c;
}

TEST(OCRWords, ARunOfOneLetterOverSeveralStrokesIsReadOncePerStroke) {
  // 20 steps over 160 columns: step t covers columns 8t .. 8t + 7.
  struct Case {
    const char* what;
    std::string text;
    std::vector<CTCPiece> pieces;
    std::vector<ColumnRun> ink;
    std::string want;
  };
  const Case cases[] = {
      // "(" at step 3, "i" over steps 5..9 (columns 40..79) above three strokes, ")" at step 11.
      {"three strokes under one i", "(i)", {{0, 3, 3}, {1, 5, 9}, {2, 11, 11}},
       {{26, 29}, {44, 47}, {54, 57}, {64, 67}, {90, 93}}, "(iii)"},
      {"two strokes under one l", "al", {{0, 1, 1}, {1, 4, 7}}, {{6, 13}, {34, 37}, {44, 47}}, "all"},
      {"one stroke under a long run", "(i)", {{0, 3, 3}, {1, 5, 9}, {2, 11, 11}}, {{26, 29}, {56, 59}, {90, 93}},
       "(i)"},
      {"strokes of unlike widths are different letters", "m", {{0, 5, 9}}, {{44, 47}, {54, 65}}, "m"},
      {"a run of two steps is never split", "i", {{0, 5, 6}}, {{40, 42}, {46, 47}}, "i"},
      {"strokes a word gap apart", "i", {{0, 5, 9}}, {{41, 43}, {72, 74}}, "i"},
      {"punctuation is left alone", "-", {{0, 5, 9}}, {{44, 47}, {54, 57}}, "-"},
      {"Chinese is left alone", "中", {{0, 5, 9}}, {{44, 47}, {54, 57}}, "中"},
  };
  for (const Case& c : cases) {
    std::vector<CTCPiece> pieces = c.pieces;
    const std::string got = withRepeatedLetters(c.text, pieces, 20, 160, inked(160, c.ink));
    EXPECT_EQ(got, c.want) << c.what;
    ASSERT_EQ(pieces.size(), c.pieces.size() + (got.size() - c.text.size())) << c.what;
    for (const CTCPiece& p : pieces) EXPECT_LT(p.offset, got.size()) << c.what;
  }
  // The repeated letters share the run's steps, so word spaces after them still find their places.
  std::vector<CTCPiece> pieces{{0, 5, 9}, {1, 15, 15}};
  const InkColumns ink = inked(160, {{44, 47}, {54, 57}, {64, 67}, {120, 123}});
  const std::string got = withRepeatedLetters("ib", pieces, 20, 160, ink);
  EXPECT_EQ(got, "iiib");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].first_step, 5);
  EXPECT_EQ(pieces[2].last_step, 9);
  EXPECT_EQ(pieces[3].offset, 3u);
  EXPECT_EQ(withWordSpaces(got, pieces, 20, 160, ink), "iii b");
}

TEST(OCRWords, APitchThatVariesMarksAProportionalFont) {
  // Twelve glyphs 6 columns wide, letter gaps (< a quarter of 32) as given.
  auto glyphs = [](std::vector<int> gaps) {
    std::vector<ColumnRun> runs;
    int x = 2;
    for (size_t i = 0; i <= gaps.size(); ++i) {
      runs.emplace_back(x, x + 5);
      if (i < gaps.size()) x += 6 + gaps[i];
    }
    return inked(x + 10, runs);
  };
  EXPECT_EQ(monospaced(glyphs({4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4})), true);
  EXPECT_EQ(monospaced(glyphs({4, 5, 4, 4, 5, 4, 4, 4, 5, 4, 4})), true);  // within 0.05 of the pitch
  EXPECT_EQ(monospaced(glyphs({2, 6, 3, 7, 2, 5, 7, 3, 6, 2, 7})), false);
  EXPECT_EQ(monospaced(glyphs({4, 4, 4, 4, 4})), std::nullopt);  // too few to tell
  // A word gap (≥ 8) is no pitch.
  EXPECT_EQ(monospaced(glyphs({4, 4, 4, 4, 20, 4, 4, 4, 4, 4, 4})), true);

  // Letters 6 wide at a varying pitch with a median gap of 5 (over 0.125 of 32, once taken as
  // monospaced, which set the bar at 15): a gap of 9 is a space.
  std::vector<CTCPiece> pieces;
  std::string text;
  InkColumns ink;
  ink.ink_height = 32;
  const int gaps[] = {3, 6, 5, 7, 4, 9, 5, 6, 3, 7, 5};
  for (int i = 0; i < 12; ++i) {
    pieces.push_back({text.size(), static_cast<int>(ink.blank.size()) + 2, static_cast<int>(ink.blank.size()) + 2});
    text += static_cast<char>('a' + i);
    for (int k = 0; k < 6; ++k) ink.blank.push_back(0);
    if (i < 11)
      for (int k = 0; k < gaps[i]; ++k) ink.blank.push_back(1);
  }
  const int steps = static_cast<int>(ink.blank.size());
  EXPECT_EQ(withWordSpaces(text, pieces, steps, steps, ink), "abcdef ghijkl");
}

TEST(OCRWords, AMonospacedLinesNarrowLetterGapIsNoWordGap) {
  // Glyphs 8 wide at a pitch of 12 (letter gaps 4), one pair of narrow letters leaving 9 (over a
  // quarter of 32 rows of ink, under 2.5 times the median gap), and a space leaving 16.
  RGBAImage img = filled(400, 48, 255);
  int x = 10;
  std::vector<int> lefts;
  for (int i = 0; i < 20; ++i) {
    lefts.push_back(x);
    x += 12;
    if (i == 6) x += 5;   // the narrow pair: gap 9
    if (i == 13) x += 12;  // the space: gap 16
  }
  for (int l : lefts) paint(img, Rect{l, 8, 8, 32}, 0);
  const std::vector<ColumnRun> gaps = wordGaps(img);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].second - gaps[0].first + 1, 16);
}

TEST(OCRWords, ALongLineIsCutInAWordGapUpToThreeHeightsAway) {
  // 1000 × 24, natural width 1500: one ideal cut at 500. The only word gap, 550..569, lies 59
  // columns from it: beyond two heights (48), within three (72). The words of a monospaced line run
  // that long between spaces.
  RGBAImage line = filled(1000, 24, 255);
  for (int x = 2; x < 998; x += 8)
    if (!(x >= 550 && x < 566)) paint(line, Rect{x, 2, 4, 20}, 0);
  const std::vector<ColumnRun> gaps = wordGaps(line);
  ASSERT_EQ(gaps, (std::vector<ColumnRun>{{550, 569}}));
  std::vector<int> starts;
  auto segs = splitLineSegments(line, 1500, &gaps, &starts);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], (550 + 569) / 2);
}

TEST(OCRWords, BlanksTheModelReadAtACutAreTheCutsToGive) {
  EXPECT_EQ(joinSegmentsAtCuts({"copy, dist ", "ribute"}, {false, false}), "copy, distribute");
  EXPECT_EQ(joinSegmentsAtCuts({"copy ", " distribute"}, {false, true}), "copy distribute");
  EXPECT_EQ(joinSegmentsAtCuts({" lead", "tail "}, {false, false}), " leadtail ");  // the line's own ends stay
}

TEST(OCRPage, FaintPicturesAreStretched) {
  RGBAImage faint = bars(100, {10, 40}, 6, 90, 122);
  auto s = stretchContrast(faint);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Luma(s->At(12, 20)), 0);
  EXPECT_EQ(Luma(s->At(2, 2)), 255);
  EXPECT_FALSE(stretchContrast(bars(100, {10}, 6, 0, 255)).has_value());    // full range already
  EXPECT_FALSE(stretchContrast(bars(100, {10}, 6, 250, 255)).has_value());  // nothing legible
  EXPECT_FALSE(stretchContrast(bars(100, {10}, 6, 60, 190)).has_value());   // 130 levels apart
  EXPECT_TRUE(stretchContrast(bars(100, {10}, 6, 184, 255)).has_value());   // light grey on white
}

// Lines of bars, each line's bars stepping down by `slope` rows per column.
RGBAImage slantedLines(double slope_deg) {
  RGBAImage img = filled(800, 500, 255);
  const double t = std::tan(slope_deg * 3.14159265358979 / 180.0);
  for (int line = 0; line < 7; ++line)
    for (int x = 20; x < 780; x += 9)
      if ((x / 9) % 7 != 0) paint(img, Rect{x, static_cast<int>(100 + line * 40 + x * t), 6, 14}, 0);
  return img;
}

TEST(OCRPage, SlantedLinesAreLevelled) {
  struct Case {
    double slope, want;
  };
  for (const Case& c : {Case{2.0, 2.0}, Case{-2.0, -2.0}, Case{5.0, 5.0}, Case{0.0, 0.0}, Case{0.2, 0.0}}) {
    const double got = estimateSkew(slantedLines(c.slope));
    EXPECT_NEAR(got, c.want, 0.15) << c.slope;
  }
  // Levelled, the picture's rows of ink line up again.
  RGBAImage level = levelImage(slantedLines(2.0), 2.0);
  EXPECT_NEAR(estimateSkew(level), 0.0, 0.01);
  EXPECT_GT(level.width, 800);
  EXPECT_GT(level.height, 500);
  EXPECT_EQ(Luma(level.At(0, 0)), 255);  // corners filled with the ground
}

}  // namespace
}  // namespace pelora::documents
