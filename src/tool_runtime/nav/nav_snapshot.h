// The host's own snapshot of the navigation sites: after a sync that changed anything, a "nav" tool
// sends the whole set, grouped by category, with PushNavSites (scope "all"); the host keeps it for
// its search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/error.h"

namespace pelora::foundation {
class Logger;
}
namespace pelora::plugin_services {
class ParentRPCClient;
}

namespace pelora::tool_runtime::nav {

class NavStore;

// "PushNavSites" of the plugin RPC: answers the number of sites the host now holds.
class NavSitesPusher {
 public:
  virtual ~NavSitesPusher() = default;
  virtual Result<int64_t> PushNavSites(const std::string& scope, int64_t category_id,
                                       const std::vector<foundation::NavSiteGroup>& groups) = 0;
};

// The pusher of a tool process: PushNavSites of its plugin RPC client (as the plugin "nav"), taken
// from `client` at each push, since the client is made on first use. No client fails the push, which
// leaves the snapshot marked for the next run.
class RPCNavSitesPusher final : public NavSitesPusher {
 public:
  explicit RPCNavSitesPusher(std::function<std::shared_ptr<plugin_services::ParentRPCClient>()> client)
      : client_(std::move(client)) {}
  Result<int64_t> PushNavSites(const std::string& scope, int64_t category_id,
                               const std::vector<foundation::NavSiteGroup>& groups) override;

 private:
  std::function<std::shared_ptr<plugin_services::ParentRPCClient>()> client_;
};

// The store's sites grouped by category (category order, site order): each site a search item of
// type "url", provider "nav", action "open_url", its address as payload, its description as
// subtitle and its favicon as icon. Sites of a category the store no longer has go under "未分类".
std::vector<foundation::NavSiteGroup> NavSiteGroups(NavStore& store);

// Remembers that the sites changed and sends them once at the end of a sync run. Not thread-safe:
// the sync driver's thread alone uses it.
class NavSnapshot {
 public:
  NavSnapshot(NavStore& store, NavSitesPusher& pusher, std::shared_ptr<foundation::Logger> logger = nullptr)
      : store_(store), pusher_(pusher), logger_(std::move(logger)) {}
  void MarkChanged() { dirty_ = true; }
  // Sends the set when marked; a failure is logged and the mark stays for the next run. An empty
  // store sends nothing (the host refuses an empty set).
  Status Flush();

 private:
  NavStore& store_;
  NavSitesPusher& pusher_;
  std::shared_ptr<foundation::Logger> logger_;
  bool dirty_ = false;
};

}  // namespace pelora::tool_runtime::nav
