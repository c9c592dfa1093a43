#pragma once

// One market's trading calendar and daily sessions, as the quote service gives them. Once
// published by the client's cache an object's lists never change again, so holders read them
// without a lock; only updateTimeMs moves, under the cache's mutex.

#include <cstdint>
#include <map>
#include <vector>

// The bounds and count of an open request (kOpenStartMs, kOpenEndMs, kNoCountLimit).
#include "client/local_data.h"

namespace se {

struct MarketInfo {
  int64_t updateTimeMs = 0;          // wall clock, ms since 1970, of the last fetch or confirmation
  std::vector<int64_t> tradingDays;  // epoch ms of each trading day's start, ascending
  std::map<int64_t, int64_t> openTimes;  // session start -> end, ms within a trading day
};

// An entry younger than this is returned without asking the service.
inline constexpr int64_t kMarketInfoFreshMs = 3000;

}  // namespace se
