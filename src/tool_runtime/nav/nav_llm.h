// The chat model of the tool plugins: the navigation tool's bookmark classification and the notes
// tool's AI features take one of the models the user configured in the host, asked from the host
// over the plugin RPC (GetLLMConfigs) or, failing that, read from the host's "app_config.json"; a
// standalone notes tool uses "plugin_config/llm_local.json". The navigation tool's preferred model
// is "plugin_config/llm.json" {"llm_id": …}.
//
// Keys stay in memory: they are never logged, written to a file or handed to a page. "dpapi:" keys
// open with the user's own key file; one that does not open counts as blank.
//
// Functions over the tool's folders and an RPC client getter; safe for concurrent use apart from
// concurrent SaveNavLLMSettings calls on one folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::foundation {
class Logger;
}
namespace pelora::plugin_services {
class ParentRPCClient;
}

namespace pelora::tool_runtime::nav {

// A usable chat model. `APIKey` is plain and never serialised.
struct NavLLMConfig {
  std::string APIURL;  // the chat-completions address
  std::string APIKey;
  std::string Model;
  std::string Source;  // "ref", "default" or "local"
};

// One configured model as read.
struct NavLLMItem {
  std::string ID, Name, ProviderID, APIKey, BaseURL, Model;
};

struct NavLLMOption {
  std::string ID, Name, Model;
  bool IsDefault = false;
  bool operator==(const NavLLMOption&) const = default;
};

// What the choice reads: the tool's folders, whether it runs standalone, and its RPC client (the
// getter may answer null: no host to ask).
struct LLMContext {
  std::string plugins_dir;  // the folder holding every plugin folder
  std::string plugin_dir;   // this tool's folder
  bool standalone = false;
  std::function<std::shared_ptr<plugin_services::ParentRPCClient>()> client;
  std::shared_ptr<foundation::Logger> logger;
};

// The choice among `models`: the preferred id when a model has it, else the default id's model, else
// the first; none when that model's key is blank or its address or model name cannot be completed
// from the provider table. Source "ref" when the preferred id chose it, else "default".
std::optional<NavLLMConfig> PickNavLLM(const std::vector<NavLLMItem>& models, const std::string& default_id,
                                       const std::string& preferred_id);

// The host's models with the default id: from GetLLMConfigs when it answers at least one model,
// else from "<parent of plugins_dir>/data/app_config.json" (nothing when missing or unreadable).
std::pair<std::vector<NavLLMItem>, std::string> ListHostLLMs(const LLMContext& ctx);

std::optional<NavLLMConfig> ResolveNavLLM(const LLMContext& ctx);
// Writes {"llm_id": <trimmed id>} (an empty id restores the host's default) through a temporary file.
Status SaveNavLLMSettings(const LLMContext& ctx, const std::string& id);
// The saved "llm_id", "" when the file is missing or does not parse.
std::string LoadNavLLMChoice(const LLMContext& ctx);
std::vector<NavLLMOption> ListNavLLMOptions(const LLMContext& ctx);
std::optional<NavLLMConfig> ResolveNotesLLM(const LLMContext& ctx);

}  // namespace pelora::tool_runtime::nav
