// The records of media search (pictures, video, audio).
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

struct MediaSearchRequest {
  std::string Query;
  std::string MediaType;
  int64_t TopK = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;

  bool operator==(const MediaSearchRequest&) const = default;
};

// One media file in a media search result.
struct MediaCard {
  std::string ID;
  std::string Path;
  std::string Name;
  std::string Ext;
  std::string MediaType;
  int64_t Size = 0;          // bytes
  int64_t ModifiedTime = 0;  // ms
  int64_t Width = 0;         // pixels; omitted when 0
  int64_t Height = 0;        // pixels; omitted when 0
  int64_t TakenAt = 0;       // ms; omitted when 0
  std::string ThumbPath;     // omitted when empty
  double Score = 0;
  int64_t Rank = 0;
  std::string Match;
  bool Vectorized = false;

  bool operator==(const MediaCard&) const = default;
};

struct MediaSearchResult {
  std::optional<std::vector<MediaCard>> Items;  // nullopt as null
  int64_t Total = 0;
  bool TotalIsEstimate = false;  // omitted when false
  bool Degraded = false;
  std::string Info;  // omitted when empty
  int64_t Took = 0;  // ms span

  bool operator==(const MediaSearchResult&) const = default;
};

// JSON forms as in search.h.
nlohmann::ordered_json ToJson(const MediaSearchRequest& r);
Status FromJson(const nlohmann::json& j, MediaSearchRequest* out);
nlohmann::ordered_json ToJson(const MediaCard& r);
Status FromJson(const nlohmann::json& j, MediaCard* out);
nlohmann::ordered_json ToJson(const MediaSearchResult& r);
Status FromJson(const nlohmann::json& j, MediaSearchResult* out);

}  // namespace pelora::foundation
