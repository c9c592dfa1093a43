#include "utils/python_module_init.h"

namespace {

PyModuleDef trelvanModuleDef;

void defineTrelvan(pybind11::module_& module) {
  module.doc() = "Trading client of the trading terminal.";
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_trelvan() {
  return utils::initExtensionModule("trelvan", &trelvanModuleDef, defineTrelvan);
}
