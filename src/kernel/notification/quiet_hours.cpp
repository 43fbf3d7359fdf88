/*
 * Parses clock texts into minutes of the day and tests whether a minute falls in the quiet span.
 * The wall-time overload reduces its time to a local minute and passes that to the other.
 */
#include <algorithm>
#include <chrono>
#include <ctime>

#include "foundation/model/app_config.h"
#include "runtime/text.h"
#include "kernel/notification/event.h"

namespace pelora::kernel {

std::optional<int> ParseClock(std::string_view text) {
  const std::string_view s = text::TrimSpace(text);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view h = s.substr(0, colon);
  const std::string_view m = s.substr(colon + 1);
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Minutes need two digits: "7:05" gives 425, but "7:5" and "7:05:30" fail.
  if (h.empty() || h.size() > 2 || m.size() != 2 || !digits(h) || !digits(m)) return std::nullopt;
  const int hour = h.size() == 1 ? h[0] - '0' : (h[0] - '0') * 10 + (h[1] - '0');
  const int minute = (m[0] - '0') * 10 + (m[1] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

bool WithinQuietHours(const foundation::QuietHoursSettings& quiet, int minute_of_day) {
  if (!quiet.Enabled) return false;
  const auto start = ParseClock(quiet.Start);
  const auto end = ParseClock(quiet.End);
  if (!start || !end || *start == *end) return false;
  if (*start < *end) return minute_of_day >= *start && minute_of_day < *end;
  // The start is inside the span and the end outside: 22:00 to 07:00 is 1320 to 420, so 1320 and
  // 419 are quiet and 420 is not.
  return minute_of_day >= *start || minute_of_day < *end;
}

bool WithinQuietHours(const foundation::QuietHoursSettings& quiet, WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return WithinQuietHours(quiet, local.tm_hour * 60 + local.tm_min);
}

}  // namespace pelora::kernel
