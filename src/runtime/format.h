// The text forms that messages, logs and records print for durations, quoted strings and
// timestamps. They are fixed byte for byte, because peers and people read them in
// that shape ("took 1m2.5s", "open \"a\\tb\"", "2024-01-02T03:04:05+08:00").
//
// Every function is pure (apart from reading the process's local time zone) and safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pelora::format {

// A duration in hours, minutes and seconds with the largest unit first: "0s", "1ns", "1.5µs", "350ms", "2m0s",
// "1m2.5s", "1h0m0s", "-3s".
std::string FormatDuration(Duration d);

// `s` in double quotes with these escapes: \a \b \f \n \r \t \v \\ \",
// other control characters as \xNN, non-printable characters as \uNNNN or \UNNNNNNNN, and each
// invalid UTF-8 byte as \xNN. Printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

// `t` in local time as RFC 3339 to the second: "2024-01-02T03:04:05+08:00", with "Z" when the local
// offset is zero.
std::string FormatRFC3339Local(WallTime t);

// `t` in local time as RFC 3339 with fractional seconds to the nanosecond (trailing zeros dropped):
// "2024-01-02T03:04:05.5+08:00", "2024-01-02T03:04:05+08:00".
std::string FormatRFC3339NanoLocal(WallTime t);

// `t` in UTC as RFC 3339 with fractional seconds to the nanosecond (trailing zeros
// dropped): "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05Z".
std::string FormatRFC3339NanoUTC(WallTime t);

// `t` in local time through strftime's `format` (for example "%Y-%m-%d %H:%M:%S").
std::string FormatLocal(WallTime t, const char* format);

// The local calendar date of `t`: "YYYY-MM-DD".
std::string LocalDate(WallTime t);

}  // namespace pelora::format
