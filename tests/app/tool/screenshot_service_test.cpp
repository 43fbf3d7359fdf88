// The screenshot tool's bound service over a real runtime folder, the real shortcut and shot code and
// backends of our own: a shot taken with the window hidden and shown again, the newest shot found
// again, the shortcut saved then applied (the one in force answered, the tool resident), a refused
// shortcut's text with the file already saved, and missing parts.
#include "app/tool/tool_services.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/secrets/secrets.h"
#include "support/temp_dir.h"
#include "tool_runtime/hotkey/global_hotkey.h"
#include "tool_runtime/recording_window.h"
#include "tool_runtime/runtime.h"
#include "tool_runtime/screenshot/screenshot.h"

namespace pelora::app::tool {
namespace {

namespace fs = std::filesystem;
namespace tr = tool_runtime;
using nlohmann::json;
using pelora::testing::ReadFile;
using pelora::testing::RecordingToolWindow;
using pelora::testing::TempDir;

json Call(const BoundService& svc, const std::string& method, const json& args = json::array()) {
  auto it = svc.Methods.find(method);
  if (it == svc.Methods.end()) return "ERR: no method";
  auto r = it->second(args.dump());
  if (!r) return "ERR: " + r.error().Text();
  return json::parse(*r);
}

// Registers every combination but the one in `refuse`, which fails with the system's text.
class Hotkeys final : public platform::GlobalHotkeys {
 public:
  class Reg final : public platform::HotkeyRegistration {
   public:
    explicit Reg(int* live) : live_(live) {}
    void stop() override {
      if (live_ != nullptr) --*live_;
      live_ = nullptr;
    }

   private:
    int* live_;
  };
  Result<std::unique_ptr<platform::HotkeyRegistration>> registerGlobalHotkey(const platform::HotkeyCombo& combo,
                                                                           std::function<void()>) override {
    if (combo.key == refuse) return Fail("快捷键注册失败（BadAccess），可能已被其他程序占用");
    ++live;
    return std::unique_ptr<platform::HotkeyRegistration>(std::make_unique<Reg>(&live));
  }
  std::string refuse = "B";
  int live = 0;
};

// One 8×6 display of a single grey.
class GreyCapture final : public platform::ScreenCapture {
 public:
  Result<int> NumActiveDisplays() override { return 1; }
  Result<platform::ScreenRect> DisplayBounds(int i) override {
    if (i != 0) return Fail("no such display");
    return platform::ScreenRect{0, 0, 8, 6};
  }
  Result<platform::RgbaImage> Capture(const platform::ScreenRect& r) override {
    if (!fail.empty()) return Fail(fail);
    return platform::RgbaImage{r.width, r.height, std::vector<uint8_t>(static_cast<size_t>(r.width) * r.height * 4, 128)};
  }
  std::string fail;
};

class ScreenshotServiceTest : public ::testing::Test {
 protected:
  ScreenshotServiceTest() {
    rt_.PluginDir = tmp_.str();
    rt_.Logger = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    rt_.SetShellCtx(window_);
    tr::ScreenshotOptions o;
    o.hide_wait = milliseconds(0);
    shot_ = std::make_shared<tr::Screenshot>(rt_, capture_, o);
    hotkey_ = std::make_shared<tr::GlobalHotkey>(rt_, hotkeys_);
  }
  ~ScreenshotServiceTest() override { rt_.SetShellCtx(nullptr); }

  TempDir tmp_;
  tr::Runtime rt_;
  std::shared_ptr<RecordingToolWindow> window_ = std::make_shared<RecordingToolWindow>();
  std::shared_ptr<GreyCapture> capture_ = std::make_shared<GreyCapture>();
  std::shared_ptr<Hotkeys> hotkeys_ = std::make_shared<Hotkeys>();
  std::shared_ptr<tr::Screenshot> shot_;
  std::shared_ptr<tr::GlobalHotkey> hotkey_;
};

TEST_F(ScreenshotServiceTest, CaptureShowsTheShotAndLatestFindsItAgain) {
  const BoundService svc = BindScreenshotService({.screenshot = shot_, .hotkey = hotkey_});
  EXPECT_EQ(Call(svc, "Latest"), json(nullptr)) << "no shot yet";

  const json shot = Call(svc, "Capture");
  ASSERT_TRUE(shot.is_object()) << shot.dump();
  const std::string name = shot["name"];
  EXPECT_EQ(name.rfind("shot-", 0), 0u);
  EXPECT_EQ(fs::path(shot["path"].get<std::string>()), fs::path(shot_->shotsDir()) / name);
  const std::string image = shot["image"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(image.rfind(prefix, 0), 0u);
  EXPECT_EQ(foundation::DecodeBase64(image.substr(prefix.size())).value_or(""), ReadFile(shot["path"].get<std::string>()));
  EXPECT_EQ(window_->Count("hide"), 1u);
  EXPECT_EQ(window_->Count("show"), 1u);

  // An older shot and a file that is not a shot leave the newest one found.
  pelora::testing::WriteFile(fs::path(shot_->shotsDir()) / "shot-20000101-000000.000.png", "old");
  pelora::testing::WriteFile(fs::path(shot_->shotsDir()) / "zzz.png", "not a shot");
  EXPECT_EQ(Call(svc, "Latest"), shot);

  capture_->fail = "cannot open X display :9";
  EXPECT_EQ(Call(svc, "Capture"), "ERR: capture screen: cannot open X display :9");
  EXPECT_EQ(window_->Count("show"), 2u) << "the window comes back after a failed shot";
}

TEST_F(ScreenshotServiceTest, ShortcutIsSavedThenApplied) {
  const BoundService svc = BindScreenshotService({.screenshot = shot_, .hotkey = hotkey_});
  const fs::path file = hotkey_->hotkeySettingsPath();
  const json none = json({{"enabled", false}, {"accelerator", ""}});
  EXPECT_EQ(Call(svc, "GetHotkey"), none) << "never saved";
  EXPECT_EQ(Call(svc, "ActiveHotkey"), none) << "nothing registered";

  struct Case {
    bool enabled;
    std::string accelerator;
    json want;           // the answer
    json active;         // the shortcut in force afterwards
    bool resident;       // afterwards
    int live;            // registrations afterwards
  };
  const std::vector<Case> cases = {
      {true, "shift + control + a", json({{"enabled", true}, {"accelerator", "Ctrl+Shift+A"}}),
       json({{"enabled", true}, {"accelerator", "Ctrl+Shift+A"}}), true, 1},
      {true, "Ctrl+Alt+A", json({{"enabled", true}, {"accelerator", "Ctrl+Alt+A"}}),
       json({{"enabled", true}, {"accelerator", "Ctrl+Alt+A"}}), true, 1},
      // The earlier registration is gone before the refused one; Resident stays as it was.
      {true, "Ctrl+Alt+B", "ERR: 快捷键注册失败（BadAccess），可能已被其他程序占用", none, true, 0},
      {true, "Tab", "ERR: 不支持的按键：Tab", none, true, 0},
      {false, "Ctrl+Alt+A", none, none, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    EXPECT_EQ(Call(svc, "SaveHotkey", json::array({c.enabled, c.accelerator})), c.want);
    EXPECT_EQ(rt_.Resident.load(), c.resident);
    EXPECT_EQ(hotkeys_->live, c.live);
    // Saved before the apply, whatever the apply answered.
    EXPECT_EQ(json::parse(ReadFile(file)), json({{"enabled", c.enabled}, {"accelerator", c.accelerator}}));
    EXPECT_EQ(Call(svc, "GetHotkey"), json({{"enabled", c.enabled}, {"accelerator", c.accelerator}}));
    EXPECT_EQ(Call(svc, "ActiveHotkey"), c.active);
  }
  EXPECT_EQ(Call(svc, "SaveHotkey", json::array({"yes", "Ctrl+A"})),
            "ERR: invalid arguments for ScreenshotService.SaveHotkey: argument 1: want boolean, got string");
}

// The launch applies what is saved: the page then reads the saved text for its field and the one in
// force, canonical, for its line; a refused launch apply leaves a saved shortcut with none in force.
TEST_F(ScreenshotServiceTest, ActiveHotkeyIsTheOneTheLaunchRegistered) {
  const BoundService svc = BindScreenshotService({.screenshot = shot_, .hotkey = hotkey_});
  struct Case {
    std::string saved;
    json active;
  };
  const std::vector<Case> cases = {
      {"alt + ctrl + s", json({{"enabled", true}, {"accelerator", "Ctrl+Alt+S"}})},
      {"Ctrl+Alt+B", json({{"enabled", false}, {"accelerator", ""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    ASSERT_TRUE(hotkey_->SaveHotkeySettings({.enabled = true, .accelerator = c.saved}));
    hotkey_->ApplyHotkeySettings();
    EXPECT_EQ(Call(svc, "GetHotkey"), json({{"enabled", true}, {"accelerator", c.saved}}));
    EXPECT_EQ(Call(svc, "ActiveHotkey"), c.active);
  }
}

TEST_F(ScreenshotServiceTest, MissingPartsAnswerTheirTexts) {
  const BoundService svc = BindScreenshotService({});
  EXPECT_EQ(Call(svc, "Capture"), "ERR: 截图不可用");
  EXPECT_EQ(Call(svc, "Latest"), json(nullptr));
  EXPECT_EQ(Call(svc, "GetHotkey"), "ERR: 快捷键不可用");
  EXPECT_EQ(Call(svc, "ActiveHotkey"), "ERR: 快捷键不可用");
  EXPECT_EQ(Call(svc, "SaveHotkey", json::array({true, "Ctrl+Alt+A"})), "ERR: 快捷键不可用");
}

}  // namespace
}  // namespace pelora::app::tool
