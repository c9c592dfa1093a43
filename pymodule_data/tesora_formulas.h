#pragma once

// The formula and view methods of `Tesora`: pass-through requests whose parameter documents
// and reply documents are BSON bytes the script makes and reads itself.

#include <pybind11/pybind11.h>

#include <string>

#include "pymodule_data/callback_argument.h"
#include "pymodule_data/tesora_object.h"

namespace pymodule_data::formulas {

namespace py = pybind11;

py::bytes bindViewFormula(TesoraObject& self, const std::string& viewID,
                          const std::string& formulaID);
py::bytes callFormula(TesoraObject& self, const std::string& formulaID, const std::string& type,
                      const std::string& datas);
py::bytes commonControl(TesoraObject& self, const std::string& cmd, const std::string& data);
// Also bound as `subscribeFormulaSync`.
py::bytes createView(TesoraObject& self, const std::string& viewID, const std::string& param);
py::bytes destoryView(TesoraObject& self, const std::string& viewID);
// Sends without waiting; every reply chunk's result reaches callback as bytes, in chunk order,
// on the job-progress thread (a failure as the empty document). Without a session the single
// call happens before this returns.
void subscribeFormula(TesoraObject& self, const std::string& formulaID, const std::string& datas,
                      const CallbackArgument& callback);

}  // namespace pymodule_data::formulas
