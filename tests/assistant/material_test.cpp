// The material text of a file over a real chunk store: passages by keywords, lazy indexing answered
// from the store next time, documents through extraction, the skill and the cache, media snippets,
// blocks, and paths that are never read.
#include "assistant/material.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "assistant/ai_service.h"
#include "doc_fixtures/doc_fixtures.h"
#include "runtime/executor.h"
#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class MaterialTest : public ::testing::Test {
 protected:
  MaterialTest() {
    auto fts = storage::FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
    EXPECT_TRUE(fts) << fts.error().Text();
    fts_ = *fts;
    AIServiceOptions o;
    o.retrieval.executor = &executor_;
    o.retrieval.data_root = (tmp_ / "data").string();
    engine_ = std::make_unique<AIService>(nullptr, o);
    engine_->SetChunkReader(fts_);
  }
  ~MaterialTest() override {
    engine_.reset();
    (void)fts_->Close();
  }
  std::string write(const std::string& name, const std::string& data) {
    const auto p = tmp_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p.string(), std::ios::binary) << data;
    return p.string();
  }
  size_t storedChunks(const std::string& path, const std::string& query) {
    auto hits = fts_->SearchChunksInFile(path, query, 50);
    return hits ? hits->size() : 0;
  }

  pelora::testing::TempDir tmp_;
  Executor executor_{4, 64};
  std::shared_ptr<storage::FTSIndex> fts_;
  std::unique_ptr<AIService> engine_;
};

TEST_F(MaterialTest, MatchingParagraphThenTheStoredBlocksAnswer) {
  const std::string p1 = repeat("本周完成了界面调整与测试。", 30);
  const std::string p2 = "报销流程：先在系统里填写报销单，再交部门经理审批。";
  const std::string p3 = repeat("下周计划继续优化性能。", 30);
  const std::string path = write("周报.txt", p1 + "\n\n" + p2 + "\n\n" + p3);
  auto first = engine_->materialContentWithLocation(Context::Background(), path, "报销流程", nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->first, p2);
  EXPECT_EQ(first->second, "");
  ASSERT_TRUE(pelora::testing::Eventually([&] { return storedChunks(path, "报销") > 0; }));
  // The file changes on disk; the answer now comes from the store.
  write("周报.txt", "完全无关的新内容");
  auto second = engine_->materialContentWithLocation(Context::Background(), path, "报销流程", nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, p2);
}

TEST_F(MaterialTest, WordsPastTheFirst3000BytesAreFoundAndNoMarkerIsStored) {
  const std::string tail = "合同编号 HT-2024-17 的付款条款在这里。";
  const std::string path = write("long.txt", repeat("无关的填充文字段落。\n", 340) + "\n" + tail);
  ASSERT_GT(std::filesystem::file_size(path), 10'000u);
  auto r = engine_->materialContentWithLocation(Context::Background(), path, "付款条款", nullptr);
  ASSERT_TRUE(r);
  EXPECT_NE(r->first.find("付款条款"), std::string::npos);
  ASSERT_TRUE(pelora::testing::Eventually([&] { return storedChunks(path, "付款条款") > 0; }));
  EXPECT_EQ(storedChunks(path, "截断"), 0u);
}

TEST_F(MaterialTest, LargeFileHeadWindowEndsOnAWholeCharacter) {
  const std::string body = repeat("汉", 300'000);  // 900,000 bytes
  const std::string path = write("big.txt", body + "\xE6\xB1");
  auto t = engine_->materialText(Context::Background(), path, nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, body);
  EXPECT_EQ(*readHeadWindow(path, 1000), repeat("汉", 333));  // 999 bytes
}

TEST_F(MaterialTest, DocumentsWithoutTextTheSkillAndTheCache) {
  // A PDF with no text layer: the no-text message is the material.
  const std::string pdf = (tmp_ / "scan.pdf").string();
  ASSERT_TRUE(doc_fixtures::WritePdf(pdf, {doc_fixtures::PdfPage{}}));
  auto none = engine_->materialContentWithLocation(Context::Background(), pdf, "合同", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, kNoTextMessage);

  // A package the extractor cannot read: the skill reads it, the text is cached, the status said so.
  const std::string docx = (tmp_ / "broken.docx").string();
  ASSERT_TRUE(doc_fixtures::WriteZip(docx, {{"[Content_Types].xml", "<Types"}, {"word/document.xml", "<w:t>保密条款</w:t><w:p"}}));
  std::vector<std::string> lines;
  auto t = engine_->materialText(Context::Background(), docx, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->text, "保密条款");
  EXPECT_EQ(lines, std::vector<std::string>{"🛠 调用技能 office_read：正在本地解析 broken.docx"});
  EXPECT_EQ(engine_->DocumentCache().Size(), 1u);
  lines.clear();
  EXPECT_EQ(engine_->materialText(Context::Background(), docx, [&](const std::string& l) { lines.push_back(l); })->text, "保密条款");
  EXPECT_TRUE(lines.empty());  // answered from the cache
  // A cached text is handed out as the cache holds it, not copied at each read.
  auto once = engine_->materialText(Context::Background(), docx, nullptr);
  auto twice = engine_->materialText(Context::Background(), docx, nullptr);
  ASSERT_TRUE(once && twice);
  EXPECT_EQ(once->owner, twice->owner);
  EXPECT_EQ(once->text.data(), twice->text.data());

  // A changed file is read again.
  const std::string good = (tmp_ / "a.docx").string();
  ASSERT_TRUE(doc_fixtures::WriteDocx(good, doc_fixtures::DocxXml({"第一版"})));
  EXPECT_EQ(engine_->materialText(Context::Background(), good, nullptr)->text, "第一版");
  ASSERT_TRUE(doc_fixtures::WriteDocx(good, doc_fixtures::DocxXml({"第二版内容"})));
  EXPECT_EQ(engine_->materialText(Context::Background(), good, nullptr)->text, "第二版内容");
}

TEST(MaterialCache, EvictionByCountAndBytes) {
  MaterialCache cache(5, 100);
  for (int i = 0; i < 5; ++i) cache.Put("/d/" + std::to_string(i), "t" + std::to_string(i), 1, 1);
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_FALSE(cache.Get("/d/0", 1, 1));  // the oldest went first
  EXPECT_TRUE(cache.Get("/d/4", 1, 1));
  EXPECT_FALSE(cache.Get("/d/4", 2, 1));  // another size is a miss
  EXPECT_FALSE(cache.Get("/d/4", 1, 2));  // another modification time too

  MaterialCache small(5, 100);
  small.Put("/a", std::string(200, 'a'), 1, 1);
  EXPECT_TRUE(small.Get("/a", 1, 1));  // a lone entry stays whatever its size
  small.Put("/b", std::string(50, 'b'), 1, 1);
  EXPECT_FALSE(small.Get("/a", 1, 1));
  EXPECT_TRUE(small.Get("/b", 1, 1));
  EXPECT_EQ(small.TotalBytes(), 50u);
  small.Put("/c", "   ", 1, 1);  // blank texts are not stored
  EXPECT_EQ(small.Size(), 1u);
  EXPECT_EQ(MaterialCache::Key("/a//b/./C.docx"), "/a/b/C.docx");  // letter case kept
}

TEST(MediaSnippets, FramesMergeIntoTheTranscriptNearThem) {
  const MaterialSnippet talk{"讲解产品", 0, 5000, 20000, "asr"};
  const MaterialSnippet frame10{"画面A", 0, 10000, 10000, "frame"};
  const MaterialSnippet frame95{"画面B", 0, 95000, 95000, "frame"};
  auto merged = mergeMediaSnippets({talk, frame10, frame95});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(renderMaterialSnippets(merged).first, "〔00:00:05 - 00:00:20〕画面A / 讲解产品\n…\n〔00:01:35〕画面B");
  auto frame_first = mergeMediaSnippets({frame10, talk});
  ASSERT_EQ(frame_first.size(), 2u);  // no transcript before the frame: not merged
  EXPECT_EQ(frame_first[1].text, "讲解产品");
  EXPECT_TRUE(onlyFrameSnippets({frame10, frame95}));
  EXPECT_TRUE(onlyFrameSnippets({}));
  EXPECT_EQ(snippetLocation({"x", 3, 0, 0, ""}), "第 3 页");
  auto one = renderMaterialSnippets({{"单条", 2, 0, 0, ""}});
  EXPECT_EQ(one, std::make_pair(std::string("单条"), std::string("第 2 页")));
}

TEST_F(MaterialTest, OnlyFramesInTheStoreMeansTheFileIsRead) {
  const std::string path = write("clip.txt", "字幕：发布会的开场致辞");
  foundation::ChunkRecord frame;
  frame.FileID = path;
  frame.Text = "发布会 画面";
  frame.TSStartMs = 1000;
  frame.Source = "frame";
  ASSERT_TRUE(fts_->UpsertChunks(path, {frame}));
  auto r = engine_->materialContentWithLocation(Context::Background(), path, "发布会", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "字幕：发布会的开场致辞");
}

TEST(MaterialBlocks, SplitAndChoose) {
  const std::string line1200 = repeat("字", 1200);
  auto blocks = splitMaterialBlocks(line1200, 500);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(text::RuneCount(blocks[0]), 500u);
  EXPECT_EQ(text::RuneCount(blocks[2]), 200u);
  EXPECT_EQ(splitMaterialBlocks(repeat("甲", 300) + "\n" + repeat("乙", 300), 0).size(), 2u);
  EXPECT_EQ(splitMaterialBlocks("a\nb\n\n  \nc", 500), (std::vector<std::string>{"a\nb", "c"}));
  // No keyword anywhere: the first block; fewer than 2 blocks: the whole text.
  const std::string two = repeat("甲", 400) + "\n\n" + repeat("乙", 400);
  EXPECT_EQ(selectRelevantSnippets(two, "丙丁"), repeat("甲", 400));
  EXPECT_EQ(selectRelevantSnippets("  短文本\r\n第二行  ", "丙丁"), "短文本\n第二行");
  EXPECT_EQ(selectRelevantSnippets("甲甲\n\n丙丁一\n\n乙乙\n\n丙丁二", "丙丁"), "丙丁一\n…\n丙丁二");
}

TEST_F(MaterialTest, SensitivePathsFifosAndTheDataRootAreNeverRead) {
  const std::string key = write(".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----");
  const std::string fifo = (tmp_ / "pipe.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string store = write("data/app.db", "secret rows");
  for (const std::string& p : {key, fifo, store}) {
    auto r = engine_->materialContentWithLocation(Context::Background(), p, "key", nullptr);
    EXPECT_FALSE(r) << p;
    EXPECT_FALSE(engine_->readLargeDocumentExcerpt(Context::Background(), p, nullptr)) << p;
  }
  EXPECT_TRUE(hitsSensitivePath(R"(C:\Users\a\AppData\x.txt)"));
  EXPECT_TRUE(hitsSensitivePath("/home/a/.AWS/credentials"));
  EXPECT_FALSE(hitsSensitivePath(R"(C:\Program Files (x86)\a.txt)"));
  EXPECT_EQ(engine_->materialContentWithLocation(Context::Background(), "  ", "q", nullptr).error().Text(), "文件标识为空");
}

TEST_F(MaterialTest, ReadFileExcerpt) {
  const std::string big = write("big.log", repeat("行", 2000));
  auto e = engine_->readLargeDocumentExcerpt(Context::Background(), big, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, repeat("行", 1500) + "\n...(内容较长，已截断)");
  const std::string pdf = (tmp_ / "scan.pdf").string();
  ASSERT_TRUE(doc_fixtures::WritePdf(pdf, {doc_fixtures::PdfPage{}}));
  EXPECT_EQ(*engine_->readLargeDocumentExcerpt(Context::Background(), pdf, nullptr), kNoTextMessage);
  EXPECT_FALSE(engine_->readLargeDocumentExcerpt(Context::Background(), tmp_.str(), nullptr));
}

}  // namespace
}  // namespace pelora::assistant
