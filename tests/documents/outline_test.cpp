// Document outlines: PDF first lines with running headers dropped by the threshold, page labels
// skipped; Word heading styles and outline levels; slides in number order with their first text.
#include "documents/extract/outline.h"

#include <gtest/gtest.h>

#include "doc_fixtures/doc_fixtures.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace fx = doc_fixtures;
using pelora::testing::TempDir;

// A success is rendered as "<no error>", so comparing against an expected message fails with
// readable text instead of asking a successful Result for its error.
std::string ErrText(const Result<std::vector<OutlineEntry>>& r) { return r ? "<no error>" : r.error().Text(); }

TEST(OutlineSteps, TitlesStylesAndFirstLines) {
  // Thirty ASCII letters plus thirty Chinese characters make 60 characters but 30 + 90 = 120 bytes
  // in UTF-8. The limit therefore has to count characters; a byte limit of 60 would already cut
  // this string.
  const std::string sixty = std::string(30, 'a') + "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(shortenTitle(sixty), sixty) << "exactly 60 characters stay";
  // The 61st character is dropped and the ellipsis comes on top of the 60 kept, so a shortened
  // title is 61 characters long.
  EXPECT_EQ(shortenTitle(sixty + "x"), sixty + "…");

  // Level 0 means "not a heading". Case, outer spaces and the gap before the digit do not matter,
  // and the Chinese style name counts too. A bare number is no heading, and neither is
  // "Heading10", since 9 is the highest level accepted here.
  for (const auto& [style, level] : std::vector<std::pair<std::string, int>>{
           {"Heading1", 1}, {"heading 2", 2}, {"标题 3", 3}, {" HEADING9 ", 9}, {"12", 0}, {"Heading10", 0}, {"Normal", 0}}) {
    EXPECT_EQ(headingLevelFromStyle(style), level) << style;
  }
  // An arabic number, a number between dashes and a roman numeral are all page labels; the first
  // line that is none of these is returned trimmed.
  EXPECT_EQ(pdfFirstMeaningfulLine("3\n- 4 -\niv\n  Real Title  \nmore"), "Real Title");
  // Labels also come as a Chinese page phrase, as full-width digits and as a line of nothing but
  // dashes and dots.
  EXPECT_EQ(pdfFirstMeaningfulLine("\n 第 12 页 \n１２\n—·—\n概述"), "概述");
  // A page holding only blanks and labels yields no line at all, which differs from yielding an
  // empty title.
  EXPECT_EQ(pdfFirstMeaningfulLine("  \n 7 \n"), std::nullopt);
}

// The callback gets page numbers counted from 1, the same numbering the outline reports in Page.
std::vector<fx::PdfPage> Pages(int n, const std::function<std::vector<std::string>(int)>& lines) {
  std::vector<fx::PdfPage> pages;
  for (int i = 1; i <= n; ++i) pages.push_back({lines(i)});
  return pages;
}

TEST(OutlineTest, PdfRunningHeadersByTheThreshold) {
  TempDir dir;
  const std::string headed = (dir / "headed.pdf").string();
  // All 20 pages open with the same line, so it is dropped everywhere as a running header. The
  // differing "Section N" lines below do not step in as titles, which is why the error counts 0
  // entries.
  ASSERT_TRUE(fx::WritePdf(headed, Pages(20, [](int i) {
                             return std::vector<std::string>{"ACME Annual Report", "Section " + std::to_string(i)};
                           })));
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), headed, ".pdf")),
            "outline: pdf page directory too sparse (0)");

  const std::string seventy = (dir / "seventy.PDF").string();
  ASSERT_TRUE(fx::WritePdf(seventy, Pages(70, [](int i) {
                             // Multiples of 7 up to 70 give exactly 10 pages with this title. That
                             // equals the threshold of 70/7 = 10, so the case pins that a line
                             // must occur more often than the threshold to be dropped.
                             if (i % 7 == 0) return std::vector<std::string>{"Repeated Title", "x"};
                             return std::vector<std::string>{std::to_string(i), "Chapter " + std::to_string(i)};
                           })));
  auto outline = ExtractOutline(Context::Background(), seventy, ".PDF");
  ASSERT_TRUE(outline) << outline.error().Text();
  ASSERT_EQ(outline->size(), 70u) << "10 repeats are not above the threshold of 70/7";
  EXPECT_EQ((*outline)[0].Title, "Chapter 1") << "the page number line is a label";
  // No page was dropped, so index 6 is page 7, the first of the repeats.
  EXPECT_EQ((*outline)[6].Title, "Repeated Title");
  EXPECT_EQ((*outline)[6].Page, 7);
  EXPECT_EQ((*outline)[6].Level, 1);

  const std::string one = (dir / "one.pdf").string();
  // The second page has no lines, so one entry remains, and a single entry is too few for an
  // outline.
  ASSERT_TRUE(fx::WritePdf(one, {{{"Only page"}}, {}}));
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), one, ".pdf")), "outline: pdf page directory too sparse (1)");
  const std::string blank = (dir / "blank.pdf").string();
  // A label and an empty page leave no first line to begin with. This has its own error, unlike
  // the headed file above, where lines were found and then dropped as headers.
  ASSERT_TRUE(fx::WritePdf(blank, {{{"12"}}, {}}));
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), blank, ".pdf")), "outline: no pages extracted");
}

// The text is split over two runs, so a title is right only if the runs of a paragraph are joined:
// "概述" must come out as "概述 more". The props go into the paragraph properties as raw markup.
std::string StyledParagraph(const std::string& props, const std::string& text) {
  return "<w:p><w:pPr>" + props + "</w:pPr><w:r><w:t>" + text + "</w:t></w:r><w:r><w:t> more</w:t></w:r></w:p>";
}

TEST(OutlineTest, WordHeadingsAndOutlineLevels) {
  TempDir dir;
  const std::string path = (dir / "d.docx").string();
  // Four of the six paragraphs are headings. An outline level counts from 0, so value 0 becomes
  // level 1, while value 9 marks body text and is left out like the Normal style.
  const std::string body = StyledParagraph("<w:pStyle w:val=\"Heading1\"/>", "概述") +
                           StyledParagraph("<w:pStyle w:val=\"Heading2\"/>", "Background") +
                           StyledParagraph("<w:pStyle w:val=\"Normal\"/>", "Body text") +
                           StyledParagraph("<w:outlineLvl w:val=\"0\"/>", "Level zero") +
                           StyledParagraph("<w:outlineLvl w:val=\"9\"/>", "Level nine") +
                           StyledParagraph("<w:pStyle w:val=\"标题 3\"/>", "三级");
  ASSERT_TRUE(fx::WriteDocx(path, "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>"));
  auto outline = ExtractOutline(Context::Background(), path, ".docx");
  ASSERT_TRUE(outline) << outline.error().Text();
  std::vector<std::pair<int, std::string>> got;
  for (const auto& e : *outline) {
    EXPECT_EQ(e.Page, 0);
    got.emplace_back(e.Level, e.Title);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {1, "概述 more"}, {2, "Background more"}, {1, "Level zero more"}, {3, "三级 more"}}));

  ASSERT_TRUE(fx::WriteDocx(path, "<w:document xmlns:w=\"w\"><w:body>" +
                                      StyledParagraph("<w:pStyle w:val=\"Heading1\"/>", "Only") + "</w:body></w:document>"));
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), path, ".docx")), "outline: docx headings too sparse (1)");

  // The document breaks off inside an open run, after two complete headings. Two is also the least
  // that makes an outline, so the damage costs nothing here.
  ASSERT_TRUE(fx::WriteDocx(path, "<w:document><w:body>" + StyledParagraph("<w:pStyle w:val=\"Heading1\"/>", "A") +
                                      StyledParagraph("<w:pStyle w:val=\"Heading1\"/>", "B") + "<w:p><w:r>"));
  auto partial = ExtractOutline(Context::Background(), path, ".docx");
  ASSERT_TRUE(partial) << "two headings before the damage are kept";
  EXPECT_EQ(partial->size(), 2u);
  // The same break with no heading before it has nothing to keep, so the parse error comes
  // through. Only its beginning is compared, which leaves the parser's wording open.
  ASSERT_TRUE(fx::WriteDocx(path, "<w:document><w:body><w:p><w:r>"));
  EXPECT_TRUE(ErrText(ExtractOutline(Context::Background(), path, ".docx")).starts_with("outline: parse document.xml: "));
  ASSERT_TRUE(fx::WriteZip(path, {{"content.xml", "<x/>"}}));
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), path, ".docx")), "outline: word/document.xml not found");
}

TEST(OutlineTest, SlidesInNumberOrderWithTheirFirstText) {
  TempDir dir;
  const std::string path = (dir / "deck.pptx").string();
  // The slides are written in the order 10, 1, 3, 2, so the result must be sorted by number.
  // Sorting the names as text would put 10 before 2. The blank first text of slide 10 is passed
  // over for the next one.
  ASSERT_TRUE(fx::WritePptx(path, {{10, fx::SlideXml({"  ", "Slide ten"})},
                                   {1, fx::SlideXml({"开场", "ignored"})},
                                   {3, "<p:sld xmlns:p=\"p\"><p:pic/></p:sld>"},
                                   {2, fx::SlideXml({std::string(70, 'x')})}}));
  auto outline = ExtractOutline(Context::Background(), path, ".pptx");
  ASSERT_TRUE(outline) << outline.error().Text();
  std::vector<std::pair<int, std::string>> got;
  for (const auto& e : *outline) got.emplace_back(e.Page, e.Title);
  // Titles of slides are shortened like other titles, 70 letters to 60 and the ellipsis. Slide 3
  // holds only a picture and still gets an entry, with a placeholder naming its number.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, "开场"},
                                                          {2, std::string(60, 'x') + "…"},
                                                          {3, "第 3 页（无标题文本）"},
                                                          {10, "Slide ten"}}));

  ASSERT_TRUE(fx::WritePptx(path, {{1, fx::SlideXml({"Alone"})}}));
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), path, ".pptx")), "outline: pptx slides too sparse (1)");
  // The extension argument decides, not the file, which is still a valid deck. The message repeats
  // the extension as it was given, upper case included.
  EXPECT_EQ(ErrText(ExtractOutline(Context::Background(), path, ".DOC")), "outline: unsupported ext .DOC");
}

}  // namespace
}  // namespace pelora::documents
