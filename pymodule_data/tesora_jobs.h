#pragma once

// The supply jobs of `Tesora` and its external-response receivers: methods that number a job and
// store its progress callable, and the receivers that call it on the job-progress thread until
// its answer says the job is done.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pymodule_data/callback_argument.h"
#include "pymodule_data/tesora_object.h"

namespace pymodule_data::jobs {

namespace py = pybind11;

using StrList = std::vector<std::string>;

bool supplyHistoryData(TesoraObject& self, const std::string& code, const std::string& period,
                       const std::string& start, const std::string& end);
bool supplyHistoryData2(TesoraObject& self, const StrList& codes, const std::string& period,
                        const std::string& start, const std::string& end,
                        const CallbackArgument& callback);
bool stopSupplyHistoryData2(TesoraObject& self);
bool supplyFinanceData(TesoraObject& self, const StrList& codes, const StrList& tables,
                       const CallbackArgument& callback);
bool supplyFinanceDataWithRegion(TesoraObject& self, const StrList& codes, const StrList& tables,
                                 const std::string& start, const std::string& end,
                                 const CallbackArgument& callback);
bool registerExternalRespCallback(TesoraObject& self, int64_t id, const CallbackArgument& callback);

// Whether a receiver's result ends its entry: False and None keep it, a type with the number
// protocol's truth slot answers itself, anything else (or an error) ends it. Needs the lock.
bool finishedBy(PyObject* result);

}  // namespace pymodule_data::jobs
