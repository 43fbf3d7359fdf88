// The renderers through the service: texts, office packages, Photoshop and Illustrator files and mind
// maps, each with the edge cases that decide its layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "documents/preview/preview_registry.h"
#include "documents/preview/preview_service.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "preview_files.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

using foundation::PreviewData;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;
using pelora::testing::WriteZipOfSize;
namespace fx = doc_fixtures;
namespace t = pelora::testing;

class PreviewRenderTest : public ::testing::Test {
 protected:
  // Goes through the service and not straight to a renderer, so extension lookup and size limits
  // apply to each file that a test writes.
  PreviewData Preview(const std::string& name) { return ps_->GetPreviewData((dir_ / name).string()); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  TempDir dir_;
  std::shared_ptr<PreviewService> ps_ = PreviewService::NewPreviewService(nullptr);
};

// Without `final_lf` the text has n - 1 line feeds, with it n. Lines(5000, true) therefore counts
// as 5001 lines in the test below.
std::string Lines(int n, bool final_lf) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || final_lf) s += '\n';
  }
  return s;
}

// ---- text, image, pdf ----

TEST_F(PreviewRenderTest, TextLineCountsAndTheCut) {
  WriteFile(dir_ / "empty.txt", "");
  auto d = Preview("empty.txt");
  EXPECT_TRUE(d.CanPreview);
  EXPECT_EQ(d.Content, "");
  // The count is the number of line feeds plus one, so an empty file has one line.
  EXPECT_EQ(d.TextLines, 1);

  WriteFile(dir_ / "exact.txt", Lines(5000, false));
  d = Preview("exact.txt");
  EXPECT_EQ(d.TextLines, 5000);
  EXPECT_EQ(d.Content, Lines(5000, false));

  // A final line feed counts one line more, which is one too many.
  WriteFile(dir_ / "over.log", Lines(5000, true));
  d = Preview("over.log");
  EXPECT_EQ(d.TextLines, 5000);
  EXPECT_EQ(d.Content, Lines(5000, false) + "\n\n... 文件共 5001 行，仅显示前 5000 行 ...");
  EXPECT_EQ(d.MimeType, "text/plain");
}

TEST_F(PreviewRenderTest, Latin1TextReachesJsonAsReplacementCharacters) {
  // 0xE9 and 0xEF would open multi-byte sequences in UTF-8, but no continuation bytes follow. In
  // the literal, ";" and "v" end the hex escapes because neither is a hex digit.
  WriteFile(dir_ / "latin1.csv", "caf\xe9;na\xefve\r\n");
  auto d = Preview("latin1.csv");
  ASSERT_TRUE(d.CanPreview);
  EXPECT_EQ(d.TextLines, 2);
  const std::string wire = json::Dump(foundation::ToJson(d));
  auto back = json::Parse(wire);
  ASSERT_TRUE(back) << wire;
  // Each bad byte becomes one U+FFFD, and the characters after it must not be swallowed with it.
  EXPECT_EQ((*back)["content"].get<std::string>(), "caf\uFFFD;na\uFFFDve\r\n");
}

TEST_F(PreviewRenderTest, ImagesAndPdfsGoOutAsBase64Unchecked) {
  WriteFile(dir_ / "broken.png", "not a png");
  auto d = Preview("broken.png");
  EXPECT_TRUE(d.CanPreview);
  // Nine bytes encode to twelve characters without padding. The PDF's ten bytes leave one over and
  // end in "==", and "ab" leaves two and ends in "=".
  EXPECT_EQ(d.Content, "bm90IGEgcG5n");
  EXPECT_EQ(d.MimeType, "image/png");
  EXPECT_EQ(d.Category, "image");

  WriteFile(dir_ / "a.pdf", "%PDF-1.4 x");
  d = Preview("a.pdf");
  EXPECT_EQ(d.Content, "JVBERi0xLjQgeA==");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(base64Encode(""), "");
}

// ---- office ----

TEST_F(PreviewRenderTest, DocxRunsJoinWithASpace) {
  ASSERT_TRUE(fx::WriteDocx(Path("a.docx"),
                            R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo world</w:t></w:r></w:p></w:body></w:document>)"));
  auto d = Preview("a.docx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  // The word is split over two runs of one paragraph, and the space goes between runs whether or
  // not a word ends there.
  EXPECT_EQ(d.Content, "Hel lo world");
  EXPECT_EQ(d.Category, "office");
  EXPECT_EQ(d.MimeType, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST_F(PreviewRenderTest, LargeDocxShowsTheFirst150RunsUnderTheWarning) {
  std::vector<std::string> paras;
  for (int i = 1; i <= 400; ++i) paras.push_back("run" + std::to_string(i));
  // 12 MiB is past the 10 MiB up to which a .docx is rendered whole, so the partial layout
  // applies. With 400 runs, 250 are left out.
  WriteZipOfSize(dir_ / "big.docx", {{"word/document.xml", fx::DocxXml(paras)}}, 12 * kMiB);
  auto d = Preview("big.docx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  std::string want = "⚠️ 文件较大（12.0MB），已截取部分内容\n\n";
  for (int i = 1; i <= 150; ++i) want += "run" + std::to_string(i) + " ";
  // Run 150 keeps its trailing space, and the notice follows on the same line.
  want += "... 内容较多，仅显示前 150 段 ...";
  EXPECT_EQ(d.Content, want);
}

// A long document.xml is inflated on a second thread ahead of the walk: the text is the same in
// full, in part, and up to where a damaged stream breaks.
TEST_F(PreviewRenderTest, LongDocumentXmlReadsTheSameWhileInflatedAhead) {
  std::vector<std::string> paras;
  std::string full;
  for (int i = 1; i <= 60000; ++i) {
    paras.push_back("段落" + std::to_string(i) + " report text");
    if (i > 1) full += ' ';
    full += paras.back();
  }
  const std::string xml = fx::DocxXml(paras);
  // Guards the premise: with a shorter text the test would still pass but no longer cover the
  // reading ahead.
  ASSERT_GT(xml.size(), 4 * kMiB);  // long enough to be read ahead
  ASSERT_TRUE(fx::WriteDocx(Path("long.docx"), xml));
  auto d = Preview("long.docx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  EXPECT_EQ(d.Content, full);

  // Here the walk stops after 150 of the 60000 runs, so the inflating thread has to be ended with
  // most of its work undone.
  WriteZipOfSize(dir_ / "long-big.docx", {{"word/document.xml", xml}}, 12 * kMiB);
  d = Preview("long-big.docx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  std::string want = "⚠️ 文件较大（12.0MB），已截取部分内容\n\n";
  for (int i = 0; i < 150; ++i) want += paras[static_cast<size_t>(i)] + " ";
  EXPECT_EQ(d.Content, want + "... 内容较多，仅显示前 150 段 ...");

  // Garbage over the middle of the compressed stream: the text before it stays.
  std::string bytes = t::ReadFile(dir_ / "long.docx");
  // The package's directory lies at its end and stays intact, so the file still opens and the
  // damage shows up only while document.xml is being inflated.
  for (size_t k = bytes.size() / 2; k < bytes.size() / 2 + 4096; ++k) bytes[k] = static_cast<char>(k * 7);
  WriteFile(dir_ / "damaged.docx", bytes);
  d = Preview("damaged.docx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  // Where the stream breaks depends on how it was compressed, so the test fixes just the beginning
  // and that something is missing.
  EXPECT_TRUE(d.Content.starts_with(paras[0] + " " + paras[1])) << d.Content.substr(0, 80);
  EXPECT_LT(d.Content.size(), full.size());
}

TEST_F(PreviewRenderTest, DocxFaults) {
  // Past the 30 MiB entry cap.
  ASSERT_TRUE(fx::WriteDocx(Path("huge.docx"), std::string(31 * kMiB, ' ')));
  // 31 MiB of spaces compress to a small package that passes the size limits on the file. The cap
  // therefore has to count inflated bytes.
  EXPECT_EQ(Preview("huge.docx").Error, "解析Office文件失败: 条目 word/document.xml 解压后超过 30.0MB");
  // Cut XML keeps what came before the cut.
  ASSERT_TRUE(fx::WriteDocx(Path("cut.docx"), R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>kept</w:t></w:r><w:r><w:t>lo)"));
  // The second run is cut inside its text element, and its partial "lo" is dropped, not shown.
  EXPECT_EQ(Preview("cut.docx").Content, "kept");
  // Unknown references stay as written.
  ASSERT_TRUE(fx::WriteDocx(Path("ref.docx"), R"(<d><t>a &unknown; b &amp; c</t></d>)"));
  // Plain <t> elements without the usual prefix or the elements around them are read too. "&amp;"
  // is decoded, while the unknown reference is copied with its "&" and ";".
  EXPECT_EQ(Preview("ref.docx").Content, "a &unknown; b & c");
  // No document.xml: the placeholder.
  ASSERT_TRUE(fx::WriteZip(Path("empty.docx"), {{"other.xml", "<x/>"}}));
  auto d = Preview("empty.docx");
  EXPECT_TRUE(d.CanPreview);
  // A valid package without the text part is a successful preview, unlike the file below that
  // can't be opened as a package.
  EXPECT_EQ(d.Content, "（文档中未提取到文本内容，可能仅包含图片或格式化内容）");
  // Not a package at all.
  WriteFile(dir_ / "fake.docx", "plain text");
  d = Preview("fake.docx");
  EXPECT_FALSE(d.CanPreview);
  EXPECT_TRUE(d.Error.starts_with("解析Office文件失败: ")) << d.Error;
}

// `inner` is pasted in as raw XML, so it must be well formed. Each cell claims the address A1, so
// these tests say nothing about cell positions. An empty `type` leaves the attribute out
// altogether.
std::string Cell(const std::string& type, const std::string& inner) {
  return "<c r=\"A1\"" + (type.empty() ? std::string() : " t=\"" + type + "\"") + ">" + inner + "</c>";
}

TEST_F(PreviewRenderTest, XlsxSharedStringsInlineStringsAndSheetOrder) {
  // Index 0 is "A", 1 is empty and 2 is "C", the last held in a rich-text run.
  const std::string shared = R"(<sst><si><t>A</t></si><si><t></t></si><si><r><t>C</t></r></si></sst>)";
  ASSERT_TRUE(fx::WriteXlsx(
      Path("book.xlsx"), shared,
      {{"sheet2.xml", fx::SheetXml({{Cell("", "<v>2</v>")}})},
       {"sheet10.xml", fx::SheetXml({{Cell("inlineStr", "<is><t>note</t></is>")}})},
       {"sheet1.xml", fx::SheetXml({{Cell("s", "<v>0</v>"), Cell("s", "<v>1</v>"), Cell("s", "<v>2</v>"),
                                     Cell("s", "<v>99</v>")}})}}));
  auto d = Preview("book.xlsx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  // Sheets follow their numbers (1, 2, 10), neither the order of the package nor that of the
  // alphabet. In sheet 1 the empty string and the out-of-range index 99 leave no line. The "2" of
  // sheet 2 has no type, so it is the number itself and not shared string 2.
  EXPECT_EQ(d.Content, "A\nC\n2\nnote");

  ASSERT_TRUE(fx::WriteXlsx(Path("plain.xlsx"), "",
                            {{"sheet1.xml", fx::SheetXml({{Cell("n", "<v>42</v>"),
                                                           Cell("inlineStr", "<is><t>x</t></is>")}})}}));
  EXPECT_EQ(Preview("plain.xlsx").Content, "42\nx");
}

// A `blank` of 0 matches no slide, since numbering starts at 1. A blank slide still exists in the
// package, with three spaces as its text.
std::vector<doc_fixtures::ZipEntry> Slides(int n, int blank) {
  std::vector<doc_fixtures::ZipEntry> out;
  for (int i = n; i >= 1; --i) {  // directory order differs from slide order
    out.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml",
                   fx::SlideXml({i == blank ? "   " : "slide text " + std::to_string(i)})});
  }
  return out;
}

TEST_F(PreviewRenderTest, PptxSlidesFullAndPartial) {
  WriteZipOfSize(dir_ / "small.pptx", Slides(12, 2), 3 * kMiB);
  auto d = Preview("small.pptx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  // Slide 3 keeps its number although slide 2 before it is left out.
  EXPECT_TRUE(d.Content.starts_with("=== 幻灯片 1 ===\nslide text 1\n\n=== 幻灯片 3 ===\nslide text 3")) << d.Content;
  EXPECT_TRUE(d.Content.ends_with("=== 幻灯片 12 ===\nslide text 12"));
  EXPECT_EQ(d.Content.find("幻灯片 2 "), std::string::npos);  // a blank slide has no heading

  WriteZipOfSize(dir_ / "big.pptx", Slides(12, 0), 20 * kMiB);
  d = Preview("big.pptx");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  std::string want = "⚠️ 文件较大（20.0MB），已截取部分内容\n\n";
  for (int i = 1; i <= 5; ++i) want += "=== 幻灯片 " + std::to_string(i) + " ===\nslide text " + std::to_string(i) + "\n\n";
  // The total is that of the package, 12, although the text of just five slides is shown.
  want += "... 共 12 张幻灯片，仅显示前 5 张 ...";
  EXPECT_EQ(d.Content, want);
}

// ---- Photoshop and Illustrator ----

TEST_F(PreviewRenderTest, PsdThumbnails) {
  // Bytes stand before and after the picture, so the renderer has to find the JPEG's start and end
  // markers inside the resource: each successful case expects exactly kJpeg, without "h" or
  // "trailing".
  const std::string jpeg_in_resource = std::string(28, 'h') + t::kJpeg + "trailing";
  // Blocks 1033 and 1036 both count as thumbnails and 1005 doesn't. In "pads.psd" the block named
  // "a" has a two-byte name field and pads its data from 3 to 4 bytes; the one named "ab" pads its
  // name field from 3 to 4. "short.psd" has 20 bytes, fewer than the 26 that PsdFile writes as its
  // header.
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // "" for success
  } cases[] = {
      {"thumb.psd", t::PsdFile(t::PsdBlock(1036, "", jpeg_in_resource), std::string(4096, 'L')), ""},
      // An odd data size and names of odd and even field lengths before the thumbnail.
      {"pads.psd",
       t::PsdFile(t::PsdBlock(1005, "a", "odd") + t::PsdBlock(1006, "ab", "even") + t::PsdBlock(1033, "", jpeg_in_resource)),
       ""},
      // Garbage between blocks is skipped byte by byte.
      {"resync.psd", t::PsdFile("xyz" + t::PsdBlock(1036, "n", t::kJpeg)), ""},
      {"none.psd", t::PsdFile(t::PsdBlock(1005, "", "data")), "解析Adobe文件失败: PSD 中未找到内嵌缩略图"},
      {"nojpeg.psd", t::PsdFile(t::PsdBlock(1036, "", "no image here")), "解析Adobe文件失败: 缩略图资源中未找到 JPEG 数据"},
      {"short.psd", "8BPS" + std::string(16, '\0'), "解析Adobe文件失败: 读取文件头失败: unexpected EOF"},
      {"notpsd.psd", "GIF89a" + std::string(40, '\0'), "解析Adobe文件失败: 不是有效的 PSD 文件"},
      // 4 GiB claimed in a 1 MiB file: refused without reserving the 4 GiB.
      {"claims.psd", t::PsdFile(std::string(kMiB, 'r'), "", 0xFFFFFFFFu), "解析Adobe文件失败: 读取图像资源区失败: unexpected EOF"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / c.name, c.file);
    auto d = Preview(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(d.CanPreview) << c.name << ": " << d.Error;
      EXPECT_EQ(d.Content, base64Encode(t::kJpeg)) << c.name;
      EXPECT_EQ(d.MimeType, "image/jpeg");
    } else {
      EXPECT_FALSE(d.CanPreview) << c.name;
      EXPECT_EQ(d.Error, c.error) << c.name;
    }
  }
}

TEST_F(PreviewRenderTest, IllustratorFilesOnlyInThePdfForm) {
  // The file is encoded as it is read: sizes around the reader's chunk (192 KiB) and past it must
  // give the base64 of the whole file, and only the first bytes decide whether it is a PDF.
  constexpr size_t kChunk = 3 * 64 * 1024;
  // kChunk is divisible by 3, so a full chunk encodes without "=" and the pieces can simply be
  // joined. kChunk + 1 leaves one byte for the last piece and 3 * kChunk + 2 leaves two, which
  // covers both kinds of padding. The filler runs through all byte values, zero included.
  auto pdfOf = [](size_t size) {
    std::string s = "%PDF-1.5\n";
    for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>((i * 131 + 7) % 256);
    // Keeps the nine bytes of the "%PDF-1.5\n" head whole should a smaller size be asked for.
    s.resize(std::max(size, size_t{9}));
    return s;
  };
  const std::string kOld = "解析Adobe文件失败: 仅支持 PDF 兼容格式的 .ai 文件（旧版 Illustrator 私有格式暂不支持）";
  struct Case {
    std::string name, bytes, error;
  };
  // Four bytes, "%PDF", are enough and three are not. In "late.ai" the mark comes after a full
  // chunk of spaces and must not count.
  const std::vector<Case> cases = {
      {"new.ai", "%PDF-1.5\n...", ""},
      {"chunk.ai", pdfOf(kChunk), ""},
      {"over.ai", pdfOf(kChunk + 1), ""},
      {"big.ai", pdfOf(3 * kChunk + 2), ""},
      {"min.ai", "%PDF", ""},
      {"old.ai", "%!PS-Adobe-3.0", kOld},
      {"late.ai", std::string(kChunk + 5, ' ') + "%PDF-1.5", kOld},
      {"short.ai", "%PD", kOld},
      {"empty.ai", "", kOld},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / c.name, c.bytes);
    auto d = Preview(c.name);
    // Category and MIME type are expected on refused files as well, so they come from the file's
    // type and not from a successful render.
    EXPECT_EQ(d.Category, "adobe") << c.name;
    EXPECT_EQ(d.MimeType, "application/pdf") << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(d.CanPreview) << c.name << ": " << d.Error;
      EXPECT_EQ(d.Content, base64Encode(c.bytes)) << c.name;
    } else {
      EXPECT_FALSE(d.CanPreview) << c.name;
      EXPECT_EQ(d.Error, c.error) << c.name;
      // Because encoding runs along with reading, a refusal must leave no partly encoded text
      // behind.
      EXPECT_EQ(d.Content, "") << c.name;
    }
  }
}

// ---- mind maps ----

TEST_F(PreviewRenderTest, XmindJson) {
  // "detached" is written ahead of "attached" here, yet the attached topics must come first in the
  // result.
  const std::string sheets = R"([
    {"rootTopic":{"title":"Plan","children":{"detached":[{"title":"Float"}],
                                              "attached":[{"title":"A","children":{"attached":[{"title":"A1"}]}},{"title":"B"}]}}},
    {"rootTopic":{"title":"Other"}}])";
  ASSERT_TRUE(fx::WriteZip(Path("two.xmind"), {{"Thumbnails/x.png", "png"}, {"content.json", sheets}}));
  auto d = Preview("two.xmind");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  // Sheet 2 adds no topics of its own; the note about it is appended as the last child of the
  // root. Topics without children get no "children" key.
  EXPECT_EQ(d.Content,
            R"({"title":"Plan","children":[{"title":"A","children":[{"title":"A1"}]},{"title":"B"},{"title":"Float"},)"
            R"({"title":"（共 2 个画布，仅显示第 1 个）"}]})");
  EXPECT_EQ(d.TextLines, 0);
  EXPECT_EQ(d.MimeType, "application/x-mindtree");
}

TEST_F(PreviewRenderTest, XmindTakesWhicheverContentComesFirst) {
  const std::string json = R"({"rootTopic":{"title":"from json"}})";
  const std::string xml =
      R"(<xmap-content><sheet><topic><title> from xml </title><children><topics><topic><title>kid</title></topic></topics></children></topic><title>sheet</title></sheet>)"
      R"(<sheet><topic><title>second sheet</title></topic></sheet></xmap-content>)";
  ASSERT_TRUE(fx::WriteZip(Path("j.xmind"), {{"content.json", json}, {"content.xml", xml}}));
  // "sub/content.json" must not match, as the whole entry name is compared. Then content.xml wins
  // over the content.json that comes after it.
  ASSERT_TRUE(fx::WriteZip(Path("x.xmind"), {{"sub/content.json", json}, {"content.xml", xml}, {"content.json", json}}));
  EXPECT_EQ(Preview("j.xmind").Content, R"({"title":"from json"})");
  // The title is trimmed, and the sheet's own <title> after the topic must not replace the root's.
  EXPECT_EQ(Preview("x.xmind").Content, R"({"title":"from xml","children":[{"title":"kid"}]})");
  ASSERT_TRUE(fx::WriteZip(Path("none.xmind"), {{"meta.xml", "<x/>"}}));
  EXPECT_EQ(Preview("none.xmind").Error, "解析思维导图失败: xmind 包中未找到 content.json/content.xml");
  ASSERT_TRUE(fx::WriteZip(Path("empty.xmind"), {{"content.json", "[]"}}));
  // An entry that is found but holds no sheet gets a different message from a package without the
  // entry.
  EXPECT_EQ(Preview("empty.xmind").Error, "解析思维导图失败: xmind 内容为空");
}

// A small package whose content.json inflates far past what is read: the parser's complaint quotes
// the text it choked on, and neither the pane nor the log may carry that text whole.
TEST(PreviewXmindBomb, ErrorsAndLogLinesCarryABoundedExcerpt) {
  TempDir dir;
  const std::string logs = (dir / "logs").string();
  auto logger = foundation::Logger::NewLoggerWithDir(logs);
  auto ps = PreviewService::NewPreviewService(logger);
  struct Case {
    std::string why, json;
  };
  // Neither text is ever closed: one is 40 MiB inside a string, the other 20 MiB of "t" where a
  // literal should stand, so the parser fails in two different places.
  const std::vector<Case> cases = {
      {"a title string that never ends", R"([{"rootTopic":{"title":")" + std::string(40 << 20, 'A')},
      {"a literal that goes on", R"([{"rootTopic":{"title":)" + std::string(20 << 20, 't')},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / "bomb.xmind").string();
    ASSERT_TRUE(fx::WriteZip(path, {{"content.json", c.json}}));
    // Confirms that the package itself stays under 1 MiB, so the limit on file size can't be what
    // stops it.
    ASSERT_LT(std::filesystem::file_size(path), 1u << 20) << c.why;
    const PreviewData d = ps->GetPreviewData(path);
    EXPECT_FALSE(d.CanPreview) << c.why;
    EXPECT_TRUE(d.Error.starts_with("解析思维导图失败: invalid JSON: ")) << c.why << ": " << d.Error.substr(0, 200);
    EXPECT_LE(d.Error.size(), 1100u) << c.why;
  }
  // The log is closed before it is read, so that lines still held back are on disk.
  logger->Close();
  size_t lines = 0;
  for (const auto& f : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) {
      ++lines;
      // The bound is looser than the 1100 bytes for the error, since a log line has more on it
      // than the message.
      EXPECT_LE(line.size(), 1400u) << f.path();
    }
  }
  // Without at least one line per case, the loop above would pass on an empty directory.
  EXPECT_GE(lines, cases.size());
}

TEST_F(PreviewRenderTest, FreeMindAndOpml) {
  WriteFile(dir_ / "a.mm",
            R"(<map><node TEXT=" Root "><node><richcontent>html</richcontent></node><node TEXT="x &lt; y"/></node></map>)");
  // A node without a TEXT attribute stays in the tree with an empty title, and its rich content is
  // ignored.
  EXPECT_EQ(Preview("a.mm").Content, R"({"title":"Root","children":[{"title":""},{"title":"x < y"}]})");
  WriteFile(dir_ / "a.opml",
            R"(<opml><body><outline text="A"><outline text="A1"/></outline><outline text="  " title="t"/><outline text="B"/></body></opml>)");
  // The first outline becomes the root, and the later top-level ones are hung under it after its
  // own child "A1". A blank text gives an empty title; the "title" attribute doesn't stand in for
  // it.
  EXPECT_EQ(Preview("a.opml").Content,
            R"({"title":"A","children":[{"title":"A1"},{"title":""},{"title":"B"}]})");
  WriteFile(dir_ / "none.opml", "<opml><body/></opml>");
  EXPECT_EQ(Preview("none.opml").Error, "解析思维导图失败: 文件中未找到 outline 节点");
  WriteFile(dir_ / "cut.mm", R"(<map><node TEXT="R"><node TEXT="kept"/><node TEXT="open">)");
  // Nodes still open when the input ends are kept, "open" included.
  EXPECT_EQ(Preview("cut.mm").Content, R"({"title":"R","children":[{"title":"kept"},{"title":"open"}]})");
}

TEST_F(PreviewRenderTest, AHundredThousandLevelsDoNotOverflowTheStack) {
  constexpr int kDepth = 100000;
  std::string xml = "<opml><body>";
  // Parsing, writing out and freeing a tree this deep must all do without one call frame per
  // level, or the stack would run out.
  for (int i = 0; i < kDepth; ++i) xml += "<outline text=\"n\">";
  for (int i = 0; i < kDepth; ++i) xml += "</outline>";
  xml += "</body></opml>";
  WriteFile(dir_ / "deep.opml", xml);
  auto d = Preview("deep.opml");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  EXPECT_TRUE(d.Content.starts_with(R"({"title":"n","children":[{"title":"n","children":[)"));
  EXPECT_TRUE(d.Content.ends_with("]}]}"));

  // The same depth as XMind JSON is refused by the JSON reader's depth bound, without a crash.
  std::string json;
  // Each level opens three containers (the topic, its "children" and the "attached" array), so the
  // JSON reader meets about 300000 levels of nesting.
  for (int i = 0; i < kDepth; ++i) json += R"({"title":"n","children":{"attached":[)";
  json += "{}";
  for (int i = 0; i < kDepth; ++i) json += "]}}";
  ASSERT_TRUE(fx::WriteZip(Path("deep.xmind"), {{"content.json", json}}));
  EXPECT_TRUE(Preview("deep.xmind").Error.starts_with("解析思维导图失败: ")) ;
}

}  // namespace
}  // namespace pelora::documents
