// Carries the notification center's toasts, list-changed signals and native notifications to the
// desktop shell. The shell is reached only through the window that the window's start hook handed to
// the kernel: until then (the provider answers null) the bridge does nothing, Foreground and Send
// answer false. Every call into the shell is shielded: an exception from it is logged and the call
// answers as if the shell were absent.
//
// Native notifications go through the platform's notifier. Where none is available (no session bus,
// no notification daemon), the window counts as in front, so normal notifications fall back to the
// in-app toast.
//
// Thread safety: safe for concurrent use when the window and the notifier are.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/model/notification.h"
#include "kernel/notification/service.h"
#include "platform/notifier.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::kernel {

// Front-end events of the notification center.
inline constexpr std::string_view kEventToast = "notification:toast";
inline constexpr std::string_view kEventUpdated = "notification:updated";

// The desktop shell's window as the notification center needs it; the shell's window context
// implements it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  // Whether the window is minimised.
  virtual bool IsMinimised() = 0;
  // Emits a front-end event with one argument, given as its JSON text ("null" for none).
  virtual void Emit(std::string_view event, std::string_view arg_json) = 0;
};

// Answers the window handed over by the start hook, or null before it ran.
using ShellContextProvider = std::function<std::shared_ptr<ShellWindow>()>;

// The body of "notification:toast": {id, title, content, priority, category, level, strong, link
// (left out when empty), action (left out when absent)}, written as JSON text.
std::string ToastPayloadJSON(const foundation::Notification& n, bool strong);

class ShellBridge final : public NativeSender, public Emitter {
 public:
  // `notifier` may be null (no native notifications); a null `logger` means the process fallback logger.
  ShellBridge(ShellContextProvider ctx_provider, std::shared_ptr<platform::Notifier> notifier,
              std::shared_ptr<foundation::Logger> logger = nullptr);

  // True when the window is not minimised, or when no native notification can be sent; false
  // before the window exists.
  bool Foreground() override;
  // Sends a native notification (identifier the id, title, body the content, data {"link": link})
  // when the window exists and a notifier is available, and then answers true whatever the delivery.
  bool Send(const foundation::Notification& n) override;
  // Emits "notification:toast" with the toast payload.
  void Toast(const foundation::Notification& n, bool strong) override;
  // Emits "notification:updated" with one null argument.
  void Updated() override;

 private:
  std::shared_ptr<ShellWindow> window();
  bool nativeAvailable();
  // Runs `fn`; an exception from the shell is logged and answered with `on_failure`.
  template <class T>
  T shielded(std::string_view call, T on_failure, const std::function<T()>& fn);

  ShellContextProvider ctx_provider_;
  std::shared_ptr<platform::Notifier> notifier_;
  std::shared_ptr<foundation::Logger> logger_;
};

}  // namespace pelora::kernel
