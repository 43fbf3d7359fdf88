// File writing shared by the navigation store's sources.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::tool_runtime::nav {

// Writes `data` to `path` (created or truncated, mode 0600, no link followed) and forces it to the disk.
Status WriteFileSynced(const std::string& path, std::string_view data);

}  // namespace pelora::tool_runtime::nav
