#include "pyboundary/owned_reference.h"

#include <vector>

namespace pyboundary {

int HeldReferences::visit(visitproc visit, void* arg) const {
  std::lock_guard lock(mutex_);
  for (const OwnedReference* reference : references_) Py_VISIT(reference->object_);
  return 0;
}

void HeldReferences::clear() {
  std::vector<PyObject*> dropped;
  {
    std::lock_guard lock(mutex_);
    for (OwnedReference* reference : references_) {
      if (reference->object_ != nullptr)
        dropped.push_back(std::exchange(reference->object_, nullptr));
    }
  }
  // Outside the mutex: a last reference runs whatever its object's deallocation runs, down to
  // this client's own object and the references it holds.
  for (PyObject* object : dropped) Py_DECREF(object);
}

OwnedReference::OwnedReference(pybind11::object object, std::shared_ptr<HeldReferences> held)
    : object_(object.release().ptr()), held_(std::move(held)) {
  if (!held_) return;
  std::lock_guard lock(held_->mutex_);
  held_->references_.insert(this);
}

OwnedReference::~OwnedReference() {
  if (held_) {
    // Out of the set, this holder is out of a clear's reach: object_ is this thread's alone.
    std::lock_guard lock(held_->mutex_);
    held_->references_.erase(this);
  }
  PyObject* const object = std::exchange(object_, nullptr);
  // Nothing to give back once the client's object let go: engine threads, which must never
  // take the interpreter lock, may drop such a holder last. With no mutex of ours held: the lock
  // may be a long wait.
  if (object != nullptr) withInterpreterLockInDestructor([object] { Py_DECREF(object); });
}

}  // namespace pyboundary
