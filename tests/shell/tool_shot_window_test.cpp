// The screenshot tool in the real WebKitGTK window with the real X11 shortcut and capture (run under
// Xvfb by shell_tool_shot_window_xvfb, keys sent through XTest): the page saves the shortcut it
// offers, the shortcut pressed elsewhere takes a shot with the window hidden meanwhile, the page
// shows that shot and the shot file is saved.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/tool/tool_services.h"
#include "kernel/shell_context.h"
#include "platform/x11/desktop_backends.h"
#include "shell/tool_process.h"
#include "shell/webkit/webkit_window.h"
#include "support/temp_dir.h"
#include "tool_runtime/hotkey/global_hotkey.h"
#include "tool_runtime/runtime.h"
#include "tool_runtime/screenshot/screenshot.h"
// Last: Xlib's macros (None, Bool, True) must not reach the headers above.
#include "support/x11_desk.h"

namespace pelora::shell {
namespace {

namespace fs = std::filesystem;
namespace tr = tool_runtime;
using namespace std::chrono_literals;

// Drives the screenshot page from a second thread while the window's event loop holds the test's
// own thread. The page script turns the shortcut on, a simulated key press takes the shot, and the
// page, the shot folder and the settings file are then compared. The runtime, shortcut and
// screenshot objects live on the test's stack and are lent to the window's services, so they have
// to outlive the window and the thread. Pictures go to a folder taken from the environment or,
// failing that, below the working directory.
std::filesystem::path OutputDir() {
  const char* env = std::getenv("PELORA_TEST_OUTPUT");
  fs::path dir = env != nullptr ? fs::path(env) : fs::current_path() / "test-output";
  fs::create_directories(dir);
  return dir;
}

// The body runs as an async function, so it may use await and return. The answer comes back as
// JSON text, which is why expected strings carry their own quotes. A failed script marks the test
// as failed and gives an empty string, so the caller goes on.
std::string Eval(kernel::ShellContext& c, std::string_view body) {
  auto r = EvaluateInPage(c, body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or("");
}

// The shell's window as the runtime reaches it.
class Window final : public tr::WindowContext {
 public:
  explicit Window(std::shared_ptr<kernel::ShellContext> ctx) : ctx_(std::move(ctx)) {}
  void Show() override { ctx_->Show(); }
  void Hide() override { ctx_->Hide(); }
  void Quit() override { ctx_->Quit(); }
  void Emit(std::string_view event, std::string_view arg) override {
    // The page receives the argument as JSON. An empty text would not be valid JSON, so null is
    // sent in its place.
    ctx_->Emit(event, arg.empty() ? std::string_view("null") : arg);
  }

 private:
  std::shared_ptr<kernel::ShellContext> ctx_;
};

std::vector<fs::path> Shots(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads do not throw: a shot folder that does not exist yet gives an empty
  // list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

TEST(ToolShotWindowTest, ShortcutShowsTheNewShotOnThePage) {
  pelora::testing::XDesk desk;
  // The keys below go to whatever X server the display names, so the test asks for the variable
  // set by its CTest entry and does not press them on a desktop in use.
  if (!std::getenv("PELORA_XVFB") || !desk.ok()) GTEST_SKIP() << "needs the Xvfb server of its CTest entry";
  // GTK chooses its display backend when it is initialised, so these have to be gone before
  // gtk_init_check for the window to be on X11.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  desk.PaintPattern();

  pelora::testing::TempDir dir;
  tr::Runtime rt;
  rt.PluginDir = dir.str();
  rt.InternalID = "screenshot";
  rt.Logger = foundation::Logger::NewLoggerWithDir((fs::path(dir.str()) / "logs").string());
  tr::GlobalHotkey hotkey(rt, platform::x11::NewDesktopGlobalHotkeys());
  hotkey.ApplyHotkeySettings();
  tr::ScreenshotOptions so;
  so.hide_wait = milliseconds(100);
  tr::Screenshot shot(rt, platform::x11::NewDesktopScreenCapture(), so);
  // The services want shared pointers, but both objects live on this stack. The empty deleter
  // keeps the last pointer from freeing them.
  auto no_delete = [](auto*) {};

  WindowOptions o;
  o.Title = "截图";
  o.Width = 900;
  o.Height = 700;
  const std::vector<Asset> assets = ToolAssetTable(detail::ToolPageFiles());
  o.Assets = assets;
  o.Bind.push_back(app::tool::BindToolService({.plugin_id = "screenshot",
                                               .internal_id = "screenshot",
                                               .title = "截图",
                                               .consume_pending_open_item = [] { return std::nullopt; },
                                               .ready_to_close = [] {}}));
  o.Bind.push_back(app::tool::BindScreenshotService(
      {.screenshot = std::shared_ptr<tr::Screenshot>(&shot, no_delete),
       .hotkey = std::shared_ptr<tr::GlobalHotkey>(&hotkey, no_delete)}));
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    rt.SetShellCtx(std::make_shared<Window>(ctx));
    // RunWebKit keeps the calling thread busy until Quit, so the steps need a thread of their own.
    // Run inside the callback, they would block the loop that has to answer them.
    runner = std::jthread([ctx, &desk, &shot, &rt] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 500 && !document.body.dataset.ready; i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "return [document.body.dataset.kind, document.getElementById('shot-accel').value,"
                        "        document.getElementById('shot-empty').hidden,"
                        "        document.getElementById('shot-hotkey-active').textContent];"),
                "[\"screenshot\",\"Ctrl+Alt+A\",false,\"快捷键未启用\"]")
          << "the page offers the default shortcut, none in force, and has no shot yet";
      // The shortcut the page offers, turned on and saved.
      EXPECT_EQ(Eval(c, "document.getElementById('shot-hotkey-enabled').checked = true;"
                        "document.getElementById('shot-hotkey-save').click();"
                        "const a = document.getElementById('shot-hotkey-active');"
                        "for (let i = 0; i < 250 && !a.textContent.startsWith('快捷键已生效'); i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "return a.textContent;"),
                "\"快捷键已生效：Ctrl+Alt+A\"");
      // Saving an enabled shortcut must also make the tool resident, since a shortcut needs a
      // running process to answer it.
      EXPECT_TRUE(rt.Resident.load());

      desk.Tap({XK_Control_L, XK_Alt_L}, XK_a);
      const std::string name = Eval(c,
                                    "const root = document.getElementById('page-screenshot');"
                                    "for (let i = 0; i < 500 && !root.dataset.shot; i++)"
                                    "  await new Promise(r => setTimeout(r, 20));"
                                    "const img = document.getElementById('shot-image');"
                                    "await img.decode();"
                                    "return [root.dataset.shot || '', img.hidden, img.naturalWidth, img.naturalHeight];");
      const auto shots = Shots(shot.shotsDir());
      ASSERT_EQ(shots.size(), 1u) << "one press, one shot";
      // The script awaited img.decode() first, so these are the real dimensions of the loaded
      // picture and not 0. The name ties what the page shows to the one file on disk.
      EXPECT_EQ(name, "[\"" + shots[0].filename().string() + "\",false,1280,1024]");
      EXPECT_GT(fs::file_size(shots[0]), 0u);

      std::this_thread::sleep_for(300ms);
      const auto png = OutputDir() / "webkit_tool_screenshot.png";
      EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
      std::cout << "screenshot: " << png.string() << "\n";
      c.Quit();
    });
  };
  auto status = RunWebKit(std::move(o));
  // Assigning an empty jthread joins the old one, so the steps are over before the runtime lets go
  // of the window.
  runner = {};
  rt.SetShellCtx(nullptr);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(std::filesystem::exists(hotkey.hotkeySettingsPath()));
}

}  // namespace
}  // namespace pelora::shell
