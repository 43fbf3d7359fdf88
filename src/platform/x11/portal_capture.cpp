// Capture through the XDG desktop portal, for Wayland sessions: XWayland's root window holds no
// native window, so reading it would give a picture without the desktop.
//
// One Screenshot call per capture. The answer comes as a Response signal on a request object whose
// path is known before the call (handle_token), so the subscription is made first and no answer is
// missed; the signal is dispatched on a main context private to the calling thread, which may then be
// any thread, the GTK one included.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/x11/desktop_backends.h"

namespace pelora::platform::x11 {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Filled by onResponse and polled by the loop in portalScreenshot. It lives on that function's
// stack, so the subscription pointing at it has to be removed before the function returns. The
// response starts non-zero so that it does not read as success.
struct Pending {
  bool done = false;
  guint32 response = 2;
  std::string uri;
};

// Runs inside g_main_context_iteration on the thread that called portalScreenshot, so Pending
// needs no lock.
void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &p->response, &results);
  if (results) {
    const gchar* uri = nullptr;
    // "&s" borrows the string from results, so it is copied into uri before results is released.
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri) p->uri = uri;
    g_variant_unref(results);
  }
  p->done = true;
}

gboolean onTimeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Takes ownership of err and frees it; the caller must not use it afterwards. Stripping removes
// the D-Bus error name that GDBus puts before a remote message.
std::string gerrorText(GError* err) {
  if (!err) return "unknown error";
  g_dbus_error_strip_remote_error(err);
  std::string text = err->message;
  g_error_free(err);
  return text;
}

// Asks the portal for a picture of the whole desktop; the local path of the file it wrote.
Result<std::string> portalScreenshot(int timeout_ms) {
  // Shared by all captures in the process, so that two requests on the same bus connection never
  // wait on the same path.
  static std::atomic<unsigned> counter{0};
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers a signal to the context that was thread-default when it was subscribed to, so
  // this push must come before the subscription.
  g_main_context_push_thread_default(ctx);
  struct Cleanup {
    GMainContext* ctx;
    ~Cleanup() {
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    }
  } cleanup{ctx};

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return Failf("系统截图服务不可用: {}", gerrorText(err));

  std::string sender = g_dbus_connection_get_unique_name(bus);
  // The request path is built from the unique name without its colon and with dots as underscores:
  // ":1.42" becomes "1_42", and the first handle then ends in "/request/1_42/pelora_shot_1".
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string token = "pelora_shot_" + std::to_string(counter.fetch_add(1) + 1);
  std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  Pending pending;
  guint sub = g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                 handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
                                                 &pending, nullptr);
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  // The 10000 ms limit covers only the portal's reply with the request handle. The user's answer
  // is waited for afterwards, under timeout_ms. The call also consumes the opts builder.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot",
                                                "Screenshot", g_variant_new("(sa{sv})", "", &opts),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_object_unref(bus);
    return Failf("系统截图服务不可用: {}", gerrorText(err));
  }
  const gchar* got = nullptr;
  // "&o" points into reply, so reply is released only after the path has been compared and
  // possibly subscribed to.
  g_variant_get(reply, "(&o)", &got);
  if (got && handle != got) {
    // A portal older than handle_token answers on a path of its own choosing.
    g_dbus_connection_signal_unsubscribe(bus, sub);
    sub = g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response", got,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &pending, nullptr);
  }
  g_variant_unref(reply);

  bool timed_out = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(timer, onTimeout, &timed_out, nullptr);
  // Attached to the private context, the timer wakes the blocking iteration below even if no
  // signal ever comes.
  g_source_attach(timer, ctx);
  while (!pending.done && !timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_object_unref(bus);

  // Tests done rather than timed_out, so an answer dispatched in the same iteration as the timer
  // still counts.
  if (!pending.done) return Failf("系统截图服务不可用: no answer within {} ms", timeout_ms);
  if (pending.response == 1) return Failf("用户拒绝了截图请求");
  if (pending.response != 0) return Failf("系统截图服务不可用: request ended (response {})", pending.response);
  if (pending.uri.empty()) return Failf("系统截图服务不可用: the answer names no picture");
  gchar* path = g_filename_from_uri(pending.uri.c_str(), nullptr, &err);
  if (!path) return Failf("系统截图服务不可用: {}", gerrorText(err));
  std::string out = path;
  g_free(path);
  return out;
}

Result<RgbaImage> loadRgba(const std::string& path) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (!pb) return Failf("系统截图服务不可用: read picture: {}", gerrorText(err));
  // Gives four channels per pixel whatever the file held; a picture without alpha becomes fully
  // opaque.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  if (!rgba) return Failf("系统截图服务不可用: read picture: out of memory");
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* src = gdk_pixbuf_read_pixels(rgba);
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  // Rows are copied singly because the pixbuf's stride may include padding, while RgbaImage is
  // packed at width * 4 bytes.
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(img.pixels.data() + static_cast<size_t>(y) * img.width * 4, src + static_cast<size_t>(y) * stride,
                static_cast<size_t>(img.width) * 4);
  }
  g_object_unref(rgba);
  return img;
}

class PortalCapture final : public ScreenCapture {
 public:
  PortalCapture(MonitorsFn monitors, PortalOptions opts) : monitors_(std::move(monitors)), opts_(opts) {}

  Result<int> NumActiveDisplays() override {
    // Asked anew on each call, so an index is only valid for the monitor layout of that moment.
    auto mons = TRY(monitors_());
    return static_cast<int>(mons.size());
  }

  Result<ScreenRect> DisplayBounds(int i) override {
    auto mons = TRY(monitors_());
    if (i < 0 || i >= static_cast<int>(mons.size())) return Failf("display {} out of range ({} active)", i, mons.size());
    return mons[static_cast<size_t>(i)];
  }

  Result<RgbaImage> Capture(const ScreenRect& r) override {
    if (r.width <= 0 || r.height <= 0) return Failf("empty capture rectangle {}x{}", r.width, r.height);
    // Held until the portal has answered, so a second Capture may wait as long as the user takes
    // to decide.
    std::lock_guard lock(mu_);
    auto mons = TRY(monitors_());
    ScreenRect all;
    for (const auto& m : mons) all = all.United(m);
    auto path = TRY(portalScreenshot(opts_.timeout_ms));
    auto full = TRY(loadRgba(path));
    // The portal's picture starts at the monitors' top left.
    int ox = r.x - all.x, oy = r.y - all.y;
    RgbaImage out;
    out.width = r.width;
    out.height = r.height;
    // Parts of the rectangle that lie outside the picture keep these zeros, transparent black, and
    // the result still has the requested size.
    out.pixels.assign(static_cast<size_t>(r.width) * r.height * 4, 0);
    // Clips to the picture, in its coordinates. With ox = -10, a width of 100 and a picture 50
    // wide, x0 is 0 and x1 is 50, and the copy lands in output columns 10 to 59.
    int x0 = std::max(ox, 0), y0 = std::max(oy, 0);
    int x1 = std::min(ox + r.width, full.width), y1 = std::min(oy + r.height, full.height);
    // The x1 > x0 test matters when the rectangle misses the picture sideways: a negative width
    // cast to size_t would become a huge copy length.
    for (int y = y0; y < y1 && x1 > x0; ++y) {
      std::memcpy(out.pixels.data() + (static_cast<size_t>(y - oy) * r.width + (x0 - ox)) * 4,
                  full.pixels.data() + (static_cast<size_t>(y) * full.width + x0) * 4,
                  static_cast<size_t>(x1 - x0) * 4);
    }
    return out;
  }

 private:
  MonitorsFn monitors_;
  PortalOptions opts_;
  std::mutex mu_;  // one portal request at a time
};

}  // namespace

// Nothing contacts the bus here; a missing portal shows up as an error from Capture.
std::shared_ptr<ScreenCapture> NewPortalScreenCapture(MonitorsFn monitors, PortalOptions opts) {
  return std::make_shared<PortalCapture>(std::move(monitors), opts);
}

}  // namespace pelora::platform::x11
