/*
 * Opens files, folders and web addresses with the user's default applications, and shows a file in
 * its folder. Paths become file URIs first, since the GIO launcher and the file manager's bus call
 * both take URIs. ShowInFolder first asks the file manager over the session bus to select the
 * item; if that fails, it opens the parent folder through the default handler instead.
 */
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/session_bus.h"
#include "platform/opener.h"

namespace pelora::platform {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kShowItemsTimeoutMs = 5000;

// Takes the GError's message and frees it.
std::string takeMessage(GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  // Clears only this function's copy of the pointer, so the caller's `err` is left dangling and
  // must not be used after the call.
  g_clear_error(&err);
  return msg;
}

Result<std::string> fileURI(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) return Fail("file uri of " + path + ": " + takeMessage(err));
  std::string out(uri);
  g_free(uri);
  return out;
}

Status launchDefault(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return Fail("open " + uri + ": " + takeMessage(err));
  return Ok();
}

// Asks the file manager to show the item selected.
Status showItems(const std::string& uri) {
  const std::string address = SessionBusAddress();
  if (address.empty()) return Fail("no session bus");
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (conn == nullptr) return Fail("session bus: " + takeMessage(err));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // Waits up to five seconds for the reply, because a failure is what makes ShowInFolder fall
  // back. The argument tuple holds a list with the one URI and an empty startup id.
  GVariant* reply =
      g_dbus_connection_call_sync(conn, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                                  g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  kShowItemsTimeoutMs, nullptr, &err);
  Status st = Ok();
  if (reply == nullptr) {
    st = Fail("ShowItems: " + takeMessage(err));
  } else {
    g_variant_unref(reply);
  }
  g_object_unref(conn);
  return st;
}

class DesktopOpener final : public Opener {
 public:
  Status OpenPath(const std::string& path) override {
    auto uri = TRY(fileURI(path));
    return launchDefault(uri);
  }

  Status ShowInFolder(const std::string& path) override {
    auto uri = TRY(fileURI(path));
    auto shown = showItems(uri);
    if (shown) return Ok();
    // For "/tmp/a.txt" the fallback opens "/tmp", without selecting the file. If that fails too,
    // both errors go into the result, so the first cause is not lost.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    auto folder_uri = fileURI(folder.empty() ? "/" : folder);
    if (!folder_uri) return Fail(Wrap(folder_uri.error(), shown.error().Text()));
    if (auto st = launchDefault(*folder_uri); !st) return Fail(Wrap(st.error(), shown.error().Text()));
    return Ok();
  }

  Status OpenURL(const std::string& url) override { return launchDefault(url); }
};

}  // namespace

std::shared_ptr<Opener> NewDesktopOpener() { return std::make_shared<DesktopOpener>(); }

}  // namespace pelora::platform
