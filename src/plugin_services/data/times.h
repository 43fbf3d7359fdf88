// The time texts of the plugin data store: RFC 3339 times as plugins send them, the store's own sync
// stamp ("v2": UTC with exactly nine fraction digits and "Z", so that text order is time order), and
// the host's local stamps.
//
// Pure (the local forms read the process's time zone); safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::plugin_services {

using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One parsed RFC 3339 time: its instant and the offset it was written with.
struct ParsedTime {
  SysNanos instant;
  int offset_seconds = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" ("t" and "z" accepted too; a fraction longer than
// nine digits is cut to nanoseconds). Error: "parsing time %q: ...".
Result<ParsedTime> ParseRFC3339(std::string_view text);

// `t` written again with up to nine fraction digits (trailing zeros dropped), in its own offset, a
// zero offset as "Z".
std::string FormatRFC3339Nano(const ParsedTime& t);

// The time rule of records: the trimmed value normalised with FormatRFC3339Nano; an empty value gives
// `fallback` unchanged; a value that does not parse gives the parse error.
Result<std::string> NormalizeTime(std::string_view value, std::string_view fallback);

// -1, 0 or 1: as instants when both texts parse, else byte order of the texts.
int CompareUpdatedAt(std::string_view a, std::string_view b);

// The "v2" sync stamp of an instant: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
std::string V2Stamp(SysNanos t);
// Now in local time with up to nine fraction digits and the local offset.
std::string LocalNanoStamp(WallTime t);

}  // namespace pelora::plugin_services
