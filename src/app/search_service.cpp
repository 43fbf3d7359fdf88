/*
 * Wraps the core search port: searches are timed and answered in a Response, while the other
 * operations go straight to the port. A text search runs on a private copy of the request and
 * publishes its duration, hits and cache counters when there is a bus. That happens before the
 * result is checked for an error, so failed searches are published as well. Media searches share
 * the timing and the envelope but publish nothing here.
 */
#include "app/search_service.h"

#include <any>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/model/timer.h"
#include "runtime/heap_trim.h"

namespace pelora::app {

SearchService::SearchService(std::shared_ptr<search::SearchServicePort> ss, std::shared_ptr<foundation::Bus> bus,
                             Clock& clock)
    : ss_(std::move(ss)), bus_(std::move(bus)), clock_(clock) {}

foundation::Response SearchService::Search(const foundation::SearchRequest& request) {
  // A search's working arrays, sized by the number of files, stay in its thread's heap arena; once
  // the user stops typing they go back to the system.
  HeapTrimmer::Burst burst(HeapTrimmer::Program());
  // The core service may change the copy's timeout.
  foundation::SearchRequest req = request;
  // Read twice: the event's duration stops before the cache statistics and publishing, while the
  // response's Took includes both.
  const foundation::Timer timer = foundation::NewTimer(clock_);
  const foundation::SearchResult result = ss_->Search(req);

  if (bus_) {
    foundation::SearchCompletedEvent ev;
    ev.Query = req.Query;
    ev.DurationMs = timer.ElapsedMilliseconds(clock_);
    ev.Hits = result.Total;
    ev.ErrMsg = result.ErrorMessage;
    // Neither statistics call is given the request, so nothing here ties these counters to this
    // one query.
    const auto cache = ss_->GetSearchCacheStats();
    ev.CacheHits = cache.hits;
    ev.CacheMisses = cache.misses;
    const auto [sem_hits, sem_misses] = ss_->SemanticCacheStats();
    ev.SemCacheHits = sem_hits;
    ev.SemCacheMiss = sem_misses;
    // std::any keeps the exact type, so a subscriber has to cast to SearchCompletedEvent itself;
    // publishing another type would make that cast fail.
    bus_->Publish(foundation::kTopicSearchCompleted, std::any(std::move(ev)));
  }

  // The error text alone picks the envelope: a result with a message is answered without its data,
  // even if Total is above zero.
  if (!result.ErrorMessage.empty()) {
    foundation::Response resp = foundation::NewErrorResponse(foundation::kCodeSearchError, result.ErrorMessage);
    resp.Took = timer.ElapsedMilliseconds(clock_);
    return resp;
  }
  foundation::Response resp = foundation::NewSuccessResponse(foundation::ToJson(result));
  resp.Took = timer.ElapsedMilliseconds(clock_);
  return resp;
}

foundation::Response SearchService::SearchMedia(const foundation::MediaSearchRequest& request) {
  const foundation::Timer timer = foundation::NewTimer(clock_);
  // Only these five fields reach the port; a field added to MediaSearchRequest keeps its default
  // unless it is copied here too.
  foundation::MediaSearchRequest req;
  req.Query = request.Query;
  req.MediaType = request.MediaType;
  req.TopK = request.TopK;
  req.Limit = request.Limit;
  req.Offset = request.Offset;
  const foundation::MediaSearchResult result = ss_->SearchMedia(req);
  foundation::Response resp = foundation::NewSuccessResponse(foundation::ToJson(result));
  resp.Took = timer.ElapsedMilliseconds(clock_);
  return resp;
}

Result<std::vector<std::string>> SearchService::GetHistory(int limit) { return ss_->GetHistory(limit); }

Status SearchService::RecordSearchFeedback(const foundation::SearchFeedbackRequest& request) {
  return ss_->RecordSearchFeedback(request);
}

Status SearchService::ClearHistory() { return ss_->ClearHistory(); }

Status SearchService::RemoveHistory(std::string_view query) { return ss_->RemoveHistory(query); }

Status SearchService::OpenFile(std::string_view path) { return ss_->OpenFile(path); }

Status SearchService::OpenFolder(std::string_view path) { return ss_->OpenFolder(path); }

Status SearchService::ActivateSearchItem(const foundation::SearchItem& item) { return ss_->ActivateSearchItem(item); }

Result<std::string> SearchService::CopyPath(std::string_view path) { return ss_->CopyPath(path); }

Result<std::string> SearchService::CopyFileName(std::string_view path) { return ss_->CopyFileName(path); }

std::string SearchService::ClassifyIntent(std::string_view query) { return ss_->ClassifyIntent(query); }

}  // namespace pelora::app
