// The narrow view the index service and its bound facade hold of the search service: the live file
// count and whether the full-text build runs. The kernel hands in an adapter over the search
// service. (The plugin host is reached through search::SearchHost, search/ports/plugin_host.h.)
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace pelora::indexing {

class IndexSearchPort {
 public:
  virtual ~IndexSearchPort() = default;
  // The number of live file records (a cached count, taken afresh after InvalidateFileCount).
  virtual Result<int64_t> GetFileCount() = 0;
  // Whether the full-text bulk build is running.
  virtual bool IsIndexBuilding() = 0;
};

}  // namespace pelora::indexing
