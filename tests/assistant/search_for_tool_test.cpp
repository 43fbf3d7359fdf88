// search_files' retrieval as scenarios over the real search service (real key-value store and
// full-text index on a temporary data root), the real chunk store and scripted plugin hooks.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "chat_tools_fixture.h"
#include "foundation/log/logger.h"
#include "runtime/executor.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

using nlohmann::json;
using Answer = pelora::testing::FakePluginHost::Answer;

// Runs the retrieval behind search_files against a small set of indexed files and checks the exact
// text handed to the model. The tests script the plugin's answers through hooks_, call
// searchForTool and read the reply, the citation record and the flags. Knowledge-base passages are
// used first; without them come keyword hits, stored chunks and vector hits, and a bracketed
// signal when nothing usable is left. Time stands still on a manual clock, so a deadline passes
// only when a test advances it. The last test puts the same search inside a tool-calling
// conversation.
constexpr std::string_view kHeader = "【参考素材｜自行判断取舍，无关内容直接忽略；不要向用户描述检索过程】\n";
// Only the beginning of the warning, so it is compared with starts_with.
constexpr std::string_view kDegraded = "[⚠️注意：语义向量检索未在时限内完成";

class SearchForToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  // hooks_ takes the clock, so clock_ has to be declared before it. The steps below follow their
  // dependencies: files, stores, index, search service, then the engine that uses them.
  SearchForToolTest() : hooks_(clock_) {
    docs_ = tmp_ / "home" / "docs";
    write("报销制度.txt", "第一章 总则\n\n第二章 报销流程：填写报销单后提交审批。");
    write("报销流程说明.txt", "报销流程说明：所有报销须在三十天内完成。");
    write("报销附件.txt", "附件清单。");
    // Its name matches 报销 like the text files do, so a reply without it shows that images are
    // filtered out by type.
    write("截图报销.png", "\x89PNG");
    write("预算.txt", "年度预算汇总。");
    std::filesystem::create_directories(tmp_ / "data");
    auto opened = storage::DB::NewDB((tmp_ / "data" / "pebble.db").string());
    EXPECT_TRUE(opened);
    db_ = std::shared_ptr<storage::DB>(std::move(*opened));
    auto repo = std::make_shared<storage::SearchRepo>(db_);
    std::vector<foundation::FileIndexRecord> records;
    // The iterator's order is unspecified, so tests should not count on the order in which these
    // records are inserted.
    for (const auto& entry : std::filesystem::directory_iterator(docs_)) {
      foundation::FileIndexRecord r;
      r.Path = entry.path().string();
      r.Name = entry.path().filename().string();
      r.LowerPath = text::ToLower(r.Path);
      r.LowerName = text::ToLower(r.Name);
      r.Size = static_cast<int64_t>(entry.file_size());
      // One fixed time for the whole set, so the files cannot be told apart by age.
      r.ModifiedTime = 1700000000000;
      r.FileType = "file";
      r.Extension = text::ToLower(paths::Ext(r.Name));
      r.Drive = storage::DriveOfPath(r.Path);
      records.push_back(r);
    }
    EXPECT_TRUE(repo->Records().BatchInsert(records));
    auto fts = storage::FTSIndex::NewFTSIndex((tmp_ / "data" / "fts_index.db").string());
    EXPECT_TRUE(fts);
    fts_ = *fts;
    auto logger = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger);
    search::SearchServiceOptions options;
    options.data_dir = (tmp_ / "data").string();
    auto core = search::SearchService::NewSearchService(repo, config, logger, options);
    EXPECT_TRUE(core);
    search_ = *core;
    // The full-text index is attached before the build starts, and the wait keeps a test from
    // searching a half-built index.
    search_->SetFTSIndex(fts_);
    search_->BuildIndexAsync();
    search_->Builder()->Wait();

    AIServiceOptions o;
    o.retrieval.executor = &executor_;
    o.retrieval.data_root = (tmp_ / "data").string();
    // The health probe answers at once here; its time limit must not be among the timers a test
    // advances past while the probe may still be on its way.
    o.retrieval.health_wait = std::chrono::hours(1);
    // The engine gets the manual clock, so its time limits follow clock_.
    engine_ = std::make_unique<AIService>(nullptr, o, clock_);
    // The last two arguments are the port and token of a chat server. Only the last test talks to
    // one, and it installs another host for that.
    host_ = std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, 1, "t");
    engine_->SetPluginManager(host_);
    engine_->SetSearchService(search_);
    // The same index object serves as chunk reader, so a chunk that a test upserts through fts_
    // can be found by the engine.
    engine_->SetChunkReader(fts_);
    engine_->SetConfigService(config);
    // The defaults are a healthy plugin and an empty knowledge base. vector.search gets no
    // default, so a test that wants vector hits has to script them.
    hooks_.Always("vector.health", R"({"healthy":true})");
    hooks_.Always("rag.search_all", R"({"chunks":[],"references":[]})");
  }
  ~SearchForToolTest() override {
    // Hanging hook calls are let go first, so that work waiting on them can end before the engine
    // is destroyed. The index is closed last because both the engine and the search service were
    // given it.
    hooks_.ReleaseHangs();
    engine_.reset();
    search_.reset();
    (void)fts_->Close();
  }
  void write(const std::string& name, const std::string& data) { pelora::testing::WriteFile(docs_ / name, data); }
  std::string path(const std::string& name) { return (docs_ / name).string(); }
  // This helper writes to the shared flags_, so calls made at the same time need flags of their
  // own, as in the two-turns test.
  std::string run(const std::string& q, const Context& ctx) { return engine_->searchForTool(ctx, q, nullptr, flags_); }
  // The runs of a test share one citation record, so numbers carry on from run to run until
  // citations_ is replaced.
  std::string run(const std::string& q) { return run(q, WithTurnCitations(Context::Background(), citations_)); }

  pelora::testing::TempDir tmp_;
  std::filesystem::path docs_;
  ManualClock clock_;
  // Declared before engine_, which holds its address, so the executor outlives the engine.
  Executor executor_{8, 64};
  pelora::testing::FakePluginHost hooks_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::FTSIndex> fts_;
  std::shared_ptr<search::SearchService> search_;
  std::shared_ptr<pelora::testing::LoopbackPluginHost> host_;
  std::unique_ptr<AIService> engine_;
  std::shared_ptr<TurnCitations> citations_ = std::make_shared<TurnCitations>();
  AIService::SearchFlags flags_;
};

TEST_F(SearchForToolTest, KnowledgeBaseMaterialIsReturnedAlone) {
  hooks_.Always("rag.search_all",
                json{{"chunks", {{{"kb_id", "kb"}, {"content", "知识库里的报销规定"}, {"metadata", {{"doc_title", "报销手册"}, {"source_file", "/kb/报销手册.md"}}}}}},
                     {"references", {{{"source_file", "/kb/报销手册.md"}, {"score", 0.9}}}}}
                    .dump());
  const std::string r = run("报销流程");
  // The file 报销流程说明.txt matches this query by name, but the full comparison shows that nothing is
  // added to the knowledge-base passage.
  EXPECT_EQ(r, std::string(kHeader) + "[来源1] 《报销手册》\n路径：/kb/报销手册.md\n知识库里的报销规定\n\n");
}

TEST_F(SearchForToolTest, KeywordMaterialAtMostTwoFilesAndEarlierNumbersKept) {
  foundation::Reference earlier;
  earlier.SourceFile = path("报销流程说明.txt");
  citations_->Append({earlier}, 0);  // cited earlier in the turn as [来源1]
  const std::string r = run("报销");
  ASSERT_TRUE(r.starts_with(kHeader)) << r;
  size_t entries = 0;
  for (size_t p = r.find("路径："); p != std::string::npos; p = r.find("路径：", p + 1)) ++entries;
  // Three text files have 报销 in their names, so the limit of two really takes effect.
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(r.find(".png"), std::string::npos);  // images are no material
  // A file cited earlier keeps its number; any other entry gets the next one.
  if (r.find("路径：" + path("报销流程说明.txt")) != std::string::npos) {
    EXPECT_NE(r.find("[来源1] 《报销流程说明.txt》"), std::string::npos) << r;
  }
  // With two entries and one file cited before, at least one entry is new and must take number 2.
  EXPECT_NE(r.find("[来源2] 《"), std::string::npos) << r;
  EXPECT_NE(r.find("相关段落：\n"), std::string::npos);
}

TEST_F(SearchForToolTest, DegradedFormsCarryTheirReason) {
  // The knowledge base never answers: the hard deadline, then the keyword hit in degraded form.
  hooks_.Always("rag.search_all", Answer{"{}", {}, true});
  // The search blocks until its deadline passes, so it runs on another thread while this one moves
  // the clock.
  auto fut = std::async(std::launch::async, [&] { return run("报销制度"); });
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  // The clock may move only after the call is in flight and the timers are set. A timer set after
  // the advance would count its 30 seconds from the later time, and the search would wait for
  // good.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(seconds(30));
  const std::string timed_out = fut.get();
  EXPECT_TRUE(timed_out.starts_with(std::string(kDegraded))) << timed_out;
  EXPECT_NE(timed_out.find("[RETRIEVAL_FALLBACK] 本地语义检索当前不可用；以下结果来自关键词匹配，可能不完整。请先明确告知用户「以下结果来自关键词匹配」，再基于这些素材作答，不得编造未出现的文件名或路径。（不可用原因：语义检索超时（30s 内未返回））\n" + std::string(kHeader)),
            std::string::npos)
      << timed_out;
  // Lets the unanswered call finish now that its result is no longer wanted.
  hooks_.ReleaseHangs();

  hooks_.Always("vector.health", R"({"healthy":false})");
  // No clock step is needed here: the reason comes from the probe's answer, not from a deadline.
  const std::string unhealthy = run("报销制度");
  EXPECT_NE(unhealthy.find("（不可用原因：插件未就绪（healthy=false，可能正在初始化或索引构建中））"), std::string::npos);
}

TEST_F(SearchForToolTest, ChunkStoreAndVectorFallbacks) {
  // Nothing by name; the chunk store holds a passage of a file.
  foundation::ChunkRecord rec;
  rec.FileID = path("预算.txt");
  rec.Text = "季度差旅经费为十万元";
  rec.Source = "text";
  ASSERT_TRUE(fts_->UpsertChunks(rec.FileID, {rec}));
  const std::string chunks = run("差旅经费");
  EXPECT_TRUE(chunks.starts_with(std::string(kDegraded))) << chunks;
  // The file on disk holds other text, so this passage can only come from the chunk store.
  EXPECT_NE(chunks.find("[来源1] 《预算.txt》\n路径：" + path("预算.txt") + "\n相关段落：\n季度差旅经费为十万元\n\n"), std::string::npos);

  // Vector hits 0.9, 0.8, 0.5: the last falls under the floor.
  hooks_.Always("vector.search", json{{"hits", {{{"file_id", path("报销附件.txt")}, {"score", 0.9}},
                                                {{"file_id", path("预算.txt") + "#av#a#0#0-1000"}, {"score", 0.8}},
                                                {{"file_id", path("报销制度.txt")}, {"score", 0.5}}}}}
                                         .dump());
  // A fresh record makes the numbers below start at 1 again.
  citations_ = std::make_shared<TurnCitations>();
  const std::string vec = run("开支明细");
  EXPECT_NE(vec.find("[来源1] 《报销附件.txt》"), std::string::npos) << vec;
  // The hit named a media chunk, yet the entry shows the file: the part from #av on is removed
  // before citing.
  EXPECT_NE(vec.find("[来源2] 《预算.txt》"), std::string::npos);
  EXPECT_EQ(vec.find("报销制度.txt"), std::string::npos);
  // The confidence is the mean of the hits that were kept, (0.9 + 0.8) / 2. With the dropped 0.5
  // it would be about 0.73.
  EXPECT_NEAR(citations_->Snapshot().second, 0.85, 1e-9);

  hooks_.Always("vector.search", json{{"hits", {{{"file_id", path("报销附件.txt")}, {"score", 0.5}}}}}.dump());
  // This query has six characters and so gets the full gate of 0.6, which 0.5 does not reach.
  EXPECT_EQ(run("开支明细汇总"), "[WEAK_LOCAL_MATCH] 本地知识库未找到强相关内容（最高相似度低于阈值）；请忽略任何低分参考素材，直接使用你自己的通用知识回答，不要强行把无关素材与问题拼在一起，也不要编造本地文件来源。");
  // A short query's gate (0.468) lets 0.5 pass, but the citation floor drops it.
  const std::string floor = run("开支明细");
  EXPECT_TRUE(floor.starts_with("[BELOW_CITATION_FLOOR]")) << floor;
  // The flag tells a caller that hits were found and then removed by the floor.
  EXPECT_TRUE(flags_.floor_filtered);
}

TEST_F(SearchForToolTest, SignalsWhenNothingIsFound) {
  hooks_.Always("vector.health", R"({"healthy":false})");
  EXPECT_EQ(run("完全不存在的东西"), "[NO_LOCAL_MATCH] 本地无匹配素材；直接按通用知识作答，不要提及检索失败，也不要编造来源。");
  // The knowledge base's own probe succeeds, the later ones fail.
  hooks_.Then("vector.health", Answer{R"({"healthy":true})"});
  hooks_.Always("rag.search_all", json{{"chunks", {{{"kb_id", "kb"}, {"content", "x"}}}}, {"references", {{{"source_file", "/kb/x"}, {"score", 0.3}}}}}.dump());
  // The passage scores 0.3, under the floor, and is dropped. The signal differs from the one above
  // because something was found.
  EXPECT_TRUE(run("完全不存在的东西").starts_with("[BELOW_CITATION_FLOOR]"));
}

TEST_F(SearchForToolTest, TwoTurnsAtOnceKeepFlagsAndNumbersApart) {
  hooks_.Always("vector.search", json{{"hits", {{{"file_id", path("报销附件.txt")}, {"score", 0.5}}}}}.dump());
  auto a_cit = std::make_shared<TurnCitations>();
  auto b_cit = std::make_shared<TurnCitations>();
  foundation::Reference pre;
  pre.SourceFile = "/elsewhere/x.txt";
  // This turn already has a [来源1], so files found by its searches must start at 2. A number taken
  // from the other turn's record would show up as [来源1].
  b_cit->Append({pre}, 0);
  std::vector<std::future<std::pair<std::string, AIService::SearchFlags>>> runs;
  for (int i = 0; i < 10; ++i) {
    // The loop variable is captured by value because it changes while the tasks run. The records
    // are captured by reference and outlive the tasks, since get() below waits for them.
    runs.push_back(std::async(std::launch::async, [&, i] {
      // Flags belong to one call; using the fixture's flags_ here would be a data race.
      AIService::SearchFlags flags;
      auto ctx = WithTurnCitations(Context::Background(), i % 2 ? b_cit : a_cit);
      std::string r = engine_->searchForTool(ctx, i % 2 ? "报销制度" : "开支明细汇总", nullptr, flags);
      return std::make_pair(r, flags);
    }));
  }
  for (int i = 0; i < 10; ++i) {
    auto [r, flags] = runs[i].get();
    if (i % 2) {
      EXPECT_TRUE(r.starts_with(kHeader)) << r;
      EXPECT_NE(r.find("[来源2] 《"), std::string::npos) << r;  // after the file this turn cited before
      EXPECT_EQ(r.find("[来源1]"), std::string::npos) << r;
      EXPECT_FALSE(flags.relevance_gate);
    } else {
      EXPECT_TRUE(r.starts_with("[WEAK_LOCAL_MATCH]")) << r;
      // Only the weak-match runs may have this flag set; a set flag in an odd run would mean that
      // state leaked between turns.
      EXPECT_TRUE(flags.relevance_gate);
    }
  }
}

// search_files inside the tool-calling loop: the material the model receives carries labels that
// match the turn's references.
class SearchTool final : public ToolSet {
 public:
  explicit SearchTool(AIService& engine) : engine_(engine) {}
  std::vector<ToolDef> Definitions() override { return {{"search_files", "搜索", R"({"type":"object"})"}}; }
  // The context is passed on unchanged, so the search cites into the record of the turn that
  // called the tool. The tool name is ignored because this set offers just one.
  std::string Dispatch(const Context& ctx, std::string_view, std::string_view args, const StatusCallback& status) override {
    return engine_.searchForTool(ctx, json::parse(args)["query"].get<std::string>(), status);
  }

 private:
  // A plain reference, because the engine owns the tool set through a shared_ptr and must itself
  // live longer.
  AIService& engine_;
};

TEST_F(SearchForToolTest, SearchFilesInTheLoopCitesTheTurnsReferences) {
  pelora::testing::ChatToolsServer server;
  auto host = std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, server.port(), server.token());
  // The new host reaches the chat server by its port and token and still takes the plugin answers
  // from hooks_.
  engine_->SetPluginManager(host);
  engine_->SetToolSet(std::make_shared<SearchTool>(*engine_));
  // The first reply asks for the tool and the second ends the turn, so the server must see two
  // requests.
  server.Then(pelora::testing::CallsReply(json::array({pelora::testing::Call("s1", "search_files", R"({"query":"报销制度"})")})));
  server.Then(pelora::testing::StopReply("报销须先填单 [来源1]"));
  auto ctx = WithTurnCitations(Context::Background(), citations_);
  auto answer = engine_->chatViaPluginHTTP(ctx, {{"user", "报销制度是什么"}}, nullptr, nullptr);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "报销须先填单 [来源1]");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In the second request, message 0 is the question, 1 the assistant's tool call and 2 the tool's
  // result.
  const std::string material = reqs[1]["messages"][2]["content"];
  auto [refs, conf] = citations_->Snapshot();
  ASSERT_FALSE(refs.empty());
  for (const auto& r : refs) {
    // Index counts from 0 and labels from 1, so a reference with Index 0 must appear as [来源1].
    const std::string label = "[来源" + std::to_string(r.Index + 1) + "] 《";
    const size_t at = material.find(label);
    ASSERT_NE(at, std::string::npos) << label << material;
    // The search starts at the label, so a path that stands only before it does not count.
    EXPECT_NE(material.find("路径：" + r.SourceFile, at), std::string::npos);
  }
}

}  // namespace
}  // namespace pelora::assistant
