#pragma once

// Ex-rights adjustment of one instrument's bars, so that a series runs without the jumps that
// dividends, bonus and gift shares and rights issues cause. "front" modes keep the latest prices
// and rescale earlier bars; "back" modes keep the earliest and rescale later bars. Only open,
// high, low, close and preClose change. Both inputs are in ascending time order, and an event at
// a bar's time is already effective for that bar.

#include <cstdint>
#include <memory>
#include <vector>

#include "quoter/klinedatadef.h"

namespace se {

using KLineList = std::vector<std::shared_ptr<quoter::KLineData>>;
using DividList = std::vector<std::shared_ptr<quoter::DividData>>;

// adjustType 1 front, 2 back, 3 front_ratio, 4 back_ratio. bars is replaced by its bars
// adjusted (records of other classes are not carried over); without bars, events or a known
// type it is left as it is.
void adjustKLines(quoter::RecordList& bars, const DividList& divids, int32_t adjustType);

// Each appends every input bar to out, in input order, adjusted in place. Events whose
// divisor or ratio is not a finite positive number are skipped: a missing ratio reads as 0.
void frontAdjustKLines(const KLineList& bars, const DividList& divids, quoter::RecordList& out);
void backAdjustKLines(const KLineList& bars, const DividList& divids, quoter::RecordList& out);
void frontRatioAdjustKLines(const KLineList& bars, const DividList& divids,
                            quoter::RecordList& out);
void backRatioAdjustKLines(const KLineList& bars, const DividList& divids, quoter::RecordList& out);

}  // namespace se
