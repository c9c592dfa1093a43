#pragma once

// The bodies of the `Tesora` methods that make one blocking request to the quote service and
// turn its reply into Python values, and of the two that read what connect learnt or a local
// file. Each keeps the interpreter lock while it waits: the reply is read by engine threads,
// which never take it. Failures of the call raise RuntimeError with the error document's JSON.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pymodule_data/tesora_object.h"

namespace pymodule_data::queries {

namespace py = pybind11;
using Str = std::string;
using StrList = std::vector<std::string>;

StrList getIndustry(TesoraObject& self, const Str& name);
StrList getStockListInSector(TesoraObject& self, const Str& sector, int32_t realtime);
std::map<Str, double> getWeightInIndex(TesoraObject& self, const Str& index);
py::object getFinancialData(TesoraObject& self, const StrList& codes, const StrList& tables,
                            const Str& startDate, const Str& endDate, const Str& reportType);
py::object getDividFactors(TesoraObject& self, const Str& code, const Str& start, const Str& end);
Str getMainContract(TesoraObject& self, const Str& code);
Str getFullTick(TesoraObject& self, const StrList& codes);
StrList getSectorList(TesoraObject& self);
void addSector(TesoraObject& self, const Str& name, const StrList& codes, int32_t opType);
std::vector<int64_t> getTradingDatesByMarket(TesoraObject& self, const Str& market,
                                             const Str& start, const Str& end, int32_t count);
py::bytes getInstrumentDetail(TesoraObject& self, const Str& code);
void downIndexWeight(TesoraObject& self);
void downHistoryContracts(TesoraObject& self);
void downAllSectorData(TesoraObject& self);
py::object getEtfInfo(TesoraObject& self, const Str& code);
void downCbData(TesoraObject& self);
py::object getCbInfo(TesoraObject& self, const Str& code);
py::bytes getBsonData(TesoraObject& self, const Str& code, const Str& period);
std::map<Str, bool> getStockType(TesoraObject& self, const Str& code);
Str getAppDir(TesoraObject& self);
Str getServerTag(TesoraObject& self);
std::vector<int32_t> getHolidays(TesoraObject& self);
bool isStockType(TesoraObject& self, const Str& code, int32_t tag);
py::object getIpoInfo(TesoraObject& self, const Str& start, const Str& end);
py::bytes customDataControl(TesoraObject& self, const Str& cmd, const Str& data);

}  // namespace pymodule_data::queries
