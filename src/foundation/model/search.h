// The records of a search: the request, the file and item rows of the result, plugin search and
// navigation-site groups, and search feedback.
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

// The matching part of an audio or video file: ms from the start of the media.
struct MediaChunkRange {
  int64_t StartMs = 0;
  int64_t EndMs = 0;

  bool operator==(const MediaChunkRange&) const = default;
};

// One file in a result list.
struct FileInfo {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t ModifiedTime = 0;  // ms
  int64_t CreatedTime = 0;   // ms
  std::string Extension;     // lower-case with the dot
  bool IsDirectory = false;
  std::string From;          // "keyword", "semantic" or "hybrid"; omitted when empty
  std::string VolumeSerial;  // omitted when empty
  bool IsRemovable = false;  // omitted when false
  bool IsOffline = false;    // omitted when false
  std::optional<MediaChunkRange> MediaChunk;  // omitted when absent

  bool operator==(const FileInfo&) const = default;
};

// Filters of a search request; every key is omitted when empty.
struct SearchFilters {
  std::vector<std::string> FileTypes;
  int64_t MinSize = 0;   // bytes
  int64_t MaxSize = 0;   // bytes
  int64_t DateFrom = 0;  // ms
  int64_t DateTo = 0;    // ms
  std::vector<std::string> Drives;

  bool operator==(const SearchFilters&) const = default;
};

struct SearchRequest {
  std::string Query;
  SearchFilters Filters;  // always written
  std::string SortBy;
  std::string SortOrder;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t Timeout = 0;  // seconds; omitted when 0
  std::string TraceID;  // omitted when empty

  bool operator==(const SearchRequest&) const = default;
};

// The type of a SearchItem ("nav", "note", "kb", a plugin's own kind ...).
using SearchItemType = std::string;

// A result row that is not a file (site link, note, knowledge-base document, plugin item).
struct SearchItem {
  SearchItemType Type;
  std::string Provider;  // omitted when empty
  std::string Title;
  std::string Subtitle;  // omitted when empty
  std::string Icon;      // omitted when empty
  std::string Action;
  std::string Payload;
  std::string PreviewPath;  // omitted when empty
  double Score = 0;         // omitted when 0

  bool operator==(const SearchItem&) const = default;
};

struct SearchResult {
  std::optional<std::vector<FileInfo>> Files;  // always written; nullopt as null
  int64_t Total = 0;
  int64_t FileCount = 0;
  bool TotalIsEstimate = false;  // omitted when false
  int64_t Took = 0;              // ms span
  bool Timeout = false;          // omitted when false
  std::string ErrorMessage;      // omitted when empty
  std::string HybridInfo;        // omitted when empty
  std::vector<SearchItem> Items;  // omitted when empty
  std::string Intent;             // omitted when empty
  double TopScore = 0;            // omitted when 0

  bool operator==(const SearchResult&) const = default;
};

struct PluginSearchRequest {
  std::string Query;
  int64_t Limit = 0;

  bool operator==(const PluginSearchRequest&) const = default;
};

struct PluginSearchResponse {
  std::optional<std::vector<SearchItem>> Items;  // nullopt as null

  bool operator==(const PluginSearchResponse&) const = default;
};

struct NavSiteGroup {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::vector<SearchItem>> Sites;  // nullopt as null

  bool operator==(const NavSiteGroup&) const = default;
};

struct SearchFeedbackRequest {
  std::string Query;
  std::string Modality;
  std::string Action;

  bool operator==(const SearchFeedbackRequest&) const = default;
};

// JSON forms: keys in field order, "omitted when empty" keys left out. FromJson reads missing keys
// and null as zero values and ignores unknown keys; it fails when `j` is neither an object nor null
// or a member has the wrong type.
nlohmann::ordered_json ToJson(const MediaChunkRange& r);
Status FromJson(const nlohmann::json& j, MediaChunkRange* out);
nlohmann::ordered_json ToJson(const FileInfo& r);
Status FromJson(const nlohmann::json& j, FileInfo* out);
nlohmann::ordered_json ToJson(const SearchFilters& r);
Status FromJson(const nlohmann::json& j, SearchFilters* out);
nlohmann::ordered_json ToJson(const SearchRequest& r);
Status FromJson(const nlohmann::json& j, SearchRequest* out);
nlohmann::ordered_json ToJson(const SearchItem& r);
Status FromJson(const nlohmann::json& j, SearchItem* out);
nlohmann::ordered_json ToJson(const SearchResult& r);
Status FromJson(const nlohmann::json& j, SearchResult* out);
nlohmann::ordered_json ToJson(const PluginSearchRequest& r);
Status FromJson(const nlohmann::json& j, PluginSearchRequest* out);
nlohmann::ordered_json ToJson(const PluginSearchResponse& r);
Status FromJson(const nlohmann::json& j, PluginSearchResponse* out);
nlohmann::ordered_json ToJson(const NavSiteGroup& r);
Status FromJson(const nlohmann::json& j, NavSiteGroup* out);
nlohmann::ordered_json ToJson(const SearchFeedbackRequest& r);
Status FromJson(const nlohmann::json& j, SearchFeedbackRequest* out);

}  // namespace pelora::foundation
