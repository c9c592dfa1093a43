#include "quoter/period_ends.h"

#include <algorithm>

#include "utils/time_utils.h"

namespace quoter {
namespace {

constexpr int64_t kLastMsOfDay = kDayMs - 1;
// Far beyond any calendar; keeps the week arithmetic clear of overflow.
constexpr int64_t kWeekLimit = int64_t{1} << 62;
// Local dates are YYYYMMDD in an int32: years up to 214747, so 2^52 ms (about 142,000 years).
constexpr int64_t kLocalDateLimit = int64_t{1} << 52;

bool isLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t monthLastDay(int32_t year, int32_t month) {
  switch (month) {
    case 2:
      return isLeapYear(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

struct LocalDate {
  int32_t year;
  int32_t month;
  int32_t day;
};

LocalDate localDateOf(int64_t t) {
  const int32_t date = utils::localDateOfMs(std::clamp(t, -kLocalDateLimit, kLocalDateLimit));
  return {date / 10000, date / 100 % 100, date % 100};
}

int64_t endOfDay(int32_t year, int32_t month, int32_t day) {
  return dateTimeToMs(year * 10000 + month * 100 + day, 0) + kLastMsOfDay;
}

}  // namespace

int64_t weekEndMs(int64_t t) {
  t = std::clamp(t, -kWeekLimit, kWeekLimit);
  const int64_t n = (t + kUtc8Ms) / kDayMs;
  const int64_t w = floorMod(n + 4, 7);  // 1 Monday ... 6 Saturday, 0 Sunday
  const int64_t weekday = w == 0 ? 7 : w;
  // n days is 08:00 UTC+8 of the day; 15:59:59.999 more ends it.
  return n * kDayMs + (7 - weekday) * kDayMs + 57599999;
}

int64_t monthEndMs(int64_t t) {
  const LocalDate d = localDateOf(t);
  return endOfDay(d.year, d.month, monthLastDay(d.year, d.month));
}

int64_t quarterEndMs(int64_t t) {
  const LocalDate d = localDateOf(t);
  if (d.month <= 3) return endOfDay(d.year, 3, 31);
  if (d.month <= 6) return endOfDay(d.year, 6, 30);
  if (d.month <= 9) return endOfDay(d.year, 9, 30);
  return endOfDay(d.year, 12, 31);
}

int64_t halfYearEndMs(int64_t t) {
  const LocalDate d = localDateOf(t);
  return d.month * 100 + d.day < 700 ? endOfDay(d.year, 6, 30) : endOfDay(d.year, 12, 31);
}

int64_t yearEndMs(int64_t t) { return endOfDay(localDateOf(t).year, 12, 31); }

int64_t civilToEpochSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                            int32_t second) {
  // Years start in March so that a leap day ends the year. Every term is an int64 of at most
  // about 2^40 before the final multiplications: no int32 input overflows.
  const int64_t m = month >= 3 ? int64_t{month} - 2 : int64_t{month} + 10;
  const int64_t y = month >= 3 ? int64_t{year} : int64_t{year} - 1;
  const int64_t days = 367 * m / 12 + y / 400 - y / 100 + y / 4 + day + 365 * y;
  // 17267984 h = 719499 days from the civil origin to 1970-01-01, plus the 8 h of UTC+8.
  const int64_t hours = days * 24 + hour - 17267984;
  return (hours * 60 + minute) * 60 + second;
}

int64_t dateTimeToMs(int32_t yyyymmdd, int32_t hhmmss) {
  return civilToEpochSeconds(yyyymmdd / 10000, yyyymmdd / 100 % 100, yyyymmdd % 100, hhmmss / 10000,
                             hhmmss / 100 % 100, hhmmss % 100) *
         1000;
}

}  // namespace quoter
