// A stand-in StatusNotifierWatcher (what a desktop panel runs) on the session bus, for the tray
// tests: it owns "org.kde.StatusNotifierWatcher", accepts item registrations and drives a
// registered item's exported menu (com.canonical.dbusmenu) on command.
//
// stdout, one line each: "ready" once the name is owned; "registered <bus name> <object path>" per
// registration; the answers to the commands below.
// stdin commands:
//   menu            -> "menu <label>|<label>|..." (a separator as "-")
//   click <label>   -> sends "clicked" for the menu item with that label: "clicked <id>" or "error <text>"
//   closed          -> sends "closed" for the menu's root (a menu dismissed without a choice): "closed"
//   quit            -> releases the name and exits 0
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this XML before dispatching them, so OnCall can unpack its
// arguments without testing their types. Every property is read-only, which is why the vtable in
// main has no setter.
const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// Everything here is touched only from the main loop's thread, so no lock is needed. item_bus and
// item_path hold the latest registration, the one that commands act on; items keeps every
// registration in order, duplicates included, and nothing removes an entry.
struct State {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::string item_bus;
  std::string item_path;
  std::vector<std::string> items;
};
State g;

// The flush matters when stdout is a pipe: a buffered line would leave the reader waiting for its
// answer.
void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the text from params, which may be freed once the invocation is answered, so it
    // is copied into g before the reply.
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the sender's connection) or a bus name.
    g.item_bus = service[0] == '/' ? sender : service;
    // From sender ":1.42", "/Tray" gives ":1.42" and "/Tray", while "org.example.App" gives that
    // bus name with the default path "/StatusNotifierItem".
    g.item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    const std::string id = g.item_bus + g.item_path;
    g.items.push_back(id);
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The null destination makes this a broadcast, so any subscriber on the bus can see the new
    // item.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
    Say("registered " + g.item_bus + " " + g.item_path);
    return;
  }
  // The only other declared method is RegisterStatusNotifierHost. It still needs its empty reply,
  // or the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Only RegisteredStatusNotifierItems is left at this point. Giving the builder its type up front
  // keeps the result a valid "as" even with no items.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : g.items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

// The item's menu object path, or "" with `err` set.
std::string MenuPath(std::string& err) {
  GError* e = nullptr;
  // The call blocks the main loop for up to 5 seconds, so no registration is handled meanwhile.
  // The expected type "(v)" turns a reply of another shape into an error, which keeps the
  // unpacking below valid.
  GVariant* v = g_dbus_connection_call_sync(g.bus, g.item_bus.c_str(), g.item_path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (v == nullptr) {
    err = e->message;
    g_error_free(e);
    return "";
  }
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  // The path is copied before the variant that owns its text is released.
  std::string path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(v);
  return path;
}

struct Entry {
  int id;
  std::string label;
};

// Parent 0 with depth -1 requests the whole tree, and the empty name list requests all properties.
// Only the root's direct children are returned, so submenu entries can be neither listed nor
// clicked.
std::vector<Entry> Layout(const std::string& menu, std::string& err) {
  std::vector<Entry> out;
  GError* e = nullptr;
  const gchar* none[] = {nullptr};
  GVariant* v = g_dbus_connection_call_sync(g.bus, g.item_bus.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (v == nullptr) {
    err = e->message;
    g_error_free(e);
    return out;
  }
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(v, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child node arrives boxed in a variant and must be unwrapped before its id (field 0) and
    // properties (field 1) can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // A failed lookup leaves the pointer null. A found string belongs to props, so push_back must
    // copy it before the unrefs.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    out.push_back({id, g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : "")});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(v);
  return out;
}

void SendEvent(const std::string& menu, int id, const char* what) {
  GError* e = nullptr;
  // The event's data and timestamp are fixed at 0. The call takes over the floating parameters, so
  // only the reply needs an unref.
  GVariant* v = g_dbus_connection_call_sync(g.bus, g.item_bus.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (v == nullptr) {
    Say(std::string("error ") + e->message);
    g_error_free(e);
    return;
  }
  g_variant_unref(v);
}

void Command(const std::string& line) {
  // Handled before the registration check, so quitting works with no item present.
  if (line == "quit") {
    g_main_loop_quit(g.loop);
    return;
  }
  if (g.item_bus.empty()) {
    Say("error no item registered");
    return;
  }
  std::string err;
  // Asked afresh for every command, so a menu path the item has since changed is picked up.
  const std::string menu = MenuPath(err);
  if (menu.empty()) {
    Say("error " + err);
    return;
  }
  if (line == "closed") {
    SendEvent(menu, 0, "closed");
    Say("closed");
    return;
  }
  const auto entries = Layout(menu, err);
  // An empty menu and a failed call both return no entries; only err tells them apart.
  if (!err.empty()) {
    Say("error " + err);
    return;
  }
  if (line == "menu") {
    std::string out = "menu ";
    // Entries "Open", a separator and "Quit" give "menu Open|-|Quit".
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "|" : "") + entries[i].label;
    Say(out);
    return;
  }
  if (line.rfind("click ", 0) == 0) {
    const std::string label = line.substr(6);
    // The label must match exactly, and with duplicates the first one wins.
    for (const auto& en : entries) {
      if (en.label == label) {
        SendEvent(menu, en.id, "clicked");
        Say("clicked " + std::to_string(en.id));
        return;
      }
    }
    Say("error no item " + label);
    return;
  }
  Say("error unknown command " + line);
}

gboolean OnStdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    g_main_loop_quit(g.loop);
    return FALSE;
  }
  gchar* text = nullptr;
  gsize len = 0;
  // End of input ends the loop as a hang-up does, so closing stdin stops the program without
  // "quit". Returning FALSE also removes the watch.
  if (g_io_channel_read_line(ch, &text, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(g.loop);
    return FALSE;
  }
  std::string line(text ? text : "");
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  Command(line);
  return TRUE;
}

}  // namespace

int main() {
  GError* e = nullptr;
  g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (g.bus == nullptr) {
    std::fprintf(stderr, "fake_sni_watcher: no session bus: %s\n", e->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {OnCall, OnProperty, nullptr, {}};
  // Exported before the name is requested, so a client that sees the name appear finds the object
  // already there.
  g_dbus_connection_register_object(g.bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g.loop = g_main_loop_new(nullptr, FALSE);
  // Both callbacks are delivered by the main loop, so "ready" cannot be printed before
  // g_main_loop_run starts.
  const guint owner = g_bus_own_name_on_connection(
      g.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { Say("ready"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "fake_sni_watcher: name lost\n");
        g_main_loop_quit(g.loop);
      },
      nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
  g_main_loop_run(g.loop);
  g_bus_unown_name(owner);
  // Releasing the name only queues a message; the flush sends it before the process exits.
  g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  return 0;
}
