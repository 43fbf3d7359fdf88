// What the search service reads of the drive monitor: under which drive each connected volume is
// mounted now. The drive monitor of the indexing side implements it; the kernel hands it to the
// search service at construction.
//
// Implementations are safe for concurrent use.
#pragma once

#include <map>
#include <string>

namespace pelora::search {

class VolumeMapSource {
 public:
  virtual ~VolumeMapSource() = default;
  // A fresh copy of the map from volume serial (8 upper-case hex digits) to the drive that carries
  // that volume now ("E:" in Windows style, the mount point here). Empty before the monitor's first
  // scan. Never fails.
  virtual std::map<std::string, std::string> GetVolumeMap() = 0;
};

}  // namespace pelora::search
