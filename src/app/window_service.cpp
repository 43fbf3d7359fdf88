/*
 * Decides what a click on the window's close button leads to, and forces the program to quit when
 * the page does not react. BeforeClose reads the quit flag, then the stored behaviour, and may
 * open a confirm round: a stamped event to the page and a timer that compares the page's last
 * acknowledgement with that stamp. QuitApp sets the flag before it asks the window to close, so
 * the next pass through BeforeClose lets it go. Calls into the window run on copies taken under
 * the lock, after its release.
 */
#include "app/window_service.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "foundation/utils/sys_info.h"
#include "kernel/shell_context.h"
#include "storage/service/config_service_port.h"

namespace pelora::app {

const std::string_view kSACWarningMessage =
    "当前 Windows 智能应用控制处于「强制拦截」模式，本软件及插件未购买商业代码签名，主程序或插件可能被系统拦截而无法启动（提示「智能应用控制已阻止」）。"
    "\n\n"
    "Windows 智能应用控制（Smart App Control）拦截了未签名程序的启动。请前往「设置 → 隐私和安全性 → Windows 安全中心 → "
    "应用和浏览器控制 → 智能应用控制设置」将其关闭后重试。注意：SAC 一旦关闭将无法重新开启（微软设计如此），仅建议在信任本软件的前提下操作。";

namespace {

constexpr std::string_view kCloseBehaviorKey = "close_behavior";

// A wait as the log writes it: "2s", "1.5s", "300ms".
std::string WaitText(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A zero wait also lands here and reads "0s"; parts below a millisecond were already cut off.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

}  // namespace

WindowService::WindowService(std::shared_ptr<storage::ConfigServicePort> cfg, std::shared_ptr<foundation::Logger> logger,
                             WindowServiceOptions options)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), options_(std::move(options)) {}

void WindowService::SetContext(std::shared_ptr<kernel::ShellContext> ctx) {
  WriterLock lock(mu_);
  ctx_ = std::move(ctx);
}

void WindowService::SetTrayProbe(std::function<bool()> tray_reachable) {
  WriterLock lock(mu_);
  tray_reachable_ = std::move(tray_reachable);
}

std::shared_ptr<kernel::ShellContext> WindowService::context() {
  ReaderLock lock(mu_);
  return ctx_;
}

void WindowService::QuitApp() {
  // Must come before Quit: a close hook that runs during that call has to find the flag set, or
  // the user would be asked again.
  quit_requested_.store(true);
  if (auto ctx = context()) ctx->Quit();
}

bool WindowService::IsQuitRequested() { return quit_requested_.load(); }

int64_t WindowService::BeginCloseConfirm() {
  // Stamped before the event goes out, so an acknowledgement that arrives while Emit still runs is
  // not dated before its request.
  const int64_t now = clock().NowUnixMillis();
  if (auto ctx = context()) ctx->Emit(kEventCloseRequested, "null");
  return now;
}

void WindowService::AckCloseRequest() { ack_at_.store(clock().NowUnixMillis()); }

bool WindowService::HasAckSince(int64_t since_ms) { return ack_at_.load() > since_ms; }

void WindowService::MinimizeToTray() {
  // The probe is copied and called without the lock, so a slow probe blocks no writer and one that
  // calls back into this service cannot deadlock.
  std::function<bool()> probe;
  std::shared_ptr<kernel::ShellContext> ctx;
  {
    ReaderLock lock(mu_);
    probe = tray_reachable_;
    ctx = ctx_;
  }
  if (!ctx) return;
  if (probe && probe()) {
    ctx->Hide();
  } else {
    ctx->Minimise();
  }
}

std::string WindowService::GetCloseBehavior() {
  if (!cfg_) return "";
  auto v = cfg_->Get(kCloseBehaviorKey);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

Status WindowService::SetCloseBehavior(std::string_view behavior) {
  if (!cfg_) return Fail("config service not available");
  return cfg_->Set(kCloseBehaviorKey, nlohmann::json(std::string(behavior)));
}

bool WindowService::BeforeClose(bool later_instance_exit) {
  // Tested before the stored behaviour, so a requested quit also gets through when the setting is
  // "tray".
  if (quit_requested_.load() || later_instance_exit) return false;
  const std::string behavior = GetCloseBehavior();
  if (behavior == "exit") return false;
  if (behavior == "tray") {
    MinimizeToTray();
    return true;
  }
  startWatchdog(BeginCloseConfirm());
  return true;
}

void WindowService::startWatchdog(int64_t request_ms) {
  // Yields an empty pointer unless a shared_ptr owns the service; the timer would then do nothing.
  std::weak_ptr<WindowService> weak = weak_from_this();
  const Duration wait = options_.ack_wait;
  // A timer rather than a sleeping worker: nothing is left waiting when the program ends first.
  clock().AfterFunc(wait, [weak, request_ms, wait] {
    auto self = weak.lock();
    // The acknowledgement only stops the forced quit; the user may take longer to decide. Each
    // request has its own timer, and one late enough answer serves several: with a 2 s wait,
    // requests at 1000 and 2500 ms are both settled by an acknowledgement at 2600, before the
    // timers fire at 3000 and 4500.
    if (!self || self->HasAckSince(request_ms)) return;
    if (self->logger_) {
      self->logger_->Warnf("[OnBeforeClose] 前端 {} 内未回执关闭询问，判定页面已失效，强制退出", WaitText(wait));
    }
    self->QuitApp();
  });
}

void WindowService::WarnIfSmartAppControlEnforced(const Context& ctx, std::shared_ptr<kernel::ShellContext> window,
                                                  const std::string& data_dir) {
  if (!window) return;
  // False means the context ended during the wait, so neither the state nor the flag file is
  // touched.
  if (!SleepFor(ctx, clock(), options_.sac_delay)) return;
  const int state = options_.sac_state ? options_.sac_state() : foundation::GetSmartAppControlState();
  if (state != foundation::kSACEnforced) return;
  if (foundation::SACWarnedBefore(data_dir)) return;
  // A flag that cannot be written shows the warning anyway, and again at the next start.
  foundation::MarkSACWarned(data_dir);
  // An exception from the dialog, if derived from std::exception, ends as a log line and does not
  // reach the caller's worker.
  try {
    // The answer is not used.
    (void)window->MessageDialog("warning", kSACWarningTitle, kSACWarningMessage, kSACWarningButton);
  } catch (const std::exception& e) {
    if (logger_) logger_->Warnf("[Startup] Smart App Control warning not shown: {}", e.what());
  }
}

}  // namespace pelora::app
