#pragma once

// The loader's local branch driven by fuzz bytes: a base-period file, the peer's trading
// sessions, the server's records and a request, through localRangeBefore, planLocalRead,
// readLocalData, the minute resampling and mergeByTime. Aborts when a result breaks what the
// loader promises.
//
// Input: byte 0 the period (an index into a table of periods), byte 1 the market (an index),
// byte 2 flags (1 open start, 2 no count limit, 4 open end), int64 start, int64 end, int32 count,
// one byte n sessions and one byte m server records, then n (open, close) int64 pairs, m int64
// server record times, and the rest as the file's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quoter/bar_time_table.h"

namespace testsupport {

void runLocalLoad(const uint8_t* data, std::size_t size);

// The resampler looks only at the first bar end at or after each record time: true when both
// tables ascend with each end once, and the table of the days near the times gives the same ones
// as the table of every day between the first time and the last, and lists no end that table
// does not.
bool nearBarEndsAgree(const std::string& market, const std::vector<int64_t>& times,
                      int64_t periodMs, const quoter::TradingSessions& sessions);

}  // namespace testsupport
