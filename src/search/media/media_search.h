// Media search: pictures, videos and audio files for the media view and the assistant's media tool.
// A keyword channel over the file index limited to the extensions of the requested kind, and for
// visual image queries a text-to-image channel of the semantic plugin ("vector.search_image_by_text"),
// fused by reciprocal rank (k = 60); the requested page of cards is completed with thumbnails, pixel
// sizes and capture times from the media library plugin ("starcase.get_media_meta"). An empty query
// lists the most recently modified media files.
//
// Never fails: problems show in `degraded` and `info`. Keeps no state; safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "foundation/model/media.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/executor.h"

namespace pelora::utils {
class Logger;
}
namespace pelora::repository {
class SearchRepo;
}
namespace pelora::plugin {
class SearchHost;
}
namespace pelora::execution::search {
class KeywordSearcher;
}

namespace pelora::service {

struct MediaSearchDeps {
  std::shared_ptr<execution::search::KeywordSearcher> keyword;  // may be null (full scan only)
  std::shared_ptr<repository::SearchRepo> repo;                 // null: "search repository not ready"
  std::function<std::shared_ptr<plugin::SearchHost>()> manager;  // the plugin host now; may answer null
  std::shared_ptr<utils::Logger> logger;                         // may be null
  Clock* clock = nullptr;                                        // real clock when null
  Executor* executor = nullptr;                                  // shared executor when null
  Duration keyword_budget = std::chrono::seconds(2);
  Duration image_budget = std::chrono::milliseconds(1200);
  Duration meta_budget = std::chrono::milliseconds(600);
};

// The normalised request: media type "all" (blank query) or "image" when empty, any unknown type
// "image"; top_k in [1, 50] (24 below 1); limit in [1, 100] (40 below 1); offset at least 0.
model::MediaSearchRequest normalizeMediaSearch(const model::MediaSearchRequest& request);

// One media search; `request` may be null (an empty request).
model::MediaSearchResult SearchMedia(const MediaSearchDeps& deps, const model::MediaSearchRequest* request);

}  // namespace pelora::service
