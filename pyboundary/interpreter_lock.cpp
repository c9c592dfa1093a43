#include "pyboundary/interpreter_lock.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace pyboundary {

namespace {
std::atomic<bool> finalising{false};

constexpr std::chrono::seconds kExitBound{5};
// How often a wait of the exit runs the script's signal handlers.
constexpr std::chrono::milliseconds kSignalLook{50};
// Where the exit's deadline is kept for both modules: each has its own copy of this file, and
// the interpreter's dictionary is the one place they share.
constexpr char kExitDeadlineKey[] = "pyboundary.exit_deadline_ns";

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PyObject* interpreterDict() {
#if PY_VERSION_HEX >= 0x03090000
  return PyInterpreterState_GetDict(PyInterpreterState_Get());
#else
  return PyInterpreterState_GetDict(PyThreadState_Get()->interp);
#endif
}

// Needs the lock. `replace` false keeps a deadline already set (by the other module's hook).
void setExitDeadline(std::int64_t nanoseconds, bool replace) {
  PyObject* const dict = interpreterDict();
  if (dict == nullptr) return;
  if (!replace && PyDict_GetItemString(dict, kExitDeadlineKey) != nullptr) return;
  PyObject* const value = PyLong_FromLongLong(nanoseconds);
  if (value == nullptr || PyDict_SetItemString(dict, kExitDeadlineKey, value) != 0) PyErr_Clear();
  Py_XDECREF(value);
}

// A thread that asks for the lock once finalisation has begun is ended inside the request, so
// the hook lets every thread already past the gate finish first, within the exit's bound.
void waitForThreadsInside() {
  // Below zero in a child forked from inside a delivery, as that delivery leaves.
  waitWithinExitBound([] { return detail::threadsInside.load() <= 0; });
}

// A forked child has none of the threads its parent counted inside.
void forgetThreadsInside() { detail::threadsInside.store(0); }

// A thread state kept by its thread; given back as the thread ends. Once the interpreter is
// finalising it is left to the interpreter, which frees every thread state itself.
struct KeptState {
  // User-provided, so the object is initialized dynamically, at the thread's first delivery:
  // after the end count a thread of ours sets up first thing (utils::atThreadEnd), whose
  // destructor therefore runs after this one.
  KeptState() {}
  ~KeptState() {
    if (!kept) return;
    withInterpreterLockInDestructor([] {
      // The kept hold goes first; the take's own release then frees the state with the lock.
      PyGILState_Release(PyGILState_LOCKED);
    });
  }
  bool kept = false;
};

KeptState& keptState() {
  thread_local KeptState state;
  return state;
}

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

void dropReference(PyObject* object) noexcept {
  if (object == nullptr || PyGILState_Check() == 0) return;
  try {
    Py_DECREF(object);
  } catch (const abi::__forced_unwind&) {
    waitForProcessEnd();
  }
}

void keepThreadState() {
  KeptState& state = keptState();
  if (state.kept) return;
  // One more hold on the state: the release after each take then leaves it in place.
  PyGILState_Ensure();
  state.kept = true;
}

bool keepsThreadState() { return keptState().kept; }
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

std::chrono::steady_clock::time_point exitDeadline() {
  PyObject* const dict = interpreterDict();
  PyObject* const value = dict == nullptr ? nullptr : PyDict_GetItemString(dict, kExitDeadlineKey);
  const std::int64_t nanoseconds = value == nullptr ? 0 : PyLong_AsLongLong(value);
  if (value == nullptr || PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::chrono::steady_clock::now() + kExitBound;
  }
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

bool waitWithinExitBound(const std::function<bool()>& done) {
  const auto deadline = exitDeadline();
  return withoutInterpreterLock([&] {
    auto nextLook = std::chrono::steady_clock::now() + kSignalLook;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (now >= nextLook) {
        nextLook = now + kSignalLook;
        const PyGILState_STATE state = PyGILState_Ensure();
        const bool interrupted = PyErr_CheckSignals() != 0;
        if (interrupted) {
          PyErr_Clear();
          setExitDeadline(steadyNow(), true);
        }
        PyGILState_Release(state);
        if (interrupted) return done();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  });
}

void installFinalisationGate(void (*stopClients)()) {
  pthread_atfork(nullptr, nullptr, &forgetThreadsInside);
  // atexit runs its hooks last-registered first, so hooks a script adds after the import still
  // see the gate open.
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([stopClients] {
    // Closed first: the script has ended, so a delivery not yet begun is dropped rather than
    // run against a half-ended program, and the clients' threads, stopped next, never block
    // the join on a callable that waits for the main thread.
    markInterpreterFinalising(true);
    setExitDeadline(steadyNow() + std::chrono::nanoseconds(kExitBound).count(), false);
    if (stopClients != nullptr) stopClients();
    waitForThreadsInside();
  }));
}

}  // namespace pyboundary
