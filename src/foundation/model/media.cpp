/*
 * Maps the media search records to JSON and back. Each record has one generic lambda listing its
 * keys, which ToJson hands to fields::Write and FromJson to fields::Read, so a change to a list
 * alters the written and the accepted form together. The FromJson functions dereference out
 * unchecked, so it must not be null.
 */
#include "foundation/model/media.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

constexpr auto kMediaSearchRequestFields = [](auto& v, auto& r) {
  v.Field("query", r.Query);
  v.Field("media_type", r.MediaType);
  v.Field("top_k", r.TopK);
  v.Field("limit", r.Limit);
  v.Field("offset", r.Offset);
};

ordered_json ToJson(const MediaSearchRequest& r) { return fields::Write(r, kMediaSearchRequestFields); }

Status FromJson(const nlohmann::json& j, MediaSearchRequest* out) {
  return fields::Read(j, "MediaSearchRequest", *out, kMediaSearchRequestFields);
}

constexpr auto kMediaCardFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.Field("path", r.Path);
  v.Field("name", r.Name);
  v.Field("ext", r.Ext);
  v.Field("media_type", r.MediaType);
  v.Field("size", r.Size);
  v.Field("modified_time", r.ModifiedTime);
  // A zero here leaves no key, and a missing key reads back as zero, so a card without dimensions
  // still compares equal after a round trip.
  v.FieldOmitEmpty("width", r.Width);
  v.FieldOmitEmpty("height", r.Height);
  v.FieldOmitEmpty("taken_at", r.TakenAt);
  v.FieldOmitEmpty("thumb_path", r.ThumbPath);
  // Score and rank are written even at 0.
  v.Field("score", r.Score);
  v.Field("rank", r.Rank);
  v.Field("match", r.Match);
  v.Field("vectorized", r.Vectorized);
};

ordered_json ToJson(const MediaCard& r) { return fields::Write(r, kMediaCardFields); }

Status FromJson(const nlohmann::json& j, MediaCard* out) {
  return fields::Read(j, "MediaCard", *out, kMediaCardFields);
}

constexpr auto kMediaSearchResultFields = [](auto& v, auto& r) {
  // List carries the optional: a result without a list gives null, which differs from an empty
  // one.
  v.List("items", r.Items);
  v.Field("total", r.Total);
  v.FieldOmitEmpty("total_is_estimate", r.TotalIsEstimate);
  v.Field("degraded", r.Degraded);
  v.FieldOmitEmpty("info", r.Info);
  v.Field("took", r.Took);
};

ordered_json ToJson(const MediaSearchResult& r) { return fields::Write(r, kMediaSearchResultFields); }

Status FromJson(const nlohmann::json& j, MediaSearchResult* out) {
  return fields::Read(j, "MediaSearchResult", *out, kMediaSearchResultFields);
}

}  // namespace pelora::foundation
