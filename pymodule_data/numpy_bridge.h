#pragma once

// The numpy bridge: the module makes arrays only through a Python callable the script
// registers, handing it the shape, the dtype, a capsule that owns the packed buffer and the
// item size. The module itself never imports numpy.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace pymodule_data {

// The slot `createNumpyArrayFunc`: null, or one strong reference to a callable. Read and
// written under the interpreter lock only. Never released: a static pybind11::object would be
// destroyed after the interpreter has gone.
extern PyObject* createNumpyArrayFunc;

// register_create_nparray: replaces the slot's callable by `func` when it is callable (true),
// otherwise empties the slot (false). Whichever registration runs last wins, also when
// dropping the old callable runs code that registers again.
bool registerCreateNparray(PyObject* func);

// Calls the registered callable as callable(shape, dtype, capsule, itemSize), each argument the
// object given, itemSize as a Python int, and returns what it returns (None included). Throws
// std::runtime_error "Please register createNumpyArrayFunc by register_create_nparray!" when
// no callable is registered, error_already_set when the callable raises, and "Could not
// allocate int object!" when the int cannot be made. Never returns with an error pending.
// Needs the interpreter lock.
pybind11::object createNumpyArray(PyObject* shape, PyObject* dtype, PyObject* capsule,
                                  uint64_t itemSize);
// The same with the dtype as text, passed as a str of exactly these bytes ("Could not allocate
// string object!" when it cannot be made, which includes bytes that are not UTF-8).
pybind11::object createNumpyArray(PyObject* shape, std::string_view dtypeText, PyObject* capsule,
                                  uint64_t itemSize);

}  // namespace pymodule_data
