// Reading long documents by parts through the engine, on real files: chapter headings, a Word
// outline, a PDF's pages, windows of a plain text, short texts, GBK text, the size limit and the
// audit line of a failed read; and the numeral and argument readers on their own.
#include "assistant/read_chapter.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "doc_fixtures/doc_fixtures.h"
#include "foundation/audit/audit_log.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

namespace fs = std::filesystem;
namespace fx = doc_fixtures;

// Checks that a long text can be read back piece by piece and that the piece, its number and its
// label are right. The numeral, argument and heading readers are called directly. The other tests
// write a file into a temporary directory and ask a real AIService for a part of it, comparing
// most replies in full. One citation record lasts for a whole test, so the first file read is
// labelled [来源1] and the next new one [来源2]. The audit log lies under the same temporary root,
// which lets a test check what a read left behind.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Units multiply and add: 三万五千 is 3 × 10000 + 5 × 1000, while digits without units are read by
// position, so 一二三 is 123. Mixing the two kinds of digit gives no value. The last two cases have
// 25 digits, more than an int64_t can hold, and must give no value instead of a wrapped one. An
// ASCII 0 is a number, yet 零 alone is not.
TEST(ChapterNumbers, ChineseAndDecimalNumerals) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"十二", 12},  {"二十", 20},      {"一百零五", 105},        {"三万五千", 35000},
      {"一二三", 123}, {"两百", 200},     {" 7 ", 7},              {"０３", 3},
      {"0", 0},      {"零", std::nullopt}, {"3十", std::nullopt},   {"十3", std::nullopt},
      {"", std::nullopt}, {"第三", std::nullopt}, {"1234567890123456789012345", std::nullopt},
      {repeat("九", 25), std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(cnNumToInt(in), want) << in;
}

// The value -1 stands for a request for the list. "-3" gives no value, not a negative number, and
// a numbered mark is also found inside other words, as in 看看第五回吧.
TEST(ChapterNumbers, ChapterArguments) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"三", 3},  {"第三章", 3},       {"３", 3},          {"3", 3},     {"0", 0},   {"-3", std::nullopt},
      {"list", -1}, {"LIST", -1},     {"目录", -1},        {"章节目录", -1}, {"第 12 节", 12},
      {"看看第五回吧", 5}, {"  ", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(parseChapterQuery(in), want) << in;
}

TEST(ChapterMarks, LongLinesAndNumberZeroAreNoHeadings) {
  // The prefix "第一章 " is 4 characters, so 57 more make 61, one over the limit that the last check
  // of this test meets exactly with 4 + 56.
  const std::string long_title = "第一章 " + repeat("长", 57);  // 61 characters
  const std::string text = "第0章 零\n" + long_title + "\n  第二章：短\nChapter 3 - English\n\n\n第二章 again\n";
  const auto marks = scanChapterMarks(text);
  // Five lines look like headings but two marks remain: number 0, the overlong line and the second
  // 第二章 are left out.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].num, 2);
  EXPECT_EQ(marks[0].title, "第二章：短");
  EXPECT_EQ(marks[1].num, 3);
  EXPECT_EQ(marks[1].title, "Chapter 3 - English");
  // A mark's start is a byte offset to the heading itself, so it can be used directly with substr.
  EXPECT_EQ(text.substr(marks[1].start, 9), "Chapter 3");
  EXPECT_EQ(scanChapterMarks("第一章 " + repeat("长", 56)).size(), 1u) << "60 characters is still a heading";
}

class ReadChapterTest : public ::testing::Test {
 protected:
  // The engine gets its data root inside tmp_, so its log goes away with the directory. The
  // context carries the citation record from which replies take their [来源N] labels.
  ReadChapterTest() {
    AIServiceOptions o;
    o.retrieval.data_root = (tmp_ / "data").string();
    engine_ = std::make_unique<AIService>(nullptr, o);
    ctx_ = WithTurnCitations(Context::Background(), std::make_shared<TurnCitations>());
  }
  // Binary mode keeps bytes as given, which the GBK and line-end checks rely on. The temporary
  // stream is closed at the end of its statement, so the file is complete before its path is
  // returned.
  std::string write(const std::string& name, const std::string& data) {
    const auto p = tmp_ / name;
    std::ofstream(p.string(), std::ios::binary) << data;
    return p.string();
  }
  // Status lines are collected only when a vector is passed; otherwise the callback drops them.
  std::string read(const std::string& path, const std::string& chapter, std::vector<std::string>* status = nullptr) {
    return engine_->readDocumentWithChapter(ctx_, path, chapter, [status](const std::string& l) {
      if (status) status->push_back(l);
    });
  }
  // The log holds one JSON object per line. If it was not created, the stream fails at once and
  // the result is empty, so a missing log and an empty one look the same.
  std::vector<nlohmann::json> auditLines() {
    std::ifstream in(foundation::LogPath((tmp_ / "data").string()));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Declared first and so destroyed last, after the engine that works inside it.
  pelora::testing::TempDir tmp_;
  std::unique_ptr<AIService> engine_;
  Context ctx_ = Context::Background();
};

TEST_F(ReadChapterTest, ChapterHeadingsListAndRead) {
  const std::string text = "序言一段。\n\n第一章 开端\n开端正文。\n\n第二章 转折\n转折正文。\n\n第三章 终局\n终局正文。\n";
  const std::string path = write("book.txt", text);
  const std::string label = "[来源1] 文件 " + path;
  for (const char* arg : {"list", "LIST", "目录", "章节目录"}) {
    EXPECT_EQ(read(path, arg), label + " 的章节目录：\n1. 第一章 开端\n2. 第二章 转折\n3. 第三章 终局") << arg;
  }
  // A chapter runs from its heading to the next mark, and the blank line before that mark is
  // trimmed.
  EXPECT_EQ(read(path, "2"), label + " 第 2 章全文（目录共 3 项）：\n第二章 转折\n转折正文。");
  for (const char* arg : {"三", "第三章", "３", "3"}) {
    EXPECT_EQ(read(path, arg), label + " 第 3 章全文（目录共 3 项）：\n第三章 终局\n终局正文。") << arg;
  }
  // "0" parses as a number and fails only at the lookup, so this message differs from the one for
  // "-3", which does not parse.
  EXPECT_EQ(read(path, "0"), label + "：未找到第 0 章（识别到共 3 章）。可用 chapter=\"list\" 查看章节目录核对章号。");
  EXPECT_EQ(read(path, "-3"),
            label + "：无法从 \"-3\" 解析章节号。可传 \"list\" 获取目录，或传 \"N\"（如 10）读取指定章节/页/窗口");
  // An argument that is not UTF-8 is quoted as JSON quotes it, U+FFFD in the byte's place.
  EXPECT_EQ(read(path, "x\xff"),
            label + "：无法从 \"x\\ufffd\" 解析章节号。可传 \"list\" 获取目录，或传 \"N\"（如 10）读取指定章节/页/窗口");
  // Without a chapter: the whole short text.
  EXPECT_EQ(read(path, ""), label + " 的内容：\n" + std::string(text.substr(0, text.size() - 1)));
  // A wrong chapter argument is not a failed file read, so none of the calls above leaves an audit
  // line.
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(ReadChapterTest, RepeatingTableOfContentsAndLongChapter) {
  const std::string tail = repeat("终", 15000);
  const std::string text = "目录\n第一章 甲\n第二章 乙\n第三章 丙\n\n第一章 甲\n正文甲\n第二章 乙\n正文乙\n第三章 丙\n" + tail;
  const std::string path = write("toc.txt", text);
  const std::string label = "[来源1] 文件 " + path;
  // The first line with a given number becomes the mark, here the one in the table of contents.
  // Chapter 1 therefore ends at the contents line of chapter 2 and holds just its title.
  EXPECT_EQ(read(path, "1"), label + " 第 1 章全文（目录共 3 项）：\n第一章 甲");
  const std::string third = read(path, "3");
  // Chapter 3 also starts at its contents line. The repeated headings after it are no marks, so it
  // runs on to the end of the file.
  const std::string body = "第三章 丙\n\n第一章 甲\n正文甲\n第二章 乙\n正文乙\n第三章 丙\n" + tail;
  // 12,000 characters of the body, then the note.
  std::string want_head;
  {
    // The limit counts characters, not bytes, so the expected cut is found by stepping over whole
    // UTF-8 sequences. The lead byte gives the length: 终 starts with 0xE7, and 0xE7 >> 4 is 14, so
    // it takes 3 bytes. The body has over 15,000 characters, so the loop stops before its end.
    size_t chars = 0, i = 0;
    while (chars < 12000) {
      const unsigned char c = static_cast<unsigned char>(body[i]);
      i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      ++chars;
    }
    want_head = body.substr(0, i);
  }
  EXPECT_EQ(third, label + " 第 3 章全文（目录共 3 项）：\n" + want_head +
                       "\n...(超过 12000 字，已截断；如需后续内容可分次读取或指定更小范围)");
  // Without a chapter: 1,500 characters and the hint.
  const std::string head = read(path, "  ");
  // The chapter argument here is two spaces, which counts as no argument.
  EXPECT_TRUE(head.starts_with(label + " 的内容（已截取开头部分，可用 chapter=\"list\" 查看章节目录/大纲/页目录/窗口地图，或 chapter=\"N\" 读取指定部分）：\n目录\n"));
  EXPECT_TRUE(head.ends_with("终\n...(内容较长，已截断)"));
}

TEST_F(ReadChapterTest, WindowsShortTextsAndEmptyArgument) {
  // 1999 lines of 10 characters plus a last one of 10 make 20,000. Windows are 6,000 long and
  // start 5,200 apart, so neighbours share 800 characters: 1, 5201, 10401, 15601. The next start,
  // 20801, lies past the end. As 5,200 is a multiple of 10, each window begins at a line start and
  // shows the same first line.
  const std::string text = repeat("abcdefghi\n", 1999) + "abcdefghij";  // 20,000 characters
  const std::string path = write("plain.txt", text);
  const std::string label = "[来源1] 文件 " + path;
  EXPECT_EQ(read(path, "list"), label +
                                    " 的章节目录：\n1. 窗口（第 1-6000 字）：abcdefghi\n2. 窗口（第 5201-11200 字）：abcdefghi\n"
                                    "3. 窗口（第 10401-16400 字）：abcdefghi\n4. 窗口（第 15601-20000 字）：abcdefghi\n"
                                    "（chapter 参数传窗口号，如 \"3\" 即读取第 3 个窗口全文）");
  const std::string fourth = read(path, "4");
  // The text is ASCII, so character 15601 is at byte offset 15600.
  EXPECT_EQ(fourth, label + " 窗口 4 全文（约第 15601-20000 字）：\n" + text.substr(15600));
  EXPECT_EQ(read(path, "5"), label + "：未找到窗口 5（共 4 个窗口）。可用 chapter=\"list\" 查看窗口地图。");

  const std::string nine = write("nine.txt", std::string(9000, 'x'));
  const std::string label2 = "[来源2] 文件 " + nine;
  // With 9,000 characters and no headings the text is not cut into windows, so a request for part
  // 1 has nothing to find either.
  EXPECT_EQ(read(nine, "list"), label2 + "：全文共 9000 字，未识别到章节标题或结构化大纲，文档较短可直接读取全文。");
  EXPECT_EQ(read(nine, "1"), label2 + "：未识别到章节结构。");

  const std::string small_text = repeat("短", 1200);
  const std::string small = write("small.txt", small_text);
  EXPECT_EQ(read(small, ""), "[来源3] 文件 " + small + " 的内容：\n" + small_text);
  EXPECT_EQ(read(path, "").substr(0, label.size()), label) << "the same file keeps its number";

  // Lines of digits alone are passed over in both cases; when nothing else is left, a fixed label
  // takes the place of the line.
  EXPECT_EQ(firstMeaningfulLineIn("\n 123 \n\n", 40), "(空白窗口)");
  // The line has 41 characters, one too many: 40 are kept and the ellipsis comes on top of them.
  EXPECT_EQ(firstMeaningfulLineIn("12\n" + repeat("字", 41), 40), repeat("字", 40) + "…");
}

TEST_F(ReadChapterTest, GbkTextSizeLimitAndFailedReadAudit) {
  const std::string gbk =
      "\xb5\xda\xd2\xbb\xd5\xc2\x20\xbf\xaa\xb6\xcb\x0a\xb4\xba\xcc\xec\xc0\xb4\xc1\xcb\xa1\xa3\x0a\xb5\xda\xb6\xfe\xd5"
      "\xc2\x20\xd7\xaa\xd5\xdb\x0a\xcf\xc4\xcc\xec\xd7\xdf\xc1\xcb\xa1\xa3\x0a";
  const std::string path = write("gbk.txt", gbk);
  // The file holds GBK bytes, while headings are matched and the reply is returned in UTF-8.
  EXPECT_EQ(read(path, "2"), "[来源1] 文件 " + path + " 第 2 章全文（目录共 2 项）：\n第二章 转折\n夏天走了。");

  const std::string big = write("big.txt", "");
  // Growing an empty file gives it the size without writing 17 MB of content.
  fs::resize_file(big, 17'000'000);
  EXPECT_EQ(read(big, "list"), "读取文件失败: 文件过大 (17000000 bytes)，无法整文读取做章节定位");
  // Only the start is compared, because the rest of the message depends on the path and the
  // system's error text.
  EXPECT_EQ(read((tmp_ / "missing.txt").string(), "1").rfind("读取文件失败: stat ", 0), 0u);
  EXPECT_EQ(read(tmp_.str(), "1"), "读取文件失败: 是目录");
  // Opening a pipe for reading blocks until a writer comes, so a read that did not check the file
  // type first would hang this test.
  ASSERT_EQ(::mkfifo((tmp_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read((tmp_ / "pipe").string(), "list"), "读取文件失败: 不是可读的普通文件");
  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u) << "only the failed read of an existing file is written";
  EXPECT_EQ(lines[0]["category"], "file_op");
  EXPECT_EQ(lines[0]["action"], "read_file");
  EXPECT_EQ(lines[0]["path"], big);
  EXPECT_EQ(lines[0]["result"], "error");
  // The detail is the reply's text without its 读取文件失败 prefix.
  EXPECT_EQ(lines[0]["detail"], "文件过大 (17000000 bytes)，无法整文读取做章节定位");
}

// The level goes into the style name, as in Heading2. The title is put into the XML unescaped, so
// it must not contain characters such as & or <.
std::string headingPara(int level, const std::string& t) {
  return "<w:p><w:pPr><w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/></w:pPr><w:r><w:t>" + t +
         "</w:t></w:r></w:p>";
}
std::string para(const std::string& t) { return "<w:p><w:r><w:t>" + t + "</w:t></w:r></w:p>"; }

TEST_F(ReadChapterTest, WordOutlineNumbersTheTitlesFoundInTheText) {
  const std::string path = (tmp_ / "plan.docx").string();
  const std::string shortened = repeat("很", 70);  // its outline title ends in "…": not in the text
  const std::string body = headingPara(1, "概述部分") + para("概述的正文。") + headingPara(1, shortened) + para("过渡。") +
                           headingPara(1, "方法部分") + para("方法的正文。") + headingPara(2, "细节小节") +
                           para("细节的正文。");
  ASSERT_TRUE(fx::WriteDocx(path, "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>"));
  std::vector<std::string> status;
  const std::string label = "[来源1] 文件 " + path;
  // The shortened title is dropped before numbering, so 方法部分 becomes 2, not 3. Numbers run on
  // through the levels, and a level 2 entry is only indented.
  EXPECT_EQ(read(path, "list", &status), label + " 的章节目录：\n1. 概述部分\n2. 方法部分\n  3. 细节小节");
  const std::string second = read(path, "2", &status);
  EXPECT_TRUE(second.starts_with(label + " 大纲条目 2全文（目录共 3 项）：\n方法部分")) << second;
  // An entry ends at the next one even if that is its own subheading.
  EXPECT_EQ(second.find("细节小节"), std::string::npos);
  EXPECT_EQ(read(path, "9"), label + "：未找到大纲条目 9（大纲共 3 项）。可用 chapter=\"list\" 查看目录核对编号。");
  // Only the first two reads pass the status vector, so one line means that the second read reused
  // the first one's outline.
  EXPECT_EQ(std::count(status.begin(), status.end(), "提取文档大纲目录…"), 1) << "the outline is cached";
}

TEST_F(ReadChapterTest, PdfPagesAndAFailedOutline) {
  std::vector<fx::PdfPage> pages;
  for (int i = 1; i <= 80; ++i) {
    if (i == 40) {
      // The empty page keeps its place, so page numbers after it still equal i.
      pages.push_back({});  // a scanned page: no text
      continue;
    }
    pages.push_back({{"Topic " + std::to_string(i) + " overview", "body line " + std::to_string(i)}});
  }
  const std::string path = (tmp_ / "report.pdf").string();
  ASSERT_TRUE(fx::WritePdf(path, pages));
  const std::string label = "[来源1] 文件 " + path;
  const std::string list = read(path, "list");
  EXPECT_TRUE(list.starts_with(label + " 的章节目录：\np1: Topic 1 overview\np2: Topic 2 overview\n")) << list.substr(0, 300);
  EXPECT_TRUE(list.ends_with("p80: Topic 80 overview\n（chapter 参数直接传页码，如 \"12\" 即读取第 12 页全文）"));
  EXPECT_EQ(read(path, "12"), label + " 第 12 页全文：\nTopic 12 overview\nbody line 12");
  EXPECT_EQ(read(path, "40"), label + "：第 40 页无可提取文本（可能是扫描页/空白页）。");
  // In a PDF the argument is a page number, so 0 is refused outright and not looked up as a
  // chapter is.
  EXPECT_EQ(read(path, "0"), label + "：页码必须为正整数（可用 chapter=\"list\" 查看页目录）。");

  // Every page starts with the same running header: no usable outline, nothing cached.
  std::vector<fx::PdfPage> headed;
  for (int i = 1; i <= 20; ++i) headed.push_back({{"ACME Annual Report", "Section " + std::to_string(i)}});
  const std::string acme = (tmp_ / "acme.pdf").string();
  ASSERT_TRUE(fx::WritePdf(acme, headed));
  std::vector<std::string> status;
  const std::string a1 = read(acme, "list", &status);
  const std::string a2 = read(acme, "list", &status);
  EXPECT_TRUE(a1.find("：全文共 ") != std::string::npos && a1.ends_with("文档较短可直接读取全文。")) << a1;
  EXPECT_EQ(a1, a2);
  // Both calls extract again, unlike the Word document, whose usable outline is extracted once for
  // two reads.
  EXPECT_EQ(std::count(status.begin(), status.end(), "提取文档大纲目录…"), 2);
}

}  // namespace
}  // namespace pelora::assistant
