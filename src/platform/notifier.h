// Native desktop notifications. On Linux they go to the desktop's notification service
// (org.freedesktop.Notifications on the session bus, the service libnotify talks to). A machine
// without a session bus or without a notification daemon has none: Available() answers false and the
// program shows its in-app toasts instead.
//
// Thread safety: a Notifier is safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/error.h"

namespace pelora::platform {

struct NativeNotification {
  std::string id;        // the program's own identifier of the notification
  std::string title;
  std::string body;
  std::string subtitle;  // may be empty
  std::string category;  // may be empty
  std::map<std::string, std::string> data;  // handed back when the user activates the notification
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether a notification service answers. The first call looks (waiting at most about a second);
  // later calls answer what was seen and look again once the answer is a minute old.
  virtual bool Available() = 0;
  // Hands one notification to the service without waiting for its answer; fails when no service
  // was found.
  virtual Status Send(const NativeNotification& n) = 0;
};

// The desktop's notifier. Never null; connects lazily, so making one costs nothing. On Linux the
// session bus is the one named by DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; no bus is ever
// started for it. The subtitle has no place there and is left out; `id` and `data` travel as the
// hints "x-tolvane-pelora-id" and "x-tolvane-pelora-<key>", `category` as the standard hint.
std::shared_ptr<Notifier> NewDesktopNotifier(std::string app_name = "tolvane-pelora");

}  // namespace pelora::platform
