#include <gtest/gtest.h>

#include "search/media/chunk_id.h"
#include "search/media/media_query.h"

namespace pelora {
namespace {

TEST(DecodeChunkID, AcceptsOnlyTheExactForm) {
  auto d = media::DecodeChunkID("/m/talk.mp4#av#v#3#1500-4200");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.file_id, "/m/talk.mp4");
  EXPECT_EQ(d.kind, "v");
  EXPECT_EQ(d.index, 3);
  EXPECT_EQ(d.start_ms, 1500);
  EXPECT_EQ(d.end_ms, 4200);

  d = media::DecodeChunkID("C:\\a%23b%25c.mp3#av#a#0#0-0");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.file_id, "C:\\a#b%c.mp3");
  EXPECT_EQ(d.kind, "a");

  for (const char* bad : {"/m/talk.mp4", "/m/t.mp4#av#x#1#0-1", "/m/t.mp4#av#v#-1#0-1", "/m/t.mp4#av#v#1#5-4",
                          "/m/t.mp4#av#v#1#-5-4", "/m/t.mp4#av#v#1#0-", "/m/t.mp4#av#v#1#0_1", "/m/t.mp4#av#v##0-1",
                          "/m/t.mp4#av#v#1#0-1x", "/m/t.mp4#av#v#1", "", "/m/t.mp4#av#v#1#0-99999999999999999999"}) {
    auto bad_d = media::DecodeChunkID(bad);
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
  for (const auto& c : cases) EXPECT_EQ(service::isMediaQuery(c.query), c.want) << c.query;
  EXPECT_EQ(service::mediaWords().size(), 25u);
  EXPECT_EQ(service::mediaImageWords().size(), 12u);
  EXPECT_EQ(service::mediaVideoWords().size(), 6u);
  EXPECT_EQ(service::mediaAudioWords().size(), 6u);
}

}  // namespace
}  // namespace pelora
