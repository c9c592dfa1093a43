#pragma once

// A Python reference that C++ objects on any thread may hold: the script's callables in push
// receivers and callback slots.

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "pyboundary/interpreter_lock.h"

namespace pyboundary {

class OwnedReference;

// Every reference that one client holds for its Python object, wherever in the client it sits.
// Python's collector cannot look inside C++: the object shows it these (collectedType), so that
// a cycle running through the client (a script's object -> its client -> a bound method of
// that object) is found. The object lets them go once the collector finds it unreachable, and
// as it goes. Shared by the object and each reference it holds, as either may go first.
class HeldReferences {
 public:
  HeldReferences() = default;
  HeldReferences(const HeldReferences&) = delete;
  HeldReferences& operator=(const HeldReferences&) = delete;

  // The collector's traversal: visits each reference held. Needs the interpreter lock.
  int visit(visitproc visit, void* arg) const;
  // Lets every reference go, as if each callable had been unbound: the holders stay, empty, and
  // their deliveries find nothing to call. Needs the interpreter lock.
  void clear();

 private:
  friend class OwnedReference;
  // Never waited on for the interpreter lock: a thread takes it with that lock or without it.
  mutable std::mutex mutex_;
  std::unordered_set<OwnedReference*> references_;
};

// One owned reference, given back under the interpreter lock on whichever thread drops the
// holder (a job-progress or I/O thread drops what it took out of a registry). Once the
// interpreter is finalising the reference is left as it is.
class OwnedReference {
 public:
  // Needs the interpreter lock. With `held`, the reference is one its client holds for the
  // client's Python object (see HeldReferences), and may be let go before this holder goes.
  explicit OwnedReference(pybind11::object object, std::shared_ptr<HeldReferences> held = nullptr);
  ~OwnedReference();
  OwnedReference(const OwnedReference&) = delete;
  OwnedReference& operator=(const OwnedReference&) = delete;

  // A reference of the caller's own, for as long as a call needs it; empty once the client's
  // object let it go. Needs the interpreter lock.
  pybind11::object get() const { return pybind11::reinterpret_borrow<pybind11::object>(object_); }

 private:
  friend class HeldReferences;
  // Read under the interpreter lock; changed under held_'s mutex where there is one, with the
  // interpreter lock held but for the destructor's, which no reader can meet.
  PyObject* object_;
  const std::shared_ptr<HeldReferences> held_;
};

}  // namespace pyboundary
