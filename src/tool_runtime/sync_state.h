// The pull state a synced tool store keeps beside its outbox: the data service's cursor and whether
// every row was queued once. One small JSON file per store, written with mode 0600.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::tool_runtime {

struct SyncState {
  std::string cursor;         // "cursor", left out when empty
  bool bootstrapped = false;  // "bootstrapped", left out when false
};

// The state in `path`; a missing, unreadable or malformed file reads as the empty state.
SyncState ReadSyncState(const std::string& path);
// Replaces the file by `s`, atomically.
Status WriteSyncState(const std::string& path, const SyncState& s);
// Stores the trimmed `next_cursor`, keeping the rest of the state; a blank cursor leaves the file alone.
Status SaveSyncCursor(const std::string& path, std::string_view next_cursor);

}  // namespace pelora::tool_runtime
