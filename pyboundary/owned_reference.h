#pragma once

// A Python reference that C++ objects on any thread may hold: the script's callables in push
// receivers and callback slots.

#include <pybind11/pybind11.h>

#include <utility>

#include "pyboundary/interpreter_lock.h"

namespace pyboundary {

// One owned reference, given back under the interpreter lock on whichever thread drops the
// holder (a job-progress or I/O thread drops what it took out of a registry). Once the
// interpreter is finalising the reference is left as it is.
class OwnedReference {
 public:
  // Needs the interpreter lock.
  explicit OwnedReference(pybind11::object object) : object_(object.release().ptr()) {}
  ~OwnedReference() {
    PyObject* object = std::exchange(object_, nullptr);
    withInterpreterLock([object] { Py_XDECREF(object); });
  }
  OwnedReference(const OwnedReference&) = delete;
  OwnedReference& operator=(const OwnedReference&) = delete;

  // Needs the interpreter lock.
  pybind11::object get() const { return pybind11::reinterpret_borrow<pybind11::object>(object_); }
  // The object without a reference of its own, valid while this holder lives.
  pybind11::handle handle() const { return object_; }

 private:
  PyObject* object_;
};

}  // namespace pyboundary
