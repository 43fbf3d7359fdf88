// retrieval_bench: search_files' retrieval over a large index. 100,000 synthetic file records in the
// key-value store and the full-text index, a chunk store holding passages of some of them, and a
// plugin that answers its hooks at once. Figures: searchForTool p50/p95 for a knowledge-base hit, a
// keyword hit whose material comes from the chunk store, the fallback to chunks and vector hits, and
// a cached repeat; a second read of a 5 MB docx; lazy indexing of 4,000 blocks. Floors of the same
// run: a bare Search (limit 3), SearchChunks (20) and one hook round trip.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "assistant/material.h"
#include "doc_fixtures/doc_fixtures.h"
#include "foundation/log/logger.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"
#include "synthetic_tree.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its samples by value, so the sort leaves the caller's vector in run order. The index is q
// times the count, rounded down and held to the last element: 200 samples give v[100] for p50 and
// v[190] for p95, while 20 samples give v[19] for p95, the slowest run. An empty vector gives 0.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// The plugin: every hook answers at once from a function of the body.
class BenchHost final : public assistant::PluginHost {
 public:
  // Read without a lock, so hooks are registered before the engine gets the host and the map is
  // not changed after that.
  std::map<std::string, std::function<std::string(const std::string&)>> hooks;
  bool HasHooks(std::string_view e) override { return hooks.contains(std::string(e)); }
  std::string TriggerHookContext(const Context&, std::string_view e, std::string_view body) override {
    auto it = hooks.find(std::string(e));
    return it == hooks.end() ? "{}" : it->second(std::string(body));
  }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view) override {
    return Fail("not used");
  }
};

void report(const std::string& name, const std::vector<double>& v) {
  fmt::print("{}_p50: {:.2f} ms\n", name, pct(v, 0.5));
  fmt::print("{}_p95: {:.2f} ms\n", name, pct(v, 0.95));
}

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pelora-retrieval-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto opened = storage::DB::NewDB((dir / "pebble.db").string());
  if (!opened) return 0;
  std::shared_ptr<storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<storage::SearchRepo>(db);
  auto fts = *storage::FTSIndex::NewFTSIndex((dir / "fts_index.db").string());

  // A fixed seed starts the generator from the same state in every run, so figures of different
  // runs can be compared.
  std::mt19937_64 rng(20240601);
  const auto records = bench::SyntheticRecords(rng, 0, 100'000);
  for (size_t i = 0; i < records.size(); i += 10000) {
    // The min ends the last batch at the end of the records if their count is no multiple of
    // 10,000.
    std::vector<foundation::FileIndexRecord> part(records.begin() + i, records.begin() + std::min(records.size(), i + 10000));
    (void)repo->Records().BatchInsert(part);
    (void)repo->BuildSearchIndex(part);
    std::vector<storage::FileRecord> rows;
    for (const auto& r : part) rows.push_back({r.Path, storage::FTSNameColumn(r.Name), r.Path, r.Extension});
    (void)fts->BatchIndexFiles(rows);
  }
  // Passages of the text-like files: 3 chunks each, for the first 5,000 of them.
  int with_chunks = 0;
  // with_chunks counts files, not chunks: up to 5,000 files give 15,000 chunks. Files with other
  // extensions are passed over without being counted.
  for (const auto& r : records) {
    if (with_chunks >= 5000) break;
    if (r.Extension != ".txt" && r.Extension != ".md" && r.Extension != ".docx") continue;
    std::vector<foundation::ChunkRecord> cs;
    for (int k = 0; k < 3; ++k) {
      foundation::ChunkRecord c;
      c.FileID = r.Path;
      c.ChunkIndex = k;
      // Each passage opens with its file's name and holds 差旅经费, which the fallback round and the
      // SearchChunks floor ask for later.
      c.Text = fmt::format("{} 第{}段：差旅经费与采购流程的说明，编号 {}。", r.Name, k + 1, with_chunks);
      c.Source = "text";
      cs.push_back(std::move(c));
    }
    (void)fts->UpsertChunks(r.Path, cs);
    ++with_chunks;
  }

  auto logger = foundation::Logger::NewLoggerWithDir((dir / "logs").string());
  logger->Close();  // the search service logs every query; the figures are the output here
  auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db), logger);
  search::SearchServiceOptions options;
  options.data_dir = dir.string();
  auto search = *search::SearchService::NewSearchService(repo, config, logger, options);
  // The same index object also becomes the engine's chunk reader below, so name search and passage
  // lookups run on one store.
  search->SetFTSIndex(fts);

  auto host = std::make_shared<BenchHost>();
  host->hooks["vector.health"] = [](const std::string&) { return std::string(R"({"healthy":true})"); };
  std::string kb_reply = json{{"chunks", json::array()}, {"references", json::array()}}.dump();
  std::mutex kb_mu;
  // Captures kb_reply by reference: assigning it between rounds changes what the knowledge base
  // answers without registering the hook again. The lock keeps a reply from being read half
  // written, should a hook run on another thread.
  host->hooks["rag.search_all"] = [&](const std::string&) {
    std::lock_guard lk(kb_mu);
    return kb_reply;
  };
  // The hits name paths of real records, so the files they point at exist in the stores. The
  // string is const after this, which is why its hook needs no lock.
  const std::string vector_reply =
      json{{"hits", {{{"file_id", records[1].Path}, {"score", 0.9}}, {{"file_id", records[2].Path}, {"score", 0.85}}}}}.dump();
  host->hooks["vector.search"] = [&](const std::string&) { return vector_reply; };

  assistant::AIService engine(nullptr);
  engine.SetPluginManager(host);
  engine.SetSearchService(search);
  engine.SetChunkReader(fts);
  engine.SetConfigService(config);

  // A new TurnCitations for every call, so that citations do not pile up from one timed run to the
  // next.
  auto turn = [] { return assistant::WithTurnCitations(Context::Background(), std::make_shared<assistant::TurnCitations>()); };
  constexpr int kRuns = 200;

  // Knowledge-base hits (each query new, so none is cached).
  {
    std::lock_guard lk(kb_mu);
    json chunks = json::array(), refs = json::array();
    for (int i = 0; i < 3; ++i) {
      chunks.push_back({{"kb_id", "kb"}, {"content", "报销流程说明"}, {"metadata", {{"doc_title", "制度"}, {"source_file", fmt::format("/kb/{}.md", i)}}}});
      // Uses the same source_file as the chunk above, which ties each reference to its passage.
      // The scores fall in order: 0.90, 0.88, 0.86.
      refs.push_back({{"source_file", fmt::format("/kb/{}.md", i)}, {"score", 0.9 - 0.02 * i}});
    }
    kb_reply = json{{"chunks", chunks}, {"references", refs}}.dump();
  }
  std::vector<double> kb, cached, keyword, fallback, bare, bare_nohit, chunk_floor, chunk_file_floor, hook_floor;
  for (int i = 0; i < kRuns; ++i) {
    const auto a = Steady::now();
    (void)engine.searchForTool(turn(), fmt::format("报销流程 {}", i), nullptr);
    kb.push_back(ms(Steady::now() - a));
  }
  // Asks the text of i = 0 from the round before, so even the first of these runs is a repeat. It
  // has to follow that round.
  for (int i = 0; i < kRuns; ++i) {
    const auto a = Steady::now();
    (void)engine.searchForTool(turn(), "报销流程 0", nullptr);
    cached.push_back(ms(Steady::now() - a));
  }
  {
    std::lock_guard lk(kb_mu);
    // From here on the knowledge base finds nothing, so the rounds below get their results from
    // the other sources. Moving this above the two rounds before it would change what they
    // measure.
    kb_reply = json{{"chunks", json::array()}, {"references", json::array()}}.dump();
  }
  const std::vector<std::string> names = {"年度报告", "季度预算", "会议纪要", "项目计划", "销售总结", "培训资料"};
  for (int i = 0; i < kRuns; ++i) {
    const auto a = Steady::now();
    (void)engine.searchForTool(turn(), names[i % names.size()], nullptr);
    keyword.push_back(ms(Steady::now() - a));
  }
  // Odd runs ask a phrase that the stored passages hold, even runs one that is not in their fixed
  // wording. The vector hook gives the same two hits for both.
  for (int i = 0; i < kRuns; ++i) {
    const auto a = Steady::now();
    (void)engine.searchForTool(turn(), i % 2 ? "差旅经费" : "zzqx开支明细", nullptr);
    fallback.push_back(ms(Steady::now() - a));
  }
  // Each pass times all five floors in turn. The clock is restarted right before each call, so
  // building the requests is not counted.
  for (int i = 0; i < kRuns; ++i) {
    foundation::SearchRequest req;
    req.Query = names[i % names.size()];
    req.Limit = 3;
    req.Timeout = 5;
    auto a = Steady::now();
    (void)search->Search(req);
    bare.push_back(ms(Steady::now() - a));
    foundation::SearchRequest nohit;
    nohit.Query = i % 2 ? "差旅经费" : "zzqx开支明细";
    nohit.Limit = 3;
    nohit.Timeout = 5;
    a = Steady::now();
    (void)search->Search(nohit);
    bare_nohit.push_back(ms(Steady::now() - a));
    a = Steady::now();
    (void)fts->SearchChunksInFile(records[1].Path, "zzqx开支明细", 3);
    chunk_file_floor.push_back(ms(Steady::now() - a));
    a = Steady::now();
    (void)fts->SearchChunks("差旅经费", 20);
    chunk_floor.push_back(ms(Steady::now() - a));
    // Calls the host directly, so this is the cost of the map lookup, the lock and copying the
    // empty reply, with no process or network in between.
    a = Steady::now();
    (void)host->TriggerHookContext(Context::Background(), "rag.search_all", "{}");
    hook_floor.push_back(ms(Steady::now() - a));
  }
  report("search_for_tool_kb_hit", kb);
  report("search_for_tool_keyword_chunk_material", keyword);
  report("search_for_tool_fallback_chunks_vector", fallback);
  report("search_for_tool_cached_repeat", cached);
  report("floor_bare_search_limit3", bare);
  report("floor_bare_search_limit3_no_name_hit", bare_nohit);
  report("floor_search_chunks_20", chunk_floor);
  report("floor_search_chunks_in_file_3", chunk_file_floor);
  report("floor_hook_round_trip", hook_floor);

  // A second read of a 5 MB docx (the first, excluded, extracts it).
  std::vector<std::string> paragraphs;
  size_t bytes = 0;
  // The limit is 5 * 1,048,576 = 5,242,880 bytes of paragraph text in UTF-8, not of the file
  // written. At 87 bytes plus the digits of i, that takes about 57,000 paragraphs.
  for (int i = 0; bytes < 5u << 20; ++i) {
    paragraphs.push_back(fmt::format("第{}段：这是一份很长的合同文本，用于测量缓存命中的读取时间。", i));
    bytes += paragraphs.back().size();
  }
  const std::string docx = (dir / "big.docx").string();
  (void)doc_fixtures::WriteDocx(docx, doc_fixtures::DocxXml(paragraphs));
  // Kept for the byte count printed below, where 0 means that this read failed and the second-read
  // figures are not those of a 5 MB text.
  auto first = engine.materialText(Context::Background(), docx, nullptr);
  std::vector<double> second;
  for (int i = 0; i < 50; ++i) {
    const auto a = Steady::now();
    (void)engine.materialText(Context::Background(), docx, nullptr);
    second.push_back(ms(Steady::now() - a));
  }
  fmt::print("docx_text_bytes: {} bytes\n", first ? first->text.size() : 0);
  report("docx_second_read", second);

  // Lazy indexing of 4,000 blocks: the split and the store write the task does.
  std::string text;
  // Each block is a little over 300 characters and ends in a blank line: one fits the limit of 500
  // passed to the split, two together do not.
  for (int i = 0; i < 4000; ++i) text += fmt::format("第{}块：{}\n\n", i, std::string(300, 'x'));
  std::vector<double> lazy, upsert_only;
  for (int r = 0; r < 20; ++r) {
    const auto a = Steady::now();
    auto blocks = assistant::splitMaterialBlocks(text, 500);
    const auto split_done = Steady::now();
    std::vector<foundation::ChunkRecord> recs;
    for (size_t i = 0; i < blocks.size() && i < 4000; ++i) {
      foundation::ChunkRecord c;
      // The same id in every round, so from the second round on the write meets the chunks of the
      // round before.
      c.FileID = "/bench/lazy.txt";
      c.ChunkIndex = static_cast<int64_t>(i);
      // Moving the text out is fine because the split makes new blocks in each round.
      c.Text = std::move(blocks[i]);
      c.Source = "text";
      recs.push_back(std::move(c));
    }
    const auto u = Steady::now();
    (void)fts->UpsertChunks("/bench/lazy.txt", recs);
    // This span lies inside the lazy one, which also covers the split and building the records;
    // the gap between the two is what those steps cost.
    upsert_only.push_back(ms(Steady::now() - u));
    lazy.push_back(ms(Steady::now() - a));
    (void)split_done;
  }
  fmt::print("lazy_index_4000_blocks_p50: {:.1f} ms\n", pct(lazy, 0.5));
  fmt::print("lazy_index_4000_blocks_p95: {:.1f} ms\n", pct(lazy, 0.95));
  fmt::print("floor_upsert_chunks_4000_p50: {:.1f} ms\n", pct(upsert_only, 0.5));
  fmt::print("floor_upsert_chunks_4000_p95: {:.1f} ms\n", pct(upsert_only, 0.95));

  // Closed before the index, which the engine holds as its chunk reader.
  engine.Close();
  (void)fts->Close();
  std::error_code ec;
  // With the error_code overload a failed removal does not throw, so it cannot spoil a run whose
  // figures are already printed.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
