/*
 * Runs the chunk ingest service with a real index on disk and checks queue limits, storing order,
 * shutdown and failure counts. Enqueue prepares a batch on the calling thread and queues it; Run,
 * on a worker thread, hands queued batches to a chunk writer, and drains the queue once its
 * context is cancelled. Three writers wrap the index and add gates or counters, so that a test can
 * hold the worker or a publisher at a known point. Tests then wait for the written count and read
 * the index directly. Timeouts of Wait run on a manual clock.
 */
#include "indexing/chunk_ingest/chunk_ingest_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "foundation/log/logger.h"
#include "runtime/sqlite.h"
#include "storage/fts/fts_index.h"
#include "support/eventually.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

using pelora::testing::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real chunk store behind a gate: while the gate is closed, a store waits inside the writer, as
// a busy database would hold the worker.
class GatedWriter final : public storage::ChunkWriter {
 public:
  explicit GatedWriter(std::shared_ptr<storage::FTSIndex> fts) : fts_(std::move(fts)) {}

  // The entry is counted before the wait, so WaitEntered returns while the store is still stuck.
  // The lock is dropped before the index is called, so the gate can be worked while the database
  // is busy.
  Result<int64_t> UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    lk.unlock();
    return fts_->UpsertChunks(file_id, records);
  }
  Status DeleteChunksByFile(std::string_view file_id) override { return fts_->DeleteChunksByFile(file_id); }

  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return entered_ >= n; });
  }

 private:
  std::shared_ptr<storage::FTSIndex> fts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
};

// The real chunk store, whose database-free share of a store (PrepareChunks) is watched: the thread it
// runs on, a gate that holds the preparing of one file, and the order batches reach the store.
class PreparingWriter final : public storage::ChunkWriter {
 public:
  explicit PreparingWriter(std::shared_ptr<storage::FTSIndex> fts) : fts_(std::move(fts)) {}

  Result<int64_t> UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) override {
    return fts_->UpsertChunks(file_id, records);
  }
  Prepared PrepareChunks(const std::vector<foundation::ChunkRecord>& records) override {
    std::unique_lock lk(mu_);
    prepared_on_.push_back(std::this_thread::get_id());
    // The service has put the batch id into the chunks by now: Batch leaves their FileID blank,
    // yet the held id is matched here. If nothing is held, a blank FileID also matches, but the
    // wait then ends at once.
    if (!records.empty() && records[0].FileID == held_) {
      held_entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return held_.empty(); });
    }
    lk.unlock();
    return fts_->PrepareChunks(records);
  }
  Result<int64_t> UpsertPreparedChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records,
                                       Prepared prepared) override {
    {
      std::lock_guard lk(mu_);
      stored_.emplace_back(file_id);
      stored_on_ = std::this_thread::get_id();
      // A batch that was cut for the index brings one segment per record; a differing count means
      // that it arrives unprepared.
      if (prepared.segments.size() != records.size()) ++unprepared_;
    }
    return fts_->UpsertPreparedChunks(file_id, records, std::move(prepared));
  }
  Status DeleteChunksByFile(std::string_view file_id) override { return fts_->DeleteChunksByFile(file_id); }

  void Hold(const std::string& file_id) {
    std::lock_guard lk(mu_);
    held_ = file_id;
  }
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return held_entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_.clear();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool held_entered_ = false;
  std::vector<std::thread::id> prepared_on_;
  std::vector<std::string> stored_;
  std::thread::id stored_on_;
  int unprepared_ = 0;

 private:
  std::shared_ptr<storage::FTSIndex> fts_;
};

// The real chunk store, counting how each batch got its tokens; the first store waits at a gate
// until the test opens it, so that the batches after it queue up.
class TokenWatchingWriter final : public storage::ChunkWriter {
 public:
  explicit TokenWatchingWriter(std::shared_ptr<storage::FTSIndex> fts) : fts_(std::move(fts)) {}

  Result<int64_t> UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) override {
    return fts_->UpsertChunks(file_id, records);
  }
  Prepared PrepareChunks(const std::vector<foundation::ChunkRecord>& records) override {
    ++with_tokens_;
    return fts_->PrepareChunks(records);
  }
  Prepared SegmentChunks(const std::vector<foundation::ChunkRecord>& records) override {
    ++segments_only_;
    return fts_->SegmentChunks(records);
  }
  std::shared_ptr<const storage::AheadTokens> FindChunkTokens(std::span<const std::string> segments) override {
    ++found_later_;
    return fts_->FindChunkTokens(segments);
  }
  Result<int64_t> UpsertPreparedChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records,
                                       Prepared prepared) override {
    {
      std::unique_lock lk(mu_);
      // The gate starts closed and Open is final, so the first store parks the worker and later
      // stores pass freely.
      cv_.wait(lk, [&] { return open_; });
    }
    if (prepared.tokens) ++stored_with_tokens_;
    return fts_->UpsertPreparedChunks(file_id, records, std::move(prepared));
  }
  Status DeleteChunksByFile(std::string_view file_id) override { return fts_->DeleteChunksByFile(file_id); }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Atomic because they are raised outside mu_, by publisher and worker threads.
  std::atomic<int> with_tokens_{0}, segments_only_{0}, found_later_{0}, stored_with_tokens_{0};

 private:
  std::shared_ptr<storage::FTSIndex> fts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Every row and index block of the chunk tables.
std::vector<std::string> ChunkTableBytes(const std::string& path) {
  auto db = sqlite::Connection::Open(path).value();
  // hex() makes blobs and text comparable byte for byte, and the ORDER BY makes the row order
  // fixed. The _data and _docsize tables are where FTS5 keeps its index blocks and the token
  // counts per row.
  return testing::QueryRows(*db, {"SELECT rowid, file_id, chunk_index, hex(text), hex(text_seg), page_num, source "
                                  "FROM file_chunks ORDER BY rowid",
                                  "SELECT id, hex(block) FROM file_chunks_fts_data ORDER BY id",
                                  "SELECT id, hex(sz) FROM file_chunks_fts_docsize ORDER BY id"});
}

// Chunks get indexes 0 to chunks - 1 and differ in their last number; 0 gives an event without
// chunks. The word revenue is in each text, so a search for it counts the stored chunks. The
// chunks' own file id is blank unless a test passes one.
foundation::VectorChunksEvent Batch(const std::string& file_id, int chunks, const std::string& chunk_file_id = "") {
  foundation::VectorChunksEvent b;
  b.FileID = file_id;
  b.Path = file_id;
  for (int i = 0; i < chunks; ++i) {
    foundation::ChunkRecord c;
    c.FileID = chunk_file_id;
    c.ChunkIndex = i;
    c.Text = "季度 revenue summary part " + std::to_string(i);
    c.Source = "vector";
    b.Chunks.push_back(c);
  }
  return b;
}

class ChunkIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fts = storage::FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
    ASSERT_TRUE(fts.has_value()) << fts.error().Text();
    fts_ = *fts;
    writer_ = std::make_shared<GatedWriter>(fts_);
    svc_ = std::make_unique<ChunkIngestService>(writer_, logger_, ChunkIngestService::Options{.clock = &clock_});
  }
  // The gate opens first, as a worker parked in the writer would not get to see the cancellation.
  // Run takes the context, not the jthread's stop token, so cancel_ must come before the
  // assignment, which joins the thread.
  void TearDown() override {
    writer_->Open();
    cancel_();
    worker_ = {};
  }

  void StartWorker() {
    worker_ = std::jthread([this] { svc_->Run(ctx_); });
  }
  std::string LogText() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }
  size_t Stored(const std::string& file_id, int n) {
    std::vector<int64_t> idx;
    for (int i = 0; i < n; ++i) idx.push_back(i);
    auto got = fts_->GetChunks(file_id, idx);
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? got->size() : 0;
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  // Order matters: members are destroyed from the bottom up, so the worker is joined before the
  // service goes, and the directory goes after the index and the logger that use it. logger_ also
  // needs tmp_ and clock_ to be built before it.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<GatedWriter> writer_;
  std::unique_ptr<ChunkIngestService> svc_;
  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
  std::jthread worker_;
};

TEST_F(ChunkIngestTest, QueueOf64WhileTheWorkerIsBusy) {
  writer_->Close();
  StartWorker();
  svc_->Enqueue(Batch("/busy.txt", 2));
  ASSERT_TRUE(writer_->WaitEntered(1));  // the worker holds the first batch

  // With /busy.txt out of the queue, 64 batches fill it exactly and the next one is refused: the
  // newest batch is lost, not the oldest.
  for (int i = 0; i < 64; ++i) svc_->Enqueue(Batch("/f" + std::to_string(i) + ".txt", 2));
  EXPECT_EQ(svc_->QueueSize(), 64u);
  EXPECT_EQ(svc_->DroppedBatches(), 0);
  svc_->Enqueue(Batch("/one-too-many.txt", 3));
  EXPECT_EQ(svc_->DroppedBatches(), 1);
  const std::string logs = LogText();
  EXPECT_EQ(Count(logs, "[ChunkIngest] queue full, drop batch (file=/one-too-many.txt, chunks=3)"), 1u) << logs;

  writer_->Open();
  // 2 chunks of the busy batch + 64 x 2 queued = 130; the three of the refused batch are missing.
  ASSERT_TRUE(Eventually([&] { return svc_->WrittenChunks() == 130; }));
  EXPECT_EQ(Stored("/f63.txt", 2), 2u);
  EXPECT_EQ(Stored("/one-too-many.txt", 3), 0u);
  cancel_();
  EXPECT_TRUE(svc_->Wait(3s));
  EXPECT_NE(LogText().find("[ChunkIngest] worker stopped (written=130 dropped=1 failed=0)"), std::string::npos);
}

TEST_F(ChunkIngestTest, BlankIdsAndChunkKeys) {
  StartWorker();
  svc_->Enqueue(Batch("  \t", 2));
  svc_->Enqueue(Batch("/empty.txt", 0));
  svc_->Enqueue(Batch("  /docs/a.txt ", 2, "/some/other/file"));
  ASSERT_TRUE(Eventually([&] { return svc_->WrittenChunks() == 2; }));
  EXPECT_EQ(svc_->DroppedBatches(), 0) << "a blank id is not counted as dropped";
  EXPECT_NE(LogText().find("[警告] [ChunkIngest] drop batch: empty file id (path=  \t, chunks=2)"), std::string::npos);

  auto got = fts_->GetChunks("/docs/a.txt", {0, 1});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  // The batch id, trimmed of its blanks, replaces the chunks' own: a lookup under /some/other/file
  // finds nothing.
  for (const auto& c : *got) EXPECT_EQ(c.FileID, "/docs/a.txt");
  EXPECT_EQ(Stored("/some/other/file", 2), 0u);
  auto hits = fts_->SearchChunks("revenue", 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 2u);
}

TEST_F(ChunkIngestTest, PublisherMayReuseItsList) {
  StartWorker();
  // The gate closes before Enqueue, so the store cannot have finished when the event is changed
  // below. The batch must keep its own chunks: index 0 and the first text are what gets stored.
  writer_->Close();
  foundation::VectorChunksEvent b = Batch("/a.txt", 1);
  svc_->Enqueue(b);
  b.Chunks[0].Text = "changed after publishing";
  b.Chunks[0].ChunkIndex = 7;
  writer_->Open();
  ASSERT_TRUE(Eventually([&] { return svc_->WrittenChunks() == 1; }));
  auto got = fts_->GetChunks("/a.txt", {0});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Text, "季度 revenue summary part 0");
}

TEST_F(ChunkIngestTest, ShutdownDrainsTheQueueWithinTheBound) {
  writer_->Close();
  StartWorker();
  svc_->Enqueue(Batch("/first.txt", 1));
  ASSERT_TRUE(writer_->WaitEntered(1));
  for (int i = 0; i < 10; ++i) svc_->Enqueue(Batch("/q" + std::to_string(i) + ".txt", 1));
  cancel_();

  // The kernel waits 3 s; the worker is still stuck, so the wait runs out.
  std::atomic<int> answer{-1};
  // Wait blocks until the manual clock moves, so it needs a thread of its own while the test
  // advances the time. The timer must be armed before the 3 s are added, or they would not count
  // towards the wait.
  std::jthread waiter([&] { answer = svc_->Wait(3s) ? 1 : 0; });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(3s);
  waiter = {};
  EXPECT_EQ(answer.load(), 0);

  // Once the store answers, every queued batch is stored before done closes.
  writer_->Open();
  // Nobody moves the clock during this wait, so true means that the worker has finished: 1 held +
  // 10 queued = 11 chunks.
  EXPECT_TRUE(svc_->Wait(3s));
  EXPECT_EQ(svc_->WrittenChunks(), 11);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Stored("/q" + std::to_string(i) + ".txt", 1), 1u) << i;
  EXPECT_EQ(svc_->QueueSize(), 0u);

  // After the worker stopped, batches are queued but never stored.
  svc_->Enqueue(Batch("/late.txt", 1));
  EXPECT_EQ(svc_->QueueSize(), 1u);
  EXPECT_EQ(Stored("/late.txt", 1), 0u);
}

// The text of a batch is cut for the index on its publisher's thread, while the worker stores earlier
// batches; a batch whose cutting takes longer keeps its place ahead of later ones.
TEST_F(ChunkIngestTest, PreparedOnThePublisherAndStoredInQueueOrder) {
  auto writer = std::make_shared<PreparingWriter>(fts_);
  ChunkIngestService svc(writer, logger_, ChunkIngestService::Options{.clock = &clock_});
  std::jthread worker([&] { svc.Run(ctx_); });
  writer->Hold("/slow.txt");
  // Enqueue does not return while its own preparing is held, so the slow batch needs its own
  // thread; otherwise the test would never reach the fast one.
  std::jthread slow([&] { EXPECT_TRUE(svc.Enqueue(Batch("/slow.txt", 3))); });
  ASSERT_TRUE(writer->WaitHeld());
  EXPECT_TRUE(svc.Enqueue(Batch("/fast.txt", 2)));
  // The slow batch took its place before it was prepared, and the worker does not pass it for the
  // ready one: both still count as queued.
  EXPECT_EQ(svc.QueueSize(), 2u);
  writer->Release();
  slow = {};
  ASSERT_TRUE(Eventually([&] { return svc.WrittenChunks() == 5; }));
  cancel_();
  worker = {};

  std::lock_guard lk(writer->mu_);
  EXPECT_EQ(writer->stored_, (std::vector<std::string>{"/slow.txt", "/fast.txt"}));
  EXPECT_EQ(writer->unprepared_, 0);
  ASSERT_EQ(writer->prepared_on_.size(), 2u);
  for (const auto& id : writer->prepared_on_) EXPECT_NE(id, writer->stored_on_);
  EXPECT_EQ(Stored("/slow.txt", 3), 3u);
  auto hits = fts_->SearchChunks("revenue", 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 5u);
}

TEST_F(ChunkIngestTest, AQueueFindsItsTokensInTurnAndStoresWhatTheIndexStores) {
  // Six batches queue behind a held store: the first three (the one held and the next two) are
  // prepared with their tokens by their publisher, the other three segmented only and given their
  // tokens once next in turn. Every batch is stored with tokens, and the tables hold the same bytes
  // as the same batches written straight into an index.
  auto writer = std::make_shared<TokenWatchingWriter>(fts_);
  ChunkIngestService svc(writer, logger_, ChunkIngestService::Options{.clock = &clock_});
  std::vector<foundation::VectorChunksEvent> batches;
  for (int b = 0; b < 6; ++b) {
    auto batch = Batch("/doc-" + std::to_string(b) + ".pdf", 40);
    for (auto& c : batch.Chunks) c.Text += " Ünïcödé 报告 " + std::to_string(b) + " !!";
    batches.push_back(std::move(batch));
  }
  std::jthread worker([&] { svc.Run(ctx_); });
  ASSERT_TRUE(svc.Enqueue(batches[0]));
  // Waiting for the worker to take the first batch fixes the positions: left in the queue, it
  // could shift which of the next batches get their tokens at once.
  ASSERT_TRUE(Eventually([&] { return svc.QueueSize() == 0; }));  // taken, held in its store
  for (size_t b = 1; b < batches.size(); ++b) ASSERT_TRUE(svc.Enqueue(batches[b]));
  writer->Open();
  ASSERT_TRUE(Eventually([&] { return svc.WrittenChunks() == 6 * 40; }));
  cancel_();
  worker = {};
  // Batches 0 to 2 go through PrepareChunks, 3 to 5 through SegmentChunks and then one
  // FindChunkTokens each: 3 + 3 = 6 stored with tokens.
  EXPECT_EQ(writer->with_tokens_.load(), 3);
  EXPECT_EQ(writer->segments_only_.load(), 3);
  EXPECT_EQ(writer->found_later_.load(), 3);
  EXPECT_EQ(writer->stored_with_tokens_.load(), 6);

  const std::string direct_path = (tmp_ / "direct.db").string();
  auto direct = storage::FTSIndex::NewFTSIndex(direct_path).value();
  for (auto& b : batches) {
    // The service fills in these ids on its route; written directly, the chunks need them set here
    // to be the same records. Keeping the order of the batches keeps the rowids comparable.
    for (auto& c : b.Chunks) c.FileID = b.FileID;
    ASSERT_TRUE(direct->UpsertChunks(b.FileID, b.Chunks));
  }
  ASSERT_TRUE(direct->Close());
  ASSERT_TRUE(fts_->Close());
  // updated_at is left out: the two stores ran at other times.
  EXPECT_EQ(ChunkTableBytes((tmp_ / "fts_index.db").string()), ChunkTableBytes(direct_path));
}

TEST_F(ChunkIngestTest, StoreFailuresAreCounted) {
  StartWorker();
  // A closed index makes the store fail. One batch of 4 chunks counts as one failure and adds no
  // written chunks.
  ASSERT_TRUE(fts_->Close());
  svc_->Enqueue(Batch("/x.txt", 4));
  // The counter and the log line are two steps of the worker: wait for both.
  const std::string line = "[错误] [ChunkIngest] persist chunks failed (file=/x.txt, path=/x.txt, chunks=4): ";
  ASSERT_TRUE(Eventually([&] { return svc_->FailedBatches() == 1 && LogText().find(line) != std::string::npos; }));
  EXPECT_EQ(svc_->WrittenChunks(), 0);
}

TEST_F(ChunkIngestTest, RunOnceWaitAndNoWriter) {
  EXPECT_TRUE(svc_->Wait(3s)) << "never started";
  StartWorker();
  svc_->Enqueue(Batch("/started.txt", 1));
  // The first Run must be under way before the second call: if the test thread got there first, it
  // would become the worker and block until the cancellation in TearDown, which it could then not
  // reach.
  ASSERT_TRUE(Eventually([&] { return svc_->WrittenChunks() == 1; }));
  svc_->Run(ctx_);  // a second Run returns at once
  EXPECT_NE(LogText().find("[警告] [ChunkIngest] worker already started, ignore duplicate Run"), std::string::npos);
  EXPECT_FALSE(svc_->Wait(0s)) << "the worker runs on";

  ChunkIngestService none(nullptr, logger_, ChunkIngestService::Options{.clock = &clock_});
  // Without a writer Run returns at once, so it can be called on the test thread with a context
  // that is not cancelled.
  none.Run(Context::Background());
  EXPECT_TRUE(none.Wait(0s));
  EXPECT_NE(LogText().find("[ChunkIngest] writer is nil, worker exits"), std::string::npos);
  none.Enqueue(Batch("/n.txt", 1));
  EXPECT_EQ(none.WrittenChunks(), 0);
}

}  // namespace
}  // namespace pelora::indexing
