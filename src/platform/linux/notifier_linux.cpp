// Native notifications through the freedesktop notification service on the session bus (what
// libnotify speaks), with GIO's D-Bus client.
#include "platform/notifier.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <gio/gio.h>

#include "platform/linux/session_bus.h"
#include "runtime/mutex.h"

namespace pelora::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kProbeTimeoutMs = 1000;
constexpr auto kRecheckAfter = std::chrono::minutes(1);

// Keeps one private bus connection, opened by the first probe and reused for later sends.
// `available_` is true only after a probe that left `conn_` set, and only a probe clears `conn_`,
// so Send can rely on it once availableLocked returns true.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~DesktopNotifier() override {
    // Send only queues its message, so the connection is flushed before the reference goes;
    // otherwise a notification sent just before the end could be lost.
    if (conn_ != nullptr) {
      g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  bool Available() override {
    MutexLock lock(mu_);
    return availableLocked();
  }

  Status Send(const NativeNotification& n) override {
    GDBusConnection* conn = nullptr;
    {
      MutexLock lock(mu_);
      if (!availableLocked()) return Fail("no desktop notification service answers");
      // Takes a reference of its own while the lock is held. Another thread's probe may drop a
      // closed `conn_` after the unlock, and this reference keeps the object alive until the call
      // is queued.
      conn = G_DBUS_CONNECTION(g_object_ref(conn_));
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!n.category.empty()) g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(n.category.c_str()));
    if (!n.id.empty()) {
      g_variant_builder_add(&hints, "{sv}", "x-tolvane-pelora-id", g_variant_new_string(n.id.c_str()));
    }
    for (const auto& [key, value] : n.data) {
      const std::string hint = "x-tolvane-pelora-" + key;
      g_variant_builder_add(&hints, "{sv}", hint.c_str(), g_variant_new_string(value.c_str()));
    }
    // The 0 asks for a new notification instead of replacing an earlier one, and -1 leaves the
    // display time to the service. Building the tuple uses up both builders, and the call takes
    // over the floating `params`, so none of them is freed here.
    GVariant* params = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", n.title.c_str(),
                                     n.body.c_str(), &actions, &hints, -1);
    // No callback: the call goes out flagged as expecting no reply, so nothing here waits on the daemon.
    g_dbus_connection_call(conn, kBusName, kObjectPath, kInterface, "Notify", params, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(conn);
    return Ok();
  }

 private:
  bool availableLocked() REQUIRES(mu_) {
    const auto now = std::chrono::steady_clock::now();
    // Both answers are kept for a minute: after a failed probe at second 0, a call at second 59
    // still gets false and one at second 60 probes again. `probed_` is needed because the zero
    // `probed_at_` could look recent on a steady clock that started less than a minute ago.
    if (probed_ && now - probed_at_ < kRecheckAfter) return available_;
    probed_ = true;
    probed_at_ = now;
    available_ = probeLocked();
    return available_;
  }

  bool probeLocked() REQUIRES(mu_) {
    if (conn_ != nullptr && g_dbus_connection_is_closed(conn_)) {
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    if (conn_ == nullptr) {
      const std::string address = SessionBusAddress();
      if (address.empty()) return false;
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn_ == nullptr) {
        g_clear_error(&err);
        return false;
      }
      g_dbus_connection_set_exit_on_close(conn_, FALSE);
    }
    // Asking the service for its name starts it when the bus can activate it, and proves it answers.
    GError* err = nullptr;
    // Blocks for up to a second with `mu_` held, so other callers wait for the same answer. On
    // failure the connection stays open, and the next probe tries it again.
    GVariant* reply = g_dbus_connection_call_sync(conn_, kBusName, kObjectPath, kInterface, "GetServerInformation",
                                                  nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kProbeTimeoutMs, nullptr, &err);
    if (reply == nullptr) {
      g_clear_error(&err);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  const std::string app_name_;
  Mutex mu_;
  GDBusConnection* conn_ GUARDED_BY(mu_) = nullptr;
  bool probed_ GUARDED_BY(mu_) = false;
  bool available_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point probed_at_ GUARDED_BY(mu_){};
};

}  // namespace

std::shared_ptr<Notifier> NewDesktopNotifier(std::string app_name) {
  return std::make_shared<DesktopNotifier>(std::move(app_name));
}

}  // namespace pelora::platform
