#include <gtest/gtest.h>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/sqlite.h"
#include "storage/fts/fts_index.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using foundation::ChunkRecord;
using pelora::testing::TempDir;

class FTSChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FTSIndexOptions o;
    o.clock = &clock_;
    auto idx = FTSIndex::NewFTSIndex(path(), o);
    ASSERT_TRUE(idx) << idx.error().Text();
    idx_ = *idx;
  }
  std::string path() const { return (dir_ / "fts_index.db").string(); }
  static ChunkRecord Chunk(int64_t index, std::string text, std::string source = "pdf") {
    ChunkRecord r;
    r.ChunkIndex = index;
    r.Text = std::move(text);
    r.PageNum = index + 1;
    r.Source = std::move(source);
    return r;
  }
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<FTSIndex> idx_;
};

TEST_F(FTSChunksTest, BlankFileIDFailsEvenForEmptyList) {
  for (std::string id : {"", "   ", "\t"}) {
    auto r = idx_->UpsertChunks(id, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrChunkFileIDEmpty()));
    EXPECT_EQ(r.error().Text(), "chunk store: file id is empty");
    EXPECT_TRUE(Is(idx_->DeleteChunksByFile(id).error(), ErrChunkFileIDEmpty()));
  }
  EXPECT_EQ(idx_->UpsertChunks("/f", {}).value(), 0);
}

TEST_F(FTSChunksTest, UpsertReplacesOnlyTheIndexesItCarries) {
  std::vector<ChunkRecord> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Chunk(i, fmt::format("page {} text", i)));
  ASSERT_EQ(idx_->UpsertChunks("/doc.pdf", ten).value(), 10);
  const int64_t first_time = clock_.NowUnixMillis();

  clock_.Advance(seconds(5));
  ChunkRecord three = Chunk(3, "rewritten page", " ");
  three.FileID = "/somewhere/else.pdf";  // the call's file id wins
  ChunkRecord skipped = Chunk(-1, "never stored");
  ASSERT_EQ(idx_->UpsertChunks("/doc.pdf", {three, skipped}).value(), 1);

  std::vector<int64_t> all;
  for (int i = 0; i < 12; ++i) all.push_back(i);
  auto got = idx_->GetChunks("/doc.pdf", all);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const auto& c = (*got)[i];
    EXPECT_EQ(c.ChunkIndex, i);
    EXPECT_EQ(c.FileID, "/doc.pdf");
    if (i == 3) {
      EXPECT_EQ(c.Text, "rewritten page");
      EXPECT_EQ(c.Source, "text");  // blank source
      EXPECT_EQ(c.UpdatedAt, first_time + 5000);
    } else {
      EXPECT_EQ(c.Text, fmt::format("page {} text", i));
      EXPECT_EQ(c.Source, "pdf");
      EXPECT_EQ(c.UpdatedAt, first_time);
    }
  }
  EXPECT_EQ(idx_->ChunkCount().value(), 10);
  EXPECT_TRUE(idx_->GetChunks("/else.pdf", all)->empty());
  EXPECT_TRUE(idx_->GetChunks("/doc.pdf", {})->empty());
  EXPECT_EQ(idx_->GetChunks("/doc.pdf", {7, 2, 40})->size(), 2u);

  // The same index twice in one call: the later record wins.
  ASSERT_EQ(idx_->UpsertChunks("/doc.pdf", {Chunk(0, "early"), Chunk(0, "late")}).value(), 2);
  EXPECT_EQ(idx_->GetChunks("/doc.pdf", {0})->at(0).Text, "late");
  EXPECT_EQ(idx_->ChunkCount().value(), 10);
}

TEST_F(FTSChunksTest, BatchesOfFiveHundredCommitSeparately) {
  // A trigger that fails one given chunk index shows where the transactions end.
  auto raw = sqlite::Connection::Open(path()).value();
  std::vector<ChunkRecord> many;
  for (int i = 0; i < 1001; ++i) many.push_back(Chunk(i, "x"));

  struct Case {
    int failing;
    int64_t kept;
  };
  for (const Case c : {Case{600, 500}, Case{999, 500}, Case{1000, 1000}}) {
    SCOPED_TRACE(c.failing);
    ASSERT_TRUE(raw->Exec("DELETE FROM file_chunks"));
    ASSERT_TRUE(raw->Exec("DROP TRIGGER IF EXISTS fail_one"));
    ASSERT_TRUE(raw->Exec(fmt::format("CREATE TRIGGER fail_one BEFORE INSERT ON file_chunks WHEN new.chunk_index = {} "
                                      "BEGIN SELECT RAISE(ABORT, 'boom'); END",
                                      c.failing)));
    auto r = idx_->UpsertChunks("/big.pdf", many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("insert chunk {}: boom", c.failing));
    EXPECT_EQ(idx_->ChunkCount().value(), c.kept);
  }
  ASSERT_TRUE(raw->Exec("DROP TRIGGER fail_one"));
  EXPECT_EQ(idx_->UpsertChunks("/big.pdf", many).value(), 1001);
  EXPECT_EQ(idx_->ChunkCount().value(), 1001);
}

TEST_F(FTSChunksTest, StoresTheSegmentedCopyOfEachChunk) {
  struct Case {
    std::string text, seg;
  };
  const Case cases[] = {
      {"本季度 Revenue（Q3）增长", "本 季 度 revenue q3 增 长"},
      {"  ÄBC déf  ", "ä bc d é f"},
      {"  !!! ...  ", "!!! ..."},  // nothing to segment: the trimmed text itself
      {"", ""},
  };
  std::vector<ChunkRecord> chunks;
  for (size_t i = 0; i < std::size(cases); ++i) chunks.push_back(Chunk(static_cast<int64_t>(i), cases[i].text));
  ASSERT_EQ(idx_->UpsertChunks("/seg.txt", chunks).value(), static_cast<int64_t>(std::size(cases)));
  auto raw = sqlite::Connection::Open(path()).value();
  auto st = raw->Prepare("SELECT text, text_seg FROM file_chunks WHERE file_id = '/seg.txt' ORDER BY chunk_index").value();
  for (const auto& c : cases) {
    ASSERT_TRUE(st.Step().value());
    EXPECT_EQ(st.ColumnText(0), c.text);
    EXPECT_EQ(st.ColumnText(1), c.seg) << c.text;
  }
  EXPECT_FALSE(st.Step().value());
}

TEST_F(FTSChunksTest, SearchFindsChineseCharactersAndClampsLimits) {
  ASSERT_TRUE(idx_->UpsertChunks("/report.docx", {Chunk(0, "本季度的销售预算超出计划"), Chunk(1, "Unrelated English text")}));
  auto hits = idx_->SearchChunks("预算", 10);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].FileID, "/report.docx");
  EXPECT_EQ((*hits)[0].ChunkIndex, 0);
  EXPECT_EQ((*hits)[0].PageNum, 1);
  EXPECT_EQ((*hits)[0].Text, "本季度的销售预算超出计划");
  EXPECT_GT((*hits)[0].Score, 0.0);
  EXPECT_EQ(idx_->SearchChunks("销", 10)->size(), 1u);

  EXPECT_TRUE(idx_->SearchChunks("   ", 10)->empty());
  EXPECT_TRUE(idx_->SearchChunksInFile("  ", "预算", 10)->empty());
  EXPECT_EQ(idx_->SearchChunksInFile("/report.docx", "预算", 10)->size(), 1u);
  EXPECT_TRUE(idx_->SearchChunksInFile("/other.docx", "预算", 10)->empty());

  std::vector<ChunkRecord> many;
  for (int i = 0; i < 250; ++i) many.push_back(Chunk(i, fmt::format("common word {}", i)));
  ASSERT_TRUE(idx_->UpsertChunks("/many.txt", many));
  EXPECT_EQ(idx_->SearchChunks("common", 0)->size(), 20u);
  EXPECT_EQ(idx_->SearchChunks("common", 1000)->size(), 200u);
  EXPECT_EQ(idx_->SearchChunks("common", 7)->size(), 7u);
  EXPECT_EQ(idx_->SearchChunksInFile("/many.txt", "common", 3)->size(), 3u);
}

TEST_F(FTSChunksTest, BetterMatchesComeFirst) {
  std::vector<ChunkRecord> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(Chunk(i, fmt::format("filler paragraph number {}", i)));
  rows.push_back(Chunk(20, "budget budget budget review"));
  rows.push_back(Chunk(21, "a long paragraph that mentions the budget only once among many other words here"));
  ASSERT_TRUE(idx_->UpsertChunks("/b.txt", rows));
  auto hits = idx_->SearchChunks("budget", 10).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].ChunkIndex, 20);
  EXPECT_GT(hits[0].Score, hits[1].Score);
}

TEST_F(FTSChunksTest, DeleteRemovesTextFromSearch) {
  ASSERT_TRUE(idx_->UpsertChunks("/gone.pdf", {Chunk(0, "机密合同条款"), Chunk(1, "contract terms")}));
  ASSERT_TRUE(idx_->UpsertChunks("/kept.pdf", {Chunk(0, "合同范本")}));
  ASSERT_EQ(idx_->SearchChunks("合同", 10)->size(), 2u);
  ASSERT_TRUE(idx_->DeleteChunksByFile("/gone.pdf"));
  EXPECT_EQ(idx_->ChunkCount().value(), 1);
  auto hits = idx_->SearchChunks("合同", 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].FileID, "/kept.pdf");
  EXPECT_TRUE(idx_->SearchChunks("contract", 10)->empty());
  EXPECT_TRUE(idx_->DeleteChunksByFile("/never.pdf"));
}

}  // namespace
}  // namespace pelora::storage
