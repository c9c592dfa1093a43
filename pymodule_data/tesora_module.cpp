#include "utils/crash_dump.h"
#include "utils/python_module_init.h"

namespace {

PyModuleDef tesoraModuleDef;

void defineTesora(pybind11::module_& module) {
  module.doc() = "Market-data client of the trading terminal.";
  // A crash inside the module leaves a report beside the script instead of vanishing.
  utils::installCrashDumpHandler();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_Tesora() {
  return utils::initExtensionModule("Tesora", &tesoraModuleDef, defineTesora);
}
