#include <gtest/gtest.h>

#include <algorithm>

#include "search/ports/media_kinds.h"
#include "search/ports/plugin_host.h"

namespace pelora::plugin {
namespace {

TEST(MediaKindsTest, SetsAreSortedAndSized) {
  struct Case {
    const char* kind;
    size_t size;
  };
  for (const Case& c : {Case{"image", 18}, Case{"video", 17}, Case{"audio", 13}, Case{"all", 48}, Case{"", 48}}) {
    const auto exts = MediaExts(c.kind);
    EXPECT_EQ(exts.size(), c.size) << c.kind;
    EXPECT_TRUE(std::is_sorted(exts.begin(), exts.end())) << c.kind;
    EXPECT_EQ(std::adjacent_find(exts.begin(), exts.end()), exts.end()) << c.kind;
  }
  EXPECT_EQ(MediaExts("image").front(), ".arw");
  EXPECT_EQ(MediaExts("video").back(), ".wmv");
}

TEST(MediaKindsTest, KindOfAnExtension) {
  EXPECT_EQ(MediaKindOf(".jpg"), "image");
  EXPECT_EQ(MediaKindOf("  HEIC "), "image");
  EXPECT_EQ(MediaKindOf(".MKV"), "video");
  EXPECT_EQ(MediaKindOf("ts"), "video");
  EXPECT_EQ(MediaKindOf("flac"), "audio");
  EXPECT_EQ(MediaKindOf(".pdf"), "");
  EXPECT_EQ(MediaKindOf(""), "");
  EXPECT_EQ(MediaKindOf("."), "");
}

TEST(PluginStateTest, Names) {
  EXPECT_EQ(PluginStateString(PluginState::kUnloaded), "unloaded");
  EXPECT_EQ(PluginStateString(PluginState::kLoaded), "loaded");
  EXPECT_EQ(PluginStateString(PluginState::kRunning), "running");
  EXPECT_EQ(PluginStateString(PluginState::kError), "error");
  EXPECT_EQ(PluginStateString(4), "unknown");
  EXPECT_EQ(PluginStateString(-1), "unknown");
}

}  // namespace
}  // namespace pelora::plugin
