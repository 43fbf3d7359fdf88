// The user's D-Bus session bus, as the notifier and the opener reach it.
#pragma once

#include <string>

namespace pelora::platform {

// The session bus address, without ever autolaunching a bus: DBUS_SESSION_BUS_ADDRESS, else the
// socket "$XDG_RUNTIME_DIR/bus" when there is one; "" when neither is.
std::string SessionBusAddress();

}  // namespace pelora::platform
