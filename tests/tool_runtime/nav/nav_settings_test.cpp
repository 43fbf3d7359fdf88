// The navigation tool's settings file.
#include "tool_runtime/nav/nav_settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::tool_runtime::nav {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Pins how the settings file is read and written. Loading starts from the defaults and lays the
// file's values over them, mending what is out of range: 0 and -5 become 7, 400 becomes 365, and a
// list with no usable engine becomes the four default engines. Broken JSON is dropped as a whole,
// so a false that comes before the error has no effect. Saving applies the same cleaning before it
// writes.
TEST(NavSettingsTest, LoadsOverDefaults) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    int64_t interval;
    size_t engines;
    bool check_enabled;
  };
  const Case cases[] = {
      {"missing", nullptr, 7, 4, true},
      {"zero", R"({"check_interval_days":0})", 7, 4, true},
      {"negative", R"({"check_interval_days":-5})", 7, 4, true},
      {"too long", R"({"check_interval_days":400})", 365, 4, true},
      {"blank engines", R"({"engines":[{"name":" ","url":"x"},{"name":"a","url":""}]})", 7, 4, true},
      {"empty engines", R"({"engines":[]})", 7, 4, true},
      {"null engines", R"({"engines":null,"check_enabled":false})", 7, 4, false},
      {"invalid JSON", R"({"check_enabled":false,)", 7, 4, true},
      {"one engine", R"({"engines":[{"name":" S ","url":"s.example/?q="}]})", 7, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) WriteFile(dir / "plugin_config" / "nav.json", c.file);
    NavSettings s = LoadNavSettings(dir.str());
    EXPECT_EQ(s.CheckIntervalDays, c.interval);
    EXPECT_EQ(s.Engines.size(), c.engines);
    EXPECT_EQ(s.CheckEnabled, c.check_enabled);
    EXPECT_FALSE(s.AutoRemoveInvalid);
    // Unset is a third state beside true and false, so a file that does not mention the sync must
    // not read as off.
    EXPECT_FALSE(s.SyncEnabled.has_value());
  }
  TempDir dir;
  WriteFile(dir / "plugin_config" / "nav.json", R"({"engines":[{"name":" S ","url":"s.example/?q="}],"sync_enabled":true})");
  NavSettings s = LoadNavSettings(dir.str());
  EXPECT_EQ(s.Engines, (std::vector<NavEngine>{{"S", "https://s.example/?q="}}));
  EXPECT_EQ(s.SyncEnabled, true);
  EXPECT_EQ(DefaultNavEngines()[0].Name, "百度");
  EXPECT_EQ(DefaultNavEngines()[3].Name, "DuckDuckGo");
}

TEST(NavSettingsTest, SavesCleanedWithSyncOnlyWhenSet) {
  TempDir dir;
  NavSettings s;
  s.Engines = {{"E", "e.example/?q="}};
  // Above the limit on purpose: the file below must hold 365, so the cleaning happens before the
  // write and not just on loading.
  s.CheckIntervalDays = 400;
  ASSERT_TRUE(SaveNavSettings(dir.str(), s));
  EXPECT_EQ(ReadFile(dir / "plugin_config" / "nav.json"),
            "{\n  \"engines\": [\n    {\n      \"name\": \"E\",\n      \"url\": \"https://e.example/?q=\"\n    }\n  ],\n"
            "  \"check_enabled\": true,\n  \"check_interval_days\": 365,\n  \"auto_remove_invalid\": false,\n"
            "  \"last_check_at\": \"\"\n}");
  // An explicit false has to be written, while the unset value above left the key out.
  s.SyncEnabled = false;
  ASSERT_TRUE(SaveNavSettings(dir.str(), s));
  EXPECT_NE(ReadFile(dir / "plugin_config" / "nav.json").find("\"sync_enabled\": false"), std::string::npos);
  EXPECT_EQ(LoadNavSettings(dir.str()).SyncEnabled, false);
  // No temporary file may stay behind once a save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "plugin_config" / "nav.json.tmp"));
}

}  // namespace
}  // namespace pelora::tool_runtime::nav
