/*
 * Maps a notification and its optional action to JSON and back, with one key list per record
 * shared by writing and reading. The nested action has its own list, so its keys change there and
 * not in the notification's. Both FromJson functions need a non-null out.
 */
#include "foundation/model/notification.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

constexpr auto kNotificationActionFields = [](auto& v, auto& r) {
  // The type stays even when empty, so a written action has at least this key.
  v.Field("type", r.Type);
  v.FieldOmitEmpty("target", r.Target);
  v.FieldOmitEmpty("label", r.Label);
};

ordered_json ToJson(const NotificationAction& r) { return fields::Write(r, kNotificationActionFields); }

pelora::Status FromJson(const nlohmann::json& j, NotificationAction* out) {
  return fields::Read(j, "NotificationAction", *out, kNotificationActionFields);
}

constexpr auto kNotificationFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.FieldOmitEmpty("kind", r.Kind);
  v.Field("source", r.Source);
  v.Field("category", r.Category);
  v.Field("priority", r.Priority);
  v.Field("lifecycle", r.Lifecycle);
  v.FieldOmitEmpty("event_key", r.EventKey);
  v.FieldOmitEmpty("group_key", r.GroupKey);
  v.Field("title", r.Title);
  v.Field("content", r.Content);
  v.FieldOmitEmpty("link", r.Link);
  // Presence of the optional decides here, not its content: an action whose strings are all empty
  // is still written.
  v.RecordOmitEmpty("action", r.Action);
  v.FieldOmitEmpty("progress", r.Progress);
  v.FieldOmitEmpty("occurrences", r.Occurrences);
  v.FieldOmitEmpty("level", r.Level);
  v.Field("created_at", r.CreatedAt);
  v.FieldOmitEmpty("updated_at", r.UpdatedAt);
  // Written in both states, whereas read_at appears only once it is non-zero.
  v.Field("read", r.Read);
  v.FieldOmitEmpty("read_at", r.ReadAt);
  v.FieldOmitEmpty("scheduled_at", r.ScheduledAt);
  v.FieldOmitEmpty("expires_at", r.ExpiresAt);
  v.FieldOmitEmpty("status", r.Status);
};

ordered_json ToJson(const Notification& r) { return fields::Write(r, kNotificationFields); }

pelora::Status FromJson(const nlohmann::json& j, Notification* out) {
  return fields::Read(j, "Notification", *out, kNotificationFields);
}

}  // namespace pelora::foundation
