/*
 * Checks the bound search service in two settings: over a scripted core with a manual clock, and
 * over real stores in a temporary folder. In both, a search passes through the bound service to a
 * core, and the core's result returns as a response with code, message, data and time taken, while
 * a completion event goes to the bus, if there is one. The scripted tests share one clock between
 * core and service, so timings are exact. There, the answer and the time to spend are set before
 * the search that uses them.
 */
#include "app/search_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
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

namespace pelora::app {
namespace {

// A scripted core service: answers each search with a fixed result and spends `spend` of the
// manual clock doing it.
class ScriptedCore final : public search::SearchServicePort {
 public:
  // The clock is held by reference, so it must outlive this object. The tests give the same clock
  // to the bound service, which is how time spent here shows up in its answer.
  explicit ScriptedCore(ManualClock& clock) : clock_(clock) {}
  foundation::SearchResult answer;
  Duration spend = std::chrono::milliseconds(0);
  std::vector<foundation::SearchRequest> seen;
  foundation::MediaSearchRequest media_seen;

  foundation::SearchResult Search(foundation::SearchRequest& request) override {
    // Writes the default into the request it was handed. With an unset Timeout, `seen` records 30
    // while the test's own request must still read 0, which proves that the bound service passes
    // on a copy.
    if (request.Timeout < 1) request.Timeout = 30;
    seen.push_back(request);
    // Nothing else moves the clock during a search, so a spend of 42 ms has to be reported as
    // exactly 42.
    clock_.Advance(spend);
    return answer;
  }
  foundation::MediaSearchResult SearchMedia(const foundation::MediaSearchRequest& request) override {
    media_seen = request;
    foundation::MediaSearchResult r;
    r.Items = std::vector<foundation::MediaCard>{};
    r.Degraded = true;
    r.Info = "媒体库插件未运行";
    return r;
  }
  // Two different numbers, so that swapped hits and misses would show in the event.
  std::pair<int64_t, int64_t> SemanticCacheStats() override { return {4, 2}; }
  search::SearchCacheStats GetSearchCacheStats() override { return {}; }
  Status ActivateSearchItem(const foundation::SearchItem&) override { return Fail("条目标识为空"); }
  std::string ClassifyIntent(std::string_view) override { return "url"; }
  Status ClearHistory() override { return Ok(); }
  Result<std::string> CopyFileName(std::string_view) override { return std::string("a.txt"); }
  Result<std::string> CopyPath(std::string_view p) override { return std::string(p); }
  Result<int64_t> GetFileCount() override { return 0; }
  Result<std::vector<std::string>> GetHistory(int) override { return std::vector<std::string>{"q"}; }
  bool IsIndexBuilding() override { return false; }
  bool IsReady() override { return true; }
  // The path is put into the error text, which lets the test see that the argument arrived as well
  // as the failure.
  Status OpenFile(std::string_view p) override { return Failf("文件不存在: {}", p); }
  Status OpenFolder(std::string_view) override { return Ok(); }
  Status OpenURL(std::string_view) override { return Ok(); }
  Status RecordSearchFeedback(const foundation::SearchFeedbackRequest&) override { return Ok(); }
  Status RemoveHistory(std::string_view) override { return Ok(); }

 private:
  ManualClock& clock_;
};

// Collects "search:completed" events.
struct Collector {
  // Guards `events` while handlers append. The tests read the list without the lock, relying on
  // delivery being finished when Search returns.
  std::mutex mu;
  std::vector<foundation::SearchCompletedEvent> events;
  // The handler captures `this`, so the collector must stay alive while events can arrive. Callers
  // here drop the returned subscription and still expect events.
  foundation::Subscription Attach(foundation::Bus& bus) {
    return bus.Subscribe(foundation::kTopicSearchCompleted, [this](const std::string&, const std::any& payload) {
      std::lock_guard lk(mu);
      // Casting by value throws std::bad_any_cast unless the payload is exactly this type; a
      // pointer to the event would not do.
      events.push_back(std::any_cast<foundation::SearchCompletedEvent>(payload));
    });
  }
};

// Member order matters: `clock_` comes before `core_`, which is built with a reference to it and
// is released before it.
class BoundSearchTest : public ::testing::Test {
 protected:
  BoundSearchTest() : core_(std::make_shared<ScriptedCore>(clock_)), bus_(foundation::NewBus()) {
    // Done in the body because `collector_` is declared last and does not exist until the
    // initializer list has finished.
    collector_.Attach(*bus_);
  }
  ManualClock clock_;
  std::shared_ptr<ScriptedCore> core_;
  std::shared_ptr<foundation::Bus> bus_;
  Collector collector_;
};

TEST_F(BoundSearchTest, SuccessIsCodeZeroWithTheResultAndAnEvent) {
  core_->answer.Files = std::vector<foundation::FileInfo>{foundation::FileInfo{.Path = "/d/a.txt", .Name = "a.txt", .Size = 3}};
  core_->answer.Total = 1;
  core_->spend = std::chrono::milliseconds(42);
  SearchService bound(core_, bus_, clock_);
  foundation::SearchRequest req;
  req.Query = "alpha";
  const auto resp = bound.Search(req);
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "success");
  EXPECT_EQ(resp.Data, foundation::ToJson(core_->answer));
  EXPECT_EQ(resp.Took, 42);
  // The scripted core changes the request it receives, so a zero here and the 30 below belong
  // together.
  EXPECT_EQ(req.Timeout, 0) << "the caller's request is not changed";
  ASSERT_EQ(core_->seen.size(), 1u);
  EXPECT_EQ(core_->seen[0].Timeout, 30);

  ASSERT_EQ(collector_.events.size(), 1u);
  const auto& ev = collector_.events[0];
  EXPECT_EQ(ev.Query, "alpha");
  EXPECT_EQ(ev.DurationMs, 42);
  EXPECT_EQ(ev.Hits, 1);
  EXPECT_EQ(ev.ErrMsg, "");
  EXPECT_EQ(ev.CacheHits, 0);
  EXPECT_EQ(ev.CacheMisses, 0);
  EXPECT_EQ(ev.SemCacheHits, 4);
  EXPECT_EQ(ev.SemCacheMiss, 2);
}

// A non-empty ErrorMessage alone turns the answer into code 99 with null data. The time is still
// measured, and the event carries the same text with zero hits.
TEST_F(BoundSearchTest, EngineErrorIsCode99AndStillPublished) {
  core_->answer.Files = std::vector<foundation::FileInfo>{};
  core_->answer.ErrorMessage = "keyword search failed: database: closed";
  core_->spend = std::chrono::milliseconds(7);
  SearchService bound(core_, bus_, clock_);
  const auto resp = bound.Search(foundation::SearchRequest{.Query = "beta"});
  EXPECT_EQ(resp.Code, 99);
  EXPECT_EQ(resp.Msg, "keyword search failed: database: closed");
  EXPECT_TRUE(resp.Data.is_null());
  EXPECT_EQ(resp.Took, 7);
  ASSERT_EQ(collector_.events.size(), 1u);
  EXPECT_EQ(collector_.events[0].Query, "beta");
  EXPECT_EQ(collector_.events[0].DurationMs, 7);
  EXPECT_EQ(collector_.events[0].Hits, 0);
  EXPECT_EQ(collector_.events[0].ErrMsg, "keyword search failed: database: closed");
}

TEST_F(BoundSearchTest, TimeoutAndPassthroughAreCodeZero) {
  core_->answer.Files = std::vector<foundation::FileInfo>{};
  core_->answer.Timeout = true;
  // No bus is given, so both searches also check that a missing bus is tolerated.
  SearchService bound(core_, nullptr, clock_);
  const auto timed_out = bound.Search(foundation::SearchRequest{.Query = "slow"});
  EXPECT_EQ(timed_out.Code, 0);
  EXPECT_EQ(timed_out.Data["timeout"], true);

  // The core copies `answer` out on each call, so editing it between searches is enough; the
  // service need not be rebuilt.
  core_->answer.Timeout = false;
  core_->answer.Intent = "ai";
  const auto ai = bound.Search(foundation::SearchRequest{.Query = "如何配置代理"});
  EXPECT_EQ(ai.Code, 0);
  EXPECT_EQ(ai.Data["intent"], "ai");
  // An empty file list must come out as [] and not as null.
  EXPECT_EQ(ai.Data["files"], nlohmann::ordered_json::array());
  EXPECT_TRUE(collector_.events.empty()) << "no bus, nothing published";
}

TEST_F(BoundSearchTest, MediaSearchIsCodeZeroEvenWhenDegraded) {
  SearchService bound(core_, bus_, clock_);
  foundation::MediaSearchRequest req{.Query = "猫", .MediaType = "image", .TopK = 5, .Limit = 20, .Offset = 40};
  const auto resp = bound.SearchMedia(req);
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "success");
  EXPECT_EQ(resp.Data["degraded"], true);
  EXPECT_EQ(resp.Data["info"], "媒体库插件未运行");
  // Compares the whole request, so a dropped or swapped limit, offset or media type would fail.
  EXPECT_EQ(core_->media_seen, req);
  // A bus is attached here, yet a media search must not publish a search completion.
  EXPECT_TRUE(collector_.events.empty());
}

TEST_F(BoundSearchTest, OtherMethodsPassThrough) {
  SearchService bound(core_, bus_, clock_);
  EXPECT_EQ(bound.OpenFile("/x").error().Text(), "文件不存在: /x");
  EXPECT_EQ(bound.ActivateSearchItem({}).error().Text(), "条目标识为空");
  EXPECT_EQ(bound.GetHistory(5).value(), (std::vector<std::string>{"q"}));
  EXPECT_EQ(bound.CopyPath("/a/b").value(), "/a/b");
  EXPECT_EQ(bound.CopyFileName("/a/a.txt").value(), "a.txt");
  EXPECT_EQ(bound.ClassifyIntent("https://x.io"), "url");
  EXPECT_TRUE(bound.OpenFolder("/x"));
  EXPECT_TRUE(bound.ClearHistory());
  EXPECT_TRUE(bound.RemoveHistory("q"));
  EXPECT_TRUE(bound.RecordSearchFeedback({"q", "keyword", "click"}));
}

// The whole road over real stores: a folder of real files, their records, the bulk builder's search
// keys and full-text rows, and a search through the bound service.
TEST(BoundSearchEndToEndTest, BestNameMatchComesFirst) {
  // Declared first and so destroyed last, after the stores and logs that live beneath it.
  pelora::testing::TempDir tmp;
  const auto docs = tmp / "home" / "ann" / "工作文档";
  // One name is exactly the query 季度报告 plus an extension, while others hold it inside a longer
  // name. Likewise "quarterly report.pdf" starts with the word that the old draft has in its
  // middle. That gives the ranking something to decide.
  const std::vector<std::string> names = {
      "2024年第三季度报告.docx", "季度报告.pdf",          "报告模板.docx",          "季度预算表.xlsx",
      "quarterly report.pdf",     "old quarterly report draft.txt", "meeting notes.md", "读书笔记.txt",
  };
  for (const auto& n : names) pelora::testing::WriteFile(docs / n, "content of " + n);
  // Sits one folder deeper, so it is found only if the walk goes into subfolders. It is the extra
  // one in the record count below.
  pelora::testing::WriteFile(docs / "归档" / "季度报告 旧版.doc", "old");

  std::filesystem::create_directories(tmp / "data");
  auto opened = storage::DB::NewDB((tmp / "data" / "pebble.db").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  // Ownership becomes shared here because both the search repository and the configuration
  // repository keep the database.
  std::shared_ptr<storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<storage::SearchRepo>(db);
  std::vector<foundation::FileIndexRecord> records;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(docs)) {
    // The recursive walk also yields the subfolder itself; without this check there would be 10
    // records instead of 9.
    if (!entry.is_regular_file()) continue;
    foundation::FileIndexRecord r;
    r.Path = entry.path().string();
    r.Name = entry.path().filename().string();
    r.LowerPath = text::ToLower(r.Path);
    r.LowerName = text::ToLower(r.Name);
    r.Size = static_cast<int64_t>(entry.file_size());
    // The same time for every record, so recency cannot decide which match comes first.
    r.ModifiedTime = 1700000000000;
    r.FileType = "file";
    r.Extension = text::ToLower(paths::Ext(r.Name));
    r.Drive = storage::DriveOfPath(r.Path);
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), names.size() + 1);
  // The records have to be stored before the index build starts, since the build works from the
  // repository.
  ASSERT_TRUE(repo->Records().BatchInsert(records));

  auto fts = storage::FTSIndex::NewFTSIndex((tmp / "data" / "fts_index.db").string());
  ASSERT_TRUE(fts) << fts.error().Text();
  auto logger = foundation::Logger::NewLoggerWithDir((tmp / "logs").string());
  auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db), logger);
  search::SearchServiceOptions options;
  options.data_dir = (tmp / "data").string();
  auto core = search::SearchService::NewSearchService(repo, config, logger, options);
  ASSERT_TRUE(core) << core.error().Text();
  (*core)->SetFTSIndex(*fts);
  (*core)->BuildIndexAsync();
  // The build was only started, so the test waits on the builder before searching; an earlier
  // search could meet a partly filled index.
  ASSERT_TRUE((*core)->Builder());
  (*core)->Builder()->Wait();
  ASSERT_TRUE((*core)->Builder()->IsBuilt());
  // A failed count becomes 0 and shows up as a mismatch with the 9 records.
  EXPECT_EQ((*fts)->GetCount().value_or(0), static_cast<int64_t>(records.size()));

  auto bus = foundation::NewBus();
  Collector collector;
  collector.Attach(*bus);
  // No manual clock is passed, so the durations are real and are not checked.
  SearchService bound(*core, bus);

  struct Case {
    const char* query;
    std::string first;
  };
  for (const Case& c : {Case{"季度报告", (docs / "季度报告.pdf").string()},
                        Case{"quarterly", (docs / "quarterly report.pdf").string()},
                        Case{"读书笔记", (docs / "读书笔记.txt").string()}}) {
    const auto resp = bound.Search(foundation::SearchRequest{.Query = c.query, .Limit = 20});
    ASSERT_EQ(resp.Code, 0) << resp.Msg;
    const auto& files = resp.Data["files"];
    ASSERT_FALSE(files.empty()) << c.query;
    EXPECT_EQ(files[0]["path"], c.first) << c.query;
    EXPECT_EQ(files[0]["from"], "keyword");
    // All matches fit within the limit of 20, so the total and the number of files returned must
    // agree.
    EXPECT_EQ(resp.Data["total"], resp.Data["file_count"]);
  }
  const auto many = bound.Search(foundation::SearchRequest{.Query = "季度报告", .Limit = 20});
  std::vector<std::string> found;
  for (const auto& f : many.Data["files"]) found.push_back(f["name"]);
  // Three names contain the whole query. The bound is open upwards because names sharing only part
  // of it, such as 报告模板.docx, may match too.
  EXPECT_GE(found.size(), 3u);
  EXPECT_NE(std::find(found.begin(), found.end(), "2024年第三季度报告.docx"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "季度报告 旧版.doc"), found.end());

  // Three searches from the loop and one after it, in that order, so event 0 belongs to the first
  // case.
  ASSERT_EQ(collector.events.size(), 4u);
  EXPECT_EQ(collector.events[0].Query, "季度报告");
  EXPECT_GE(collector.events[0].Hits, 3);
  // Closed explicitly so that a failing close fails the test.
  ASSERT_TRUE((*fts)->Close());
}

}  // namespace
}  // namespace pelora::app
