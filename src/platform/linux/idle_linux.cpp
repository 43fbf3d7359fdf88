// User idleness from the X11 screen-saver extension (libX11 and libXss loaded with dlopen, so nothing
// links against X11) or logind's session hints over the system bus (GIO); load figures from /proc,
// /sys and statvfs.
#include "platform/idle.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <gio/gio.h>

namespace pelora::platform {
namespace {

// The X11 screen-saver extension's info record, laid out as <X11/extensions/scrnsaver.h> has it.
struct XssInfo {
  // The library writes into this record through a plain pointer, so field order and types must
  // match its own; Xlib's window ids and times are unsigned long.
  unsigned long window;
  int state;  // 0 off, 1 on, 3 disabled
  int kind;
  unsigned long til_or_since;
  unsigned long idle;  // milliseconds since the last input
  unsigned long event_mask;
};
constexpr int kScreenSaverOn = 1;

// Opens the display on the first query and keeps it. All pointers start null, so the destructor
// can clean up after an open that stopped at any step.
class X11Idle {
 public:
  ~X11Idle() {
    // The close and free functions live inside the loaded library, so both calls must come before
    // dlclose.
    if (display_ != nullptr && close_display_ != nullptr) close_display_(display_);
    if (info_ != nullptr && free_ != nullptr) free_(info_);
    if (xss_ != nullptr) dlclose(xss_);
    if (x11_ != nullptr) dlclose(x11_);
  }

  // The current info record; nullptr when no display answers.
  const XssInfo* Query() {
    if (!open()) return nullptr;
    // A result of zero means the query failed. On success the one shared record is overwritten, so
    // a pointer from an earlier Query shows the new values.
    if (query_info_(display_, default_root_(display_), info_) == 0) return nullptr;
    return info_;
  }

 private:
  using OpenDisplayFn = void* (*)(const char*);
  using CloseDisplayFn = int (*)(void*);
  using DefaultRootFn = unsigned long (*)(void*);
  using FreeFn = int (*)(void*);
  using QueryExtFn = int (*)(void*, int*, int*);
  using AllocInfoFn = XssInfo* (*)();
  using QueryInfoFn = int (*)(void*, unsigned long, XssInfo*);

  bool open() {
    if (display_ != nullptr) return true;
    // One failed attempt is final for this object: later readings go straight to the fallback
    // instead of loading libraries again.
    if (tried_) return false;
    tried_ = true;
    const char* disp = std::getenv("DISPLAY");
    if (disp == nullptr || *disp == '\0') return false;
    x11_ = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    xss_ = dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (x11_ == nullptr || xss_ == nullptr) return false;
    auto open_display = reinterpret_cast<OpenDisplayFn>(dlsym(x11_, "XOpenDisplay"));
    close_display_ = reinterpret_cast<CloseDisplayFn>(dlsym(x11_, "XCloseDisplay"));
    default_root_ = reinterpret_cast<DefaultRootFn>(dlsym(x11_, "XDefaultRootWindow"));
    free_ = reinterpret_cast<FreeFn>(dlsym(x11_, "XFree"));
    auto query_ext = reinterpret_cast<QueryExtFn>(dlsym(xss_, "XScreenSaverQueryExtension"));
    auto alloc_info = reinterpret_cast<AllocInfoFn>(dlsym(xss_, "XScreenSaverAllocInfo"));
    query_info_ = reinterpret_cast<QueryInfoFn>(dlsym(xss_, "XScreenSaverQueryInfo"));
    if (!open_display || !close_display_ || !default_root_ || !free_ || !query_ext || !alloc_info || !query_info_)
      return false;
    display_ = open_display(nullptr);
    if (display_ == nullptr) return false;
    int ev = 0, err = 0;
    // The record is allocated only if the server has the extension. On failure display_ is reset,
    // since a non-null value tells open that everything is ready and tells the destructor to close
    // it.
    if (query_ext(display_, &ev, &err) == 0 || (info_ = alloc_info()) == nullptr) {
      close_display_(display_);
      display_ = nullptr;
      return false;
    }
    return true;
  }

  bool tried_ = false;
  void* x11_ = nullptr;
  void* xss_ = nullptr;
  void* display_ = nullptr;
  XssInfo* info_ = nullptr;
  CloseDisplayFn close_display_ = nullptr;
  DefaultRootFn default_root_ = nullptr;
  FreeFn free_ = nullptr;
  QueryInfoFn query_info_ = nullptr;
};

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/auto";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// Bounds each property call, as the sampling thread blocks meanwhile; an idle reading can make two
// calls, so it may wait about one second.
constexpr int kBusTimeoutMs = 500;

// The system bus address, never autolaunching anything: $DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket when it exists.
std::string systemBusAddress() {
  if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  if (std::filesystem::exists("/run/dbus/system_bus_socket", ec)) return "unix:path=/run/dbus/system_bus_socket";
  return "";
}

class Logind {
 public:
  ~Logind() {
    if (conn_ != nullptr) g_object_unref(conn_);
  }

  // A property of the caller's session; nullptr (and no further tries) when logind does not answer.
  GVariant* Property(const char* name) {
    if (!connect()) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kLogin1, kSessionPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kSessionInterface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    GVariant* value = nullptr;
    // This takes a reference of its own to the inner value, so the reply can be released right
    // after.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  bool connect() {
    if (conn_ != nullptr) return true;
    if (tried_) return false;
    tried_ = true;
    std::string addr = systemBusAddress();
    if (addr.empty()) return false;
    GError* error = nullptr;
    // The message-bus flag makes GIO register with the bus while connecting, which is needed
    // before calling a service by name.
    conn_ = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return conn_ != nullptr;
  }

  bool tried_ = false;
  GDBusConnection* conn_ = nullptr;
};

std::optional<bool> boolProperty(Logind& logind, const char* name) {
  GVariant* v = logind.Property(name);
  if (v == nullptr) return std::nullopt;
  std::optional<bool> out;
  // A value of another type leaves the result empty, so callers see "unknown" and not false.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != 0;
  g_variant_unref(v);
  return out;
}

std::optional<uint64_t> u64Property(Logind& logind, const char* name) {
  GVariant* v = logind.Property(name);
  if (v == nullptr) return std::nullopt;
  std::optional<uint64_t> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) out = g_variant_get_uint64(v);
  g_variant_unref(v);
  return out;
}

class LinuxActivityProbe final : public UserActivityProbe {
 public:
  std::optional<Duration> IdleTime() override {
    // The display is asked first because it gives the time since the last input directly; logind
    // is used only when no display answers.
    if (const XssInfo* info = x11_.Query()) return milliseconds(info->idle);
    std::optional<bool> idle = boolProperty(logind_, "IdleHint");
    if (!idle) return std::nullopt;
    // Not idle by logind's hint counts as zero idle time, without asking for a start time.
    if (!*idle) return Duration::zero();
    std::optional<uint64_t> since_us = u64Property(logind_, "IdleSinceHintMonotonic");
    if (!since_us) return std::nullopt;
    timespec ts{};
    // The hint's start time is in microseconds on this same monotonic clock, so the two can be
    // subtracted. With now at 5,000,000 and a start at 3,000,000 the answer is 2 seconds.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now_us = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    // Both values are unsigned, so a start later than now must give zero instead of wrapping to a
    // huge time.
    return microseconds(now_us > *since_us ? now_us - *since_us : 0);
  }

  std::optional<bool> ScreenLocked() override {
    // The order is the reverse of IdleTime: logind knows about the lock itself, while the screen
    // saver's state is only a substitute.
    if (auto locked = boolProperty(logind_, "LockedHint")) return locked;
    if (const XssInfo* info = x11_.Query()) return info->state == kScreenSaverOn;
    return std::nullopt;
  }

 private:
  X11Idle x11_;
  Logind logind_;
};

// Drops the line break that sysfs puts after a value, so callers can compare whole strings. A file
// that cannot be read gives an empty string.
std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::unique_ptr<UserActivityProbe> NewUserActivityProbe() { return std::make_unique<LinuxActivityProbe>(); }

std::optional<SystemCpuTimes> ReadSystemCpuTimes() {
  std::ifstream in("/proc/stat");
  std::string line;
  // The space after "cpu" matters: it picks the machine's total line and not a single processor's,
  // such as "cpu0".
  if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return std::nullopt;
  std::istringstream fields(line.substr(4));
  uint64_t v[8] = {};  // user nice system idle iowait irq softirq steal
  int n = 0;
  while (n < 8 && fields >> v[n]) ++n;
  // The first four fields are required; later ones that are absent stay zero and add nothing to
  // the sums.
  if (n < 4) return std::nullopt;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Ticks become nanoseconds: at 100 ticks a second, one tick is 10,000,000 ns.
  const uint64_t ns_per_tick = 1'000'000'000ULL / static_cast<uint64_t>(hz);
  SystemCpuTimes t;
  t.idle = (v[3] + v[4]) * ns_per_tick;
  t.user = (v[0] + v[1]) * ns_per_tick;
  // Idle is added on purpose, so busy time is kernel + user - idle. For "cpu 100 20 30 400 50 6 7
  // 8" at 100 ticks a second, idle is 4.5 s, user 1.2 s and kernel 0.51 + 4.5 = 5.01 s.
  t.kernel = (v[2] + v[5] + v[6] + v[7]) * ns_per_tick + t.idle;
  return t;
}

std::optional<ProcessCpuTimes> ReadProcessCpuTimes() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  auto ns = [](const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(tv.tv_usec) * 1000ULL;
  };
  // The values follow the struct's field order, kernel before user; both have the same type, so
  // the compiler would not notice a swap.
  return ProcessCpuTimes{ns(ru.ru_stime), ns(ru.ru_utime)};
}

std::optional<PowerStatus> ReadPowerStatus() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/class/power_supply", ec);
  if (ec) return std::nullopt;
  PowerStatus st;
  bool mains_offline = false, has_battery = false;
  for (const auto& entry : it) {
    const std::string type = readFirstLine(entry.path() / "type");
    if (type == "Mains") {
      if (readFirstLine(entry.path() / "online") == "0") mains_offline = true;
    } else if (type == "Battery") {
      has_battery = true;
      const std::string cap = readFirstLine(entry.path() / "capacity");
      // The first battery with a usable capacity sets the percentage, -1 meaning none so far;
      // later batteries do not change it.
      if (!cap.empty() && st.battery_percent < 0) {
        char* end = nullptr;
        long v = std::strtol(cap.c_str(), &end, 10);
        // Text without a leading number, or a number outside 0 to 100, leaves the percentage
        // unset, so another battery can still supply it.
        if (end != cap.c_str() && v >= 0 && v <= 100) st.battery_percent = static_cast<int>(v);
      }
    }
  }
  // Both conditions are needed: a machine without a battery never counts as running on one, even
  // if a mains supply reads offline.
  st.on_battery = has_battery && mains_offline;
  return st;
}

std::optional<uint64_t> DiskFreeBytes(const std::string& path) {
  struct statvfs sv{};
  if (statvfs(path.c_str(), &sv) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for privileged users, and it counts in units of
  // f_frsize: 1,000 blocks of 4,096 bytes give 4,096,000. The casts make the product 64 bits wide
  // on every platform.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

}  // namespace pelora::platform
