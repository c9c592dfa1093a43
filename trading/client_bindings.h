#pragma once

#include <pybind11/pybind11.h>

namespace zirediru {

// Registers VelqoAsyncClient (after the record classes) and the exit hook that stops every
// live client before the interpreter finalises.
void registerClientClass(pybind11::module_& module);

}  // namespace zirediru
