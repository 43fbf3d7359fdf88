// The pure half of the notification center: a producer's request (PushRequest), the event-key rule
// table, the resolving of a request into an Event, its conversion to a stored Notification, and the
// quiet-hours test. Nothing here keeps state; the rule table is fixed at compile time.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/model/notification.h"
#include "runtime/clock.h"

namespace pelora::foundation {
struct QuietHoursSettings;
}  // namespace pelora::foundation

namespace pelora::kernel {

// 1 low (listed only), 2 normal (toast or native), 3 strong (native and a strong toast).
using Priority = int64_t;
inline constexpr Priority kPriorityLow = 1;
inline constexpr Priority kPriorityNormal = 2;
inline constexpr Priority kPriorityStrong = 3;

inline constexpr std::string_view kLifecycleInformational = "informational";
inline constexpr std::string_view kLifecycleActionable = "actionable";
inline constexpr std::string_view kLifecycleProgress = "progress";
inline constexpr std::string_view kCategoryProgress = "progress";

// What a producer hands in.
struct PushRequest {
  std::string Source;    // "system", "official", "todo", "plugin:<id>"; other texts are normalised
  std::string EventKey;  // dotted kind of event, looked up in the rule table; may be empty
  std::string Category;  // optional override: exactly "info", "alert", "warning" or "progress"
  std::string Title;     // required
  std::string Content;
  std::string Link;  // a web address or a front-end destination such as "settings.index"
  std::optional<foundation::NotificationAction> Action;
  std::string GroupKey;  // groups the steps of one long operation; part of the merge key
  int64_t Progress = 0;  // percent
  int64_t Priority = 0;  // 0: the rule's
  int64_t ScheduledAt = 0;  // ms, 0 for none
  int64_t ExpiresAt = 0;    // ms, 0 for none
};

// One row of the rule table.
struct Rule {
  std::string Category;
  int64_t Priority = kPriorityLow;
  std::string Lifecycle;
  Duration DedupeWindow{};
};

// A resolved request.
struct Event {
  std::string Source;
  std::string EventKey;
  std::string Category;
  int64_t Priority = kPriorityLow;
  std::string Lifecycle;
  std::string Title;
  std::string Content;
  std::string Link;
  std::optional<foundation::NotificationAction> Action;
  std::string GroupKey;
  int64_t Progress = 0;
  Duration DedupeWindow{};
  int64_t ScheduledAt = 0;
  int64_t ExpiresAt = 0;

  // The notification to store: occurrences 1, level from the category ("alert" -> "error",
  // "warning" -> "warning", else "info"), status "scheduled" when a schedule is set, else "sent".
  // Id, kind, read flag and times are left for the service to fill.
  foundation::Notification ToNotification() const;
};

// The rule of a trimmed event key, or the default rule (info, 1, informational, 5 s) for a key not in
// the table.
Rule RuleFor(std::string_view event_key);

// Trims; "" becomes "system"; "system", "official", "todo" and "plugin:..." stay; anything else gets
// the "plugin:" prefix.
std::string NormalizeSource(std::string_view source);

// Turns a request into an event by the rule table (see RuleFor), the category override, progress and
// the priority limits of plugin sources.
Event Resolve(const PushRequest& req);

// The level shown for a category.
std::string LevelFor(std::string_view category);

// Minutes of the day of an "H:MM" or "HH:MM" 24-hour clock text (surrounding blanks allowed), or
// nullopt when it is not one.
std::optional<int> ParseClock(std::string_view text);

// Whether `minute_of_day` (0..1439, local) lies in the quiet span. False when quiet hours are off,
// a time does not parse, or start equals end; a span whose start is after its end wraps past midnight.
// The allow-strong flag is not read here.
bool WithinQuietHours(const foundation::QuietHoursSettings& quiet, int minute_of_day);
// The same for a wall time, read in the process's local time zone.
bool WithinQuietHours(const foundation::QuietHoursSettings& quiet, WallTime now);

}  // namespace pelora::kernel
