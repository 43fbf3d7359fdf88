/*
 * Exercises the chunk side of FTSIndex, the writes, deletes, counts and searches over file_chunks
 * and its full-text index, against a database file in a temporary directory. Smaller tests check
 * one rule each through the public calls. The larger ones push random calls through the index and
 * through a plainer route, then demand equal rows, index contents or scores. Several tests open a
 * second SQLite connection on the same file, to add a trigger, read stored columns or run a
 * reference query. Timestamps come from a manual clock, so updated_at values can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_query.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using foundation::ChunkRecord;
using pelora::testing::TempDir;

class FTSChunksTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use idx_ without
  // checking it for null.
  void SetUp() override {
    FTSIndexOptions o;
    o.clock = &clock_;
    auto idx = FTSIndex::NewFTSIndex(path(), o);
    ASSERT_TRUE(idx) << idx.error().Text();
    idx_ = *idx;
  }
  std::string path() const { return (dir_ / "fts_index.db").string(); }
  // Page numbers are the index plus one, so chunk 0 is on page 1. FileID stays unset because
  // UpsertChunks takes the file id as its own argument.
  static ChunkRecord Chunk(int64_t index, std::string text, std::string source = "pdf") {
    ChunkRecord r;
    r.ChunkIndex = index;
    r.Text = std::move(text);
    r.PageNum = index + 1;
    r.Source = std::move(source);
    return r;
  }
  // Members are destroyed in reverse order: the fixture lets go of the index first, then the clock
  // it was given by raw pointer, and last the directory holding its database file. Keep this order
  // when adding members.
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<FTSIndex> idx_;
};

// The file id is checked before the list is looked at: a blank id fails even with nothing to
// write, while a real id with an empty list succeeds and reports 0 chunks.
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

  // From here a row's updated_at tells which call wrote it: rows from the first call keep
  // first_time, and a row written now carries first_time + 5000.
  clock_.Advance(seconds(5));
  ChunkRecord three = Chunk(3, "rewritten page", " ");
  three.FileID = "/somewhere/else.pdf";  // the call's file id wins
  ChunkRecord skipped = Chunk(-1, "never stored");
  // The returned count is 1, not 2, since a record with a negative index is passed over without an
  // error and isn't counted.
  ASSERT_EQ(idx_->UpsertChunks("/doc.pdf", {three, skipped}).value(), 1);

  std::vector<int64_t> all;
  // Asks for indexes 0 to 11 although only 0 to 9 exist. Missing indexes are left out of the
  // answer rather than reported, so ten rows come back, in ascending index order.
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

// The 1001 records fall into batches 0–499, 500–999 and 1000 alone. A failure at 600 or at 999
// loses the whole second batch and keeps 500 rows; a failure at 1000 loses only the third and
// keeps 1000.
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
    // Clears the rows that the previous case left committed, since ChunkCount below covers the
    // whole table.
    ASSERT_TRUE(raw->Exec("DELETE FROM file_chunks"));
    ASSERT_TRUE(raw->Exec("DROP TRIGGER IF EXISTS fail_one"));
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open. The records
    // written earlier in the same batch therefore disappear only if UpsertChunks rolls the batch
    // back, which is what the kept counts check.
    ASSERT_TRUE(raw->Exec(fmt::format("CREATE TRIGGER fail_one BEFORE INSERT ON file_chunks WHEN new.chunk_index = {} "
                                      "BEGIN SELECT RAISE(ABORT, 'boom'); END",
                                      c.failing)));
    auto r = idx_->UpsertChunks("/big.pdf", many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("insert chunk {}: boom", c.failing));
    EXPECT_EQ(idx_->ChunkCount().value(), c.kept);
  }
  ASSERT_TRUE(raw->Exec("DROP TRIGGER fail_one"));
  // The last case left 1000 rows behind, so this call replaces those and adds the one that failed,
  // ending at 1001 rows with no duplicates.
  EXPECT_EQ(idx_->UpsertChunks("/big.pdf", many).value(), 1001);
  EXPECT_EQ(idx_->ChunkCount().value(), 1001);
}

// The plain form of the chunk writes, on a connection with SQLite's own tokenizer: every record's
// delete and insert as statements of their own, in batches of 500 transactions.
class PlainChunkWriter {
 public:
  // Keeps a reference only, so the connection must outlive the writer. The methods return void
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  explicit PlainChunkWriter(sqlite::Connection& db) : db_(db) {}
  void Upsert(const std::string& file_id, const std::vector<ChunkRecord>& records, int64_t now) {
    // Batches are cut by position in the list, so skipped negative records still use up places:
    // 1100 records make batches of 500, 500 and 100 whatever their indexes are.
    for (size_t start = 0; start < records.size(); start += 500) {
      ASSERT_TRUE(db_.Exec("BEGIN"));
      for (size_t i = start; i < std::min(records.size(), start + 500); ++i) {
        const auto& r = records[i];
        if (r.ChunkIndex < 0) continue;
        std::string seg(text::TrimSpace(TokenizeChinese(r.Text)));
        // Text that segments to nothing falls back to its trimmed self, so "  !!! ...  " is stored
        // with the segment "!!! ...". Text made of blanks alone leaves an empty segment.
        if (seg.empty()) seg = std::string(text::TrimSpace(r.Text));
        std::string source(text::TrimSpace(r.Source));
        if (source.empty()) source = "text";
        // Row ids depend on the exact sequence of deletes and inserts, and the dumps compare row
        // ids. Deleting just before each insert, in list order, also makes the later of two
        // records with the same index win.
        ASSERT_TRUE(db_.Exec("DELETE FROM file_chunks WHERE file_id = ? AND chunk_index = ?", file_id, r.ChunkIndex));
        ASSERT_TRUE(db_.Exec("INSERT INTO file_chunks (file_id, chunk_index, text, text_seg, page_num, ts_start_ms, "
                             "ts_end_ms, source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             file_id, r.ChunkIndex, r.Text, seg, r.PageNum, r.TSStartMs, r.TSEndMs, source, now));
      }
      ASSERT_TRUE(db_.Exec("COMMIT"));
    }
  }
  void DeleteFile(const std::string& file_id) {
    ASSERT_TRUE(db_.Exec("DELETE FROM file_chunks WHERE file_id = ?", file_id));
  }

 private:
  sqlite::Connection& db_;
};

// Every row with its row id, the index's entries term by term, its document sizes and totals.
std::vector<std::string> DumpChunkStore(const std::string& path) {
  auto db = sqlite::Connection::Open(path).value();
  EXPECT_TRUE(db->Exec("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, file_chunks_fts, instance)"));
  return testing::QueryRows(
      *db, {"SELECT rowid, file_id, chunk_index, text, text_seg, page_num, ts_start_ms, ts_end_ms, source, updated_at "
            "FROM file_chunks ORDER BY rowid",
            "SELECT term, doc, col, offset FROM temp.vocab ORDER BY term, doc, col, offset",
            "SELECT id, hex(sz) FROM file_chunks_fts_docsize ORDER BY id",
            "SELECT hex(block) FROM file_chunks_fts_data WHERE id = 1"});
}

TEST_F(FTSChunksTest, UpsertsStoreWhatThePlainFormStores) {
  // The same calls through UpsertChunks and through the plain form give the same rows with the same
  // row ids, the same index entries and the same search answers, scores included. The calls repeat
  // indexes inside a call and across files, delete files, and cross the 500-record batches.
  const std::string plain_path = (dir_ / "plain.db").string();
  // Opening and closing an index creates the schema, so the plain writer starts from the same
  // empty tables as the fixture's store.
  ASSERT_TRUE(FTSIndex::NewFTSIndex(plain_path).value()->Close());
  auto plain_db = sqlite::Connection::Open(plain_path).value();
  PlainChunkWriter plain(*plain_db);

  const char* words[] = {"季度", "报告", "Revenue", "增长", "summary", "客户", "合同", "风险",
                         "budget", "the", "评估", "!!", "Q3", "naïve", "  "};
  const char* sources[] = {"pdf", " ", "vector"};
  const std::string files[] = {"/a.pdf", "/b.pdf", "/c 文档.txt"};
  // The fixed seed makes a failing sequence of calls come up again on the next run.
  std::mt19937_64 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto chunk = [&](int64_t index) {
    ChunkRecord r;
    r.ChunkIndex = index;
    const size_t n = 1 + pick(12);
    // About one word in three is joined to the next without a space, which produces mixed runs
    // such as "Q3增长" for the segmenter to split.
    for (size_t w = 0; w < n; ++w) r.Text += std::string(words[pick(std::size(words))]) + (pick(3) ? " " : "");
    r.PageNum = static_cast<int64_t>(pick(5));
    r.TSStartMs = static_cast<int64_t>(pick(1000));
    r.TSEndMs = r.TSStartMs + 10;
    r.Source = sources[pick(std::size(sources))];
    return r;
  };
  for (int step = 0; step < 90; ++step) {
    clock_.Advance(milliseconds(7));
    const std::string& file = files[pick(std::size(files))];
    if (pick(10) == 0) {
      ASSERT_TRUE(idx_->DeleteChunksByFile(file));
      plain.DeleteFile(file);
      continue;
    }
    std::vector<ChunkRecord> records;
    const bool big = step == 40 || step == 70;
    // A big call draws 1100 indexes from only 700 values, so indexes repeat within a batch and
    // across batch borders. Small calls hold 0 to 29 records, which covers the empty call too.
    const size_t n = big ? 1100 : pick(30);
    for (size_t i = 0; i < n; ++i) {
      records.push_back(chunk(pick(12) == 0 ? -1 : static_cast<int64_t>(pick(big ? 700 : 20))));
    }
    auto written = idx_->UpsertChunks(file, records);
    ASSERT_TRUE(written) << written.error().Text();
    int64_t want = 0;
    for (const auto& r : records) want += r.ChunkIndex >= 0 ? 1 : 0;
    EXPECT_EQ(*written, want);
    // The clock must not move between the two writes, or updated_at would differ in every row.
    plain.Upsert(file, records, clock_.NowUnixMillis());
  }
  // The plain writer refers to this connection, so it can't be used from here on.
  plain_db.reset();

  const auto want = DumpChunkStore(plain_path);
  // Guards against a comparison that passes because both dumps are nearly empty.
  ASSERT_GT(want.size(), 100u);
  EXPECT_EQ(DumpChunkStore(path()), want);

  // Both stores are now read by the same search code, so a difference in the hits has to come from
  // what was stored.
  auto plain_idx = FTSIndex::NewFTSIndex(plain_path).value();
  for (const char* q : {"季度", "报告 增长", "revenue", "季度 revenue", "\"季 度\"", "客户*", "budget 合同", "q3",
                        "naive", "风险评估"}) {
    SCOPED_TRACE(q);
    auto got = idx_->SearchChunks(q, 200);
    auto exp = plain_idx->SearchChunks(q, 200);
    ASSERT_TRUE(got && exp) << (got ? exp.error().Text() : got.error().Text());
    ASSERT_EQ(got->size(), exp->size());
    for (size_t i = 0; i < got->size(); ++i) {
      const auto& g = (*got)[i];
      const auto& e = (*exp)[i];
      // Scores are compared with plain equality, with no tolerance: bm25 is worked out from
      // document sizes, totals and match counts, which should be identical in both stores.
      EXPECT_EQ(std::tie(g.FileID, g.ChunkIndex, g.Text, g.PageNum, g.TSStartMs, g.TSEndMs, g.Source, g.UpdatedAt, g.Score),
                std::tie(e.FileID, e.ChunkIndex, e.Text, e.PageNum, e.TSStartMs, e.TSEndMs, e.Source, e.UpdatedAt, e.Score))
          << i;
    }
    EXPECT_EQ(idx_->SearchChunksInFile("/b.pdf", q, 50)->size(), plain_idx->SearchChunksInFile("/b.pdf", q, 50)->size());
  }
}

// Every byte of the chunk tables: rows with their row ids, and every block, size and setting of the
// index, as SQLite stores them.
std::vector<std::string> ChunkTableBytes(const std::string& path) {
  auto db = sqlite::Connection::Open(path).value();
  return testing::QueryRows(
      *db, {"SELECT rowid, file_id, chunk_index, hex(text), hex(text_seg), page_num, ts_start_ms, ts_end_ms, source, "
            "updated_at FROM file_chunks ORDER BY rowid",
            "SELECT id, hex(block) FROM file_chunks_fts_data ORDER BY id",
            "SELECT segid, hex(term), pgno FROM file_chunks_fts_idx ORDER BY segid, term",
            "SELECT id, hex(sz) FROM file_chunks_fts_docsize ORDER BY id",
            "SELECT k, v FROM file_chunks_fts_config ORDER BY k"});
}

TEST_F(FTSChunksTest, TokensFoundAheadStoreWhatTheWriterReadsItself) {
  // The same calls with the index's tokens found ahead (UpsertChunks; big calls on several threads)
  // and with the segments alone, the writer reading every text itself, leave the same bytes. The
  // calls re-push equal and changed texts (the old text's tokens are read again for its removal),
  // repeat indexes, skip negative ones, cross the 500-record batches and hold texts that unicode61
  // folds, texts with no token at all and one too long for a kept token.
  ManualClock clock;
  FTSIndexOptions o;
  o.clock = &clock;
  const std::string ahead_path = (dir_ / "ahead.db").string(), read_path = (dir_ / "read.db").string();
  auto ahead = FTSIndex::NewFTSIndex(ahead_path, o).value();
  auto read = FTSIndex::NewFTSIndex(read_path, o).value();

  const char* words[] = {"季度", "报告", "Revenue", "增长", "summary", "客户", "ÄBC", "naïve", "!!", "Q3", "  ", "ｗｉｄｅ", "😀"};
  std::mt19937_64 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](size_t words_n) {
    std::string t;
    for (size_t w = 0; w < words_n; ++w) t += std::string(words[pick(std::size(words))]) + (pick(3) ? " " : "");
    return t;
  };
  std::vector<std::vector<ChunkRecord>> calls;
  std::vector<ChunkRecord> big;  // about 1.5 MiB: cut among threads
  // Indexes run from 0 to 799 and then from 0 to 299 again, so 300 chunks are written twice within
  // one call, the second time in a later batch.
  for (int i = 0; i < 1100; ++i) big.push_back(Chunk(i % 800, text(200)));
  calls.push_back(big);
  calls.push_back(big);  // the same texts again: each old row's tokens answer its removal
  // Changes every third record by position, not by index. Record 0 changes, but record 800 has the
  // same index, keeps its text and wins; record 801 changes and replaces record 1.
  for (int i = 0; i < 1100; i += 3) big[static_cast<size_t>(i)].Text = text(150);
  calls.push_back(big);
  calls.push_back({Chunk(0, std::string(70000, 'x')), Chunk(1, "  !!! ...  "), Chunk(2, ""), Chunk(-1, "skipped"),
                   Chunk(3, "本季度 Revenue（Q3）增长"), Chunk(3, "the later one")});
  for (int step = 0; step < 40; ++step) {
    std::vector<ChunkRecord> small;
    for (size_t i = 0, n = pick(40); i < n; ++i) {
      small.push_back(Chunk(pick(15) == 0 ? -1 : static_cast<int64_t>(pick(60)), text(1 + pick(30))));
    }
    calls.push_back(small);
  }
  const std::string files[] = {"/a.pdf", "/b.pdf", "/c 文档.txt"};
  for (size_t c = 0; c < calls.size(); ++c) {
    clock.Advance(milliseconds(3));
    // The first four calls all go to "/a.pdf", so that the repeated and changed texts meet the
    // rows of the call before them.
    const std::string& file = files[c < 4 ? 0 : pick(std::size(files))];
    // "/a.pdf" is never deleted, so its 800 rows stay to the end and keep the final comparison
    // large.
    if (c > 4 && file != files[0] && pick(8) == 0) {
      ASSERT_TRUE(ahead->DeleteChunksByFile(file));
      ASSERT_TRUE(read->DeleteChunksByFile(file));
      continue;
    }
    auto prepared = ahead->PrepareChunks(calls[c]);
    EXPECT_TRUE(prepared.tokens || calls[c].empty());
    auto a = ahead->UpsertChunks(file, calls[c]);
    // Dropping the tokens leaves only the segments in the prepared value, which makes the second
    // store's writer read every text itself. The preparation has to be made afresh for each call,
    // as it is moved into the write.
    prepared.tokens.reset();
    auto r = read->UpsertPreparedChunks(file, calls[c], std::move(prepared));
    ASSERT_TRUE(a && r) << (a ? r.error().Text() : a.error().Text());
    EXPECT_EQ(*a, *r);
  }
  ASSERT_TRUE(ahead->Close());
  ASSERT_TRUE(read->Close());
  const auto want = ChunkTableBytes(read_path);
  ASSERT_GT(want.size(), 1500u);
  EXPECT_EQ(ChunkTableBytes(ahead_path), want);
}

// The hits of the one joined statement that ranked every match with its stored columns attached.
std::vector<foundation::ChunkHit> JoinedChunkHits(sqlite::Connection& db, std::string_view query, int limit) {
  auto st = db.Prepare(
      "SELECT c.file_id, c.chunk_index, c.text, c.page_num, c.ts_start_ms, c.ts_end_ms, c.source, c.updated_at, "
      "-bm25(file_chunks_fts) FROM file_chunks_fts JOIN file_chunks c ON c.rowid = file_chunks_fts.rowid "
      "WHERE file_chunks_fts MATCH ? ORDER BY bm25(file_chunks_fts) LIMIT ?");
  EXPECT_TRUE(st);
  std::vector<foundation::ChunkHit> out;
  // EXPECT records a failure but doesn't leave the function, so a statement that failed to prepare
  // has to be stopped here before it is used.
  if (!st) return out;
  EXPECT_TRUE(st->Bind(1, buildFTSQuery(query)));
  EXPECT_TRUE(st->Bind(2, limit));
  while (st->Step().value_or(false)) {
    foundation::ChunkHit h;
    h.FileID = st->ColumnText(0);
    h.ChunkIndex = st->ColumnInt64(1);
    h.Text = st->ColumnText(2);
    h.PageNum = st->ColumnInt64(3);
    h.TSStartMs = st->ColumnInt64(4);
    h.TSEndMs = st->ColumnInt64(5);
    h.Source = st->ColumnText(6);
    h.UpdatedAt = st->ColumnInt64(7);
    h.Score = st->ColumnDouble(8);
    out.push_back(std::move(h));
  }
  return out;
}

TEST_F(FTSChunksTest, SearchAnswersWhatTheJoinedStatementAnswers) {
  // Thousands of passages sharing their words (many equal scores), rewritten between rounds so the
  // index holds deleted entries and every cached figure goes stale: after each round, every query
  // and limit gives the joined statement's rows, in its order, with its scores bit for bit.
  auto ref = sqlite::Connection::Open(path()).value();
  const char* words[] = {"差旅", "经费", "采购", "流程", "说明", "budget", "travel", "报告", "季度", "合同"};
  std::mt19937_64 rng(76);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 4; ++round) {
    clock_.Advance(milliseconds(5));
    for (int f = 0; f < 60; ++f) {
      std::vector<ChunkRecord> records;
      // Round 0 fills 60 files with 40 chunks each, 2400 passages. Later rounds rewrite 0 to 19
      // random chunks per file, sometimes the same index twice.
      const int n = round == 0 ? 40 : static_cast<int>(pick(20));
      for (int k = 0; k < n; ++k) {
        std::string t = fmt::format("文件{} 第{}段：", f, k);
        for (size_t w = 0, m = 1 + pick(3); w < m; ++w) t += std::string(words[pick(std::size(words))]) + "，";
        records.push_back(Chunk(static_cast<int64_t>(round == 0 ? k : pick(40)), t, "text"));
      }
      ASSERT_TRUE(idx_->UpsertChunks(fmt::format("/docs/{}.txt", f), records));
    }
    if (round == 2) {
      ASSERT_TRUE(idx_->DeleteChunksByFile("/docs/7.txt"));
    }
    for (const char* q : {"差旅经费", "差旅", "budget", "travel 报告", "经费 合同", "zzqx开支明细", "季度*", "\"采购 流程\""}) {
      // The limits stay within 1 to 200, a range in which SearchChunks takes them as given; the
      // reference statement has no clamp, so 0 or 1000 would give different row counts. Small
      // limits also check which of several equally scored rows make the cut.
      for (int limit : {1, 3, 20, 200}) {
        SCOPED_TRACE(fmt::format("round {} query {} limit {}", round, q, limit));
        // Twice: the second query meets what the first one left cached.
        for (int again = 0; again < 2; ++again) {
          auto got = idx_->SearchChunks(q, limit);
          ASSERT_TRUE(got) << got.error().Text();
          const auto want = JoinedChunkHits(*ref, q, limit);
          ASSERT_EQ(got->size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            const auto& g = (*got)[i];
            const auto& e = want[i];
            EXPECT_EQ(std::tie(g.FileID, g.ChunkIndex, g.Text, g.PageNum, g.TSStartMs, g.TSEndMs, g.Source, g.UpdatedAt),
                      std::tie(e.FileID, e.ChunkIndex, e.Text, e.PageNum, e.TSStartMs, e.TSEndMs, e.Source, e.UpdatedAt))
                << i;
            // Comparing the bits is stricter than ==, which would accept 0.0 for -0.0. A score
            // summed in a different order could differ in its last bit and would fail here.
            EXPECT_EQ(std::bit_cast<uint64_t>(g.Score), std::bit_cast<uint64_t>(e.Score)) << i;
          }
        }
      }
    }
  }
}

TEST_F(FTSChunksTest, StoresTheSegmentedCopyOfEachChunk) {
  struct Case {
    std::string text, seg;
  };
  // Chinese characters become single terms, ASCII runs are lowercased and kept whole, and
  // punctuation drops out. An accented letter is cut off from the ASCII beside it, so "déf"
  // becomes "d é f".
  const Case cases[] = {
      {"本季度 Revenue（Q3）增长", "本 季 度 revenue q3 增 长"},
      {"  ÄBC déf  ", "ä bc d é f"},
      {"  !!! ...  ", "!!! ..."},  // nothing to segment: the trimmed text itself
      {"", ""},
  };
  std::vector<ChunkRecord> chunks;
  // Each chunk index is the position of its case, so reading the rows back ordered by chunk_index
  // lines them up with the table. The text column must keep the original, outer blanks included.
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
  // The second chunk has no term in common with the query, so a single hit shows that the match
  // really filters.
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

  // A blank query, or a blank file id in a search, gives an empty result and not an error, unlike
  // the blank file id in the write calls.
  EXPECT_TRUE(idx_->SearchChunks("   ", 10)->empty());
  EXPECT_TRUE(idx_->SearchChunksInFile("  ", "预算", 10)->empty());
  EXPECT_EQ(idx_->SearchChunksInFile("/report.docx", "预算", 10)->size(), 1u);
  EXPECT_TRUE(idx_->SearchChunksInFile("/other.docx", "预算", 10)->empty());

  std::vector<ChunkRecord> many;
  // 250 matches are more than the upper limit, so the cap shows: a limit of 0 becomes 20, 1000 is
  // cut to 200, and 7 and 3 are used as given.
  for (int i = 0; i < 250; ++i) many.push_back(Chunk(i, fmt::format("common word {}", i)));
  ASSERT_TRUE(idx_->UpsertChunks("/many.txt", many));
  EXPECT_EQ(idx_->SearchChunks("common", 0)->size(), 20u);
  EXPECT_EQ(idx_->SearchChunks("common", 1000)->size(), 200u);
  EXPECT_EQ(idx_->SearchChunks("common", 7)->size(), 7u);
  EXPECT_EQ(idx_->SearchChunksInFile("/many.txt", "common", 3)->size(), 3u);
}

TEST_F(FTSChunksTest, BetterMatchesComeFirst) {
  std::vector<ChunkRecord> rows;
  // The filler rows keep "budget" rare. With 2 matches in 22 rows the term's weight is log(20.5 /
  // 2.5), about 2.1. With only the two matching rows it would be log(0.5 / 2.5), below zero, and
  // FTS5 puts a tiny constant in its place.
  for (int i = 0; i < 20; ++i) rows.push_back(Chunk(i, fmt::format("filler paragraph number {}", i)));
  // Three of its four words match, against one of fourteen in the next row, so both term frequency
  // and shorter length favour this one.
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
  // Chunk 1 had the only "contract", so an empty answer shows that the term left the index along
  // with the row.
  EXPECT_TRUE(idx_->SearchChunks("contract", 10)->empty());
  // Deleting a file that has no chunks counts as success, so callers needn't check first.
  EXPECT_TRUE(idx_->DeleteChunksByFile("/never.pdf"));
}

}  // namespace
}  // namespace pelora::storage
