// UnixTime and RoundSeconds: the seconds since 1970 of a date text and a time of day, across
// month and year ends, leap days, the last second that fits 32 signed bits and past it.
#include "util/unix_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace mossgate {
namespace {

struct TimeCase {
  const char* date;
  int64_t seconds;
  int64_t expected;
};

TEST(UnixTimeTest, KnownDates) {
  const std::vector<TimeCase> cases = {
      {"01-01-1970", 0, 0},
      {"01-01-1970", 1, 1},
      {"01-02-1970", 0, 86400},
      {"03-01-1970", 0, 5097600},
      {"01-01-1971", 0, 31536000},
      {"01-01-1972", 0, 63072000},
      {"03-01-1972", 0, 68256000},  // 1972 is a leap year: February has 29 days
      {"02-29-2008", 0, 1204243200},
      {"03-01-2008", 0, 1204329600},
      {"12-31-2008", 0, 1230681600},
      {"01-01-2009", 0, 1230768000},
      {"06-15-2008", 0, 1213488000},
      {"03-01-2009", 0, 1235865600},  // 2009 is not: February has 28
      {"12-31-2037", 86399, 2145916799},
      {"01-19-2038", 11647, 2147483647},
      // Past the last second that fits 32 signed bits the count goes on, with no wrap.
      {"01-19-2038", 11648, 2147483648},
      {"01-01-2039", 0, 2177452800},
      {"06-15-2099", 43200, 4085208000},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(UnixTime(c.date, c.seconds), c.expected) << c.date << " " << c.seconds;
  }
}

TEST(UnixTimeTest, TheLastSecondOfADayMeetsTheNextDay) {
  // Rounding can give 86400 seconds: that is the next day's midnight.
  const std::vector<std::pair<const char*, const char*>> days = {
      {"01-31-1999", "02-01-1999"}, {"02-28-2007", "03-01-2007"}, {"02-28-2008", "02-29-2008"},
      {"02-29-2008", "03-01-2008"}, {"12-31-2008", "01-01-2009"}, {"06-30-2010", "07-01-2010"},
  };
  for (const auto& [day, next] : days) {
    EXPECT_EQ(UnixTime(day, 86400), UnixTime(next, 0)) << day << " -> " << next;
  }
}

TEST(UnixTimeTest, RoundSecondsTakesHalvesToTheEvenSecond) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {0.0, 0},         {0.49, 0},        {0.5, 0},          {0.51, 1},        {1.5, 2},
      {2.5, 2},         {3.5, 4},         {43199.5, 43200},  {43200.5, 43200}, {86398.5, 86398},
      {86399.4, 86399}, {86399.5, 86400}, {86399.99, 86400},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(RoundSeconds(seconds), expected) << seconds;
  }
}

}  // namespace
}  // namespace mossgate
