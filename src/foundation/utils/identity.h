// The two per-installation identities: the client id (names the log upload) and the device id
// (names the machine to the update check and the plugin market). Each lives as text in its own
// file, "client_id" or "device_id", of the folder the caller names.
//
// Safe for concurrent use: each kind of id is serialised by its own lock, so concurrent first calls
// for one folder make and store one id.
#pragma once

#include <string>
#include <string_view>

#include "foundation/log/logger.h"

namespace pelora::foundation {

// True for 8 to 64 ASCII letters, digits, "_" or "-".
bool IsValidID(std::string_view id);

// A new id: 32 lower-case hex digits from 16 random bytes; "" when no random bytes could be had.
std::string NewRandomID();

// The id kept in the file "client_id" of `dir`: from the process's cache when this folder was asked
// before; else the file's content with white space around it trimmed when it is a valid id; else a
// new id written to the file (0644, the folder made 0755 with its parents), after the warning
// "[ClientID] invalid client_id content, regenerating: <path>" when the file held something else.
// "" when `dir` is empty or the new id cannot be made or stored (logged as "[ClientID] ... failed:
// ..."); a failure is not cached, so the next call tries again. `logger` may be null.
std::string ClientID(const std::string& dir, Logger* logger);

// The same for the file "device_id", with its own cache, lock and "[DeviceID] ..." messages.
std::string DeviceID(const std::string& dir, Logger* logger);

}  // namespace pelora::foundation
