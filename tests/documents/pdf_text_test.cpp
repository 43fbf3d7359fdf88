// The PDF page stream: pdftotext and poppler giving the same pages, fake tools that lie or hang,
// ranges, blank pages, the byte cap, the tool's lookup, and the PDF branch of the dispatch.
#include "documents/extract/pdf_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/extract.h"
#include "documents/extract/preview.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace fx = doc_fixtures;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Each stretch of white space becomes one space, with none at either end: " a \n\f b " becomes "a
// b". Texts that differ only in layout then compare equal.
std::string Squash(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : text::TrimSpace(s)) {
    // The form feed counts as white space because pdftotext ends each page with one.
    const bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (ws) {
      blank = true;
      continue;
    }
    // The space is written only once a further character turns up, and never before the first one.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The empty first argument leaves out the program's own folder, so only PATH is searched. An unset
// PATH makes getenv return null, which must not be turned into a string, hence the fallback to "".
std::string SystemTool() {
  const char* path = std::getenv("PATH");
  return locatePDFCLI("", path ? path : "");
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  // Names such as "lying/tools/pdftotext" contain folders, which have to exist before the file can
  // be written. The mode 0755 set below makes the script executable.
  std::filesystem::create_directories(p.parent_path());
  WriteFile(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

struct Stream {
  std::vector<PageChunk> pages;
  Result<PageStreamResult> res;
};
Stream StreamPages(const std::string& path, PageStreamOptions opts, const Context& ctx = Context::Background()) {
  // The result starts as an empty success only to be initialised; the call below replaces it.
  Stream s{{}, PageStreamResult{}};
  s.res = ExtractPagesIncremental(
      ctx, path,
      [&](int page, std::string_view t) {
        // The view is copied into a string, so the collected pages do not depend on the buffer
        // behind it after the callback returns.
        s.pages.push_back({page, std::string(t)});
        return Ok();
      },
      opts);
  return s;
}

const std::vector<fx::PdfPage> kThreePages = {
    {{"Chapter One", "我来到北京清华大学", "The first page."}},
    {{"Chapter Two", "Second page body text."}},
    {{"Chapter Three", "第三页 中文内容"}},
};

TEST(PdfStreamTest, ToolAndLibraryGiveTheSamePages) {
  const std::string tool = SystemTool();
  // The real tool is required: without it the test fails instead of passing with half of its
  // comparison undone.
  ASSERT_FALSE(tool.empty()) << "pdftotext from poppler-utils";
  TempDir dir;
  const std::string pdf = (dir / "three.pdf").string();
  ASSERT_TRUE(fx::WritePdf(pdf, kThreePages));

  PageStreamOptions cli;
  cli.AllowCLI = true;
  cli.tool = tool;
  Stream a = StreamPages(pdf, cli);
  // Default options leave the tool off, so this stream comes from the library.
  Stream b = StreamPages(pdf, {});
  ASSERT_TRUE(a.res && b.res);
  EXPECT_TRUE(a.res->UsedCLI);
  EXPECT_FALSE(b.res->UsedCLI);
  EXPECT_TRUE(a.res->Complete && b.res->Complete);
  ASSERT_EQ(a.pages.size(), 3u);
  ASSERT_EQ(b.pages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.pages[i].PageNum, static_cast<int>(i + 1));
    // The words and their order have to agree; spacing and line breaks may differ between the two.
    EXPECT_EQ(Squash(a.pages[i].Text), Squash(b.pages[i].Text)) << "page " << i + 1;
  }
  EXPECT_NE(a.pages[0].Text.find("我来到北京清华大学"), std::string::npos) << "STSong-Light needs poppler-data";
}

TEST(PdfStreamTest, LyingOrHangingToolsFallBackToTheLibrary) {
  TempDir dir;
  const std::string pdf = (dir / "three.pdf").string();
  ASSERT_TRUE(fx::WritePdf(pdf, kThreePages));
  Stream lib = StreamPages(pdf, {});
  ASSERT_TRUE(lib.res);

  PageStreamOptions lying;
  lying.AllowCLI = true;
  // The tool succeeds but prints four pages, each ended by a form feed, for a document of three.
  // Its output must be dropped as a whole, not trimmed to the first three pages.
  lying.tool = Script(dir, "lying/tools/pdftotext", "printf 'one\\ftwo\\fthree\\ffour\\f'");
  Stream a = StreamPages(pdf, lying);
  ASSERT_TRUE(a.res) << a.res.error().Text();
  EXPECT_FALSE(a.res->UsedCLI);
  ASSERT_EQ(a.pages.size(), lib.pages.size());
  // Both texts come from the library here, so they are compared exactly, without Squash.
  EXPECT_EQ(a.pages[2].Text, lib.pages[2].Text);

  PageStreamOptions hanging;
  hanging.AllowCLI = true;
  // With exec the sleep replaces the shell, so killing the tool's process ends the sleep itself. A
  // child left behind could go on holding the output open.
  hanging.tool = Script(dir, "hanging/tools/pdftotext", "exec sleep 30");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Stream b = StreamPages(pdf, hanging, ctx);
  cancel();
  ASSERT_TRUE(b.res) << b.res.error().Text();
  EXPECT_FALSE(b.res->UsedCLI);
  EXPECT_EQ(b.pages.size(), 3u);
  // The tool would sleep for 30 seconds, so staying under 20 shows that nobody waited for it to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the tool was killed";

  // Called directly, the tool runner shows the errors that the stream hides by falling back to the
  // library.
  auto timed = runPdfToText(Context::Background(), hanging.tool, pdf, 1, 3, std::chrono::milliseconds(200));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Text(), "pdftotext timeout after 200ms");
  // Pages count from 1, so 0 is refused. The tool is the hanging one, so getting the range error
  // and not a timeout shows that the range is checked first.
  auto range = runPdfToText(Context::Background(), hanging.tool, pdf, 0, 1, std::chrono::seconds(1));
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().Text(), "invalid pdf page range: from=0 to=1");
  EXPECT_TRUE(Is(range.error(), errInvalidPageRange));
  auto failing = runPdfToText(Context::Background(), Script(dir, "exit3", "exit 3"), pdf, 1, 1, std::chrono::seconds(5));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "pdftotext failed: exit status 3");
}

TEST(PdfStreamTest, RangesBlankPagesAndTheByteCap) {
  TempDir dir;
  const std::string pdf = (dir / "blanks.pdf").string();
  // Pages 1 and 3 are blank, so three of the five carry text and the first one emitted is page 2.
  // NextPage is 6, one past the last page of the document, not one past the number of pages
  // emitted.
  ASSERT_TRUE(fx::WritePdf(pdf, {{}, {{"Page two"}}, {}, {{"Page four"}}, {{"Page five"}}}));
  // The library and the tool go through the same checks, since a caller should not notice which of
  // them was used.
  for (bool cli : {false, true}) {
    PageStreamOptions opts;
    opts.AllowCLI = cli;
    opts.tool = cli ? SystemTool() : "";
    Stream s = StreamPages(pdf, opts);
    ASSERT_TRUE(s.res);
    ASSERT_EQ(s.pages.size(), 3u) << "blank pages are neither emitted nor counted";
    EXPECT_EQ(s.pages[0].PageNum, 2);
    EXPECT_EQ(s.pages[1].PageNum, 4);
    EXPECT_EQ(s.res->FirstPage, 2);
    EXPECT_EQ(s.res->Pages, 3);
    EXPECT_EQ(s.res->NextPage, 6);
    EXPECT_TRUE(s.res->Complete);

    // A range that ends before it starts is empty, and an empty range counts as complete, not as
    // an error. The same holds below for a start beyond the last page.
    opts.From = 5;
    opts.To = 2;
    Stream backwards = StreamPages(pdf, opts);
    ASSERT_TRUE(backwards.res);
    EXPECT_TRUE(backwards.res->Complete);
    EXPECT_TRUE(backwards.pages.empty());
    opts.From = 9;
    opts.To = 0;
    Stream beyond = StreamPages(pdf, opts);
    ASSERT_TRUE(beyond.res);
    EXPECT_TRUE(beyond.res->Complete);
    EXPECT_TRUE(beyond.pages.empty());
  }

  const std::string cjk = (dir / "cjk.pdf").string();
  ASSERT_TRUE(fx::WritePdf(cjk, {{{"我来到北京清华大学中文"}}, {{"第二页"}}}));
  for (bool cli : {false, true}) {
    PageStreamOptions opts;
    // Each of these characters takes 3 bytes in UTF-8. Three make 9 bytes and a fourth would make
    // 12, so a cap of 10 yields 9 bytes and never half a character. The second page is not
    // reached, so the stream is not complete.
    opts.MaxBytes = 10;
    opts.AllowCLI = cli;
    opts.tool = cli ? SystemTool() : "";
    Stream s = StreamPages(cjk, opts);
    ASSERT_TRUE(s.res);
    ASSERT_EQ(s.pages.size(), 1u);
    EXPECT_EQ(s.pages[0].Text, "我来到");
    EXPECT_EQ(s.res->Bytes, 9);
    EXPECT_FALSE(s.res->Complete);
  }
}

TEST(PdfStreamTest, TheBudgetEndsTheStreamBetweenPages) {
  TempDir dir;
  const std::string pdf = (dir / "three.pdf").string();
  ASSERT_TRUE(fx::WritePdf(pdf, kThreePages));
  // Time moves only when the callback advances this clock, so the test is exact and needs no
  // waiting.
  ManualClock clock;
  PageStreamOptions opts;
  opts.Budget = std::chrono::seconds(15);
  opts.clock = &clock;
  std::vector<int> seen;
  auto res = ExtractPagesIncremental(
      Context::Background(), pdf,
      [&](int page, std::string_view) {
        seen.push_back(page);
        // 16 seconds exceed the budget of 15. The page being delivered still counts, and the
        // stream stops before page 2, which NextPage names as the place to go on from.
        clock.Advance(std::chrono::seconds(16));  // a slow page
        return Ok();
      },
      opts);
  ASSERT_TRUE(res) << "a spent budget is no error";
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_FALSE(res->Complete);
  EXPECT_EQ(res->NextPage, 2);
}

TEST(PdfStreamTest, FailuresOfTheStream) {
  TempDir dir;
  WriteFile(dir / "x.txt", "text");
  auto r = ExtractPagesIncremental(Context::Background(), (dir / "x.txt").string(),
                                   [](int, std::string_view) { return Ok(); }, {});
  ASSERT_FALSE(r);
  // The message carries the file's name without its folder. The junk file below is no PDF either,
  // yet its name ends in .pdf, so it gets past this check and fails only on opening.
  EXPECT_EQ(r.error().Text(), "not a pdf document: x.txt");
  EXPECT_TRUE(Is(r.error(), errNotPDF));

  WriteFile(dir / "junk.pdf", "not a pdf at all");
  std::vector<std::string> messages;
  SetPDFMessageSink([&](std::string_view m) { messages.emplace_back(m); });
  auto junk = ExtractPagesIncremental(Context::Background(), (dir / "junk.pdf").string(),
                                      [](int, std::string_view) { return Ok(); }, {});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Text().starts_with("open pdf: ")) << junk.error().Text();
  // The sink refers to the local vector, so it is taken away before the vector goes out of scope.
  SetPDFMessageSink(nullptr);
  EXPECT_FALSE(messages.empty()) << "poppler's complaints reach the program's logger";
  // The file is still the junk one, so this message, and not the one about opening, shows that the
  // callback is checked before the file is opened.
  auto nil = ExtractPagesIncremental(Context::Background(), (dir / "junk.pdf").string(), nullptr, {});
  EXPECT_EQ(nil.error().Text(), "page emit func is nil");

  const std::string pdf = (dir / "one.pdf").string();
  ASSERT_TRUE(fx::WritePdf(pdf, {{{"Hello"}}}));
  // An error from the callback ends the stream and comes back with the number of the page it was
  // given.
  auto failing = ExtractPagesIncremental(Context::Background(), pdf,
                                         [](int, std::string_view) { return Fail("full"); }, {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "emit page 1: full");
}

TEST(PdfToolLookup, ExecutableFolderBeforeThePath) {
  TempDir dir;
  // The candidates are added from the weakest to the strongest: first PATH, then bin beside the
  // program, then tools beside it. Each new one must win over those already there, and the missing
  // folder in PATH is simply passed over.
  const std::string on_path = Script(dir, "path/pdftotext", "exit 0");
  const std::string path_env = "/nonexistent:" + (dir / "path").string();
  EXPECT_EQ(locatePDFCLI((dir / "exe").string(), path_env), on_path);
  const std::string in_bin = Script(dir, "exe/bin/pdftotext", "exit 0");
  EXPECT_EQ(locatePDFCLI((dir / "exe").string(), path_env), in_bin);
  const std::string in_tools = Script(dir, "exe/tools/pdftotext", "exit 0");
  EXPECT_EQ(locatePDFCLI((dir / "exe").string(), path_env), in_tools);
  std::filesystem::create_directories(dir / "folder" / "tools" / "pdftotext");
  EXPECT_EQ(locatePDFCLI((dir / "folder").string(), ""), "") << "a folder is not the tool";
}

TEST(PdfBranchTest, ShortTextIsNoTextForTheExtractorButNotForThePreview) {
  TempDir dir;
  const std::string small = (dir / "small.pdf").string();
  ASSERT_TRUE(fx::WritePdf(small, {{{"Hello world!"}}}));
  auto full = ExtractDocumentText(small);
  // Twelve characters are too few for the extractor, which treats such a file as having no text.
  // The preview below has no such minimum and returns them.
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrNoExtractableText));
  DocumentPreview p = ExtractDocumentPreview(small, std::chrono::seconds(20), 0);
  ASSERT_TRUE(p.err) << p.err.error().Text();
  EXPECT_EQ(text::TrimSpace(p.text), "Hello world!");
  EXPECT_TRUE(p.complete);

  const std::string cjk = (dir / "cjk.pdf").string();
  // The sentence has 23 characters, few but enough for the extractor, and the blank page after it
  // does no harm.
  ASSERT_TRUE(fx::WritePdf(cjk, {{{"我来到北京清华大学，这是一份中文文档的第一页。"}}, {}}));
  auto text = ExtractDocumentText(cjk);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("我来到北京清华大学"), std::string::npos);
}

TEST(PdfBranchTest, AFileNamedLikeAnOptionIsReadAsAFile) {
  TempDir dir;
  ASSERT_TRUE(fx::WritePdf((dir / "-f.pdf").string(), kThreePages));
  const auto old = std::filesystem::current_path();
  // The name has to be relative to begin with a dash, as a full path starts with a slash. Passed
  // on bare, "-f.pdf" would be taken by pdftotext for an option.
  std::filesystem::current_path(dir.path());
  auto text = runPdfToText(Context::Background(), SystemTool(), "-f.pdf", 1, 3, std::chrono::seconds(30));
  // The old folder is restored before the assertion, which can leave the test early, and before
  // the temporary folder is removed.
  std::filesystem::current_path(old);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("Chapter Three"), std::string::npos);
}

}  // namespace
}  // namespace pelora::documents
