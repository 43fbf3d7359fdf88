// Resolving requests by the event-key rules, the conversion to stored notifications, and merging
// repeats in the limiter.
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "foundation/model/app_config.h"
#include "kernel/notification/event.h"
#include "kernel/notification/limiter.h"

namespace pelora::kernel {
namespace {

TEST(NotificationRules, TableRowsAndDefault) {
  struct Case {
    std::string key;
    std::string category;
    Priority priority;
    std::string lifecycle;
    int64_t window_s;
  };
  // An unknown key is not an error: it resolves to the same values as the system.index.completed
  // row.
  const Case cases[] = {
      {"system.index.completed", "info", 1, "informational", 5},
      {"system.index.failed", "warning", 2, "actionable", 30},
      {"system.backup.completed", "info", 2, "informational", 5},
      {"system.backup.pending_reboot", "warning", 2, "actionable", 60},
      {"system.maintenance.failed", "warning", 2, "actionable", 30},
      {"system.plugin.crash_loop", "alert", 3, "actionable", 300},
      {"system.resource.l3", "warning", 2, "informational", 600},
      {"system.db.unavailable", "alert", 3, "actionable", 300},
      {"official.security.update", "warning", 2, "actionable", 3600},
      {"  system.index.failed  ", "warning", 2, "actionable", 30},  // looked up trimmed
      {"no.such.key", "info", 1, "informational", 5},
      {"", "info", 1, "informational", 5},
  };
  for (const Case& c : cases) {
    PushRequest req{.Source = "system", .EventKey = c.key, .Title = "t"};
    const Event ev = Resolve(req);
    EXPECT_EQ(ev.Category, c.category) << c.key;
    EXPECT_EQ(ev.Priority, c.priority) << c.key;
    EXPECT_EQ(ev.Lifecycle, c.lifecycle) << c.key;
    EXPECT_EQ(ev.DedupeWindow, seconds(c.window_s)) << c.key;
  }
}

TEST(NotificationRules, CrashLoopResolvesToStrongAlert) {
  // A plugin source still gets priority 3 here because the request asks for none; the plugin limit
  // applies to a requested priority, not to the rule's own. The error level follows from the alert
  // category.
  const Event ev = Resolve({.Source = "plugin:vector", .EventKey = "system.plugin.crash_loop", .Title = "x"});
  EXPECT_EQ(ev.Category, "alert");
  EXPECT_EQ(ev.Priority, 3);
  EXPECT_EQ(ev.Lifecycle, "actionable");
  EXPECT_EQ(ev.DedupeWindow, seconds(300));
  EXPECT_EQ(ev.ToNotification().Level, "error");
}

TEST(NotificationRules, PriorityLimits) {
  struct Case {
    std::string source;
    std::string key;
    Priority asked;
    Priority want;
  };
  // A request outside 1..3 falls back to the rule's priority. Within that range a plugin gets the
  // smaller of its request and the rule's value, while system gets what it asked for: asking 3
  // against a rule of 1 yields 1 for the plugin and 3 for system.
  const Case cases[] = {
      {"plugin:x", "system.index.completed", 3, 1},  // a plugin cannot raise its weight
      {"system", "system.index.completed", 3, 3},
      {"plugin:x", "system.index.failed", 1, 1},  // but may lower it
      {"plugin:x", "system.index.failed", 0, 2},  // 0: the rule's
      {"system", "system.index.failed", 7, 2},    // outside 1..3: the rule's
      {"system", "system.index.failed", -1, 2},
      {"backup", "system.plugin.crash_loop", 2, 2},  // normalised to a plugin source
  };
  for (const Case& c : cases) {
    const Event ev = Resolve({.Source = c.source, .EventKey = c.key, .Title = "t", .Priority = c.asked});
    EXPECT_EQ(ev.Priority, c.want) << c.source << " " << c.key << " " << c.asked;
  }
}

TEST(NotificationRules, CategoryOverrideIsExact) {
  // Blanks around the category are trimmed but case is not folded, so "Alert" is unknown and the
  // rule's category stays.
  EXPECT_EQ(Resolve({.EventKey = "system.index.completed", .Category = "Alert"}).Category, "info");
  EXPECT_EQ(Resolve({.EventKey = "system.index.completed", .Category = " alert "}).Category, "alert");
  EXPECT_EQ(Resolve({.EventKey = "system.index.failed", .Category = "info"}).Category, "info");
  // Overriding the category alone leaves the rule's lifecycle; it takes a positive Progress to
  // switch that as well.
  EXPECT_EQ(Resolve({.EventKey = "system.index.failed", .Category = "progress"}).Lifecycle, "actionable");
}

TEST(NotificationRules, ProgressClampsAndSwitchesLifecycle) {
  // 150 is clamped to 100, and a positive progress replaces both the category and the lifecycle of
  // the rule, so even a failure key is stored at level info.
  Event ev = Resolve({.EventKey = "system.index.failed", .Progress = 150});
  EXPECT_EQ(ev.Progress, 100);
  EXPECT_EQ(ev.Category, "progress");
  EXPECT_EQ(ev.Lifecycle, "progress");
  EXPECT_EQ(ev.ToNotification().Level, "info");

  // A negative value is clamped to 0, which counts as no progress, so the rule's warning and
  // actionable remain.
  ev = Resolve({.EventKey = "system.index.failed", .Progress = -5});
  EXPECT_EQ(ev.Progress, 0);
  EXPECT_EQ(ev.Category, "warning");
  EXPECT_EQ(ev.Lifecycle, "actionable");
}

TEST(NotificationRules, Sources) {
  // Matching is case-sensitive after trimming. A name that is neither built in nor already
  // prefixed becomes a plugin source, so "System" does not pass for system.
  const std::pair<std::string, std::string> cases[] = {
      {"", "system"},           {"   ", "system"},     {" todo ", "todo"},
      {"official", "official"}, {"plugin:y", "plugin:y"}, {"backup", "plugin:backup"},
      {"System", "plugin:System"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeSource(in), want) << "[" << in << "]";
}

TEST(NotificationRules, TrimsTextsAndKeepsAction) {
  foundation::NotificationAction act{.Type = "open", .Target = " x ", .Label = ""};
  // Designated initialisers must follow the order in which PushRequest declares its fields.
  const Event ev = Resolve({.Source = " system ", .EventKey = " system.index.completed ", .Title = "  标题 ",
                            .Content = "\t内容\n", .Link = " settings.index ", .Action = act,
                            .GroupKey = " g1 ", .ScheduledAt = 5, .ExpiresAt = 9});
  EXPECT_EQ(ev.Source, "system");
  EXPECT_EQ(ev.EventKey, "system.index.completed");
  EXPECT_EQ(ev.Title, "标题");
  EXPECT_EQ(ev.Content, "内容");
  EXPECT_EQ(ev.Link, "settings.index");
  EXPECT_EQ(ev.GroupKey, "g1");
  // ASSERT leaves the test on failure, which matters because dereferencing an empty optional is
  // undefined behaviour.
  ASSERT_TRUE(ev.Action.has_value());
  EXPECT_EQ(*ev.Action, act);  // unchanged, blanks and all
  EXPECT_EQ(ev.ScheduledAt, 5);
  EXPECT_EQ(ev.ExpiresAt, 9);
}

TEST(NotificationRules, ToNotificationStatusAndLevel) {
  // Any nonzero time such as 1 yields "scheduled"; the conversion takes no clock and does not ask
  // whether that moment has passed.
  Event ev = Resolve({.Source = "system", .EventKey = "system.index.failed", .Title = "t", .ScheduledAt = 1});
  foundation::Notification n = ev.ToNotification();
  EXPECT_EQ(n.Status, "scheduled");
  EXPECT_EQ(n.Level, "warning");
  EXPECT_EQ(n.Occurrences, 1);
  // The conversion assigns neither an ID nor a creation time.
  EXPECT_TRUE(n.ID.empty());
  EXPECT_EQ(n.CreatedAt, 0);
  EXPECT_FALSE(n.Read);
  ev.ScheduledAt = 0;
  EXPECT_EQ(ev.ToNotification().Status, "sent");
  // The level is worked out from the category at each conversion, so editing the event changes the
  // next result.
  ev.Category = "info";
  EXPECT_EQ(ev.ToNotification().Level, "info");
}

TEST(NotificationQuietHours, ClockTexts) {
  // Results are minutes since midnight: 22:00 is 22*60 = 1320. The hour may have one digit but the
  // minutes need two, and a sign is refused. Failure is nullopt because 0 is a valid time,
  // midnight.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"22:00", 1320}, {"8:05", 485}, {" 08:00 ", 480}, {"0:00", 0}, {"23:59", 1439},
      {"24:00", std::nullopt}, {"25:00", std::nullopt}, {"12:60", std::nullopt}, {"12:5", std::nullopt},
      {"123:00", std::nullopt}, {"", std::nullopt}, {"ab:cd", std::nullopt}, {"12-30", std::nullopt},
      {"+1:30", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseClock(text), want) << "[" << text << "]";
}

TEST(NotificationQuietHours, Spans) {
  auto quiet = [](const char* start, const char* end, bool enabled = true) {
    return foundation::QuietHoursSettings{.Enabled = enabled, .Start = start, .End = end, .AllowStrong = true};
  };
  auto m = [](int h, int mm) { return h * 60 + mm; };
  struct Case {
    foundation::QuietHoursSettings q;
    int minute;
    bool want;
  };
  // The start minute is quiet and the end minute is not. A start later than the end wraps past
  // midnight, so 22:00-08:00 covers 23:30 and 7:59. Equal times mean an empty span, not a whole
  // day, and an unreadable time turns the span off, even at 3:00, which lies before the end.
  const Case cases[] = {
      {quiet("22:00", "08:00"), m(23, 30), true},  {quiet("22:00", "08:00"), m(7, 59), true},
      {quiet("22:00", "08:00"), m(8, 0), false},   {quiet("22:00", "08:00"), m(21, 59), false},
      {quiet("22:00", "08:00"), m(22, 0), true},   {quiet("09:00", "17:00"), m(9, 0), true},
      {quiet("09:00", "17:00"), m(17, 0), false},  {quiet("09:00", "17:00"), m(8, 59), false},
      {quiet("10:00", "10:00"), m(10, 0), false},  {quiet("25:00", "08:00"), m(3, 0), false},
      {quiet("22:00", "08:00", false), m(23, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithinQuietHours(c.q, c.minute), c.want) << c.q.Start << "-" << c.q.End << " at " << c.minute;
  }
}

TEST(NotificationQuietHours, WallTimeReadsLocalClock) {
  // The time is read once and reused, so the minute changing during the test cannot affect it.
  const WallTime now = RealClock().Now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  const std::string start = fmt::format("{}:{:02}", minute / 60, minute % 60);
  // The modulo turns 23:59 into an end of 0:00, giving a one-minute span that wraps midnight.
  const int after = (minute + 1) % 1440;
  const std::string end = fmt::format("{}:{:02}", after / 60, after % 60);
  foundation::QuietHoursSettings q{.Enabled = true, .Start = start, .End = end};
  EXPECT_TRUE(WithinQuietHours(q, now));
  // One minute later is exactly the end, which is excluded.
  EXPECT_FALSE(WithinQuietHours(q, now + minutes(1)));
}

// Counts seconds from a fixed moment, so the limiter tests do not depend on the current time.
WallTime At(int64_t s) { return WallTime{} + seconds(1'700'000'000 + s); }

TEST(NotificationLimiter, WindowSlidesFromTheLatestOccurrence) {
  Limiter lim;
  const std::string key = "system|system.index.completed|";
  EXPECT_FALSE(lim.Merge(key, At(0), seconds(5)).merged);  // nothing remembered yet
  // Remember starts the count at 1; the merges at 4 and 8 raise it to 3 and each moves the
  // window's start forward.
  lim.Remember(key, "id-1", At(0));
  auto m = lim.Merge(key, At(4), seconds(5));
  EXPECT_TRUE(m.merged);
  EXPECT_EQ(m.id, "id-1");
  m = lim.Merge(key, At(8), seconds(5));  // 8 s after the first, 4 s after the last
  EXPECT_TRUE(m.merged);
  EXPECT_EQ(lim.CountOf(key), 3);
  // A refused merge leaves the entry in place, so 13, which is 5 s after the merge at 8, is still
  // accepted below.
  EXPECT_FALSE(lim.Merge(key, At(14), seconds(5)).merged);  // 6 s after the last
  EXPECT_TRUE(lim.Merge(key, At(13), seconds(5)).merged);   // exactly at the window's edge
}

TEST(NotificationLimiter, EmptyKeyIdOrWindowNeverMerge) {
  Limiter lim;
  lim.Remember("", "id", At(0));
  lim.Remember("k", "", At(0));
  // Neither call stored an entry. If a blank key were kept, unrelated events without one could
  // merge with each other.
  EXPECT_EQ(lim.Sizes().first, 0u);
  lim.Remember("k", "id", At(0));
  EXPECT_FALSE(lim.Merge("", At(1), seconds(5)).merged);
  EXPECT_FALSE(lim.Merge("k", At(1), seconds(0)).merged);
  EXPECT_FALSE(lim.Merge("k", At(1), seconds(-1)).merged);
  lim.Remember("k", "id2", At(2));  // replaces
  EXPECT_EQ(lim.Merge("k", At(3), seconds(5)).id, "id2");
}

TEST(NotificationLimiter, CleanupDropsIdleEntriesOnlyPastTheThreshold) {
  Limiter lim;
  for (int i = 0; i < 1024; ++i) lim.Remember("old" + std::to_string(i), "id", At(0));
  // Merging an unknown key adds no entry, so the size stays at 1024 and an hour of idleness alone
  // removes nothing.
  lim.Merge("x", At(3600), seconds(5));
  EXPECT_EQ(lim.Sizes().first, 1024u);  // at the threshold: kept
  lim.Remember("fresh", "id", At(3600));
  lim.Merge("x", At(3601), seconds(5));  // 1025 entries: the idle ones go
  // The entry for "fresh", idle for just 1 s, is the one that survives.
  EXPECT_EQ(lim.Sizes().first, 1u);
  EXPECT_TRUE(lim.Merge("fresh", At(3602), seconds(5)).merged);
}

TEST(NotificationLimiter, TokenBucket) {
  Limiter lim;
  // A new key starts with a full bucket of 10, and every allowed call takes one token.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.Allow("k", At(0))) << i;  // 9 left after the first, then 8..0
  EXPECT_FALSE(lim.Allow("k", At(0)));
  const WallTime half = At(0) + milliseconds(500);  // +1 token
  EXPECT_TRUE(lim.Allow("k", half));
  EXPECT_FALSE(lim.Allow("k", half));
  // The 99.5 s since the last call would bring about 199 tokens at one per 500 ms; the cap leaves
  // 10. This call takes one and the loop the other nine.
  EXPECT_TRUE(lim.Allow("k", At(100)));  // refilled, capped at 10
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(lim.Allow("k", At(100)));
  EXPECT_FALSE(lim.Allow("k", At(100)));
}

}  // namespace
}  // namespace pelora::kernel
