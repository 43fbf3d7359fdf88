#include "foundation/model/media.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

ordered_json ToJson(const MediaSearchRequest& r) {
  ordered_json j = ordered_json::object();
  Put(j, "query", r.Query);
  Put(j, "media_type", r.MediaType);
  Put(j, "top_k", r.TopK);
  Put(j, "limit", r.Limit);
  Put(j, "offset", r.Offset);
  return j;
}

Status FromJson(const nlohmann::json& j, MediaSearchRequest* out) {
  FieldReader f(j, "MediaSearchRequest");
  f.Read("query", out->Query);
  f.Read("media_type", out->MediaType);
  f.Read("top_k", out->TopK);
  f.Read("limit", out->Limit);
  f.Read("offset", out->Offset);
  return f.Finish();
}

ordered_json ToJson(const MediaCard& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "path", r.Path);
  Put(j, "name", r.Name);
  Put(j, "ext", r.Ext);
  Put(j, "media_type", r.MediaType);
  Put(j, "size", r.Size);
  Put(j, "modified_time", r.ModifiedTime);
  PutOmitEmpty(j, "width", r.Width);
  PutOmitEmpty(j, "height", r.Height);
  PutOmitEmpty(j, "taken_at", r.TakenAt);
  PutOmitEmpty(j, "thumb_path", r.ThumbPath);
  Put(j, "score", r.Score);
  Put(j, "rank", r.Rank);
  Put(j, "match", r.Match);
  Put(j, "vectorized", r.Vectorized);
  return j;
}

Status FromJson(const nlohmann::json& j, MediaCard* out) {
  FieldReader f(j, "MediaCard");
  f.Read("id", out->ID);
  f.Read("path", out->Path);
  f.Read("name", out->Name);
  f.Read("ext", out->Ext);
  f.Read("media_type", out->MediaType);
  f.Read("size", out->Size);
  f.Read("modified_time", out->ModifiedTime);
  f.Read("width", out->Width);
  f.Read("height", out->Height);
  f.Read("taken_at", out->TakenAt);
  f.Read("thumb_path", out->ThumbPath);
  f.Read("score", out->Score);
  f.Read("rank", out->Rank);
  f.Read("match", out->Match);
  f.Read("vectorized", out->Vectorized);
  return f.Finish();
}

ordered_json ToJson(const MediaSearchResult& r) {
  ordered_json j = ordered_json::object();
  json::PutList(j, "items", r.Items);
  Put(j, "total", r.Total);
  PutOmitEmpty(j, "total_is_estimate", r.TotalIsEstimate);
  Put(j, "degraded", r.Degraded);
  PutOmitEmpty(j, "info", r.Info);
  Put(j, "took", r.Took);
  return j;
}

Status FromJson(const nlohmann::json& j, MediaSearchResult* out) {
  FieldReader f(j, "MediaSearchResult");
  f.ReadList("items", out->Items);
  f.Read("total", out->Total);
  f.Read("total_is_estimate", out->TotalIsEstimate);
  f.Read("degraded", out->Degraded);
  f.Read("info", out->Info);
  f.Read("took", out->Took);
  return f.Finish();
}

}  // namespace pelora::foundation
