#pragma once

// How threads of the module call into Python: the one way to take the interpreter lock on a
// thread that may or may not hold it, and the gate that stops such calls once the interpreter
// is finalising.
//
// A thread that asks for the lock while the interpreter finalises is ended by a forced unwind
// (abi::__forced_unwind) from inside PyGILState_Ensure. A `catch (...)` that swallows it makes
// the runtime abort the process instead, so handlers on these threads rethrow it. The atexit
// hook closes the gate before finalisation starts, so threads normally never get that far.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <utility>

namespace pymodule_data {

// True once the atexit hook ran, or when no interpreter is running at all.
bool interpreterFinalising();
// Set by the atexit hook; tests set and clear it themselves.
void markInterpreterFinalising(bool finalising);
// Registers the atexit hook that closes the gate and then runs atExit, if given, under the
// interpreter lock. Called by the module body.
void installFinalisationGate(void (*atExit)() = nullptr);

// Runs f with the interpreter lock held, taken through PyGILState_Ensure (so it works on any
// thread, with the lock already held or not) and given back on every way out, exceptions
// included. Returns false, without running f, once the interpreter is finalising.
// Callers take this lock before any lock of their own, never while holding one.
template <typename F>
bool withInterpreterLock(F&& f) {
  if (interpreterFinalising()) return false;
  struct Held {
    PyGILState_STATE state = PyGILState_Ensure();
    ~Held() { PyGILState_Release(state); }
  } held;
  // The hook runs under the lock, so a thread that got the lock after it sees the gate closed.
  if (interpreterFinalising()) return false;
  std::forward<F>(f)();
  return true;
}

}  // namespace pymodule_data
