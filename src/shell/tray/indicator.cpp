// The tray icon as an ayatana app indicator on the window's GTK loop, and its icon file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <openssl/evp.h>

#include "runtime/paths.h"
#include "shell/tray/tray.h"

namespace pelora::shell::tray {
namespace {

constexpr std::string_view kIconFolder = "tolvane-pelora";
constexpr const char* kIndicatorID = "tolvane-pelora";
constexpr const char* kStandardIcon = "application-x-executable";

std::string ErrnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

std::string MD5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A folder of this user's own: made 0700 when missing; a link, a non-folder or another user's folder
// is refused.
Status PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoText("create", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoText("stat", path));
  if (!S_ISDIR(st.st_mode)) return Failf("tray icon folder {} is not a folder of its own", path);
  if (st.st_uid != ::getuid()) return Failf("tray icon folder {} belongs to another user", path);
  return Ok();
}

// Without a StatusNotifier host the indicator would fall back to a legacy XEmbed status icon. The
// program treats that state as "no tray" (the window minimises instead of hiding), and this
// library's fallback path crashes when the host goes away, so no legacy icon is ever made: the
// indicator simply waits for a host to return.
void NoLegacyIcon() {
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  klass->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
  g_type_class_unref(klass);
}

class IndicatorBackend final : public TrayBackend {
 public:
  explicit IndicatorBackend(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}
  ~IndicatorBackend() override { Stop(); }

  Status Start(const std::string& icon_png, TrayEvents events) override {
    if (gdk_display_get_default() == nullptr) return Fail("no GTK display (the browser bridge has no tray)");
    events_ = std::move(events);

    std::string theme_dir;
    std::string icon_name = kStandardIcon;
    if (!icon_png.empty()) {
      // Without an icon file the standard application icon is shown.
      if (auto path = WriteTrayIcon(iconBase(), icon_png)) {
        theme_dir = paths::Dir(*path);
        std::string base = paths::Base(*path);
        icon_name = base.substr(0, base.size() - 4);  // without ".png"
      }
    }
    NoLegacyIcon();
    indicator_ = app_indicator_new(kIndicatorID, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return Fail("app_indicator_new failed");
    if (!theme_dir.empty()) app_indicator_set_icon_theme_path(indicator_, theme_dir.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), std::string(kTooltip).c_str());
    app_indicator_set_title(indicator_, std::string(kTooltip).c_str());

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* open = addItem(kMenuOpenLabel, kMenuOpen);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    addItem(kMenuQuitLabel, kMenuQuit);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // An indicator has no double click: its secondary activation (a middle click) opens the window.
    app_indicator_set_secondary_activate_target(indicator_, open);
    connection_handler_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(OnConnection), this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok();
  }

  void Stop() override {
    events_ = TrayEvents{};
    if (indicator_ != nullptr) {
      if (connection_handler_ != 0) g_signal_handler_disconnect(indicator_, connection_handler_);
      connection_handler_ = 0;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
  }

 private:
  struct ItemData {
    IndicatorBackend* self;
    int id;
  };

  // The user's private runtime folder, else the folder the entry named (the data directory).
  std::string iconBase() const {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return runtime;
    return icon_dir_;
  }

  GtkWidget* addItem(std::string_view label, int id) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    auto* data = new ItemData{this, id};
    g_signal_connect_data(item, "activate", G_CALLBACK(OnItem), data,
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  }

  static void OnItem(GtkMenuItem*, gpointer p) {
    auto* data = static_cast<ItemData*>(p);
    if (data->self->events_.menu) data->self->events_.menu(data->id);
  }

  static void OnConnection(AppIndicator*, gboolean connected, gpointer p) {
    auto* self = static_cast<IndicatorBackend*>(p);
    if (self->events_.host) self->events_.host(connected != FALSE);
  }

  std::string icon_dir_;
  TrayEvents events_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  gulong connection_handler_ = 0;
};

}  // namespace

std::unique_ptr<TrayBackend> NewIndicatorBackend(std::string icon_dir) {
  return std::make_unique<IndicatorBackend>(std::move(icon_dir));
}

Result<std::string> WriteTrayIcon(const std::string& dir, std::string_view png) {
  if (dir.empty()) return Fail("no folder for the tray icon");
  const std::string folder = paths::Join(dir, kIconFolder);
  TRY(PrivateFolder(folder));
  const std::string path = paths::Join(folder, fmt::format("tolvane_tray_{}.png", MD5Hex(png)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) return path;

  // Written under a name of its own and renamed over the target: a link there is replaced, not
  // followed.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoText("create", tmp));
  size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = ErrnoText("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = ErrnoText("save", path);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return path;
}

std::string TrayIconPNG() {
  constexpr int kSize = 64;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  if (pixbuf == nullptr) return "";
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // A blue disc with a white magnifier ring and handle.
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      const double cx = x + 0.5 - kSize / 2.0, cy = y + 0.5 - kSize / 2.0;
      const double r = std::hypot(cx, cy);
      const double rx = x + 0.5 - 28.0, ry = y + 0.5 - 28.0;
      const double ring = std::hypot(rx, ry);
      const bool handle = x >= 36 && y >= 36 && x <= 48 && y <= 48 && std::abs((x - 36) - (y - 36)) <= 3;
      const bool white = (ring >= 10 && ring <= 15) || handle;
      const bool inside = r <= kSize / 2.0 - 1;
      p[0] = white ? 255 : 22;
      p[1] = white ? 255 : 119;
      p[2] = white ? 255 : 255;
      p[3] = inside ? 255 : 0;
    }
  }
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, "png", &err, nullptr)) {
    out.assign(buf, len);
    g_free(buf);
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace pelora::shell::tray
