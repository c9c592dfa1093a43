/*
 * Entry point of the extension: passes the name "Tesora", a static module definition and the body
 * that fills the module to the shared initialiser.
 */
#include "pyboundary/python_module_init.h"
#include "pymodule_data/tesora_module_body.h"

namespace {

PyModuleDef tesoraModuleDef;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_Tesora() {
  return pyboundary::initExtensionModule("Tesora", &tesoraModuleDef,
                                         pymodule_data::defineTesoraModule);
}
