// The bound window service: keeps the user's close behaviour ("close_behavior" of the settings), runs
// the close handshake with the page's close dialog, and quits the program on request of the page,
// the tray and the self-update (all through QuitApp).
//
// The close handshake: the window's before-close hook asks BeforeClose. After QuitApp (or when a
// later instance asked this one to exit) the window closes. Otherwise "exit" closes it, "tray" hides
// it (minimises it when no tray icon is reachable, since a hidden window without an icon could only
// come back through a second start) and keeps it, and any other behaviour emits
// "window:close-requested" (argument null) and keeps it: the page must answer AckCloseRequest within
// the acknowledgement wait (2 s), or the page is taken for dead, the warning
// "[OnBeforeClose] 前端 2s 内未回执关闭询问，判定页面已失效，强制退出" is logged and QuitApp runs, which
// lets the next close through. An acknowledgement counts only when it is later (in whole
// milliseconds) than the request.
//
// Beside it, the one-time Smart App Control warning of the window's start: WarnIfSmartAppControlEnforced.
//
// Thread safety: every method may be called from any thread. The quit flag and the acknowledgement
// time are atomic; the window context and the tray probe are guarded by one lock. The watchdog runs
// as a timer of the clock and holds the service only weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/app_quitter.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::kernel {
class ShellContext;
}  // namespace pelora::kernel
namespace pelora::storage {
class ConfigServicePort;
}  // namespace pelora::storage

namespace pelora::app {

// The front-end event of a close request; its one argument is null.
inline constexpr std::string_view kEventCloseRequested = "window:close-requested";
// The Smart App Control warning dialog.
inline constexpr std::string_view kSACWarningTitle = "检测到智能应用控制（Smart App Control）已开启";
extern const std::string_view kSACWarningMessage;
inline constexpr std::string_view kSACWarningButton = "我知道了";

struct WindowServiceOptions {
  // Paces the watchdog and stamps requests and acknowledgements; the real clock when null. Must
  // outlive the service.
  Clock* clock = nullptr;
  // How long the page has to acknowledge a close request.
  Duration ack_wait = std::chrono::seconds(2);
  // The wait before the Smart App Control state is read.
  Duration sac_delay = std::chrono::seconds(4);
  // Reads the Smart App Control state (foundation::kSACOff ...); foundation::GetSmartAppControlState
  // when empty.
  std::function<int()> sac_state;
};

class WindowService : public AppQuitter, public std::enable_shared_from_this<WindowService> {
 public:
  // `cfg` and `logger` may be null: without settings the user is always asked; without a log the
  // watchdog's warning is not written.
  WindowService(std::shared_ptr<storage::ConfigServicePort> cfg, std::shared_ptr<foundation::Logger> logger,
                WindowServiceOptions options = {});

  // ---- Bound to the front end ----

  // Sets the quit flag (never cleared), then asks the window to close through the stored context.
  void QuitApp() override;
  bool IsQuitRequested();
  // Emits "window:close-requested" and answers the request time (ms since the Unix epoch).
  int64_t BeginCloseConfirm();
  // Records the current time as the page's acknowledgement.
  void AckCloseRequest();
  // True when the last acknowledgement is strictly later than `since_ms`.
  bool HasAckSince(int64_t since_ms);
  // Hides the window; minimises it instead while no tray icon is reachable (see SetTrayProbe).
  void MinimizeToTray();
  // "exit", "tray", or "" (ask); "" when the settings do not answer a text or are absent.
  std::string GetCloseBehavior();
  // Stores the behaviour through the settings (which keep only "exit" and "tray", anything else as
  // ""). Error "config service not available" without settings, else the settings' own error.
  Status SetCloseBehavior(std::string_view behavior);

  // ---- Wiring (not bound) ----

  // Stores the window context (null clears it).
  void SetContext(std::shared_ptr<kernel::ShellContext> ctx);
  // Answers whether a tray icon can bring a hidden window back; without a probe there is none.
  void SetTrayProbe(std::function<bool()> tray_reachable);

  // The before-close hook: true keeps the window open. `later_instance_exit` is whether a later
  // instance asked this one to exit.
  bool BeforeClose(bool later_instance_exit);

  // Waits the Smart App Control delay (ended early by `ctx`), reads the state and, when it is
  // enforcing and the flag file "sac_warned.flag" is not in `data_dir`, writes the flag file and shows
  // the warning dialog through `window`. Nothing without a window. Blocks while the dialog is open;
  // run it on a worker of its own.
  void WarnIfSmartAppControlEnforced(const Context& ctx, std::shared_ptr<kernel::ShellContext> window,
                                     const std::string& data_dir);

 private:
  std::shared_ptr<kernel::ShellContext> context();
  void startWatchdog(int64_t request_ms);
  Clock& clock() { return options_.clock != nullptr ? *options_.clock : RealClock(); }

  std::shared_ptr<storage::ConfigServicePort> cfg_;
  std::shared_ptr<foundation::Logger> logger_;
  WindowServiceOptions options_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int64_t> ack_at_{0};
  SharedMutex mu_;
  std::shared_ptr<kernel::ShellContext> ctx_ GUARDED_BY(mu_);
  std::function<bool()> tray_reachable_ GUARDED_BY(mu_);
};

}  // namespace pelora::app
