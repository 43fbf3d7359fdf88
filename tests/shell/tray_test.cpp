// The tray icon: over a recording backend (the menu's two commands, a dismissed menu, the host's
// coming and going, Stop once), its icon file (never written through a planted link), and the real
// ayatana indicator against tools/fake_sni_watcher on a private session bus under Xvfb (registration,
// the exported menu showing the window and quitting, registration again after the watcher restarts).
#include "shell/tray/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/window_service.h"
#include "foundation/log/logger.h"
#include "platform/spawn.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace pelora::shell::tray {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::RecordingWindow;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

class RecordingBackend final : public TrayBackend {
 public:
  Status Start(const std::string& icon_png, TrayEvents events) override {
    icon = icon_png;
    this->events = std::move(events);
    ++starts;
    return fail ? Fail("no tray here") : Ok();
  }
  void Stop() override { ++stops; }

  std::string icon;
  TrayEvents events;
  int starts = 0;
  int stops = 0;
  bool fail = false;
};

std::string Logs(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) out += ReadFile(e.path());
  return out;
}

TEST(TrayTest, MenuCommandsOverTheBackend) {
  TempDir tmp;
  fs::create_directories(tmp / "data");
  auto db = storage::DB::NewDB((tmp / "data" / "pebble.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  std::shared_ptr<storage::DB> store(std::move(*db));
  auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(store));
  auto window = std::make_shared<RecordingWindow>();
  auto service = std::make_shared<app::WindowService>(config, nullptr);
  service->SetContext(window);
  ASSERT_TRUE(service->SetCloseBehavior("tray"));
  auto logger = foundation::Logger::NewLoggerWithDir((tmp / "logs").string());

  auto owned = std::make_unique<RecordingBackend>();
  RecordingBackend* backend = owned.get();
  Tray tray("PNG", std::move(owned));
  tray.SetLogger(logger);
  // Before the start hook handed the window over, "open" only warns.
  ASSERT_TRUE(tray.Start());
  EXPECT_EQ(backend->icon, "PNG");
  backend->events.menu(kMenuOpen);
  EXPECT_NE(Logs(tmp / "logs").find("[Tray] window context not ready yet"), std::string::npos);

  tray.SetContext(window);
  tray.SetQuitFunc([service] { service->QuitApp(); });
  service->SetTrayProbe([&tray] { return tray.Reachable(); });
  EXPECT_FALSE(tray.Reachable());
  backend->events.host(true);
  EXPECT_TRUE(tray.Reachable());
  // With a host the close hides the window; the icon's activation and "open" bring it back.
  EXPECT_TRUE(service->BeforeClose(false));
  EXPECT_EQ(window->Hides(), 1);
  backend->events.activate();
  backend->events.menu(kMenuOpen);
  EXPECT_EQ(window->Shows(), 2);
  // A menu dismissed without a choice does nothing.
  backend->events.menu(0);
  EXPECT_EQ(window->Shows(), 2);
  EXPECT_EQ(window->Quits(), 0);
  // "退出" quits although the close behaviour is "tray": the close then goes through.
  backend->events.menu(kMenuQuit);
  EXPECT_EQ(window->Quits(), 1);
  EXPECT_FALSE(service->BeforeClose(false));
  // Without a host the window would be minimised instead.
  backend->events.host(false);
  EXPECT_FALSE(tray.Reachable());

  tray.Stop();
  tray.Stop();
  EXPECT_EQ(backend->stops, 1);
  EXPECT_FALSE(tray.Start());
  const std::string log = Logs(tmp / "logs");
  for (const char* line : {"[Tray] native tray ready (double-click = open, right-click = menu)",
                           "[Tray] show main window requested", "[Tray] quit requested"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(TrayTest, AFailedStartIsLoggedAndStopsNothing) {
  TempDir tmp;
  auto owned = std::make_unique<RecordingBackend>();
  owned->fail = true;
  RecordingBackend* backend = owned.get();
  Tray tray("", std::move(owned));
  tray.SetLogger(foundation::Logger::NewLoggerWithDir((tmp / "logs").string()));
  EXPECT_FALSE(tray.Start());
  tray.Stop();
  EXPECT_EQ(backend->stops, 0);
  EXPECT_NE(Logs(tmp / "logs").find("[Tray] native tray init failed, window will be unreachable after hiding: no tray here"),
            std::string::npos);
}

TEST(TrayTest, TheIconFileIsNeverWrittenThroughALink) {
  TempDir tmp;
  const std::string png = TrayIconPNG();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");

  auto path = WriteTrayIcon(tmp.str(), png);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(fs::path(*path).parent_path(), tmp / "tolvane-pelora");
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("tolvane_tray_"));
  EXPECT_EQ(ReadFile(*path), png);
  EXPECT_EQ(fs::status(tmp / "tolvane-pelora").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*WriteTrayIcon(tmp.str(), png), *path);  // there already: used as it is

  // A link planted under the icon's name is replaced; its target keeps its content.
  WriteFile(tmp / "victim.txt", "mine");
  fs::remove(*path);
  fs::create_symlink(tmp / "victim.txt", *path);
  ASSERT_TRUE(WriteTrayIcon(tmp.str(), png));
  EXPECT_EQ(ReadFile(tmp / "victim.txt"), "mine");
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(ReadFile(*path), png);

  // The folder itself must be a real folder: a link there is refused.
  TempDir other;
  fs::create_directories(other / "elsewhere");
  fs::create_directory_symlink(other / "elsewhere", other / "tolvane-pelora");
  EXPECT_FALSE(WriteTrayIcon(other.str(), png));
  EXPECT_TRUE(fs::is_empty(other / "elsewhere"));
}

// ---- The real indicator (needs a display and a session bus of its own) ----

class Watcher {
 public:
  explicit Watcher(platform::ChildProcess child) : child_(std::move(child)) {}
  ~Watcher() {
    if (!child_.Exited()) {
      (void)child_.Kill();
    }
    (void)child_.Wait();
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(child_.stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line starting with `prefix`, pumping the GTK loop meanwhile; "" after 20 s.
  std::string Await(const std::string& prefix) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      Pump();
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char chunk[512];
        const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) return "";
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
    return "";
  }
  static void Pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 private:
  platform::ChildProcess child_;
  std::string buf_;
};

// Pumps the GTK loop until `done` answers true, at most `rounds` times 10 ms apart.
template <class F>
void WaitUntil(F done, int rounds = 500) {
  for (int i = 0; i < rounds && !done(); ++i) {
    Watcher::Pump();
    ::usleep(10000);
  }
}

std::unique_ptr<Watcher> StartWatcher() {
  platform::SpawnOptions o;
  o.argv = {PELORA_FAKE_SNI_WATCHER};
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  o.die_with_parent = true;
  auto child = platform::Spawn(o);
  if (!child) return nullptr;
  return std::make_unique<Watcher>(std::move(*child));
}

TEST(TrayIndicatorTest, RegistersServesItsMenuAndComesBackAfterTheWatcherRestarts) {
  // The fake watcher takes the panel's name: only on a session bus of the test's own.
  const char* private_bus = std::getenv("PELORA_TRAY_PRIVATE_BUS");
  if (private_bus == nullptr || std::string_view(private_bus) != "1" || !gtk_init_check(nullptr, nullptr)) {
    GTEST_SKIP() << "needs a display and a private session bus (ctest runs it as shell_tray_indicator_xvfb)";
  }
  TempDir tmp;
  auto watcher = StartWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_EQ(watcher->Await("ready"), "ready");

  auto window = std::make_shared<RecordingWindow>();
  Tray tray(TrayIconPNG(), NewIndicatorBackend(tmp.str()));
  tray.SetContext(window);
  int quits = 0;
  tray.SetQuitFunc([&quits] { ++quits; });
  ASSERT_TRUE(tray.Start());
  const std::string registered = watcher->Await("registered ");
  ASSERT_FALSE(registered.empty()) << "the item never registered";
  WaitUntil([&] { return tray.Reachable(); });
  EXPECT_TRUE(tray.Reachable());

  watcher->Send("menu");
  EXPECT_EQ(watcher->Await("menu "), "menu 打开主界面|-|退出");
  watcher->Send("click 打开主界面");
  ASSERT_TRUE(watcher->Await("clicked ").size() > 0);
  WaitUntil([&] { return window->Shows() > 0; });
  EXPECT_EQ(window->Shows(), 1);
  watcher->Send("closed");
  ASSERT_EQ(watcher->Await("closed"), "closed");
  watcher->Send("click 退出");
  ASSERT_TRUE(watcher->Await("clicked ").size() > 0);
  WaitUntil([&] { return quits > 0; });
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(window->Shows(), 1);  // the dismissed menu showed nothing

  // The panel restarts: the watcher goes away and a new one takes the name.
  watcher->Send("quit");
  watcher.reset();
  WaitUntil([] { return false; }, 100);
  auto again = StartWatcher();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Await("ready"), "ready");
  EXPECT_FALSE(again->Await("registered ").empty()) << "the item did not register with the new watcher";

  tray.Stop();
  Watcher::Pump();
}

}  // namespace
}  // namespace pelora::shell::tray
