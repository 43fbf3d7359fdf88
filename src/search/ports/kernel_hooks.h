// The three function values the kernel and the process entry install in the search service. Each
// may be empty (nothing is called then). They are called from search tasks, never under a lock of
// the search service, and must not block for long.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/model/search.h"

namespace pelora::search {

// Told the path of a search hit whose file has vanished from a connected volume; the kernel turns
// the file's record into a tombstone.
using StaleResultHook = std::function<void(const std::string& path)>;

// Delivers knowledge-base items for a query to the front end ("search:results-augment", source
// "knowledge").
using KnowledgeAugmentHook = std::function<void(const std::string& query, const std::vector<foundation::SearchItem>& items)>;

// Delivers late semantic hits for a query to the front end ("search:results-augment", source
// "semantic").
using SemanticBackfillHook = std::function<void(const std::string& query, const std::vector<foundation::FileInfo>& files)>;

}  // namespace pelora::search
