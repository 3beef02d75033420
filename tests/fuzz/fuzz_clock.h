// The clock of the fuzz targets: a fixed local time that only the input moves, so a crash
// reproduces byte for byte whatever the machine's own clock says. It counts whole days from a
// fixed date and turns them back into a calendar date, so it can run for weeks without ever
// producing a day the calendar does not have.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace mossgate::fuzz {

// Puts the clock back to 06-15-2008 12:00:00.000 and installs it as the clock source.
void ResetFuzzClock();

// Moves the clock on by `seconds` (0 or more) and sets the part of the second that has passed
// (0 <= fraction < 1). The clock never goes back: with `seconds` 0 a smaller fraction is
// ignored.
void AdvanceFuzzClock(int64_t seconds, double fraction);

// The clock source ResetFuzzClock installs.
LocalTime FuzzClockNow();

}  // namespace mossgate::fuzz
