// The plugin data service's search over its own copy of the plugins' items (app.db), as the search
// service takes it once the plugin data store is open: a function of (query, limit).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/error.h"
#include "storage/fts/plugin_ports.h"

namespace pelora::search {

// Items matching the query, best first, or the search's error. Called from search tasks.
using PluginItemsSearchFn = std::function<Result<std::vector<foundation::SearchItem>>(std::string_view query, int limit)>;

}  // namespace pelora::search
