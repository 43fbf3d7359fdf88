// Whether the last run over a data folder ended with its shutdown. A run marks itself running when
// its key-value store is open and takes the mark away once its shutdown has closed the stores; a mark
// found at the next start means that run was killed or crashed (or its shutdown failed), so changes
// it had heard of but not yet stored may be lost.
#pragma once

#include <string>

#include "runtime/error.h"

namespace pelora::kernel {

// The marker's file name in the data folder.
inline constexpr const char* kRunMarkerName = ".running";

// Answers whether a marker of an earlier run is in `data_dir`, then writes this run's marker
// (process id and start time, owner-only, synced). Errors: the marker cannot be written; the answer
// about the earlier run is then lost with it, so callers treat the failure as an unclean stop.
Result<bool> MarkRunStarted(const std::string& data_dir);

// Removes the marker. A missing marker is no error. Errors: the file system's.
Status MarkRunEnded(const std::string& data_dir);

}  // namespace pelora::kernel
