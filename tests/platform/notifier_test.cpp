// Native notifications over a private session bus: no bus, a bus without a notification daemon, and
// a bus with a small stand-in daemon that records what it is sent.
#include "platform/notifier.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::platform {
namespace {

using pelora::testing::TempDir;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // stop being valid once setenv or unsetenv runs. An empty optional removes the variable, which
  // is not the same as setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left behind empty. Several of these in
  // one scope are undone in reverse order.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A private dbus-daemon listening on `socket`, ended with the object.
class PrivateBus {
 public:
  // With --fork the command returns once the daemon runs in the background, so pclose does not
  // wait for the bus to end. The daemon prints its address first and its pid second, and the two
  // reads depend on that order. If popen or a read fails, the address stays empty or the pid stays
  // 0, and ok() is false.
  explicit PrivateBus(const std::string& socket) {
    const std::string cmd =
        "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" + socket;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, p) != nullptr) address_ = trim(line);
    if (fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
    pclose(p);
  }
  ~PrivateBus() {
    // The check matters: kill with pid 0 would signal the test program's own process group.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  static bool Installed() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }
  bool ok() const { return !address_.empty() && pid_ > 0; }

 private:
  // fgets keeps the line ending, which must not become part of the bus address.
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = 0;
};

struct ReceivedNotification {
  std::string app_name, summary, body;
  // Only hints whose value is a string are kept here; onCall drops the other types.
  std::map<std::string, std::string> hints;
};

// A stand-in notification daemon owning org.freedesktop.Notifications on the bus.
class FakeDaemon {
 public:
  // Returns once the thread has reported success or failure, or after 5 seconds. Callers therefore
  // have to check ready() before relying on the daemon.
  explicit FakeDaemon(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // The address is captured by copy, as the thread may still use it after the constructor's
    // argument is gone.
    thread_ = std::jthread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return ready_; });
  }
  // The order matters: the loop has to end before join can return, and the thread uses both the
  // loop and the context until then, so they are released last.
  ~FakeDaemon() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Answers from owned_, not ready_: ready_ only says that the start attempt is over, and it is
  // also set when the connection failed.
  bool ready() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // Waits up to 5 seconds for at least n notifications and returns a copy of all received so far.
  // After a timeout the result is shorter than n, so callers check its size before indexing.
  std::vector<ReceivedNotification> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  // GDBus checks incoming calls against this description, so the argument types of Notify must
  // agree with the format string that onCall unpacks.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>";

  // Runs on the daemon's thread, inside the loop started by run(), while the test thread reads the
  // results through WaitFor.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeDaemon*>(self_ptr);
    // Answered without being recorded, so WaitFor counts Notify calls alone.
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
      return;
    }
    ReceivedNotification r;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The "&s" strings point into params and are not freed here; the assignments below copy them.
    // The two array arguments come back as iterators that this function owns and has to free.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    r.app_name = app;
    r.summary = summary;
    r.body = body;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop releases the previous value at each step, so the body must not unref it.
    // Leaving the loop early would make that the caller's job.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) r.hints[key] = g_variant_get_string(value, nullptr);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      // The entry is stored before the reply goes out, so a sender that waits for its reply can
      // count on it being recorded.
      std::lock_guard lock(self->mu_);
      self->received_.push_back(std::move(r));
    }
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }

  void run(const std::string& address) {
    // GDBus dispatches calls to a registered object in the context that is the thread's default at
    // registration. Without this push they would go to the global context, which nothing here
    // runs.
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name on
      // the bus also finds the object behind it.
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      {
        // Both flags change under one lock, so the constructor cannot wake on ready_ and still see
        // an outdated owned_.
        std::lock_guard lock(mu_);
        owned_ = reply != nullptr;
        ready_ = true;
      }
      if (reply != nullptr) g_variant_unref(reply);
      cv_.notify_all();
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(node);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    } else {
      {
        std::lock_guard lock(mu_);
        // Reporting the failure wakes the constructor at once instead of after its 5 seconds;
        // owned_ stays false.
        ready_ = true;
      }
      cv_.notify_all();
    }
    g_main_context_pop_thread_default(ctx_);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards ready_, owned_ and received_, which the daemon's thread writes and the test thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<ReceivedNotification> received_;
  std::jthread thread_;
};

TEST(DesktopNotifier, NoSessionBusMeansUnavailable) {
  TempDir run;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // A bus can also be found through the runtime folder, as the last test here shows. Pointing it
  // at an empty folder keeps the test off the session bus of the machine it runs on.
  ScopedEnv xdg("XDG_RUNTIME_DIR", run.str());
  auto n = NewDesktopNotifier();
  EXPECT_FALSE(n->Available());
  EXPECT_FALSE(n->Send({.id = "1", .title = "t", .body = "b"}));
}

TEST(DesktopNotifier, BusWithoutDaemonMeansUnavailable) {
  if (!PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir run;
  PrivateBus bus((run / "bus").string());
  ASSERT_TRUE(bus.ok());
  ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto n = NewDesktopNotifier();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(n->Available());
  // The answer has to come quickly: a call left to run into GDBus's default timeout of 25 seconds
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(n->Send({.id = "1", .title = "t"}));
}

TEST(DesktopNotifier, SendsToTheDaemonFoundThroughTheRuntimeDir) {
  if (!PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir run;
  // The socket must be named "bus", since with the address variable cleared below, XDG_RUNTIME_DIR
  // is the only lead to it.
  PrivateBus bus((run / "bus").string());
  ASSERT_TRUE(bus.ok());
  FakeDaemon daemon(bus.address());
  ASSERT_TRUE(daemon.ready());
  ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv xdg("XDG_RUNTIME_DIR", run.str());
  auto n = NewDesktopNotifier();
  ASSERT_TRUE(n->Available());
  ASSERT_TRUE(n->Send({.id = "1700000000000-a1b2c3d4e5f6",
                       .title = "插件连续崩溃已停止自动重启",
                       .body = "插件 vector 连续多次致命崩溃",
                       .data = {{"link", "settings.plugins"}}}));
  auto got = daemon.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "tolvane-pelora");
  EXPECT_EQ(got[0].summary, "插件连续崩溃已停止自动重启");
  EXPECT_EQ(got[0].body, "插件 vector 连续多次致命崩溃");
  // The id and the link entry of the data arrive as string hints under prefixed names. Nothing
  // sent here names a category, so that hint has to be missing altogether, not present and empty.
  EXPECT_EQ(got[0].hints["x-tolvane-pelora-id"], "1700000000000-a1b2c3d4e5f6");
  EXPECT_EQ(got[0].hints["x-tolvane-pelora-link"], "settings.plugins");
  EXPECT_EQ(got[0].hints.count("category"), 0u);
}

}  // namespace
}  // namespace pelora::platform
