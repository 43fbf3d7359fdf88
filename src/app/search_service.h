// The bound search service: what the front end calls to search and to act on results. It holds the
// core search service only through SearchServicePort and adds three things: the Response envelope
// around searches (code 0 "success" with the result, or code 99 with the error text), the timing of
// each call, and the statistics of every search on the event bus ("search:completed"). Every other
// method passes straight through; their error texts are what the user sees.
//
// Safe for concurrent use (it keeps no state of its own).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/media.h"
#include "foundation/model/response.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "search/service/search_service_port.h"

namespace pelora::foundation {
class Bus;
}  // namespace pelora::foundation

namespace pelora::app {

class SearchService {
 public:
  // `ss` is required; `bus` may be null (nothing is published). `clock` times the calls and must
  // outlive the service.
  SearchService(std::shared_ptr<search::SearchServicePort> ss, std::shared_ptr<foundation::Bus> bus,
                Clock& clock = RealClock());

  // Runs one search on a copy of the request, publishes its statistics, and answers code 0 with the
  // result as data, or code 99 with the result's error message and no data; took is the call's ms.
  // A passthrough to the assistant and a timed-out search are code 0 too.
  foundation::Response Search(const foundation::SearchRequest& request);
  // Runs one media search; always code 0, "success", the result (a degraded one too) and took.
  foundation::Response SearchMedia(const foundation::MediaSearchRequest& request);

  Result<std::vector<std::string>> GetHistory(int limit);
  Status RecordSearchFeedback(const foundation::SearchFeedbackRequest& request);
  Status ClearHistory();
  Status RemoveHistory(std::string_view query);
  Status OpenFile(std::string_view path);
  Status OpenFolder(std::string_view path);
  Status ActivateSearchItem(const foundation::SearchItem& item);
  Result<std::string> CopyPath(std::string_view path);
  Result<std::string> CopyFileName(std::string_view path);
  std::string ClassifyIntent(std::string_view query);

 private:
  std::shared_ptr<search::SearchServicePort> ss_;
  std::shared_ptr<foundation::Bus> bus_;
  Clock& clock_;
};

}  // namespace pelora::app
