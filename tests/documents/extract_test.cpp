// Document text: the dispatch by extension and content, the caps, and the text layouts of the
// package readers. Packages are written by the fixture writers; the edge cases are hand-made XML.
#include "documents/extract/extract.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/zip_package.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace fx = doc_fixtures;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Records a failure without ending the test and returns an empty string, so a caller can compare
// the result without touching the value of a failed one.
std::string Must(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}
// An unexpected success comes back as a marked string holding the text, so the comparison fails
// and shows what was extracted.
std::string ErrText(const Result<std::string>& r) { return r ? "<no error: " + *r + ">" : r.error().Text(); }

// A run of blanks that deflates to almost nothing and inflates past the 64 MiB entry cap.
std::string Bomb() { return std::string(70'000'000, ' '); }

TEST(OfficeTables, ExtensionsMediaEntriesRanksAndCuts) {
  struct ExtCase {
    std::string ext;
    bool want;
  };
  // The extension has to bring its dot and is matched without regard to case; a whole file name
  // such as a.docx does not count as one.
  for (const auto& c : std::vector<ExtCase>{{".PDF", true}, {"pdf", false}, {".txt", false}, {".Docx", true},
                                            {".wps", true}, {".et", true}, {".rtf", true}, {"a.docx", false}}) {
    EXPECT_EQ(IsOfficeDocExt(c.ext), c.want) << c.ext;
  }
  // The folder name must match in full, in either case: "medias" is not a media folder, and
  // embeddings are not media.
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{{"Word/Media/image1.png", true},
                                                                            {"word/embeddings/x.bin", false},
                                                                            {"PICTURES/a.png", true},
                                                                            {"xl/media/a.emf", true},
                                                                            {"ppt/medias/a.png", false}}) {
    EXPECT_EQ(IsOfficeMediaEntry(name), want) << name;
  }
  // The rank is the number that closes the name before its extension, or 0 without one. Being a
  // number, it puts slide3 ahead of sheet12, where comparing digits as text would not.
  for (const auto& [name, want] : std::vector<std::pair<std::string, int64_t>>{
           {"xl/worksheets/sheet12.xml", 12}, {"ppt/slides/slide3.xml", 3}, {"sheet.xml", 0}, {"a\\b7.xml", 7}}) {
    EXPECT_EQ(entryRank(name), want) << name;
  }
  struct CutCase {
    std::string in, want, why;
  };
  // U+FFFD is also what decoders commonly return for bad bytes, so the second case makes sure that
  // a genuine one, spelled out in three valid bytes, is told apart from a decoding error.
  for (const auto& c : std::vector<CutCase>{
           {"ab\xE4\xB8", "ab", "two bytes of a three-byte character"},
           {"ok\xEF\xBF\xBD", "ok\xEF\xBF\xBD", "a real U+FFFD stays"},
           {"中文", "中文", "valid text unchanged"},
           {"a\xFF\xFE", "a", "invalid bytes dropped one at a time"},
           {"", "", "empty"}}) {
    EXPECT_EQ(TrimTrailingPartialRune(c.in), c.want) << c.why;
  }
}

TEST(TextLimiterTest, TakesAWholeCharacterUpToTheCap) {
  TextLimiter near;
  // The cap is 16 MiB, 16,777,216 bytes. This leaves four bytes of room, enough for the longest
  // UTF-8 character, so the limiter must still accept one.
  near.Write(std::string(16'777'212, 'a'));
  near.Write("\xF0\x9F\x98\x80");  // a 4-byte character fits exactly
  EXPECT_EQ(near.size(), 16'777'216u);

  TextLimiter full;
  // One byte more than above leaves room for three, where a four-byte character might not fit. The
  // limiter already counts as full, and from then on even a single byte is turned away.
  full.Write(std::string(16'777'213, 'a'));
  EXPECT_TRUE(full.Full());
  full.Write("b");
  EXPECT_EQ(full.size(), 16'777'213u);

  TextLimiter cut;
  cut.Write(std::string(16'777'211, 'a'));
  cut.Write("中中");  // 6 bytes, 5 of room: one whole character
  EXPECT_EQ(cut.size(), 16'777'214u);
  // Trimming takes nothing off, which shows that the limiter itself stopped between two
  // characters.
  EXPECT_EQ(TrimTrailingPartialRune(cut.str()).size(), cut.size());
}

TEST(DispatchTest, ChoosesTheReaderByExtensionAndContent) {
  TempDir dir;
  const std::string xlsx_sheet = fx::SheetXml({{"<c t=\"inlineStr\"><is><t>单元格</t></is></c>"}});

  const std::string report = (dir / "Report.DOCX").string();
  ASSERT_TRUE(fx::WriteDocx(report, fx::DocxXml({"Quarterly 报告"})));
  EXPECT_EQ(Must(ExtractDocumentText(report)), "\nQuarterly 报告");

  const std::string disguised = (dir / "sheet.docx").string();
  ASSERT_TRUE(fx::WriteXlsx(disguised, "", {{"sheet1.xml", xlsx_sheet}}));
  EXPECT_EQ(Must(ExtractDocumentText(disguised)), "单元格\t\n\n") << "the kind comes from the entries";

  // The dot belongs to the folder, not to the file, so the reported extension must be empty rather
  // than ".b/notes".
  WriteFile(dir / "a.b" / "notes", "plain");
  EXPECT_EQ(ErrText(ExtractDocumentText((dir / "a.b" / "notes").string())), "unsupported doc format: ");
  WriteFile(dir / "x.txt", "plain");
  EXPECT_EQ(ErrText(ExtractDocumentText((dir / "x.txt").string())), "unsupported doc format: .txt");

  const std::string locked = (dir / "x.xlsx").string();
  // The compound-file signature followed by zeros, 512 bytes in all. Under an .xlsx name this
  // container is reported as encrypted, although nothing behind the signature describes any
  // encryption.
  WriteFile(locked, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'));
  auto enc = ExtractDocumentText(locked);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Text(), "document is encrypted: x.xlsx 为 OLE 容器（通常是设置了打开密码）");
  EXPECT_TRUE(Is(enc.error(), errDocumentEncrypted));

  // The message lists just the bytes that exist, three here. The next case has nine and shows the
  // first eight, leaving out the newline.
  WriteFile(dir / "short.docx", "PK\x03");
  EXPECT_EQ(ErrText(ExtractDocumentText((dir / "short.docx").string())), "unknown container magic: 50 4B 03");
  WriteFile(dir / "pdf.odt", "%PDF-1.4\n");
  EXPECT_EQ(ErrText(ExtractDocumentText((dir / "pdf.odt").string())), "unknown container magic: 25 50 44 46 2D 31 2E 34");

  const std::string odd = (dir / "odd.pptx").string();
  ASSERT_TRUE(fx::WriteZip(odd, {{"readme.txt", "hi"}}));
  EXPECT_EQ(ErrText(ExtractDocumentText(odd)), "unrecognized OOXML/ODF package: odd.pptx");

  const std::string wps = (dir / "w.wps").string();
  ASSERT_TRUE(fx::WriteDocx(wps, fx::DocxXml({"WPS 文字"})));
  EXPECT_EQ(Must(ExtractDocumentText(wps)), "\nWPS 文字") << "a WPS file that is a zip package";
}

TEST(DispatchTest, GuardsOfTheEntry) {
  TempDir dir;
  auto missing = ExtractDocumentText((dir / "none.docx").string());
  ASSERT_FALSE(missing);
  // Only a part of the message is compared, because the wording comes from the system's error for
  // a missing path.
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos) << missing.error().Text();

  std::filesystem::create_directories(dir / "folder.docx");
  WriteFile(dir / "empty.pdf", "");
  ASSERT_TRUE(fx::WriteDocx((dir / "blank.docx").string(), fx::DocxXml({"  ", ""})));
  // A folder, an empty file and a package with only blank paragraphs end in the same error kind,
  // so a caller can treat them alike as having no text.
  for (const char* name : {"folder.docx", "empty.pdf", "blank.docx"}) {
    auto r = ExtractDocumentText((dir / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(Is(r.error(), ErrNoExtractableText)) << name << ": " << r.error().Text();
  }
}

TEST(PackageLayoutTest, WordParagraphsTablesAndTextBoxes) {
  TempDir dir;
  const std::string xml =
      "<w:document xmlns:w=\"w\" xmlns:v=\"v\"><w:body>"
      "<w:p><w:r><w:t>中文 English</w:t></w:r><w:r><w:tab/><w:br/><w:t xml:space=\"preserve\"> more</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell1</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>cell2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:pict><v:shape><v:textbox><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p>"
      "</w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>"
      "<w:p/>"
      "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>end &amp; &#x7ED3;束</w:t></w:r></w:p>"
      "</w:body></w:document>";
  const std::string path = (dir / "d.docx").string();
  ASSERT_TRUE(fx::WriteDocx(path, xml));
  // A paragraph's newline comes before its text, which is why the result opens with one and has
  // none at the end. Deleted text and field instructions leave nothing behind, while character
  // references are decoded.
  EXPECT_EQ(Must(ExtractDocumentText(path)), "\n中文 English\t\n more\ncell1\ncell2\n\nboxed\n\n\nend & 结束");

  ASSERT_TRUE(fx::WriteDocx(path, fx::DocxXml({"abc"})));
  EXPECT_EQ(Must(ExtractDocumentText(path)), "\nabc");
  ASSERT_TRUE(fx::WriteDocx(path, fx::DocxXml({""})));
  EXPECT_TRUE(Is(ExtractDocumentText(path).error(), ErrNoExtractableText));

  // A DOCTYPE is skipped: its entities are neither expanded nor fetched.
  ASSERT_TRUE(fx::WriteDocx(path,
                            "<!DOCTYPE d [<!ENTITY big \"x\"><!ENTITY ext SYSTEM \"file:///etc/hostname\">]>"
                            "<w:document><w:body><w:p><w:r><w:t>a&big;&ext;b</w:t></w:r></w:p></w:body></w:document>"));
  // Both references stay as they were written: neither the declared value "x" nor the content of
  // the named file may appear.
  EXPECT_EQ(Must(ExtractDocumentText(path)), "\na&big;&ext;b");

  // A document part that breaks off fails as a whole; the "cut" read before the break is not
  // returned as partial text.
  ASSERT_TRUE(fx::WriteDocx(path, "<w:document><w:body><w:p><w:r><w:t>cut"));
  EXPECT_TRUE(ErrText(ExtractDocumentText(path)).starts_with("parse document.xml: ")) << ErrText(ExtractDocumentText(path));
}

TEST(PackageLayoutTest, SpreadsheetCellsSharedStringsAndSheetOrder) {
  TempDir dir;
  const std::string shared =
      "<sst xmlns=\"s\"><si><t>苹果</t></si><si><t>Apple</t></si><si><t/></si><si><t>Fourth</t></si>"
      "<si><r><t>Ri</t></r><r><t>ch</t></r><r><t>文本</t></r></si></sst>";
  const std::string sheet1 = fx::SheetXml({
      {"<c t=\"s\"><v>0</v></c>", "<c t=\"s\"><v>3</v></c>", "<c t=\"s\"><v>99</v></c>", "<c><v> 42 </v></c>",
       "<c t=\"b\"><v>1</v></c>"},
      {"<c t=\"inlineStr\"><is><t> inline 文字</t></is></c>", "<c t=\"s\"><v>2</v></c>", "<c t=\"s\"><v>4</v></c>"},
  });
  const std::string sheet2 = fx::SheetXml({{"<c t=\"str\"><f>A1</f><v>公式</v></c>"}});
  const std::string sheet10 = fx::SheetXml({{"<c><v>10</v></c>"}});
  const std::string path = (dir / "book.xlsx").string();
  // The sheets are stored as 10, 1, 2 and expected as 1, 2, 10, so neither the order in the
  // package nor the order of the names as text would pass.
  ASSERT_TRUE(fx::WriteXlsx(path, shared, {{"sheet10.xml", sheet10}, {"sheet1.xml", sheet1}, {"sheet2.xml", sheet2}}));
  // Index 99 lies past the shared strings and index 2 is an empty one; both cells vanish along
  // with their tab. The number loses its surrounding blanks while the inline string keeps its own,
  // boolean 1 becomes TRUE, rich text runs are joined, and a formula cell gives its stored value
  // only.
  EXPECT_EQ(Must(ExtractDocumentText(path)),
            "苹果\tFourth\t42\tTRUE\t\n"
            " inline 文字\tRich文本\t\n\n"
            "公式\t\n\n"
            "10\t\n\n");

  ASSERT_TRUE(fx::WriteXlsx(path, "", {}));
  EXPECT_EQ(ErrText(ExtractDocumentText(path)), "no worksheet found in xlsx");
  // The sheet uses no shared strings at all, yet a broken string table still fails the whole
  // workbook.
  ASSERT_TRUE(fx::WriteXlsx(path, "<sst><si><t>x", {{"sheet1.xml", sheet10}}));
  EXPECT_TRUE(ErrText(ExtractDocumentText(path)).starts_with("parse sharedStrings.xml: "));
}

TEST(PackageLayoutTest, SlidesInNumberOrderAndOpenDocument) {
  TempDir dir;
  const std::string deck = (dir / "deck.pptx").string();
  ASSERT_TRUE(fx::WritePptx(deck, {{10, fx::SlideXml({"Ten"})},
                                   {1, fx::SlideXml({"标题一", "Second para"})},
                                   {2, fx::SlideXml({"Two"})}}));
  // Each paragraph ends with a newline and each slide adds another, so a blank line separates the
  // slides.
  EXPECT_EQ(Must(ExtractDocumentText(deck)), "标题一\nSecond para\n\nTwo\n\nTen\n\n");

  const std::string pictures = (dir / "pictures.pptx").string();
  ASSERT_TRUE(fx::WritePptx(pictures, {{1, "<p:sld xmlns:p=\"p\"><p:pic/></p:sld>"}}));
  EXPECT_TRUE(Is(ExtractDocumentText(pictures).error(), ErrNoExtractableText));

  const std::string odt = (dir / "doc.odt").string();
  ASSERT_TRUE(fx::WriteOdf(odt,
                           "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body><office:text>\n"
                           "<text:h>标题</text:h>\n"
                           "<text:p>a<text:s text:c=\"5\"/>b<text:tab/>c<text:line-break/>d</text:p>\n"
                           "<text:p/>\n"
                           "</office:text></office:body></office:document-content>"));
  // The line breaks between the elements are dropped, and a space element gives one blank even
  // with a count of 5. The empty paragraph accounts for the second newline at the end.
  EXPECT_EQ(Must(ExtractDocumentText(odt)), "标题\na b\tc\nd\n\n");
}

TEST(CapsTest, ALargeDocumentEndsOnAWholeCharacterAndLaterSheetsAreNotRead) {
  TempDir dir;
  std::vector<std::vector<std::string>> rows;
  const std::string cell = "<c t=\"inlineStr\"><is><t>" + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "中";
    return s;
  }() + "</t></is></c>";
  // 6000 rows of 1000 three-byte characters come to 18,000,000 bytes, past the cap of 16,777,216,
  // so the first sheet alone fills the text.
  for (int i = 0; i < 6000; ++i) rows.push_back({cell});  // 18 MB of text
  const std::string path = (dir / "big.xlsx").string();
  ASSERT_TRUE(fx::WriteXlsx(path, "", {{"sheet1.xml", fx::SheetXml(rows)}, {"sheet2.xml", "<broken"}}));
  const std::string text = Must(ExtractDocumentText(path));
  EXPECT_LE(text.size(), kMaxDocumentText);
  // The lower bound makes sure that the text ended because it was full, with one three-byte
  // character of slack, and not because reading stopped early.
  EXPECT_GE(text.size(), kTextFullAt - 3);
  // A cut inside one of the three-byte characters would leave invalid UTF-8 at the end.
  EXPECT_TRUE(text::IsValidUtf8(text));
}

TEST(CapsTest, EntryCapsOnDeclaredAndInflatedSizes) {
  TempDir dir;
  const std::string bomb_doc = "<w:document><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>" + Bomb() + "</w:body></w:document>";
  const std::string docx = (dir / "bomb.docx").string();
  // The third value is the size the entry declares. At 1024 it hides the 70,000,000 blanks, so the
  // 64 MiB cap has to take effect while the entry is being inflated.
  ASSERT_TRUE(fx::WriteZip(docx, {{"word/document.xml", bomb_doc, 1024}}));
  auto r = ExtractDocumentText(docx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parse document.xml: zip entry exceeds size cap: entry decompressed content exceeds 64 MB");
  EXPECT_TRUE(Is(r.error(), errZipEntryTooLarge));

  // A sheet declared too large is left out; one that only inflates past the cap keeps what it gave.
  std::string swelling = fx::SheetXml({{"<c><v>early</v></c>"}});
  // The blanks go in behind the row with "early", so that cell has already been read when the cap
  // is reached.
  swelling.insert(swelling.find("</sheetData>"), Bomb());
  const std::string xlsx = (dir / "bomb.xlsx").string();
  ASSERT_TRUE(fx::WriteZip(xlsx, {{"xl/workbook.xml", "<workbook/>"},
                                  {"xl/worksheets/sheet1.xml", fx::SheetXml({{"<c><v>huge</v></c>"}}), 70'000'000},
                                  {"xl/worksheets/sheet2.xml", swelling, 1 << 20},
                                  {"xl/worksheets/sheet3.xml", fx::SheetXml({{"<c><v>last</v></c>"}})}}));
  // The first sheet leaves no trace, though its real content is small: the declared size decides.
  // The second keeps its row but lacks the blank line that closes a finished sheet, as the third
  // one has.
  EXPECT_EQ(Must(ExtractDocumentText(xlsx)), "early\t\nlast\t\n\n");

  // A slide declared too large is an empty line; one that inflates past the cap fails the deck.
  const std::string deck = (dir / "bomb.pptx").string();
  ASSERT_TRUE(fx::WriteZip(deck, {{"ppt/slides/slide1.xml", fx::SlideXml({"huge"}), 70'000'000},
                                  {"ppt/slides/slide2.xml", fx::SlideXml({"B"})}}));
  EXPECT_EQ(Must(ExtractDocumentText(deck)), "\nB\n\n");
  std::string swelling_slide = fx::SlideXml({"A"});
  swelling_slide.insert(swelling_slide.find("</p:txBody>"), Bomb());
  ASSERT_TRUE(fx::WriteZip(deck, {{"ppt/slides/slide1.xml", swelling_slide, 1 << 20},
                                  {"ppt/slides/slide2.xml", fx::SlideXml({"B"})}}));
  // Unlike a sheet, a slide that swells past the cap yields no partial result: "A" is lost, and so
  // is the sound second slide.
  auto failed = ExtractDocumentText(deck);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("parse ppt/slides/slide1.xml: zip entry exceeds size cap"));
  // The error kind must still be found beneath the "parse ..." prefix put in front of the message.
  EXPECT_TRUE(Is(failed.error(), errZipEntryTooLarge));
}

TEST(CapsTest, EntryNamesAreOnlyReadNeverWritten) {
  TempDir dir;
  // The package sits two folders down so that names climbing upward would still land inside the
  // temporary directory: from a/b, "../../x" ends at its top, where the walk below would find it.
  std::filesystem::create_directories(dir / "a" / "b");
  const std::string path = (dir / "a" / "b" / "evil.xlsx").string();
  ASSERT_TRUE(fx::WriteZip(path, {{"xl/workbook.xml", "<workbook/>"},
                                  {"xl/worksheets/../../../x.xml", fx::SheetXml({{"<c><v>dotdot</v></c>"}})},
                                  {"../../x", "not xml at all"}}));
  // The entry with ".." in its name is still read as a worksheet, since the name serves only to
  // pick and order entries.
  EXPECT_EQ(Must(ExtractDocumentText(path)), "dotdot\t\n\n");
  size_t files = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir.path()); it != std::filesystem::end(it); ++it) {
    files += it->is_regular_file();
  }
  EXPECT_EQ(files, 1u) << "only the package itself";
  // The walk covers the temporary directory only, so this also looks for a file dropped into the
  // working directory.
  EXPECT_FALSE(std::filesystem::exists("x.xml"));
}

}  // namespace
}  // namespace pelora::documents
