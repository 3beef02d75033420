// The system clock behind ClockNow(), and the texts and the UNIX time made from a reading.
#include "platform/clock.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "util/unix_time.h"

namespace mossgate {
namespace {

LocalTime SystemClock() {
  LocalTime out;
  struct timeval tv {};
  if (gettimeofday(&tv, nullptr) != 0) return out;
  // The local fields change only with the second or the zone, and a conversion costs about as
  // much as handling a line: the last one is kept. tzset() sets the zone's names (POSIX
  // tzname), so a new zone is seen at once; one that differs from the old only in its offset,
  // not in its names, is seen from the next second on. Per thread: a worker may read the clock
  // too.
  thread_local time_t cached_seconds = 0;
  thread_local const char* cached_zone[2] = {nullptr, nullptr};
  thread_local struct tm local {};
  thread_local bool cached = false;
  const time_t seconds = tv.tv_sec;
  if (!cached || seconds != cached_seconds || tzname[0] != cached_zone[0] ||
      tzname[1] != cached_zone[1]) {
    cached = false;
    if (localtime_r(&seconds, &local) == nullptr) return out;
    cached_seconds = seconds;
    cached_zone[0] = tzname[0];
    cached_zone[1] = tzname[1];
    cached = true;
  }
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  out.fraction = static_cast<double>(tv.tv_usec) / 1e6;
  // The offset the system applied to this very instant, so a daylight-saving change between
  // two readings never shifts a time stamp.
  out.utc_offset = local.tm_gmtoff;
  return out;
}

ClockSource g_source = nullptr;

std::string TwoDigits(int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", value);
  return buf;
}

}  // namespace

LocalTime ClockNow() { return g_source != nullptr ? g_source() : SystemClock(); }

void SetClockSource(ClockSource source) { g_source = source; }

std::string DateText(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d", t.year);
  return TwoDigits(t.month) + "-" + TwoDigits(t.day) + "-" + buf;
}

std::string TimeText(const LocalTime& t) {
  return TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
}

std::string LogStamp(const LocalTime& t) { return "[" + DateText(t) + " " + TimeText(t) + "] "; }

double SecondsSinceMidnight(const LocalTime& t) {
  return t.hour * 3600.0 + t.minute * 60.0 + t.second + t.fraction;
}

int64_t UnixTimeOf(const LocalTime& t) {
  // UnixTime adds the seconds to the date's part, so the date's part is made (a date text and
  // its parse, a loop over the years) once per local date instead of once per reading. Per
  // thread: a worker may read the clock too.
  thread_local int cached_year = 0;
  thread_local int cached_month = 0;
  thread_local int cached_day = 0;
  thread_local int64_t cached_date_part = 0;
  thread_local bool cached = false;
  if (!cached || t.year != cached_year || t.month != cached_month || t.day != cached_day) {
    cached_date_part = UnixTime(DateText(t), 0);
    cached_year = t.year;
    cached_month = t.month;
    cached_day = t.day;
    cached = true;
  }
  return cached_date_part + RoundSeconds(SecondsSinceMidnight(t)) - t.utc_offset;
}

int64_t CurrentUnixTime() { return UnixTimeOf(ClockNow()); }

}  // namespace mossgate
