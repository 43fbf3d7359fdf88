// The registry and the service's own steps: which handler a path gets, the size limits checked on
// metadata alone, and what the record says when a file is missing, refused or unsupported.
#include "documents/preview/preview_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "documents/preview/preview_service.h"
#include "runtime/json.h"
#include "preview_files.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

using pelora::testing::TempDir;
using pelora::testing::WriteFile;
using pelora::testing::WriteSparse;
using pelora::testing::WriteZipOfSize;
namespace fx = doc_fixtures;

std::shared_ptr<PreviewService> Service() { return PreviewService::NewPreviewService(nullptr); }

TEST(PreviewRegistryTest, HoldsFortySevenEntriesInSevenGroups) {
  // The six category counts below add up to the 47 entries, so a new extension means changing both
  // the total and its category's number.
  const auto& r = previewRegistry();
  EXPECT_EQ(r.size(), 47u);
  std::map<std::string, int> per_category;
  for (const auto& [ext, h] : r) per_category[h.category]++;
  EXPECT_EQ(per_category, (std::map<std::string, int>{
                              {"image", 10}, {"text", 28}, {"pdf", 1}, {"adobe", 2}, {"mindmap", 3}, {"office", 3}}));
  EXPECT_EQ(r.at(".md").mime(".md"), "text/markdown");
  // 52428800 is 50 MiB and 104857600 is 100 MiB, the same limits that the messages in
  // SizeLimitsOnSparseFiles quote.
  EXPECT_EQ(r.at(".docx").max_partial, 52428800);
  EXPECT_EQ(r.at(".psd").max_full, 104857600);
}

TEST(PreviewRegistryDeathTest, ADuplicateExtensionStopsTheProgram) {
  std::map<std::string, PreviewHandler, std::less<>> r;
  registerPreview(r, ".x", PreviewHandler{"text"});
  // The statement runs in a child process, so the program's end is seen there and the test goes
  // on. The pattern is a regular expression, hence the escaped dot.
  EXPECT_DEATH(registerPreview(r, ".x", PreviewHandler{"text"}), "preview: duplicate handler for \\.x");
}

TEST(PreviewRegistryTest, ExtensionOfAPath) {
  // Both separators count whatever the platform, only the part after the last dot is taken, and it
  // is lower-cased. A name that starts with its only dot is all extension.
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"C:\\docs\\Report.PDF", ".pdf"},
      {"C:\\a.b\\readme", ""},     // the dot belongs to a folder
      {"/home/u/a.b/readme", ""},  // the same with "/"
      {"/tmp/archive.tar.GZ", ".gz"},
      {"noext", ""},
      {".bashrc", ".bashrc"},
      {"dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(previewExt(c.path), c.ext) << c.path;
  auto ps = Service();
  // There is no such file here: CanPreview judges by the path's extension alone.
  EXPECT_TRUE(ps->CanPreview("C:\\docs\\Report.PDF"));
  EXPECT_FALSE(ps->CanPreview("C:\\a.b\\readme"));
}

TEST(PreviewRegistryTest, FormatSize) {
  // Units step at 1024 and end at MB, so 3 GiB reads 3072.0MB. 1048575 is one byte short of a MiB,
  // so it stays in KB and rounds up to 1024.0KB.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {{512, "512B"},           {1023, "1023B"},     {1024, "1.0KB"},
               {1536, "1.5KB"},         {1048575, "1024.0KB"}, {20971520, "20.0MB"},
               {3221225472, "3072.0MB"}};
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
}

TEST(PreviewServiceTest, UnsupportedAndMissingFiles) {
  TempDir dir;
  WriteFile(dir / "a.b" / "readme", "hello");
  auto ps = Service();
  auto d = ps->GetPreviewData((dir / "a.b" / "readme").string());
  EXPECT_FALSE(d.CanPreview);
  EXPECT_EQ(d.Error, "不支持的文件类型");
  // The size is filled in even for an unsupported type, so the file is looked up before the
  // refusal is returned.
  EXPECT_EQ(d.Size, 5);

  const std::string missing = (dir / "gone.pdf").string();
  d = ps->GetPreviewData(missing);
  EXPECT_EQ(d.Name, "gone.pdf");
  EXPECT_TRUE(d.Error.starts_with("文件不存在或无法访问: ")) << d.Error;
  // ".pdf" has a handler, but a file that can't be found leaves the record without its category.
  EXPECT_EQ(d.Category, "");
  EXPECT_EQ(d.Size, 0);

  auto info = ps->GetPreviewInfo(missing);
  EXPECT_EQ(info, (foundation::PreviewInfo{false, "", "", "", 0, "gone.pdf", missing}));
}

// A FIFO would hold a worker until a writer comes; /dev/zero never ends. Neither is opened.
TEST(PreviewServiceTest, FifoAndDevicesAreRefusedBeforeAnyRead) {
  TempDir dir;
  const auto fifo = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link must be judged by its target. A device reports a size of 0, so a size limit alone
  // would let it through. Both names end in .txt, a supported type, so the refusal can't come from
  // the extension.
  std::filesystem::create_symlink("/dev/zero", dir / "a.txt");
  auto ps = Service();
  for (const auto& p : {fifo, dir / "a.txt"}) {
    auto d = ps->GetPreviewData(p.string());
    EXPECT_FALSE(d.CanPreview);
    EXPECT_TRUE(d.Error.starts_with("文件不存在或无法访问: ")) << d.Error;
    EXPECT_FALSE(ps->GetPreviewInfo(p.string()).CanPreview);
  }
  // The renderers' own read refuses them too, should one appear after the check.
  auto r = readFileLimited((dir / "a.txt").string(), 100);
  ASSERT_FALSE(r);
  // Opening a FIFO for reading normally blocks until a writer comes, so a lost check would show up
  // here as a hanging test.
  EXPECT_TRUE(readFileLimited(fifo.string(), 100).error().Text().ends_with("不是普通文件"));
}

// A file that grows past the limit after the size check fails its read instead of being read whole.
TEST(PreviewServiceTest, ReadsStopAtTheLimit) {
  TempDir dir;
  WriteFile(dir / "a.txt", std::string(101, 'x'));
  auto r = readFileLimited((dir / "a.txt").string(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "文件大小超过上限 100B");
  // The limit is inclusive: 101 bytes pass a limit of 101 and fail one of 100.
  EXPECT_EQ(readFileLimited((dir / "a.txt").string(), 101).value().size(), 101u);
}

TEST(PreviewServiceTest, SizeLimitsOnSparseFiles) {
  TempDir dir;
  // The first figure in each message is the file's size, the second the limit. One byte over 50
  // MiB still rounds to 50.0MB, so both figures look alike in the first case.
  struct Case {
    const char* name;
    int64_t size;
    const char* error;
  } cases[] = {
      {"big.docx", 50 * kMiB + 1, "文件过大（50.0MB），最大支持 50.0MB"},
      {"big.txt", 3 * kMiB, "文件过大（3.0MB），最大支持 2.0MB"},
      {"big.psd", 150 * kMiB, "文件过大（150.0MB），最大支持 100.0MB"},
  };
  auto ps = Service();
  for (const auto& c : cases) {
    WriteSparse(dir / c.name, c.size);
    auto d = ps->GetPreviewData((dir / c.name).string());
    EXPECT_FALSE(d.CanPreview) << c.name;
    EXPECT_EQ(d.Error, c.error);
    EXPECT_EQ(d.Size, c.size);
    EXPECT_EQ(d.Content, "");
  }
}

TEST(PreviewServiceTest, DocxAtTheFullLimitRendersWholeAndOneByteMorePartially) {
  TempDir dir;
  // Both packages hold the same XML and differ by one byte of padding, so the change of layout can
  // come from the size alone.
  const std::string xml = fx::DocxXml({"第一段 first", "second"});
  auto ps = Service();
  WriteZipOfSize(dir / "full.docx", {{"word/document.xml", xml}}, 10 * kMiB);
  auto full = ps->GetPreviewData((dir / "full.docx").string());
  ASSERT_TRUE(full.CanPreview) << full.Error;
  EXPECT_EQ(full.Content, "第一段 first second");
  EXPECT_EQ(full.TextLines, 1);

  WriteZipOfSize(dir / "part.docx", {{"word/document.xml", xml}}, 10 * kMiB + 1);
  auto part = ps->GetPreviewData((dir / "part.docx").string());
  ASSERT_TRUE(part.CanPreview) << part.Error;
  EXPECT_EQ(part.Content, "⚠️ 文件较大（10.0MB），已截取部分内容\n\n第一段 first second");
  // The warning, the blank line after it and the text make three lines.
  EXPECT_EQ(part.TextLines, 3);
}

TEST(PreviewServiceTest, InfoCountsThePartialLimit) {
  TempDir dir;
  WriteSparse(dir / "deck.pptx", 40 * kMiB);
  WriteSparse(dir / "photo.png", 30 * kMiB);
  WriteFile(dir / "notes.md", "# hi");
  auto ps = Service();
  // A sparse file of zero bytes is no real package, yet it counts as previewable: the info call
  // goes by type and size and doesn't parse. The 30 MiB image is refused but keeps its MIME type
  // and size.
  auto pptx = ps->GetPreviewInfo((dir / "deck.pptx").string());
  EXPECT_TRUE(pptx.CanPreview);
  EXPECT_EQ(pptx.Category, "office");
  EXPECT_EQ(pptx.FileType, ".pptx");
  auto png = ps->GetPreviewInfo((dir / "photo.png").string());
  EXPECT_FALSE(png.CanPreview);
  EXPECT_EQ(png.MimeType, "image/png");
  EXPECT_EQ(png.Size, 30 * kMiB);
  auto md = ps->GetPreviewData((dir / "notes.md").string());
  EXPECT_EQ(md.Category, "text");
  EXPECT_EQ(md.MimeType, "text/markdown");
}

TEST(PreviewServiceTest, JsonFormLeavesEmptyOptionalKeysOut) {
  foundation::PreviewData d;
  d.Error = "不支持的文件类型";
  d.Name = "x";
  // The text is compared whole, so key order matters too. TextLines and MediaBaseDir are at their
  // defaults and get no key, while "size" is written even when it is 0.
  EXPECT_EQ(json::Dump(foundation::ToJson(d)),
            R"({"can_preview":false,"category":"","mime_type":"","content":"","name":"x","size":0,"error":"不支持的文件类型"})");
}

}  // namespace
}  // namespace pelora::documents
