/*
 * Measures elapsed milliseconds by subtracting clock readings: start 1000, now 1250 gives 250.
 */
#include "foundation/model/timer.h"

namespace pelora::foundation {

int64_t Timer::ElapsedMilliseconds(const Clock& clock) const { return clock.NowUnixMillis() - Start; }

Timer NewTimer(const Clock& clock) { return Timer{.Start = clock.NowUnixMillis()}; }

}  // namespace pelora::foundation
