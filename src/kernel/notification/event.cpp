/*
 * Turns a producer's loosely filled request into an event with a known category and a priority
 * from 1 to 3, and that event into a notification. Resolve cleans the source and key, looks the
 * key up in a fixed table, and lets the request override parts of the rule within limits.
 * ToNotification then copies the event and derives the level and status. No mutable state is
 * shared, so calls depend only on their arguments.
 */
#include "kernel/notification/event.h"

#include <algorithm>
#include <array>

#include "runtime/text.h"

namespace pelora::kernel {

namespace {

struct RuleRow {
  std::string_view key;
  std::string_view category;
  Priority priority;
  std::string_view lifecycle;
  int64_t window_seconds;
};

constexpr std::array<RuleRow, 9> kRules = {{
    {"system.index.completed", "info", 1, "informational", 5},
    {"system.index.failed", "warning", 2, "actionable", 30},
    {"system.backup.completed", "info", 2, "informational", 5},
    {"system.backup.pending_reboot", "warning", 2, "actionable", 60},
    {"system.maintenance.failed", "warning", 2, "actionable", 30},
    {"system.plugin.crash_loop", "alert", 3, "actionable", 300},
    {"system.resource.l3", "warning", 2, "informational", 600},
    {"system.db.unavailable", "alert", 3, "actionable", 300},
    {"official.security.update", "warning", 2, "actionable", 3600},
}};

bool validPriority(Priority p) { return p >= kPriorityLow && p <= kPriorityStrong; }

bool knownCategory(std::string_view c) {
  return c == "info" || c == "alert" || c == "warning" || c == "progress";
}

// Pulls an out-of-range percent to the nearer end: -5 gives 0 and 140 gives 100.
int64_t clampProgress(int64_t p) { return std::clamp<int64_t>(p, 0, 100); }

}  // namespace

Rule RuleFor(std::string_view event_key) {
  const std::string_view key = text::TrimSpace(event_key);
  for (const RuleRow& r : kRules) {
    if (r.key == key) {
      return Rule{std::string(r.category), r.priority, std::string(r.lifecycle), seconds(r.window_seconds)};
    }
  }
  return Rule{"info", kPriorityLow, std::string(kLifecycleInformational), seconds(5)};
}

std::string NormalizeSource(std::string_view source) {
  const std::string_view s = text::TrimSpace(source);
  if (s.empty()) return "system";
  if (s == "system" || s == "official" || s == "todo" || text::HasPrefix(s, "plugin:")) return std::string(s);
  // An unknown source counts as a plugin and so falls under the priority cap in Resolve: "weather"
  // becomes "plugin:weather".
  return "plugin:" + std::string(s);
}

Event Resolve(const PushRequest& req) {
  Event ev;
  ev.Source = NormalizeSource(req.Source);
  ev.EventKey = std::string(text::TrimSpace(req.EventKey));
  const Rule rule = RuleFor(ev.EventKey);

  const std::string_view category = text::TrimSpace(req.Category);
  // The match is exact, so "Alert" or an empty text falls back to the rule's category.
  ev.Category = knownCategory(category) ? std::string(category) : rule.Category;

  ev.Lifecycle = rule.Lifecycle;
  // Progress of 1 or more overrides even a valid category from the request. A step at 0 percent
  // keeps the category chosen above and the rule's lifecycle.
  if (req.Progress >= 1) {
    ev.Category = std::string(kCategoryProgress);
    ev.Lifecycle = std::string(kLifecycleProgress);
  }
  if (ev.Lifecycle == kLifecycleProgress) ev.Category = std::string(kCategoryProgress);

  Priority priority = rule.Priority;
  // A request priority outside 1 to 3, such as the default 0, leaves the rule's in force. For
  // "system.index.failed" (rule 2), a plugin asking for 3 gets 2 and one asking for 1 gets 1,
  // while "official" asking for 3 gets 3.
  if (validPriority(req.Priority)) {
    priority = req.Priority;
    // A plugin may lower its notification's weight but never raise it above the rule's.
    if (text::HasPrefix(ev.Source, "plugin:") && priority > rule.Priority) priority = rule.Priority;
  }
  ev.Priority = validPriority(priority) ? priority : kPriorityLow;

  ev.Title = std::string(text::TrimSpace(req.Title));
  ev.Content = std::string(text::TrimSpace(req.Content));
  ev.Link = std::string(text::TrimSpace(req.Link));
  ev.GroupKey = std::string(text::TrimSpace(req.GroupKey));
  ev.Action = req.Action;
  ev.Progress = clampProgress(req.Progress);
  ev.DedupeWindow = rule.DedupeWindow;
  ev.ScheduledAt = req.ScheduledAt;
  ev.ExpiresAt = req.ExpiresAt;
  return ev;
}

std::string LevelFor(std::string_view category) {
  if (category == "alert") return "error";
  if (category == "warning") return "warning";
  return "info";
}

foundation::Notification Event::ToNotification() const {
  foundation::Notification n;
  n.Source = Source;
  n.Category = Category;
  n.Priority = Priority;
  n.Lifecycle = Lifecycle;
  n.EventKey = EventKey;
  n.GroupKey = GroupKey;
  n.Title = Title;
  n.Content = Content;
  n.Link = Link;
  n.Action = Action;
  n.Progress = clampProgress(Progress);
  n.Occurrences = 1;
  n.Level = LevelFor(Category);
  n.ScheduledAt = ScheduledAt;
  n.ExpiresAt = ExpiresAt;
  // The schedule time is not compared with the clock, so a time already past still gives
  // "scheduled".
  n.Status = ScheduledAt >= 1 ? "scheduled" : "sent";
  return n;
}

}  // namespace pelora::kernel
