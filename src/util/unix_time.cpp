// UnixTime: the day-count arithmetic of the server's time stamps.
#include "util/unix_time.h"

#include <cmath>

namespace mossgate {
namespace {

// The leading decimal number of a text, blanks skipped; no digits gives 0.
int64_t LeadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // Nine digits are plenty for a date piece and keep the sum far from overflow.
  for (int digits = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9;
       ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool IsLeap(int64_t year) { return year % 4 == 0; }

// The year matters only for February; month must already lie in 1..12, because any other value
// falls to the default and counts 31 days.
int64_t MonthSeconds(int64_t month, int64_t year) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30 * 86400;
    case 2:
      return (IsLeap(year) ? 29 : 28) * 86400;
    default:
      return 31 * 86400;
  }
}

}  // namespace

int64_t UnixTime(std::string_view date, int64_t seconds) {
  const std::size_t first = date.find('-');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : date.find('-', first + 1);
  const int64_t month = LeadingNumber(date.substr(0, first));
  // For 03-01-2024 the dashes are at 2 and 5, so the day piece is 5 - 2 - 1 = 2 characters. A
  // missing piece reads as 0.
  const int64_t day = first == std::string_view::npos
                          ? 0
                          : LeadingNumber(date.substr(first + 1, second == std::string_view::npos
                                                                     ? std::string_view::npos
                                                                     : second - first - 1));
  const int64_t year =
      second == std::string_view::npos ? 0 : LeadingNumber(date.substr(second + 1));

  int64_t total = 0;
  // Whole years before the date's own: for 03-01-2024, 1970 to 2023 give 54 * 365 + 13 leap days =
  // 19723 days. January and February add 31 + 29, so midnight is 19783 * 86400 = 1709251200.
  for (int64_t y = 1970; y < year; ++y) total += (IsLeap(y) ? 366 : 365) * int64_t{86400};
  // The remainder wraps month 13 back to January, but the leap test keeps using the given year.
  for (int64_t m = 1; m < month; ++m) total += MonthSeconds((m - 1) % 12 + 1, year);
  total += (day - 1) * 86400;
  total += seconds;
  return total;
}

int64_t RoundSeconds(double seconds_since_midnight) {
  // Under the default rounding mode 0.5 gives 0 and 1.5 gives 2; 86399.5 gives 86400, which
  // UnixTime simply adds, landing on the next midnight.
  return static_cast<int64_t>(std::nearbyint(seconds_since_midnight));
}

}  // namespace mossgate
