/*
 * Connects a tray icon backend to the application window: backend reports arrive as callbacks and
 * become calls on the shell context or the quit function. Start hands the backend callbacks that
 * hold a bare pointer to this object, so the destructor stops a started backend before the members
 * go. The context, logger and quit function may be set or replaced at any time, since a lock
 * guards them and handlers read them afresh for each report. Stopping is final: Start fails from
 * then on.
 */
#include "shell/tray/tray.h"

#include <exception>
#include <utility>

#include "foundation/log/logger.h"
#include "kernel/shell_context.h"

namespace pelora::shell::tray {

// A null backend is replaced by the indicator with an empty icon folder; if XDG_RUNTIME_DIR gives
// no absolute path either, the icon file cannot be written and the standard icon shows.
Tray::Tray(std::string icon_png, std::unique_ptr<TrayBackend> backend)
    : icon_png_(std::move(icon_png)), backend_(backend ? std::move(backend) : NewIndicatorBackend("")) {}

Tray::~Tray() { Stop(); }

void Tray::SetContext(std::shared_ptr<kernel::ShellContext> ctx) {
  pelora::WriterLock lock(mu_);
  ctx_ = std::move(ctx);
}

void Tray::SetLogger(std::shared_ptr<foundation::Logger> logger) {
  pelora::WriterLock lock(mu_);
  logger_ = std::move(logger);
}

void Tray::SetQuitFunc(std::function<void()> fn) {
  pelora::WriterLock lock(mu_);
  quit_fn_ = std::move(fn);
}

std::shared_ptr<foundation::Logger> Tray::logger() {
  pelora::ReaderLock lock(mu_);
  return logger_;
}

Status Tray::Start() {
  if (stopped_.load()) return Fail("tray stopped");
  // The exchange lets one caller through; a repeated Start answers Ok without reaching the backend
  // again.
  if (started_.exchange(true)) return Ok();
  TrayEvents events;
  events.menu = [this](int id) { OnMenu(id); };
  events.activate = [this] { OnActivate(); };
  events.host = [this](bool connected) { OnHost(connected); };
  Status st = Ok();
  try {
    st = backend_->Start(icon_png_, std::move(events));
  } catch (const std::exception& e) {
    st = Failf("native tray panicked: {}", e.what());
  }
  auto log = logger();
  if (!st) {
    // Cleared so that a later Start can try again and Stop leaves a backend that never came up
    // alone.
    started_ = false;
    if (log) log->Errorf("[Tray] native tray init failed, window will be unreachable after hiding: {}", st.error().Text());
    return st;
  }
  if (log) log->Info("[Tray] native tray ready (double-click = open, right-click = menu)");
  return Ok();
}

void Tray::Stop() {
  // An explicit Stop followed by the destructor reaches the backend once.
  if (stopped_.exchange(true)) return;
  if (started_.load()) backend_->Stop();
  connected_ = false;
}

// A failure while handling one report is logged and the tray keeps running.
void Tray::OnMenu(int id) {
  try {
    if (id == kMenuOpen) showWindow();
    if (id == kMenuQuit) quit();
  } catch (const std::exception& e) {
    if (auto log = logger()) log->Errorf("[Tray] menu handler failed (item {}): {}", id, e.what());
  }
}

void Tray::OnActivate() {
  try {
    showWindow();
  } catch (const std::exception& e) {
    if (auto log = logger()) log->Errorf("[Tray] activate handler failed: {}", e.what());
  }
}

void Tray::OnHost(bool connected) {
  // The exchange yields the previous state, so reports of true, true, false log one connection and
  // one loss.
  const bool was = connected_.exchange(connected);
  auto log = logger();
  if (!log || was == connected) return;
  if (connected) {
    log->Info("[Tray] status notifier host connected; tray icon registered");
  } else {
    log->Warn("[Tray] status notifier host gone; tray icon not visible until it returns");
  }
}

void Tray::showWindow() {
  // The pointer is copied under the lock and used after its release, so a window call that leads
  // back to SetContext cannot deadlock, and the copy keeps the context alive meanwhile.
  std::shared_ptr<kernel::ShellContext> ctx;
  {
    pelora::ReaderLock lock(mu_);
    ctx = ctx_;
  }
  auto log = logger();
  if (!ctx) {
    if (log) log->Warn("[Tray] window context not ready yet; cannot show main window");
    return;
  }
  if (log) log->Info("[Tray] show main window requested");
  ctx->Show();
  ctx->Unminimise();
}

void Tray::quit() {
  std::function<void()> fn;
  std::shared_ptr<kernel::ShellContext> ctx;
  {
    pelora::ReaderLock lock(mu_);
    fn = quit_fn_;
    ctx = ctx_;
  }
  if (auto log = logger()) log->Info("[Tray] quit requested");
  // A quit function takes precedence over the context's own Quit; with neither set, the request is
  // only logged.
  if (fn) {
    fn();
  } else if (ctx) {
    ctx->Quit();
  }
}

}  // namespace pelora::shell::tray
