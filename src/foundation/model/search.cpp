#include "foundation/model/search.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

ordered_json ToJson(const MediaChunkRange& r) {
  ordered_json j = ordered_json::object();
  Put(j, "start_ms", r.StartMs);
  Put(j, "end_ms", r.EndMs);
  return j;
}

Status FromJson(const nlohmann::json& j, MediaChunkRange* out) {
  FieldReader f(j, "MediaChunkRange");
  f.Read("start_ms", out->StartMs);
  f.Read("end_ms", out->EndMs);
  return f.Finish();
}

ordered_json ToJson(const FileInfo& r) {
  ordered_json j = ordered_json::object();
  Put(j, "path", r.Path);
  Put(j, "name", r.Name);
  Put(j, "size", r.Size);
  Put(j, "modified_time", r.ModifiedTime);
  Put(j, "created_time", r.CreatedTime);
  Put(j, "extension", r.Extension);
  Put(j, "is_directory", r.IsDirectory);
  PutOmitEmpty(j, "from", r.From);
  PutOmitEmpty(j, "volume_serial", r.VolumeSerial);
  PutOmitEmpty(j, "is_removable", r.IsRemovable);
  PutOmitEmpty(j, "is_offline", r.IsOffline);
  json::PutRecordOmitEmpty(j, "media_chunk", r.MediaChunk);
  return j;
}

Status FromJson(const nlohmann::json& j, FileInfo* out) {
  FieldReader f(j, "FileInfo");
  f.Read("path", out->Path);
  f.Read("name", out->Name);
  f.Read("size", out->Size);
  f.Read("modified_time", out->ModifiedTime);
  f.Read("created_time", out->CreatedTime);
  f.Read("extension", out->Extension);
  f.Read("is_directory", out->IsDirectory);
  f.Read("from", out->From);
  f.Read("volume_serial", out->VolumeSerial);
  f.Read("is_removable", out->IsRemovable);
  f.Read("is_offline", out->IsOffline);
  f.ReadRecord("media_chunk", out->MediaChunk);
  return f.Finish();
}

ordered_json ToJson(const SearchFilters& r) {
  ordered_json j = ordered_json::object();
  PutOmitEmpty(j, "file_types", r.FileTypes);
  PutOmitEmpty(j, "min_size", r.MinSize);
  PutOmitEmpty(j, "max_size", r.MaxSize);
  PutOmitEmpty(j, "date_from", r.DateFrom);
  PutOmitEmpty(j, "date_to", r.DateTo);
  PutOmitEmpty(j, "drives", r.Drives);
  return j;
}

Status FromJson(const nlohmann::json& j, SearchFilters* out) {
  FieldReader f(j, "SearchFilters");
  f.Read("file_types", out->FileTypes);
  f.Read("min_size", out->MinSize);
  f.Read("max_size", out->MaxSize);
  f.Read("date_from", out->DateFrom);
  f.Read("date_to", out->DateTo);
  f.Read("drives", out->Drives);
  return f.Finish();
}

ordered_json ToJson(const SearchRequest& r) {
  ordered_json j = ordered_json::object();
  Put(j, "query", r.Query);
  json::PutRecord(j, "filters", r.Filters);
  Put(j, "sort_by", r.SortBy);
  Put(j, "sort_order", r.SortOrder);
  Put(j, "limit", r.Limit);
  Put(j, "offset", r.Offset);
  PutOmitEmpty(j, "timeout", r.Timeout);
  PutOmitEmpty(j, "trace_id", r.TraceID);
  return j;
}

Status FromJson(const nlohmann::json& j, SearchRequest* out) {
  FieldReader f(j, "SearchRequest");
  f.Read("query", out->Query);
  f.ReadRecord("filters", out->Filters);
  f.Read("sort_by", out->SortBy);
  f.Read("sort_order", out->SortOrder);
  f.Read("limit", out->Limit);
  f.Read("offset", out->Offset);
  f.Read("timeout", out->Timeout);
  f.Read("trace_id", out->TraceID);
  return f.Finish();
}

ordered_json ToJson(const SearchItem& r) {
  ordered_json j = ordered_json::object();
  Put(j, "type", r.Type);
  PutOmitEmpty(j, "provider", r.Provider);
  Put(j, "title", r.Title);
  PutOmitEmpty(j, "subtitle", r.Subtitle);
  PutOmitEmpty(j, "icon", r.Icon);
  Put(j, "action", r.Action);
  Put(j, "payload", r.Payload);
  PutOmitEmpty(j, "preview_path", r.PreviewPath);
  PutOmitEmpty(j, "score", r.Score);
  return j;
}

Status FromJson(const nlohmann::json& j, SearchItem* out) {
  FieldReader f(j, "SearchItem");
  f.Read("type", out->Type);
  f.Read("provider", out->Provider);
  f.Read("title", out->Title);
  f.Read("subtitle", out->Subtitle);
  f.Read("icon", out->Icon);
  f.Read("action", out->Action);
  f.Read("payload", out->Payload);
  f.Read("preview_path", out->PreviewPath);
  f.Read("score", out->Score);
  return f.Finish();
}

ordered_json ToJson(const SearchResult& r) {
  ordered_json j = ordered_json::object();
  json::PutList(j, "files", r.Files);
  Put(j, "total", r.Total);
  Put(j, "file_count", r.FileCount);
  PutOmitEmpty(j, "total_is_estimate", r.TotalIsEstimate);
  Put(j, "took", r.Took);
  PutOmitEmpty(j, "timeout", r.Timeout);
  PutOmitEmpty(j, "error_message", r.ErrorMessage);
  PutOmitEmpty(j, "hybrid_info", r.HybridInfo);
  json::PutListOmitEmpty(j, "items", r.Items);
  PutOmitEmpty(j, "intent", r.Intent);
  PutOmitEmpty(j, "top_score", r.TopScore);
  return j;
}

Status FromJson(const nlohmann::json& j, SearchResult* out) {
  FieldReader f(j, "SearchResult");
  f.ReadList("files", out->Files);
  f.Read("total", out->Total);
  f.Read("file_count", out->FileCount);
  f.Read("total_is_estimate", out->TotalIsEstimate);
  f.Read("took", out->Took);
  f.Read("timeout", out->Timeout);
  f.Read("error_message", out->ErrorMessage);
  f.Read("hybrid_info", out->HybridInfo);
  f.ReadList("items", out->Items);
  f.Read("intent", out->Intent);
  f.Read("top_score", out->TopScore);
  return f.Finish();
}

ordered_json ToJson(const PluginSearchRequest& r) {
  ordered_json j = ordered_json::object();
  Put(j, "query", r.Query);
  Put(j, "limit", r.Limit);
  return j;
}

Status FromJson(const nlohmann::json& j, PluginSearchRequest* out) {
  FieldReader f(j, "PluginSearchRequest");
  f.Read("query", out->Query);
  f.Read("limit", out->Limit);
  return f.Finish();
}

ordered_json ToJson(const PluginSearchResponse& r) {
  ordered_json j = ordered_json::object();
  json::PutList(j, "items", r.Items);
  return j;
}

Status FromJson(const nlohmann::json& j, PluginSearchResponse* out) {
  FieldReader f(j, "PluginSearchResponse");
  f.ReadList("items", out->Items);
  return f.Finish();
}

ordered_json ToJson(const NavSiteGroup& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "name", r.Name);
  json::PutList(j, "sites", r.Sites);
  return j;
}

Status FromJson(const nlohmann::json& j, NavSiteGroup* out) {
  FieldReader f(j, "NavSiteGroup");
  f.Read("id", out->ID);
  f.Read("name", out->Name);
  f.ReadList("sites", out->Sites);
  return f.Finish();
}

ordered_json ToJson(const SearchFeedbackRequest& r) {
  ordered_json j = ordered_json::object();
  Put(j, "query", r.Query);
  Put(j, "modality", r.Modality);
  Put(j, "action", r.Action);
  return j;
}

Status FromJson(const nlohmann::json& j, SearchFeedbackRequest* out) {
  FieldReader f(j, "SearchFeedbackRequest");
  f.Read("query", out->Query);
  f.Read("modality", out->Modality);
  f.Read("action", out->Action);
  return f.Finish();
}

}  // namespace pelora::foundation
