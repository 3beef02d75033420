// The clock's UNIX time: real seconds since 1970 in every zone, from a test source's reading
// and from the system clock under zones east and west of UTC, while the date and time texts
// stay local.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace mossgate {
namespace {

struct ReadingCase {
  const char* name;
  LocalTime reading;
  int64_t expected;
};

TEST(ClockTest, UnixTimeOfAReadingTakesTheZoneOffsetOff) {
  // 06-15-2008 12:00:00 UTC is 1213531200, read in three zones.
  const std::vector<ReadingCase> cases = {
      {"UTC", {2008, 6, 15, 12, 0, 0, 0.0, 0}, 1213531200},
      {"New York, daylight saving", {2008, 6, 15, 8, 0, 0, 0.0, -14400}, 1213531200},
      {"Kolkata", {2008, 6, 15, 17, 30, 0, 0.0, 19800}, 1213531200},
      {"a local date a day behind UTC", {2008, 6, 14, 20, 0, 0, 0.0, -14400}, 1213488000},
      {"a local date a day ahead of UTC", {2008, 6, 15, 5, 30, 0, 0.0, 19800}, 1213488000},
      {"half a second rounds to the even second", {2008, 6, 15, 8, 0, 0, 0.5, -14400}, 1213531200},
      {"more than half rounds up", {2008, 6, 15, 8, 0, 0, 0.6, -14400}, 1213531201},
      {"past 2038 it counts on", {2038, 1, 18, 22, 14, 8, 0.0, -18000}, 2147483648},
  };
  // Forward and backward, so every case also follows a reading of another date and of its own.
  for (const ReadingCase& c : cases) EXPECT_EQ(UnixTimeOf(c.reading), c.expected) << c.name;
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
    EXPECT_EQ(UnixTimeOf(c->reading), c->expected) << c->name << ", backward";
  }
}

LocalTime NewYorkNoon() { return LocalTime{2008, 6, 15, 8, 0, 0, 0.0, -14400}; }

TEST(ClockTest, CurrentUnixTimeUsesTheInstalledSource) {
  SetClockSource(NewYorkNoon);
  EXPECT_EQ(CurrentUnixTime(), 1213531200);
  EXPECT_EQ(DateText(ClockNow()), "06-15-2008") << "the texts stay local";
  EXPECT_EQ(TimeText(ClockNow()), "08:00:00");
  SetClockSource(nullptr);
}

// Sets TZ for the test's length and puts the old value back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_ = old;
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  std::optional<std::string> old_;
};

struct ZoneCase {
  const char* zone;              // POSIX rules, so the test does not depend on the zone database
  std::vector<int64_t> offsets;  // the offsets the zone can have
};

TEST_F(ZoneTest, TheSystemClockGivesTheRealTimeInEveryZone) {
  // Signon and topic times were off by the zone's offset: -17,999 s under New York.
  const std::vector<ZoneCase> cases = {
      {"UTC0", {0}},
      {"EST5EDT,M3.2.0,M11.1.0", {-18000, -14400}},
      {"IST-5:30", {19800}},
      {"NPT-5:45", {20700}},
  };
  for (const ZoneCase& c : cases) {
    UseZone(c.zone);
    const time_t before = time(nullptr);
    const LocalTime now = ClockNow();
    const int64_t unix_time = UnixTimeOf(now);
    const time_t after = time(nullptr);
    EXPECT_GE(unix_time, static_cast<int64_t>(before)) << c.zone;
    EXPECT_LE(unix_time, static_cast<int64_t>(after) + 1) << c.zone << " (rounding up)";
    bool known = false;
    for (const int64_t offset : c.offsets) known = known || now.utc_offset == offset;
    EXPECT_TRUE(known) << c.zone << ": offset " << now.utc_offset;

    // The texts are the local ones: the same second as localtime_r shows for that instant.
    struct tm local {};
    const time_t at = static_cast<time_t>(unix_time);
    ASSERT_NE(localtime_r(&at, &local), nullptr);
    const int64_t shown = now.hour * 3600 + now.minute * 60 + now.second;
    const int64_t expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const int64_t apart = (shown - expected + 86400) % 86400;
    EXPECT_TRUE(apart == 0 || apart == 86399) << c.zone << ": " << TimeText(now);
  }
}

}  // namespace
}  // namespace mossgate
