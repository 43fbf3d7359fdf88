/*
 * Checks media search from the bottom up: first the helpers that decode chunk identifiers,
 * recognise media queries and normalise requests, then the full SearchMedia call. The full calls
 * run on a fixture with a record store, a keyword searcher and a fake plugin host that stands in
 * for the image vector channel and the metadata source. The Info text of a result tells which path
 * the search took, so each fixture test compares it. Time comes from a clock moved by hand, which
 * lets the timeout case run without real waiting.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "search/execution/ranker.h"
#include "search/execution/search/keyword_searcher.h"
#include "search/execution/search/chunk_id.h"
#include "search/media/media_query.h"
#include "search/media/media_search.h"
#include "store_fixture.h"
#include "support/fake_plugin_host.h"

namespace pelora {
namespace {

// The form is file id, the marker "av", kind, index and a start-end range in milliseconds, joined
// by "#".
TEST(DecodeChunkID, AcceptsOnlyTheExactForm) {
  auto d = search::DecodeChunkID("/m/talk.mp4#av#v#3#1500-4200");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.file_id, "/m/talk.mp4");
  EXPECT_EQ(d.kind, "v");
  EXPECT_EQ(d.index, 3);
  EXPECT_EQ(d.start_ms, 1500);
  EXPECT_EQ(d.end_ms, 4200);

  // Since "#" separates the parts, a file id carries it as %23 and the percent sign as %25:
  // "a%23b%25c" decodes to "a#b%c". A range may be empty, as 0-0 is here.
  d = search::DecodeChunkID("C:\\a%23b%25c.mp3#av#a#0#0-0");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.file_id, "C:\\a#b%c.mp3");
  EXPECT_EQ(d.kind, "a");

  // Covers a missing or unknown part, a negative index or start, an end before its start (5-4),
  // trailing text and a number too large for 64 bits. A refused input must leave the fields empty,
  // not half filled from the parts that did parse.
  for (const char* bad : {"/m/talk.mp4", "/m/t.mp4#av#x#1#0-1", "/m/t.mp4#av#v#-1#0-1", "/m/t.mp4#av#v#1#5-4",
                          "/m/t.mp4#av#v#1#-5-4", "/m/t.mp4#av#v#1#0-", "/m/t.mp4#av#v#1#0_1", "/m/t.mp4#av#v##0-1",
                          "/m/t.mp4#av#v#1#0-1x", "/m/t.mp4#av#v#1", "", "/m/t.mp4#av#v#1#0-99999999999999999999"}) {
    auto bad_d = search::DecodeChunkID(bad);
    EXPECT_FALSE(bad_d.ok) << bad;
    EXPECT_EQ(bad_d.file_id, "") << bad;
    EXPECT_EQ(bad_d.end_ms, 0) << bad;
  }
}

TEST(IsMediaQuery, Table) {
  struct Case {
    const char* query;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"海边 照片", true},
      {"Company LOGO", true},           // lower-cased media word
      {"如何 截图", true},              // a media word wins over a general word
      {"如何配置代理", false},
      {"报告为什么失败", false},
      {"v2.3 发布说明", false},         // identifier-like token beside Han
      {"发布说明", true},
      {"vacation", true},
      {"a 报告", true},                 // one ASCII letter is no identifier token
      {"照片\n列表", false},
      {"tab\there", false},
      {"```code```", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},   // 30 characters
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // 31
  };
  for (const auto& c : cases) EXPECT_EQ(search::isMediaQuery(c.query), c.want) << c.query;
  // The three lists by type hold 12 + 6 + 6 = 24 entries, one fewer than the general list, so that
  // list is not just the three joined.
  EXPECT_EQ(search::mediaWords().size(), 25u);
  EXPECT_EQ(search::mediaImageWords().size(), 12u);
  EXPECT_EQ(search::mediaVideoWords().size(), 6u);
  EXPECT_EQ(search::mediaAudioWords().size(), 6u);
}

// Zero stands for "not given" and becomes 24 for TopK and 40 for Limit; larger values are capped
// at 50 and 100, and a negative offset becomes 0. Without a type, an empty query covers all media
// while a query with text means images. Types are trimmed and lower-cased, so " VIDEO " gives
// "video".
TEST(MediaSearchNormalize, Table) {
  struct Case {
    foundation::MediaSearchRequest in;
    std::string type;
    int64_t top_k, limit, offset;
  } cases[] = {
      {{"", "", 0, 0, -5}, "all", 24, 40, 0},
      {{"海边", "", 80, 500, 3}, "image", 50, 100, 3},
      {{"海边", "Photos", 1, 1, 0}, "image", 1, 1, 0},
      {{"海边", " VIDEO ", 10, 10, 0}, "video", 10, 10, 0},
      {{"", "audio", 0, 0, 0}, "audio", 24, 40, 0},
  };
  for (const auto& c : cases) {
    auto r = search::normalizeMediaSearch(c.in);
    EXPECT_EQ(r.MediaType, c.type) << c.in.MediaType;
    EXPECT_EQ(r.TopK, c.top_k);
    EXPECT_EQ(r.Limit, c.limit);
    EXPECT_EQ(r.Offset, c.offset);
  }
}

// Holds four media files and one text file as records. The text file is the newest of them, so it
// would head the recent list if documents were not filtered out.
class MediaSearchTest : public ::testing::Test {
 protected:
  MediaSearchTest() {
    const std::string d = stores_.dir().path().string();
    photo_ = d + "/beach logo.jpg";
    clip_ = d + "/beach clip.mp4";
    song_ = d + "/beach song.mp3";
    doc_ = d + "/beach notes.txt";
    thumb_ = d + "/thumb.png";
    concert_ = d + "/海边音乐会.mp4";
    // The thumbnail must really exist on disk, because enrichment clears a thumbnail path that
    // leads nowhere.
    testing::WriteFile(thumb_, "png");
    stores_.Add({testing::Stores::Record(photo_, 10, 1700000000000), testing::Stores::Record(clip_, 20, 1700000300000),
                 testing::Stores::Record(song_, 30, 1700000200000), testing::Stores::Record(doc_, 40, 1700000400000),
                 testing::Stores::Record(concert_, 50, 1600000000000)});
    deps_.repo = stores_.repo();
    deps_.keyword = std::make_shared<search::KeywordSearcher>(stores_.repo(), std::make_shared<search::Ranker>(), nullptr);
    // Reads host_ at the time of the call, so a test may swap the host after construction.
    deps_.manager = [this] { return host_; };
    // The clock and the executor are passed as plain pointers. Both are declared before deps_, so
    // they outlive it when the fixture is destroyed.
    deps_.clock = &clock_;
    deps_.executor = &executor_;
  }
  foundation::MediaSearchResult search(const std::string& query, const std::string& type = "") {
    foundation::MediaSearchRequest r;
    r.Query = query;
    r.MediaType = type;
    return search::SearchMedia(deps_, &r);
  }
  static std::vector<std::string> paths(const foundation::MediaSearchResult& r) {
    std::vector<std::string> out;
    for (const auto& c : *r.Items) out.push_back(c.Path);
    return out;
  }

  testing::Stores stores_;
  ManualClock clock_;
  Executor executor_{4, 64};
  std::shared_ptr<testing::FakePluginHost> host_ = std::make_shared<testing::FakePluginHost>(clock_);
  search::MediaSearchDeps deps_;
  std::string photo_, clip_, song_, doc_, thumb_, concert_;
};

TEST_F(MediaSearchTest, EmptyQueryListsRecentMedia) {
  auto r = search("");
  EXPECT_EQ(r.Info, "recent");
  EXPECT_FALSE(r.Degraded);
  // Newest first by record time: ...300000, ...200000, ...000000, and the concert from
  // 1600000000000 last.
  EXPECT_EQ(paths(r), (std::vector<std::string>{clip_, song_, photo_, concert_}));
  EXPECT_EQ((*r.Items)[0].Match, "recent");
  EXPECT_EQ((*r.Items)[0].Rank, 1);
  EXPECT_EQ((*r.Items)[0].MediaType, "video");
  EXPECT_EQ(r.Total, 4);
}

TEST_F(MediaSearchTest, VideoWordRoutesToVideoWithoutTheImageChannel) {
  // The channel is given an answer so that the zero call count below comes from routing, not from
  // a channel that was unavailable.
  host_->Always("vector.search_image_by_text", R"({"hits":[]})");
  auto r = search("beach 视频");
  EXPECT_EQ(r.Info, "keyword only");
  EXPECT_EQ(host_->CallCount("vector.search_image_by_text"), 0);
  for (const auto& c : *r.Items) EXPECT_EQ(c.MediaType, "video");
}

TEST_F(MediaSearchTest, RoutedSearchWithoutHitsFallsBackToAllMedia) {
  // 音乐 routes to audio; the only match is a video.
  auto r = search("海边音乐会");
  // The audio pass finds nothing, so a second pass over all media types finds the concert video.
  // Its size of 50 comes from the record.
  EXPECT_EQ(r.Info, "keyword only; route fallback: inferred type had no hits, searched all media");
  EXPECT_EQ(paths(r), (std::vector<std::string>{concert_}));
  EXPECT_EQ((*r.Items)[0].Match, "keyword");
  EXPECT_EQ((*r.Items)[0].Size, 50);
}

TEST_F(MediaSearchTest, NoMediaQueryIsSkipped) {
  auto r = search("beach\nlist");
  EXPECT_EQ(r.Info, "intent gate: non-visual text query, media search skipped");
  EXPECT_FALSE(r.Degraded);
  // Items is dereferenced here, so a skipped search must still return a list, though an empty one.
  EXPECT_TRUE(r.Items->empty());
}

TEST_F(MediaSearchTest, ImagePluginTimeoutDegradesToKeywordHits) {
  host_->Always("vector.search_image_by_text", testing::FakePluginHost::Answer{R"({"hits":[]})", {}, true});
  // The search blocks on the hanging plugin call, so it runs on its own thread while this one
  // moves the clock.
  auto f = std::async(std::launch::async, [&] { return search("beach logo"); });
  ASSERT_TRUE(host_->WaitInFlight(1));
  // The timer must be registered before the clock moves. Otherwise the deadline could be set from
  // the later time, never be reached, and f.get() would not return.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(milliseconds(1200));
  auto r = f.get();
  EXPECT_TRUE(r.Degraded);
  EXPECT_EQ(r.Info, "keyword only; vector search timeout");
  host_->ReleaseHangs();
}

TEST_F(MediaSearchTest, FusedChannelsAndEnrichment) {
  const std::string other = stores_.dir().path().string() + "/sunset.png";
  // The video and the path without an extension score highest but are no images. They are dropped
  // before positions are given, which leaves the other picture first (0.9) and the photo second
  // (0.8).
  nlohmann::json hits = {{"hits", {{{"file_id", other}, {"score", 0.9}}, {{"file_id", photo_}, {"score", 0.8}},
                                    {{"file_id", clip_}, {"score", 0.95}}, {{"file_id", "/x/noext"}, {"score", 0.99}}}}};
  host_->Always("vector.search_image_by_text", hits.dump());
  nlohmann::json meta = {{"items", {{{"path", photo_}, {"thumb_path", thumb_}, {"width", 640}, {"height", 480}, {"taken_at", 17}},
                                    {{"path", other}, {"thumb_path", "/nowhere/t.png"}, {"width", 1}, {"height", 1}}}}};
  host_->Always("starcase.get_media_meta", meta.dump());
  auto r = search("beach logo", "image");
  EXPECT_EQ(r.Info, "vector+keyword rrf");
  EXPECT_FALSE(r.Degraded);
  ASSERT_EQ(r.Items->size(), 2u);
  // The photo: keyword position 1 and semantic position 2; the other picture only semantic.
  const auto& p = (*r.Items)[0];
  EXPECT_EQ(p.Path, photo_);
  EXPECT_EQ(p.Match, "hybrid");
  EXPECT_TRUE(p.Vectorized);
  // Each channel adds 1 / (60 + position). The photo gets 1/61 + 1/62, about 0.0325, and so passes
  // the other picture, which has only 1/61, about 0.0164, in spite of its better vector score.
  EXPECT_DOUBLE_EQ(p.Score, 1.0 / 61 + 1.0 / 62);
  EXPECT_EQ(p.ThumbPath, thumb_);
  EXPECT_EQ(p.Width, 640);
  EXPECT_EQ(p.TakenAt, 17);
  const auto& o = (*r.Items)[1];
  EXPECT_EQ(o.Match, "semantic");
  EXPECT_EQ(o.ThumbPath, "");  // the thumbnail does not exist
  // The width of 1 from the metadata is dropped together with the missing thumbnail.
  EXPECT_EQ(o.Width, 0);
  EXPECT_EQ(o.Size, 0);  // no record, not on disk
  EXPECT_EQ(r.Total, 2);
  EXPECT_TRUE(r.TotalIsEstimate);
  auto body = nlohmann::json::parse(host_->Calls("vector.search_image_by_text").at(0));
  // The request left TopK at 0, so the plugin receives the normalised default.
  EXPECT_EQ(body["top_k"], 24);
  EXPECT_DOUBLE_EQ(body["min_score"].get<double>(), 0.3);
}

}  // namespace
}  // namespace pelora
