// A millisecond timer on the wall clock (a change of the system clock shows in what it measures).
//
// A Timer is a plain value; reading it from several threads is safe.
#pragma once

#include <cstdint>

#include "runtime/clock.h"

namespace pelora::foundation {

struct Timer {
  int64_t Start = 0;  // ms since the Unix epoch, wall clock

  // The current wall-clock time in ms minus Start (whole milliseconds; negative after the clock was
  // set back). `clock` is the real clock unless a test hands its own.
  int64_t ElapsedMilliseconds(const Clock& clock = RealClock()) const;
};

// A Timer started now on `clock`.
Timer NewTimer(const Clock& clock = RealClock());

}  // namespace pelora::foundation
