// The plugin host as the plugin RPC server reads it: the collaborators the kernel installs on the
// plugin manager, plus the few the kernel keeps itself (the navigation sites, the plugin data store,
// the full-text index as the store of plugin search items, the live index file).
//
// The manager owns the server, which owns this host; the host therefore holds the manager weakly and
// answers as a host without collaborators once the manager is gone. Every answer is looked up at
// call time, so a collaborator installed after the server started is seen by the next call.
#pragma once

#include <memory>
#include <string>

#include "plugin_services/rpc/parent_rpc_host.h"

namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::kernel {

struct ManagerRPCHostParts {
  std::weak_ptr<search::NavSiteSink> nav_sites;
  std::weak_ptr<storage::PluginSearchSink> search_sink;
  std::weak_ptr<plugin_services::PluginDataService> plugin_data;
  std::string live_index_path;
};

std::shared_ptr<plugin_services::ParentRPCHost> NewManagerRPCHost(std::weak_ptr<plugin::Manager> manager,
                                                                  ManagerRPCHostParts parts);

}  // namespace pelora::kernel
