#include "utils/python_module_init.h"

namespace {

PyModuleDef tesoraModuleDef;

void defineTesora(pybind11::module_& module) {
  module.doc() = "Market-data client of the trading terminal.";
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_Tesora() {
  return utils::initExtensionModule("Tesora", &tesoraModuleDef, defineTesora);
}
