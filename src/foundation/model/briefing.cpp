#include "foundation/model/briefing.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using nlohmann::ordered_json;

ordered_json ToJson(const BriefingGroup& r) {
  ordered_json j = ordered_json::object();
  Put(j, "label", r.Label);
  Put(j, "count", r.Count);
  return j;
}

Status FromJson(const nlohmann::json& j, BriefingGroup* out) {
  FieldReader f(j, "BriefingGroup");
  f.Read("label", out->Label);
  f.Read("count", out->Count);
  return f.Finish();
}

ordered_json ToJson(const Briefing& r) {
  ordered_json j = ordered_json::object();
  Put(j, "generated_at", r.GeneratedAt);
  Put(j, "date", r.Date);
  Put(j, "monitoring", r.Monitoring);
  Put(j, "has_data", r.HasData);
  Put(j, "today_created", r.TodayCreated);
  Put(j, "today_modified", r.TodayModified);
  Put(j, "today_deleted", r.TodayDeleted);
  Put(j, "yester_created", r.YesterCreated);
  Put(j, "yester_modified", r.YesterModified);
  Put(j, "yester_deleted", r.YesterDeleted);
  json::PutList(j, "dirs", r.Dirs);
  json::PutList(j, "exts", r.Exts);
  return j;
}

Status FromJson(const nlohmann::json& j, Briefing* out) {
  FieldReader f(j, "Briefing");
  f.Read("generated_at", out->GeneratedAt);
  f.Read("date", out->Date);
  f.Read("monitoring", out->Monitoring);
  f.Read("has_data", out->HasData);
  f.Read("today_created", out->TodayCreated);
  f.Read("today_modified", out->TodayModified);
  f.Read("today_deleted", out->TodayDeleted);
  f.Read("yester_created", out->YesterCreated);
  f.Read("yester_modified", out->YesterModified);
  f.Read("yester_deleted", out->YesterDeleted);
  f.ReadList("dirs", out->Dirs);
  f.ReadList("exts", out->Exts);
  return f.Finish();
}

ordered_json ToJson(const BriefingFile& r) {
  ordered_json j = ordered_json::object();
  Put(j, "path", r.Path);
  Put(j, "name", r.Name);
  Put(j, "extension", r.Extension);
  Put(j, "size", r.Size);
  Put(j, "modified_time", r.ModifiedTime);
  Put(j, "reason", r.Reason);
  return j;
}

Status FromJson(const nlohmann::json& j, BriefingFile* out) {
  FieldReader f(j, "BriefingFile");
  f.Read("path", out->Path);
  f.Read("name", out->Name);
  f.Read("extension", out->Extension);
  f.Read("size", out->Size);
  f.Read("modified_time", out->ModifiedTime);
  f.Read("reason", out->Reason);
  return f.Finish();
}

}  // namespace pelora::foundation
