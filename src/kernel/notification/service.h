// The notification center's front door. Producers call Push; the service resolves the request by the
// rule table, applies the user's notification settings (master and source switches, progress
// notifications, quiet hours), caps each plugin's notifications per local day, folds repeats and
// progress steps into earlier entries, stores the result and decides whether to show it: an in-app
// toast, a native notification, both, or only an entry in the list.
//
// Thread safety: a Service is safe for concurrent use. Its lock covers one push's progress decision
// and update, or its merge test, insert and remembering; counts and group lookups run before it and
// display after it. Locks are taken service lock first, then the limiter's or the store's.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/logger.h"
#include "foundation/model/app_config.h"
#include "foundation/model/notification.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "kernel/notification/event.h"
#include "kernel/notification/limiter.h"
#include "kernel/notification/repository.h"
#include "storage/service/config_service_port.h"

namespace pelora::kernel {

// Answered by Push when the settings, the daily cap or a missing store keep a notification back.
inline const Error kErrSuppressed = Error::New("notification suppressed");
// The text of the error for a request whose title is blank.
inline constexpr std::string_view kEmptyTitleText = "通知标题不能为空";

// Native notifications of the desktop.
class NativeSender {
 public:
  virtual ~NativeSender() = default;
  // Whether the window is in front (a toast there is seen).
  virtual bool Foreground() = 0;
  // Whether a native notification was handed to the system.
  virtual bool Send(const foundation::Notification& n) = 0;
};

// The front end's signals.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // Shows the in-app toast; `strong` for notifications of priority 3.
  virtual void Toast(const foundation::Notification& n, bool strong) = 0;
  // Tells the front end that the list changed.
  virtual void Updated() = 0;
};

// Where the user's notification settings come from (the settings service).
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual foundation::NotifySettings GetNotifySettings() = 0;
};

// The settings service as the notification center's settings provider; null for a null service.
std::shared_ptr<SettingsProvider> SettingsFromConfig(std::shared_ptr<storage::ConfigServicePort> cs);

struct ServiceDeps {
  std::shared_ptr<Store> repo;             // absent: every push is suppressed
  std::shared_ptr<NativeSender> native;    // absent: no native notifications, the window counts as in front
  std::shared_ptr<Emitter> emitter;        // absent: no toasts and no list signals
  std::shared_ptr<SettingsProvider> settings;  // absent: the default settings
  std::shared_ptr<Limiter> limiter;        // absent: repeats never merge
  std::shared_ptr<foundation::Logger> logger;   // absent: nothing is logged
  Clock* clock = nullptr;                  // absent: the real clock; local time is the process's zone
};

class Service {
 public:
  // How far back a progress step looks for its group's entry.
  static constexpr Duration kProgressLookback = hours(24);
  // A progress step is written when this long has passed since the entry's last update...
  static constexpr Duration kProgressMinInterval = seconds(5);
  // ...or when its progress moved by at least this many points.
  static constexpr int64_t kProgressMinDelta = 10;

  explicit Service(ServiceDeps deps);

  // Stores (and perhaps shows) one notification and answers it as stored. A merged repeat answers
  // only id, source, event key, title, content and priority; a progress step answers the group's
  // entry as it now stands. Errors: kErrSuppressed (settings, daily cap, no store), the text
  // kEmptyTitleText for a blank title, and the store's errors. `ctx` is not consulted.
  Result<foundation::Notification> Push(const Context& ctx, const PushRequest& req);
  // Up to 500 entries, newest first; a store failure is logged and answers an empty list.
  std::vector<foundation::Notification> List();
  // Marks one entry (or all) read now and signals the list change; a store error is answered and
  // nothing is signalled. An unknown id is no error. Without a store: nothing, no error.
  Status MarkRead(const std::string& id);
  Status MarkAllRead();
  // Removes one entry and signals the list change; as MarkRead otherwise.
  Status Remove(const std::string& id);
  // Ages old entries out (see Store::Prune); 0 without a store.
  Result<int64_t> Prune();

 private:
  foundation::NotifySettings settingsOrDefault();
  bool overDailyCap(const Event& ev, const foundation::NotifySettings& settings, WallTime now);
  void dispatch(WallTime now, const foundation::Notification& n, const foundation::NotifySettings& settings);
  void signalUpdated();
  int64_t nowMillis(WallTime now) const;

  ServiceDeps deps_;
  Clock& clock_;
  // Guards no member: it makes each push's look-up, decision and write against the store one step,
  // so that two pushes of one group or dedupe key never both insert (the store and the limiter keep
  // their own locks, taken after this one). Not held while a toast or a native notification shows.
  std::mutex mu_;
};

// Unix milliseconds of the local midnight that starts the day of `now`.
int64_t LocalMidnightMillis(WallTime now);

}  // namespace pelora::kernel
