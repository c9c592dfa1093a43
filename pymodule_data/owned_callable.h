#pragma once

// What the push receivers share: the script's callable held by one owned reference, and the
// report of an error that ends one push.

#include <pybind11/pybind11.h>

#include <utility>

#include "pymodule_data/interpreter_lock.h"

namespace pymodule_data {

// One owned reference, given back under the interpreter lock on whichever thread drops the
// holder (the job-progress thread drops what it took out of a registry). Once the interpreter
// is finalising the reference is left as it is.
class OwnedCallable {
 public:
  // Needs the interpreter lock.
  explicit OwnedCallable(pybind11::object callable) : callable_(callable.release().ptr()) {}
  ~OwnedCallable() {
    PyObject* callable = std::exchange(callable_, nullptr);
    withInterpreterLock([callable] { Py_XDECREF(callable); });
  }
  OwnedCallable(const OwnedCallable&) = delete;
  OwnedCallable& operator=(const OwnedCallable&) = delete;

  // Needs the interpreter lock.
  pybind11::object get() const { return pybind11::reinterpret_borrow<pybind11::object>(callable_); }

 private:
  PyObject* callable_;
};

// Runs body under the interpreter lock; an error it raises, Python's or ours, is logged at WARN
// under where with its type and text and leaves the error indicator clear. False when body
// failed or the interpreter is finalising.
template <typename Body>
bool deliverToPython(const char* where, Body&& body);

void logPushError(const char* where, const char* type, const char* text);

template <typename Body>
bool deliverToPython(const char* where, Body&& body) {
  bool ok = false;
  withInterpreterLockKeepingState([&] {
    try {
      body();
      ok = true;
    } catch (pybind11::error_already_set& e) {
      logPushError(where, pybind11::str(e.type().attr("__name__")).cast<std::string>().c_str(),
                   e.what());
    } catch (const std::exception& e) {
      logPushError(where, "error", e.what());
    }
  });
  return ok;
}

}  // namespace pymodule_data
