#pragma once

// Encoders of bar (3001) and tick (3000) payloads from plain rows: the numbered column layouts
// the cache decoders read, built over the quote payload builder. Prices travel as steps of the
// price unit, so a row round-trips exactly when its prices are multiples of the unit.

#include <array>
#include <cstdint>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

struct BarRow {
  int64_t timeMs = 0;  // whole seconds travel; milliseconds are dropped
  double open = 0, high = 0, low = 0, close = 0;
  int64_t volume = 0;
  double amount = 0;
  int64_t openInterest = 0;
  double settlementPrice = 0;
  double preClose = 0;
  int32_t suspendFlag = 0;
};

struct TickRow {
  int64_t timeMs = 0;
  double lastPrice = 0;
  int64_t volume = 0;
  double amount = 0;
  int32_t openInt = 0;
  double lastSettlementPrice = 0;
  int64_t transactionNum = 0;
  double open = 0, high = 0, low = 0, settlementPrice = 0, lastClose = 0;
  std::array<double, 5> bidPrice{}, askPrice{};
  std::array<int64_t, 5> bidVol{}, askVol{};
};

// {"L": rows, "0": seconds, "2": low, "3": open/high/close from low, "4": volume, "6", "7",
// "8": amount, "9": preClose from low, "10": suspendFlag}.
bson::BSONObj barPayload(const std::vector<BarRow>& rows, double unit);
// Columns 0, 2, 3, 5-7, 10-14, the ladder volumes 15-24, the ladder steps 25, the
// milliseconds 26 and the amount 27.
bson::BSONObj tickPayload(const std::vector<TickRow>& rows, double unit);

}  // namespace testsupport
