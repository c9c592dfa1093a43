#pragma once

// Makes the Python type of a client's object take part in garbage collection over what its
// client holds of Python (HeldReferences): a script's object that holds its client and binds
// its own methods to it forms a cycle through C++, which the collector can only see, and
// break, through the client's object.
//
// Found unreachable, the object first lets go of every callable its client holds (its
// finalizer, which the collector runs before it clears anything in the cycle), so no delivery
// meets the script's objects half cleared; the cycle then falls apart and the object goes as
// any unreferenced one does, its client ended as ever (owned_clients.h). Nothing here joins a
// thread or waits, so a collection may run on any thread, a client's own included.

#include <Python.h>
#include <pybind11/pybind11.h>

#include "pyboundary/owned_reference.h"

namespace pyboundary {

namespace detail {
// The object's C++ value, or null while its __init__ has not run (or failed).
template <typename Object>
Object* constructedValue(PyObject* self) {
  auto* const instance = reinterpret_cast<pybind11::detail::instance*>(self);
  const auto valueAndHolder = instance->get_value_and_holder();
  return valueAndHolder.holder_constructed() ? valueAndHolder.template value_ptr<Object>()
                                             : nullptr;
}
}  // namespace detail

// The type setup of a class whose C++ value answers `HeldReferences& heldReferences()`.
template <typename Object>
pybind11::custom_type_setup collectedType() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
    PyTypeObject& type = heapType->ht_type;
    type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      // A heap type's instances hold their type.
      Py_VISIT(Py_TYPE(self));
      const Object* object = detail::constructedValue<Object>(self);
      return object == nullptr ? 0 : object->heldReferences().visit(visit, arg);
    };
    type.tp_clear = [](PyObject* self) -> int {
      if (Object* object = detail::constructedValue<Object>(self)) object->heldReferences().clear();
      return 0;
    };
    type.tp_finalize = [](PyObject* self) {
      Object* object = detail::constructedValue<Object>(self);
      if (object == nullptr) return;
      // A finalizer leaves the exception being handled, if any, as it found it.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      object->heldReferences().clear();
      PyErr_Restore(type, value, traceback);
    };
  });
}

}  // namespace pyboundary
