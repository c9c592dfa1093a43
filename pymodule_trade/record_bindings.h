#pragma once

// Python classes of the trading records. Each class owns one record; its attributes read and
// write the record's bytes in place, its repr shows every field, and its doc says which
// requests and callbacks carry it.
#include <pybind11/pybind11.h>

#include "trading/records.h"

namespace pymodule_trade {

// Registers the record classes on `module`, in the order of the record table.
void registerRecordClasses(pybind11::module_& module);

// A new Python instance owning a copy of `record`: how replies and pushes reach the callbacks.
template <typename Record>
pybind11::object newRecordObject(const Record& record) {
  return pybind11::cast(record, pybind11::return_value_policy::copy);
}

}  // namespace pymodule_trade
