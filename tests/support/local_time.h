// A wall time given by its local calendar date and time, whatever the machine's time zone (daylight
// saving looked up for that date).
#pragma once

#include <chrono>
#include <ctime>

#include "runtime/clock.h"

namespace pelora::testing {

inline WallTime LocalTime(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace pelora::testing
