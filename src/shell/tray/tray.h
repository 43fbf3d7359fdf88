// The tray icon: the way back to a window hidden to the tray. Its menu has "打开主界面" (id 1, shows
// the window), a separator and "退出" (id 2, quits through the quit operation, which the entry sets
// to the window service's QuitApp, so the close goes through whatever the close behaviour). The
// icon's activation (a middle click on an indicator, which has no double click) shows the window.
//
// On Linux the icon is an ayatana app indicator (a StatusNotifierItem with an exported menu) living
// on the window's GTK loop, not on a thread of its own: Start and Stop are called on that loop (the
// window's start and shutdown hooks). When the desktop's StatusNotifier host goes away and comes
// back (the panel restarted), the indicator registers again by itself. There is no tray under the
// browser bridge (no GTK display): Start then fails and the failure is logged.
//
// Thread safety: SetContext, SetLogger, SetQuitFunc, Reachable and the menu handlers may be called
// from any thread (one reader-writer lock guards the context, the logger and the quit operation);
// Start and Stop belong to the window's loop. Stop may be called any number of times; it stops the
// icon once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::kernel {
class ShellContext;
}  // namespace pelora::kernel

namespace pelora::shell::tray {

inline constexpr int kMenuOpen = 1;
inline constexpr int kMenuQuit = 2;
inline constexpr std::string_view kMenuOpenLabel = "打开主界面";
inline constexpr std::string_view kMenuQuitLabel = "退出";
inline constexpr std::string_view kTooltip = "澜栖・青屿";

// What the native side reports back.
struct TrayEvents {
  // A menu item was chosen: kMenuOpen, kMenuQuit (0 for a menu dismissed without a choice).
  std::function<void(int id)> menu;
  // The icon itself was activated.
  std::function<void()> activate;
  // A StatusNotifier host started or stopped showing the icon.
  std::function<void(bool connected)> host;
};

// The native icon. Start and Stop are called on the window's loop.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows the icon (a PNG, `icon_png`) with the menu. An error when no icon can be made.
  virtual Status Start(const std::string& icon_png, TrayEvents events) = 0;
  // Removes the icon; reports nothing afterwards.
  virtual void Stop() = 0;
};

// The ayatana app indicator on the window's GTK loop. The icon file goes into $XDG_RUNTIME_DIR, else
// into `fallback_dir` (see WriteTrayIcon); with neither the standard application icon is shown.
std::unique_ptr<TrayBackend> NewIndicatorBackend(std::string fallback_dir);

// Writes `png` as "tolvane_tray_<md5 of png>.png" in the folder "tolvane-pelora" of `dir` (made 0700)
// and answers the file's path. A file of that name already there is used as it is. The folder must
// be a real folder of this user (a link or another owner's folder is refused), and the file is
// created without following links, so a link planted there cannot redirect the write.
Result<std::string> WriteTrayIcon(const std::string& dir, std::string_view png);

// The program's tray icon as PNG bytes (drawn, 64 x 64).
std::string TrayIconPNG();

class Tray {
 public:
  // `icon_png` may be empty (the backend's standard icon); `backend` null: the indicator.
  Tray(std::string icon_png, std::unique_ptr<TrayBackend> backend);
  ~Tray();

  void SetContext(std::shared_ptr<kernel::ShellContext> ctx);
  void SetLogger(std::shared_ptr<foundation::Logger> logger);
  void SetQuitFunc(std::function<void()> fn);

  // Shows the icon. Logs "[Tray] native tray ready (double-click = open, right-click = menu)", or on
  // failure "[Tray] native tray init failed, window will be unreachable after hiding: <error>" and
  // answers the error. Nothing after Stop.
  Status Start();
  // Removes the icon, once; later calls do nothing.
  void Stop();
  // True while a StatusNotifier host shows the icon (a hidden window can then come back).
  bool Reachable() const { return connected_.load(); }

  // The native side's reports, public for the backend and for tests.
  void OnMenu(int id);
  void OnActivate();
  void OnHost(bool connected);

 private:
  void showWindow();
  void quit();
  std::shared_ptr<foundation::Logger> logger();

  std::string icon_png_;
  std::unique_ptr<TrayBackend> backend_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  mutable pelora::SharedMutex mu_;
  std::shared_ptr<kernel::ShellContext> ctx_ GUARDED_BY(mu_);
  std::shared_ptr<foundation::Logger> logger_ GUARDED_BY(mu_);
  std::function<void()> quit_fn_ GUARDED_BY(mu_);
};

}  // namespace pelora::shell::tray
