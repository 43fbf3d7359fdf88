#include <gdk/gdk.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/x11/desktop_backends.h"

namespace pelora::platform::x11 {
namespace {

Result<std::vector<ScreenRect>> gdkMonitorsHere() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return Failf("GDK has no display");
  int n = gdk_display_get_n_monitors(d);
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);  // none under Wayland: the first then leads
  std::vector<ScreenRect> out;
  auto rectOf = [](GdkMonitor* m) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    return ScreenRect{g.x * s, g.y * s, g.width * s, g.height * s};
  };
  if (primary) out.push_back(rectOf(primary));
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (m && m != primary) out.push_back(rectOf(m));
  }
  return out;
}

}  // namespace

Result<std::vector<ScreenRect>> GdkMonitorRects() {
  using Answer = Result<std::vector<ScreenRect>>;
  GMainContext* main = g_main_context_default();
  if (g_main_context_acquire(main)) {
    // This is the GTK thread, or no thread runs the main loop now.
    Answer out = gdkMonitorsHere();
    g_main_context_release(main);
    return out;
  }
  // The GTK thread runs the loop: it answers, and the answer outlives a caller that gave up waiting.
  auto answer = std::make_shared<std::promise<Answer>>();
  auto ready = answer->get_future();
  g_main_context_invoke_full(
      main, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::shared_ptr<std::promise<Answer>>*>(p))->set_value(gdkMonitorsHere());
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<std::promise<Answer>>(answer),
      [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<Answer>>*>(p); });
  if (ready.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return Failf("the GTK main loop did not answer within 5 s");
  }
  return ready.get();
}

std::shared_ptr<ScreenCapture> NewDesktopScreenCapture() {
  if (IsWaylandSession()) return NewPortalScreenCapture(GdkMonitorRects);
  return NewX11ScreenCapture();
}

std::shared_ptr<GlobalHotkeys> NewDesktopGlobalHotkeys() { return NewX11GlobalHotkeys(); }

}  // namespace pelora::platform::x11
