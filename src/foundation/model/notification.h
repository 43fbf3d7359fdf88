// One entry of the notification center. (The notification settings belong to the settings
// document.)
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

struct NotificationAction {
  std::string Type;
  std::string Target;  // omitted when empty
  std::string Label;   // omitted when empty

  bool operator==(const NotificationAction&) const = default;
};

struct Notification {
  std::string ID;
  std::string Kind;  // omitted when empty
  std::string Source;
  std::string Category;
  int64_t Priority = 0;
  std::string Lifecycle;
  std::string EventKey;  // omitted when empty
  std::string GroupKey;  // omitted when empty
  std::string Title;
  std::string Content;
  std::string Link;                          // omitted when empty
  std::optional<NotificationAction> Action;  // omitted when absent
  int64_t Progress = 0;                      // omitted when 0
  int64_t Occurrences = 0;                   // omitted when 0
  std::string Level;                         // omitted when empty
  int64_t CreatedAt = 0;                     // ms
  int64_t UpdatedAt = 0;                     // ms; omitted when 0
  bool Read = false;
  int64_t ReadAt = 0;       // ms; omitted when 0
  int64_t ScheduledAt = 0;  // ms; omitted when 0
  int64_t ExpiresAt = 0;    // ms; omitted when 0
  std::string Status;       // omitted when empty

  bool operator==(const Notification&) const = default;
};

// JSON forms as in search.h.
nlohmann::ordered_json ToJson(const NotificationAction& r);
pelora::Status FromJson(const nlohmann::json& j, NotificationAction* out);
nlohmann::ordered_json ToJson(const Notification& r);
pelora::Status FromJson(const nlohmann::json& j, Notification* out);

}  // namespace pelora::foundation
