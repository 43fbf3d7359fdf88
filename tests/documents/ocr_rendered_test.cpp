// The engine over the real models on pictures drawn here, one per kind of picture the engine once
// read badly: English paragraphs (their word spaces were lost), a paragraph turned by 2° (read as
// one letter), 9-point text, faint text, and two short lines whose tops share one band of 20 rows
// (read in swapped order). Each is scored by the words it gets right.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_render.h"
#include "ocr_test_support.h"

namespace pelora::documents::ocrtest {
namespace {

// The words (runs of ASCII letters and digits) of `s`, with their counts.
std::map<std::string, int> wordsOf(const std::string& s) {
  std::map<std::string, int> out;
  std::string w;
  for (char c : s + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      w += c;
    } else if (!w.empty()) {
      ++out[w];
      w.clear();
    }
  }
  return out;
}

// The share of the words of `want` that `got` holds, counted with repeats.
double wordRecall(const std::string& want, const std::string& got) {
  auto a = wordsOf(want), b = wordsOf(got);
  int all = 0, hit = 0;
  for (const auto& [w, n] : a) {
    all += n;
    hit += std::min(n, b[w]);
  }
  return all == 0 ? 1.0 : static_cast<double>(hit) / all;
}

const std::vector<std::string> kParagraphs = {
    "The licenses for most software and other practical works are designed to take away your freedom to "
    "share and change the works. By contrast, the General Public License is intended to guarantee your "
    "freedom to share and change all versions of a program.",
    "When we speak of free software, we are referring to freedom, not price. You can change the software or "
    "use pieces of it in new free programs, and you know you can do these things.",
};

class OCRRendered : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(renderer_.ok()) << "fonts-dejavu-core and fonts-wqy-microhei"; }
  // What the engine reads of `pic`.
  std::string read(const Picture& pic, const Canvas* canvas = nullptr) {
    const std::string path = (root_.path() / (pic.name + ".png")).string();
    EXPECT_TRUE(WritePNG(canvas ? *canvas : pic.canvas, path));
    auto got = engine_->RecognizeImageLocal(path);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::string();
  }
  Root root_;
  std::unique_ptr<OCRService> engine_ = root_.engine();
  TextRenderer renderer_;
};

TEST_F(OCRRendered, EnglishKeepsItsWordSpaces) {
  struct Case {
    const char* font;
    int px;
  };
  for (const Case& c : {Case{kFontSans, 18}, Case{kFontSerif, 20}, Case{kFontMono, 20}, Case{kFontCondensed, 16}}) {
    Picture pic = renderer_.Paragraphs("english", c.font, c.px, 1000, kParagraphs);
    const std::string got = read(pic);
    EXPECT_GE(wordRecall(pic.text, got), 0.97) << c.font << " " << c.px << "\n" << got;
  }
}

TEST_F(OCRRendered, TwoDegreesOfSlantAreLevelled) {
  for (double deg : {2.0, -2.0}) {
    Picture pic = renderer_.Paragraphs("slanted", kFontSans, 20, 1000, kParagraphs);
    const Canvas turned = Rotated(pic.canvas, deg, 0xFFFFFF);
    const std::string got = read(pic, &turned);
    EXPECT_GE(wordRecall(pic.text, got), 0.95) << deg << "\n" << got;
    EXPECT_NE(root_.log().find("[OCR] Picture turned by"), std::string::npos);
  }
}

TEST_F(OCRRendered, NinePointText) {
  Picture pic = renderer_.Paragraphs("small", kFontSans, 12, 800, kParagraphs, 0x111111, 0xFFFFFF, 1.3);
  const std::string got = read(pic);
  EXPECT_GE(wordRecall(pic.text, got), 0.95) << got;
}

TEST_F(OCRRendered, FaintText) {
  struct Case {
    uint32_t fg, bg;
  };
  for (const Case& c : {Case{0xB8B8B8, 0xFFFFFF}, Case{0x5A5A5A, 0x7A7A7A}}) {
    Picture pic = renderer_.Paragraphs("faint", kFontSans, 18, 1000, kParagraphs, c.fg, c.bg);
    const std::string got = read(pic);
    EXPECT_GE(wordRecall(pic.text, got), 0.95) << std::hex << c.fg << " on " << c.bg << "\n" << got;
  }
}

TEST_F(OCRRendered, CloseLinesKeepTheirOrder) {
  Picture pic;
  pic.name = "close_lines";
  pic.canvas = Canvas::Filled(640, 90, 0xFFFFFF);
  renderer_.Draw(pic.canvas, kFontSans, 13, 60, 34, "Second reading of the minutes", 0x111111);
  renderer_.Draw(pic.canvas, kFontSans, 13, 20, 52, "followed by a vote of the members", 0x111111);
  const std::string got = read(pic);
  EXPECT_EQ(got, "Second reading of the minutes\nfollowed by a vote of the members");
}

}  // namespace
}  // namespace pelora::documents::ocrtest
