// The sync loop of a tool launched by the host: one driver over the tool's own store, pushing to and
// pulling from the host's plugin data service through the plugin RPC, under the identity the host
// bound the tool's session token to. The clipboard tool syncs its history ("history"), the notes tool
// its notes ("note"), the navigation tool its categories ("link_category") before its sites ("link"),
// and after a run that changed sites it sends the host its snapshot of them. Other tools sync nothing.
//
// A run comes at start, every `interval`, and soon after each local change of the store. The
// navigation tool's sync switch ("sync_enabled" false) keeps it off.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "tool_runtime/sync/rpc_data_client.h"
#include "tool_runtime/sync/sync_driver.h"

namespace pelora::foundation {
class Logger;
}
namespace pelora::tool_runtime {
class HistoryStore;
namespace notes {
class NotesStore;
}
namespace nav {
class NavStore;
class NavSnapshot;
class NavSitesPusher;
}  // namespace nav
}  // namespace pelora::tool_runtime

namespace pelora::tool_runtime::sync {

struct ToolSyncSetup {
  std::string kind;       // the tool kind: "clipboard", "notes", "nav", ...
  std::string plugin_id;  // the identity the host bound the session token to (the tool's internal id)
  std::string plugin_dir;  // the plugin's folder (the navigation settings)
  std::function<std::shared_ptr<plugin_services::ParentRPCClient>()> client;
  // The tool's store; only the one of `kind` is used. Each is kept until Stop.
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<notes::NotesStore> notes;
  std::shared_ptr<nav::NavStore> nav;
  Duration interval = std::chrono::seconds(30);
  Clock* clock = nullptr;
  std::shared_ptr<foundation::Logger> logger;
};

class ToolSync {
 public:
  // Makes the driver and starts its loop; null when the kind syncs nothing, its store is missing or
  // the user turned the sync off.
  static std::unique_ptr<ToolSync> Start(ToolSyncSetup setup);
  // Makes the driver without starting the loop (runs come from RunOnce): null as for Start.
  static std::unique_ptr<ToolSync> Make(ToolSyncSetup setup);
  ~ToolSync();
  ToolSync(const ToolSync&) = delete;
  ToolSync& operator=(const ToolSync&) = delete;

  // One run over the tool's sources (on the caller's thread; not while the loop runs).
  Status RunOnce();
  // Unhooks the store and stops and joins the loop. Idempotent.
  void Stop();
  SyncStats Stats() const;

 private:
  ToolSync() = default;
  ToolSyncSetup setup_;
  std::unique_ptr<RPCPluginDataClient> client_;
  std::unique_ptr<nav::NavSitesPusher> pusher_;
  std::unique_ptr<nav::NavSnapshot> snapshot_;
  std::vector<std::unique_ptr<SyncSource>> sources_;
  std::unique_ptr<SyncDriver> driver_;
};

}  // namespace pelora::tool_runtime::sync
