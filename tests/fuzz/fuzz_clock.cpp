// The fuzz targets' clock: seconds since a fixed local date, turned into a calendar date on
// each reading.
#include "fuzz_clock.h"

namespace mossgate::fuzz {
namespace {

inline constexpr int64_t SECONDS_PER_DAY = 86400;
inline constexpr int64_t START_SECONDS = 12 * 3600;  // the clock starts at noon

// Days since 2008-01-01 of the start date, June 15th (2008 is a leap year: 31+29+31+30+31+14).
inline constexpr int64_t START_DAY = 166;

int64_t g_seconds = START_DAY * SECONDS_PER_DAY + START_SECONDS;  // since 2008-01-01 00:00:00
double g_fraction = 0;

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month];
}

}  // namespace

void ResetFuzzClock() {
  g_seconds = START_DAY * SECONDS_PER_DAY + START_SECONDS;
  g_fraction = 0;
  SetClockSource(FuzzClockNow);
}

void AdvanceFuzzClock(int64_t seconds, double fraction) {
  if (!(fraction >= 0 && fraction < 1)) fraction = 0;
  if (seconds > 0) {
    g_seconds += seconds;
  } else if (fraction < g_fraction) {
    // A clock never runs back, not even by the rounding of a smaller fraction of the same
    // second (12:00:00.75 reads as 12:00:01, 12:00:00.25 as 12:00:00).
    fraction = g_fraction;
  }
  g_fraction = fraction;
}

LocalTime FuzzClockNow() {
  LocalTime t;
  int64_t days = g_seconds / SECONDS_PER_DAY;
  const int64_t in_day = g_seconds % SECONDS_PER_DAY;
  t.year = 2008;
  // A fuzz run moves the clock by weeks at most, so these loops turn a handful of times.
  while (days >= (IsLeap(t.year) ? 366 : 365)) {
    days -= IsLeap(t.year) ? 366 : 365;
    ++t.year;
  }
  t.month = 1;
  while (days >= DaysInMonth(t.year, t.month)) {
    days -= DaysInMonth(t.year, t.month);
    ++t.month;
  }
  t.day = static_cast<int>(days) + 1;
  t.hour = static_cast<int>(in_day / 3600);
  t.minute = static_cast<int>(in_day / 60 % 60);
  t.second = static_cast<int>(in_day % 60);
  t.fraction = g_fraction;
  return t;
}

}  // namespace mossgate::fuzz
