// The disk as the search service checks hits against it and opens results: whether a path exists,
// whether its head fits its extension, which drive holds it and whether that drive is removable,
// the current volume-to-drive map, and the path rules of the drives' style. The native layer reads
// this machine; tests hand a scripted one (Windows drive letters, volumes that move, probes that
// hang).
//
// Implementations are safe for concurrent use; calls may block on a dead drive, which is why the
// search service calls them from tasks with a budget.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/contentcheck/content_check.h"
#include "runtime/paths.h"

namespace pelora::search {

class VolumeLayer {
 public:
  enum class PathState {
    kExists,      // the path could be examined
    kMissing,     // it does not exist
    kUnreadable,  // any other failure (access denied, device not ready, I/O error)
  };
  struct Probe {
    PathState state = PathState::kMissing;
    std::string error;  // the failure's text for kMissing and kUnreadable
  };

  virtual ~VolumeLayer() = default;

  // The style of the paths this layer serves.
  virtual paths::PathStyle Style() const = 0;
  // Examines `path` without reading it.
  virtual Probe Stat(const std::string& path) = 0;
  // The content check of the file's head of at most `limit` bytes.
  virtual foundation::CheckResult CheckContent(const std::string& path, int64_t limit) = 0;
  // The drive that holds `path` ("E:" or a mount point); "" for none.
  virtual std::string DriveOf(const std::string& path) = 0;
  // Whether `drive` (as DriveOf answers it) is removable.
  virtual bool IsRemovableDrive(const std::string& drive) = 0;
  // The current map from volume serial to drive, read from the drives themselves.
  virtual std::map<std::string, std::string> VolumeToDriveMap() = 0;
  // The absolute form of `path`; the path unchanged when that cannot be made.
  virtual std::string Absolute(const std::string& path) = 0;
};

// This machine's drives and files (Posix style).
std::shared_ptr<VolumeLayer> NativeVolumeLayer();

}  // namespace pelora::search
