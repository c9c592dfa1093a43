#pragma once

#include <cstdint>

namespace utils {

// Clock readings since 1970-01-01 UTC.
double nowSeconds();    // microsecond resolution
double nowSecondsMs();  // truncated to whole milliseconds

// Calendar date YYYYMMDD of an instant in UTC. Plain arithmetic, so async-signal-safe.
int32_t dateOfSecondsUtc(int64_t seconds);

// Calendar date YYYYMMDD of an instant in the fixed UTC+8 zone of trading days and log files.
int32_t dateOfSecondsUtc8(int64_t seconds);

// Calendar conversions in the machine's time zone. Milliseconds are divided by 1000 toward
// zero first; the sub-second part is dropped.
int32_t localDateOfMs(int64_t ms);                                    // YYYYMMDD
int32_t localDateTimeOfMs(int64_t ms, int32_t* date, int32_t* time);  // returns HHMM
int64_t localDateTimeNumberOfMs(int64_t ms);                          // YYYYMMDDHHMMSS

}  // namespace utils
