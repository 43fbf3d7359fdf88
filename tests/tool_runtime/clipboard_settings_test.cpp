/*
 * Exercises loading and saving of the clipboard settings file, plugin_config/clipboard.json, below
 * a base folder that is a temporary one here. Loading never reports an error: a missing, empty or
 * cut-short file gives the defaults, and odd values are brought into range. Saving applies the
 * same kind of correction before it writes, and returns false when the folder cannot be created.
 */
#include "tool_runtime/clipboard_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::tool_runtime {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// max_keep snaps to the nearest of 50, 200 and 500: 125 lies 75 from both 50 and 200 and gives 50,
// while 126 is 74 from 200 and gives 200. clean_days is held between 0 and 365.
TEST(ClipboardSettingsTest, LoadTable) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    int64_t keep, days;
    bool ocr;
  } cases[] = {
      {std::nullopt, 50, 0, true},
      {R"({"max_keep":100,"clean_days":400})", 50, 365, true},
      {R"({"max_keep":125})", 50, 0, true},  // a tie goes to the smaller option
      {R"({"max_keep":126})", 200, 0, true},
      {R"({"max_keep":350})", 200, 0, true},
      {R"({"max_keep":10000,"ocr_search":false})", 500, 0, false},
      {R"({"max_keep":-4,"clean_days":-3})", 50, 0, true},
      {R"({"MAX_KEEP":500,"clean_days":7})", 500, 7, true},  // keys in any letter case
      {R"({"max_keep":"200","clean_days":9})", 50, 9, true},   // a member of the wrong type is passed over
      {R"({"max_keep": 200)", 50, 0, true},                    // cut short: defaults
      {"", 50, 0, true},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's file from being read by the next.
    TempDir dir;
    if (c.file) WriteFile(dir / "plugin_config" / "clipboard.json", *c.file);
    const auto s = LoadClipboardSettings(dir.str());
    EXPECT_EQ(s.max_keep, c.keep) << c.file.value_or("<none>");
    EXPECT_EQ(s.clean_days, c.days) << c.file.value_or("<none>");
    EXPECT_EQ(s.ocr_search, c.ocr) << c.file.value_or("<none>");
  }
}

TEST(ClipboardSettingsTest, SaveNormalisesAndWritesPrivatelyThroughRename) {
  TempDir dir;
  ASSERT_TRUE(SaveClipboardSettings(dir.str(), {0, -3, false}));
  const auto path = dir / "plugin_config" / "clipboard.json";
  EXPECT_EQ(ReadFile(path), "{\n  \"max_keep\": 50,\n  \"clean_days\": 0,\n  \"ocr_search\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "plugin_config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(SaveClipboardSettings(dir.str(), {200, 30, true}));
  const auto s = LoadClipboardSettings(dir.str());
  EXPECT_EQ(s.max_keep, 200);
  EXPECT_EQ(s.clean_days, 30);
  EXPECT_TRUE(s.ocr_search);
}

TEST(ClipboardSettingsTest, SaveFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A plain file already has the folder's name, so the directory cannot be created.
  WriteFile(dir / "plugin_config", "a file in the way");
  EXPECT_FALSE(SaveClipboardSettings(dir.str(), {}));
}

}  // namespace
}  // namespace pelora::tool_runtime
