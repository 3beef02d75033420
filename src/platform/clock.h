// The local date and time, as the DOS clock gave them: the date text mm-dd-yyyy, the time text
// hh:mm:ss and the seconds since midnight with sub-second precision, together with the zone's
// offset from UTC at that instant, so that the time stamps clients see are real UNIX times in
// every zone while the console keeps showing local time. Tests replace the clock source with
// one of their own; everything that reads the time goes through ClockNow().
#pragma once

#include <cstdint>
#include <string>

namespace mossgate {

struct LocalTime {
  int year = 1970;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..60
  double fraction = 0;  // 0 <= fraction < 1, the part of the second that has passed
  // Seconds east of UTC of the local time above (New York in winter -18000). A source that
  // leaves it 0 runs on UTC.
  int64_t utc_offset = 0;
};

using ClockSource = LocalTime (*)();

// The current local time from the installed source (the system clock unless a test set one).
LocalTime ClockNow();

// Installs a clock source; nullptr goes back to the system clock.
void SetClockSource(ClockSource source);

std::string DateText(const LocalTime& t);  // mm-dd-yyyy
std::string TimeText(const LocalTime& t);  // hh:mm:ss, 24-hour
double SecondsSinceMidnight(const LocalTime& t);

// The stamp that opens every console log line: "[mm-dd-yyyy hh:mm:ss] ".
std::string LogStamp(const LocalTime& t);

// The UNIX time of a reading: UnixTime of its date text and its seconds since midnight rounded
// to the nearest second (halves to even), less its offset from UTC. For the system clock that
// is the system's real time, whatever the zone; like UnixTime it counts on past 2038.
int64_t UnixTimeOf(const LocalTime& t);

// UnixTimeOf one reading of the clock.
int64_t CurrentUnixTime();

}  // namespace mossgate
