// The accelerator grammar as one table (parse result or error text, and the normalised form), and the
// settings file: defaults for a missing file, for members of the wrong type and for a file that is no
// JSON object; the written form.
#include "tool_runtime/hotkey/hotkey_combo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace pelora::tool_runtime {
namespace {

using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

struct Case {
  const char* text;
  const char* want;  // the normalised accelerator, or the error text
  bool ok;
};

TEST(HotkeyComboTest, Grammar) {
  const Case cases[] = {
      {"", "快捷键不能为空", false},
      {"   \t ", "快捷键不能为空", false},
      {"a", "单个按键 A 需搭配 Ctrl / Alt / Win 等修饰键", false},
      {"7", "单个按键 7 需搭配 Ctrl / Alt / Win 等修饰键", false},
      {"space", "单个按键 Space 需搭配 Ctrl / Alt / Win 等修饰键", false},
      {"F5", "F5", true},           // function keys need no modifier
      {" f12 ", "F12", true},
      {"F05", "F5", true},
      {"F13", "不支持的按键：F13", false},
      {"F0", "不支持的按键：F0", false},
      {"prtsc", "PrintScreen", true},
      {"Print Screen", "PrintScreen", true},  // the blank inside is part of the name
      {"ctrl+PrScr", "Ctrl+PrintScreen", true},
      {"Alt+PRTSCN", "Alt+PrintScreen", true},
      {"Ctrl+Tab", "不支持的按键：Tab", false},
      {"Ctrl+ Esc ", "不支持的按键：Esc", false},
      {"Hyper+A", "不支持的修饰键：Hyper", false},
      {"Ctrl++S", "不支持的修饰键：", false},  // the empty piece between the two "+"
      {"Ctrl+", "不支持的按键：", false},
      {"Hyper+Tab", "不支持的按键：Tab", false},  // the key is checked first
      {"ctrl+ctrl+a", "Ctrl+A", true},          // a repeated modifier
      {" shift + control + a ", "Ctrl+Shift+A", true},
      {"meta+f5", "Win+F5", true},
      {"super+alt+spacebar", "Alt+Win+Space", true},
      {"Win+Alt+Shift+Control+z", "Ctrl+Shift+Alt+Win+Z", true},
      {"Shift+9", "Shift+9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto combo = ParseHotkeyCombo(c.text);
    if (c.ok) {
      ASSERT_TRUE(combo) << combo.error().Text();
      EXPECT_EQ(NormalizeAccelerator(c.text), c.want);
    } else {
      ASSERT_FALSE(combo);
      EXPECT_EQ(combo.error().Text(), c.want);
      EXPECT_EQ(NormalizeAccelerator(c.text), c.text);  // unparsable text comes back unchanged
    }
  }
}

TEST(HotkeyComboTest, ParsedFlagsAndKey) {
  auto c = ParseHotkeyCombo("shift + control + a");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ctrl);
  EXPECT_TRUE(c->shift);
  EXPECT_FALSE(c->alt);
  EXPECT_FALSE(c->win);
  EXPECT_EQ(c->key, "A");
}

TEST(HotkeySettingsTest, DefaultsForWhatIsMissingOrWrong) {
  TempDir tmp;
  auto path = (tmp / "plugin_config" / "hotkey.json").string();
  struct FileCase {
    const char* content;  // nullptr: no file
    bool enabled;
    const char* accel;
  };
  const FileCase cases[] = {
      {nullptr, false, ""},
      {"not json", false, ""},
      {"[true]", false, ""},
      {R"({"enabled": true})", true, ""},
      {R"({"enabled": "yes", "accelerator": "Ctrl+Alt+A"})", false, "Ctrl+Alt+A"},
      {R"({"enabled": true, "accelerator": 5})", true, ""},
      {R"({"enabled": true, "accelerator": "Win+F5", "other": 1})", true, "Win+F5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::filesystem::remove(path);
    if (c.content) WriteFile(path, c.content);
    auto s = LoadHotkeySettings(path);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.accelerator, c.accel);
  }
}

TEST(HotkeySettingsTest, SavedAsIndentedJsonInANewFolder) {
  TempDir tmp;
  auto path = (tmp / "plugin_config" / "hotkey.json").string();
  ASSERT_TRUE(SaveHotkeySettings(path, {true, "Ctrl+Alt+A"}));
  EXPECT_EQ(ReadFile(path), "{\n  \"enabled\": true,\n  \"accelerator\": \"Ctrl+Alt+A\"\n}");
  struct stat st{};
  ASSERT_EQ(stat((tmp / "plugin_config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto back = LoadHotkeySettings(path);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.accelerator, "Ctrl+Alt+A");
  // Bytes that are not UTF-8 are saved as U+FFFD, never refused.
  ASSERT_TRUE(SaveHotkeySettings(path, {false, "Ctrl+\xff"}));
  EXPECT_EQ(LoadHotkeySettings(path).accelerator, "Ctrl+\uFFFD");
  // The folder cannot be made under a file.
  WriteFile(tmp / "blocker", "x");
  EXPECT_FALSE(SaveHotkeySettings((tmp / "blocker" / "hotkey.json").string(), {}));
}

}  // namespace
}  // namespace pelora::tool_runtime
