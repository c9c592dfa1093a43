#include "pymodule_data/interpreter_lock.h"

namespace pymodule_data {

namespace {
std::atomic<bool> finalising{false};
}  // namespace

bool interpreterFinalising() {
  return finalising.load(std::memory_order_acquire) || !Py_IsInitialized();
}

void markInterpreterFinalising(bool value) { finalising.store(value, std::memory_order_release); }

void installFinalisationGate(void (*atExit)()) {
  // atexit runs its hooks last-registered first, so hooks a script adds after the import still
  // see the gate open.
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([atExit] {
    // Closed first: threads this hook waits for then skip their Python work.
    markInterpreterFinalising(true);
    if (atExit != nullptr) atExit();
  }));
}

}  // namespace pymodule_data
