// The theme manager over a real themes folder: the built-in themes byte for byte against golden
// files, the upkeep of stored built-ins (name, semantic tokens, the retired dark theme, also as a
// link), broken files, the current theme across restarts, and the kernel's boot step.
#include "kernel/theme/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/log/logger.h"
#include "kernel/kernel_fixture.h"
#include "support/temp_dir.h"

namespace pelora::kernel::theme {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

const fs::path kGolden = PELORA_THEME_GOLDEN;

class ThemeManagerTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "themes"; }
  std::unique_ptr<Manager> Load() {
    auto m = std::make_unique<Manager>(dir().string(), logger_);
    EXPECT_TRUE(m->LoadThemes());
    return m;
  }
  std::string Log() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += ReadFile(e.path());
    return out;
  }
  std::string Current(Manager& m) {
    auto t = m.GetCurrentTheme();
    return t ? t->ID : "";
  }
  void WriteTheme(const std::string& folder, const std::string& text) { WriteFile(dir() / folder / "theme.json", text); }

  TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
};

TEST_F(ThemeManagerTest, AnEmptyFolderGetsBothBuiltinsByteForByte) {
  auto m = Load();
  EXPECT_EQ(ReadFile(dir() / "baidu" / "theme.json"), ReadFile(kGolden / "baidu.json"));
  EXPECT_EQ(ReadFile(dir() / "nova" / "theme.json"), ReadFile(kGolden / "nova.json"));
  EXPECT_EQ(Current(*m), "baidu");
  EXPECT_EQ(m->ListThemes().size(), 2u);
  EXPECT_EQ(m->GetCurrentVariables()->size(), 29u);
  EXPECT_NE(Log().find("[Theme] Created default themes (baidu + nova)"), std::string::npos);
  EXPECT_NE(Log().find("[Theme] Loaded 2 themes, current: baidu"), std::string::npos);
}

TEST_F(ThemeManagerTest, TheChoiceSurvivesARestartAndAFolderDeletedMeanwhileFallsBack) {
  {
    auto m = Load();
    auto nova = m->ApplyTheme("nova");
    ASSERT_TRUE(nova);
    EXPECT_EQ(nova->Vars.value().at("--primary-color"), "#35e0c0");
    auto missing = m->ApplyTheme("sepia");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "theme not found: sepia");
    EXPECT_EQ(Current(*m), "nova");
  }
  EXPECT_EQ(ReadFile(dir() / ".current_theme"), "nova");
  EXPECT_EQ(Current(*Load()), "nova");
  EXPECT_NE(Log().find("[Theme] Theme applied: Nova (nova)"), std::string::npos);

  WriteTheme("ocean", R"({"id":"ocean","name":"Ocean","variables":{"--primary-color":"#0af"}})");
  ASSERT_TRUE(Load()->ApplyTheme("ocean"));
  WriteFile(dir() / ".current_theme", "  ocean\n");
  EXPECT_EQ(Current(*Load()), "ocean");  // read with its white space removed
  fs::remove_all(dir() / "ocean");
  EXPECT_EQ(Current(*Load()), "baidu");
}

TEST_F(ThemeManagerTest, StoredBuiltinsAreKeptUpToDate) {
  // "baidu" under another name, without the semantic tokens; "nova" with its own accent colour.
  WriteTheme("baidu", R"({"id":"baidu","name":"Old name","version":"0.9","variables":{"--primary-color":"#123456"}})");
  WriteTheme("nova",
             R"({"id":"nova","name":"Nova","layout":"start","variables":{"--ai-accent-color":"#ffffff","--color-danger":"#f00","--color-warning":"#f00","--color-success":"#0f0"}})");
  const std::string nova_before = ReadFile(dir() / "nova" / "theme.json");
  auto m = Load();

  auto baidu = m->GetCurrentTheme();
  ASSERT_TRUE(baidu);
  EXPECT_EQ(baidu->Name, "简约2026");
  EXPECT_EQ(baidu->Version, "0.9");
  EXPECT_EQ(baidu->Vars.value(),
            (Variables{{"--primary-color", "#123456"},
                       {"--color-danger", "#e53e3e"},
                       {"--color-warning", "#f0ad4e"},
                       {"--color-success", "#10a37f"},
                       {"--ai-accent-color", "#10a37f"}}));
  // Saved with both changes; "nova" lacked nothing and was left as it was.
  EXPECT_EQ(ReadFile(dir() / "baidu" / "theme.json"), ThemeFileText(*baidu));
  EXPECT_EQ(ReadFile(dir() / "nova" / "theme.json"), nova_before);
  EXPECT_NE(Log().find("[Theme] Backfilled semantic color tokens for builtin themes"), std::string::npos);
  EXPECT_EQ(Log().find("[Theme] Backfilled missing builtin themes"), std::string::npos);
}

TEST_F(ThemeManagerTest, ABuiltinWithoutVariablesGainsTheTokensAndAMissingOneIsCreated) {
  WriteTheme("nova", R"({"id":"nova","name":"Nova"})");
  auto m = Load();
  auto nova = m->ApplyTheme("nova");
  ASSERT_TRUE(nova);
  EXPECT_EQ(nova->Vars.value().size(), 4u);
  EXPECT_EQ(ReadFile(dir() / "baidu" / "theme.json"), ReadFile(kGolden / "baidu.json"));
  EXPECT_NE(Log().find("[Theme] Backfilled missing builtin themes"), std::string::npos);
}

TEST_F(ThemeManagerTest, ABrokenThemeCostsOnlyItself) {
  WriteTheme("a-broken", "{not json");
  WriteTheme("b-wrong-type", R"({"id":"wrong","variables":{"--x":1}})");
  fs::create_directories(dir() / "c-empty");
  WriteTheme("d-good", R"({"id":"good","name":"Good","variables":{}})");
  // The folder name is not the id; a later folder with the same id replaces the earlier one.
  WriteTheme("e-good-again", R"({"id":"good","name":"Good again"})");
  auto m = Load();
  std::vector<std::string> ids;
  for (const auto& t : m->ListThemes()) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"baidu", "good", "nova"}));
  EXPECT_EQ(m->ApplyTheme("good")->Name, "Good again");
  EXPECT_FALSE(m->GetCurrentVariables().has_value());  // that file had no variables
  const std::string log = Log();
  EXPECT_NE(log.find("[Theme] Failed to load theme a-broken: unmarshal theme: invalid JSON"), std::string::npos);
  EXPECT_NE(log.find("[Theme] Failed to load theme b-wrong-type: unmarshal theme:"), std::string::npos);
  EXPECT_NE(log.find("[Theme] Failed to load theme c-empty: read theme file:"), std::string::npos);
}

TEST_F(ThemeManagerTest, TheRetiredDarkThemeGoesButALinkKeepsItsTarget) {
  WriteTheme("baidu-dark", R"({"id":"baidu-dark","name":"Dark"})");
  WriteFile(dir() / "baidu-dark" / "extra.css", "x");
  // The user's own folder, reached through a link in the themes folder that files a second dark theme.
  const fs::path mine = tmp_ / "my-files";
  WriteFile(mine / "theme.json", R"({"id":"baidu-dark","name":"Mine"})");
  WriteFile(mine / "photo.jpg", "jpg");
  fs::create_directory_symlink(mine, dir() / "z-linked-dark");

  auto m = Load();
  for (const auto& t : m->ListThemes()) EXPECT_NE(t.ID, "baidu-dark");
  EXPECT_TRUE(fs::exists(dir() / "baidu-dark"));  // not the folder of the dark theme filed last
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "z-linked-dark")));
  EXPECT_EQ(ReadFile(mine / "photo.jpg"), "jpg");
  EXPECT_TRUE(fs::exists(mine / "theme.json"));

  // At the next start the real folder is the one the dark theme came from, and it goes.
  auto again = Load();
  EXPECT_FALSE(fs::exists(dir() / "baidu-dark"));
}

TEST_F(ThemeManagerTest, TheKernelLoadsThemesAtBoot) {
  auto k = Kernel::NewKernel(testsupport::TestOptions(tmp_ / "root", tmp_.path()));
  ASSERT_TRUE(k->InitializeMinimal());
  auto themes = k->GetThemeManager();
  ASSERT_TRUE(themes);
  EXPECT_EQ(themes->GetCurrentTheme()->ID, "baidu");
  EXPECT_TRUE(fs::exists(tmp_ / "root" / "themes" / "nova" / "theme.json"));
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel::theme
