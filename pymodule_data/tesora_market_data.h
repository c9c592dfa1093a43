#pragma once

// get_market_data3: one market-data query, from the Python arguments to the packed result.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "pymodule_data/tesora_object.h"

namespace pymodule_data::queries {

// None for arguments the query rejects (the reason printed), a period above one day, or a data
// kind without a result. Holds the interpreter lock except while a packer releases it.
pybind11::object getMarketData3(TesoraObject& self, pybind11::object fieldList,
                                pybind11::object stockList, const std::string& period,
                                const std::string& startTime, const std::string& endTime,
                                int32_t count, const std::string& dividendType, bool fillData,
                                const std::string& dataFormat, bool readLocal, bool readServer,
                                int32_t debugLevel);

}  // namespace pymodule_data::queries
