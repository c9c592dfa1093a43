#include "pymodule_data/interpreter_lock.h"

#include <chrono>
#include <thread>

namespace pymodule_data {

namespace {
std::atomic<bool> finalising{false};

// A thread that asks for the lock once finalisation has begun is ended inside the request, so
// the hook lets every thread already past the gate finish first. Bounded: a callback that
// blocks forever must not hang the exit.
void waitForThreadsInside() {
  pybind11::gil_scoped_release release;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (detail::threadsInside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
}  // namespace

namespace detail {
std::atomic<int> threadsInside{0};
}  // namespace detail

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
    waitForThreadsInside();
  }));
}

}  // namespace pymodule_data
