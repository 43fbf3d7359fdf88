/*
 * Gathers facts about the running process and its host from /proc, /etc, the environment and libc,
 * keeping no state of its own. The home folder, system name and time zone each come from a chain
 * of sources that ends at the first usable one, so a missing file or variable leads to a fallback.
 * The helpers at the top turn raw link targets, quoted values and machine names into the form the
 * public functions return.
 */
#include "platform/system_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string_view>
#include <vector>

namespace pelora::platform {
namespace {

std::string ReadLink(const char* path) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(path, buf.data(), buf.size());
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the returned length alone marks the end of the target.
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The zone name after ".../zoneinfo/" in a path, or "" when the path has no such part.
std::string ZoneFromPath(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  return std::string(path.substr(at + kMarker.size()));
}

// Strips one matching pair of quotes, then drops each escaping backslash: "a\"b" in double quotes
// gives a"b. A lone backslash at the very end stays.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Machine names without a mapping pass through unchanged; "armv7l" gives "arm", "riscv64" stays
// "riscv64".
std::string GoArch(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "386";
  if (machine.starts_with("armv")) return "arm";
  if (machine == "ppc64le") return "ppc64le";
  return std::string(machine);
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::string p = ReadLink("/proc/self/exe");
  if (p.empty()) return Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  return p;
}

std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return "";
  return std::string(buf.data());
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string HomeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // The strings of pw point into buf, so pw_dir has to be copied into the result before buf goes
  // away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return "";
}

int CurrentProcessID() { return static_cast<int>(::getpid()); }

OsFacts ReadOsFacts() {
  OsFacts f;
  f.name = "Linux";
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("PRETTY_NAME=")) {
        std::string v = Unquote(std::string_view(line).substr(12));
        if (!v.empty()) f.name = v;
      }
    }
    // The first file that opens ends the search, even when it names nothing and "Linux" stays.
    break;
  }
  struct utsname u {};
  if (::uname(&u) == 0) {
    f.kernel_release = u.release;
    f.arch = GoArch(u.machine);
  }
  return f;
}

std::string LocalTimezoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view v(tz);
    // TZ may start with a colon: ":/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris", while
    // "EST5EDT" has no marker and is returned whole.
    if (v.front() == ':') v.remove_prefix(1);
    std::string zone = ZoneFromPath(v);
    return zone.empty() ? std::string(v) : zone;
  }
  if (std::string zone = ZoneFromPath(ReadLink("/etc/localtime")); !zone.empty()) return zone;
  {
    std::ifstream in("/etc/timezone");
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
  }
  ::tzset();
  // Last resort: tzname[0] holds an abbreviation such as "CET", not a region name.
  return tzname[0] ? tzname[0] : "UTC";
}

}  // namespace pelora::platform
