#pragma once

#include <pybind11/pybind11.h>

namespace pymodule_trade {

// Registers VelqoAsyncClient (after the record classes) and the exit hook that stops every
// live client before the interpreter finalises.
void registerClientClass(pybind11::module_& module);

}  // namespace pymodule_trade
