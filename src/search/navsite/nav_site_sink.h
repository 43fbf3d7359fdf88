// Where the plugin host puts the navigation sites that the navigation plugin pushes. The
// navigation-site store implements it; the kernel hands the store to the plugin host at its boot.
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/error.h"

namespace pelora::search {

class NavSiteSink {
 public:
  virtual ~NavSiteSink() = default;
  // Replaces the whole collection, or the one category `category_id` when `scope` is "category"
  // and the id is above 0. Answers the number of sites held afterwards (the plugin's "accepted"),
  // or an error with nothing changed.
  virtual Result<int64_t> ReplaceNavSites(std::string_view scope, int64_t category_id,
                                          const std::vector<foundation::NavSiteGroup>& groups) = 0;
};

}  // namespace pelora::search
