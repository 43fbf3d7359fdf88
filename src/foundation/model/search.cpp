/*
 * Maps the search records to JSON and back: requests with their filters, file and item rows,
 * results, plugin search, site groups and feedback. One lambda per record names its keys, and the
 * ToJson and FromJson pair both pass it on, so the two directions can't drift apart. The visitor
 * method chosen for a key decides what happens to an empty value: kept, left out, or null for an
 * absent list. Every FromJson needs a non-null out.
 */
#include "foundation/model/search.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

constexpr auto kMediaChunkRangeFields = [](auto& v, auto& r) {
  // Both ends are written even at 0, as a chunk may begin at the very start of the media.
  v.Field("start_ms", r.StartMs);
  v.Field("end_ms", r.EndMs);
};

ordered_json ToJson(const MediaChunkRange& r) { return fields::Write(r, kMediaChunkRangeFields); }

Status FromJson(const nlohmann::json& j, MediaChunkRange* out) {
  return fields::Read(j, "MediaChunkRange", *out, kMediaChunkRangeFields);
}

constexpr auto kFileInfoFields = [](auto& v, auto& r) {
  v.Field("path", r.Path);
  v.Field("name", r.Name);
  v.Field("size", r.Size);
  v.Field("modified_time", r.ModifiedTime);
  v.Field("created_time", r.CreatedTime);
  v.Field("extension", r.Extension);
  v.Field("is_directory", r.IsDirectory);
  v.FieldOmitEmpty("from", r.From);
  v.FieldOmitEmpty("volume_serial", r.VolumeSerial);
  // A missing flag reads back as false, so leaving it out loses nothing.
  v.FieldOmitEmpty("is_removable", r.IsRemovable);
  v.FieldOmitEmpty("is_offline", r.IsOffline);
  // Presence of the optional decides, so a chunk running from 0 to 0 is still written and stays
  // distinct from no chunk.
  v.RecordOmitEmpty("media_chunk", r.MediaChunk);
};

ordered_json ToJson(const FileInfo& r) { return fields::Write(r, kFileInfoFields); }

Status FromJson(const nlohmann::json& j, FileInfo* out) { return fields::Read(j, "FileInfo", *out, kFileInfoFields); }

// Zero and unset look the same in JSON. With MinSize 1024 and the rest at their defaults, min_size
// is the only key written, and a MaxSize of 0 cannot be sent as a limit of its own.
constexpr auto kSearchFiltersFields = [](auto& v, auto& r) {
  v.FieldOmitEmpty("file_types", r.FileTypes);
  v.FieldOmitEmpty("min_size", r.MinSize);
  v.FieldOmitEmpty("max_size", r.MaxSize);
  v.FieldOmitEmpty("date_from", r.DateFrom);
  v.FieldOmitEmpty("date_to", r.DateTo);
  v.FieldOmitEmpty("drives", r.Drives);
};

ordered_json ToJson(const SearchFilters& r) { return fields::Write(r, kSearchFiltersFields); }

Status FromJson(const nlohmann::json& j, SearchFilters* out) {
  return fields::Read(j, "SearchFilters", *out, kSearchFiltersFields);
}

constexpr auto kSearchRequestFields = [](auto& v, auto& r) {
  v.Field("query", r.Query);
  // Record, not RecordOmitEmpty: the filters key is there even when no filter is set.
  v.Record("filters", r.Filters);
  v.Field("sort_by", r.SortBy);
  v.Field("sort_order", r.SortOrder);
  v.Field("limit", r.Limit);
  v.Field("offset", r.Offset);
  // A number in the request, while the result uses the same key for a flag; the two are not
  // interchangeable.
  v.FieldOmitEmpty("timeout", r.Timeout);
  v.FieldOmitEmpty("trace_id", r.TraceID);
};

ordered_json ToJson(const SearchRequest& r) { return fields::Write(r, kSearchRequestFields); }

Status FromJson(const nlohmann::json& j, SearchRequest* out) {
  return fields::Read(j, "SearchRequest", *out, kSearchRequestFields);
}

constexpr auto kSearchItemFields = [](auto& v, auto& r) {
  v.Field("type", r.Type);
  v.FieldOmitEmpty("provider", r.Provider);
  v.Field("title", r.Title);
  v.FieldOmitEmpty("subtitle", r.Subtitle);
  v.FieldOmitEmpty("icon", r.Icon);
  v.Field("action", r.Action);
  v.Field("payload", r.Payload);
  v.FieldOmitEmpty("preview_path", r.PreviewPath);
  // A score of exactly 0 vanishes here, unlike in MediaCard, where the key is kept, so readers
  // must take a missing score as 0.
  v.FieldOmitEmpty("score", r.Score);
};

ordered_json ToJson(const SearchItem& r) { return fields::Write(r, kSearchItemFields); }

Status FromJson(const nlohmann::json& j, SearchItem* out) {
  return fields::Read(j, "SearchItem", *out, kSearchItemFields);
}

constexpr auto kSearchResultFields = [](auto& v, auto& r) {
  // Files is optional and its key is written in any case, so a reader must accept null as well as
  // an array.
  v.List("files", r.Files);
  v.Field("total", r.Total);
  v.Field("file_count", r.FileCount);
  v.FieldOmitEmpty("total_is_estimate", r.TotalIsEstimate);
  v.Field("took", r.Took);
  // True is the only value written for this flag; a search that did not time out has no such key.
  v.FieldOmitEmpty("timeout", r.Timeout);
  v.FieldOmitEmpty("error_message", r.ErrorMessage);
  v.FieldOmitEmpty("hybrid_info", r.HybridInfo);
  // Items is a plain vector, so unlike files it has no null form: an empty one drops the key and
  // reads back as empty.
  v.ListOmitEmpty("items", r.Items);
  v.FieldOmitEmpty("intent", r.Intent);
  v.FieldOmitEmpty("top_score", r.TopScore);
};

ordered_json ToJson(const SearchResult& r) { return fields::Write(r, kSearchResultFields); }

Status FromJson(const nlohmann::json& j, SearchResult* out) {
  return fields::Read(j, "SearchResult", *out, kSearchResultFields);
}

constexpr auto kPluginSearchRequestFields = [](auto& v, auto& r) {
  v.Field("query", r.Query);
  v.Field("limit", r.Limit);
};

ordered_json ToJson(const PluginSearchRequest& r) { return fields::Write(r, kPluginSearchRequestFields); }

Status FromJson(const nlohmann::json& j, PluginSearchRequest* out) {
  return fields::Read(j, "PluginSearchRequest", *out, kPluginSearchRequestFields);
}

constexpr auto kPluginSearchResponseFields = [](auto& v, auto& r) {
  // The only key, and it is kept when the list is absent, as null.
  v.List("items", r.Items);
};

ordered_json ToJson(const PluginSearchResponse& r) { return fields::Write(r, kPluginSearchResponseFields); }

Status FromJson(const nlohmann::json& j, PluginSearchResponse* out) {
  return fields::Read(j, "PluginSearchResponse", *out, kPluginSearchResponseFields);
}

constexpr auto kNavSiteGroupFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.Field("name", r.Name);
  // A group without a list keeps the key as null, so the three keys are present in each group
  // written.
  v.List("sites", r.Sites);
};

ordered_json ToJson(const NavSiteGroup& r) { return fields::Write(r, kNavSiteGroupFields); }

Status FromJson(const nlohmann::json& j, NavSiteGroup* out) {
  return fields::Read(j, "NavSiteGroup", *out, kNavSiteGroupFields);
}

constexpr auto kSearchFeedbackRequestFields = [](auto& v, auto& r) {
  // None of the three is left out when empty, so an empty string reaches the reader as such.
  v.Field("query", r.Query);
  v.Field("modality", r.Modality);
  v.Field("action", r.Action);
};

ordered_json ToJson(const SearchFeedbackRequest& r) { return fields::Write(r, kSearchFeedbackRequestFields); }

Status FromJson(const nlohmann::json& j, SearchFeedbackRequest* out) {
  return fields::Read(j, "SearchFeedbackRequest", *out, kSearchFeedbackRequestFields);
}

}  // namespace pelora::foundation
