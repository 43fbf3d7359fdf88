// Pictures inside documents for an OCR function: the JPEGs of scanned PDFs, their preparation as
// temporary PNG files, and the budgets of one document, with a fake OCR function and a manual clock.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/extract.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/ocr_images.h"
#include "documents/extract/zip_package.h"
#include "ocr_test_support.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace fs = std::filesystem;
using ocrtest::countOf;

// A w × h JPEG whose pixels depend on `seed`, so that pictures of one size differ.
std::string jpeg(int w, int h, int seed = 0) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  // The seed shifts the whole pattern: seed 1 adds 31 to each value modulo 251. Equal arguments
  // give identical bytes, which the test of repeated logos needs.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7 + seed * 31) % 251);
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, w, h, 3, px.data(), 80);
  return out;
}

// A file that looks like a PDF around the given JPEG streams.
std::string pdfWith(const std::vector<std::string>& jpegs) {
  // There is no cross-reference table or page tree, so such a file suits only code that looks for
  // the JPEG streams in the raw bytes. scannedPdf below builds a file with real structure.
  std::string pdf = "%PDF-1.4\n";
  int n = 1;
  for (const auto& j : jpegs)
    pdf += fmt::format("{} 0 obj <</Type/XObject/Subtype/Image/Filter/DCTDecode/Length {}>>\nstream\n", n++, j.size()) +
           j + "\nendstream\nendobj\n";
  return pdf + "%%EOF\n";
}

// Temporary pictures go to a folder of the test's own.
class EmbeddedImages : public ::testing::Test {
 protected:
  // Sends temporary files to tmp_, where leftovers() can count them without seeing those of other
  // programs.
  void SetUp() override { ::setenv("TMPDIR", tmp_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  // Counts the pictures still lying in the temporary folder, recognised by their name prefix. Zero
  // after a call means that it removed its files, also when the OCR function failed.
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      n += e.path().filename().string().starts_with("tolvane-ocr-");
    return n;
  }
  // Each call writes the same scan.pdf, so a second call in a test replaces the first document.
  std::string writePdf(const std::string& body) {
    const fs::path p = files_ / "scan.pdf";
    testing::WriteFile(p, body);
    return p.string();
  }
  testing::TempDir tmp_;
  // Documents live apart from tmp_, so that they never mix with the temporary pictures.
  testing::TempDir files_;
};

// jpegExtent gives the number of bytes from the start marker through the end marker, or 0 when the
// data is no complete JPEG. Whatever follows the end marker is not counted.
TEST(JpegExtent, Table) {
  const std::string real = jpeg(8, 8);
  struct Case {
    std::string name, data;
    size_t want;
  };
  const std::string soi("\xFF\xD8", 2);
  // A segment's length includes its own two bytes: 00 04 covers itself and AA BB, so that case has
  // 2 + 2 + 4 + 2 = 10 bytes. Inside a scan, FF 00 and the restart marker FF D3 are data and do
  // not end it. A length of 1 could not even hold the length field, and 00 40 asks for 64 bytes
  // where only 3 are left.
  const Case cases[] = {
      {"encoder output", real, real.size()},
      {"followed by other bytes", real + "trailing", real.size()},
      {"bare start and end", soi + "\xFF\xD9", 4},
      {"fill bytes and restart marker", soi + "\xFF\xFF\xD0\xFF\xD9", 7},
      {"segment", soi + std::string("\xFF\xE0\x00\x04\xAA\xBB\xFF\xD9", 8), 10},
      {"scan with stuffed and restart bytes",
       soi + std::string("\xFF\xDA\x00\x02\x11\xFF\x00\x22\xFF\xD3\x33\xFF\xD9", 13), 15},
      {"scan ending in another marker",
       soi + std::string("\xFF\xDA\x00\x02\x11\xFF\xE1\x00\x02\xFF\xD9", 11), 13},
      {"truncated", real.substr(0, real.size() - 2), 0},
      {"segment past the end", soi + std::string("\xFF\xE0\x00\x40\xAA", 5), 0},
      {"segment length below 2", soi + std::string("\xFF\xE0\x00\x01\xFF\xD9", 6), 0},
      {"not a marker", soi + "\x12\x34", 0},
      {"too short", soi, 0},
      {"not a JPEG", "\x89PNG\r\n\x1a\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(jpegExtent(c.data), c.want) << c.name;
}

TEST(PdfImages, LogoOnEveryPageIsKeptOnceAndSmallImagesAreSkipped) {
  const std::string logo = jpeg(400, 400, 1), page = jpeg(500, 420, 2), small = jpeg(399, 800, 3);
  // Six streams give three pictures: the logo counts once, the small one is 399 wide and misses
  // the minimum of 400 despite its height of 800, and the last differs from page only in its seed.
  const std::string pdf = pdfWith({logo, page, logo, small, logo, jpeg(500, 420, 4)});
  auto images = extractPdfPageImages(pdf);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].data, logo);
  EXPECT_EQ(images[1].data, page);
  EXPECT_EQ(images[1].width, 500);
  EXPECT_EQ(images[1].height, 420);
  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back(jpeg(400, 400, 10 + i));
  // Ten different pictures of sufficient size are cut to eight.
  EXPECT_EQ(extractPdfPageImages(pdfWith(many)).size(), 8u);
}

TEST(PdfImages, PictureSizes) {
  EXPECT_EQ(ocrPictureSize(5000, 3000), (std::pair{1600, 960}));
  EXPECT_EQ(ocrPictureSize(3000, 5000), (std::pair{960, 1600}));
  EXPECT_EQ(ocrPictureSize(1600, 20), (std::pair{1600, 20}));
  EXPECT_EQ(ocrPictureSize(100000, 10), (std::pair{1600, 1}));
}

TEST_F(EmbeddedImages, ScannedPdfIsReadPictureByPictureAndTheFilesGo) {
  const std::string path = writePdf(pdfWith({jpeg(5000, 3000, 1), jpeg(600, 600, 2), jpeg(600, 600, 3)}));
  std::vector<std::pair<int, int>> seen;
  int calls = 0;
  // The checks on the file sit inside the fake function, since the file exists only while the
  // function runs.
  OCRFunc ocr = [&](const std::string& png) -> Result<std::string> {
    EXPECT_TRUE(fs::path(png).filename().string().starts_with("tolvane-ocr-"));
    EXPECT_EQ(fs::path(png).extension(), ".png");
    struct stat st {};
    EXPECT_EQ(::stat(png.c_str(), &st), 0);
    // Scanned pages can be private, so only the owner may read or write the temporary file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto dims = pictureDimensions(testing::ReadFile(png));
    seen.push_back(dims ? *dims : std::pair{0, 0});
    // The second picture fails on purpose. The others must still be read, which is why "page 2" is
    // absent from the result.
    if (++calls == 2) return Fail("model failed");
    return fmt::format("  page {}  \n", calls);
  };
  auto got = ocrScannedPdf(path, "  封面  ", ocr);
  ASSERT_TRUE(got) << got.error().Text();
  // The text passed in comes first. All pieces are trimmed and joined by single line feeds.
  EXPECT_EQ(*got, "封面\npage 1\npage 3");
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1600, 960}, {600, 600}, {600, 600}}));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(EmbeddedImages, ScannedPdfWithoutTextGivesNoExtractableText) {
  const std::string path = writePdf(pdfWith({jpeg(600, 600)}));
  auto failing = [](const std::string&) -> Result<std::string> { return Fail("no model"); };
  auto blank = [](const std::string&) -> Result<std::string> { return std::string(" \n"); };
  // No function, a failing one and one that returns only white space all end the same way. The
  // text "short" that was passed in does not turn the result into a success.
  for (const OCRFunc& ocr : {OCRFunc(), OCRFunc(failing), OCRFunc(blank)}) {
    auto got = ocrScannedPdf(path, "short", ocr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrNoExtractableText));
  }
  EXPECT_EQ(leftovers(), 0u);
  // No picture large enough.
  auto got = ocrScannedPdf(writePdf(pdfWith({jpeg(300, 900)})), "", blank);
  // At 300 pixels the picture is narrower than the minimum, so there is nothing to hand to the
  // function.
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoExtractableText));
  // Missing file: the stat failure.
  got = ocrScannedPdf((files_ / "missing.pdf").string(), "", blank);
  ASSERT_FALSE(got);
  // A file that cannot be examined must stay distinguishable from a document without text.
  EXPECT_FALSE(Is(got.error(), ErrNoExtractableText));
}

TEST_F(EmbeddedImages, LargePdfIsSkippedUnread) {
  const std::string path = writePdf(pdfWith({jpeg(600, 600)}));
  // Extends the file with zero bytes to one byte over the limit. The picture at its start is still
  // intact, so zero calls show that the size alone stopped the work.
  ASSERT_EQ(::truncate(path.c_str(), kMaxScannedPdfBytes + 1), 0);
  int calls = 0;
  auto got = ocrScannedPdf(path, "", [&](const std::string&) -> Result<std::string> {
    ++calls;
    return std::string("x");
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoExtractableText));
  EXPECT_EQ(calls, 0);
}

TEST_F(EmbeddedImages, ScannedPdfStopsAfterFiftyFiveSeconds) {
  std::vector<std::string> pages;
  // The seeds differ because equal pictures would be kept only once. Eight is also the most that
  // extractPdfPageImages returns, so here the time budget has to be what stops the reading.
  for (int i = 0; i < 8; ++i) pages.push_back(jpeg(400, 400, i));
  const std::string path = writePdf(pdfWith(pages));
  // Time moves only when the fake function advances this clock, so the test does not wait.
  ManualClock clock;
  int calls = 0;
  auto got = ocrScannedPdf(
      path, "",
      [&](const std::string&) -> Result<std::string> {
        clock.Advance(std::chrono::seconds(10));
        return fmt::format("p{}", ++calls);
      },
      clock);
  // Running out of time is no error: the text gathered so far is returned. The budget is checked
  // before a picture starts, so the sixth, begun at 50 s, is finished although it ends at 60 s.
  ASSERT_TRUE(got);
  EXPECT_EQ(calls, 6);  // started at 0, 10, ..., 50 s; at 60 s the budget is spent
  EXPECT_EQ(*got, "p1\np2\np3\np4\np5\np6");
}

// A w × h PNG of one grey level, padded after its end to `size` bytes when that is larger.
std::string png(int w, int h, uint8_t grey = 128, size_t size = 0) {
  RGBAImage img = RGBAImage::New(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = img.pix[i + 1] = img.pix[i + 2] = grey;
    img.pix[i + 3] = 255;
  }
  std::string out = *EncodePNG(img);
  // Decoders stop at the PNG's end chunk, so the padding changes the file size but not the
  // picture. That lets the tests hit a size limit to the byte.
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

// Writes a small Word document with one paragraph and the given extra entries. The entry names are
// free, so a test can also place pictures under ppt/media or outside a media folder.
std::string docxWith(const fs::path& dir, const std::vector<doc_fixtures::ZipEntry>& media) {
  std::vector<doc_fixtures::ZipEntry> entries{{"[Content_Types].xml", "<Types/>"},
                                              {"word/document.xml", doc_fixtures::DocxXml({"正文第一段"})}};
  entries.insert(entries.end(), media.begin(), media.end());
  const std::string path = (dir / "pictures.docx").string();
  EXPECT_TRUE(doc_fixtures::WriteZip(path, entries));
  return path;
}

TEST_F(EmbeddedImages, OfficePicturesAreChosenBySizeAndRead) {
  const std::string path = docxWith(files_.path(), {
      {"word/media/image1.png", png(200, 200, 100, 6143)},   // below 6 KiB: skipped
      {"word/media/image2.png", png(200, 200, 110, 6144)},   // read
      {"word/media/tall.png", png(120, 900, 120, 7000)},     // narrower than 160: skipped
      {"word/media/big.jpg", jpeg(5000, 3000, 5)},            // read from a 1600 × 960 PNG
      {"word/media/notes.txt", std::string(7000, 'x')},       // not a picture
      {"word/other/image3.png", png(200, 200, 130, 7000)},   // not in a media folder
      {"ppt/media/broken.png", std::string("\x89PNG", 4) + std::string(7000, 'x')},  // undecodable
  });
  auto pkg = ZipPackage::Open(path);
  ASSERT_TRUE(pkg);
  // Records what the function really receives. Two entries at the end show that the skipped and
  // the undecodable pictures never reached it.
  std::vector<std::pair<int, int>> seen;
  std::string text = ocrOfficePackageImages(**pkg, [&](const std::string& p) -> Result<std::string> {
    auto dims = pictureDimensions(testing::ReadFile(p));
    seen.push_back(dims ? *dims : std::pair{0, 0});
    return fmt::format(" 图{} ", seen.size());
  });
  EXPECT_EQ(text, "图1\n图2");
  // The large JPEG arrives scaled, by the same rule as for PDFs: 5000 × 3000 becomes 1600 × 960.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{200, 200}, {1600, 960}}));
  EXPECT_EQ(leftovers(), 0u);

  // Through the extractor: the pictures' text follows the document's own.
  auto full = extractDocTextFileWithOCR(
      path, [](const std::string&) -> Result<std::string> { return std::string("图中文字"); });
  ASSERT_TRUE(full) << full.error().Text();
  // The same text appears twice, once for each of the two pictures that qualify; equal results are
  // not merged.
  EXPECT_EQ(*full, "正文第一段\n图中文字\n图中文字");
  // Without a function the output is exactly the text without pictures.
  auto plain = extractDocTextFileWithOCR(path, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *ExtractDocumentText(path));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(EmbeddedImages, OfficePicturesStopAtEightAndAfterTwentySeconds) {
  std::vector<doc_fixtures::ZipEntry> media;
  // Ten pictures of different grey, each large enough to qualify, so only the limits can reduce
  // their number.
  for (int i = 0; i < 10; ++i)
    media.push_back({fmt::format("ppt/media/image{}.png", i), png(200, 200, static_cast<uint8_t>(i * 10), 7000)});
  const std::string path = docxWith(files_.path(), media);
  auto pkg = ZipPackage::Open(path);
  ASSERT_TRUE(pkg);
  int calls = 0;
  auto count = [&](const std::string&) -> Result<std::string> { return fmt::format("p{}", ++calls); };
  EXPECT_EQ(countOf(ocrOfficePackageImages(**pkg, count), "\n"), 7u);  // 8 texts
  EXPECT_EQ(calls, 8);

  ManualClock clock;
  // Reset, because both functions share the counter and number their texts with it.
  calls = 0;
  auto slow = [&](const std::string&) -> Result<std::string> {
    clock.Advance(std::chrono::seconds(7));
    return fmt::format("p{}", ++calls);
  };
  // The calls start at 0, 7 and 14 s. At 21 s the budget of 20 is spent and the fourth picture is
  // not begun.
  EXPECT_EQ(ocrOfficePackageImages(**pkg, slow, clock), "p1\np2\np3");  // 21 s after the third
  // A failing function: nothing, and no file left.
  EXPECT_EQ(ocrOfficePackageImages(**pkg, [](const std::string&) -> Result<std::string> { return Fail("x"); }), "");
  EXPECT_EQ(leftovers(), 0u);
}

// A one-page PDF whose page is the JPEG, drawn full size, and no text.
std::string scannedPdf(const std::string& jpg, int w, int h) {
  // The position in this list fixes the object number: the first entry is object 1. References
  // such as "3 0 R" depend on that, so the order must not change. The contents stream is added
  // last, as object 5.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im1 4 0 R >> >> "
                  "/Contents 5 0 R >>", w, h),
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                  "/Filter /DCTDecode /Length {} >>\nstream\n{}\nendstream", w, h, jpg.size(), jpg),
  };
  // PDF draws an image into a unit square; the matrix stretches it to w × h, which is the whole
  // page.
  const std::string draw = fmt::format("q {} 0 0 {} 0 0 cm /Im1 Do Q\n", w, h);
  objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", draw.size(), draw));
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it is the byte position where the object begins, as
    // the cross-reference table needs.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const size_t xref = out.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list: five objects give 6.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // Each entry must be exactly 20 bytes long, which the ten-digit offset and the space before the
  // line feed ensure. Readers compute an entry's position from that.
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  return out + fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
}

TEST_F(EmbeddedImages, ScannedPdfIsReadByTheRealEngine) {
  // The paragraph picture on an 800 × 450 page, stored as a JPEG.
  auto para = DecodePNGFile(ocrtest::fixture("paragraph.png"));
  ASSERT_TRUE(para);
  const int w = 800, h = 450;
  // Filled with white, which matches the background of the paragraph picture, so its border leaves
  // no visible edge.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3, 255);
  // The 640 × 300 picture is placed 60 pixels from the left and top. It ends at 700 and 360,
  // inside the 800 × 450 page.
  for (int y = 0; y < para->height; ++y)
    for (int x = 0; x < para->width; ++x)
      for (int c = 0; c < 3; ++c) rgb[((y + 60) * w + x + 60) * 3 + c] = para->At(x, y)[c];
  std::string jpg;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &jpg, w, h, 3, rgb.data(), 95);
  const std::string path = writePdf(scannedPdf(jpg, w, h));
  // Makes sure that the page has no text of its own, so whatever is found below was read from the
  // picture.
  ASSERT_TRUE(Is(ExtractDocumentText(path).error(), ErrNoExtractableText));

  ocrtest::Root root;
  auto engine = root.engine();
  auto got = extractDocTextFileWithOCR(path, [&](const std::string& p) { return engine->RecognizeImageLocal(p); });
  ASSERT_TRUE(got) << got.error().Text();
  // Only two pieces of the text are looked for, so a slip elsewhere, after JPEG compression, does
  // not fail the test.
  EXPECT_NE(got->find("今天天气很好"), std::string::npos) << *got;
  EXPECT_NE(got->find("12345"), std::string::npos) << *got;
  // Four lines of the paragraph give three line feeds, so no line was lost or split.
  EXPECT_EQ(countOf(*got, "\n"), 3u) << *got;
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace pelora::documents
