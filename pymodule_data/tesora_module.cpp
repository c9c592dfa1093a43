#include "pymodule_data/tesora_module_body.h"
#include "utils/python_module_init.h"

namespace {

PyModuleDef tesoraModuleDef;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_Tesora() {
  return utils::initExtensionModule("Tesora", &tesoraModuleDef, pymodule_data::defineTesoraModule);
}
