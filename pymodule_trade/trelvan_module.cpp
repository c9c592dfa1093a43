/*
 * PyInit_trelvan hands the module name, a static module definition and defineTrelvan to
 * pyboundary::initExtensionModule, and defineTrelvan registers the record classes before the
 * client class.
 */
#include "pyboundary/python_module_init.h"
#include "pymodule_trade/client_bindings.h"
#include "pymodule_trade/record_bindings.h"

namespace {

PyModuleDef trelvanModuleDef;

void defineTrelvan(pybind11::module_& module) {
  pymodule_trade::registerRecordClasses(module);
  pymodule_trade::registerClientClass(module);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_trelvan() {
  return pyboundary::initExtensionModule("trelvan", &trelvanModuleDef, defineTrelvan);
}
