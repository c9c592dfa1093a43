#pragma once

// Bar results of a market-data query other than the "v4" columns: one dict of plain lists per
// instrument. Built under the interpreter lock.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "client/request_data.h"
#include "quoter/klinedatadef.h"

namespace pymodule_data {

// {"time", "stime", "open", "high", "low", "close", "volume", "amount", "settelementPrice",
// "openInterest", "preClose", "suspendFlag"}: one value per bar of `records`, in order; a
// missing entry or a record of another class adds nothing.
pybind11::dict klinesToDict(const quoter::RecordList& records, int64_t periodMs);

// {instrument key: klinesToDict of its aligned bars}, a key listed twice keeping the later.
pybind11::dict packKLineDict(const se::RequestData& query);

}  // namespace pymodule_data
