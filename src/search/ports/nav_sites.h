// What the search service reads of the navigation-site store (the sites a plugin pushes): their
// count and a keyword search over them. The navigation-site store implements it.
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"

namespace pelora::search {

class NavSiteSearcher {
 public:
  virtual ~NavSiteSearcher() = default;
  // The number of sites held.
  virtual int64_t Count() = 0;
  // The sites matching `query`, best first; a limit of 0 or less means no limit.
  virtual std::vector<foundation::SearchItem> Search(std::string_view query, int limit) = 0;
};

}  // namespace pelora::search
