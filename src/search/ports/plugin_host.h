// The plugin host as the search engine sees it: the few operations of the plugin `Manager` (and of
// its hook manager) that searching, result actions and the rankers call. The plugin host implements
// this interface; the kernel hands it to the search service once the host has booted. Before that
// the search engine holds none and treats that as "no plugin, no hook".
//
// Implementations are safe for concurrent use: searches call them from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::search {

// The state of a registered plugin.
enum class PluginState : int { kUnloaded = 0, kLoaded = 1, kRunning = 2, kError = 3 };

// "unloaded", "loaded", "running", "error"; "unknown" for any other value.
std::string PluginStateString(int state);
inline std::string PluginStateString(PluginState state) { return PluginStateString(static_cast<int>(state)); }

// What "get_vector_status" answers.
struct VectorStatus {
  std::string Status;  // "stopped" with zeros when the plugin is not running; "error" on failure
  int64_t Indexed = 0;
  int64_t Total = 0;
  std::string Phase;
  std::string Error;
};

// What "get_vector_status_detail" answers (the search engine reads only Status).
struct VectorStatusDetail {
  std::string Status;
  int64_t Count = 0;
  int64_t Total = 0;
  std::string Phase;
  std::string Error;
  int64_t BatchNo = 0;
  int64_t TotalBatches = 0;
  int64_t RemainingFiles = 0;
  double SpeedPerMin = 0;
  int64_t EtaSeconds = 0;
  int64_t StartedAtMs = 0;
  int64_t TextCount = 0;
  int64_t ImageCount = 0;
  int64_t MultimodalCount = 0;
  int64_t AllCount = 0;
};

// The optional vector-status operations of a process plugin. Each call waits at most 2 s for the
// plugin and never fails: a failure is the status "error" with the error text.
class VectorStatusSource {
 public:
  virtual ~VectorStatusSource() = default;
  virtual VectorStatus GetVectorStatus() = 0;
  virtual VectorStatusDetail GetVectorStatusDetail() = 0;
};

// The part of a plugin's manifest the search engine reads.
struct PluginInfoView {
  bool Enabled = false;
};

// A registry entry. `Vector` is null when the plugin object does not offer the vector-status
// operations.
struct PluginEntryView {
  PluginInfoView Info;
  PluginState State = PluginState::kUnloaded;
  std::shared_ptr<VectorStatusSource> Vector;
};

class SearchHost {
 public:
  virtual ~SearchHost() = default;

  // The registry entry of a plugin id or internal id; the error "plugin not found: <id>" when no
  // such plugin is registered.
  virtual Result<PluginEntryView> GetPlugin(std::string_view id) = 0;

  // Answers at once: whether the plugin is running and has shown recent signs of life (heartbeat at
  // most 60 s old for "vector" and "rerank", 45 s for others, none ever recorded, or a healthy last
  // patrol). False for an unknown plugin or one that is not running.
  virtual bool IsPluginQuickAlive(std::string_view id) = 0;

  // The busy flag of the last patrol probe, else of a live health request; false for an unknown
  // plugin or a failed request.
  virtual bool IsPluginBusy(std::string_view id) = 0;

  // Whether a handler is registered under `event` ("vector.search"); false while the host has no
  // hook manager.
  virtual bool HasHooks(std::string_view event) = 0;

  // Calls the hook `event` with the JSON `body` and answers the reply bytes (JSON, possibly empty).
  // Never fails as a call: a refusal or failure comes back as the envelope
  // {"code","message","error","event"}, so callers read "error" from the reply. Honours `ctx`.
  virtual std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) = 0;

  // Tells the plugin "vector" whether a user search is running; nothing when it is absent.
  virtual void SetSearching(bool searching) = 0;

  // Result items of every enabled, running plugin, each asked with its own 500 ms deadline under
  // `ctx`, de-duplicated. Nothing for an empty trimmed query or when `ctx` ends first; a limit of 0
  // or less means 8.
  virtual std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view query, int limit) = 0;

  // Opens an item in a window plugin. Errors: the host's not-installed error for an unknown plugin,
  // "条目标识为空，无法打开" for an empty item id, "该插件不支持在统一搜索中打开条目" for a plugin of
  // another kind, and the launch's own failures.
  virtual Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) = 0;
};

}  // namespace pelora::search
