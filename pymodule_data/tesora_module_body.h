#pragma once

#include <pybind11/pybind11.h>

namespace pymodule_data {

// Everything `import Tesora` registers: the crash report handler, the GKError translator, the
// finalisation gate, the class `Tesora` with its methods, `rpc_init` and
// `register_create_nparray`. Runs with the interpreter lock held.
void defineTesoraModule(pybind11::module_& module);

}  // namespace pymodule_data
