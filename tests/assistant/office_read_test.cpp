// The "office_read" skill and the registry: extraction first, the package scan as fallback, its
// part filter, text patterns, limits and cancellation.
#include "assistant/skills/office_read.h"

#include <fstream>

#include <gtest/gtest.h>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/extract.h"
#include "documents/extract/extract_errors.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::assistant::skills {
namespace {

namespace fx = pelora::doc_fixtures;

// Each test gets a new directory and a new skill, so no archive or state passes from one test to
// the next.
class OfficeReadTest : public ::testing::Test {
 protected:
  std::string zip(const std::string& name, const std::vector<fx::ZipEntry>& entries) {
    const std::string path = (tmp_ / name).string();
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed write is therefore
    // recorded here and the test goes on with the path.
    EXPECT_TRUE(fx::WriteZip(path, entries));
    return path;
  }
  pelora::testing::TempDir tmp_;
  OfficeReadSkill skill_;
};

TEST_F(OfficeReadTest, ExtractorTextComesFirst) {
  const std::string path = (tmp_ / "a.docx").string();
  ASSERT_TRUE(fx::WriteDocx(path, fx::DocxXml({"  第一段  ", "第二段"})));
  auto extracted = documents::ExtractDocumentText(path);
  ASSERT_TRUE(extracted);
  // The blanks and the newline around the path must be trimmed before the file is opened. The
  // result is compared with the extractor's own output, so this test does not fix the extractor's
  // formatting, only that the skill returns it trimmed.
  auto r = skill_.Execute(Context::Background(), "  " + path + "\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::string(text::TrimSpace(*extracted)));
}

TEST_F(OfficeReadTest, DamagedPackageFallsBackToItsTextRuns) {
  // Not well-formed XML: the extractor gives up, the scan still finds the runs. Table and tab
  // elements that share a prefix with a run are no text.
  const std::string body =
      R"(<w:document><w:body><w:p><w:r><w:t>A &amp; B</w:t></w:r><w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:r><w:tab/>)"
      R"(<w:t xml:space="preserve"> 表格里 </w:t></w:r></w:p><w:p><w:r><w:t>&#x4E2D;&#25991; &lt;tag&gt;</w:t><w:t></w:t>)";
  // Both parts are broken off in the middle, and the second has elements that are never closed.
  const std::string path = zip("broken.docx", {{"[Content_Types].xml", "<Types"}, {"word/document.xml", body}});
  auto r = skill_.Execute(Context::Background(), path);
  ASSERT_TRUE(r) << r.error().Text();
  // Each run becomes one trimmed line, and the empty run at the end adds none. Entities are
  // decoded in hexadecimal and decimal form: x4E2D gives 中 and 25991 gives 文. The escaped tag
  // stays in the text as "<tag>", so decoding must come after the markup has been matched.
  EXPECT_EQ(*r, "A & B\n表格里\n中文 <tag>");
}

TEST_F(OfficeReadTest, SpreadsheetsSlidesNotesAndCapitals) {
  struct Case {
    std::vector<fx::ZipEntry> entries;
    std::string text;
  };
  // Shared strings, worksheets, slides and notes count as text, while styles and slide layouts are
  // left out even though they hold matching runs. Part names are compared without regard to case,
  // as "Word/Document.XML" shows.
  const Case cases[] = {
      {{{"xl/sharedStrings.xml", "<sst><si><t>甲</t></si><si><t>乙</t></si></sst>"},
        {"xl/worksheets/sheet1.xml", R"(<worksheet><c t="inlineStr"><is><t>丙</t></is></c><tableParts count="1"/></worksheet>)"},
        {"xl/styles.xml", "<t>不是正文</t>"}},
       "甲\n乙\n丙"},
      {{{"ppt/slides/slide1.xml", "<p:sld><a:tbl/><a:p><a:r><a:t>标题</a:t></a:r></a:p></p:sld>"},
        {"ppt/notesSlides/notesSlide1.xml", "<a:t>备注</a:t>"},
        {"ppt/slideLayouts/slideLayout1.xml", "<a:t>版式</a:t>"}},
       "标题\n备注"},
      {{{"Word/Document.XML", "<w:t>大写</w:t>"}}, "大写"},
      {{{"word/document.xml", "<w:t>正文</w:t><a:t>图形</a:t><t>串</t>"}}, "正文\n图形\n串"},  // pattern order
  };
  int i = 0;
  for (const Case& c : cases) {
    // The scan is called directly, so the extractor cannot answer first. The counter gives each
    // archive its own file name.
    auto r = scanOOXMLText(Context::Background(), zip("p" + std::to_string(i++) + ".bin", c.entries));
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.text);
  }
}

TEST_F(OfficeReadTest, NoTextAndNoArchive) {
  const std::string plain = (tmp_ / "x.bin").string();
  std::ofstream(plain) << "just bytes";
  // A file that is no archive and an archive without any text part end in the same error, so a
  // caller needs to handle only one. The run in styles.xml must not rescue the second file.
  for (const std::string& path : {plain, zip("empty.docx", {{"word/styles.xml", "<w:t>x</w:t>"}})}) {
    auto r = skill_.Execute(Context::Background(), path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), documents::ErrNoExtractableText)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "no extractable text");
  }
  EXPECT_EQ(skill_.Execute(Context::Background(), "  ").error().Text(), "文件路径为空");
  EXPECT_EQ(skill_.Execute(Context::Background(), tmp_.str()).error().Text(), "是目录，不是可读文档");
  // Only the start is compared, since the rest of the message is not fixed by this test.
  EXPECT_TRUE(skill_.Execute(Context::Background(), (tmp_ / "missing.docx").string()).error().Text().starts_with("无法访问文件: "));
}

TEST_F(OfficeReadTest, PartAndTotalLimits) {
  // One part larger than the per-part limit is read up to it; once the total passes its limit the
  // scan stops without taking text from that entry.
  const OfficeScanLimits limits{64, 150};
  // This run is 14 bytes long, so in the first part the second run begins at byte 214, far behind
  // the 64-byte limit, and is lost.
  const std::string head = "<w:t>头</w:t>";
  const std::string path = zip("big.docx", {{"word/document.xml", head + std::string(200, ' ') + "<w:t>尾</w:t>"},
                                            {"word/header1.xml", "<w:t>页眉</w:t>" + std::string(60, ' ')},
                                            {"word/footer1.xml", "<w:t>页脚</w:t>" + std::string(60, ' ')}});
  auto r = scanOOXMLText(Context::Background(), path, limits);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "头\n页眉");  // 64 + 71 bytes read; the footer would pass 150
  // The real limits: a 20 MiB part is cut at 16 MiB, so its late run is never seen.
  const std::string big = zip("huge.docx", {{"word/document.xml", "<w:t>前</w:t>" + std::string(20u << 20, ' ') + "<w:t>后</w:t>"}});
  // No limits are passed here, so the defaults apply.
  EXPECT_EQ(*scanOOXMLText(Context::Background(), big), "前");
}

TEST_F(OfficeReadTest, CancellationBeforeAndBetweenEntries) {
  const std::string path = zip("c.docx", {{"word/document.xml", "<w:t>x</w:t>"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The archive is valid and has text, so the error below can come only from the cancelled
  // context. The skill and the bare scan must each notice it.
  cancel();
  EXPECT_EQ(skill_.Execute(ctx, path).error().Text(), "context canceled");
  EXPECT_EQ(scanOOXMLText(ctx, path).error().Text(), "context canceled");
}

// It takes the name of the built-in skill on purpose, and its fixed answer shows which of the two
// the registry returned.
class NamedSkill final : public Skill {
 public:
  std::string Name() const override { return "office_read"; }
  Result<std::string> Execute(const Context&, std::string_view) override { return std::string("替身"); }
};

TEST(SkillRegistry, DefaultHoldsOfficeReadAndASecondReplacesIt) {
  // The built-in skill is held here because the registry is shared by the whole process. It is put
  // back at the end; otherwise later tests in the same process would get the replacement.
  auto builtin = Default().Get("office_read");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(&Default(), &Default());
  EXPECT_EQ(Default().Get("nothing"), nullptr);
  // Registering null must do no harm: the registrations and lookups after it still work.
  Default().Register(nullptr);
  Default().Register(std::make_shared<NamedSkill>());
  EXPECT_EQ(*Default().Get("office_read")->Execute(Context::Background(), "x"), "替身");
  Default().Register(builtin);
  EXPECT_EQ(Default().Get("office_read"), builtin);
}

}  // namespace
}  // namespace pelora::assistant::skills
