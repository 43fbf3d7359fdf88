// The methods through which plugins write into the host:
//
//   - the data channel, service "data": Push, Pull and Ack of a plugin's own records in app.db. The
//     caller is the plugin its session token is bound to; the PluginID it sends must name that same
//     plugin (trimmed, exact case), and the data service receives the bound id, never the text sent.
//     Push and Pull also need the plugin's loaded plugin.json to declare "data_scopes", which the data
//     service checks the entity against. Codes: 6 invalid token; 42904 unbound token, missing or
//     foreign PluginID; 42905 configuration not loaded or no scopes; 42906 no configuration store;
//     40005 no data service. The data service's own errors come back unchanged.
//
//   - the methods reserved to the navigation plugin "nav" (PushNavSites, SyncPluginSearchItems,
//     RemovePluginSearchItems) and the semantic plugin "vector" (PushFileChunks, PushIndexProgress,
//     ExportIndexSnapshot): the trimmed `Plugin` must be that id and the token bound to it, else code
//     6 "forbidden: plugin "<id>" is not allowed to …". Field rules fail with 20001 ("invalid args:
//     …"), missing collaborators with 40005 and their texts, failing sinks with 40005 and the cause.
//
// Index snapshots: the destination must be an absolute path at or below the data root, compared
// lexically byte for byte; on top of that its folder, resolved on disk, must lie below the data root
// (no symbolic link leads out), and an existing file there is replaced only when it is a regular file
// holding an earlier index snapshot (tables files_fts and file_chunks) and not the live index. Any
// other existing file is refused with code 6 "forbidden: dest path is not a snapshot file" and left
// as it was.
//
// Safe for concurrent use; the methods keep no state.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/paths.h"

namespace pelora::plugin_services {

class ParentRPCServer;

// Registers "data.Push", "data.Pull" and "data.Ack".
void RegisterDataChannel(ParentRPCServer& server);
// Registers the six methods of the "nav" and "vector" plugins.
void RegisterPluginPushMethods(ParentRPCServer& server);

// The lexical rule of snapshot destinations: `dest` (trimmed) must be absolute in `style` (20001
// "invalid args: dest path must be absolute") and, once both are cleaned, equal `root` or begin with
// it followed by a separator (6 "forbidden: dest path outside app data root"). Pure.
Status CheckSnapshotDestLexically(std::string_view dest, std::string_view root, paths::PathStyle style);

// The whole rule on this machine: the lexical rule, the folder resolved on disk below the resolved
// root, and an existing destination being an earlier snapshot other than `live_index` (which may be
// "" when unknown).
Status CheckSnapshotDest(const std::string& dest, const std::string& root, const std::string& live_index);

}  // namespace pelora::plugin_services
