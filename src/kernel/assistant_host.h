// The plugin manager as the assistant reaches the plugin host (hooks and the semantic plugin's
// "/chat/tools"), for the engine, its skills and the knowledge-base sink.
//
// Safe for concurrent use, as the manager is.
#pragma once

#include <memory>

#include "assistant/ports/plugin_host.h"

namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::kernel {

// Null for a null manager.
std::shared_ptr<assistant::PluginHost> NewAssistantPluginHost(std::shared_ptr<plugin::Manager> manager);

}  // namespace pelora::kernel
