// The text of zip packages as their readers see it: breaks and tabs inside a paragraph, one branch
// of alternative markup, line breaks in slides, paragraphs around frames, repeated spreadsheet cells,
// numbers through their formats, and entries whose bytes do not match their headers. Each package is
// small and hand-made, written by the fixture writers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/cell_format.h"
#include "documents/extract/extract.h"
#include "runtime/text.h"
#include "support/temp_dir.h"
#include "support/xml_tree_memory.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/text_limiter.h"

namespace pelora::documents {
namespace {

namespace fx = doc_fixtures;
using pelora::testing::TempDir;

// Words separated by white space, in order.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no white space after it to push it, so it is added here.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A failed extraction is recorded as a test failure and then read as empty text, so a loop over
// cases goes on to the next one and the word comparison also reports which case it was.
std::string Text(const std::string& path) {
  auto r = ExtractDocumentText(path);
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().Text());
  return r ? *r : "";
}

// The namespace declarations for the w and mc prefixes. Docx puts them on the root element, so the
// bodies of the cases can use both prefixes freely.
const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                 "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";

std::string Docx(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kW + "><w:body>" + body +
         "</w:body></w:document>";
}

TEST(PackageText, WordBreaksTabsAndOneBranchOfAlternativeMarkup) {
  TempDir dir;
  struct Case {
    std::string why, body;
    std::vector<std::string> words;
  };
  // The comparison is by words, so it pins that a break separates text but not which white space
  // character stands for it. "oneword" works the other way round: the tab stop sits in the
  // paragraph properties, and reading it as a tab would split the two runs. Reading both branches
  // of the text box would give "boxed" twice.
  const std::vector<Case> cases = {
      {"line break, tab and carriage return inside one paragraph",
       "<w:p><w:r><w:t>alpha</w:t><w:br/><w:t>beta</w:t><w:tab/><w:t>gamma</w:t><w:cr/><w:t>delta</w:t></w:r></w:p>",
       {"alpha", "beta", "gamma", "delta"}},
      {"a page break between runs",
       "<w:p><w:r><w:t>Address Line 1</w:t></w:r><w:r><w:br w:type=\"page\"/></w:r><w:r><w:t>Address Line 2</w:t>"
       "</w:r></w:p>",
       {"Address", "Line", "1", "Address", "Line", "2"}},
      {"tab stops of the paragraph are no tabs",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>one</w:t></w:r>"
       "<w:r><w:t>word</w:t></w:r></w:p>",
       {"oneword"}},
      {"a text box given as DrawingML and again as VML is read once",
       "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><w:txbxContent><w:p><w:r>"
       "<w:t>boxed</w:t></w:r></w:p></w:txbxContent></w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent>"
       "<w:p><w:r><w:t>boxed</w:t></w:r></w:p></w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r>"
       "<w:r><w:t>after</w:t></w:r></w:p>",
       {"boxed", "after"}},
      {"a fallback without a choice is read",
       "<w:p><mc:AlternateContent><mc:Fallback><w:r><w:t>only</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p>",
       {"only"}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so only one package exists at a time.
    const std::string path = (dir / "case.docx").string();
    ASSERT_TRUE(fx::WriteDocx(path, Docx(c.body)));
    EXPECT_EQ(Words(Text(path)), c.words) << c.why;
  }
}

// With the break ignored the two runs would join, and "under" and "a" would read as "undera".
TEST(PackageText, SlideLineBreaksSeparateWords) {
  TempDir dir;
  const std::string slide =
      "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
      "<a:p><a:r><a:t>licensed under</a:t></a:r><a:br/><a:r><a:t>a Creative Commons</a:t></a:r></a:p>"
      "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  const std::string path = (dir / "deck.pptx").string();
  ASSERT_TRUE(fx::WritePptx(path, {{1, slide}}));
  EXPECT_EQ(Words(Text(path)), (std::vector<std::string>{"licensed", "under", "a", "Creative", "Commons"}));
}

// The head leaves office:body and the document element open. Whoever uses it appends the content
// and then both closing tags.
const char* kOdfHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\"><office:body>";

TEST(PackageText, OpenDocumentFramesRepeatsAndHiddenParts) {
  TempDir dir;
  struct Case {
    std::string why, body;
    std::vector<std::string> words;
  };
  // In the sheet, 3 repeated cells in 2 repeated rows give six times "x". The empty row stands for
  // 1048576 x 16384 cells, more than 17 billion, so expanding it could not finish in useful time
  // or memory. The title "Logo" of the frame is missing from the expected words because it is no
  // body text.
  const std::vector<Case> cases = {
      {"the rest of a paragraph after an inline frame stays",
       "<office:text><text:p>Sender <draw:frame><svg:title>Logo</svg:title><draw:text-box><text:p>boxed</text:p>"
       "</draw:text-box></draw:frame> Street 1</text:p><text:p>City</text:p></office:text>",
       {"Sender", "boxed", "Street", "1", "City"}},
      {"repeated cells and rows that hold text repeat; empty repeats are never expanded",
       "<office:spreadsheet><table:table><table:table-row table:number-rows-repeated=\"2\">"
       "<table:table-cell table:number-columns-repeated=\"3\"><text:p>x</text:p></table:table-cell>"
       "<table:table-cell table:number-columns-repeated=\"16384\"/></table:table-row>"
       "<table:table-row table:number-rows-repeated=\"1048576\"><table:table-cell "
       "table:number-columns-repeated=\"16384\"/></table:table-row>"
       "<table:table-row><table:table-cell><text:p>end</text:p></table:table-cell></table:table-row>"
       "</table:table></office:spreadsheet>",
       {"x", "x", "x", "x", "x", "x", "end"}},
      {"comments and tracked deletions are not text",
       "<office:text><text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p></text:deletion>"
       "</text:changed-region></text:tracked-changes><text:p>kept<office:annotation><text:p>remark</text:p>"
       "</office:annotation> too</text:p></office:text>",
       {"kept", "too"}},
  };
  for (const auto& c : cases) {
    // The spreadsheet body is stored under .odt as well, so reading its cells must not depend on
    // the file having a spreadsheet's extension.
    const std::string path = (dir / "case.odt").string();
    ASSERT_TRUE(fx::WriteOdf(path, std::string(kOdfHead) + c.body + "</office:body></office:document-content>"));
    EXPECT_EQ(Words(Text(path)), c.words) << c.why;
  }
}

TEST(PackageText, SheetCellsReadAsTheSheetShowsThem) {
  TempDir dir;
  // A cell's s attribute is a position in cellXfs counted from 0, not a format number. So s=1
  // leads to built-in format 14, s=2 to the custom date 164, s=3 to the money format 165, s=4 to
  // the built-in percent format 10 and s=5 to the built-in time format 20.
  const std::string styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts count=\"2\">"
      "<numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/><numFmt numFmtId=\"165\" "
      "formatCode=\"&quot;$&quot;#,##0.00\"/></numFmts><cellXfs count=\"6\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/>"
      "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"10\"/><xf numFmtId=\"20\"/></cellXfs></styleSheet>";
  // The same serial 42379 stands in A1 and B1 and must come out as two different dates, which
  // shows that the style of each cell is applied. C1 and D1 are booleans by type, A2 loses the
  // noise of its binary fraction, and the error in A3 is kept as written.
  const std::string sheet = fx::SheetXml({{"<c r=\"A1\" s=\"1\"><v>42379</v></c>", "<c r=\"B1\" s=\"2\"><v>42379</v></c>",
                                           "<c r=\"C1\" t=\"b\"><v>1</v></c>", "<c r=\"D1\" t=\"b\"><v>0</v></c>"},
                                          {"<c r=\"A2\"><v>4.4000000000000004</v></c>",
                                           "<c r=\"B2\" s=\"3\"><v>1234.5</v></c>", "<c r=\"C2\" s=\"4\"><v>0.125</v></c>",
                                           "<c r=\"D2\" s=\"5\"><v>0.5</v></c>"},
                                          {"<c r=\"A3\" t=\"e\"><v>#DIV/0!</v></c>", "<c r=\"B3\"><v>12</v></c>"}});
  const std::string path = (dir / "book.xlsx").string();
  // The package is put together by hand because the styles part has to be in it; without that part
  // the serials would have no format to make them dates.
  ASSERT_TRUE(fx::WriteZip(path, {{"[Content_Types].xml", "<Types/>"},
                                  {"xl/workbook.xml", "<workbook><sheets/></workbook>"},
                                  {"xl/styles.xml", styles},
                                  {"xl/worksheets/sheet1.xml", sheet}}));
  EXPECT_EQ(Words(Text(path)), (std::vector<std::string>{"1/10/2016", "2016-01-10", "TRUE", "FALSE", "4.4",
                                                         "$1,234.50", "12.50%", "12:00", "#DIV/0!", "12"}));
}

TEST(CellFormat, FormatCodesAsASheetShowsThem) {
  struct Case {
    double v;
    std::string code, want;
  };
  // A serial counts days, and its fraction is the time: .75 of a day is 6:00 PM, and under [h] 1.5
  // days are 36 hours, not wrapped at 24. Serial 60 is February 29, 1900, a day that never existed
  // but which spreadsheets count, so 61 is March 1, and serial 0 shows day 00. With two sections
  // the second formats negative numbers by itself, so -1234.5 gets parentheses and no minus sign;
  // with one section the sign stays. The letter m is a month beside d or y and minutes after h.
  for (const auto& c : std::vector<Case>{
           {0.1 + 0.2, "", "0.3"},
           {123456789.123456, "General", "123456789.123456"},  // fifteen significant digits
           {0.000123456789012345, "", "0.000123456789012345"},
           {1e20, "General", "1E+20"},
           {1234567.891, "#,##0.00", "1,234,567.89"},
           {-1234.5, "#,##0.00;(#,##0.00)", "(1,234.50)"},
           {-3, "0", "-3"},
           {0.5, "0%", "50%"},
           {12345.678, "0.00E+00", "1.23E+04"},
           {60, "yyyy-mm-dd", "1900-02-29"},
           {61, "yyyy-mm-dd", "1900-03-01"},
           {45000.75, "dddd, mmmm d, yyyy h:mm AM/PM", "Wednesday, March 15, 2023 6:00 PM"},
           {1.5, "[h]:mm:ss", "36:00:00"},
           {44927, "yyyy\"年\"m\"月\"d\"日\"", "2023年1月1日"},
           {0, "mm/dd/yy", "01/00/00"},
           {1, "d-mmm-yy", "1-Jan-00"},
           {5, "[$€-407] #,##0", "€ 5"},
       }) {
    EXPECT_EQ(formatCellNumber(c.v, c.code), c.want) << c.v << " " << c.code;
  }
  // The last argument selects the 1904 date system, in which day 0 is a real date, January 1,
  // 1904.
  EXPECT_EQ(formatCellNumber(0, "yyyy-mm-dd", true), "1904-01-01");
}

TEST(PackageText, AnEntryWhoseHeadersLieFailsInsteadOfReadingAsText) {
  TempDir dir;
  // The declared size is what the header claims; the entry itself holds the whole xml.
  struct Case {
    std::string why;
    int64_t declared;
  };
  // The filler is 16 << 20 = 16,777,216 bytes, so the real size is a little over 16 MiB. A short
  // readable text stands in front of it, which a reader that stopped early might pass off as the
  // content.
  const std::string xml = Docx("<w:p><w:r><w:t>ok</w:t><w:t>" + std::string(16 << 20, 'A') + "</w:t></w:r></w:p>");
  const auto real = static_cast<int64_t>(xml.size());
  // One lie in each direction: 2 bytes declared for some 16 MiB, and 1000 bytes more than there
  // are. Both must end in the same error, not in a shortened text.
  for (const auto& c : std::vector<Case>{{"declares fewer bytes than it holds", 2},
                                         {"declares more bytes than it holds", real + 1000}}) {
    const std::string path = (dir / "lie.docx").string();
    ASSERT_TRUE(fx::WriteZip(path, {{"word/document.xml", xml, c.declared}}));
    auto r = ExtractDocumentText(path);
    // If the read does succeed, only the first 20 bytes are printed, since the text could be 16
    // MiB long.
    ASSERT_FALSE(r.has_value()) << c.why << ": read " << r->size() << " bytes: " << r->substr(0, 20);
    EXPECT_TRUE(Is(r.error(), errZipEntryCorrupt)) << c.why << ": " << r.error().Text();
  }
}

// A workbook of several large sheets is read as each sheet inflates: the trees of one extraction stay
// a small multiple of a segment, never a multiple of a sheet.
TEST(PackageText, SheetsAreReadAsTheyInflateWithinBoundedTrees) {
  TempDir dir;
  std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet><sheetData>";
  // A row takes 64 bytes of XML and gives 13 bytes of text. Filling a sheet to 24 MiB therefore
  // takes about 393,000 rows, which come to roughly 5 MB of text.
  const std::string row = "<row><c><v>1</v></c><c t=\"b\"><v>0</v></c><c><v>2.5</v></c></row>";
  while (sheet.size() < (24u << 20)) sheet += row;
  sheet += "</sheetData></worksheet>";
  std::vector<fx::ZipEntry> entries = {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}};
  // Three sheets of 24 MiB make 72 MiB of XML in all, more than the 64 MiB allowed below for the
  // trees at their peak.
  for (int i = 1; i <= 3; ++i) entries.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet});
  const std::string path = (dir / "wide.xlsx").string();
  ASSERT_TRUE(fx::WriteZip(path, entries));
  // The counter is set up before the extraction, so that the peak it reports covers the whole run.
  pelora::testing::XmlTreeMemory trees;
  auto r = ExtractDocumentText(path);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Each cell is followed by a tab, the last one included, and each row by a line break. Two rows
  // are compared to show that the layout repeats.
  EXPECT_TRUE(r->starts_with("1\tFALSE\t2.5\t\n1\tFALSE\t2.5\t\n")) << r->substr(0, 40);
  EXPECT_LE(r->size(), kMaxDocumentText);
  EXPECT_LT(trees.PeakBytes(), int64_t{64} << 20);
}

}  // namespace
}  // namespace pelora::documents
