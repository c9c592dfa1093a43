#include "net/rpc_init.h"
#include "utils/crash_dump.h"
#include "utils/python_module_init.h"

namespace {

PyModuleDef tesoraModuleDef;

void defineTesora(pybind11::module_& module) {
  module.doc() = "Market-data client of the trading terminal.";
  // A crash inside the module leaves a report beside the script instead of vanishing.
  utils::installCrashDumpHandler();
  // Runs with the interpreter lock held, as a start-up should: nothing else may run meanwhile.
  module.def(
      "rpc_init", [](const std::string& path) { return net::rpcInit(path); }, pybind11::arg("path"),
      "Starts the networking engine from a configuration file; 0 once started.");
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_Tesora() {
  return utils::initExtensionModule("Tesora", &tesoraModuleDef, defineTesora);
}
