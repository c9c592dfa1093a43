#include "pyboundary/interpreter_lock.h"

#include <chrono>
#include <thread>

namespace pyboundary {

namespace {
std::atomic<bool> finalising{false};

// A thread that asks for the lock once finalisation has begun is ended inside the request, so
// the hook lets every thread already past the gate finish first. Bounded: a callback that
// blocks forever must not hang the exit.
void waitForThreadsInside() {
  withoutInterpreterLock([] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (detail::threadsInside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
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
std::atomic<int> threadsRefused{0};

void waitForProcessEnd() {
  threadsRefused.fetch_add(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void takeBack(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    waitForProcessEnd();
  }
}

void keepThreadState() {
  if (keptState.kept) return;
  // One more hold on the state: the release after each take then leaves it in place.
  PyGILState_Ensure();
  keptState.kept = true;
}
}  // namespace detail

bool interpreterFinalising() {
  // The interpreter's own flag covers an exit that bypassed our hook (an embedding program's
  // Py_FinalizeEx after a failed import, for one).
#if PY_VERSION_HEX >= 0x030D0000
  return finalising.load(std::memory_order_acquire) || !Py_IsInitialized() || Py_IsFinalizing();
#else
  return finalising.load(std::memory_order_acquire) || !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

void markInterpreterFinalising(bool value) { finalising.store(value, std::memory_order_release); }

void installFinalisationGate(void (*stopClients)()) {
  // atexit runs its hooks last-registered first, so hooks a script adds after the import still
  // see the gate open.
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([stopClients] {
    // Closed first: the script has ended, so a delivery not yet begun is dropped rather than
    // run against a half-ended program, and the clients' threads, stopped next, never block
    // the join on a callable that waits for the main thread.
    markInterpreterFinalising(true);
    if (stopClients != nullptr) stopClients();
    waitForThreadsInside();
  }));
}

}  // namespace pyboundary
