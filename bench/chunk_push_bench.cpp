// chunk_push_bench: the semantic plugin's PushFileChunks, 200 chunks and about 1 MiB of mixed Chinese
// and English text a call, through the real plugin-side client, the RPC server, the kernel's chunk
// sink, the event bus and the chunk ingest into the real chunk store of the full-text index. Prints the
// end-to-end rate (until the ingest has stored every chunk) and the call latency (p50, p99; a call
// returns once the ingest has queued its batch).
// Floors in the same run: the same batches written with UpsertChunks straight into a fresh index; its
// two shares apart (the segmenting, which the chunk ingest does on the publisher's thread, and the
// writing of batches segmented beforehand, the ingest worker's share); FTS5 alone (the segmented texts
// into a bare FTS5 table, no row table), once reading the tokens and once handed the tokens found
// with the segments; and the RPC path alone into a sink that only counts. Peer in
// the same run: the same batches written the plain way (per chunk a delete and an insert statement,
// SQLite's own tokenizer), which stores the same rows and index entries as UpsertChunks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/event/bus.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "indexing/chunk_ingest/chunk_ingest_service.h"
#include "kernel/plugin_sinks.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_tokenizer.h"

namespace {

using namespace pelora;
using namespace pelora::plugin_services;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kCalls = 48;
constexpr int kChunks = 200;

class StubHost final : public ParentRPCHost {
 public:
  explicit StubHost(std::shared_ptr<plugin::FileChunkSink> sink) : sink_(std::move(sink)) {}
  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>&) override { return Ok(); }
  std::optional<Result<std::vector<std::string>>> SearchHistory(int) override { return std::nullopt; }
  std::optional<std::vector<HotFileItem>> HotFiles(int64_t, double) override { return std::nullopt; }
  std::optional<PluginConfigView> PluginConfig() override { return std::nullopt; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return "{}"; }
  std::optional<bool> RequestMainUI(std::string_view, std::string_view) override { return std::nullopt; }
  std::shared_ptr<foundation::Logger> HostLogger() override { return nullptr; }
  std::shared_ptr<plugin::FileChunkSink> ChunkSink() override { return sink_; }

 private:
  std::shared_ptr<plugin::FileChunkSink> sink_;
};

class CountingSink final : public plugin::FileChunkSink {
 public:
  Status PublishFileChunks(const foundation::VectorChunksEvent& ev) override {
    chunks += static_cast<int64_t>(ev.Chunks.size());
    return Ok();
  }
  std::atomic<int64_t> chunks{0};
};

// One call's batch: 200 chunks of mixed text, about 5 KiB each.
std::vector<foundation::ChunkRecord> Batch(int call, size_t* bytes) {
  static const char* kWords[] = {"季度", "报告", "revenue", "增长", "summary", "客户", "合同", "delivery",
                                 "项目", "进度", "budget", "风险", "评估", "market", "分析", "quarterly"};
  std::vector<foundation::ChunkRecord> out;
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(call + 1);
  for (int i = 0; i < kChunks; ++i) {
    foundation::ChunkRecord c;
    c.ChunkIndex = i;
    c.PageNum = i / 10;
    c.Source = "vector";
    while (c.Text.size() < 5100) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c.Text += kWords[x % 16];
      c.Text += ' ';
    }
    *bytes += c.Text.size();
    out.push_back(std::move(c));
  }
  return out;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

struct Run {
  double mb_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Pushes every batch through a client of `server`; `drained` waits until the store has them.
Run Push(ParentRPCServer& server, const std::vector<std::vector<foundation::ChunkRecord>>& batches, size_t bytes,
         const std::function<void()>& drained) {
  auto client = ParentRPCClient::NewParentRPCClient(server.Addr(), server.NewTokenForPlugin("vector"));
  if (!client) return {};
  std::vector<double> lat;
  const auto start = Steady::now();
  for (size_t i = 0; i < batches.size(); ++i) {
    const auto t0 = Steady::now();
    auto st = (*client)->PushFileChunks(fmt::format("/bench/文档-{}.pdf", i), "/bench/doc.pdf", batches[i]);
    lat.push_back(Seconds(Steady::now() - t0) * 1000);
    if (!st) fmt::print(stderr, "push failed: {}\n", st.error().Text());
  }
  drained();
  const double secs = Seconds(Steady::now() - start);
  return {static_cast<double>(bytes) / (1 << 20) / secs, Percentile(lat, 0.5), Percentile(lat, 0.99)};
}

}  // namespace

// Arguments pick parts to run ("road", "store", "rpc"; all by default, or one store: "plain", "upsert",
// "prepared", "raw", "replayed"), for profiling one of them.
int main(int argc, char** argv) {
  auto want = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  const fs::path dir = fs::temp_directory_path() / fmt::format("chunk_push_bench-{}", ::getpid());
  fs::create_directories(dir);
  size_t bytes = 0;
  std::vector<std::vector<foundation::ChunkRecord>> batches;
  for (int i = 0; i < kCalls; ++i) batches.push_back(Batch(i, &bytes));

  if (want("road")) {  // the whole road
    auto fts = storage::FTSIndex::NewFTSIndex((dir / "full.db").string());
    if (!fts) return fmt::print(stderr, "{}\n", fts.error().Text()), 0;
    auto bus = foundation::NewBus();
    auto ingest = std::make_shared<indexing::ChunkIngestService>(*fts, nullptr);
    auto sub = kernel::SubscribeChunkIngest(*bus, ingest, nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread worker([&, c = ctx] { ingest->Run(c); });
    auto server = ParentRPCServer::NewParentRPCServer(std::make_shared<StubHost>(std::make_shared<kernel::ChunkSink>(bus)));
    if (!server) return 0;
    const int64_t want = int64_t{kCalls} * kChunks;
    Run r = Push(**server, batches, bytes, [&] {
      while (ingest->WrittenChunks() + ingest->DroppedBatches() * kChunks < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    fmt::print("chunk_push_mb_per_s: {:.1f} MB/s\n", r.mb_per_s);
    fmt::print("chunk_push_call_p50: {:.2f} ms\n", r.p50_ms);
    fmt::print("chunk_push_call_p99: {:.2f} ms\n", r.p99_ms);
    fmt::print("chunk_push_dropped_batches: {} batches\n", ingest->DroppedBatches());
    cancel();
  }
  // The two stores run twice, taking turns, and the better run of each counts: whichever store runs
  // first after the whole road is slowed by what that left behind.
  auto upsert = [&](int run) -> double {
    auto fts = storage::FTSIndex::NewFTSIndex((dir / fmt::format("floor-{}.db", run)).string());
    if (!fts) return 0;
    const auto start = Steady::now();
    for (size_t i = 0; i < batches.size(); ++i) (void)(*fts)->UpsertChunks(fmt::format("/bench/文档-{}.pdf", i), batches[i]);
    return static_cast<double>(bytes) / (1 << 20) / Seconds(Steady::now() - start);
  };
  // The plain way, on a connection set up as the index's writer.
  auto plain = [&](int run) -> double {
    const std::string path = (dir / fmt::format("plain-{}.db", run)).string();
    if (auto fts = storage::FTSIndex::NewFTSIndex(path); !fts || !(*fts)->Close()) return 0;
    sqlite::OpenOptions o;
    o.cache_size_kib = 64 * 1024;
    o.mmap_size = 256LL * 1024 * 1024;
    o.wal_autocheckpoint = 16384;
    o.journal_size_limit = 64LL * 1024 * 1024;
    auto db = sqlite::Connection::Open(path, o);
    if (!db) return 0;
    const auto start = Steady::now();
    for (size_t i = 0; i < batches.size(); ++i) {
      const std::string file_id = fmt::format("/bench/文档-{}.pdf", i);
      (void)(*db)->Exec("BEGIN");
      auto del = (*db)->Prepare("DELETE FROM file_chunks WHERE file_id = ? AND chunk_index = ?");
      auto ins = (*db)->Prepare(
          "INSERT INTO file_chunks (file_id, chunk_index, text, text_seg, page_num, ts_start_ms, ts_end_ms, source, "
          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!del || !ins) return 0;
      for (const auto& c : batches[i]) {
        std::string seg(text::TrimSpace(storage::TokenizeChinese(c.Text)));
        del->Reset();
        (void)del->Bind(1, file_id);
        (void)del->Bind(2, c.ChunkIndex);
        (void)del->Run();
        ins->Reset();
        (void)ins->Bind(1, file_id);
        (void)ins->Bind(2, c.ChunkIndex);
        (void)ins->Bind(3, c.Text);
        (void)ins->Bind(4, seg);
        (void)ins->Bind(5, c.PageNum);
        (void)ins->Bind(6, c.TSStartMs);
        (void)ins->Bind(7, c.TSEndMs);
        (void)ins->Bind(8, c.Source);
        (void)ins->Bind(9, int64_t{0});
        (void)ins->Run();
      }
      (void)(*db)->Exec("COMMIT");
    }
    return static_cast<double>(bytes) / (1 << 20) / Seconds(Steady::now() - start);
  };
  // The parts of UpsertChunks: the segmenting and the finding of the index's tokens, which the chunk
  // ingest does on the publisher's thread (and helpers) ahead of the writer, and the writing of
  // batches prepared beforehand (the writer's own share).
  std::vector<storage::ChunkWriter::Prepared> prepared;
  double segment_mb_per_s = 0;
  {
    auto fts = storage::FTSIndex::NewFTSIndex((dir / "segment.db").string());
    if (!fts) return 0;
    const auto start = Steady::now();
    for (const auto& b : batches) prepared.push_back((*fts)->PrepareChunks(b));
    segment_mb_per_s = static_cast<double>(bytes) / (1 << 20) / Seconds(Steady::now() - start);
  }
  auto write_prepared = [&](int run) -> double {
    auto fts = storage::FTSIndex::NewFTSIndex((dir / fmt::format("prepared-{}.db", run)).string());
    if (!fts) return 0;
    const auto start = Steady::now();
    for (size_t i = 0; i < batches.size(); ++i) {
      (void)(*fts)->UpsertPreparedChunks(fmt::format("/bench/文档-{}.pdf", i), batches[i], prepared[i]);
    }
    return static_cast<double>(bytes) / (1 << 20) / Seconds(Steady::now() - start);
  };
  // FTS5 alone: the segmented texts into a bare FTS5 table through the index writer's tokenizer, a
  // transaction per call; no row table, no triggers.
  // With `replayed`, the tokens found ahead answer (as they do for UpsertPreparedChunks), leaving
  // FTS5's own share of an insert.
  auto raw_fts5 = [&](int run, bool replayed) -> double {
    sqlite::OpenOptions o;
    o.cache_size_kib = 64 * 1024;
    o.mmap_size = 256LL * 1024 * 1024;
    o.wal_autocheckpoint = 16384;
    o.journal_size_limit = 64LL * 1024 * 1024;
    auto db = sqlite::Connection::Open((dir / fmt::format("raw-{}-{}.db", run, replayed)).string(), o);
    if (!db || !storage::InstallSegmentedUnicode61(**db)) return 0;
    if (!(*db)->Exec("CREATE VIRTUAL TABLE t USING fts5(text_seg, tokenize='unicode61')")) return 0;
    auto ins = (*db)->Prepare("INSERT INTO t(text_seg) VALUES (?)");
    if (!ins) return 0;
    const auto start = Steady::now();
    static const storage::AheadTokens kNone;
    for (const auto& p : prepared) {
      storage::TokenReplay replay(replayed && p.tokens ? *p.tokens : kNone);
      replay.Select(0);
      (void)(*db)->Exec("BEGIN");
      for (const auto& seg : p.segments) {
        ins->Reset();
        (void)ins->Bind(1, seg);
        (void)ins->Run();
      }
      (void)(*db)->Exec("COMMIT");
    }
    return static_cast<double>(bytes) / (1 << 20) / Seconds(Steady::now() - start);
  };
  double best_plain = 0, best_upsert = 0, best_prepared = 0, best_raw = 0, best_replayed = 0;
  // "store" runs every store twice; "plain", "upsert", "prepared" and "raw" run that one once (for
  // instruction counts of one of them).
  const bool all = want("store");
  for (int run = 0; run < 2; ++run) {
    if (all || (run == 0 && want("plain"))) best_plain = std::max(best_plain, plain(run));
    if (all || (run == 0 && want("upsert"))) best_upsert = std::max(best_upsert, upsert(run));
    if (all || (run == 0 && want("prepared"))) best_prepared = std::max(best_prepared, write_prepared(run));
    if (all || (run == 0 && want("raw"))) best_raw = std::max(best_raw, raw_fts5(run, false));
    if (all || (run == 0 && want("replayed"))) best_replayed = std::max(best_replayed, raw_fts5(run, true));
  }
  fmt::print("floor_upsert_chunks_mb_per_s: {:.1f} MB/s\n", best_upsert);
  fmt::print("peer_plain_store_mb_per_s: {:.1f} MB/s\n", best_plain);
  fmt::print("floor_segment_only_mb_per_s: {:.1f} MB/s\n", segment_mb_per_s);
  fmt::print("floor_write_segmented_mb_per_s: {:.1f} MB/s\n", best_prepared);
  fmt::print("floor_raw_fts5_insert_mb_per_s: {:.1f} MB/s\n", best_raw);
  fmt::print("floor_raw_fts5_replayed_insert_mb_per_s: {:.1f} MB/s\n", best_replayed);
  if (want("rpc")) {  // floor: the RPC path alone
    auto sink = std::make_shared<CountingSink>();
    auto server = ParentRPCServer::NewParentRPCServer(std::make_shared<StubHost>(sink));
    if (!server) return 0;
    Run r = Push(**server, batches, bytes, [] {});
    fmt::print("floor_rpc_only_mb_per_s: {:.1f} MB/s\n", r.mb_per_s);
    fmt::print("floor_rpc_only_call_p99: {:.2f} ms\n", r.p99_ms);
  }
  fmt::print("chunk_push_payload: {:.2f} MiB per call\n", static_cast<double>(bytes) / (1 << 20) / kCalls);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
