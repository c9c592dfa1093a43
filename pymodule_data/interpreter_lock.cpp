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
// A thread state kept by its thread; given back as the thread ends. Once the interpreter is
// finalising it is left to the interpreter, which frees every thread state itself.
struct KeptState {
  bool kept = false;
  ~KeptState() {
    if (!kept) return;
    withInterpreterLock([] {
      // The kept hold goes first; the take's own release then frees the state with the lock.
      PyGILState_Release(PyGILState_LOCKED);
    });
  }
};

thread_local KeptState keptState;

}  // namespace

namespace detail {
std::atomic<int> threadsInside{0};

void keepThreadState() {
  if (keptState.kept) return;
  // One more hold on the state: the release after each take then leaves it in place.
  PyGILState_Ensure();
  keptState.kept = true;
}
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
