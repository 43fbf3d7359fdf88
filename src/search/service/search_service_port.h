// What the bound front-end services and the kernel may ask of the search service, in slot order.
// Implemented by SearchService (search_service.h).
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/model/media.h"
#include "foundation/model/search.h"
#include "runtime/error.h"

namespace pelora::search {

// The result cache's counters.
struct SearchCacheStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t size = 0;
};

class SearchServicePort {
 public:
  virtual ~SearchServicePort() = default;

  // Performs the item's action ("open_url", "open_file", "open_note") on its trimmed payload.
  virtual Status ActivateSearchItem(const foundation::SearchItem& item) = 0;
  // The intent name of the query: "url", "path", "citation", "action", "question", "ai", "unknown".
  virtual std::string ClassifyIntent(std::string_view query) = 0;
  // Deletes the search history.
  virtual Status ClearHistory() = 0;
  // The base name of the path; never fails.
  virtual Result<std::string> CopyFileName(std::string_view path) = 0;
  // The path unchanged; never fails.
  virtual Result<std::string> CopyPath(std::string_view path) = 0;
  // The cached count of live file records.
  virtual Result<int64_t> GetFileCount() = 0;
  // The history, newest first; the first `limit` entries when `limit` is above 0.
  virtual Result<std::vector<std::string>> GetHistory(int limit) = 0;
  // Zeros without a result cache.
  virtual SearchCacheStats GetSearchCacheStats() = 0;
  // Whether the full-text bulk build runs.
  virtual bool IsIndexBuilding() = 0;
  // Whether any file is indexed.
  virtual bool IsReady() = 0;
  // Opens the file with its associated program and records the open as heat.
  virtual Status OpenFile(std::string_view path) = 0;
  // Opens the file's folder with the file selected.
  virtual Status OpenFolder(std::string_view path) = 0;
  // Opens a web address in the browser.
  virtual Status OpenURL(std::string_view url) = 0;
  // Validates and records one feedback vote.
  virtual Status RecordSearchFeedback(const foundation::SearchFeedbackRequest& request) = 0;
  // Drops `query` from the history.
  virtual Status RemoveHistory(std::string_view query) = 0;
  // One search. Never fails as a call: failures travel in error_message and timeout. A timeout
  // below 1 in `request` is set to the default (30 s) in place. A query of more than 32 words or
  // 512 characters is refused at once with "查询过长：最多 32 个词、512 个字符，请缩短后再搜索".
  // When the time limit passes, the engine's statements are stopped, not left running.
  virtual foundation::SearchResult Search(foundation::SearchRequest& request) = 0;
  // One media search; never fails as a call.
  virtual foundation::MediaSearchResult SearchMedia(const foundation::MediaSearchRequest& request) = 0;
  // The semantic cache's (hits, misses); (0, 0) before the plugin host has connected.
  virtual std::pair<int64_t, int64_t> SemanticCacheStats() = 0;
};

}  // namespace pelora::search
