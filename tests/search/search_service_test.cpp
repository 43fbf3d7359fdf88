/*
 * Runs the search service against a database-backed store, with fakes in place of the engines,
 * plugin host, volumes and navigation sites. A test fills the store, builds the service through
 * the fixture, attaches collaborators with setters, and compares the result of a search with what
 * the fakes recorded. Deadlines run on a manual clock except in one disk check test, so slow cases
 * park a fake on a gate, wait until it blocks and then advance the time. Later parts cover the
 * coverage log line and the merging of two item lists.
 */
#include "search/service/search_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "search_fakes.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "store_fixture.h"

namespace pelora::search {
namespace {

using pelora::testing::FakeDriveMonitor;
using pelora::testing::FakeHybrid;
using pelora::testing::FakeNavSites;
using pelora::testing::FakePluginHost;
using pelora::testing::FakeSemantic;
using pelora::testing::FakeVolumes;
using pelora::testing::Gate;
using pelora::testing::PathsOf;
using pelora::testing::RecordingHeat;
using pelora::testing::RecordingOpener;
using pelora::testing::Stores;
using PathState = VolumeLayer::PathState;

// Type and payload are what the tests use to tell items apart; the default title matters only
// where a test compares titles or the text is indexed.
foundation::SearchItem Item(std::string type, std::string payload, double score, std::string title = "t") {
  foundation::SearchItem it;
  it.Type = std::move(type);
  it.Payload = std::move(payload);
  it.Score = score;
  it.Title = std::move(title);
  it.Action = "open_url";
  return it;
}

// The name is what follows the last slash or backslash. Without a separator find_last_of gives
// npos, and npos + 1 wraps to 0, so the whole path becomes the name. A size of 0 makes a hit that
// the disk check drops.
foundation::FileInfo Hit(const std::string& path, int64_t size = 10) {
  foundation::FileInfo f;
  f.Path = path;
  f.Name = path.substr(path.find_last_of("\\/") + 1);
  f.Size = size;
  f.From = "hybrid";
  return f;
}

// Calls that arrive on other threads (stale reports).
class StaleLog {
 public:
  // The returned hook holds a bare pointer to this log, so the log has to outlive the service that
  // calls it. Tests get this by declaring the log before the service.
  StaleResultHook Hook() {
    return [this](const std::string& path) {
      std::lock_guard lk(mu_);
      paths_.push_back(path);
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock. After five seconds it returns whatever has arrived, so a
  // missing report shows up as a failed comparison and not as a hang.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return paths_.size() >= n; });
    return paths_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

// Owns the store, the clock and the fakes that a service is built from. The service itself is
// created in the test body, which lets a test change the options or close the database first and
// destroys the service before the members it uses.
class SearchServiceTest : public ::testing::Test {
 protected:
  SearchServiceTest()
      : logger_(foundation::Logger::NewLoggerWithDir((stores_.dir() / "logs").string(), clock_)),
        config_(std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(stores_.db()), logger_,
                                                clock_)),
        volumes_(std::make_shared<FakeVolumes>()),
        opener_(std::make_shared<RecordingOpener>()),
        host_(std::make_shared<FakePluginHost>()) {}

  // The clock is handed over as a raw pointer to the fixture's member, so nothing built from these
  // options may use it after the fixture is gone.
  SearchServiceOptions Options() {
    SearchServiceOptions o;
    o.clock = &clock_;
    o.data_dir = (stores_.dir() / "data").string();
    o.volumes = volumes_;
    o.opener = opener_;
    return o;
  }

  std::shared_ptr<SearchService> Make(SearchServiceOptions o) {
    auto svc = SearchService::NewSearchService(stores_.repo(), config_, logger_, std::move(o));
    EXPECT_TRUE(svc) << svc.error().Text();
    return *svc;
  }
  std::shared_ptr<SearchService> Make() { return Make(Options()); }

  // Options whose engines are a scripted hybrid engine behind an available (or not) plugin.
  SearchServiceOptions WithEngines(std::shared_ptr<FakeHybrid> hybrid, bool available = true) {
    // Starts from the common options, so engine tests share the same clock, volumes and opener.
    // The semantic fake is also kept in the fixture, where a test can read how often availability
    // was asked; a second call replaces it.
    auto o = Options();
    semantic_ = std::make_shared<FakeSemantic>(available);
    // The factory captures both fakes by shared pointer and returns the same instances whenever it
    // runs. The service calls it with its own collaborators, and the check inside fails if one of
    // them is missing.
    o.semantic_engines = [sem = semantic_, hybrid](const SemanticEngineDeps& deps) {
      EXPECT_TRUE(deps.plugin_manager && deps.keyword && deps.ranker && deps.config && deps.repo && deps.logger);
      return SemanticEngines{sem, hybrid};
    };
    return o;
  }

  // Reads the whole config, changes one field and writes it back, so the other hybrid settings
  // keep their values. The setting lives in the fixture's config service and is seen by each
  // service built in the same test.
  void EnableHybrid(bool on) {
    auto h = config_->GetHybridConfig();
    h.Enabled = on;
    ASSERT_TRUE(config_->SetHybridConfig(h));
  }

  // Callers keep the request in a named variable because the search writes its effective timeout
  // back into it, which several tests read afterwards.
  static foundation::SearchRequest Req(std::string query, int64_t limit = 50, int64_t offset = 0) {
    foundation::SearchRequest r;
    r.Query = std::move(query);
    r.Limit = limit;
    r.Offset = offset;
    return r;
  }

  // Declaration order matters: the constructor builds the logger from the store's directory and
  // the clock, and the config from the store's database and the logger. Destruction runs in
  // reverse, so the store and clock go last.
  Stores stores_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<FakeVolumes> volumes_;
  std::shared_ptr<RecordingOpener> opener_;
  std::shared_ptr<FakePluginHost> host_;
  std::shared_ptr<FakeSemantic> semantic_;
};

// Each call leaves out one collaborator and keeps the other two valid, so the error text must name
// exactly the missing one.
TEST_F(SearchServiceTest, ConstructionNeedsItsThreeCollaborators) {
  auto no_repo = SearchService::NewSearchService(nullptr, config_, logger_, Options());
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().Text(), "NewSearchService: repo is nil");
  auto no_config = SearchService::NewSearchService(stores_.repo(), nullptr, logger_, Options());
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error().Text(), "NewSearchService: config is nil");
  auto no_logger = SearchService::NewSearchService(stores_.repo(), config_, nullptr, Options());
  ASSERT_FALSE(no_logger);
  EXPECT_EQ(no_logger.error().Text(), "NewSearchService: logger is nil");
}

TEST_F(SearchServiceTest, QuestionsAndAssistantRequestsPassThroughWithoutAFileSearch) {
  // The stored file names equal the two queries. A file search would therefore find them, and an
  // empty result below shows that none was run.
  stores_.Add({Stores::Record("/d/如何配置代理.txt"), Stores::Record("/d/报告在哪个盘.txt")});
  auto svc = Make();
  svc->SetPluginManager(host_);
  struct Case {
    const char* query;
    const char* intent;
  };
  for (const Case& c : {Case{"如何配置代理", "ai"}, Case{"报告在哪个盘", "question"}}) {
    auto req = Req(c.query);
    const auto res = svc->Search(req);
    EXPECT_EQ(res.Intent, c.intent) << c.query;
    ASSERT_TRUE(res.Files.has_value());
    EXPECT_TRUE(res.Files->empty());
    EXPECT_TRUE(res.Items.empty());
    EXPECT_EQ(res.Total, 0);
    // A search that reaches the engines fills in the default of 30, as the forced search below
    // shows, so an untouched 0 means the request returned earlier.
    EXPECT_EQ(req.Timeout, 0) << "no engine ran";
  }
  EXPECT_TRUE(host_->AggregateQueries().empty());

  // The front end's forced local search runs a normal search.
  auto forced = Req("如何配置代理");
  // This trace id is what turns the intent handling off: the same query now gets an empty intent
  // and finds the file.
  forced.TraceID = "ui-ai-fallback";
  const auto res = svc->Search(forced);
  EXPECT_EQ(res.Intent, "");
  EXPECT_EQ(PathsOf(*res.Files), (std::vector<std::string>{"/d/如何配置代理.txt"}));
  EXPECT_EQ(forced.Timeout, 30);
}

TEST_F(SearchServiceTest, KeywordEngineFailureTravelsInTheResult) {
  stores_.Add({Stores::Record("/d/plan.txt")});
  auto svc = Make();
  // Closing the database after construction makes the keyword query itself fail, while building
  // the service still succeeds. The matching record was added first, so an empty list cannot be
  // mistaken for a plain miss.
  ASSERT_TRUE(stores_.db()->Close());
  auto req = Req("plan");
  const auto res = svc->Search(req);
  EXPECT_EQ(res.ErrorMessage, "keyword search failed: database: closed");
  ASSERT_TRUE(res.Files.has_value());
  EXPECT_TRUE(res.Files->empty());
  EXPECT_EQ(res.Total, 0);
  // An engine error and an expired deadline are reported separately, and only the message is set
  // here.
  EXPECT_FALSE(res.Timeout);
}

TEST_F(SearchServiceTest, OverlongQueryIsRefusedBeforeAnyWork) {
  stores_.Add({Stores::Record("/d/report 1.txt")});
  auto svc = Make();
  svc->SetPluginManager(host_);
  std::string words;
  for (int i = 0; i < 2000; ++i) words += fmt::format("report{} ", i);
  // The first query breaks the limit of 32 words. The second is one word of 1,048,576 characters,
  // so it can be refused only for its length. Both get the same message.
  for (const std::string& query : {words, std::string(1 << 20, 'x')}) {
    auto req = Req(query);
    req.TraceID = "t";
    const auto res = svc->Search(req);
    EXPECT_EQ(res.ErrorMessage, "查询过长：最多 32 个词、512 个字符，请缩短后再搜索");
    ASSERT_TRUE(res.Files.has_value());
    EXPECT_TRUE(res.Files->empty());
    EXPECT_EQ(req.Timeout, 0) << "no engine ran";
  }
  // The plugin host is attached, so an empty record shows that the refusal also comes before the
  // item lookup.
  EXPECT_TRUE(host_->AggregateQueries().empty());
}

TEST_F(SearchServiceTest, SlowEngineGivesTheTimeoutFlag) {
  auto gate = std::make_shared<Gate>();
  // The engine blocks on the gate before giving its answer, which stands for an engine that does
  // not finish in time.
  auto hybrid = std::make_shared<FakeHybrid>(foundation::SearchResult{}, gate);
  auto svc = Make(WithEngines(hybrid));
  EnableHybrid(true);
  svc->SetPluginManager(host_);
  // The aggregation answers at once with an item, yet the result below has no items: a timed-out
  // search returns an empty page and drops what was already gathered.
  host_->SetAggregate([](const Context&, std::string_view, int) { return std::vector<foundation::SearchItem>{Item("app", "x", 1)}; });

  auto req = Req("quarterly");
  foundation::SearchResult res;
  // The search blocks its caller until the deadline, so it runs on its own thread while the test
  // moves the clock. Its result is read only after the join.
  std::thread t([&] { res = svc->Search(req); });
  ASSERT_TRUE(gate->WaitForWaiters(1));
  // Advancing before the timers are registered would let them start from the later time and not
  // expire, so the test waits for all three first.
  ASSERT_TRUE(clock_.WaitForTimers(3));  // items deadline, engine deadline, the wait's own timer
  clock_.Advance(std::chrono::seconds(30));
  t.join();
  // Opened after the join, so the search had to return while the engine was still blocked; opening
  // it then lets that call finish.
  gate->Open();

  EXPECT_TRUE(res.Timeout);
  ASSERT_TRUE(res.Files.has_value());
  EXPECT_TRUE(res.Files->empty());
  EXPECT_TRUE(res.Items.empty());
  EXPECT_EQ(res.Total, 0);
  EXPECT_EQ(req.Timeout, 30);
  // The searching flag is raised once and lowered again even though the engine did not answer.
  EXPECT_EQ(host_->SearchingCalls(), (std::vector<bool>{true, false}));
}

TEST_F(SearchServiceTest, AvailablePluginSwitchesHybridOnAndRunsIt) {
  foundation::SearchResult answer;
  answer.Files = std::vector<foundation::FileInfo>{Hit("/d/a.pdf"), Hit("/d/b.pdf")};
  answer.Total = 2;
  answer.HybridInfo = "fused";
  auto hybrid = std::make_shared<FakeHybrid>(answer);
  auto svc = Make(WithEngines(hybrid));
  // Set before a plugin manager exists, when there are no engines yet to receive it. The service
  // has to keep the hook until they are created.
  svc->SetSemanticBackfillHook([](const std::string&, const std::vector<foundation::FileInfo>&) {});
  // Without engines the counters read as zero; the 7 and 3 at the end come from the fake.
  EXPECT_EQ(svc->SemanticCacheStats(), (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_FALSE(config_->GetHybridConfig().Enabled);

  svc->SetPluginManager(host_);
  EXPECT_TRUE(hybrid->HasBackfill()) << "the deferred hook is handed over";
  EXPECT_TRUE(hybrid->HasBias());

  auto req = Req("quarterly");
  const auto res = svc->Search(req);
  // The config was off before the plugin manager was attached, and no test code turned it on.
  EXPECT_TRUE(config_->GetHybridConfig().Enabled);
  ASSERT_EQ(hybrid->Requests().size(), 1u);
  EXPECT_EQ(PathsOf(*res.Files), (std::vector<std::string>{"/d/a.pdf", "/d/b.pdf"}));
  EXPECT_EQ(res.HybridInfo, "fused");
  EXPECT_EQ(res.FileCount, 2);
  EXPECT_EQ(host_->SearchingCalls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(svc->SemanticCacheStats(), (std::pair<int64_t, int64_t>{7, 3}));
}

TEST_F(SearchServiceTest, UnavailablePluginLeavesTheSearchKeywordOnly) {
  stores_.Add({Stores::Record("/d/quarterly.txt")});
  auto hybrid = std::make_shared<FakeHybrid>(foundation::SearchResult{});
  // The engines are built but report themselves unavailable, so the request falls back to the
  // keyword result from the store.
  auto svc = Make(WithEngines(hybrid, /*available=*/false));
  svc->SetPluginManager(host_);
  auto req = Req("quarterly");
  const auto res = svc->Search(req);
  EXPECT_EQ(PathsOf(*res.Files), (std::vector<std::string>{"/d/quarterly.txt"}));
  EXPECT_TRUE(hybrid->Requests().empty());
  EXPECT_FALSE(config_->GetHybridConfig().Enabled);
  // The plugin host is told about a search only when the vector side takes part, as the tests with
  // an available plugin show.
  EXPECT_TRUE(host_->SearchingCalls().empty());
  // One search asks for availability once, even when the answer is no.
  EXPECT_EQ(semantic_->asks, 1);
}

TEST_F(SearchServiceTest, ShortQuerySkipsTheVectorCheckButGetsItems) {
  auto hybrid = std::make_shared<FakeHybrid>(foundation::SearchResult{});
  auto svc = Make(WithEngines(hybrid));
  svc->SetPluginManager(host_);
  auto nav = std::make_shared<FakeNavSites>(std::vector<foundation::SearchItem>{Item("url", "https://x.example", 1)});
  svc->SetNavSiteStore(nav);
  host_->SetAggregate([](const Context&, std::string_view, int) { return std::vector<foundation::SearchItem>{Item("app", "p", 0.5)}; });

  auto req = Req("x");  // one character, min_semantic_query_len 2
  const auto res = svc->Search(req);
  // The length check comes before the availability check: one character is below the minimum of 2,
  // so neither the semantic fake nor the hybrid engine is touched.
  EXPECT_EQ(semantic_->asks, 0);
  EXPECT_TRUE(hybrid->Requests().empty());
  EXPECT_EQ(host_->AggregateQueries(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(nav->Queries(), (std::vector<std::string>{"x"}));
  ASSERT_EQ(res.Items.size(), 2u);
  // Items from both sources are ordered by falling score, 1 before 0.5.
  EXPECT_EQ(res.Items[0].Type, "url");
  EXPECT_EQ(res.Items[1].Type, "app");
}

TEST_F(SearchServiceTest, ActionPrefixIsStrippedForItemsOnly) {
  auto hybrid = std::make_shared<FakeHybrid>(foundation::SearchResult{});
  auto svc = Make(WithEngines(hybrid));
  EnableHybrid(true);
  svc->SetPluginManager(host_);
  auto nav = std::make_shared<FakeNavSites>(std::vector<foundation::SearchItem>{});
  svc->SetNavSiteStore(nav);

  auto req = Req("打开文件夹 报告");
  svc->Search(req);
  // The leading action words are cut for the two item sources, while the file engine below still
  // receives the query as typed, including the prefix.
  EXPECT_EQ(host_->AggregateQueries(), (std::vector<std::string>{"报告"}));
  EXPECT_EQ(nav->Queries(), (std::vector<std::string>{"报告"}));
  ASSERT_EQ(hybrid->Requests().size(), 1u);
  EXPECT_EQ(hybrid->Requests()[0].Query, "打开文件夹 报告");
}

TEST_F(SearchServiceTest, EmptyQueryGetsNoItems) {
  auto svc = Make();
  svc->SetPluginManager(host_);
  // The site store has an item to offer, so an empty list means it was not asked. Blanks alone
  // count as an empty query.
  auto nav = std::make_shared<FakeNavSites>(std::vector<foundation::SearchItem>{Item("url", "https://x", 1)});
  svc->SetNavSiteStore(nav);
  auto req = Req("   ");
  const auto res = svc->Search(req);
  EXPECT_TRUE(res.Items.empty());
  EXPECT_TRUE(host_->AggregateQueries().empty());
  EXPECT_TRUE(nav->Queries().empty());
}

TEST_F(SearchServiceTest, PluginItemsAndAggregationAreMergedAndDeduplicated) {
  stores_.OpenFTS();
  auto svc = Make();
  svc->SetFTSIndex(stores_.fts());
  svc->SetPluginManager(host_);
  // Both titles contain the query word, so the item index returns two hits; the aggregation below
  // adds one new item and one that repeats a key.
  ASSERT_TRUE(stores_.fts()->SyncPluginItems(
      "notes", {Item("note", "N-1", 0, "周报 笔记"), Item("note", "n-2", 0, "周报 草稿")}));
  host_->SetAggregate([](const Context&, std::string_view, int limit) {
    EXPECT_EQ(limit, 8);
    // " n-1 " matches the indexed "N-1" because keys are compared without surrounding blanks and
    // letter case. Three items remain, in the order 1, 0.9, 0.3; the indexed copy of the repeated
    // key is gone together with its own score.
    return std::vector<foundation::SearchItem>{Item("note", " n-1 ", 0.3, "agg"), Item("app", "calc", 0.9)};
  });
  auto req = Req("周报");
  const auto res = svc->Search(req);
  ASSERT_EQ(res.Items.size(), 3u);
  EXPECT_EQ(res.Items[0].Payload, "n-2");  // the item index scores its best hit 1
  EXPECT_EQ(res.Items[1].Payload, "calc");
  EXPECT_EQ(res.Items[2].Title, "agg") << "the aggregation's item wins over the same key";
}

TEST_F(SearchServiceTest, SlowAggregationLeavesFilesAndNavigationItems) {
  stores_.Add({Stores::Record("/d/roadmap.txt")});
  auto svc = Make();
  svc->SetPluginManager(host_);
  auto nav = std::make_shared<FakeNavSites>(std::vector<foundation::SearchItem>{Item("url", "https://r.example", 1)});
  svc->SetNavSiteStore(nav);
  auto gate = std::make_shared<Gate>();
  host_->SetAggregate([gate](const Context&, std::string_view, int) {
    gate->Wait();
    return std::vector<foundation::SearchItem>{Item("app", "late", 1)};
  });
  auto req = Req("roadmap");
  foundation::SearchResult res;
  std::thread t([&] { res = svc->Search(req); });
  // The aggregation must have started and be blocked before time moves; otherwise the test would
  // not show that a running call is left behind.
  ASSERT_TRUE(gate->WaitForWaiters(1));
  // Half a second passes the deadline for items but is far below the 30 second engine deadline, so
  // the files are still delivered and just the late item is missing.
  clock_.Advance(std::chrono::milliseconds(500));
  t.join();
  gate->Open();
  EXPECT_EQ(PathsOf(*res.Files), (std::vector<std::string>{"/d/roadmap.txt"}));
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(res.Items[0].Payload, "https://r.example");
}

TEST_F(SearchServiceTest, DiskCheckRemapsFlagsAndDrops) {
  const std::string s1 = "1111AAAA", s2 = "2222BBBB", s3 = "3333CCCC";
  // Serials decide how a record is treated: the monitor below places the first on E: and the
  // second on F:, and does not know the third. Records of the second serial are stored under E:,
  // so they have to be looked up on F: instead.
  stores_.Add(
      {
          Stores::Record("C:\\docs\\plan-a.docx", 10),                // no serial: kept untouched
          Stores::Record("C:\\docs\\plan-b.docx", 0),                 // empty: dropped
          Stores::Record("E:\\docs\\plan-c.docx", 10, 1, s1),         // exists, passes
          Stores::Record("E:\\docs\\plan-d.docx", 10, 1, s1),         // exists, fake content
          Stores::Record("E:\\docs\\plan-e.docx", 10, 1, s2),         // volume now on F:
          Stores::Record("E:\\docs\\plan-f.docx", 10, 1, s2),         // gone from the connected volume
          Stores::Record("E:\\docs\\plan-g.docx", 10, 1, s2),         // F: unreadable
          Stores::Record("G:\\docs\\plan-h.docx", 10, 1, s3),         // volume not connected
          Stores::Record("E:\\docs\\plan-i.docx", 10, 1, s1),         // device not ready
      },
      /*with_fts=*/false);
  // States are keyed by the path after remapping, hence F: for e and g. Nothing is set for f,
  // which stands for a file that is gone, or for h, whose volume is absent.
  volumes_->Set("E:\\docs\\plan-c.docx", PathState::kExists);
  volumes_->Set("E:\\docs\\plan-d.docx", PathState::kExists, /*content_ok=*/false);
  volumes_->Set("F:\\docs\\plan-e.docx", PathState::kExists);
  volumes_->Set("F:\\docs\\plan-g.docx", PathState::kUnreadable);
  volumes_->Set("E:\\docs\\plan-i.docx", PathState::kUnreadable);
  volumes_->SetRemovable("E:", true);
  // Declared before the service because the hook points into it and may be called from another
  // thread.
  StaleLog stale;
  auto svc = Make();
  svc->SetDriveMonitor(std::make_shared<FakeDriveMonitor>(std::map<std::string, std::string>{{s1, "E:"}, {s2, "F:"}}));
  svc->SetStaleResultHook(stale.Hook());

  auto req = Req("plan");
  const auto res = svc->Search(req);
  std::map<std::string, foundation::FileInfo> by_path;
  for (const auto& f : *res.Files) by_path[f.Path] = f;
  ASSERT_EQ(by_path.size(), 6u) << fmt::format("{}", fmt::join(PathsOf(*res.Files), ", "));

  struct Want {
    const char* path;
    bool removable;
    bool offline;
  };
  // An offline file is flagged removable as well, so g carries both flags although F: was not
  // marked removable. Of the files that were read, c takes its flag from E: and e has none.
  for (const Want& w : {Want{"C:\\docs\\plan-a.docx", false, false}, Want{"E:\\docs\\plan-c.docx", true, false},
                        Want{"F:\\docs\\plan-e.docx", false, false}, Want{"F:\\docs\\plan-g.docx", true, true},
                        Want{"G:\\docs\\plan-h.docx", true, true}, Want{"E:\\docs\\plan-i.docx", true, true}}) {
    ASSERT_TRUE(by_path.contains(w.path)) << w.path;
    EXPECT_EQ(by_path[w.path].IsRemovable, w.removable) << w.path;
    EXPECT_EQ(by_path[w.path].IsOffline, w.offline) << w.path;
  }
  EXPECT_EQ(res.Total, 6) << "9 candidates, 3 dropped, offset 0";
  EXPECT_EQ(res.FileCount, 6);
  // The report names the path as stored, on E:, and not the F: path that was checked, so the
  // receiver can find the record it belongs to.
  EXPECT_EQ(stale.WaitFor(1), (std::vector<std::string>{"E:\\docs\\plan-f.docx"}));
  // One removable answer per drive and check; files without serial never touch the disk.
  EXPECT_EQ(volumes_->RemovableAsks(), (std::map<std::string, int>{{"E:", 1}, {"F:", 1}}));
  for (const auto& p : volumes_->Stats()) EXPECT_NE(p.substr(0, 2), "C:") << p;
}

TEST_F(SearchServiceTest, WithoutDriveMonitorOnlyEmptyHitsAreDropped) {
  // The first record has a serial, but without a monitor there is nothing to map it with, so no
  // probe is made and it stays. The second has size 0 and goes without a look at the disk.
  stores_.Add({Stores::Record("E:\\x\\memo-1.txt", 10, 1, "ABCD0001"), Stores::Record("E:\\x\\memo-2.txt", 0)}, false);
  auto svc = Make();
  auto req = Req("memo");
  const auto res = svc->Search(req);
  EXPECT_EQ(PathsOf(*res.Files), (std::vector<std::string>{"E:\\x\\memo-1.txt"}));
  EXPECT_TRUE(volumes_->Stats().empty());
}

TEST_F(SearchServiceTest, TotalIsCorrectedWhenHitsAreDropped) {
  foundation::SearchResult page;
  page.Files = std::vector<foundation::FileInfo>{};
  // Hits 3 and 7 get size 0, so 48 of the 50 on this page survive.
  for (int i = 0; i < 50; ++i) page.Files->push_back(Hit(fmt::format("/d/f{:02}.pdf", i), i == 3 || i == 7 ? 0 : 10));
  page.Total = 400;
  auto svc = Make(WithEngines(std::make_shared<FakeHybrid>(page)));
  EnableHybrid(true);
  svc->SetPluginManager(host_);
  auto req = Req("annual", 50, 100);
  const auto res = svc->Search(req);
  EXPECT_EQ(res.Files->size(), 48u);
  // The engine's 400 no longer holds once hits are dropped, so the total becomes the offset plus
  // what is left, 100 + 48 = 148.
  EXPECT_EQ(res.Total, 148);
  EXPECT_EQ(res.FileCount, 148);

  // The same page without empty hits: nothing is dropped and the engine's total of 400 stays.
  // Hybrid needs no second switch, since both services share one config.
  for (auto& f : *page.Files) f.Size = 10;
  auto svc2 = Make(WithEngines(std::make_shared<FakeHybrid>(page)));
  svc2->SetPluginManager(host_);
  auto req2 = Req("annual", 50, 100);
  const auto res2 = svc2->Search(req2);
  EXPECT_EQ(res2.Files->size(), 50u);
  EXPECT_EQ(res2.Total, 400);
  EXPECT_EQ(res2.FileCount, 400);
}

TEST_F(SearchServiceTest, DiskCheckBudgetHoldsAgainstAProbeThatNeverAnswers) {
  stores_.Add({Stores::Record("E:\\x\\plan-1.docx", 10, 1, "ABCD0001"), Stores::Record("E:\\x\\plan-2.docx", 0)},
              false);
  auto gate = std::make_shared<Gate>();
  // The probe of this path blocks until the gate opens, which happens after the search has
  // returned.
  volumes_->HangOn("E:\\x\\plan-1.docx", gate);
  auto o = Options();
  o.clock = nullptr;  // the real clock: the budget runs out in real time
  o.disk_check_budget = std::chrono::milliseconds(100);
  auto svc = Make(o);
  svc->SetDriveMonitor(std::make_shared<FakeDriveMonitor>(std::map<std::string, std::string>{}));

  auto req = Req("plan");
  const auto started = std::chrono::steady_clock::now();
  const auto res = svc->Search(req);
  const auto spent = std::chrono::steady_clock::now() - started;
  gate->Open();
  // The bound is far above the 100 ms budget to allow for a busy machine, yet it still catches a
  // search that waits for the blocked probe.
  EXPECT_LT(spent, std::chrono::seconds(3));
  // Returned exactly as they came, the empty one included.
  EXPECT_EQ(res.Files->size(), 2u);
  EXPECT_EQ(res.Total, 2);
}

TEST_F(SearchServiceTest, DiskCheckStopsExaminingOnceItsBudgetIsSpent) {
  stores_.Add({Stores::Record("E:\\x\\plan-1.docx", 10, 1, "ABCD0001"), Stores::Record("E:\\x\\plan-2.docx", 10, 1, "ABCD0001"),
               Stores::Record("E:\\x\\plan-3.docx", 10, 1, "ABCD0001")},
              false);
  for (const char* p : {"E:\\x\\plan-1.docx", "E:\\x\\plan-2.docx", "E:\\x\\plan-3.docx"}) volumes_->Set(p, PathState::kExists);
  // Each probe takes 500 ms of the manual clock.
  volumes_->OnStat([this] { clock_.Advance(std::chrono::milliseconds(500)); });
  {
    Executor executor(8, 64);  // joined before the clock goes away
    auto o = Options();
    o.executor = &executor;
    auto svc = Make(o);
    // The serial is mapped to the drive already in the stored paths, so the probes go to exactly
    // the paths set above.
    svc->SetDriveMonitor(std::make_shared<FakeDriveMonitor>(std::map<std::string, std::string>{{"ABCD0001", "E:"}}));
    auto req = Req("plan");
    const auto res = svc->Search(req);
    EXPECT_EQ(res.Files->size(), 3u) << "returned as they came once the wait ran out";
  }
  // Two probes fit in the budget; the third file was never examined.
  EXPECT_EQ(volumes_->Stats().size(), 2u);
}

TEST_F(SearchServiceTest, LeadingHitsAreRecordedAsExposure) {
  foundation::SearchResult page;
  page.Files = std::vector<foundation::FileInfo>{Hit("/d/1.pdf"), Hit("/d/2.pdf"), Hit("/d/3.pdf")};
  page.Total = 3;
  auto svc = Make(WithEngines(std::make_shared<FakeHybrid>(page)));
  EnableHybrid(true);
  svc->SetPluginManager(host_);
  auto heat = std::make_shared<RecordingHeat>();
  svc->SetHeatRecorder(heat);
  auto hc = config_->GetHeatConfig();
  // With three hits and a limit of 2, the third is left out, and the two paths arrive as one
  // report in result order.
  hc.ExposureTopN = 2;
  ASSERT_TRUE(config_->SetHeatConfig(hc));

  auto req = Req("annual");
  svc->Search(req);
  EXPECT_EQ(heat->Exposures(), (std::vector<std::vector<std::string>>{{"/d/1.pdf", "/d/2.pdf"}}));
}

TEST_F(SearchServiceTest, ReadingOperations) {
  auto svc = Make();
  EXPECT_FALSE(svc->IsReady());
  const auto stats = svc->GetSearchCacheStats();
  EXPECT_EQ(stats.hits + stats.misses + stats.size, 0);
  EXPECT_FALSE(svc->IsIndexBuilding());

  stores_.Add({Stores::Record("/d/one.txt"), Stores::Record("/d/two.txt")}, false);
  // The rows were added straight to the store after the service had been asked whether it was
  // ready, so its remembered count has to be discarded before the new files show.
  svc->InvalidateFileCount();
  EXPECT_TRUE(svc->IsReady());
  EXPECT_EQ(svc->GetFileCount().value_or(-1), 2);
  EXPECT_TRUE(svc->IsIndexedFile("/d/one.txt"));
  EXPECT_FALSE(svc->IsIndexedFile("/d/three.txt"));
  EXPECT_FALSE(svc->IsIndexedFile(""));
  // The answer follows the order of the requested paths, not that of the store, and skips the
  // unknown path.
  EXPECT_EQ(PathsOf(svc->GetFilesByPaths({"/d/two.txt", "/d/none", "/d/one.txt"})),
            (std::vector<std::string>{"/d/two.txt", "/d/one.txt"}));

  std::vector<std::string> walked;
  // The callback returns a status for each file; this one returns success throughout, so the walk
  // covers both rows.
  ASSERT_TRUE(svc->IterateAllFiles([&](const std::string& path, const std::string& name) {
    walked.push_back(path + "|" + name);
    return Ok();
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{"/d/one.txt|one.txt", "/d/two.txt|two.txt"}));

  ASSERT_TRUE(stores_.repo()->AddToHistory("a"));
  ASSERT_TRUE(stores_.repo()->AddToHistory("b"));
  // Entries come newest first, and a limit of 0 still returns both of them.
  EXPECT_EQ(svc->GetHistory(0).value(), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(svc->RemoveHistory("b"));
  EXPECT_EQ(svc->GetHistory(0).value(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(svc->ClearHistory());
  EXPECT_TRUE(svc->GetHistory(0).value().empty());

  auto req = Req("one");
  svc->Search(req);
  EXPECT_TRUE(svc->GetHistory(0).value().empty()) << "searches never add to the history";

  EXPECT_EQ(svc->ClassifyIntent("https://example.com"), "url");
  EXPECT_EQ(svc->ClassifyIntent("报告"), "unknown");
}

// Gives a fixed status and counts how often it was asked. The count is atomic because the test
// polls it while the service may be asking from another thread; the status is filled in before the
// source is handed over.
class FixedVectorStatus final : public search::VectorStatusSource {
 public:
  search::VectorStatus status;
  std::atomic<int> asked{0};
  search::VectorStatus GetVectorStatus() override {
    ++asked;
    return status;
  }
  search::VectorStatusDetail GetVectorStatusDetail() override { return {.Status = status.Status}; }
};

// The lines of the service's log files that contain `needle`, waiting up to 5 s for `n` of them.
std::vector<std::string> LogLines(const std::filesystem::path& dir, const std::string& needle, size_t n) {
  std::vector<std::string> lines;
  // Up to 500 rounds of 10 ms make the 5 seconds. The files are read afresh in each round and the
  // list is cleared first, so a line is not counted twice. After the last round the list may be
  // shorter than asked for, so callers check its size.
  for (int attempt = 0; attempt < 500; ++attempt) {
    lines.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::istringstream in(pelora::testing::ReadFile(e.path()));
      for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
      }
    }
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

TEST_F(SearchServiceTest, VectorCoverageIsLoggedOnChangeOrAfterAMinute) {
  auto status = std::make_shared<FixedVectorStatus>();
  // 50 of 100 files indexed gives the 50% and the 50 missing files in the expected line.
  status->status = {.Status = "ready", .Indexed = 50, .Total = 100, .Phase = "idle"};
  host_->SetEntry("vector", search::PluginEntryView{{true}, search::PluginState::kRunning, status});
  auto svc = Make(WithEngines(std::make_shared<FakeHybrid>(foundation::SearchResult{})));
  svc->SetPluginManager(host_);
  const auto logs = stores_.dir() / "logs";
  const std::string line =
      "[VectorCoverage] 向量索引覆盖率: 50/100 (50%), 缺失 50 个文件 (status=ready, phase=idle), 语义搜索召回不完整";

  auto req = Req("annual");
  svc->Search(req);
  ASSERT_EQ(LogLines(logs, line, 1).size(), 1u);
  svc->Search(req);  // same share within a minute: no new line
  // Nothing is logged this time, so the request counter is the sign that the second check has
  // taken place. Advancing the clock earlier could make that check see the minute as over.
  for (int i = 0; i < 500 && status->asked < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(status->asked, 2);
  clock_.Advance(std::chrono::seconds(61));
  svc->Search(req);
  ASSERT_EQ(LogLines(logs, line, 2).size(), 2u);
  for (int i = 0; i < 500 && status->asked < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shorter needle matches coverage lines of any wording, so this also rules out extra lines
  // with other numbers.
  EXPECT_EQ(LogLines(logs, "[VectorCoverage]", 2).size(), 2u);
}

TEST(MergeSearchItemsTest, Table) {
  // The duplicate differs from a in letter case and blanks and has the highest score. If the
  // better score won, it would lead the merged list; instead the entry from the first list stays
  // with its 0.2.
  const auto a = Item("note", "X", 0.2), b = Item("app", "y", 0.9), a_dup = Item("note", " x ", 0.95);
  const auto c = Item("url", "z", 0.2);
  // An empty second list leaves the first as it was, unsorted and with its repeats.
  auto same = mergeSearchItems({a, b, a}, {});
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0], a);
  auto merged = mergeSearchItems({a, b}, {a_dup, c});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], b);
  EXPECT_EQ(merged[1], a) << "first of its key, equal scores keep their order";
  EXPECT_EQ(merged[2], c);
}

}  // namespace
}  // namespace pelora::search
