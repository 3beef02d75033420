// The local date and time, as the DOS clock gave them: the date text mm-dd-yyyy, the time text
// hh:mm:ss and the seconds since midnight with sub-second precision. Tests replace the clock
// source with one of their own; everything that reads the time goes through ClockNow().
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
};

using ClockSource = LocalTime (*)();

// The current local time from the installed source (the system clock unless a test set one).
LocalTime ClockNow();

// Installs a clock source; nullptr goes back to the system clock.
void SetClockSource(ClockSource source);

std::string DateText(const LocalTime& t);  // mm-dd-yyyy
std::string TimeText(const LocalTime& t);  // hh:mm:ss, 24-hour
double SecondsSinceMidnight(const LocalTime& t);

// UnixTime of the date text and the seconds since midnight rounded to the nearest second
// (halves to even), all from one reading of the clock.
int64_t CurrentUnixTime();

}  // namespace mossgate
