/*
 * Builds the trelvan Python extension: its init entry point passes a static module definition and
 * a function that registers the record classes, then the client class, to a shared initializer.
 */
#include "trading/client_bindings.h"
#include "trading/record_bindings.h"
#include "utils/python_module_init.h"

namespace {

// Kept at namespace scope because the created module keeps pointing at its definition after the
// init call returns.
PyModuleDef trelvanModuleDef;

void defineTrelvan(pybind11::module_& module) {
  zirediru::registerRecordClasses(module);
  zirediru::registerClientClass(module);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_trelvan() {
  return utils::initExtensionModule("trelvan", &trelvanModuleDef, defineTrelvan);
}
