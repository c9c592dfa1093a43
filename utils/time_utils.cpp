#include "utils/time_utils.h"

#include <chrono>
#include <ctime>

namespace utils {
namespace {

constexpr int64_t kUtc8OffsetSeconds = 8 * 3600;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days):
// exact for every int64 input, with no time-zone database involved.
int32_t dateNumberOfDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return static_cast<int32_t>(year * 10000 + month * 100 + day);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Broken-down local time; a zeroed struct when the platform rejects the instant.
std::tm localTm(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) tm = std::tm{};
  return tm;
}

// Computed in 64 bits: a far-future year would overflow int. Years past 214747 do not fit the
// YYYYMMDD form and wrap (defined since C++20) rather than being undefined.
int32_t dateOf(const std::tm& tm) {
  return static_cast<int32_t>((int64_t{tm.tm_year} + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                              tm.tm_mday);
}

int32_t timeOf(const std::tm& tm) { return tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec; }

}  // namespace

double nowSeconds() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

double nowSecondsMs() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ms.count()) / 1000.0;
}

int32_t dateOfSecondsUtc(int64_t seconds) { return dateNumberOfDays(floorDiv(seconds, 86400)); }

int32_t dateOfSecondsUtc8(int64_t seconds) {
  // Saturating add: the sum cannot overflow for any instant a calendar can show.
  return dateOfSecondsUtc(seconds > INT64_MAX - kUtc8OffsetSeconds ? INT64_MAX
                                                                   : seconds + kUtc8OffsetSeconds);
}

int32_t localDateOfMs(int64_t ms) { return dateOf(localTm(ms)); }

int32_t localDateTimeOfMs(int64_t ms, int32_t* date, int32_t* time) {
  const std::tm tm = localTm(ms);
  if (date != nullptr) *date = dateOf(tm);
  if (time != nullptr) *time = timeOf(tm);
  return tm.tm_hour * 100 + tm.tm_min;
}

int64_t localDateTimeNumberOfMs(int64_t ms) {
  const std::tm tm = localTm(ms);
  return static_cast<int64_t>(dateOf(tm)) * 1000000 + timeOf(tm);
}

}  // namespace utils
