#pragma once

// Bar results of a market-data query other than the "v4" columns: one dict of plain lists per
// instrument, or the "v2" form of one (instruments, times) array per field.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/request_data.h"
#include "quoter/klinedatadef.h"

namespace pymodule_data {

// {"time", "stime", "open", "high", "low", "close", "volume", "amount", "settelementPrice",
// "openInterest", "preClose", "suspendFlag"}: one value per bar of `records`, in order; a
// missing entry or a record of another class adds nothing. Needs the interpreter lock.
pybind11::dict klinesToDict(const quoter::RecordList& records, int64_t periodMs);

// {instrument key: klinesToDict of its aligned bars}, a key listed twice keeping the later.
pybind11::dict packKLineDict(const se::RequestData& query);

// {name as requested: array of shape (instruments, times)} over the query's axis: cell
// k × times + i is instrument k's bar at axis time i, a missing bar (or a list shorter than
// the axis) written as the field's fill. `names` select case-insensitively; none takes every
// field under the table's names. The cells are written on the query's pool without the
// interpreter lock before any array is made; a size that cannot be allocated raises
// MemoryError, a callable that is missing, raises or returns None raises that error.
pybind11::dict packKLineV2(se::RequestData& query, const std::vector<std::string>& names);

// [[instrument keys, axis time texts], packKLineV2(query, names)].
pybind11::list klineV2Result(se::RequestData& query, const std::vector<std::string>& names);

}  // namespace pymodule_data
