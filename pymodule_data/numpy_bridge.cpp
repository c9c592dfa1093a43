#include "pymodule_data/numpy_bridge.h"

#include <stdexcept>
#include <utility>

namespace pymodule_data {

PyObject* createNumpyArrayFunc = nullptr;

bool registerCreateNparray(PyObject* func) {
  const bool callable = PyCallable_Check(func) != 0;
  if (callable) Py_INCREF(func);
  // The slot never names an object that is being dropped: dropping the old callable may run a
  // destructor that registers again, and that registration then simply comes last.
  PyObject* old = std::exchange(createNumpyArrayFunc, callable ? func : nullptr);
  Py_XDECREF(old);
  return callable;
}

namespace {

pybind11::object callCreateFunc(PyObject* shape, PyObject* dtype, PyObject* capsule,
                                uint64_t itemSize) {
  auto size = pybind11::reinterpret_steal<pybind11::object>(PyLong_FromUnsignedLongLong(itemSize));
  if (!size) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate int object!");
  }
  if (createNumpyArrayFunc == nullptr || PyCallable_Check(createNumpyArrayFunc) == 0) {
    throw std::runtime_error("Please register createNumpyArrayFunc by register_create_nparray!");
  }
  // Held for the call: the callable may register another one while it runs.
  auto func = pybind11::reinterpret_borrow<pybind11::object>(createNumpyArrayFunc);
  PyObject* result =
      PyObject_CallFunctionObjArgs(func.ptr(), shape, dtype, capsule, size.ptr(), nullptr);
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace

pybind11::object createNumpyArray(PyObject* shape, PyObject* dtype, PyObject* capsule,
                                  uint64_t itemSize) {
  return callCreateFunc(shape, dtype, capsule, itemSize);
}

pybind11::object createNumpyArray(PyObject* shape, std::string_view dtypeText, PyObject* capsule,
                                  uint64_t itemSize) {
  auto text = pybind11::reinterpret_steal<pybind11::object>(
      PyUnicode_FromStringAndSize(dtypeText.data(), static_cast<Py_ssize_t>(dtypeText.size())));
  if (!text) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate string object!");
  }
  return callCreateFunc(shape, text.ptr(), capsule, itemSize);
}

}  // namespace pymodule_data
