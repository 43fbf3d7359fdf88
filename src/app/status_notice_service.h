// The bound status notices of the home page: while something in the system is wrong or worth
// knowing, the announcement bar shows what happened, what it affects and where to act. The notices
// are built on demand from local state only (the plugin list, the index status, the last resource
// sample, two hook calls to the semantic plugin); nothing is stored and nothing goes to the network.
//
// A non-empty list is answered again for 3 s (one "vector.get_status" and one "vector.get_config"
// per 3 s however many views ask); an empty one is collected anew at every call. Every source is
// optional: a missing or failing source, or an answer that does not decode (a key of the wrong type
// included), drops only that source's notices. Nothing reaches the front end as an error.
//
// Safe for concurrent use: one lock serialises callers, a stale list is collected under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/governor/resource_monitor.h"
#include "foundation/model/file_index_record.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/registry.h"

namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel
namespace pelora::plugin {
class PluginManagerPort;
}  // namespace pelora::plugin

namespace pelora::app {

struct StatusNotice {
  std::string ID;
  int64_t Priority = 0;  // 1 urgent, 2 warning, 3 information
  std::string Title;
  std::string Message;
  std::string Impact;
  std::string Action;  // "plugin", "index" or ""
  std::string ActionLabel;
  std::string PluginID;
  std::string Source;  // "plugin", "index", "resource", "vector"
  int64_t UpdatedAt = 0;  // ms since the Unix epoch

  bool operator==(const StatusNotice&) const = default;
};
// Keys "id", "priority", "title", "message", "impact", "action", "actionLabel", "pluginId", "source",
// "updatedAt".
nlohmann::ordered_json ToJson(const StatusNotice& n);

// Where the notices come from; each may be empty.
struct StatusNoticeSources {
  // The plugin host's list and rows, and its gated hook call.
  std::function<std::vector<plugin::PluginEntryDTO>()> list_plugins;
  std::function<Result<plugin::PluginEntry>(std::string_view id)> get_plugin;
  std::function<std::string(std::string_view event, std::string_view body)> trigger_hook;
  // The index status of the bound index service.
  std::function<Result<foundation::IndexStatus>()> index_status;
  // The latest resource sample; none before the first.
  std::function<std::optional<foundation::ResourceSnapshot>()> resources;
};

// The sources over the plugin port (may be null: no plugin source) and the other two.
StatusNoticeSources PluginPortSources(std::shared_ptr<plugin::PluginManagerPort> port,
                                      std::function<Result<foundation::IndexStatus>()> index_status,
                                      std::function<std::optional<foundation::ResourceSnapshot>()> resources);

class StatusNoticeService {
 public:
  // `clock` stamps "updatedAt" and paces the 3 s reuse; it must outlive the service.
  explicit StatusNoticeService(StatusNoticeSources sources, Clock& clock = RealClock());

  // The notices, most urgent first (equal priorities in collection order); empty when all is well.
  std::vector<StatusNotice> GetSystemStatusNotices();

 private:
  std::vector<StatusNotice> collect();

  StatusNoticeSources sources_;
  Clock& clock_;
  Mutex mu_;  // held through a collection, so that callers within the reuse window share one
  std::vector<StatusNotice> last_ GUARDED_BY(mu_);
  MonoTime last_at_ GUARDED_BY(mu_){};
};

class IndexService;

// The service of the program: the plugin port (may be null), the bound index service's status (may be
// null), and the last sample of the kernel's index service's resource monitor.
std::shared_ptr<StatusNoticeService> NewStatusNoticeService(const std::shared_ptr<kernel::Kernel>& k,
                                                            std::shared_ptr<plugin::PluginManagerPort> port,
                                                            std::shared_ptr<IndexService> index);

}  // namespace pelora::app
