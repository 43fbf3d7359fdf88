/*
 * Converts the briefing records to and from JSON. Each record has a single field list that
 * fields::Write uses for output and fields::Read for input, so a key added to a list takes effect
 * in both directions. Briefing holds two lists of BriefingGroup, so a change to the group's keys
 * also changes the briefing's JSON.
 */
#include "foundation/model/briefing.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

constexpr auto kBriefingGroupFields = [](auto& v, auto& r) {
  v.Field("label", r.Label);
  v.Field("count", r.Count);
};

ordered_json ToJson(const BriefingGroup& r) { return fields::Write(r, kBriefingGroupFields); }

Status FromJson(const nlohmann::json& j, BriefingGroup* out) {
  return fields::Read(j, "BriefingGroup", *out, kBriefingGroupFields);
}

constexpr auto kBriefingFields = [](auto& v, auto& r) {
  v.Field("generated_at", r.GeneratedAt);
  v.Field("date", r.Date);
  v.Field("monitoring", r.Monitoring);
  v.Field("has_data", r.HasData);
  v.Field("today_created", r.TodayCreated);
  v.Field("today_modified", r.TodayModified);
  v.Field("today_deleted", r.TodayDeleted);
  v.Field("yester_created", r.YesterCreated);
  v.Field("yester_modified", r.YesterModified);
  v.Field("yester_deleted", r.YesterDeleted);
  // These two hold records rather than plain values, hence List instead of Field. An absent list
  // and an empty one stay distinct, as null and [].
  v.List("dirs", r.Dirs);
  v.List("exts", r.Exts);
};

ordered_json ToJson(const Briefing& r) { return fields::Write(r, kBriefingFields); }

Status FromJson(const nlohmann::json& j, Briefing* out) { return fields::Read(j, "Briefing", *out, kBriefingFields); }

constexpr auto kBriefingFileFields = [](auto& v, auto& r) {
  v.Field("path", r.Path);
  v.Field("name", r.Name);
  v.Field("extension", r.Extension);
  v.Field("size", r.Size);
  v.Field("modified_time", r.ModifiedTime);
  v.Field("reason", r.Reason);
};

ordered_json ToJson(const BriefingFile& r) { return fields::Write(r, kBriefingFileFields); }

Status FromJson(const nlohmann::json& j, BriefingFile* out) {
  return fields::Read(j, "BriefingFile", *out, kBriefingFileFields);
}

}  // namespace pelora::foundation
