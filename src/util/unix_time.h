// Seconds since 1970-01-01 00:00:00 of a calendar date and time of day: the day-count
// arithmetic behind every sign-on, activity, topic and uptime figure the server reports. It
// knows nothing of zones: the clock (platform/clock.h) gives it the local date and takes the
// zone's offset off the result, so the stamps are real UNIX times.
#pragma once

#include <cstdint>
#include <string_view>

namespace mossgate {

// `date` is the date text mm-dd-yyyy; `seconds` the seconds since midnight, already rounded
// (0..86400). Each of month, day and year is the leading decimal number of its piece (blanks
// skipped; no digits reads as 0). Computed in 64 bits: a date past 01-19-2038 03:14:07 goes on
// counting instead of wrapping. Years are leap when divisible by 4, as they are from 1901 to
// 2099; a month outside 1..12 counts the months it has (month 13 adds a whole year's months).
int64_t UnixTime(std::string_view date, int64_t seconds);

// Seconds since midnight to the nearest whole second, halves to the even second.
int64_t RoundSeconds(double seconds_since_midnight);

}  // namespace mossgate
