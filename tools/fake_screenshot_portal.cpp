// A stand-in XDG desktop portal with only the Screenshot call, on the session bus, for the capture
// tests: it owns "org.freedesktop.portal.Desktop" and answers each Screenshot request on the request
// object named by the caller's handle_token.
//
//   fake_screenshot_portal --png FILE [--answer ok|refuse]
//
// ok: response 0 with "uri" file://FILE, but only for a request that asks interactive=false (any
// other request gets response 2, "ended some other way"); refuse: response 1, as when the user says
// no. stdout: "ready" once the name is owned, then "request <options>" per call.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

std::string g_png;
bool g_refuse = false;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Screenshot") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* parent = nullptr;
  GVariant* opts = nullptr;
  g_variant_get(params, "(&s@a{sv})", &parent, &opts);
  gchar* printed = g_variant_print(opts, FALSE);
  say(std::string("request ") + printed);
  g_free(printed);
  const gchar* token = "t";
  g_variant_lookup(opts, "handle_token", "&s", &token);
  gboolean interactive = TRUE;
  bool asked = g_variant_lookup(opts, "interactive", "b", &interactive);
  std::string who = sender + 1;  // without the leading ':'
  for (char& c : who) {
    if (c == '.') c = '_';
  }
  std::string handle = std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token;
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));

  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  guint32 response = 0;
  if (g_refuse) {
    response = 1;
  } else if (!asked || interactive) {
    response = 2;
  } else {
    gchar* uri = g_filename_to_uri(g_png.c_str(), nullptr, nullptr);
    g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
    g_free(uri);
  }
  g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", response, &results), nullptr);
  g_variant_unref(opts);
}

GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(1);
}

void onBus(GDBusConnection* bus, const gchar*, gpointer) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {nullptr}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void onName(GDBusConnection*, const gchar*, gpointer) { say("ready"); }

void onLost(GDBusConnection*, const gchar*, gpointer loop) {
  say("name lost");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) g_png = argv[++i];
    else if (std::strcmp(argv[i], "--answer") == 0 && i + 1 < argc) g_refuse = std::strcmp(argv[++i], "refuse") == 0;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName,
                 onLost, loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 1;
}
