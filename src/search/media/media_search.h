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
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class KeywordSearcher;
class SearchHost;
}  // namespace pelora::search
namespace pelora::storage {
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::search {

struct MediaSearchDeps {
  std::shared_ptr<search::KeywordSearcher> keyword;  // may be null (full scan only)
  std::shared_ptr<storage::SearchRepo> repo;                 // null: "search repository not ready"
  std::function<std::shared_ptr<search::SearchHost>()> manager;  // the plugin host now; may answer null
  std::shared_ptr<foundation::Logger> logger;                         // may be null
  Clock* clock = nullptr;                                        // real clock when null
  Executor* executor = nullptr;                                  // shared executor when null
  Duration keyword_budget = std::chrono::seconds(2);
  Duration image_budget = std::chrono::milliseconds(1200);
  Duration meta_budget = std::chrono::milliseconds(600);
};

// The normalised request: media type "all" (blank query) or "image" when empty, any unknown type
// "image"; top_k in [1, 50] (24 below 1); limit in [1, 100] (40 below 1); offset at least 0.
foundation::MediaSearchRequest normalizeMediaSearch(const foundation::MediaSearchRequest& request);

// One media search; `request` may be null (an empty request).
foundation::MediaSearchResult SearchMedia(const MediaSearchDeps& deps, const foundation::MediaSearchRequest* request);

}  // namespace pelora::search
