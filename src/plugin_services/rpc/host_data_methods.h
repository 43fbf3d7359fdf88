// The methods of the "ParentRPC" service that any plugin with a valid session token may call: the
// files the semantic plugin may embed (GetVectorData), hot files, media files, the global chat-model,
// failover, OCR and rerank settings, a whitelisted hook call and a main-window action.
//
// Every method checks the token first ("unauthorized: invalid session token", code 6) and reaches the
// host's collaborators at call time (ParentRPCHost). Two of them hand out API keys in clear
// (GetLLMConfigs, GetOCRModelSettings): they answer only tokens bound to a plugin, so an unbound
// token cannot read keys. A hook event that passes the whitelist only through its ".set_config"
// suffix must be the caller's own ("<bound id>.set_config"), so no plugin rewrites another's
// settings.
//
// Safe for concurrent use; the methods keep no state.
#pragma once

#include <string_view>

namespace pelora::plugin_services {

class ParentRPCServer;

// Registers the eight methods on `server`.
void RegisterHostDataMethods(ParentRPCServer& server);

// Whether a plugin bound to `bound_plugin` ("" when unbound) may fire `event` through the RPC: the
// hook whitelist, compared exactly, where an event allowed only by its ".set_config" suffix must be
// `bound_plugin` + ".set_config".
bool RPCHookEventAllowed(std::string_view event, std::string_view bound_plugin);

}  // namespace pelora::plugin_services
