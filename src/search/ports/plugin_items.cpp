/*
 * Wraps an item searcher as a function that shares its ownership; a null searcher gives an empty
 * function.
 */
#include "search/ports/plugin_items.h"

namespace pelora::search {

PluginItemsSearchFn PluginItemsSearchOf(std::shared_ptr<storage::PluginItemSearcher> searcher) {
  if (!searcher) return {};
  return [searcher = std::move(searcher)](std::string_view query, int limit) {
    return searcher->SearchPluginItems(query, limit);
  };
}

}  // namespace pelora::search
