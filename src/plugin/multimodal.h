// The host's answer to "<id>.set_multimodal_mode" while the semantic plugin is loaded but its
// process is down: the gate hands the call here instead of to the plugin, and the settings go into
// the plugin's `plugin.json` (and its registry row) for its next start.
//
// Safe for concurrent use; answers run one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class PluginConfigManager;
class Registry;
struct PluginEntry;

class StoppedMultimodal {
 public:
  StoppedMultimodal(PluginConfigManager& config, Registry& registry, std::shared_ptr<foundation::Logger> logger)
      : config_(config), registry_(registry), logger_(std::move(logger)) {}

  // True when `event` ends in ".set_multimodal_mode", `row` is a loaded process plugin and its
  // process is not alive (logged either way).
  bool ShouldTakeover(std::string_view event, const std::optional<PluginEntry>& row);
  // Checks the payload, writes the given values into the plugin's `plugin.json` settings (the API
  // key protected, a masked "****" key ignored) and the registry row, and answers as the plugin
  // would: {"code":0,"status":"ok","multimodal_mode":…}, or {"code","message","detail"} with 20001
  // (bad values), 10106 (bad mode) or 10103 (the key cannot be protected, or the save failed:
  // nothing changes).
  std::string Takeover(const std::string& id, std::string_view payload);
  static std::string StopError(int64_t code, std::string_view detail);

 private:
  PluginConfigManager& config_;
  Registry& registry_;
  std::shared_ptr<foundation::Logger> logger_;
  std::mutex mu_;  // one answer at a time
};

}  // namespace pelora::plugin
