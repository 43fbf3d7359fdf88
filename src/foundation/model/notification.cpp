#include "foundation/model/notification.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

ordered_json ToJson(const NotificationAction& r) {
  ordered_json j = ordered_json::object();
  Put(j, "type", r.Type);
  PutOmitEmpty(j, "target", r.Target);
  PutOmitEmpty(j, "label", r.Label);
  return j;
}

pelora::Status FromJson(const nlohmann::json& j, NotificationAction* out) {
  FieldReader f(j, "NotificationAction");
  f.Read("type", out->Type);
  f.Read("target", out->Target);
  f.Read("label", out->Label);
  return f.Finish();
}

ordered_json ToJson(const Notification& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  PutOmitEmpty(j, "kind", r.Kind);
  Put(j, "source", r.Source);
  Put(j, "category", r.Category);
  Put(j, "priority", r.Priority);
  Put(j, "lifecycle", r.Lifecycle);
  PutOmitEmpty(j, "event_key", r.EventKey);
  PutOmitEmpty(j, "group_key", r.GroupKey);
  Put(j, "title", r.Title);
  Put(j, "content", r.Content);
  PutOmitEmpty(j, "link", r.Link);
  json::PutRecordOmitEmpty(j, "action", r.Action);
  PutOmitEmpty(j, "progress", r.Progress);
  PutOmitEmpty(j, "occurrences", r.Occurrences);
  PutOmitEmpty(j, "level", r.Level);
  Put(j, "created_at", r.CreatedAt);
  PutOmitEmpty(j, "updated_at", r.UpdatedAt);
  Put(j, "read", r.Read);
  PutOmitEmpty(j, "read_at", r.ReadAt);
  PutOmitEmpty(j, "scheduled_at", r.ScheduledAt);
  PutOmitEmpty(j, "expires_at", r.ExpiresAt);
  PutOmitEmpty(j, "status", r.Status);
  return j;
}

pelora::Status FromJson(const nlohmann::json& j, Notification* out) {
  FieldReader f(j, "Notification");
  f.Read("id", out->ID);
  f.Read("kind", out->Kind);
  f.Read("source", out->Source);
  f.Read("category", out->Category);
  f.Read("priority", out->Priority);
  f.Read("lifecycle", out->Lifecycle);
  f.Read("event_key", out->EventKey);
  f.Read("group_key", out->GroupKey);
  f.Read("title", out->Title);
  f.Read("content", out->Content);
  f.Read("link", out->Link);
  f.ReadRecord("action", out->Action);
  f.Read("progress", out->Progress);
  f.Read("occurrences", out->Occurrences);
  f.Read("level", out->Level);
  f.Read("created_at", out->CreatedAt);
  f.Read("updated_at", out->UpdatedAt);
  f.Read("read", out->Read);
  f.Read("read_at", out->ReadAt);
  f.Read("scheduled_at", out->ScheduledAt);
  f.Read("expires_at", out->ExpiresAt);
  f.Read("status", out->Status);
  return f.Finish();
}

}  // namespace pelora::foundation
