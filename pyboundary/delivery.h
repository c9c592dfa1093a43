#pragma once

// Delivery of one call into Python from a thread of ours (a push, a job's progress, a trading
// reply), with the one error policy of both modules.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>

#include "pyboundary/interpreter_lock.h"
#include "pyboundary/owned_reference.h"

namespace pyboundary {

// Runs body(callable) under the interpreter lock, keeping the thread's Python state for the
// next delivery, with a reference of the delivery's own to the callable that `owned` holds: the
// client's object may let go of it meanwhile (HeldReferences), and while a call runs the
// collector sees the callable, and all it reaches, as alive. Nothing body raises leaves, so the
// delivering thread goes on with the next one:
//  - a Python exception goes to sys.unraisablehook with the callable as the object it was
//    raised in: Python's own convention for errors nobody can catch, printed by default and
//    replaceable by the script. Printed by Python's own hook, the report is that hook's text,
//    reaching sys.stderr in one write (a write per piece, as that hook writes, where the stream
//    cannot encode it); nothing of the script's streams or hooks is changed. It
//    is meant for what the callable raises, so a body makes the callable's arguments through
//    ourConversion;
//  - an error of ours (data that cannot be delivered) is logged at WARN under `where`.
// False when body did not finish, the callable was let go, or the interpreter is finalising.
template <typename Body>
bool deliverToPython(const char* where, const OwnedReference& owned, Body&& body);

// Runs make, which builds a callable's arguments, inside a delivery's body: a Python error it
// raises (text that is not UTF-8, memory) is ours, not the callable's, and leaves as a C++
// error, which the delivery logs instead of reporting it under the callable that never ran.
template <typename Make>
decltype(auto) ourConversion(Make&& make);

// Takes what deliveries make Python's own report with, once, under the interpreter lock as the
// module loads: what the script does later to importable names never reaches a report. Until
// it has run, or where it found nothing, Python makes the report itself.
void prepareReports();

// The WARN line of a delivery dropped by an error of ours.
void logPushError(const char* where, const char* type, const char* text);

namespace detail {
// Ends a delivery under the lock: the pending Python error, when `raised`, goes to
// sys.unraisablehook under the callable, and the delivery's reference to the callable goes.
// Both may run the script's code (the hook writes to sys.stderr, a last reference runs a
// __del__), which gives the lock up; a thread refused it back once finalisation has begun stays
// here, with nothing on its stack that would take the lock as the forced unwind ran it.
void endDelivery(bool raised, PyObject* callable);
}  // namespace detail

template <typename Make>
decltype(auto) ourConversion(Make&& make) {
  try {
    return make();
  } catch (pybind11::error_already_set& e) {
    throw std::runtime_error(e.what());
  }
}

template <typename Body>
bool deliverToPython(const char* where, const OwnedReference& owned, Body&& body) {
  bool ok = false;
  withInterpreterLockKeepingState([&] {
    // A plain reference, given back by endDelivery: a thread refused the lock inside body
    // unwinds past it, and leaves it to the dying process rather than dropping it without the
    // lock.
    PyObject* const callable = owned.get().release().ptr();
    if (callable == nullptr) return;
    bool raised = false;
    try {
      body(pybind11::handle(callable));
      ok = true;
    } catch (pybind11::error_already_set& e) {
      // Pending again, with references of its own: the handler's end then drops none of the
      // error's last ones, and the error object's own release (which takes the lock) runs here,
      // with the lock held, never on an unwind.
      e.restore();
      raised = true;
    } catch (const std::exception& e) {
      logPushError(where, "error", e.what());
    }
    detail::endDelivery(raised, callable);
  });
  return ok;
}

}  // namespace pyboundary
