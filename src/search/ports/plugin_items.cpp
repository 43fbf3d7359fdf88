#include "search/ports/plugin_items.h"

namespace pelora::service {

PluginItemsSearchFn PluginItemsSearchOf(std::shared_ptr<data::PluginItemSearcher> searcher) {
  if (!searcher) return {};
  return [searcher = std::move(searcher)](std::string_view query, int limit) {
    return searcher->SearchPluginItems(query, limit);
  };
}

}  // namespace pelora::service
