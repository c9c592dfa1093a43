#pragma once

// Trading sessions as the quote service reports them, for tests of the bar-end walk.

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "quoter/bar_time_table.h"
#include "quoter/period_ends.h"

namespace testsupport {

// (open, close) pairs given as HHMMSS in UTC+8, as epoch ms of some day (only the time of day
// counts), the whole list `copies` times over.
inline quoter::TradingSessions reportedSessions(
    std::initializer_list<std::pair<int32_t, int32_t>> hhmmss, int copies = 1) {
  quoter::TradingSessions sessions;
  for (int i = 0; i < copies; ++i) {
    for (const auto& [open, close] : hhmmss) {
      sessions.emplace_back(quoter::dateTimeToMs(20230601, open),
                            quoter::dateTimeToMs(20230601, close));
    }
  }
  return sessions;
}

}  // namespace testsupport
