// What the plugin RPC server reads of the plugin host: the collaborators the kernel installs on the
// plugin manager. The server asks for each one at the moment a call needs it, so a collaborator
// installed after the server started is seen by the next call; any of them may be missing.
//
// The plugin manager implements this (through an adapter where it sits in a lower layer); tests use
// the shared scripted host of tests/support. Implementations must be safe for concurrent use: any
// number of calls run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "plugin/ports/ai_public_handler.h"

namespace pelora::foundation {
class AppConfigManager;
class Logger;
}  // namespace pelora::foundation
namespace pelora::plugin {
class FileChunkSink;
class IndexProgressSink;
class IndexSnapshotter;
class PluginConfigManager;
}  // namespace pelora::plugin
namespace pelora::storage {
class PluginSearchSink;
}  // namespace pelora::storage
namespace pelora::search {
class NavSiteSink;
}  // namespace pelora::search

namespace pelora::plugin_services {

// One heat group of the hot-files provider: its id, the paths that share it, its score.
struct HotFileItem {
  std::string ID;
  std::vector<std::string> Paths;
  double Score = 0;

  bool operator==(const HotFileItem&) const = default;
};

class PluginDataService;

// The plugin configuration store as the server needs it: present or not, the application
// configuration store attached to it (null when none is attached) and the plugin.json records
// (null only in hosts that keep none; the data channel then treats the store as missing).
struct PluginConfigView {
  std::shared_ptr<foundation::AppConfigManager> app_config;
  std::shared_ptr<plugin::PluginConfigManager> plugins;
};

class ParentRPCHost {
 public:
  virtual ~ParentRPCHost() = default;

  // Calls `fn` for every indexed entry, files and folders, in the iteration's order; stops at the
  // first error `fn` answers and returns it. Without a file-info iterator the host walks its file
  // iterator (size -1: to be read from the disk); with neither it fails with "file iterator not
  // configured".
  virtual Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>& fn) = 0;

  // The latest `limit` search queries; nullopt when no history provider is installed.
  virtual std::optional<Result<std::vector<std::string>>> SearchHistory(int limit) = 0;

  // The hot files (positive score, highest first, at most `limit`; a limit of 0 or less or a
  // quantile outside 0.5..0.99 means the provider's own setting); nullopt when no provider is
  // installed.
  virtual std::optional<std::vector<HotFileItem>> HotFiles(int64_t limit, double quantile) = 0;

  // The plugin configuration store; nullopt when the host has none.
  virtual std::optional<PluginConfigView> PluginConfig() = 0;

  // The gated hook dispatch: always answers JSON bytes (the plugin's reply or a failure envelope).
  virtual std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) = 0;

  // The main-window action; nullopt when none is installed, else whether it handled `action`.
  virtual std::optional<bool> RequestMainUI(std::string_view action, std::string_view params) = 0;

  // The host's logger; null when it has none.
  virtual std::shared_ptr<foundation::Logger> HostLogger() = 0;

  // The sinks the navigation and semantic plugins write into, and the plugin data service; each null
  // while the kernel has not installed it (or has none).
  virtual std::shared_ptr<PluginDataService> PluginData() { return nullptr; }
  virtual std::shared_ptr<search::NavSiteSink> NavSites() { return nullptr; }
  virtual std::shared_ptr<storage::PluginSearchSink> SearchSink() { return nullptr; }
  virtual std::shared_ptr<plugin::FileChunkSink> ChunkSink() { return nullptr; }
  virtual std::shared_ptr<plugin::IndexProgressSink> ProgressSink() { return nullptr; }
  virtual std::shared_ptr<plugin::IndexSnapshotter> Snapshotter() { return nullptr; }
  // The host's AI services for plugins; null while none is installed.
  virtual std::shared_ptr<plugin::AIPublicHandler> AIHandler() { return nullptr; }
  // The file of the live full-text index, which a snapshot may never replace; "" when unknown.
  virtual std::string LiveIndexPath() { return ""; }
};

}  // namespace pelora::plugin_services
