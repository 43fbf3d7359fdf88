// Interfaces around plugins' searchable items (site links, notes) that the full-text index either
// implements or uses:
//   - storage::PluginSearchSink: where the plugin host puts the items plugins push; the full-text index
//     implements it.
//   - storage::PluginItemQuerier: a database handle holding a plugin_items_fts table, on which the one
//     plugin-item query runs (the full-text index's readers, or the plugin data store's app.db).
//   - storage::PluginItemSearcher: the plugin data service's search over its own copy of the items, which
//     the search service prefers once the plugin data store is open.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/error.h"

namespace pelora::sqlite {
class Connection;
}  // namespace pelora::sqlite

namespace pelora::storage {

class PluginSearchSink {
 public:
  virtual ~PluginSearchSink() = default;
  // Removes every item pushed by `plugin_id` (trimmed). Fails for an empty id.
  virtual Status ClearPluginItems(std::string_view plugin_id) = 0;
  // Inserts or replaces up to 100 items of one plugin, all or nothing.
  virtual Status SyncPluginItems(std::string_view plugin_id, const std::vector<foundation::SearchItem>& items) = 0;
};

}  // namespace pelora::storage

namespace pelora::storage {

// A handle of a database with a plugin_items_fts table whose first two columns are title and subtitle
// and which has the columns source, payload, type, icon and action.
class PluginItemQuerier {
 public:
  virtual ~PluginItemQuerier() = default;
  // Runs `fn` with a connection that may be read from, serialising use of the handle as the handle
  // requires; answers what `fn` answers, or the failure to get a connection.
  virtual Status WithReadConnection(const std::function<Status(sqlite::Connection&)>& fn) = 0;
};

}  // namespace pelora::storage

namespace pelora::storage {

// What the search service needs of the plugin data service.
class PluginItemSearcher {
 public:
  virtual ~PluginItemSearcher() = default;
  // The plugin items of app.db matching `query`, best first, scored (see SearchPluginItemsDB); the
  // handle serialises its own use, the caller takes no lock.
  virtual Result<std::vector<foundation::SearchItem>> SearchPluginItems(std::string_view query, int limit) = 0;
};

}  // namespace pelora::storage
