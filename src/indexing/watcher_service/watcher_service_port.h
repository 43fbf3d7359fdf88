// What the bound watcher facade holds of the watcher service (watcher_service.h): the port and the
// change-log entry it hands out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::indexing {

// One change-log entry of the directory watcher as the front end gets it.
struct WatcherLogEntry {
  std::string Time;
  std::string Event;
  std::string Path;
  std::string Message;
  bool operator==(const WatcherLogEntry&) const = default;
};
// {"time","event","path","message"}.
nlohmann::ordered_json ToJson(const WatcherLogEntry& e);

// What the bound watcher facade holds of the service.
class WatcherServicePort {
 public:
  virtual ~WatcherServicePort() = default;
  virtual Status AddWatch(const std::string& root) = 0;
  virtual std::map<std::string, int64_t> CleanupInvalidIndexes() = 0;
  virtual std::vector<WatcherLogEntry> GetLogs() = 0;
  virtual std::vector<std::string> GetWatchPaths() = 0;
  virtual bool IsRunning() = 0;
  virtual Status RemoveWatch(const std::string& root) = 0;
  virtual void SetWatcherExcludes(const std::vector<std::string>& rules) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

}  // namespace pelora::indexing
