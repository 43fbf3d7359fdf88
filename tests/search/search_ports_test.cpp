/*
 * Checks the media extension lists, the lookup from an extension back to its kind, and the printed
 * names of the plugin states. The tests share no fixture or state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/utils/media_kinds.h"
#include "search/ports/plugin_host.h"

namespace pelora::search {
namespace {

TEST(MediaKindsTest, SetsAreSortedAndSized) {
  struct Case {
    const char* kind;
    size_t size;
  };
  // The three lists add up to the combined one, 18 + 17 + 13 = 48, and an empty kind gives the
  // same count as "all".
  for (const Case& c : {Case{"image", 18}, Case{"video", 17}, Case{"audio", 13}, Case{"all", 48}, Case{"", 48}}) {
    const auto exts = foundation::MediaExts(c.kind);
    EXPECT_EQ(exts.size(), c.size) << c.kind;
    EXPECT_TRUE(std::is_sorted(exts.begin(), exts.end())) << c.kind;
    EXPECT_EQ(std::adjacent_find(exts.begin(), exts.end()), exts.end()) << c.kind;
  }
  EXPECT_EQ(foundation::MediaExts("image").front(), ".arw");
  EXPECT_EQ(foundation::MediaExts("video").back(), ".wmv");
}

TEST(MediaKindsTest, KindOfAnExtension) {
  EXPECT_EQ(foundation::MediaKindOf(".jpg"), "image");
  // Surrounding blanks, upper case and a missing dot are tolerated, so this is looked up like
  // ".heic".
  EXPECT_EQ(foundation::MediaKindOf("  HEIC "), "image");
  EXPECT_EQ(foundation::MediaKindOf(".MKV"), "video");
  EXPECT_EQ(foundation::MediaKindOf("ts"), "video");
  EXPECT_EQ(foundation::MediaKindOf("flac"), "audio");
  EXPECT_EQ(foundation::MediaKindOf(".pdf"), "");
  EXPECT_EQ(foundation::MediaKindOf(""), "");
  EXPECT_EQ(foundation::MediaKindOf("."), "");
}

TEST(PluginStateTest, Names) {
  EXPECT_EQ(PluginStateString(PluginState::kUnloaded), "unloaded");
  EXPECT_EQ(PluginStateString(PluginState::kLoaded), "loaded");
  EXPECT_EQ(PluginStateString(PluginState::kRunning), "running");
  EXPECT_EQ(PluginStateString(PluginState::kError), "error");
  // Raw integers are accepted too; values just outside the four states get a fixed word.
  EXPECT_EQ(PluginStateString(4), "unknown");
  EXPECT_EQ(PluginStateString(-1), "unknown");
}

}  // namespace
}  // namespace pelora::search
