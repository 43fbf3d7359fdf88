// The real WebKitGTK window with the program's bound services over a real kernel (run under Xvfb by
// shell_webkit_screens_xvfb): the Nova start page, the help page and the close dialog that a close of
// the window brings up, each saved as a picture to look at. The window's own close goes through the
// window service: the first close asks the page, QuitApp then lets the window close.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/window_service.h"
#include "kernel/kernel.h"
#include "kernel/kernel_fixture.h"
#include "shell/assets.h"
#include "shell/entry.h"
#include "shell/local_media.h"
#include "shell/single_instance.h"
#include "shell/tray/tray.h"
#include "shell/webkit/webkit_window.h"
#include "support/temp_dir.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::filesystem::path OutputDir() {
  const char* env = std::getenv("PELORA_TEST_OUTPUT");
  std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : std::filesystem::current_path() / "test-output";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Eval(kernel::ShellContext& c, std::string_view body) {
  auto r = EvaluateInPage(c, body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or("");
}

void Snap(kernel::ShellContext& c, const std::string& name) {
  std::this_thread::sleep_for(300ms);  // let the last frame be painted
  const auto png = OutputDir() / name;
  EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
  std::cout << "screenshot: " << png.string() << "\n";
}

TEST(WebKitScreensTest, StartPageHelpAndCloseDialog) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = kernel::Kernel::NewKernel(kernel::testsupport::TestOptions(dir / "dataroot", dir.path()));
  ASSERT_TRUE(k->Initialize());

  HookParts parts;
  WindowOptions o;
  o.Title = "澜栖・青屿";
  o.Width = 1024;
  o.Height = 768;
  o.Bind = BuildBoundServices(k, &parts);
  o.Fallback = LocalMediaHandler;
  auto window_service = parts.window;
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    k->SetShellContext(ctx);
    window_service->SetContext(ctx);
    runner = std::jthread([ctx, window_service] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 500 && !document.body.dataset.ready; i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "const d = document.getElementById('consent-dialog');"
                        "if (d.open) document.getElementById('consent-decline').click();"
                        "return document.body.dataset.ready;"),
                "\"true\"");
      // The Nova theme's start page.
      EXPECT_EQ(Eval(c, "document.getElementById('tab-settings').click();"
                        "const p = document.getElementById('theme-picker');"
                        "for (let i = 0; i < 250 && p.options.length < 2; i++) await new Promise(r => setTimeout(r, 20));"
                        "p.value = 'nova'; p.dispatchEvent(new Event('change'));"
                        "for (let i = 0; i < 250; i++) {"
                        "  const s = document.getElementById('start-page');"
                        "  if (s && !s.hidden) break;"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "}"
                        "return getComputedStyle(document.documentElement).getPropertyValue('--primary-color').trim();"),
                "\"#35e0c0\"");
      Snap(c, "webkit_start_page.png");
      // The help page with its first category rendered.
      EXPECT_EQ(Eval(c, "document.getElementById('start-enter').click();"
                        "document.getElementById('tab-help').click();"
                        "const doc = document.getElementById('help-doc');"
                        "for (let i = 0; i < 500 && !doc.querySelector('table'); i++) await new Promise(r => setTimeout(r, 20));"
                        "return doc.querySelectorAll('table').length > 0 && doc.querySelectorAll('pre code').length > 0;"),
                "true");
      Snap(c, "webkit_help.png");
      // A close of the window asks the page, which shows its dialog.
      c.Quit();
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 250; i++) {"
                        "  const d = document.getElementById('close-dialog');"
                        "  if (d && d.open) return true;"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "}"
                        "return false;"),
                "true");
      Snap(c, "webkit_close_dialog.png");
      EXPECT_FALSE(window_service->IsQuitRequested());
      window_service->QuitApp();
    });
  };
  o.OnBeforeClose = [window_service] { return window_service->BeforeClose(ExitRequestedByLaterInstance()); };
  o.OnShutdown = [k] { (void)k->Shutdown(); };
  auto status = RunWebKit(std::move(o));
  runner = {};
  (void)k->Shutdown();
  k->SetShellContext(nullptr);
  window_service->SetContext(nullptr);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(window_service->IsQuitRequested());
}

}  // namespace
}  // namespace pelora::shell
