// The kernel's chunk, progress and snapshot adapters behind the semantic plugin's RPC methods, end to
// end: the real client and server on loopback, the adapter, the real bus, the chunk ingest and the
// real chunk store of the full-text index.
#include "kernel/plugin_sinks.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "storage/fts/fts_index.h"
#include "support/eventually.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"

namespace pelora::kernel {
namespace {

using plugin_services::ParentRPCClient;
using plugin_services::ParentRPCServer;

// Sets only the index and the text; the file id travels beside the chunks, as an argument of
// PushFileChunks or UpsertChunks.
foundation::ChunkRecord Chunk(int64_t index, std::string text) {
  foundation::ChunkRecord c;
  c.ChunkIndex = index;
  c.Text = std::move(text);
  return c;
}

// Wires client to server to host_, and leaves each test to put the sink it needs into host_. One
// temporary folder holds the index and is also the server's data root. clock_ moves only when a
// test sets it, so times taken from it are exact.
class PluginSinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fts = storage::FTSIndex::NewFTSIndex((tmp_ / "fts_index.db").string());
    ASSERT_TRUE(fts) << fts.error().Text();
    fts_ = *fts;
    plugin_services::ParentRPCServerOptions opts;
    opts.clock = &clock_;
    opts.data_root = tmp_.str();
    // The server comes before the client, which needs both its address and a token the server
    // issued for the plugin name "vector".
    auto s = ParentRPCServer::NewParentRPCServer(host_, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto c = ParentRPCClient::NewParentRPCClient(server_->Addr(), server_->NewTokenForPlugin("vector"));
    ASSERT_TRUE(c);
    client_ = *c;
  }
  void TearDown() override {
    // The cancel has to come before the join. Run watches ctx_ and is not given the thread's stop
    // token, so the stop request a jthread makes on assignment would not reach it. Without a
    // worker both lines do nothing.
    cancel_();
    worker_ = {};
  }
  // The ingest the kernel runs, subscribed to the bus the same way, with `queue` batches of room.
  std::shared_ptr<indexing::ChunkIngestService> Ingest(size_t queue, bool run) {
    // A test that wants a worker sets ctx_ and cancel_ before this call, because the thread reads
    // ctx_ through `this` as it starts. With `run` false nothing takes batches out, so the queue
    // keeps what it is given.
    auto ingest = std::make_shared<indexing::ChunkIngestService>(fts_, nullptr,
                                                                 indexing::ChunkIngestService::Options{.queue_size = queue});
    subs_.push_back(SubscribeChunkIngest(*bus_, ingest, nullptr));
    if (run) worker_ = std::jthread([this, ingest] { ingest->Run(ctx_); });
    return ingest;
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<foundation::Bus> bus_ = foundation::NewBus();
  std::vector<foundation::Subscription> subs_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::unique_ptr<ParentRPCServer> server_;
  std::shared_ptr<ParentRPCClient> client_;
  Context ctx_ = Context::Background();
  // A no-op by default, so TearDown can call it in tests that made no cancellable context.
  CancelFunc cancel_ = [] {};
  // Declared last and so destroyed first: the thread is joined before the members it uses go away.
  std::jthread worker_;
};

TEST_F(PluginSinksTest, PushedChunksReachTheChunkStoreThroughBusAndIngest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto ingest = Ingest(indexing::kChunkIngestQueueSize, true);
  host_->SetChunkSink(std::make_shared<ChunkSink>(bus_));
  ASSERT_TRUE(client_->PushFileChunks(" /docs/季度报告.pdf ", "/docs/季度报告.pdf",
                                      {Chunk(0, "季度 revenue 增长 summary"), Chunk(1, "第二页 支出 明细")}));
  // The push returns once the batch is queued and the worker writes it later, so the count is
  // polled before the search.
  ASSERT_TRUE(testing::Eventually([&] { return ingest->WrittenChunks() == 2; }));
  auto hits = fts_->SearchChunks("revenue", 10);
  ASSERT_TRUE(hits) << hits.error().Text();
  // Only chunk 0 holds the word "revenue"; chunk 1 must not match.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].FileID, "/docs/季度报告.pdf");  // the trimmed file id
  EXPECT_EQ((*hits)[0].ChunkIndex, 0);
}

TEST_F(PluginSinksTest, AFullIngestQueueFailsTheCallInsteadOfDroppingTheBatch) {
  auto ingest = Ingest(1, false);  // no worker: the one slot stays taken
  ChunkSink::Options o;
  // With no wait for room the second push fails at once; a longer wait would be measured on
  // clock_, which this test never moves.
  o.room_wait = Duration::zero();
  o.clock = &clock_;
  host_->SetChunkSink(std::make_shared<ChunkSink>(bus_, o));
  // Takes the only slot, so the push of /b.txt finds the queue at 1 of 1. The refusal has to
  // travel back through bus, sink and RPC to the client as an error.
  ASSERT_TRUE(client_->PushFileChunks("/a.txt", "/a.txt", {Chunk(0, "a")}));
  auto st = client_->PushFileChunks("/b.txt", "/b.txt", {Chunk(0, "b")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "publish file chunks: chunk ingest queue full");
  // Still the first batch alone: the refused one neither replaced it nor was added.
  EXPECT_EQ(ingest->QueueSize(), 1u);

  host_->SetChunkSink(std::make_shared<ChunkSink>(nullptr));
  st = client_->PushFileChunks("/c.txt", "/c.txt", {Chunk(0, "c")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "publish file chunks: event bus unavailable");
}

TEST_F(PluginSinksTest, ProgressIsPublishedClampedAndStamped) {
  std::mutex mu;
  std::vector<foundation::IndexProgressEvent> seen;
  subs_.push_back(bus_->Subscribe(foundation::kTopicIndexProgress, [&](const std::string&, const std::any& payload) {
    std::lock_guard lk(mu);
    seen.push_back(std::any_cast<const foundation::IndexProgressEvent&>(payload));
  }));
  host_->SetProgressSink(std::make_shared<ProgressSink>(bus_));
  // ProgressSink gets no clock here; clock_ is known to the server alone, through its options, so
  // this is the time an event without one of its own is given.
  clock_.SetWall(WallTime{} + milliseconds(1750000000456));
  foundation::IndexProgressEvent ev;
  ev.FileID = " f ";
  ev.Stage = "embed";
  // Two pushes try both ends of the range: -5 becomes 0 and 130 becomes 100. The first leaves At
  // unset and gets the clock's milliseconds, the second brings At = 7 and keeps it.
  ev.Percent = -5;
  ASSERT_TRUE(client_->PushIndexProgress(ev));
  ev.Percent = 130;
  ev.At = 7;
  ASSERT_TRUE(client_->PushIndexProgress(ev));
  // Counted without polling: both events must have reached the subscriber by the time the client
  // calls return.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].FileID, "f");
  EXPECT_EQ(seen[0].Stage, "embed");
  EXPECT_EQ(seen[0].Percent, 0);
  EXPECT_EQ(seen[0].At, 1750000000456);
  EXPECT_EQ(seen[1].Percent, 100);
  EXPECT_EQ(seen[1].At, 7);

  host_->SetProgressSink(std::make_shared<ProgressSink>(nullptr));
  auto st = client_->PushIndexProgress(ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "publish index progress: event bus unavailable");
}

TEST_F(PluginSinksTest, SnapshotsCarryTheIndexCountsAndTheVersion) {
  ASSERT_TRUE(fts_->IndexFile("/a.txt", "a.txt", "/a.txt", ".txt"));
  // One file with three chunks gives two different counts, 1 and 3, so a reply that mixed up the
  // two tables would show.
  ASSERT_TRUE(fts_->UpsertChunks("/a.txt", {Chunk(0, "x"), Chunk(1, "y"), Chunk(2, "z")}));
  host_->SetSnapshotter(std::make_shared<IndexSnapshotAdapter>(fts_), fts_->DBPath());
  auto reply = client_->ExportIndexSnapshot((tmp_ / "snap.db").string());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->FTSRows, 1);
  EXPECT_EQ(reply->ChunkRows, 3);
  // Compared with a literal, so this line has to change together with the version the adapter
  // reports.
  EXPECT_EQ(reply->AppVersion, "v0.9.48");
}

}  // namespace
}  // namespace pelora::kernel
