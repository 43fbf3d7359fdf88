// File writing shared by the navigation store's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::tool_runtime::nav {

// Writes `data` to `path` (created or truncated, mode 0600, no link followed) and forces it to the disk.
Status WriteFileSynced(const std::string& path, std::string_view data);

// Writes `data` whole to the open `fd` (a write cut short by a signal goes on), forces it to the disk and
// closes `fd`; the first failure is returned after the close, naming `path`.
Status WriteAllSyncAndClose(int fd, const std::string& path, std::string_view data);

// The Unix seconds of an RFC 3339 time (fraction and offset allowed), as the store writes its times;
// nullopt for any other text.
std::optional<int64_t> NavTimeSeconds(std::string_view s);

// "<what> <path>: <the error's text>".
Error FileError(std::string_view what, const std::string& path, int err);

}  // namespace pelora::tool_runtime::nav
