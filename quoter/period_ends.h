#pragma once

// Calendar period ends of bars and the UTC+8 civil-time helpers. Week ends count in the fixed
// UTC+8 zone; month to year ends take the time's date in the machine's zone, then end that
// period's last day in UTC+8, so the two agree only on a machine set to UTC+8.

#include <cstdint>

namespace quoter {

inline constexpr int64_t kDayMs = 86400000;
// UTC+8 is this far ahead of UTC.
inline constexpr int64_t kUtc8Ms = 28800000;

// a mod b in [0, b) for b > 0, whatever the sign of a.
constexpr int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The last millisecond (UTC+8) of the period that holds t.
int64_t weekEndMs(int64_t t);  // Sunday 23:59:59.999 UTC+8
int64_t monthEndMs(int64_t t);
int64_t quarterEndMs(int64_t t);
int64_t halfYearEndMs(int64_t t);
int64_t yearEndMs(int64_t t);

// UTC+8 civil time to epoch seconds. No field is range-checked; every int32 input gives a
// defined result.
int64_t civilToEpochSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                            int32_t second);
// YYYYMMDD and HHMMSS in UTC+8 to epoch ms.
int64_t dateTimeToMs(int32_t yyyymmdd, int32_t hhmmss);

}  // namespace quoter
