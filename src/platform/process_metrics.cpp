/*
 * Turns lines of the kernel's text files under /proc into memory and thread figures, and asks the
 * scheduler and sysconf for the rest. The /proc readers open their file on each call and offer it
 * line by line to ParseField, whose nullopt for another key drives the else-if chains. The memory
 * readers answer nullopt without their one required figure, while the two counts fall back to 1.
 */
#include "platform/process_metrics.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace pelora::platform {
namespace {

// The number in a "Key:   1234 kB" line of a /proc status-like file, in bytes when the unit is kB.
std::optional<uint64_t> ParseField(std::string_view line, std::string_view key) {
  // The colon must follow the key directly, so a key does not match a longer name that starts with
  // it. The size test comes first and keeps line[key.size()] in range.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') return std::nullopt;
  std::string_view rest = line.substr(key.size() + 1);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(b);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc()) return std::nullopt;
  // from_chars left `p` at the first character after the digits: "VmRSS: 2048 kB" leaves " kB" and
  // gives 2097152, while "Threads: 7" leaves nothing and stays 7.
  std::string_view unit(p, static_cast<size_t>(rest.data() + rest.size() - p));
  if (unit.find("kB") != std::string_view::npos) v *= 1024;
  return v;
}

}  // namespace

std::optional<ProcessMemory> ReadProcessMemory() {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  ProcessMemory m;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    if (auto rss = ParseField(line, "VmRSS")) {
      m.resident_bytes = *rss;
      any = true;
    } else if (auto hwm = ParseField(line, "VmHWM")) {
      m.peak_resident_bytes = *hwm;
    } else if (auto swap = ParseField(line, "VmSwap")) {
      m.swap_bytes = *swap;
    } else if (auto size = ParseField(line, "VmSize")) {
      m.virtual_bytes = *size;
    }
  }
  // VmRSS alone decides success; the other figures stay 0 when their lines are absent.
  if (!any) return std::nullopt;
  return m;
}

int64_t LiveThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; in && std::getline(in, line);) {
    if (auto v = ParseField(line, "Threads")) return *v > 0 ? static_cast<int64_t>(*v) : 1;
  }
  return 1;
}

std::optional<SystemMemory> ReadSystemMemory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  SystemMemory m;
  bool total = false, avail = false;
  for (std::string line; std::getline(in, line);) {
    if (auto t = ParseField(line, "MemTotal")) {
      m.total_bytes = *t;
      total = true;
    } else if (auto a = ParseField(line, "MemAvailable")) {
      m.available_bytes = *a;
      avail = true;
    }
  }
  if (!total) return std::nullopt;
  if (!avail) {
    // Kernels before 3.14 have no MemAvailable; the physical pages free now are the closest figure.
    long pages = ::sysconf(_SC_AVPHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure; available_bytes then stays 0 and the total is still returned.
    if (pages > 0 && size > 0) m.available_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
  }
  return m;
}

int64_t LogicalProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails with EINVAL when the kernel's mask is larger than cpu_set_t; the online count then
  // serves.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

}  // namespace pelora::platform
