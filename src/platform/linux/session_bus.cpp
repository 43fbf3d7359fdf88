/*
 * Works out the session bus address afresh on each call from two environment variables; a set but
 * empty variable counts as unset, and a failed socket check yields "".
 */
#include "platform/linux/session_bus.h"

#include <cstdlib>
#include <filesystem>

namespace pelora::platform {

std::string SessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') return env;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    const std::filesystem::path bus = std::filesystem::path(run) / "bus";
    std::error_code ec;
    if (std::filesystem::is_socket(bus, ec)) return "unix:path=" + bus.string();
  }
  return "";
}

}  // namespace pelora::platform
