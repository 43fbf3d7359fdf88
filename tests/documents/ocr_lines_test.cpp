// The engine over the real models on pictures drawn here: lines read side by side give the texts
// of reading them one after another, and the lines whose words the engine once ran together or
// split ("timeoutafter30" in WQY Micro Hei's Latin letters, "dist ribute" cut between two narrow
// letters of a monospaced font, "(iii)" read as "(i)") come out whole.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_render.h"
#include "ocr_test_support.h"

namespace pelora::documents::ocrtest {
namespace {

// Draws text onto canvases, saves each as a PNG in the test's own folder and has an OCR engine
// read the file back. Two tests compare or time engines with a chosen number of line workers; the
// others draw one line with the shared engine and look for a phrase in the result. The checks on
// single lines search for a substring rather than compare the full text, so a slip elsewhere in
// the line does not fail them. The renderer must have opened its fonts before a test body runs.
class OCRLines : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test measures or draws with a font
  // that did not open.
  void SetUp() override { ASSERT_TRUE(renderer_.ok()) << "fonts-dejavu-core and fonts-wqy-microhei"; }
  // A failed recognition is recorded without ending the test and comes back as an empty string.
  // Two failing engines would therefore compare equal, so a caller that compares results must also
  // check for emptiness.
  std::string read(OCRService& engine, const Canvas& canvas, const std::string& name) {
    const std::string path = (root_.path() / (name + ".png")).string();
    EXPECT_TRUE(WritePNG(canvas, path));
    auto got = engine.RecognizeImageLocal(path);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::string();
  }
  // What the engine reads of one line of `text` drawn alone.
  std::string line(const char* font, int px, const std::string& text) {
    // Leaves 20 pixels free on either side and sets the baseline at two thirds of the height: at
    // 24 px the canvas is 72 high with the baseline at 48, which leaves room for descenders.
    Canvas c = Canvas::Filled(renderer_.Width(font, px, text) + 40, px * 3, 0xFFFFFF);
    renderer_.Draw(c, font, px, 20, px * 2, text, 0x111111);
    return read(*engine_, c, "line");
  }
  // The engine stays owned by the fixture until the test ends. The returned reference survives
  // later calls, because growing the vector moves the pointers and not the engines.
  OCRService& engine(int line_workers) {
    OCRServiceOptions o;
    o.line_workers = line_workers;
    return *engines_.emplace_back(root_.engine(o));
  }
  // Declared before the engines, so it is destroyed after them: members go in reverse order.
  Root root_;
  std::unique_ptr<OCRService> engine_ = root_.engine();
  std::vector<std::unique_ptr<OCRService>> engines_;
  TextRenderer renderer_;
};

const std::vector<std::string> kEnglish = {
    "The licenses for most software and other practical works are designed to take away your freedom to "
    "share and change the works. By contrast, the General Public License is intended to guarantee your "
    "freedom to share and change all versions of a program.",
    "For example, if you distribute copies of such a program, whether gratis or for a fee, you must pass on "
    "to the recipients the same freedoms that you received.",
};
const std::vector<std::string> kChinese = {
    "版本更新后，系统会在后台重新建立索引，期间搜索结果可能不完整。请保持程序运行，完成后会自动通知你。",
    "如果文件被其他程序占用，预览会暂时失败；关闭占用它的程序后再试一次即可。",
};

TEST_F(OCRLines, LinesReadSideBySideGiveTheTextsOfOneAfterAnother) {
  std::vector<std::pair<std::string, Canvas>> pictures;
  pictures.emplace_back("english_sans", renderer_.Paragraphs("a", kFontSans, 18, 1000, kEnglish).canvas);
  pictures.emplace_back("english_mono", renderer_.Paragraphs("b", kFontMono, 20, 1100, kEnglish).canvas);
  pictures.emplace_back("chinese", renderer_.Paragraphs("c", kFontHei, 20, 800, kChinese).canvas);
  // Several boxes of a few lines each, side by side, as on a screen.
  Canvas screen = Canvas::Filled(1280, 400, 0xF4F4F4);
  screen.FillRect(0, 0, 1280, 40, 0x2B2B2B);
  renderer_.Draw(screen, kFontSans, 16, 20, 26, "File   Edit   View   Search   Help", 0xFFFFFF);
  renderer_.Draw(screen, kFontSans, 14, 40, 100, "Index folders", 0x111111);
  renderer_.Draw(screen, kFontHei, 14, 40, 130, "排除的文件夹：/tmp, /var/cache", 0x111111);
  renderer_.Draw(screen, kFontSans, 14, 700, 100, "Results: 1,024 files in 0.35 s", 0x111111);
  renderer_.Draw(screen, kFontMono, 14, 700, 130, "~/projects/report-2024.docx", 0x111111);
  screen.StrokeRect(690, 300, 200, 40, 0x888888);
  renderer_.Draw(screen, kFontSans, 15, 740, 326, "Apply changes", 0x111111);
  pictures.emplace_back("screen", screen);

  OCRService& serial = engine(1);
  OCRService& parallel = engine(4);
  for (const auto& [name, canvas] : pictures) {
    const std::string one = read(serial, canvas, name);
    // Without this check two empty readings would pass the comparison below.
    EXPECT_FALSE(one.empty()) << name;
    EXPECT_EQ(read(parallel, canvas, name), one) << name;
  }
}

TEST_F(OCRLines, ADeadlineStopsTheLinesInFlight) {
  std::vector<std::string> paragraphs;
  // Six rounds of the two paragraphs make twelve, enough lines to keep four workers busy past the
  // deadline.
  for (int i = 0; i < 6; ++i) paragraphs.insert(paragraphs.end(), kEnglish.begin(), kEnglish.end());
  const Picture pic = renderer_.Paragraphs("long", kFontSans, 18, 1000, paragraphs);
  const std::string path = (root_.path() / "long.png").string();
  ASSERT_TRUE(WritePNG(pic.canvas, path));
  OCRService& parallel = engine(4);
  // Loaded first, so that the deadline falls while the picture's many lines are being read.
  ASSERT_TRUE(parallel.ensureReady());
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(150));
  auto got = parallel.RecognizeImageLocal(ctx, path);
  cancel();
  // The size in the message is evaluated only when the assertion fails, that is, when there is a
  // text to measure.
  ASSERT_FALSE(got) << "read " << got->size() << " bytes before the deadline";
  EXPECT_EQ(got.error().Text(), "context deadline exceeded");
}

TEST_F(OCRLines, LatinWordsOfACJKFontKeepTheirSpaces) {
  struct Case {
    int px;
    const char* text;
    const char* want;
  };
  // The wanted part is the Latin tail alone, so the test judges the spaces between words and not
  // the Chinese before them.
  const Case cases[] = {
      {20, "错误代码 E1024：network timeout after 30 seconds", "network timeout after 30 seconds"},
      {18, "请检查网络设置 and retry after a few minutes", "and retry after a few minutes"},
  };
  for (const Case& c : cases) {
    const std::string got = line(kFontHei, c.px, c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << "\n" << got;
  }
}

TEST_F(OCRLines, AMonospacedLineIsNotCutBetweenNarrowLetters) {
  const std::string got = line(kFontMono, 24, "giving you legal permission to copy, distribute and/or modify it.");
  // The line is checked in two halves that leave out the comma and blank between them; each half
  // must still appear unbroken.
  EXPECT_NE(got.find("distribute and/or modify it."), std::string::npos) << got;
  EXPECT_NE(got.find("giving you legal permission to copy"), std::string::npos) << got;
}

TEST_F(OCRLines, NarrowLettersSideBySideAreEachRead) {
  struct Case {
    const char* font;
    int px;
    const char* text;
    const char* want;
  };
  // The wanted text runs on into the next word, so a dropped "i" fails the match: "(ii)
  // beneficial" does not contain "(iii) beneficial".
  const Case cases[] = {
      {kFontHei, 22, "outstanding shares, or (iii) beneficial ownership of such entity.", "(iii) beneficial"},
      {kFontHei, 22, "(i) the power, direct or indirect, or (ii) ownership", "(ii) ownership"},
  };
  for (const Case& c : cases) {
    const std::string got = line(c.font, c.px, c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << "\n" << got;
  }
}

}  // namespace
}  // namespace pelora::documents::ocrtest
