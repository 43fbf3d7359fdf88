// The search over plugins: one query asked of every enabled, running process and window plugin at
// once, their items merged in the order they answered and de-duplicated ("url" payloads compared
// trimmed and in lower case).
//
// Safe for concurrent use; each plugin is asked on a worker of the host's tasks.
#pragma once

#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/context.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HostTasks;
class Registry;
struct AppPluginOptions;

// Each plugin gets the smaller of the search budget and the caller's remaining time less a margin.
// When the caller's context ends first, the items gathered so far are answered; the tasks left
// finish on their own within their budgets. An empty query asks no one; a limit of 0 or less is 8.
// `logger` may be null.
std::vector<foundation::SearchItem> AggregatePluginSearch(const Context& ctx, std::string_view query, int limit,
                                                          Registry& registry, HostTasks& tasks,
                                                          const AppPluginOptions& options, foundation::Logger* logger);

}  // namespace pelora::plugin
