#include "kernel/notification/shell_bridge.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::kernel {

std::string ToastPayloadJSON(const foundation::Notification& n, bool strong) {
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

ShellBridge::ShellBridge(ShellContextProvider ctx_provider, std::shared_ptr<platform::Notifier> notifier)
    : ctx_provider_(std::move(ctx_provider)), notifier_(std::move(notifier)) {}

std::shared_ptr<ShellWindow> ShellBridge::window() {
  if (!ctx_provider_) return nullptr;
  try {
    return ctx_provider_();
  } catch (...) {
    return nullptr;
  }
}

bool ShellBridge::nativeAvailable() {
  if (!notifier_) return false;
  try {
    return notifier_->Available();
  } catch (...) {
    return false;
  }
}

bool ShellBridge::Foreground() {
  auto win = window();
  if (!win) return false;
  try {
    return !win->IsMinimised() || !nativeAvailable();
  } catch (...) {
    return false;
  }
}

bool ShellBridge::Send(const foundation::Notification& n) {
  auto win = window();
  if (!win || !nativeAvailable()) return false;
  try {
    platform::NativeNotification native;
    native.id = n.ID;
    native.title = n.Title;
    native.body = n.Content;
    native.data["link"] = n.Link;
    (void)notifier_->Send(native);  // delivery is the desktop's business
    return true;
  } catch (...) {
    return false;
  }
}

void ShellBridge::Toast(const foundation::Notification& n, bool strong) {
  auto win = window();
  if (!win) return;
  try {
    win->Emit(kEventToast, ToastPayloadJSON(n, strong));
  } catch (...) {
  }
}

void ShellBridge::Updated() {
  auto win = window();
  if (!win) return;
  try {
    win->Emit(kEventUpdated, "null");
  } catch (...) {
  }
}

}  // namespace pelora::kernel
