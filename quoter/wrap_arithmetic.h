#pragma once

#include <cstdint>

namespace quoter::columns {

// Wrapping int64 arithmetic: payload values are arbitrary, overflow must not be UB.
inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Column time in seconds to milliseconds.
inline int64_t secondsToMs(int64_t v) { return wrapMul(v, 1000); }
// A column value in price units.
inline double price(int64_t v, double unit) { return static_cast<double>(v) * unit; }

}  // namespace quoter::columns
