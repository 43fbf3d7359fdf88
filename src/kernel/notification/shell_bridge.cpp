/*
 * Implements the service's two display interfaces on top of the shell window and the platform
 * notifier. Each call looks the window up afresh and keeps a shared pointer to it until the call
 * ends, so the window may appear or vanish between calls. Calls into either one run through
 * `shielded`, which turns an exception into a logged warning and a fallback value.
 */
#include "kernel/notification/shell_bridge.h"

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/json.h"

namespace pelora::kernel {

std::string ToastPayloadJSON(const foundation::Notification& n, bool strong) {
  // The ordered variant keeps the keys in the order assigned here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = n.ID;
  j["title"] = n.Title;
  j["content"] = n.Content;
  j["priority"] = n.Priority;
  j["category"] = n.Category;
  j["level"] = n.Level;
  j["strong"] = strong;
  if (!n.Link.empty()) j["link"] = n.Link;
  if (n.Action) j["action"] = foundation::ToJson(*n.Action);
  return json::Dump(j);
}

ShellBridge::ShellBridge(ShellContextProvider ctx_provider, std::shared_ptr<platform::Notifier> notifier,
                         std::shared_ptr<foundation::Logger> logger)
    : ctx_provider_(std::move(ctx_provider)),
      notifier_(std::move(notifier)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()) {}

// T cannot be deduced from a lambda passed as std::function, so callers name it. The second catch
// takes exceptions not derived from std::exception, which would otherwise reach the service's
// push.
template <class T>
T ShellBridge::shielded(std::string_view call, T on_failure, const std::function<T()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logger_->Warnf("[Notification] shell {} failed: {}", call, e.what());
  } catch (...) {
    logger_->Warnf("[Notification] shell {} failed: unknown exception", call);
  }
  return on_failure;
}

std::shared_ptr<ShellWindow> ShellBridge::window() {
  if (!ctx_provider_) return nullptr;
  return shielded<std::shared_ptr<ShellWindow>>("window lookup", nullptr, [&] { return ctx_provider_(); });
}

bool ShellBridge::nativeAvailable() {
  if (!notifier_) return false;
  return shielded<bool>("notifier check", false, [&] { return notifier_->Available(); });
}

bool ShellBridge::Foreground() {
  auto win = window();
  if (!win) return false;
  // With a minimised window and no usable notifier this is false || true, so the service picks the
  // toast. If IsMinimised throws, the answer is false and the service turns to the native path.
  return shielded<bool>("minimised check", false, [&] { return !win->IsMinimised() || !nativeAvailable(); });
}

bool ShellBridge::Send(const foundation::Notification& n) {
  auto win = window();
  if (!win || !nativeAvailable()) return false;
  // True means the notifier was called without throwing; its own result is dropped.
  return shielded<bool>("native notification", false, [&] {
    platform::NativeNotification native;
    native.id = n.ID;
    native.title = n.Title;
    native.body = n.Content;
    native.data["link"] = n.Link;
    (void)notifier_->Send(native);  // delivery is the desktop's business
    return true;
  });
}

void ShellBridge::Toast(const foundation::Notification& n, bool strong) {
  auto win = window();
  if (!win) return;
  // The bool is a dummy, as `shielded` must return a value. The payload is built inside the
  // shield, so a failure to serialise it is logged as well.
  shielded<bool>("toast", false, [&] {
    win->Emit(kEventToast, ToastPayloadJSON(n, strong));
    return true;
  });
}

void ShellBridge::Updated() {
  auto win = window();
  if (!win) return;
  shielded<bool>("update signal", false, [&] {
    win->Emit(kEventUpdated, "null");
    return true;
  });
}

}  // namespace pelora::kernel
